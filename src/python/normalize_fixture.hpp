// The module function normalize_stream_fixture(dialect, chunks_json): one raw provider body
// through the framing, the dialect normalizer and the relay's end and failure rules, answered
// as the events JSON view and the failure that ended the stream.
#pragma once

#include <Python.h>

#include <span>
#include <string>

#include "events.hpp"
#include "json/value.hpp"

namespace cvn::python {

// The fixture's result object ({"events": [...], "failure": null | {failure_class, safe_message}})
// for body chunks given as bytes.
[[nodiscard]] json::Value run_normalize_stream_fixture(events::ProviderDialect dialect,
                                                       std::span<const std::string> chunks);

// METH_FASTCALL | METH_KEYWORDS; returns a str, or raises ValueError for an unknown dialect or
// unreadable chunks.
extern PyMethodDef normalize_stream_fixture_function;

}  // namespace cvn::python
