// The module functions encode_responses_fixture and completed_responses_fixture: canonical
// events run through the Responses encoder without a server, for byte-parity tests.
#pragma once

#include <Python.h>

namespace cvn::python {

// (request_id, model, created_at, envelope_json, events_json) -> list of str frames.
extern PyMethodDef encode_responses_fixture_function;
// (request_id, model, created_at, envelope_json, events_json) -> str, the response object JSON.
extern PyMethodDef completed_responses_fixture_function;

}  // namespace cvn::python
