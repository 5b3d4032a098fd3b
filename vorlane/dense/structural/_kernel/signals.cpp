// Signal handlers between the runs of a call (signals.h).
#include "signals.h"

bool signal_raised(void *context)
{
    signal_check *check = (signal_check *)context;
    PyEval_RestoreThread(check->state);
    check->raised = PyErr_CheckSignals() < 0;
    check->state = PyEval_SaveThread();
    return check->raised;
}
