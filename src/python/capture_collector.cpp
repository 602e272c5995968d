// Owns the CaptureCollector type object and each instance's share of its collector core.
#include "python/capture_collector.hpp"

#include <cmath>
#include <new>
#include <string>
#include <string_view>

#include "capture/local_store.hpp"
#include "python/arguments.hpp"
#include "python/capture_batch_sink.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"
#include "records/capture_config.hpp"

namespace cvn::python {

namespace {

// Exposes a capture collector core to Python as a class whose methods check and convert their
// arguments under the interpreter lock, call the core with the lock released, and turn its answer
// into a Python object. An instance comes from the class call with a per-record sink, from
// `batched` with a group sink, or from `sqlite` with a native store; each path ends in wrap_core,
// which places the opened core in the new object. Conversion comes first because the unlocked
// stretch must not call the Python API. An instance owns one share of its core, and C++ code can
// take another through capture_collector_core.
struct CaptureCollectorObject {
    PyObject_HEAD std::shared_ptr<capture::CollectorCore> core;  // constructed in place by collector_new
};

// Stays null until capture_collector_type succeeds, then keeps its reference for the life of the
// process.
PyTypeObject* g_type = nullptr;

// CPython splits such a text at the "--" line: the part above becomes the signature that inspect
// shows, the part below the docstring. Changing that separator would leave the signature inside
// the help text.
constexpr const char* kTypeDoc =
    "CaptureCollector(config_json, sink)\n--\n\n"
    "One collector shared by the authority adapter, native server and storage destination.";
constexpr const char* kSqliteDoc =
    "sqlite(config_json, local_json)\n--\n\nUse the same collector and delivery worker with a native local SQLite "
    "sink.";
constexpr const char* kBatchedDoc =
    "batched(config_json, sink, *, completion_references=False, bytes_output=False)\n--\n\n"
    "Deliver bounded groups with per-update commit acknowledgements. Default\n"
    "records remain complete schema 1. Opt-in schema-2 completion references\n"
    "require a destination that retries until the prompt checkpoint is durable.";
// `$self` marks the bound instance, which inspect leaves out of the displayed signature. The texts
// of `sqlite` and `batched` have no such marker because those two are static methods.
constexpr const char* kBeginDoc =
    "begin($self, request_json)\n--\n\nRegister effective input from authenticated admission, without writing content.";
constexpr const char* kBeginBytesDoc =
    "begin_bytes($self, request_json)\n--\n\nBorrow immutable UTF-8 bytes without widening and re-encoding a Python "
    "string.";
constexpr const char* kSelectModelDoc =
    "select_model($self, request_id, model_id)\n--\n\nFreeze resolved model provenance before response collection "
    "begins.";
constexpr const char* kClaimRelayDoc =
    "claim_relay($self, request_id)\n--\n\nClaim caller-facing metadata only for an admitted original response.";
constexpr const char* kFinishRelayDoc =
    "finish_relay($self, request_id, metadata_json, body)\n--\n\nTransfer raw wire bytes once; the delivery worker "
    "alone parses their JSON.";
constexpr const char* kSettleDoc =
    "settle($self, request_id, keep_prompt, keep_response)\n--\n\nApply the host's final content eligibility, "
    "independently of inference accounting.";
// The 10.0 shown here is only text; the value used is the initial `seconds` in `close`, so the two
// have to change together.
constexpr const char* kCloseDoc =
    "close($self, timeout_seconds=10.0)\n--\n\nClose within the stated drain budget, releasing the GIL while a sink "
    "finishes.";
constexpr const char* kCountsDoc =
    "counts($self)\n--\n\nContent-free pending, byte, success, failure, overload and skip counters.";
constexpr const char* kMaintenanceDoc =
    "maintenance_failures($self)\n--\n\nRetention or WAL cleanup failures, separate from durable-write failures.";

// A parameter's position in its table is its index in the `bound` array of the method that uses
// the signature: config_json arrives in bound[0] and sink in bound[1]. Reordering a table means
// changing that method too.
constexpr Parameter kNewParameters[] = {{"config_json"}, {"sink"}};
constexpr Signature kNewSignature{"CaptureCollector.__new__", kNewParameters};
constexpr Parameter kSqliteParameters[] = {{"config_json"}, {"local_json"}};
constexpr Signature kSqliteSignature{"CaptureCollector.sqlite", kSqliteParameters};
// The two flags must stay at positions 2 and 3, in this order, since `batched` reads them in a
// loop over 2 + i.
constexpr Parameter kBatchedParameters[] = {{"config_json"},
                                           {"sink"},
                                           {"completion_references", Default::value, true},
                                           {"bytes_output", Default::value, true}};
constexpr Signature kBatchedSignature{"CaptureCollector.batched", kBatchedParameters};
constexpr Parameter kRequestJson[] = {{"request_json"}};
constexpr Signature kBeginSignature{"CaptureCollector.begin", kRequestJson};
constexpr Signature kBeginBytesSignature{"CaptureCollector.begin_bytes", kRequestJson};
constexpr Parameter kSelectParameters[] = {{"request_id"}, {"model_id"}};
constexpr Signature kSelectSignature{"CaptureCollector.select_model", kSelectParameters};
constexpr Parameter kRequestId[] = {{"request_id"}};
constexpr Signature kClaimSignature{"CaptureCollector.claim_relay", kRequestId};
constexpr Parameter kFinishParameters[] = {{"request_id"}, {"metadata_json"}, {"body"}};
constexpr Signature kFinishSignature{"CaptureCollector.finish_relay", kFinishParameters};
constexpr Parameter kSettleParameters[] = {{"request_id"}, {"keep_prompt"}, {"keep_response"}};
constexpr Signature kSettleSignature{"CaptureCollector.settle", kSettleParameters};
constexpr Parameter kCloseParameters[] = {{"timeout_seconds", Default::value}};
constexpr Signature kCloseSignature{"CaptureCollector.close", kCloseParameters};

CaptureCollectorObject* as_collector(PyObject* self) noexcept {
    return reinterpret_cast<CaptureCollectorObject*>(self);
}

// Returns a copy so that the calling method holds its own share of the core while the interpreter
// lock is released.
std::shared_ptr<capture::CollectorCore> core_of(PyObject* self) { return as_collector(self)->core; }

PyRef bool_result(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

// Wraps an opened core into a new instance of `type`, or raises the opening's message.
PyResult<PyRef> wrap_core(PyTypeObject* type,
                          std::expected<std::shared_ptr<capture::CollectorCore>, std::string> core) {
    if (!core) return raise(PyExc_ValueError, core.error());
    // The slot hands back zeroed memory and runs no C++ constructor. For a heap type such as this
    // one it also takes a reference to the type, which dealloc gives back.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef object = PyRef::steal(alloc(type, 0));
    if (!object) {
        // The core is already open here, and dropping its last share joins the delivery worker.
        // That worker may be waiting for the interpreter lock, so the share is dropped with the
        // lock released, as in dealloc.
        GilRelease unlocked;
        core->reset();
        return error_set();
    }
    // Placement new is required because the field is raw zeroed memory, not a live shared_ptr that
    // could be assigned to. Nothing that can fail may come between the allocation and this line,
    // since dealloc runs the field's destructor unconditionally.
    new (&as_collector(object.get())->core) std::shared_ptr<capture::CollectorCore>(std::move(*core));
    return object;
}

// Runs for CaptureCollector(config_json, sink). Cheap checks come first, so a bad argument or
// configuration raises before the exit function is registered or a core is opened.
PyResult<PyRef> collector_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* bound[2] = {nullptr, nullptr};
    if (auto ok = bind_arguments(kNewSignature, args, kwargs, bound); !ok) return error_set();
    auto config_json = convert_str(bound[0], "config_json");
    if (!config_json) return error_set();
    if (PyCallable_Check(bound[1]) == 0) return raise(PyExc_ValueError, "capture sink must be callable");
    auto configuration = records::read_capture_configuration(*config_json);
    if (!configuration) return raise(PyExc_ValueError, "invalid capture configuration");
    // Registered before the core opens, so that no delivery worker can call the Python sink
    // without the exit function in place.
    if (auto watched = watch_interpreter_exit(); !watched) return error_set();
    // Built while the lock is still held, because bound[1] is a borrowed Python object; the block
    // below only moves the finished sink.
    auto sink = python_record_sink(bound[1]);
    std::expected<std::shared_ptr<capture::CollectorCore>, std::string> core;
    {
        GilRelease unlocked;
        core = capture::CollectorCore::open_record_sink(*configuration, std::move(sink));
    }
    return wrap_core(type, std::move(core));
}

// Has three outcomes: an exception for refused input or a failed opening, None when the opening
// succeeds without giving a core, and otherwise a collector. It registers no exit function, unlike
// the other two constructors, because no Python sink is passed to it.
PyResult<PyRef> sqlite(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[2] = {nullptr, nullptr};
    if (auto ok = bind_arguments(kSqliteSignature, args, nargs, kwnames, bound); !ok) return error_set();
    auto config_json = convert_str(bound[0], "config_json");
    if (!config_json) return error_set();
    auto local_json = convert_str(bound[1], "local_json");
    if (!local_json) return error_set();
    auto configuration = records::read_capture_configuration(*config_json);
    if (!configuration) return raise(PyExc_ValueError, "invalid capture configuration");
    // The result is an optional message: empty means the bounds were accepted, and a value becomes
    // the text of the ValueError.
    if (auto refused = capture::check_collector_bounds(*configuration, true)) {
        return raise(PyExc_ValueError, *refused);
    }
    if (configuration->settlement_required) {
        return raise(PyExc_ValueError, "local capture cannot require hosted settlement");
    }
    auto local = capture::read_local_capture_configuration(*local_json);
    if (!local) return raise(PyExc_ValueError, "invalid local capture configuration");
    // Both configurations state a queue size and must agree exactly: a queue_capacity of 256
    // against maximum_records of 512 is refused, and so is the reverse.
    if (local->queue_capacity != configuration->delivery.maximum_records) {
        return raise(PyExc_ValueError, "local delivery bounds must match");
    }
    capture::LocalOpen core;
    {
        GilRelease unlocked;
        core = capture::open_local_capture_collector(*configuration, *local);
    }
    if (!core) return raise(PyExc_ValueError, core.error());
    // A successful result may still hold a null pointer. It must be caught here, because wrap_core
    // tests only for an error and would build an instance whose methods dereference null.
    if (!*core) return PyRef::borrow(Py_None);
    PyTypeObject* type = capture_collector_type();
    if (type == nullptr) return error_set();
    return wrap_core(type, std::move(*core));
}

// Differs from the class call in its sink and its two optional flags: completion_references goes
// to the core's options, while bytes_output goes to the sink and decides whether records reach
// Python as bytes.
PyResult<PyRef> batched(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[4] = {nullptr, nullptr, nullptr, nullptr};
    if (auto ok = bind_arguments(kBatchedSignature, args, nargs, kwnames, bound); !ok) return error_set();
    auto config_json = convert_str(bound[0], "config_json");
    if (!config_json) return error_set();
    bool flags[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        // An omitted flag leaves its slot null and keeps the false set above. With only
        // bytes_output=True given, i = 0 is skipped and i = 1 sets flags[1].
        if (bound[2 + i] == nullptr) continue;
        auto flag = convert_bool(bound[2 + i], kBatchedParameters[2 + i].name);
        if (!flag) return error_set();
        flags[i] = *flag;
    }
    if (PyCallable_Check(bound[1]) == 0) return raise(PyExc_ValueError, "capture batch sink must be callable");
    auto configuration = records::read_capture_configuration(*config_json);
    if (!configuration) return raise(PyExc_ValueError, "invalid capture configuration");
    if (auto watched = watch_interpreter_exit(); !watched) return error_set();
    auto sink = python_batch_sink(bound[1], flags[1]);
    std::expected<std::shared_ptr<capture::CollectorCore>, std::string> core;
    {
        GilRelease unlocked;
        core = capture::CollectorCore::open_batched(*configuration, std::move(sink), {.completion_references = flags[0]});
    }
    PyTypeObject* type = capture_collector_type();
    if (type == nullptr) return error_set();
    return wrap_core(type, std::move(core));
}

// Shared body of `begin` and `begin_bytes`. The signature supplies the name used for argument
// errors, and `bytes` selects which single input type is accepted, so neither method takes the
// other's type.
PyResult<PyRef> begin_text(PyObject* self, const Signature& signature, bool bytes, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1] = {nullptr};
    if (auto ok = bind_arguments(signature, args, nargs, kwnames, bound); !ok) return error_set();
    std::string_view text;
    if (bytes) {
        if (!PyBytes_Check(bound[0])) return raise_wrong_type(bound[0], "bytes", "request_json");
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(bound[0], &data, &size) != 0) return error_set();
        // No copy is made: the view points into the bytes object, which is immutable and kept
        // alive by the caller's argument for the whole call, so it can be read without the lock.
        text = std::string_view(data, static_cast<std::size_t>(size));
    } else {
        auto converted = convert_str(bound[0], "request_json");
        if (!converted) return error_set();
        text = *converted;
    }
    auto core = core_of(self);
    bool registered = false;
    {
        GilRelease unlocked;
        registered = core->begin(text);
    }
    return bool_result(registered);
}

PyResult<PyRef> begin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return begin_text(self, kBeginSignature, false, args, nargs, kwnames);
}

PyResult<PyRef> begin_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return begin_text(self, kBeginBytesSignature, true, args, nargs, kwnames);
}

// Returns None whatever the core does with the identifiers; an exception here comes only from
// argument binding or conversion.
PyResult<PyRef> select_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[2] = {nullptr, nullptr};
    if (auto ok = bind_arguments(kSelectSignature, args, nargs, kwnames, bound); !ok) return error_set();
    auto request_id = convert_str(bound[0], "request_id");
    if (!request_id) return error_set();
    auto model_id = convert_str(bound[1], "model_id");
    if (!model_id) return error_set();
    auto core = core_of(self);
    {
        GilRelease unlocked;
        core->select_model(*request_id, *model_id);
    }
    return PyRef::borrow(Py_None);
}

// The core decides the claim; its false becomes Python's False, not an exception, so callers have
// to test the result.
PyResult<PyRef> claim_relay(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1] = {nullptr};
    if (auto ok = bind_arguments(kClaimSignature, args, nargs, kwnames, bound); !ok) return error_set();
    auto request_id = convert_str(bound[0], "request_id");
    if (!request_id) return error_set();
    auto core = core_of(self);
    bool claimed = false;
    {
        GilRelease unlocked;
        claimed = core->claim_relay(*request_id);
    }
    return bool_result(claimed);
}

// bytes, bytearray, or a sequence of integers 0..255 (a str is refused).
PyResult<std::string> convert_body(PyObject* value) {
    // Bytes are copied out by length, so embedded zero bytes survive, and the result no longer
    // depends on a Python object once the lock is released.
    if (PyBytes_Check(value)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(value, &data, &size) != 0) return error_set();
        return std::string(data, static_cast<std::size_t>(size));
    }
    // A bytearray can be changed by other Python code, so it has to be copied while the lock is
    // still held.
    if (PyByteArray_Check(value)) {
        return std::string(PyByteArray_AsString(value), static_cast<std::size_t>(PyByteArray_Size(value)));
    }
    // A str passes the sequence check, so it is refused by name; otherwise an empty str would be
    // taken for an empty body.
    if (PyUnicode_Check(value) || !PySequence_Check(value)) return raise_wrong_type(value, "bytes", "body");
    const Py_ssize_t n = PySequence_Size(value);
    if (n < 0) return note_parameter("body");
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    // The length is read once. If the sequence shrinks during the loop, fetching the item fails
    // and the call raises; items added later are not read. As an example, [72, 105] gives the two
    // bytes of "Hi".
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(value, i));
        if (!item) return note_parameter("body");
        if (!PyLong_Check(item.get())) return raise_wrong_type(item.get(), "int", "body");
        const long byte = PyLong_AsLong(item.get());
        // PyLong_AsLong returns -1 both for the integer -1 and on failure, for instance when the
        // integer does not fit a long, so only a pending exception marks a failure. A real -1 goes
        // on to the range check.
        if (byte == -1 && PyErr_Occurred() != nullptr) return note_parameter("body");
        if (byte < 0 || byte > 255) {
            raise(PyExc_OverflowError, "byte value out of range");
            return note_parameter("body");
        }
        out.push_back(static_cast<char>(byte));
    }
    return out;
}

// Every argument is converted before the core is called, so a bad body raises without the core
// having seen the request identifier or the metadata.
PyResult<PyRef> finish_relay(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[3] = {nullptr, nullptr, nullptr};
    if (auto ok = bind_arguments(kFinishSignature, args, nargs, kwnames, bound); !ok) return error_set();
    auto request_id = convert_str(bound[0], "request_id");
    if (!request_id) return error_set();
    auto metadata = convert_str(bound[1], "metadata_json");
    if (!metadata) return error_set();
    auto body = convert_body(bound[2]);
    if (!body) return error_set();
    auto core = core_of(self);
    bool stored = false;
    {
        GilRelease unlocked;
        // The body is moved, so the copy made by convert_body is the only one this method needs,
        // and `body` must not be read afterwards.
        stored = core->finish_relay(*request_id, *metadata, std::move(*body));
    }
    return bool_result(stored);
}

// Both flags are converted before the core is touched, so an invalid keep_response cannot leave
// only keep_prompt applied. Like select_model, it reports nothing back.
PyResult<PyRef> settle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[3] = {nullptr, nullptr, nullptr};
    if (auto ok = bind_arguments(kSettleSignature, args, nargs, kwnames, bound); !ok) return error_set();
    auto request_id = convert_str(bound[0], "request_id");
    if (!request_id) return error_set();
    auto keep_prompt = convert_bool(bound[1], "keep_prompt");
    if (!keep_prompt) return error_set();
    auto keep_response = convert_bool(bound[2], "keep_response");
    if (!keep_response) return error_set();
    auto core = core_of(self);
    {
        GilRelease unlocked;
        core->settle(*request_id, *keep_prompt, *keep_response);
    }
    return PyRef::borrow(Py_None);
}

// The host's float conversion: a float, an int, or anything with __float__ or __index__.
PyResult<double> convert_timeout(PyObject* value) {
    if (PyFloat_Check(value) || PyLong_Check(value)) return convert_f64(value, "timeout_seconds");
    const double d = PyFloat_AsDouble(value);
    // -1.0 is also a legitimate result, so a pending exception is what tells an error apart. That
    // -1.0 is then refused by the range check in `close`.
    if (d == -1.0 && PyErr_Occurred() != nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) == 0) return note_parameter("timeout_seconds");
        // The interpreter's own TypeError, such as the one for a str, is replaced by one in the
        // form used for the other arguments. Exceptions of other kinds, raised for example inside
        // __float__, are kept and only gain the parameter name.
        PyErr_Clear();
        return raise_wrong_type(value, "float", "timeout_seconds");
    }
    return d;
}

// Waits for the core to drain until a deadline and returns the core's answer as a bool. The
// instance keeps its share of the core afterwards, so `counts` can still be read after closing.
PyResult<PyRef> close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1] = {nullptr};
    if (auto ok = bind_arguments(kCloseSignature, args, nargs, kwnames, bound); !ok) return error_set();
    double seconds = 10.0;
    if (bound[0] != nullptr) {
        auto converted = convert_timeout(bound[0]);
        if (!converted) return error_set();
        seconds = *converted;
    }
    // The finite test is needed because NaN passes both comparisons. The upper bound of one hour
    // also keeps the conversion to clock ticks below within range. 0 and 3600 are accepted, -0.5
    // and 3601 are refused.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 3600) {
        return raise(PyExc_ValueError, "invalid capture drain timeout");
    }
    // An absolute deadline taken before the lock is released, so time spent giving it up counts
    // against the budget. A timeout of 0 gives a deadline of the present moment.
    const auto deadline = capture::Clock::now() +
                          std::chrono::duration_cast<capture::Clock::duration>(std::chrono::duration<double>(seconds));
    auto core = core_of(self);
    bool drained = false;
    {
        GilRelease unlocked;
        drained = core->drain(deadline);
    }
    return bool_result(drained);
}

// Reads one snapshot of the core's counters with the lock held throughout. Python code sees a
// plain tuple, so the order pending, bytes, successes, failures, overloads, skips is part of the
// interface.
PyResult<PyRef> counts(PyObject* self) {
    const capture::CaptureCounts c = as_collector(self)->core->counts();
    // Each K makes Py_BuildValue read an unsigned long long from the variable arguments, where
    // nothing checks types. The casts, and one K for each value, must therefore stay in step.
    PyRef tuple = PyRef::steal(
        Py_BuildValue("(KKKKKK)", static_cast<unsigned long long>(c.pending), static_cast<unsigned long long>(c.bytes),
                      static_cast<unsigned long long>(c.successes), static_cast<unsigned long long>(c.failures),
                      static_cast<unsigned long long>(c.overloads), static_cast<unsigned long long>(c.skips)));
    if (!tuple) return error_set();
    return tuple;
}

PyResult<PyRef> maintenance_failures(PyObject* self) {
    PyRef n = PyRef::steal(
        PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(as_collector(self)->core->maintenance_failures())));
    if (!n) return error_set();
    return n;
}

// Ends an instance built by wrap_core. The core itself lives on if another holder, such as a
// server, still has a share.
void dealloc(PyObject* self) {
    GilHeldScope held;
    // Read first, because `self` is gone after the free below. The type's reference is dropped
    // last, since the free function was obtained from the type.
    PyTypeObject* type = Py_TYPE(self);
    {
        // The last share joins the worker, which may need the lock to finish a sink call.
        GilRelease unlocked;
        as_collector(self)->core.~shared_ptr();
    }
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

// The type keeps pointers into this table, so it needs static storage, and the all-null entry
// marks its end. The two METH_STATIC entries receive no class, which is why they fetch the type
// through capture_collector_type.
PyMethodDef g_methods[] = {
    {"sqlite", as_pycfunction<&sqlite>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, kSqliteDoc},
    {"batched", as_pycfunction<&batched>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, kBatchedDoc},
    {"begin", as_pycfunction<&begin>(), METH_FASTCALL | METH_KEYWORDS, kBeginDoc},
    {"begin_bytes", as_pycfunction<&begin_bytes>(), METH_FASTCALL | METH_KEYWORDS, kBeginBytesDoc},
    {"select_model", as_pycfunction<&select_model>(), METH_FASTCALL | METH_KEYWORDS, kSelectModelDoc},
    {"claim_relay", as_pycfunction<&claim_relay>(), METH_FASTCALL | METH_KEYWORDS, kClaimRelayDoc},
    {"finish_relay", as_pycfunction<&finish_relay>(), METH_FASTCALL | METH_KEYWORDS, kFinishRelayDoc},
    {"settle", as_pycfunction<&settle>(), METH_FASTCALL | METH_KEYWORDS, kSettleDoc},
    {"close", as_pycfunction<&close>(), METH_FASTCALL | METH_KEYWORDS, kCloseDoc},
    {"counts", noargs_entry<&counts>, METH_NOARGS, kCountsDoc},
    {"maintenance_failures", noargs_entry<&maintenance_failures>, METH_NOARGS, kMaintenanceDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kTypeDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<&collector_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// The text before the last dot becomes the class's __module__. The flags leave out
// Py_TPFLAGS_BASETYPE, so Python code cannot derive from the class.
PyType_Spec g_spec = {
    "builtins.CaptureCollector", static_cast<int>(sizeof(CaptureCollectorObject)), 0, Py_TPFLAGS_DEFAULT, g_slots,
};

}  // namespace

// The caller must hold the interpreter lock, which is all that guards the first creation here. A
// failure leaves g_type null, so the next call tries again.
PyTypeObject* capture_collector_type() noexcept {
    if (g_type == nullptr) g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
    return g_type;
}

PyObject* capture_collector_type_object() noexcept { return reinterpret_cast<PyObject*>(capture_collector_type()); }

PyResult<PyObject*> convert_capture_collector(PyObject* value, const char* parameter) noexcept {
    PyTypeObject* type = capture_collector_type();
    if (type == nullptr) return error_set();
    return convert_instance(value, type, "CaptureCollector", parameter);
}

// The cast is unchecked, so the object must have passed convert_capture_collector first. The
// returned share keeps the core alive even after the Python object is gone.
std::shared_ptr<capture::CollectorCore> capture_collector_core(PyObject* collector) noexcept {
    return as_collector(collector)->core;
}

}  // namespace cvn::python
