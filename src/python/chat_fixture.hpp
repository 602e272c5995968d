// The module function encode_chat_fixture(request_id, model, created_at, include_usage,
// events_json, ignored_parameters=...): the Chat chunk encoder's frames for a list of
// simplified events, for byte-parity tests without a server.
#pragma once

#include <Python.h>

namespace cvn::python {

// METH_FASTCALL | METH_KEYWORDS; returns a list of str, or raises ValueError for refused events.
extern PyMethodDef encode_chat_fixture_function;

}  // namespace cvn::python
