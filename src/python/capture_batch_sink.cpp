// Owns the Python side of batched delivery: update objects, the sink call and its answer.
#include "python/capture_batch_sink.hpp"

#include <memory>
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

}  // namespace

capture::CollectorCore::BatchSink python_batch_sink(PyObject* sink, bool bytes_output) {
    auto held = std::make_shared<PyRef>(PyRef::borrow(sink));
    capture::CollectorCore::BatchSink out;
    out.make = [bytes_output](capture::SinkUpdate& u) -> bool {
        if (Py_IsInitialized() == 0) return false;
        GilAcquire gil;
        PyRef object = u.split ? split_object(u) : text_object(u.text, bytes_output);
        if (!object) {
            PyErr_Clear();
            return false;
        }
        u.object = std::make_shared<PyRef>(std::move(object));
        // The object carries the text from here on.
        u.text = std::string();
        return true;
    };
    out.offer = [held](std::span<capture::SinkUpdate* const> updates) -> std::optional<std::vector<bool>> {
        if (Py_IsInitialized() == 0) return std::nullopt;
        GilAcquire gil;
        PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(updates.size())));
        if (!tuple) {
            PyErr_Clear();
            return std::nullopt;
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
            return std::nullopt;
        }
        return read_acknowledgement(result.get());
    };
    return out;
}

}  // namespace cvn::python
