// Plane loop and its two parallel passes. Every float32 operation is one IEEE single-precision
// operation in the order given here (the build forbids contraction and reassociation), and
// each row's float64 sums are formed by one thread, so the results are the same bits for every
// thread count.
#include "kernel.h"

#include <Python.h>  // only for releasing and taking back the interpreter lock
#include <omp.h>

#include <algorithm>

// The rows [begin, end) that thread t of a team of `team` threads takes from `rows` rows under
// the static schedule: the first rows % team threads take one row more.
static void static_block(int64_t rows, int team, int t, int64_t *begin, int64_t *end)
{
    int64_t q = rows / team, rem = rows % team;
    *begin = t < rem ? t * (q + 1) : t * q + rem;
    *end = *begin + q + (t < rem);
}

// For every image row of pair n: the three pixel products, then the five moment rows filtered
// horizontally in valid mode, taps added left to right starting from the first product.
static void horizontal_moment_pass(const plane_loop_args *a, int64_t n)
{
    const int64_t width = a->width, out_w = a->out_w, taps = a->taps;
    const int t = omp_get_thread_num();
    int64_t begin, end;
    static_block(a->height, omp_get_num_threads(), t, &begin, &end);

    float *prod = a->prod + t * 3 * width;
    for (int64_t h = begin; h < end; h++) {
        const float *x1 = a->planes1 + (n * a->height + h) * width;
        const float *x2 = a->planes2 + (n * a->height + h) * width;
        float *p11 = prod, *p22 = prod + width, *p12 = prod + 2 * width;
        for (int64_t w = 0; w < width; w++) {
            float s1 = x1[w], s2 = x2[w];
            p11[w] = s1 * s1;
            p22[w] = s2 * s2;
            p12[w] = s1 * s2;
        }
        const float *moment[5] = {x1, x2, p11, p22, p12};
        float *out = a->hsum + h * 5 * out_w;
        const float k0 = a->kernel[0];
        for (int r = 0; r < 5; r++) {
            const float *x = moment[r];
            float *o = out + r * out_w;
            for (int64_t wo = 0; wo < out_w; wo++)
                o[wo] = x[wo] * k0;
        }
        for (int64_t j = 1; j < taps; j++) {
            const float kj = a->kernel[j];
            for (int r = 0; r < 5; r++) {
                const float *x = moment[r] + j;
                float *o = out + r * out_w;
                for (int64_t wo = 0; wo < out_w; wo++)
                    o[wo] = x[wo] * kj + o[wo];
            }
        }
    }
}

// For every output row: the five moment rows filtered vertically into the thread's vrow slot,
// then lum and cs per pixel, summed along the row in float64.
static void vertical_moment_pass(const plane_loop_args *a, float two)
{
    const int64_t out_w = a->out_w, taps = a->taps, row = 5 * out_w;
    const float c1 = a->c1, c2 = a->c2;
    const int t = omp_get_thread_num();
    int64_t begin, end;
    static_block(a->out_h, omp_get_num_threads(), t, &begin, &end);

    float *v = a->vrow + t * row;
    for (int64_t ho = begin; ho < end; ho++) {
        // hsum[h] holds its five moment rows back to back, so all five filter as one row.
        const float k0 = a->kernel[0];
        const float *hs = a->hsum + ho * row;
        for (int64_t i = 0; i < row; i++)
            v[i] = hs[i] * k0;
        for (int64_t j = 1; j < taps; j++) {
            const float kj = a->kernel[j];
            const float *hj = a->hsum + (ho + j) * row;
            for (int64_t i = 0; i < row; i++)
                v[i] = hj[i] * kj + v[i];
        }

        double acc_l_cs = 0.0, acc_cs = 0.0;
        for (int64_t wo = 0; wo < out_w; wo++) {
            float mu1 = v[wo], mu2 = v[out_w + wo];
            float e11 = v[2 * out_w + wo], e22 = v[3 * out_w + wo], e12 = v[4 * out_w + wo];
            float mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
            float lum = (two * mu12 + c1) / ((mu11 + mu22) + c1);
            float cs = (two * (e12 - mu12) + c2) / (((e11 - mu11) + (e22 - mu22)) + c2);
            acc_cs = acc_cs + (double)cs;
            float l_cs = lum * cs;
            acc_l_cs = acc_l_cs + (double)l_cs;
        }
        a->row_l_cs[ho] = acc_l_cs;
        a->row_cs[ho] = acc_cs;
    }
}

int32_t plane_loop_default_threads(void)
{
    return omp_get_max_threads();
}

void plane_loop(const plane_loop_args *a)
{
    const float two = 2.0f;
    // Threads beyond the rows of a pass would take no rows: a team is never larger than that,
    // so a huge thread count cannot exhaust the process's threads.
    const int h_team = (int)std::min<int64_t>(a->slots, a->height);
    const int v_team = (int)std::min<int64_t>(a->slots, a->out_h);

    PyThreadState *state = PyEval_SaveThread();
    for (int64_t n = 0; n < a->n_planes; n++) {
#pragma omp parallel num_threads(h_team) if (h_team > 1)
        horizontal_moment_pass(a, n);
#pragma omp parallel num_threads(v_team) if (v_team > 1)
        vertical_moment_pass(a, two);

        double total_l_cs = 0.0, total_cs = 0.0;
        for (int64_t ho = 0; ho < a->out_h; ho++) {
            total_l_cs = total_l_cs + a->row_l_cs[ho];
            total_cs = total_cs + a->row_cs[ho];
        }
        a->sum_l_cs[n] = total_l_cs;
        a->sum_cs[n] = total_cs;
    }
    PyEval_RestoreThread(state);
}
