// The package's entry to the gradient kernel: binds the planes, the window and the output
// arrays the caller made through the array views, checks their shapes, and runs the kernel
// with the interpreter lock released but for the signal handlers between runs of rows.
#include "gradient_entry.h"

#include "array_view.h"
#include "geometry.h"
#include "gradient.h"
#include "schedule.h"
#include "signals.h"

#include <cstdint>
#include <cstdlib>

// The views of a call, in the order of the arguments after c1, c2 and num_threads.
enum { GRAD, SUM_L_CS, SUM_CS, MAP, OUTSIDE, OUTPUTS };

// Turns a Python call into one gradient_args and runs gradient_loop on it, which writes straight
// into the caller's arrays; the return value is only None or an error. Arguments are parsed and
// the window's item size is read first, and a failure there returns at once, as nothing is held
// yet. From the first view_bind on, every exit goes through done, which frees the work and
// releases the views. Shapes are checked before the kernel starts, because it works on bare
// pointers.
PyObject *plane_gradients(PyObject *, PyObject *args, PyObject *kwargs)
{
    // In the order of the format's units: nine required arguments, then three optional ones that
    // the $ makes keyword-only.
    static const char *keywords[] = {"planes1", "planes2", "kernel", "c1", "c2", "num_threads", "grad",
                                     "sum_l_cs", "sum_cs", "map", "check_range", "outside", NULL};
    PyObject *planes1_obj, *planes2_obj, *kernel_obj, *out_obj[OUTPUTS] = {}, *check_range = Py_None;
    double c1, c2, low = 0.0, high = 0.0;
    int num_threads;
    // Zeroed, so that the cleanup at done can run after a failed bind, when later views are still
    // unbound.
    array_view planes1 = {}, planes2 = {}, kernel = {}, out[OUTPUTS] = {};
    Py_buffer probe = {};
    char *work = NULL;
    PyObject *result = NULL;
    bool wide;

    // The parser leaves the variable of an omitted argument untouched, so the optional outputs
    // need their None beforehand.
    out_obj[MAP] = out_obj[OUTSIDE] = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOddiOOO|$OOO:plane_gradients", (char **)keywords,
                                     &planes1_obj, &planes2_obj, &kernel_obj, &c1, &c2, &num_threads,
                                     &out_obj[GRAD], &out_obj[SUM_L_CS], &out_obj[SUM_CS], &out_obj[MAP],
                                     &check_range, &out_obj[OUTSIDE]))
        return NULL;
    // A tuple, which PyArg_ParseTuple unpacks (it takes nothing else), and the notes beside it.
    if ((check_range != Py_None) != (out_obj[OUTSIDE] != Py_None) ||
        (check_range != Py_None && (!PyTuple_Check(check_range) ||
                                    !PyArg_ParseTuple(check_range, "dd", &low, &high)))) {
        // Replaces the error PyArg_ParseTuple may have set, so a tuple of wrong length or type
        // gets this message too.
        PyErr_SetString(PyExc_TypeError, "check_range must be None or (low, high), and given with outside");
        return NULL;
    }
    if (num_threads < 0) {
        PyErr_SetString(PyExc_ValueError, "num_threads must be at least 0");
        return NULL;
    }
    // The window's item size chooses the reals; every other array must then be of them.
    if (PyObject_GetBuffer(kernel_obj, &probe, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0)
        return NULL;
    // Only an item size of 8 selects float64; any other goes on to the float32 kinds, where
    // view_bind judges the actual type.
    wide = probe.itemsize == (Py_ssize_t)sizeof(double);
    release_aside(&probe, NULL);
    {
        const view_kind *planes_kind = wide ? &READONLY_FLOAT64_3D : &READONLY_FLOAT32_3D;
        // In the order of the enum. The sums are float64 even for float32 planes, as the kernel
        // adds them in double.
        const view_kind *out_kind[OUTPUTS] = {wide ? &WRITABLE_FLOAT64_3D : &WRITABLE_FLOAT32_3D,
                                              &WRITABLE_FLOAT64_1D, &WRITABLE_FLOAT64_1D,
                                              wide ? &WRITABLE_FLOAT64_3D : &WRITABLE_FLOAT32_3D, &WRITABLE_INT8_1D};
        if (view_bind(&planes1, planes_kind, planes1_obj) < 0 || view_bind(&planes2, planes_kind, planes2_obj) < 0 ||
            view_bind(&kernel, wide ? &READONLY_FLOAT64_1D : &READONLY_FLOAT32_1D, kernel_obj) < 0)
            goto done;
        for (int i = 0; i < OUTPUTS; i++) {
            if (view_bind(&out[i], out_kind[i], out_obj[i]) < 0)
                goto done;
        }
    }
    // A view without an owner stands for None, which only map and outside may be. The window is
    // not listed, since None has no buffer and already failed at the probe.
    if (!planes1.owner.obj || !planes2.owner.obj || !out[GRAD].owner.obj || !out[SUM_L_CS].owner.obj ||
        !out[SUM_CS].owner.obj) {
        PyErr_SetString(PyExc_TypeError, "planes1, planes2, grad, sum_l_cs and sum_cs must be arrays, not None");
        goto done;
    }
    // Has to pass before the sizes below are formed: with taps between 1 and both sides, out_h and
    // out_w are at least 1, and group_planes does not divide by a zero height.
    if (check_plane_geometry(&planes1, &planes2, &kernel) < 0)
        goto done;

    {
        // The braces around these locals are needed: C++ does not let the earlier jumps to done
        // pass initialised variables that are still in scope there.
        const int64_t n = planes1.extent[0], height = planes1.extent[1], width = planes1.extent[2];
        const int64_t taps = kernel.extent[0];
        gradient_args a = {
            .n_planes = n, .height = height, .width = width, .taps = taps,
            .out_h = height - taps + 1, .out_w = width - taps + 1,
            .c1 = wide ? c1 : (double)(float)c1, .c2 = wide ? c2 : (double)(float)c2,
            .slots = call_threads(num_threads), .runtime = RUNTIME_TASKS, .wide = wide,
            .planes1 = planes1.data, .planes2 = planes2.data, .kernel = kernel.data,
            .grad = out[GRAD].data, .sum_l_cs = (double *)out[SUM_L_CS].data,
            .sum_cs = (double *)out[SUM_CS].data, .map = out[MAP].data,
            .low = low, .high = high, .outside = (int8_t *)out[OUTSIDE].data, .work = NULL,
            .stop = NULL, .stop_context = NULL,
        };
        const Py_ssize_t *g = out[GRAD].extent, *m = out[MAP].extent;
        // The kernel writes by the planes' sizes and never sees these extents, so each must match
        // exactly. Planes of (4, 32, 32) with 11 taps need a map of (4, 22, 22).
        if (g[0] != n || g[1] != height || g[2] != width || out[SUM_L_CS].extent[0] != n ||
            out[SUM_CS].extent[0] != n || (out[OUTSIDE].owner.obj && out[OUTSIDE].extent[0] != n) ||
            (out[MAP].owner.obj && (m[0] != n || m[1] != a.out_h || m[2] != a.out_w))) {
            PyErr_Format(PyExc_ValueError,
                         "grad must be of shape (%zd, %zd, %zd), sum_l_cs, sum_cs and outside of (%zd,), map "
                         "of (%zd, %zd, %zd)", (Py_ssize_t)n, (Py_ssize_t)height, (Py_ssize_t)width, (Py_ssize_t)n,
                         (Py_ssize_t)n, (Py_ssize_t)a.out_h, (Py_ssize_t)a.out_w);
            goto done;
        }
        // An empty batch has passed the same checks and returns None with nothing allocated or
        // written.
        if (n > 0) {
            // The size depends on the shape, slots and wide alone, so it can be asked while work
            // is still NULL.
            if (!(work = (char *)std::malloc((size_t)gradient_work_bytes(&a)))) {
                PyErr_NoMemory();
                goto done;
            }
            a.work = work;
            // Gives up the interpreter lock and keeps the thread state where the stop callback can
            // reach it. No Python call may stand between here and the restore, which is why the
            // allocation and its error come first.
            signal_check check = {PyEval_SaveThread(), false};
            a.stop = signal_raised;
            a.stop_context = &check;
            gradient_loop(&a);
            PyEval_RestoreThread(check.state);
            // The result is still NULL here, so the handler's exception reaches the caller; the
            // output arrays may be filled only in part.
            if (check.raised)
                goto done;
        }
    }
    result = Py_NewRef(Py_None);

done:
    // Frees nothing where work is still NULL. The views go last, after the kernel has finished
    // with their memory.
    std::free(work);
    for (auto &v : out)
        view_release(&v);
    view_release(&planes1);
    view_release(&planes2);
    view_release(&kernel);
    return result;
}

// CPython reads the text up to the "--" and blank line as the signature that help() shows, so keep
// it in step with keywords and the parse format.
const char plane_gradients_doc[] =
    "plane_gradients(planes1, planes2, kernel, c1, c2, num_threads, grad, sum_l_cs, sum_cs, *, map=None,\n"
    "                check_range=None, outside=None)\n--\n\n"
    "The gradient of each pair's mean SSIM over the valid map with respect to planes2, written\n"
    "into grad, an (N, H, W) array of the planes' reals; the pair's sums of lum * cs and of cs over\n"
    "the map into sum_l_cs and sum_cs, (N,) float64 arrays (the bits plane_sums gives); and, with\n"
    "map, an (N, H - k + 1, W - k + 1) array, the lum * cs map. The planes, the window, grad and\n"
    "map are all float32 (filtered in float32, constants narrowed to float32) or all float64 (as\n"
    "the window is). With check_range=(low, high) and outside, an (N,) int8 array, also sets\n"
    "outside[n] to 1 where a sample of pair n is NaN or outside [low, high], to 0 otherwise.\n"
    "The work runs on the process's pool of worker threads, at most num_threads\n"
    "of them (0: every CPU the process may use); the results are the same bits for every count.";
