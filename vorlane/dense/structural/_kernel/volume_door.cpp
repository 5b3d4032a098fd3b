// volume_sums: the 3-D SSIM sums of aligned volume pairs, through the volume loop. The volumes
// come as a batch of planes (n_volumes · depth, height, width), bound through the plane views
// and the plane geometry check; the caller gives the arrays the results are written into.
#include "volume_door.h"

#include "array_view.h"
#include "geometry.h"
#include "plane_kinds.h"
#include "schedule.h"
#include "volume.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

// 0 where view (bound, or None) has `extent` elements; else -1 with a ValueError naming it.
static int check_extent(const array_view *view, Py_ssize_t extent, const char *name)
{
    // The owner test comes first, so an argument given as None is refused whatever its extent
    // field holds, even when the call has no volumes and `extent` is 0.
    if (view->owner.obj && view->extent[0] == extent)
        return 0;
    PyErr_Format(PyExc_ValueError, "%s must be an array of %zd elements", name, extent);
    return -1;
}

// Works in two stages. Until the first view_bind nothing is held, so a bad argument returns NULL
// directly; from then on every exit goes through `done`, which releases the views and frees the
// buffers. The passes index raw pointers without bounds checks, so all shapes must be settled here
// before volume_loop runs.
PyObject *volume_sums(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"volumes1", "volumes2", "kernel", "c1", "c2", "num_threads", "depth",
                                     "sum_l_cs", "sum_cs", "map_l_cs", "map_cs", "check_range", "outside", NULL};
    // All locals are declared before the first `goto done`, because C++ forbids a jump past an
    // initialisation into its scope.
    PyObject *v1_obj, *v2_obj, *kernel_obj, *map_obj[2] = {Py_None, Py_None};
    PyObject *depth_obj = NULL, *sum_l_cs_obj = NULL, *sum_cs_obj = NULL;  // borrowed; NULL where not given
    PyObject *check_range = Py_None, *outside_obj = Py_None;
    double c1, c2, low = 0.0, high = 0.0;
    int num_threads, kind;
    Py_ssize_t depth;
    // Zeroed because `done` releases all eight views, also those never reached when an earlier
    // bind fails.
    array_view v1 = {}, v2 = {}, kernel = {}, sum_l_cs = {}, sum_cs = {}, map[2] = {}, outside = {};
    double *slice_sums = NULL;
    char *work = NULL;
    PyObject *result = NULL;
    volume_args a = {};
    bool wide;

    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOddi|$OOOOOOO:volume_sums", (char **)keywords, &v1_obj,
                                     &v2_obj, &kernel_obj, &c1, &c2, &num_threads, &depth_obj, &sum_l_cs_obj,
                                     &sum_cs_obj, &map_obj[0], &map_obj[1], &check_range, &outside_obj))
        return NULL;
    // Keyword-only and required, which the format cannot say: an argument not given is NULL.
    if (!depth_obj || !sum_l_cs_obj || !sum_cs_obj) {
        PyErr_SetString(PyExc_TypeError, "volume_sums() needs the keyword arguments depth, sum_l_cs and sum_cs");
        return NULL;
    }
    // -1 is both the error value and a legal integer, hence the PyErr_Occurred test; a depth that
    // really is -1 goes on to the comparison with the window below. An integer too large for
    // Py_ssize_t raises OverflowError instead of being clipped.
    if ((depth = PyNumber_AsSsize_t(depth_obj, PyExc_OverflowError)) == -1 && PyErr_Occurred())
        return NULL;
    if (num_threads < 0) {
        PyErr_SetString(PyExc_ValueError, "num_threads must be at least 0");
        return NULL;
    }
    // The tuple test guards PyArg_ParseTuple, which accepts nothing else. The exception it sets
    // for a wrong length or item is replaced by the one message below.
    if (check_range != Py_None && (!PyTuple_Check(check_range) || !PyArg_ParseTuple(check_range, "dd", &low, &high))) {
        PyErr_SetString(PyExc_TypeError, "check_range must be None or (low, high)");
        return NULL;
    }
    // The passes check samples whenever `outside` is non-null, so an `outside` without a range
    // would be judged against the initial bounds 0.0 and 0.0.
    if ((check_range == Py_None) != (outside_obj == Py_None)) {
        PyErr_SetString(PyExc_ValueError, "check_range and outside go together");
        return NULL;
    }
    // The kind is taken from volumes1 alone; binding volumes2 with the same kind then holds both
    // batches to one sample type, and `wide` picks the matching kernel and map types.
    if ((kind = plane_kind(v1_obj)) < 0)
        return NULL;
    wide = PLANE_KINDS[kind].samples == SAMPLES_FLOAT64;
    if (view_bind(&v1, PLANE_KINDS[kind].kind, v1_obj) < 0 || view_bind(&v2, PLANE_KINDS[kind].kind, v2_obj) < 0 ||
        view_bind(&kernel, wide ? &READONLY_FLOAT64_1D : &READONLY_FLOAT32_1D, kernel_obj) < 0 ||
        view_bind(&sum_l_cs, &WRITABLE_FLOAT64_1D, sum_l_cs_obj) < 0 ||
        view_bind(&sum_cs, &WRITABLE_FLOAT64_1D, sum_cs_obj) < 0 ||
        view_bind(&map[0], wide ? &WRITABLE_FLOAT64_3D : &WRITABLE_FLOAT32_3D, map_obj[0]) < 0 ||
        view_bind(&map[1], wide ? &WRITABLE_FLOAT64_3D : &WRITABLE_FLOAT32_3D, map_obj[1]) < 0 ||
        view_bind(&outside, &WRITABLE_INT8_1D, outside_obj) < 0)
        goto done;
    if (!v1.owner.obj || !v2.owner.obj || !kernel.owner.obj) {
        PyErr_SetString(PyExc_TypeError, "volumes1, volumes2 and kernel must be arrays, not None");
        goto done;
    }
    if (check_plane_geometry(&v1, &v2, &kernel) < 0)
        goto done;
    // The order matters: a depth of 0 is below any window of one tap or more, so the remainder is
    // not computed with a zero divisor. With 12 planes, depth 5 leaves a remainder of 2 and is
    // refused, while depth 6 gives 2 volumes.
    if (depth < kernel.extent[0] || v1.extent[0] % depth != 0) {
        PyErr_Format(PyExc_ValueError,
                     "Volumes of depth %zd are smaller than the %zd-tap window, or do not divide %zd planes.",
                     depth, kernel.extent[0], v1.extent[0]);
        goto done;
    }

    a.n_volumes = v1.extent[0] / depth;
    a.depth = depth;
    a.height = v1.extent[1];
    a.width = v1.extent[2];
    a.taps = kernel.extent[0];
    // Only positions where the whole window fits count: depth 16 with 11 taps gives 6 output
    // slices. The depth check above keeps this at 1 or more.
    a.out_d = a.depth - a.taps + 1;
    a.out_h = a.height - a.taps + 1;
    a.out_w = a.width - a.taps + 1;
    if (check_extent(&sum_l_cs, a.n_volumes, "sum_l_cs") < 0 || check_extent(&sum_cs, a.n_volumes, "sum_cs") < 0 ||
        (check_range != Py_None && check_extent(&outside, a.n_volumes, "outside") < 0))
        goto done;
    // Slices of all volumes are stacked along the first axis, so 2 volumes of 6 output slices need
    // a map of 12. output_row computes its write position from these same numbers.
    for (int m = 0; m < 2; m++) {
        const Py_ssize_t *e = map[m].extent;
        if (map[m].owner.obj && (e[0] != a.n_volumes * a.out_d || e[1] != a.out_h || e[2] != a.out_w)) {
            PyErr_Format(PyExc_ValueError, "%s must be an array of shape (%zd, %zd, %zd)", m ? "map_cs" : "map_l_cs",
                         (Py_ssize_t)(a.n_volumes * a.out_d), (Py_ssize_t)a.out_h, (Py_ssize_t)a.out_w);
            goto done;
        }
    }
    // Samples filtered in float32 take float32 constants, as the plane loop narrows them.
    a.c1 = wide ? c1 : (double)(float)c1;
    a.c2 = wide ? c2 : (double)(float)c2;
    a.slots = call_threads(num_threads);
    a.samples = PLANE_KINDS[kind].samples;
    a.runtime = RUNTIME_TASKS;
    a.volumes1 = v1.data;
    a.volumes2 = v2.data;
    a.kernel = kernel.data;
    a.sum_l_cs = (double *)sum_l_cs.data;
    a.sum_cs = (double *)sum_cs.data;
    a.map_l_cs = map[0].data;
    a.map_cs = map[1].data;
    a.low = low;
    a.high = high;
    a.outside = (int8_t *)outside.data;
    // Needs the shape and the slot limit set above. Lowering `slots` to the team's size before
    // allocating avoids work blocks that no thread would use.
    a.slots = volume_team(&a);
    // The work blocks and the slices' sums, owned here (freed at done).
    slice_sums = (double *)std::malloc((size_t)(2 * a.n_volumes * a.out_d + 1) * sizeof(double));
    // The block layout rounds each part up to 64 bytes, so the total is a multiple of the
    // alignment, as aligned_alloc requires.
    work = (char *)std::aligned_alloc(64, (size_t)(a.slots * volume_block_bytes(&a)));
    // The extra double in the slice buffer keeps its request above zero bytes when there are no
    // volumes; malloc may answer a zero request with NULL, which would be taken here for lack of
    // memory.
    if (!slice_sums || !work) {
        PyErr_NoMemory();
        goto done;
    }
    a.slice_l_cs = slice_sums;
    // One buffer serves both sums: with 2 volumes of 6 slices, lum * cs fills elements 0 to 11 and
    // cs 12 to 23, slice d of volume n at n * 6 + d in each half.
    a.slice_cs = slice_sums + a.n_volumes * a.out_d;
    a.work = work;
    // On failure the exception is already set and `result` is still NULL. Maps may by then be
    // partly written, since the passes store into the caller's arrays directly.
    if (volume_loop(&a) < 0)
        goto done;
    result = Py_NewRef(Py_None);

done:
    // free accepts NULL, so this also serves exits taken before the allocations. The views are
    // released only here because `a` points into their memory for the whole loop.
    std::free(work);
    std::free(slice_sums);
    for (array_view *v : {&v1, &v2, &kernel, &sum_l_cs, &sum_cs, &map[0], &map[1], &outside})
        view_release(v);
    return result;
}

// The header's extern declaration gives this const array external linkage. The line of two dashes
// and the blank line after it let CPython split the signature from the help text.
const char volume_sums_doc[] =
    "volume_sums(volumes1, volumes2, kernel, c1, c2, num_threads, *, depth, sum_l_cs, sum_cs,\n"
    "            map_l_cs=None, map_cs=None, check_range=None, outside=None)\n--\n\n"
    "The 3-D SSIM sums of aligned volume pairs, each volume `depth` consecutive planes of the\n"
    "(N * depth, H, W) batches volumes1 and volumes2 (float32, uint8, uint16 or int16 samples\n"
    "filtered in float32 with a float32 kernel; float64 ones in float64 with a float64 kernel),\n"
    "filtered by the kernel along depth, height and width over the valid region.\n"
    "\n"
    "Writes per volume the sums of luminance * contrast_structure and of contrast_structure into\n"
    "the float64 (N,) arrays sum_l_cs and sum_cs; into map_l_cs and map_cs, where given, arrays of\n"
    "the reals of shape (N * (depth - k + 1), H - k + 1, W - k + 1), the maps of lum * cs and of\n"
    "cs, whose rows summed left to right, the rows in order, then the slices in order give the\n"
    "sums' bits; with check_range=(low, high), sets\n"
    "outside[n] (int8, (N,)) to 1 where a sample of pair n is NaN or outside [low, high], else 0.\n"
    "Runs on at most num_threads threads of the process's pool (0: every CPU); the results are\n"
    "the same bits for every thread count. Returns None.";
