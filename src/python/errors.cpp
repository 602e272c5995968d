// Owns the process-wide panic exception class and the conversion of C++ failures at entry points.
#include "python/errors.hpp"

#include <stdexcept>
#include <string>

namespace cvn::python {

namespace {

// Sets and annotates Python exceptions and turns C++ failures into them. The entry wrappers pass a
// normal return to finish_entry and a caught exception to raise_from_current_cpp_exception; both
// fall back on raise_panic when no more specific Python exception applies. The panic class is made
// on first use and shared through this pointer, so callers must hold the interpreter lock.
PyObject* g_panic_type = nullptr;  // created once, kept for the life of the process

constexpr const char* kPanicDoc =
    "Raised when the native data plane hits an internal fault (a broken consistency check).\n"
    "\n"
    "Derived from BaseException so that ordinary `except Exception` handlers do not swallow it.";

}  // namespace

std::unexpected<PyErrorSet> raise(PyObject* exception_type, std::string_view message) noexcept {
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    // If the text cannot be built, the conversion's own exception stays set, so the returned error
    // value is still true.
    if (text) PyErr_SetObject(exception_type, text.get());
    return error_set();
}

void add_note_to_current_exception(std::string_view note) noexcept {
    // Takes the exception out of the thread state, because Python code such as add_note must not
    // be called with one pending.
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) return;
    PyRef exception = PyRef::steal(raised);
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    if (text) {
        PyRef method = PyRef::steal(PyUnicode_FromString("add_note"));
        PyRef outcome;
        if (method)
            outcome = PyRef::steal(PyObject_CallMethodObjArgs(exception.get(), method.get(), text.get(), nullptr));
    }
    // A failure while adding the note must not replace the exception being annotated.
    PyErr_Clear();
    // This call steals the reference, hence release().
    PyErr_SetRaisedException(exception.release());
}

PyObject* panic_exception_type() noexcept {
    if (g_panic_type == nullptr)
        g_panic_type =
            PyErr_NewExceptionWithDoc("cvn_gateway_native.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
    return g_panic_type;
}

void raise_panic(std::string_view message) noexcept {
    PyErr_Clear();
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;  // the creation failure stays set
    raise(type, message);
}

namespace detail {

void raise_from_current_cpp_exception() noexcept {
    try {
        // Rethrows to recover the type, so it needs an exception in flight; without one the
        // program terminates.
        throw;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception and must be caught first, or it would become a
        // panic.
        PyErr_Clear();
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown internal fault");
    }
}

PyObject* finish_entry(PyResult<PyRef>&& result) noexcept {
    if (!result) {
        if (PyErr_Occurred() == nullptr) raise_panic("entry point failed without setting an exception");
        return nullptr;
    }
    // A successful result may still hold an empty reference, and returning null without an
    // exception would break the C-API contract.
    if (!*result) {
        if (PyErr_Occurred() == nullptr) raise_panic("entry point returned no object");
        return nullptr;
    }
    return result->release();
}

}  // namespace detail

}  // namespace cvn::python
