// The module function serve(control_plane, config_json, shutdown=None, on_listening=None,
// guardrail_detectors=None, capture=None): runs the gateway on the calling thread until it has
// shut down, with the interpreter lock released meanwhile.
#pragma once

#include <Python.h>

namespace cvn::python {

// METH_FASTCALL | METH_KEYWORDS; returns None, or raises TypeError / ValueError for bad
// arguments and RuntimeError when the server could not start or failed.
extern PyMethodDef serve_function;

}  // namespace cvn::python
