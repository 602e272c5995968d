// Owns the CaptureResponse type object and the three immutable values of each instance.
#include "python/capture_response.hpp"

#include <new>
#include <optional>
#include <string>

#include "capture/projection.hpp"
#include "capture/response.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"

namespace cvn::python {

namespace {

// Turns a response body, plain JSON or a server-sent event stream, into a normalized JSON text, an
// optional events text and a completion flag, and offers them to Python as read-only attributes.
// The constructor checks its arguments, computes all three values in `project` with the
// interpreter lock released, and only then allocates the object that will own them. The getters
// build a fresh Python value from the stored one at each access, and nothing changes the stored
// values after construction.
struct Projection {
    std::string body_json;
    std::optional<std::string> events_json;
    bool completed = false;
};

struct CaptureResponseObject {
    PyObject_HEAD Projection value;  // constructed in place by response_new
};

PyTypeObject* g_type = nullptr;

constexpr const char* kTypeDoc =
    "CaptureResponse(protocol, body, sse)\n--\n\n"
    "Python view of the same response evidence used by the gateway's local sink.";
// Stands in for a plain body that is not valid UTF-8, not valid JSON or not a JSON object, so
// body_json still holds a JSON object in those cases.
constexpr std::string_view kUnparsed = R"({"capture_unparsed_response":true})";

constexpr Parameter kParameters[] = {{"protocol"}, {"body"}, {"sse"}};
constexpr Signature kSignature{"CaptureResponse.__new__", kParameters};

CaptureResponseObject* as_response(PyObject* self) noexcept { return reinterpret_cast<CaptureResponseObject*>(self); }

// Runs without the interpreter lock, so it must not touch Python objects. A plain body is kept as
// received; an event stream is decoded and rebuilt into one response.
Projection project(records::Protocol protocol, std::string_view body, bool sse) {
    Projection out;
    if (!sse) {
        // An empty body counts as an empty object, not as an unparsed one, and stays not
        // completed.
        if (body.empty()) {
            out.body_json = "{}";
            return out;
        }
        std::optional<json::Value> parsed;
        // The encoding is checked before parsing because the accepted body is later handed to
        // PyUnicode_FromStringAndSize, which fails on invalid UTF-8.
        if (json::is_valid_utf8(body)) {
            if (auto v = json::parse_json_value(body)) parsed = std::move(*v);
        }
        if (!parsed || !parsed->is_object()) {
            out.body_json = std::string(kUnparsed);
            return out;
        }
        // Keeps the original text, with its spacing and key order; the parsed value serves only to
        // decide completion.
        out.body_json = std::string(body);
        out.completed = capture::classify_capture_json_response(protocol, *parsed).completed;
        return out;
    }
    capture::DecodedEvents decoded = capture::decode_capture_sse_events(body);
    capture::ProjectedResponse projected = capture::project_capture_response(protocol, decoded.events, true);
    // Events are kept only for this protocol, and only when the projection is marked incomplete or
    // the decoder left raw data. Otherwise events_json stays empty and Python sees None.
    if (protocol == records::Protocol::responses) {
        const json::Value* incomplete = projected.response.find("capture_incomplete");
        const bool marked = incomplete != nullptr && incomplete->is_bool() && incomplete->as_bool();
        if (marked || !decoded.raw.empty())
            out.events_json = capture::build_capture_events_json(decoded.events, decoded.raw);
    }
    out.body_json = json::serialize_json_value(projected.response);
    out.completed = projected.completed;
    return out;
}

// Allocates last, so a failed check or projection leaves no half-built object to clean up.
PyResult<PyRef> response_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* bound[3] = {nullptr, nullptr, nullptr};
    if (auto ok = bind_arguments(kSignature, args, kwargs, bound); !ok) return error_set();
    auto protocol_name = convert_str(bound[0], "protocol");
    if (!protocol_name) return error_set();
    if (!PyBytes_Check(bound[1])) return raise_wrong_type(bound[1], "bytes", "body");
    auto sse = convert_bool(bound[2], "sse");
    if (!sse) return error_set();
    records::Protocol protocol{};
    // Names match exactly and case counts: "chat" is accepted, while "Chat" or "chat_completions"
    // raises ValueError.
    if (*protocol_name == "chat") {
        protocol = records::Protocol::chat_completions;
    } else if (*protocol_name == "responses") {
        protocol = records::Protocol::responses;
    } else if (*protocol_name == "messages") {
        protocol = records::Protocol::messages;
    } else {
        return raise(PyExc_ValueError, "unknown capture protocol");
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bound[1], &data, &size) != 0) return error_set();
    Projection value;
    {
        GilRelease unlocked;
        // The view borrows the buffer of the bytes argument, which is immutable and held by the
        // caller for the whole call.
        value = project(protocol, std::string_view(data, static_cast<std::size_t>(size)), *sse);
    }
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef object = PyRef::steal(alloc(type, 0));
    if (!object) return error_set();
    // The allocated memory is zeroed but holds no constructed Projection. dealloc destroys one
    // unconditionally, so nothing that can fail may come before this line.
    new (&as_response(object.get())->value) Projection(std::move(value));
    return object;
}

// Passes the length, so embedded zero characters are kept. Returns null with an exception set on
// failure, which the getters pass on unchanged.
PyObject* text_object(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_body_json(PyObject* self, void*) noexcept {
    GilHeldScope held;
    return text_object(as_response(self)->value.body_json);
}

PyObject* get_events_json(PyObject* self, void*) noexcept {
    GilHeldScope held;
    const auto& events = as_response(self)->value.events_json;
    if (!events) return Py_NewRef(Py_None);
    return text_object(*events);
}

PyObject* get_completed(PyObject* self, void*) noexcept {
    return Py_NewRef(as_response(self)->value.completed ? Py_True : Py_False);
}

// The type came with a reference taken at allocation. It is read before the memory is freed and
// released last.
void dealloc(PyObject* self) {
    GilHeldScope held;
    PyTypeObject* type = Py_TYPE(self);
    as_response(self)->value.~Projection();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

// The null in each setter position makes assignment from Python raise AttributeError.
PyGetSetDef g_getset[] = {
    {"body_json", &get_body_json, nullptr, nullptr, nullptr},
    {"completed", &get_completed, nullptr, nullptr, nullptr},
    {"events_json", &get_events_json, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kTypeDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<&response_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// Qualified with the module's name, so the class's __module__ names the module it lives in.
PyType_Spec g_spec = {
    "cvn_gateway_native.CaptureResponse", static_cast<int>(sizeof(CaptureResponseObject)), 0, Py_TPFLAGS_DEFAULT, g_slots,
};

}  // namespace

PyObject* capture_response_type_object() noexcept {
    if (g_type == nullptr) g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
    return reinterpret_cast<PyObject*>(g_type);
}

}  // namespace cvn::python
