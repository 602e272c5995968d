// Owns the RegexDetector type object (one per process) and each instance's shared handle.
#include "guardrails/detector_python.hpp"

#include <new>

#include "python/arguments.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"

namespace cvn::guardrails {

namespace {

namespace py = cvn::python;

// Exposes a compiled detector to Python as an object that holds one shared handle. Construction
// reads a JSON spec and turns a build error into ValueError. Both scan methods first take the
// handle and the text while holding the GIL, scan with it released, and take it back before they
// create a result or raise. The C++ member lives in memory that Python allocates, so it is
// constructed and destroyed by hand. The type object is created on first use and then shared by
// construction, conversion and handle access.
struct RegexDetectorObject {
    PyObject_HEAD DetectorHandle detector;  // constructed in place by detector_new
};

// Null until regex_detector_type succeeds. A failed creation leaves it null, so the next call
// tries again.
PyTypeObject* g_type = nullptr;

constexpr const char* kTypeDoc =
    "RegexDetector(spec_json)\n--\n\n"
    "One compiled deterministic guardrail rule, owned by the control plane.\n"
    "\n"
    "The control plane compiles each authored `regex` adapter once at policy load and reuses\n"
    "the handle for every request: in python for the input chain, and inside the data plane for\n"
    "a deterministic output chain. A rule the native detector cannot express raises at\n"
    "construction, and the caller keeps the python adapter for it.";

constexpr const char* kRedactDoc =
    "redact($self, text)\n--\n\n"
    "Redact one subject, returning `None` when nothing matched.\n"
    "\n"
    "The scan runs with the GIL released. A subject over the inspection ceiling, or one that\n"
    "produces more matches than the ceiling allows, raises so the caller fails closed.";

constexpr const char* kMatchesDoc =
    "matches($self, text)\n--\n\n"
    "Whether one subject matches at all, without building a replacement.";

// Each signature has one parameter, which is why the callers bind into arrays of one slot. Adding
// a parameter means enlarging those arrays.
constexpr py::Parameter kNewParameters[] = {{"spec_json"}};
constexpr py::Signature kNewSignature{"RegexDetector.__new__", kNewParameters};
constexpr py::Parameter kTextParameters[] = {{"text"}};
constexpr py::Signature kRedactSignature{"RegexDetector.redact", kTextParameters};
constexpr py::Signature kMatchesSignature{"RegexDetector.matches", kTextParameters};

// An unchecked cast: the caller must already know that the object is a RegexDetector.
RegexDetectorObject* as_detector(PyObject* self) noexcept { return reinterpret_cast<RegexDetectorObject*>(self); }

py::PyResult<py::PyRef> detector_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* bound[1] = {nullptr};
    if (auto ok = py::bind_arguments(kNewSignature, args, kwargs, bound); !ok) return py::error_set();
    auto spec_json = py::convert_str(bound[0], "spec_json");
    if (!spec_json) return py::error_set();

    // Built before the object is allocated, so a bad spec never leaves an instance without a
    // constructed handle for dealloc to destroy.
    auto detector = build_regex_detector_from_json(*spec_json);
    if (!detector) return py::raise(PyExc_ValueError, detector.error());

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    py::PyRef object = py::PyRef::steal(alloc(type, 0));
    if (!object) return py::error_set();
    // Placement new, because the allocated memory holds no live shared_ptr yet and assigning to it
    // would treat raw bytes as one.
    new (&as_detector(object.get())->detector) DetectorHandle(std::move(*detector));
    return object;
}

// Takes a handle and the subject's UTF-8 text while holding the lock; the text object stays
// referenced so its buffer outlives the unlocked scan.
struct ScanInput {
    // A counted copy, so the scan does not depend on the Python object keeping its own.
    DetectorHandle detector;
    py::PyRef text_object;
    // Points into the buffer of text_object and must not be used after that reference is gone.
    std::string_view text;
};

py::PyResult<ScanInput> scan_input(const py::Signature& signature, PyObject* self, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1] = {nullptr};
    if (auto ok = py::bind_arguments(signature, args, nargs, kwnames, bound); !ok) return py::error_set();
    auto text = py::convert_str(bound[0], "text");
    if (!text) return py::error_set();
    return ScanInput{as_detector(self)->detector, py::PyRef::borrow(bound[0]), *text};
}

py::PyResult<py::PyRef> redact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto input = scan_input(kRedactSignature, self, args, nargs, kwnames);
    if (!input) return py::error_set();
    // Declared outside the block so that it survives until the GIL is held again.
    std::expected<std::optional<std::string>, DetectorLimitError> result;
    {
        // No Python call may be made until this block ends; raising and building the string wait
        // until after it.
        py::GilRelease unlocked;
        result = redact_with_detector(*input->detector, input->text);
    }
    if (!result) return py::raise(PyExc_ValueError, result.error().message());
    if (!result->has_value()) return py::PyRef::borrow(Py_None);
    const std::string& redacted = **result;
    // Decodes the redacted bytes as UTF-8 into a new str; a null result means a Python error is
    // already set.
    py::PyRef out =
        py::PyRef::steal(PyUnicode_FromStringAndSize(redacted.data(), static_cast<Py_ssize_t>(redacted.size())));
    if (!out) return py::error_set();
    return out;
}

py::PyResult<py::PyRef> matches(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto input = scan_input(kMatchesSignature, self, args, nargs, kwnames);
    if (!input) return py::error_set();
    std::expected<bool, DetectorLimitError> result;
    {
        // Same pattern as in redact: only the C++ scan runs inside this block.
        py::GilRelease unlocked;
        result = detector_matches(*input->detector, input->text);
    }
    if (!result) return py::raise(PyExc_ValueError, result.error().message());
    return py::PyRef::borrow(*result ? Py_True : Py_False);
}

void dealloc(PyObject* self) {
    py::GilHeldScope held;
    // Read before the memory is freed, since the type is still needed for the free slot and for
    // the final release.
    PyTypeObject* type = Py_TYPE(self);
    // Every instance gets its handle right after allocation (the type cannot be subclassed).
    as_detector(self)->detector.~DetectorHandle();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyMethodDef g_methods[] = {
    {"redact", py::as_pycfunction<&redact>(), METH_FASTCALL | METH_KEYWORDS, kRedactDoc},
    {"matches", py::as_pycfunction<&matches>(), METH_FASTCALL | METH_KEYWORDS, kMatchesDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kTypeDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&py::new_entry<&detector_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Without the base-type flag Python refuses subclasses, which dealloc relies on when it assumes
// that every instance has a constructed handle.
PyType_Spec g_spec = {
    "builtins.RegexDetector", static_cast<int>(sizeof(RegexDetectorObject)), 0, Py_TPFLAGS_DEFAULT, g_slots,
};

}  // namespace

// The check and the assignment take no lock, so callers must hold the GIL. Returns null with a
// Python error set when creation fails.
PyTypeObject* regex_detector_type() noexcept {
    if (g_type == nullptr) g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
    return g_type;
}

PyObject* regex_detector_type_object() noexcept { return reinterpret_cast<PyObject*>(regex_detector_type()); }

python::PyResult<PyObject*> convert_regex_detector(PyObject* value, const char* parameter) noexcept {
    PyTypeObject* type = regex_detector_type();
    // Creation has already set the Python error, so it is only passed on.
    if (type == nullptr) return py::error_set();
    return py::convert_instance(value, type, "RegexDetector", parameter);
}

// Returns a counted copy that stays valid after the Python object is gone. The argument must have
// passed convert_regex_detector or be known to have this type.
DetectorHandle regex_detector_handle(PyObject* detector) noexcept { return as_detector(detector)->detector; }

}  // namespace cvn::guardrails
