// How failures cross into Python: the "exception is set" error value, exception notes, the
// module's panic exception and the wrappers that stop C++ exceptions at every entry point.
#pragma once

#include <Python.h>

#include <exception>
#include <expected>
#include <new>
#include <string_view>

#include "python/gil.hpp"
#include "python/ref.hpp"

namespace cvn::python {

// The error value of Python glue: a Python exception is set on this thread.
struct PyErrorSet {};
template <class T>
using PyResult = std::expected<T, PyErrorSet>;
[[nodiscard]] inline std::unexpected<PyErrorSet> error_set() noexcept { return std::unexpected(PyErrorSet{}); }

// Raises TypeError/ValueError/... with a UTF-8 message; returns the error value.
std::unexpected<PyErrorSet> raise(PyObject* exception_type, std::string_view message) noexcept;

// Adds a note to the exception now set on this thread (through its add_note method). When
// adding the note fails, the original exception stays set without it.
void add_note_to_current_exception(std::string_view note) noexcept;

// The module's panic exception class (cvn_gateway_native.PanicException, derived from
// BaseException), created once per process on first use. Null with an exception set when it
// cannot be created.
[[nodiscard]] PyObject* panic_exception_type() noexcept;
// Sets the panic exception with the fault's message (replacing any exception already set).
void raise_panic(std::string_view message) noexcept;

namespace detail {
// Turns the exception in flight (inside a catch block) into a Python exception.
void raise_from_current_cpp_exception() noexcept;
PyObject* finish_entry(PyResult<PyRef>&& result) noexcept;
}  // namespace detail

// Runs the body of an entry point: marks the lock as held, carries out queued releases, and
// turns a C++ exception escaping `body` into the panic exception (std::bad_alloc into
// MemoryError). `body` returns PyResult<PyRef>; the result is a new reference or null with an
// exception set.
template <class Body>
PyObject* guard_entry(Body&& body) noexcept {
    GilHeldScope held;
    drain_deferred_releases();
    try {
        return detail::finish_entry(body());
    } catch (...) {
        detail::raise_from_current_cpp_exception();
        return nullptr;
    }
}

// Same for the slots that return an int status (module execution): 0, or -1 with an exception.
template <class Body>
int guard_status_entry(Body&& body) noexcept {
    GilHeldScope held;
    drain_deferred_releases();
    try {
        PyResult<void> result = body();
        if (result) return 0;
        if (PyErr_Occurred() == nullptr) raise_panic("entry point failed without setting an exception");
        return -1;
    } catch (...) {
        detail::raise_from_current_cpp_exception();
        return -1;
    }
}

// C-API shaped entry points around plain functions, for PyMethodDef tables and type slots:
//   {"name", noargs_entry<&fn>, METH_NOARGS, doc}
//   {"name", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<&fn>)),
//    METH_FASTCALL | METH_KEYWORDS, doc}                     (see as_pycfunction)
//   {Py_tp_new, reinterpret_cast<void*>(new_entry<&fn>)}
using NoArgsFn = PyResult<PyRef> (*)(PyObject* self);
using FastcallFn = PyResult<PyRef> (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NewFn = PyResult<PyRef> (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);

template <NoArgsFn Fn>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) noexcept {
    return guard_entry([&] { return Fn(self); });
}

template <FastcallFn Fn>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard_entry([&] { return Fn(self, args, nargs, kwnames); });
}

template <NewFn Fn>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard_entry([&] { return Fn(type, args, kwargs); });
}

// The PyCFunction-typed pointer that a METH_FASTCALL | METH_KEYWORDS table entry stores.
template <FastcallFn Fn>
PyCFunction as_pycfunction() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Fn>));
}

}  // namespace cvn::python
