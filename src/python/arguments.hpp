// Binding Python call arguments to declared parameters, and converting them to native values,
// with the module's fixed TypeError texts. Shared by every function, method and constructor.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "python/errors.hpp"

namespace cvn::python {

enum class Default : std::uint8_t {
    required,  // must be given
    none,      // optional, default None: an explicit None counts as not given
    value,     // optional with another default: an explicit None is kept and converted
};

struct Parameter {
    const char* name;
    Default default_kind = Default::required;
    bool keyword_only = false;  // keyword-only parameters come after all the others
};

struct Signature {
    // Written before "()" in the messages: "serve", "CaptureCollector.begin", "RegexDetector.__new__".
    std::string_view callable;
    std::span<const Parameter> parameters;
};

// Binds a METH_FASTCALL | METH_KEYWORDS call. `out` has one slot per parameter and receives
// borrowed references (valid for the call), null where the parameter was not given. On failure
// a TypeError is set:
//   "f() takes 2 positional arguments but 3 were given"
//   "f() takes from 2 to 6 positional arguments but 7 were given"
//   "f() got an unexpected keyword argument 'x'"
//   "f() got multiple values for argument 'a'"
//   "f() missing 2 required positional arguments: 'a' and 'b'" (three or more: "'a', 'b', and 'c'")
PyResult<void> bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              std::span<PyObject*> out) noexcept;
// The same for a tp_new slot's argument tuple and keyword dict (either may be null).
PyResult<void> bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                              std::span<PyObject*> out) noexcept;

// Conversions, in parameter order after binding. A failure sets the exception (TypeError
// "'int' object is not an instance of 'str'", or the interpreter's own error) and adds the
// note "while processing '<parameter>'".
// str: the UTF-8 text, valid while `value` lives (a lone surrogate raises UnicodeEncodeError).
PyResult<std::string_view> convert_str(PyObject* value, const char* parameter) noexcept;
// bool: True and False (and a NumPy boolean scalar); integers are refused.
PyResult<bool> convert_bool(PyObject* value, const char* parameter) noexcept;
// int in the signed 64-bit range (OverflowError otherwise).
PyResult<std::int64_t> convert_i64(PyObject* value, const char* parameter) noexcept;
// float, or an int.
PyResult<double> convert_f64(PyObject* value, const char* parameter) noexcept;
// An instance of `type` (or a subclass), borrowed; `expected` names it in the message.
PyResult<PyObject*> convert_instance(PyObject* value, PyTypeObject* type, const char* expected,
                                     const char* parameter) noexcept;

// Sets the wrong-type TypeError for `value` and adds the parameter note (none for a null parameter).
std::unexpected<PyErrorSet> raise_wrong_type(PyObject* value, const char* expected, const char* parameter) noexcept;
// Adds "while processing '<parameter>'" to the exception now set; returns the error value.
std::unexpected<PyErrorSet> note_parameter(const char* parameter) noexcept;

}  // namespace cvn::python
