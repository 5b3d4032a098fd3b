// masked_plane_sums: binds the planes, the mask, the window and the caller's result arrays
// through the views of plane_sums, checks their shapes, and runs the masked plane loop with the
// interpreter lock released but for the signal handlers between runs of rows. Its work arrays
// are its own, taken from the C heap.
#include "masked_entry.h"

#include "masked.h"
#include "schedule.h"
#include "signals.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The kept positions' counts: NumPy's int64 arrays, whose format letter is 'l' where long is 64
// bits wide.
static_assert(sizeof(long) == 8, "int64 arrays have the format of long");
// masked_plane_sums casts the bound data straight to int64_t for the kept counts, so the letter
// and item size here must go on describing that type.
static const view_kind WRITABLE_INT64_1D = {1, 'l', 8, "int64_t", PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE};

// The caller's result arrays: per pair the sums of lum * cs, of cs and the kept positions.
// Then the optional range notes.
enum { OUT_SUM_L_CS, OUT_SUM_CS, OUT_KEPT, OUT_OUTSIDE, OUTS };

// Runs in three stages: parsing and scalar checks, which return directly because nothing is held
// yet; binding and shape checks, which leave through done; then the loop on arrays whose shapes
// are settled. masked_loop takes raw pointers and checks no sizes, so every shape it relies on
// must be refused before it starts.
PyObject *masked_plane_sums(PyObject *, PyObject *args, PyObject *kwargs)
{
    // The order must match the format string below: nine required arguments, then after the $ the
    // three that can only be given by keyword.
    static const char *keywords[] = {"planes1", "planes2", "mask", "kernel", "c1", "c2", "min_coverage",
                                     "num_threads", "sums", "map", "check_range", "outside", NULL};
    PyObject *planes1_obj, *planes2_obj, *mask_obj, *kernel_obj, *sums_obj, *map_obj = Py_None;
    PyObject *check_range = Py_None;
    PyObject *out_obj[OUTS] = {};  // borrowed from sums_obj, but for outside
    double c1, c2, min_coverage, low = 0.0, high = 0.0;
    int num_threads;
    int32_t samples;
    bool wide;
    // Zeroed because done releases every view, including those that a failed bind never reached.
    array_view planes1 = {}, planes2 = {}, mask = {}, kernel = {}, map = {}, out[OUTS] = {};
    void *work = NULL;
    double *rows = NULL;  // row_l_cs and row_cs, 4·out_h·n_planes each, then row_kept, out_h·n_planes
    PyObject *result = NULL;
    // Declared here without values because C++ forbids a goto from jumping over an initialised
    // declaration in the same scope. For the same reason the loop's arguments sit in a block of
    // their own.
    int64_t n_planes, height, width, taps, out_h, out_w;

    // None stands for an argument not given, so the test below can compare it with check_range.
    out_obj[OUT_OUTSIDE] = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOdddiO|$OOO:masked_plane_sums", (char **)keywords,
                                     &planes1_obj, &planes2_obj, &mask_obj, &kernel_obj, &c1, &c2, &min_coverage,
                                     &num_threads, &sums_obj, &map_obj, &check_range, &out_obj[OUT_OUTSIDE]))
        return NULL;
    // A tuple, which PyArg_ParseTuple unpacks (it takes nothing else), and the notes beside it;
    // a masked sample is 0, which the range is to hold.
    if ((check_range != Py_None) != (out_obj[OUT_OUTSIDE] != Py_None) ||
        (check_range != Py_None && (!PyTuple_Check(check_range) ||
                                    !PyArg_ParseTuple(check_range, "dd", &low, &high)))) {
        // Replaces whatever error PyArg_ParseTuple may have left. A range without outside, or
        // outside without a range, ends here too.
        PyErr_SetString(PyExc_TypeError, "check_range must be None or (low, high), and given with outside");
        return NULL;
    }
    // Written as a negated condition so that a NaN bound is refused as well. It also rules out low
    // > high: (0, 255) passes, (1, 255) and (5, -5) do not.
    if (check_range != Py_None && !(low <= 0.0 && 0.0 <= high)) {
        PyErr_SetString(PyExc_ValueError, "check_range must hold 0");
        return NULL;
    }
    if (num_threads < 0) {
        PyErr_SetString(PyExc_ValueError, "num_threads must be at least 0");
        return NULL;
    }
    // The negation refuses NaN too. At 0 the loop still asks for W > 0, since its threshold is
    // then the smallest positive real.
    if (!(min_coverage >= 0.0 && min_coverage <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "min_coverage must lie in [0, 1]");
        return NULL;
    }
    // The tuple check comes first because PyArg_ParseTuple raises SystemError on anything else.
    // The three arrays are borrowed from the tuple, which the caller's arguments keep alive.
    if (!PyTuple_Check(sums_obj) ||
        !PyArg_ParseTuple(sums_obj, "OOO", &out_obj[OUT_SUM_L_CS], &out_obj[OUT_SUM_CS], &out_obj[OUT_KEPT])) {
        PyErr_SetString(PyExc_TypeError, "sums must be (sum_l_cs, sum_cs, kept), three arrays");
        return NULL;
    }
    // From here on a failure must go through done, since some views may already be held.
    if (bind_plane_pair(planes1_obj, planes2_obj, kernel_obj, &planes1, &planes2, &kernel, &samples) < 0)
        goto done;
    wide = samples == SAMPLES_FLOAT64;
    // The map is bound in the reals the samples are filtered in, because the passes write it
    // without conversion. None binds to a view with no owner, which is right for map but is
    // refused for mask below.
    if (view_bind(&mask, &READONLY_UINT8_3D, mask_obj) < 0 ||
        view_bind(&map, wide ? &WRITABLE_FLOAT64_3D : &WRITABLE_FLOAT32_3D, map_obj) < 0)
        goto done;
    for (int i = 0; i < OUTS; i++) {
        const view_kind *kind = i == OUT_KEPT      ? &WRITABLE_INT64_1D
                                : i == OUT_OUTSIDE ? &WRITABLE_INT8_1D
                                                   : &WRITABLE_FLOAT64_1D;
        if (view_bind(&out[i], kind, out_obj[i]) < 0)
            goto done;
    }
    if (!mask.owner.obj) {
        PyErr_SetString(PyExc_TypeError, "mask must be an array, not None");
        goto done;
    }
    n_planes = planes1.extent[0];
    height = planes1.extent[1];
    width = planes1.extent[2];
    taps = kernel.extent[0];
    // Only positions where the whole window fits are computed: 64 rows with 11 taps give 54 output
    // rows.
    out_h = height - taps + 1;
    out_w = width - taps + 1;
    // A first extent of 1 shares one mask among all pairs; it is passed on as mask_planes.
    if ((mask.extent[0] != 1 && mask.extent[0] != n_planes) || mask.extent[1] != height || mask.extent[2] != width) {
        PyErr_Format(PyExc_ValueError, "mask must have the shape (1, %zd, %zd) or (%zd, %zd, %zd), got (%zd, %zd, %zd)",
                     (Py_ssize_t)height, (Py_ssize_t)width, (Py_ssize_t)n_planes, (Py_ssize_t)height,
                     (Py_ssize_t)width, mask.extent[0], mask.extent[1], mask.extent[2]);
        goto done;
    }
    for (int i = 0; i < OUTS; i++) {
        // Only outside may be left out; when it is, its view has no owner and its extent means
        // nothing.
        if ((i != OUT_OUTSIDE || out[i].owner.obj) && out[i].extent[0] != n_planes) {
            PyErr_Format(PyExc_ValueError, "each of sums and outside must have the shape (%zd,), got (%zd,)",
                         (Py_ssize_t)n_planes, out[i].extent[0]);
            goto done;
        }
    }
    if (map.owner.obj && (map.extent[0] != n_planes || map.extent[1] != out_h || map.extent[2] != out_w)) {
        PyErr_Format(PyExc_ValueError, "map must have the shape (%zd, %zd, %zd), got (%zd, %zd, %zd)",
                     (Py_ssize_t)n_planes, (Py_ssize_t)out_h, (Py_ssize_t)out_w, map.extent[0], map.extent[1],
                     map.extent[2]);
        goto done;
    }

    {
        // For float32 reals the constants are rounded to float here, so the loop's own conversion
        // to its reals changes nothing further. Setting stop makes the loop work in bounded runs
        // and ask between them.
        masked_args loop = {
            .n_planes = n_planes, .height = height, .width = width, .taps = taps, .out_h = out_h, .out_w = out_w,
            .c1 = wide ? c1 : (double)(float)c1, .c2 = wide ? c2 : (double)(float)c2,
            .min_coverage = min_coverage, .slots = call_threads(num_threads), .samples = samples,
            .mask_planes = mask.extent[0],
            .planes1 = planes1.data, .planes2 = planes2.data, .mask = (const uint8_t *)mask.data,
            .kernel = kernel.data,
            .sum_l_cs = (double *)out[OUT_SUM_L_CS].data, .sum_cs = (double *)out[OUT_SUM_CS].data,
            .kept = (int64_t *)out[OUT_KEPT].data, .map_l_cs = map.data,
            .low = low, .high = high, .outside = (int8_t *)out[OUT_OUTSIDE].data,
            .stop = signal_raised, .stop_context = NULL,
        };
        // Must be the same size masked_work_reals assumes. That function rounds each block up to
        // whole cache lines, so the byte count below is a multiple of the 64-byte alignment.
        const size_t real = wide ? sizeof(double) : sizeof(float);
        const size_t row_count = (size_t)(n_planes * out_h);
        // At a cache line: the vector passes' loads of the ring then span no two lines.
        work = std::aligned_alloc(64, (size_t)loop.slots * (size_t)masked_work_reals(&loop) * real);
        // Nine 8-byte items a row: four partials of lum * cs, four of cs and one count. Two pairs
        // of 54 rows make 108 rows, so row_cs starts at item 432 and row_kept at 864. At least one
        // row is requested, since malloc(0) may return NULL, which would pass for a lack of
        // memory.
        rows = (double *)std::malloc(9 * (row_count ? row_count : 1) * sizeof(double));
        // One of the two may have succeeded; done frees both, and free(NULL) does nothing.
        if (!work || !rows) {
            PyErr_NoMemory();
            goto done;
        }
        loop.work = work;
        loop.row_l_cs = rows;
        loop.row_cs = rows + 4 * row_count;
        loop.row_kept = (int64_t *)(rows + 8 * row_count);
        // The loop only ever writes 1 into these notes, so they must be cleared first.
        if (loop.outside)
            std::memset(loop.outside, 0, (size_t)n_planes);
        // Gives up the interpreter lock and keeps the thread state where signal_raised can reach
        // it through stop_context. Until PyEval_RestoreThread, this function must not touch Python
        // objects.
        signal_check check = {PyEval_SaveThread(), false};
        loop.stop_context = &check;
        masked_loop(&loop);
        PyEval_RestoreThread(check.state);
        // masked_loop returns nothing, so this flag is the only sign that it stopped early. The
        // sums are then unset, and result stays NULL for the handler's exception.
        if (check.raised)
            goto done;
    }
    result = Py_NewRef(Py_None);

// Success and failure both pass here, with the lock held. The views are released only now because
// the loop reads and writes their memory while other Python threads may run.
done:
    std::free(rows);
    std::free(work);
    for (auto &v : out)
        view_release(&v);
    view_release(&map);
    view_release(&kernel);
    view_release(&mask);
    view_release(&planes2);
    view_release(&planes1);
    return result;
}

// The first line, closed by the "--" line, is the form from which CPython takes a built-in's text
// signature; the rest becomes its docstring.
const char masked_plane_sums_doc[] =
    "masked_plane_sums(planes1, planes2, mask, kernel, c1, c2, min_coverage, num_threads, sums, *, map=None)\n"
    "--\n\n"
    "The SSIM sums of aligned plane pairs over their valid samples, by normalised convolution.\n"
    "planes1 and planes2 are (N, H, W) batches of one sample type, as plane_sums takes them\n"
    "(float32 and integer samples filtered in float32 with a float32 kernel, float64 ones in\n"
    "float64 with a float64 kernel); mask is a uint8 (N, H, W) or (1, H, W) array, 1 where the\n"
    "pair's sample is valid and 0 where it is not (no other value). At each position of the valid\n"
    "map, W is the window's weight over the valid samples; the local moments are those sums over\n"
    "the valid samples divided by W. A position is kept where W >= min_coverage * W_full (W_full\n"
    "the weight of a wholly valid window, min_coverage in [0, 1]) and W > 0.\n"
    "\n"
    "Writes into sums = (sum_l_cs, sum_cs, kept), float64, float64 and int64 arrays of shape (N,),\n"
    "each pair's sums of lum * cs and of cs over its kept positions and their count; with map, a\n"
    "writable (N, H - k + 1, W - k + 1) array of the reals, also lum * cs at every kept position\n"
    "and NaN at the others. With check_range=(low, high), a range that holds 0, and outside, an\n"
    "(N,) int8 array, also sets outside[n] to 1 where a valid sample of pair n is NaN or outside\n"
    "[low, high], to 0 otherwise. Returns None. Runs on at most num_threads threads of the\n"
    "process's pool (0: every CPU the process may use), with the interpreter lock released but\n"
    "for Python's signal handlers between runs of rows (a handler's exception stops the call);\n"
    "the results are the same bits for every count.";
