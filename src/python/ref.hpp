// PyRef: the one owner of a strong Python reference kept by native code.
#pragma once

#include <Python.h>

#include <utility>

#include "python/gil.hpp"

namespace cvn::python {

// Owns one strong reference. Creating and copying need the interpreter lock; destruction does
// not: without the lock the release is queued (release_reference).
class PyRef {
public:
    PyRef() noexcept = default;
    PyRef(std::nullptr_t) noexcept {}
    // Takes over a new reference (may be null, e.g. a failed API call).
    [[nodiscard]] static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    // Adds a reference to a borrowed object. Needs the lock.
    [[nodiscard]] static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { reset(); }

    // A second owner of the same object. Needs the lock.
    [[nodiscard]] PyRef clone() const noexcept { return borrow(object_); }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Gives the reference to the caller (for returning it to the interpreter).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void reset() noexcept { release_reference(std::exchange(object_, nullptr)); }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace cvn::python
