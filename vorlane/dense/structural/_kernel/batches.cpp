// Module shell of _ssim_batches: the luma of colour images (luma.cpp) and the squared errors of
// planes (squares.cpp), without the interpreter lock.
#include "batches.h"
#include "release.h"

const char RELEASING_MODULE[] = "vorlane.dense.structural._kernel._ssim_batches";

static PyMethodDef module_methods[] = {
    luma_def,
    squared_errors_def,
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot module_slots[] = {
    // It keeps no state and calls no other module, so runs in any interpreter, on its own GIL.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, NULL},
};

static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ssim_batches",
    "The luma of colour images and the squared errors of planes, computed without the interpreter lock.",
    0,
    module_methods,
    module_slots,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit__ssim_batches(void)
{
    return PyModuleDef_Init(&module_def);
}
