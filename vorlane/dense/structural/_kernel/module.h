// What the module shell and the entry point share: the module's import-time bookkeeping,
// the constant objects that a call uses, the function's method record and the traceback helper.
#ifndef VORLANE_SSIM_KERNELS_MODULE_H
#define VORLANE_SSIM_KERNELS_MODULE_H

#include "release.h"

#define SSIM_MODULE_NAME "vorlane.dense.structural._kernel._ssim_kernels"
#define SSIM_SOURCE_FILE "vorlane/dense/structural/_kernel/_ssim_kernels"

// Parameters of ssim_plane_sums, in declaration order.
enum { PARAM_COUNT = 6 };

// Objects created once by the exec step and kept for the life of the process.
struct module_constants {
    PyObject *param_names[PARAM_COUNT];  // "planes1" ... "num_threads"
    PyObject *np;                         // "np"
    PyObject *empty;                      // "empty"
    PyObject *float32;                    // "float32"
    PyObject *float64;                    // "float64"
    PyObject *dtype_kwnames;              // ("dtype",)
    PyObject *three;                      // 3, the product rows of prod_arr
    PyObject *five;                       // 5, the moment rows of hsum_arr and vrow_arr
};

extern module_constants constants;

// The initialised module's namespace (the function's globals) and the builtins module.
extern PyObject *module_namespace;
extern PyObject *builtins_module;

// The method record of ssim_plane_sums; the exec step makes the function object from it.
extern PyMethodDef ssim_plane_sums_def;

// Adds a traceback entry for `funcname` at `lineno` in SSIM_SOURCE_FILE to the exception that is
// set. A failure to build the entry leaves the original exception as it was. Should no exception
// be set (one lost on the way), the entry goes to a SystemError that says so.
void add_traceback(const char *funcname, int lineno);

#endif
