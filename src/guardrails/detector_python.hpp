// The Python class RegexDetector: a heap type whose instances hold one shared handle to a
// compiled detector (detector.hpp); serve takes further handles from the same objects.
#pragma once

#include <Python.h>

#include "guardrails/detector.hpp"
#include "python/errors.hpp"

namespace cvn::guardrails {

// The process-wide type object "builtins.RegexDetector", created on first use. Null with an
// exception set when it cannot be created.
[[nodiscard]] PyTypeObject* regex_detector_type() noexcept;
// The same as a plain object pointer (borrowed), for the module's attribute table.
[[nodiscard]] PyObject* regex_detector_type_object() noexcept;

// Argument conversion: the object itself (borrowed) when it is a RegexDetector, else TypeError
// "'{}' object is not an instance of 'RegexDetector'" (with the parameter note when given).
[[nodiscard]] python::PyResult<PyObject*> convert_regex_detector(PyObject* value, const char* parameter) noexcept;
// A new shared handle to the compiled detector of an object known to be a RegexDetector.
[[nodiscard]] DetectorHandle regex_detector_handle(PyObject* detector) noexcept;

}  // namespace cvn::guardrails
