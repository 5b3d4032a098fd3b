// The package's entry to the plane loop, the one function its metrics call: the plane sums of
// every sample type (float32, uint8, uint16 and int16 planes filtered in float32, integer ones
// with the bits of their float32 copies; float64 planes filtered in double precision), the
// SSIM maps beside the sums, the check that a pair's samples lie in a range, and MS-SSIM's
// pooling. It decides, through the scheduling unit, whether the planes are dealt out to the
// threads or each plane's rows shared out, and allocates only the work arrays of the path the
// call runs. It runs the same passes as ssim_plane_sums, through the same plane loop, and
// binds its arrays through the same views, geometry check and refusals.
#include "array_view.h"
#include "geometry.h"
#include "gradient_entry.h"
#include "kernel.h"
#include "masked_entry.h"
#include "plane_kinds.h"
#include "release.h"
#include "schedule.h"
#include "volume_door.h"

#include <cstdint>
#include <cstring>

#define VARIANTS_MODULE_NAME "vorlane.dense.structural._kernel._ssim_variants"

const char RELEASING_MODULE[] = VARIANTS_MODULE_NAME;

int bind_plane_pair(PyObject *planes1_obj, PyObject *planes2_obj, PyObject *kernel_obj, array_view *planes1,
                    array_view *planes2, array_view *kernel, int32_t *samples)
{
    const int kind = plane_kind(planes1_obj);
    if (kind < 0)
        return -1;
    *samples = PLANE_KINDS[kind].samples;
    const bool wide = *samples == SAMPLES_FLOAT64;
    if (view_bind(planes1, PLANE_KINDS[kind].kind, planes1_obj) < 0 ||
        view_bind(planes2, PLANE_KINDS[kind].kind, planes2_obj) < 0 ||
        view_bind(kernel, wide ? &READONLY_FLOAT64_1D : &READONLY_FLOAT32_1D, kernel_obj) < 0)
        return -1;
    if (!planes1->owner.obj || !planes2->owner.obj || !kernel->owner.obj) {
        PyErr_SetString(PyExc_TypeError, "planes1, planes2 and kernel must be arrays, not None");
        return -1;
    }
    return check_plane_geometry(planes1, planes2, kernel);
}

// np.empty(shape, dtype=dtype_name): a new reference, or NULL with an exception set.
static PyObject *allocate(PyObject *shape, const char *dtype_name)
{
    PyObject *np = PyImport_ImportModule("numpy"), *empty = NULL, *kwargs = NULL, *args = NULL, *result = NULL;
    if (!np)
        return NULL;
    if ((empty = PyObject_GetAttrString(np, "empty")) && (args = PyTuple_Pack(1, shape)) &&
        (kwargs = Py_BuildValue("{ss}", "dtype", dtype_name)))
        result = PyObject_Call(empty, args, kwargs);
    release_aside(NULL, &kwargs);
    release_aside(NULL, &args);
    release_aside(NULL, &empty);
    release_aside(NULL, &np);
    return result;
}

// The maps a call may ask for.
enum { MAP_OF_L_CS = 1, MAP_OF_CS = 2 };

// The arrays a call allocates, in allocation order: the work arrays only as the path needs
// them, the maps and the range notes only where asked for. Planes dealt out to the threads
// take, in place of the work arrays, a work block per thread.
enum {
    SUM_L_CS, SUM_CS, HSUM, PROD, VROW, ROW_L_CS, ROW_CS, MAP_L_CS, MAP_CS, OUTSIDE, SEEN_OUTSIDE, WORK, ARRAYS
};

static PyObject *plane_sums(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"planes1", "planes2", "kernel", "c1", "c2", "num_threads", "maps",
                                     "check_range", "dealt_out", "pooled", NULL};
    PyObject *planes1_obj, *planes2_obj, *kernel_obj, *check_range = Py_None, *pooled_obj = Py_None;
    PyObject *dealt_out_obj = Py_None;
    PyObject *pooled_arrays[2] = {};  // borrowed from pooled_obj
    double c1, c2, low = 0.0, high = 0.0;
    int num_threads, maps = 0, dealt_out = 0;  // maps: a mask of MAP_OF_L_CS and MAP_OF_CS
    array_view planes1 = {}, planes2 = {}, kernel = {}, pooled[2] = {};
    PyObject *array[ARRAYS] = {};
    array_view view[ARRAYS] = {};
    PyObject *result = NULL;
    int64_t n_planes, height, width, taps, out_h, out_w;
    int64_t hsum_reals = 0;  // the reals of hsum (planes dealt out have none)
    int32_t slots, samples;
    bool wide;

    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOddi|$iOOO:plane_sums", (char **)keywords, &planes1_obj,
                                     &planes2_obj, &kernel_obj, &c1, &c2, &num_threads, &maps, &check_range,
                                     &dealt_out_obj, &pooled_obj))
        return NULL;
    if (num_threads < 0) {
        PyErr_SetString(PyExc_ValueError, "num_threads must be at least 0");
        return NULL;
    }
    if (dealt_out_obj != Py_None && (dealt_out = PyObject_IsTrue(dealt_out_obj)) < 0)
        return NULL;
    if (maps < 0 || maps > (MAP_OF_L_CS | MAP_OF_CS)) {
        PyErr_SetString(PyExc_ValueError, "maps must be 0 (none), 1 (lum * cs), 2 (cs) or 3 (both)");
        return NULL;
    }
    // Each a tuple, which PyArg_ParseTuple unpacks (it takes nothing else).
    if (check_range != Py_None && (!PyTuple_Check(check_range) ||
                                   !PyArg_ParseTuple(check_range, "dd", &low, &high))) {
        PyErr_SetString(PyExc_TypeError, "check_range must be None or (low, high)");
        return NULL;
    }
    if (pooled_obj != Py_None && (!PyTuple_Check(pooled_obj) ||
                                  !PyArg_ParseTuple(pooled_obj, "OO", &pooled_arrays[0], &pooled_arrays[1]))) {
        PyErr_SetString(PyExc_TypeError, "pooled must be None or (pooled1, pooled2)");
        return NULL;
    }
    if (bind_plane_pair(planes1_obj, planes2_obj, kernel_obj, &planes1, &planes2, &kernel, &samples) < 0)
        goto done;
    wide = samples == SAMPLES_FLOAT64;
    n_planes = planes1.extent[0];
    height = planes1.extent[1];
    width = planes1.extent[2];
    taps = kernel.extent[0];
    if (pooled_obj != Py_None) {
        if (wide) {
            PyErr_SetString(PyExc_ValueError, "pooled takes planes filtered in float32, not float64 ones");
            goto done;
        }
        for (int side = 0; side < 2; side++) {
            if (view_bind(&pooled[side], &WRITABLE_FLOAT32_3D, pooled_arrays[side]) < 0)
                goto done;
            if (!pooled[side].owner.obj || pooled[side].extent[0] != n_planes ||
                pooled[side].extent[1] != height / 2 || pooled[side].extent[2] != width / 2) {
                PyErr_Format(PyExc_ValueError, "pooled%d must be an array of shape (%zd, %zd, %zd)", side + 1,
                             (Py_ssize_t)n_planes, (Py_ssize_t)(height / 2), (Py_ssize_t)(width / 2));
                goto done;
            }
        }
    }
    out_h = height - taps + 1;
    out_w = width - taps + 1;
    slots = call_threads(num_threads);
    if (dealt_out_obj == Py_None)
        dealt_out = deals_out(n_planes, height, width, taps, slots);
    // No more threads than planes to deal out; one thread needs no dealing out.
    if (dealt_out && n_planes < slots)
        slots = n_planes > 0 ? (int32_t)n_planes : 1;
    dealt_out = dealt_out && slots > 1;

    {
        // The geometry of the call, for the size of the work blocks of planes dealt out.
        plane_loop_args shape_of = {.n_planes = n_planes, .height = height, .width = width, .taps = taps,
                                    .out_h = out_h, .out_w = out_w, .slots = slots, .samples = samples,
                                    .runtime = RUNTIME_TASKS};
        // hsum, a flat run of reals, holds what the path the call runs needs of it; the fused
        // passes need no vrow. Planes dealt out have theirs in the threads' work blocks.
        const plane_loop_work work = dealt_out ? plane_loop_work{0, 0} : plane_loop_work_of(&shape_of);
        hsum_reals = work.hsum_reals;
        const bool vrow = work.vrow_reals > 0;
        const Py_ssize_t work_bytes = dealt_out ? slots * plane_loop_dealt_out_bytes(&shape_of) : 0;
        const bool own = !dealt_out;  // the call's own work arrays
        const char *real = wide ? "float64" : "float32";
        const view_kind *real_3d = wide ? &WRITABLE_FLOAT64_3D : &WRITABLE_FLOAT32_3D;
        const bool check = check_range != Py_None;
        const struct {
            bool wanted;
            const view_kind *kind;
            const char *dtype;
            Py_ssize_t shape[3];  // a 1-d array's extent in shape[0]
        } plan[ARRAYS] = {  // in the order of the SUM_L_CS ... WORK indices
            {true, &WRITABLE_FLOAT64_1D, "float64", {n_planes}},
            {true, &WRITABLE_FLOAT64_1D, "float64", {n_planes}},
            {own, real_3d, real, {1, 1, hsum_reals}},
            {own, real_3d, real, {slots, plane_loop_prod_rows(samples), width}},
            {vrow, real_3d, real, {slots, MOMENTS, out_w}},
            {own, &WRITABLE_FLOAT64_1D, "float64", {out_h}},
            {own, &WRITABLE_FLOAT64_1D, "float64", {out_h}},
            {(maps & MAP_OF_L_CS) != 0, real_3d, real, {n_planes, out_h, out_w}},
            {(maps & MAP_OF_CS) != 0, real_3d, real, {n_planes, out_h, out_w}},
            {check, &WRITABLE_INT8_1D, "int8", {n_planes}},
            {check && own, &WRITABLE_INT8_1D, "int8", {slots * n_planes}},
            {!own, &WRITABLE_UINT8_1D, "uint8", {work_bytes}},
        };
        for (int i = 0; i < ARRAYS; i++) {
            if (!plan[i].wanted)
                continue;
            PyObject *shape = plan[i].kind->rank == 1
                                  ? Py_BuildValue("(n)", plan[i].shape[0])
                                  : Py_BuildValue("(nnn)", plan[i].shape[0], plan[i].shape[1], plan[i].shape[2]);
            if (!shape)
                goto done;
            array[i] = allocate(shape, plan[i].dtype);
            Py_DECREF(shape);
            if (!array[i] || view_bind(&view[i], plan[i].kind, array[i]) < 0)
                goto done;
        }
    }

    {
        plane_loop_args loop = {
            .n_planes = n_planes, .height = height, .width = width, .taps = taps,
            .out_h = out_h, .out_w = out_w, .c1 = c1, .c2 = c2, .slots = slots, .samples = samples,
            .runtime = RUNTIME_TASKS,
            .planes1 = planes1.data, .planes2 = planes2.data, .kernel = kernel.data,
            .hsum = view[HSUM].data, .hsum_reals = hsum_reals, .prod = view[PROD].data, .vrow = view[VROW].data,
            .row_l_cs = (double *)view[ROW_L_CS].data, .row_cs = (double *)view[ROW_CS].data,
            .sum_l_cs = (double *)view[SUM_L_CS].data, .sum_cs = (double *)view[SUM_CS].data,
            .map_l_cs = view[MAP_L_CS].data, .map_cs = view[MAP_CS].data,
            .low = low, .high = high,
            .outside = (int8_t *)view[OUTSIDE].data, .seen_outside = (int8_t *)view[SEEN_OUTSIDE].data,
            .pooled1 = (float *)pooled[0].data, .pooled2 = (float *)pooled[1].data,
        };
        // Samples filtered in float32 (all but float64 ones) take float32 constants, narrowed as
        // ssim_plane_sums narrows them.
        if (!wide) {
            loop.c1 = (float)c1;
            loop.c2 = (float)c2;
        }
        // A signal handler that raised (KeyboardInterrupt) stopped the call: its exception is set.
        if ((dealt_out ? plane_loop_dealt_out(&loop, slots, view[WORK].data) : plane_loop(&loop)) < 0)
            goto done;
    }

    {
        // (sum_l_cs, sum_cs), then the maps asked for, then outside with a range check.
        PyObject *parts[] = {array[SUM_L_CS], array[SUM_CS], array[MAP_L_CS], array[MAP_CS], array[OUTSIDE]};
        Py_ssize_t count = 0;
        result = PyTuple_New(2 + ((maps & MAP_OF_L_CS) != 0) + ((maps & MAP_OF_CS) != 0) + (check_range != Py_None));
        for (PyObject *part : parts) {
            if (result && part)
                PyTuple_SET_ITEM(result, count++, Py_NewRef(part));
        }
    }

done:
    for (auto &v : view)
        view_release(&v);
    for (auto &a : array)
        release_aside(NULL, &a);
    view_release(&planes1);
    view_release(&planes2);
    view_release(&kernel);
    for (auto &v : pooled)
        view_release(&v);
    return result;
}

static const char plane_sums_doc[] =
    "plane_sums(planes1, planes2, kernel, c1, c2, num_threads, *, maps=0, check_range=None,\n"
    "           dealt_out=None, pooled=None)\n--\n\n"
    "The SSIM map sums of aligned plane pairs, as ssim_plane_sums computes them, for planes of\n"
    "float32, uint8, uint16 or int16 samples (filtered in float32, with a float32 kernel: integer\n"
    "planes give the bits of their float32 copies) or of float64 samples (filtered in float64,\n"
    "with a float64 kernel).\n"
    "\n"
    "Returns (sum_l_cs, sum_cs); with maps (1: of luminance * contrast_structure, 2: of\n"
    "contrast_structure, 3: both), also those (N, H - k + 1, W - k + 1) maps, whose rows summed\n"
    "left to right and then in row order give the sums' bits; with check_range=(low, high), also an (N,) int8\n"
    "array that is 1 where a sample of the pair is NaN or outside [low, high]. The work runs on\n"
    "the process's pool of worker threads, at most num_threads of them (0: every CPU the\n"
    "process may use; a larger count is capped at that). dealt_out=None lets the call choose\n"
    "whether the planes are dealt out in runs to the threads, each plane computed by one thread\n"
    "(for batches of planes too small to share out), or each plane's rows shared out; True or\n"
    "False forces the choice. Either way the results are the same bits. With pooled=(pooled1,\n"
    "pooled2), two writable float32 (N, H // 2, W // 2) arrays, also writes into them the 2x2\n"
    "average pooling of planes1 and planes2 (MS-SSIM's next scale), each pixel\n"
    "((a + b) + (c + d)) * 0.25 in float32 of its block's top left, top right, bottom left and\n"
    "bottom right samples, from the samples the passes read (planes filtered in float32 only).";

static PyMethodDef module_methods[] = {
    {"plane_sums", (PyCFunction)(void (*)(void))plane_sums, METH_VARARGS | METH_KEYWORDS, plane_sums_doc},
    {"volume_sums", (PyCFunction)(void (*)(void))volume_sums, METH_VARARGS | METH_KEYWORDS, volume_sums_doc},
    {"plane_gradients", (PyCFunction)(void (*)(void))plane_gradients, METH_VARARGS | METH_KEYWORDS, plane_gradients_doc},
    {"masked_plane_sums", (PyCFunction)(void (*)(void))masked_plane_sums, METH_VARARGS | METH_KEYWORDS,
     masked_plane_sums_doc},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot module_slots[] = {
    // Its arrays come from NumPy, which does not support sub-interpreters.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, NULL},
};

static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ssim_variants",
    "The package's entry to the plane loop of _ssim_kernels: the plane sums of every sample type, "
    "the SSIM maps, the range check and MS-SSIM's pooling.",
    0,
    module_methods,
    module_slots,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit__ssim_variants(void)
{
    return PyModuleDef_Init(&module_def);
}
