// The ShutdownHandle class: the Python face of one stop flag (stop_flag.hpp), and the module
// function shutdown_handle() that creates it.
#pragma once

#include <Python.h>

#include <mutex>
#include <optional>

#include "python/errors.hpp"
#include "python/stop_flag.hpp"

namespace cvn::python {

// What one handle holds: the sending side, and the waiting side until a server takes it. Each
// sits under its own lock, so request_shutdown and serve never wait on each other.
class ShutdownHandleCore {
public:
    ShutdownHandleCore();

    // Sets the flag when a waiting side still exists (in the handle or taken by a server that
    // still holds it); otherwise changes nothing. Never raises, never blocks beyond the lock.
    void request_shutdown() noexcept;
    // Moves the waiting side out; empty when an earlier server already took it.
    [[nodiscard]] std::optional<StopReceiver> take_receiver() noexcept;

private:
    std::mutex sender_mutex_;
    StopSender sender_;
    std::mutex receiver_mutex_;
    std::optional<StopReceiver> receiver_;
};

// The process-wide type object "builtins.ShutdownHandle", created on first use (not
// instantiable from Python). Null with an exception set when it cannot be created.
[[nodiscard]] PyTypeObject* shutdown_handle_type() noexcept;
// The same as a plain object pointer (borrowed), for the module's attribute table.
[[nodiscard]] PyObject* shutdown_handle_type_object() noexcept;

// A new handle with a fresh flag.
[[nodiscard]] PyResult<PyRef> new_shutdown_handle() noexcept;
// The native part of an object known to be a ShutdownHandle (after convert_shutdown_handle).
// It lives as long as the object: keep a PyRef to the handle while using it.
[[nodiscard]] ShutdownHandleCore& shutdown_handle_core(PyObject* handle) noexcept;
// Argument conversion: the handle itself (borrowed), or TypeError "... 'ShutdownHandle'" with
// the parameter note.
[[nodiscard]] PyResult<PyObject*> convert_shutdown_handle(PyObject* value, const char* parameter) noexcept;

// The module function shutdown_handle() (METH_NOARGS).
extern PyMethodDef shutdown_handle_function;

}  // namespace cvn::python
