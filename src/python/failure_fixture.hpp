// The module function failure_public_error_fixture(failure_class, safe_message): the public
// error JSON a request failing with that class and message would answer, for parity tests
// against the host's own mapping.
#pragma once

#include <Python.h>

namespace cvn::python {

// METH_FASTCALL | METH_KEYWORDS; returns a str, or raises ValueError for an unknown class.
extern PyMethodDef failure_public_error_fixture_function;

}  // namespace cvn::python
