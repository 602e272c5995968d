// Owns the ShutdownHandle type object (one per process) and the instances' native part.
#include "python/shutdown_handle.hpp"

#include "python/arguments.hpp"

namespace cvn::python {

namespace {

// Exposes one stop flag to Python as an opaque object that points to a separately allocated C++
// core, which holds the mutexes and both ends of the flag. new_shutdown_handle creates the type on
// first use, allocates the object and then attaches the core. After that, request_shutdown reaches
// the sending end, while take_receiver gives the waiting end away once. Deallocation deletes the
// core before the object's own memory.
struct ShutdownHandleObject {
    PyObject_HEAD ShutdownHandleCore* core;
};

PyTypeObject* g_type = nullptr;

constexpr const char* kTypeDoc =
    "Embedder-owned stop signal for one `serve` call.\n"
    "\n"
    "Created with `shutdown_handle()` and passed to `serve`, whose server then stops gracefully\n"
    "on either a process signal or `request_shutdown`. This lets a host that runs the data plane\n"
    "on a background thread stop it programmatically, since threads cannot receive SIGINT.";

constexpr const char* kRequestShutdownDoc =
    "request_shutdown($self)\n--\n\n"
    "Request one graceful stop; later calls are no-ops.";

constexpr const char* kShutdownHandleFunctionDoc =
    "shutdown_handle()\n--\n\n"
    "Create one stop handle to pass to `serve`.";

PyResult<PyRef> request_shutdown(PyObject* self) {
    shutdown_handle_core(self).request_shutdown();
    return PyRef::borrow(Py_None);
}

PyResult<PyRef> shutdown_handle(PyObject* /*module*/) { return new_shutdown_handle(); }

void dealloc(PyObject* self) {
    GilHeldScope held;
    // Read before free_slot releases self, because the type is still needed for the final decref.
    PyTypeObject* type = Py_TYPE(self);
    // The core is null when its construction failed, and deleting null is harmless. Otherwise this
    // also destroys the sender, which closes the flag for a receiver already taken.
    delete reinterpret_cast<ShutdownHandleObject*>(self)->core;
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyMethodDef g_methods[] = {
    {"request_shutdown", noargs_entry<&request_shutdown>, METH_NOARGS, kRequestShutdownDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kTypeDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Disallowing instantiation leaves new_shutdown_handle as the way to make a handle, so a handle
// that reaches Python has a core.
PyType_Spec g_spec = {
    "builtins.ShutdownHandle",
    static_cast<int>(sizeof(ShutdownHandleObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

}  // namespace

// The waiting end is stored from the start, so a stop requested before a server takes it is still
// recorded and seen later.
ShutdownHandleCore::ShutdownHandleCore() {
    auto [sender, receiver] = make_stop_flag();
    sender_ = std::move(sender);
    receiver_.emplace(std::move(receiver));
}

// Stop callbacks run on this thread while sender_mutex_ is held, so a callback must not call
// request_shutdown on the same handle: the mutex is not recursive.
void ShutdownHandleCore::request_shutdown() noexcept {
    std::lock_guard lock(sender_mutex_);
    sender_.request_stop();
}

std::optional<StopReceiver> ShutdownHandleCore::take_receiver() noexcept {
    std::lock_guard lock(receiver_mutex_);
    // A plain move would leave the optional engaged around an empty receiver; the exchange makes a
    // second call return nullopt.
    return std::exchange(receiver_, std::nullopt);
}

PyTypeObject* shutdown_handle_type() noexcept {
    // The check and the store are unsynchronized, so callers must hold the interpreter lock. A
    // failed creation leaves g_type null and the next call tries again.
    if (g_type == nullptr) g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
    return g_type;
}

PyObject* shutdown_handle_type_object() noexcept { return reinterpret_cast<PyObject*>(shutdown_handle_type()); }

PyResult<PyRef> new_shutdown_handle() noexcept {
    PyTypeObject* type = shutdown_handle_type();
    if (type == nullptr) return error_set();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef object = PyRef::steal(alloc(type, 0));  // zero-filled: core starts null
    if (!object) return error_set();
    try {
        // If this throws, object still owns the allocation, and dropping it runs dealloc with a
        // null core.
        reinterpret_cast<ShutdownHandleObject*>(object.get())->core = new ShutdownHandleCore();
    } catch (...) {
        PyErr_NoMemory();
        return error_set();
    }
    return object;
}

ShutdownHandleCore& shutdown_handle_core(PyObject* handle) noexcept {
    return *reinterpret_cast<ShutdownHandleObject*>(handle)->core;
}

PyResult<PyObject*> convert_shutdown_handle(PyObject* value, const char* parameter) noexcept {
    return convert_instance(value, shutdown_handle_type(), "ShutdownHandle", parameter);
}

PyMethodDef shutdown_handle_function = {"shutdown_handle", noargs_entry<&shutdown_handle>, METH_NOARGS,
                                        kShutdownHandleFunctionDoc};

}  // namespace cvn::python
