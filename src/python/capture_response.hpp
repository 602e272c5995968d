// The CaptureResponse class: one captured response body projected the way the local store sees it.
#pragma once

#include <Python.h>

namespace cvn::python {

[[nodiscard]] PyObject* capture_response_type_object() noexcept;

}  // namespace cvn::python
