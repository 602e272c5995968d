// The module function metrics_snapshot_json(): the metrics registry's snapshot as a str.
#pragma once

#include <Python.h>

namespace cvn::python {

// METH_NOARGS; returns the compact JSON text of the process-wide registry.
extern PyMethodDef metrics_snapshot_json_function;

}  // namespace cvn::python
