// Owns the Python side of batched delivery: update objects, the sink call and its answer.
#include "python/capture_batch_sink.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "json/reader.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"

namespace cvn::python {

namespace {

PyRef text_object(std::string_view text, bool bytes) {
    const auto n = static_cast<Py_ssize_t>(text.size());
    return PyRef::steal(bytes ? PyBytes_FromStringAndSize(text.data(), n)
                              : PyUnicode_FromStringAndSize(text.data(), n));
}

// ("split", head bytes, marker key, [(kind, path, size), ...]); null when a path is not UTF-8.
PyRef split_object(const capture::SinkUpdate& u) {
    PyRef parts = PyRef::steal(PyList_New(0));
    if (!parts) return nullptr;
    for (const capture::SplitPart& p : u.parts) {
        // A path that reaches the file the gateway wrote, or no update at all.
        const std::optional<std::string> path = p.part->opened_path();
        if (!path || !json::is_valid_utf8(*path)) return nullptr;  // "capture spill path is not UTF-8"
        PyRef text = text_object(*path, false);
        if (!text) return nullptr;
        PyRef entry = PyRef::steal(Py_BuildValue("(sOK)", p.frames ? "frames" : "json", text.get(),
                                                 static_cast<unsigned long long>(p.size)));
        if (!entry || PyList_Append(parts.get(), entry.get()) != 0) return nullptr;
    }
    PyRef head = text_object(u.text, true);
    PyRef key = text_object(u.marker_key, false);
    if (!head || !key) return nullptr;
    return PyRef::steal(Py_BuildValue("(sOOO)", "split", head.get(), key.get(), parts.get()));
}

// A Python bool, or a numpy boolean scalar; nothing for any other item.
std::optional<bool> acknowledgement(PyObject* item) {
    if (PyBool_Check(item)) return item == Py_True;
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(item)));
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(item)), "__module__"));
    if (!name || !module) {
        PyErr_Clear();
        return std::nullopt;
    }
    const char* n = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    const char* m = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
    if (n == nullptr || m == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const std::string_view type(n);
    if (std::string_view(m) != "numpy" || (type != "bool_" && type != "bool")) return std::nullopt;
    const int truth = PyObject_IsTrue(item);
    if (truth < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return truth == 1;
}

// The sink's answer as one boolean per update, or nothing when it is unusable.
std::optional<std::vector<bool>> read_acknowledgement(PyObject* result) {
    if (PyUnicode_Check(result) || PySequence_Check(result) == 0) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(result);
    if (n < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::vector<bool> acks;
    acks.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(result, i));
        if (!item) {
            PyErr_Clear();
            return std::nullopt;
        }
        auto ack = acknowledgement(item.get());
        if (!ack) return std::nullopt;
        acks.push_back(*ack);
    }
    return acks;
}

PyObject* object_of(const capture::SinkUpdate& u) { return static_cast<PyRef*>(u.object.get())->get(); }

// Calls still under way when the interpreter exits may take this long to end; the exit goes on
// after it (a call past it is then ended by the interpreter, as it would have been).
constexpr auto kExitWait = std::chrono::seconds(10);

struct Gate {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t active = 0;
    bool closed = false;
};

// Never destroyed: workers may still look at it while the process ends.
Gate& gate() {
    static auto* g = new Gate;
    return *g;
}

PyObject* close_gate(PyObject* /*self*/, PyObject* /*unused*/) {
    {
        // Calls under way need the lock to end.
        GilRelease unlocked;
        Gate& g = gate();
        std::unique_lock lock(g.mutex);
        g.closed = true;
        g.idle.wait_for(lock, kExitWait, [&] { return g.active == 0; });
    }
    Py_RETURN_NONE;
}

PyMethodDef g_close_gate = {"_close_capture_delivery", close_gate, METH_NOARGS, nullptr};

}  // namespace

bool with_interpreter(const std::function<void()>& work) {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        if (g.closed || Py_IsInitialized() == 0) return false;
        ++g.active;
    }
    {
        GilAcquire gil;
        work();
    }
    {
        std::lock_guard lock(g.mutex);
        --g.active;
    }
    g.idle.notify_all();
    return true;
}

PyResult<void> watch_interpreter_exit() {
    static bool watching = false;  // under the interpreter lock
    if (watching) return {};
    PyRef close = PyRef::steal(PyCFunction_New(&g_close_gate, nullptr));
    if (!close) return error_set();
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return error_set();
    PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", close.get()));
    if (!registered) return error_set();
    watching = true;
    return {};
}

namespace {

// An update's Python object, made once: its text (or its split) as the sink receives it.
bool make_object(capture::SinkUpdate& u, bool bytes_output) {
    bool made = false;
    (void)with_interpreter([&] {
        PyRef object = u.split ? split_object(u) : text_object(u.text, bytes_output);
        if (!object) {
            PyErr_Clear();
            return;
        }
        u.object = std::make_shared<PyRef>(std::move(object));
        // The object carries the text from here on.
        u.text = std::string();
        made = true;
    });
    return made;
}

}  // namespace

capture::CollectorCore::RecordSinkCalls python_record_sink(PyObject* sink) {
    auto held = std::make_shared<PyRef>(PyRef::borrow(sink));
    capture::CollectorCore::RecordSinkCalls out;
    out.make = [](capture::SinkUpdate& u) { return make_object(u, false); };
    out.offer = [held](capture::SinkUpdate& u) -> bool {
        bool accepted = false;
        (void)with_interpreter([&] {
            PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(held->get(), object_of(u), nullptr));
            if (!result) PyErr_Clear();
            accepted = static_cast<bool>(result);
        });
        return accepted;
    };
    return out;
}

capture::CollectorCore::BatchSink python_batch_sink(PyObject* sink, bool bytes_output) {
    auto held = std::make_shared<PyRef>(PyRef::borrow(sink));
    capture::CollectorCore::BatchSink out;
    out.make = [bytes_output](capture::SinkUpdate& u) { return make_object(u, bytes_output); };
    out.offer = [held](std::span<capture::SinkUpdate* const> updates) -> std::optional<std::vector<bool>> {
        std::optional<std::vector<bool>> answers;
        (void)with_interpreter([&] {
            PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(updates.size())));
            if (!tuple) {
                PyErr_Clear();
                return;
            }
            for (std::size_t i = 0; i < updates.size(); ++i) {
                PyObject* item = object_of(*updates[i]);
                Py_INCREF(item);
                PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item);
            }
            PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(held->get(), tuple.get(), nullptr));
            tuple.reset();
            if (!result) {
                // A raising sink delivers nothing of the call; its exception is not printed.
                PyErr_Clear();
                return;
            }
            answers = read_acknowledgement(result.get());
        });
        return answers;
    };
    return out;
}

}  // namespace cvn::python
