// Signal handlers between the runs of a call that releases the interpreter lock: shared by the
// plane loop, the volume loop and the entries of the gradient kernel and the masked passes.
#ifndef VORLANE_SSIM_KERNELS_SIGNALS_H
#define VORLANE_SSIM_KERNELS_SIGNALS_H

#include <Python.h>

// Between runs of a call, the calling thread takes the interpreter lock for a moment and runs
// Python's signal handlers; a handler that raises stops the call, with its exception set, once
// the run is done.
struct signal_check {
    PyThreadState *state;  // the calling thread's, while the lock is released
    bool raised;
};

// Runs the handlers with the lock taken for the moment (context: a signal_check); whether one
// raised.
bool signal_raised(void *context);

#endif
