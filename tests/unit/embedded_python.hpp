// One embedded interpreter per unit-test process, started by the first test that needs it.
// Afterwards no thread holds the lock: each test takes it with cvn::python::GilAcquire.
#pragma once

#include <Python.h>

namespace cvn::test_support {

inline void ensure_python() {
    if (!Py_IsInitialized()) {
        Py_InitializeEx(0);
        PyEval_SaveThread();
    }
}

}  // namespace cvn::test_support
