// plane_sums_dealt_out: the plane sums of a batch of small planes, its planes dealt out to a
// team of threads. The kernel shares out the rows of one plane; a small plane has too little
// work for more than one thread, so here each run of a few planes is one call of the kernel's
// plane loop on one thread, with that thread's work arrays (the sizes a call of
// ssim_plane_sums with one thread allocates for one plane). A plane's sums are the same bits
// whichever thread and run compute it, and the same as ssim_plane_sums gives.
#include "batches.h"
#include "kernel.h"
#include "schedule.h"

#include <cstdint>
#include <cstdlib>

enum { PLANES1, PLANES2, KERNEL, C1, C2, NUM_THREADS, SUM_L_CS, SUM_CS, ARG_COUNT };

static PyObject *plane_sums_dealt_out(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    Py_buffer planes1 = {}, planes2 = {}, kernel = {}, sum_l_cs = {}, sum_cs = {};
    plane_loop_args a = {};
    int64_t bytes;
    double c1, c2;
    int threads;
    void *work = NULL;
    PyObject *result = NULL;

    if (nargs != ARG_COUNT) {
        PyErr_Format(PyExc_TypeError, "plane_sums_dealt_out() takes exactly %d positional arguments (%zd given)",
                     (int)ARG_COUNT, nargs);
        return NULL;
    }
    c1 = PyFloat_AsDouble(args[C1]);
    if (c1 == -1.0 && PyErr_Occurred())
        return NULL;
    c2 = PyFloat_AsDouble(args[C2]);
    if (c2 == -1.0 && PyErr_Occurred())
        return NULL;
    if (read_count(args[NUM_THREADS], "num_threads", &threads) < 0)
        return NULL;
    if (bind_array(args[PLANES1], &planes1, 3, "f", false, "planes1") < 0 ||
        bind_array(args[PLANES2], &planes2, 3, "f", false, "planes2") < 0 ||
        bind_array(args[KERNEL], &kernel, 1, "f", false, "kernel") < 0 ||
        bind_array(args[SUM_L_CS], &sum_l_cs, 1, "d", true, "sum_l_cs") < 0 ||
        bind_array(args[SUM_CS], &sum_cs, 1, "d", true, "sum_cs") < 0)
        goto error;
    a.n_planes = planes1.shape[0];
    a.height = planes1.shape[1];
    a.width = planes1.shape[2];
    a.taps = kernel.shape[0];
    if (planes2.shape[0] != a.n_planes || planes2.shape[1] != a.height || planes2.shape[2] != a.width ||
        sum_l_cs.shape[0] != a.n_planes || sum_cs.shape[0] != a.n_planes) {
        PyErr_Format(PyExc_ValueError, "planes2 must have the shape of planes1 (%zd, %zd, %zd) and the sums %zd "
                     "elements, got (%zd, %zd, %zd), %zd and %zd", planes1.shape[0], planes1.shape[1],
                     planes1.shape[2], planes1.shape[0], planes2.shape[0], planes2.shape[1], planes2.shape[2],
                     sum_l_cs.shape[0], sum_cs.shape[0]);
        goto error;
    }
    if (a.taps < 1 || a.height < a.taps || a.width < a.taps) {
        PyErr_Format(PyExc_ValueError, "Planes of size %zdx%zd are smaller than the %zdx%zd window.",
                     (Py_ssize_t)a.height, (Py_ssize_t)a.width, (Py_ssize_t)a.taps, (Py_ssize_t)a.taps);
        goto error;
    }
    a.out_h = a.height - a.taps + 1;
    a.out_w = a.width - a.taps + 1;
    a.c1 = (float)c1;
    a.c2 = (float)c2;
    a.slots = 1;
    a.runtime = RUNTIME_TASKS;
    a.planes1 = (const float *)planes1.buf;
    a.planes2 = (const float *)planes2.buf;
    a.kernel = (const float *)kernel.buf;
    a.sum_l_cs = (double *)sum_l_cs.buf;
    a.sum_cs = (double *)sum_cs.buf;
    threads = call_threads(threads);
    if (a.n_planes < threads)
        threads = a.n_planes > 0 ? (int)a.n_planes : 1;
    bytes = plane_loop_dealt_out_bytes(&a);
    work = std::aligned_alloc(64, (size_t)threads * bytes);
    if (!work) {
        PyErr_NoMemory();
        goto error;
    }
    if (plane_loop_dealt_out(&a, threads, (char *)work) < 0)
        goto error;  // a signal handler raised
    result = Py_NewRef(Py_None);
    goto done;

error:
    assert(PyErr_Occurred());
done:
    std::free(work);
    release_array(&sum_cs);
    release_array(&sum_l_cs);
    release_array(&kernel);
    release_array(&planes2);
    release_array(&planes1);
    return result;
}

PyMethodDef plane_sums_dealt_out_def = {
    "plane_sums_dealt_out",
    (PyCFunction)(void (*)(void))plane_sums_dealt_out,
    METH_FASTCALL,
    "plane_sums_dealt_out(planes1, planes2, kernel, c1, c2, num_threads, sum_l_cs, sum_cs)\n"
    "--\n\n"
    "Stores in the float64 arrays `sum_l_cs` and `sum_cs` the plane sums that\n"
    "ssim_plane_sums(planes1, planes2, kernel, c1, c2, 1) returns, the planes dealt out\n"
    "in runs of a few at a time to up to `num_threads` threads of the process's pool (at most\n"
    "one per CPU the process may use).",
};
