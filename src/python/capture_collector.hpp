// The CaptureCollector class: the host's handle on one capture collector core, shared with the
// server that `serve(capture=...)` runs.
#pragma once

#include <Python.h>

#include <memory>

#include "capture/collector.hpp"
#include "python/errors.hpp"

namespace cvn::python {

// The process-wide type object, created on first use; null with an exception set on failure.
[[nodiscard]] PyTypeObject* capture_collector_type() noexcept;
[[nodiscard]] PyObject* capture_collector_type_object() noexcept;

// A CaptureCollector instance (or subclass), borrowed; TypeError naming the parameter otherwise.
[[nodiscard]] PyResult<PyObject*> convert_capture_collector(PyObject* value, const char* parameter) noexcept;
// The core of an object known to be a CaptureCollector.
[[nodiscard]] std::shared_ptr<capture::CollectorCore> capture_collector_core(PyObject* collector) noexcept;

}  // namespace cvn::python
