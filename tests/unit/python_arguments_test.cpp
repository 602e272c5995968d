// Embeds the interpreter to drive the binding, conversion and entry-point machinery directly.
#include <Python.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "embedded_python.hpp"
#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"
#include "python/shutdown_handle.hpp"

namespace {

namespace py = cvn::python;
using py::Default;
using py::Parameter;
using py::PyRef;

// The current exception's type name, message and notes; clears it.
struct Raised {
    std::string type;
    std::string message;
    std::vector<std::string> notes;
};

// Goes through str(), so it serves exceptions as well as strings. A failure gives a placeholder
// text, which then shows up in the failed comparison.
std::string text_of(PyObject* object) {
    PyRef s = PyRef::steal(PyObject_Str(object));
    if (!s) return "<str failed>";
    Py_ssize_t n = 0;
    // The explicit length keeps embedded NUL characters. The buffer belongs to the string object,
    // so it is copied out before the reference is dropped.
    const char* data = PyUnicode_AsUTF8AndSize(s.get(), &n);
    return data ? std::string(data, static_cast<std::size_t>(n)) : "<utf8 failed>";
}

// Fetching the exception also clears it, so a second call returns nullopt until something raises
// again. The calling thread must hold the interpreter lock.
std::optional<Raised> take_exception() {
    PyObject* raw = PyErr_GetRaisedException();
    if (raw == nullptr) return std::nullopt;
    PyRef exc = PyRef::steal(raw);
    Raised r;
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(exc.get())));
    r.type = text_of(name.get());
    r.message = text_of(exc.get());
    // Exceptions without notes usually lack this attribute, and the lookup then raises an
    // AttributeError of its own. It is cleared below, or the next check would take it for an error
    // of the code under test.
    PyRef notes = PyRef::steal(PyObject_GetAttrString(exc.get(), "__notes__"));
    if (notes) {
        for (Py_ssize_t i = 0; i < PyList_Size(notes.get()); ++i)
            r.notes.push_back(text_of(PyList_GetItem(notes.get(), i)));
    } else {
        PyErr_Clear();
    }
    return r;
}

PyRef str(const char* s) { return PyRef::steal(PyUnicode_FromString(s)); }
PyRef integer(long long n) { return PyRef::steal(PyLong_FromLongLong(n)); }

constexpr Parameter kThree[] = {{"a"}, {"b"}, {"c"}};
// Default::none and Default::value differ when None is passed: the first treats it as not given,
// the second keeps it for conversion.
constexpr Parameter kOptional[] = {{"a"}, {"b", Default::none}, {"c", Default::value}};
constexpr Parameter kOne[] = {{"spec_json"}};
// The third field makes a parameter keyword-only, so just one of these three can be filled by
// position.
constexpr Parameter kKeywordOnly[] = {{"a"}, {"flag", Default::value, true}, {"key", Default::required, true}};

// One call to bind. The values are numbered in call order, positional ones first and then one for
// each keyword, so a case with positional 1 and one keyword passes two values.
struct BindCase {
    const char* label;
    py::Signature signature;
    std::vector<const char*> keywords;  // names of the trailing values, in call order
    int positional;                     // how many values go by position
    std::string error;                  // empty: binding succeeds
};

class PythonTest : public testing::Test {
protected:
    // Runs before any fixture object is built, so the interpreter exists by the time the gil
    // member takes its lock.
    static void SetUpTestSuite() { cvn::test_support::ensure_python(); }
    // Held for the whole test, TearDown included, since members are destroyed after TearDown
    // returns.
    py::GilAcquire gil;
    // An assertion that fails midway returns from the test with its exception still set; clearing
    // it keeps the next test from seeing it.
    void TearDown() override { PyErr_Clear(); }
};

// Runs each case through both calling conventions (vector + names, tuple + dict).
TEST_F(PythonTest, BindingErrorsUseTheFixedTexts) {
    const py::Signature three{"f", kThree};
    const py::Signature optional{"g", kOptional};
    const py::Signature one{"RegexDetector.__new__", kOne};
    const py::Signature none{"z", {}};
    const py::Signature kwonly{"CaptureCollector.batched", kKeywordOnly};
    // The texts are compared word for word, including "1 positional arguments" in the plural and
    // "was" for a single given value. The missing lists also fix the joining: two names take "and"
    // without a comma, three take commas and a final "and".
    const BindCase cases[] = {
        {"nothing", three, {}, 0, "f() missing 3 required positional arguments: 'a', 'b', and 'c'"},
        {"two missing", three, {}, 1, "f() missing 2 required positional arguments: 'b' and 'c'"},
        {"one missing", three, {"a"}, 0, "f() missing 2 required positional arguments: 'b' and 'c'"},
        {"last missing", three, {"b"}, 1, "f() missing 1 required positional argument: 'c'"},
        {"too many", three, {}, 4, "f() takes 3 positional arguments but 4 were given"},
        {"too many, one param", one, {}, 2, "RegexDetector.__new__() takes 1 positional arguments but 2 were given"},
        {"one for none", none, {}, 1, "z() takes 0 positional arguments but 1 was given"},
        {"too many with optionals", optional, {}, 4, "g() takes from 1 to 3 positional arguments but 4 were given"},
        {"multiple values", three, {"a"}, 3, "f() got multiple values for argument 'a'"},
        {"unexpected keyword", three, {"x"}, 3, "f() got an unexpected keyword argument 'x'"},
        {"unexpected keyword, method",
         kwonly,
         {"request"},
         1,
         "CaptureCollector.batched() got an unexpected keyword argument 'request'"},
        {"keyword-only by position",
         kwonly,
         {"key"},
         2,
         "CaptureCollector.batched() takes 1 positional arguments but 2 were given"},
        {"keyword-only missing",
         kwonly,
         {"flag"},
         1,
         "CaptureCollector.batched() missing 1 required keyword argument: 'key'"},
        {"all by keyword", three, {"c", "a", "b"}, 0, ""},
        {"optional skipped", optional, {"c"}, 1, ""},
        {"keyword-only given", kwonly, {"key", "flag"}, 1, ""},
    };
    for (const auto& c : cases) {
        for (const bool fastcall : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (fastcall ? " (fastcall)" : " (tuple/dict)"));
            // Owns the references, while the values vector beside it holds plain pointers in the
            // layout a vector call uses.
            std::vector<PyRef> owned;
            std::vector<PyObject*> values;
            const std::size_t total = static_cast<std::size_t>(c.positional) + c.keywords.size();
            for (std::size_t i = 0; i < total; ++i) {
                // Distinct numbers make a value in the wrong slot visible. For "all by keyword",
                // c, a and b get 10, 11 and 12, so the slots in parameter order must hold 11, 12
                // and 10.
                owned.push_back(integer(static_cast<long long>(i + 10)));
                values.push_back(owned.back().get());
            }
            std::vector<PyObject*> out(c.signature.parameters.size(), nullptr);
            cvn::python::PyResult<void> result;
            if (fastcall) {
                // Without keywords the names argument is null, as it is in a real vector call.
                PyRef names = c.keywords.empty()
                                  ? PyRef()
                                  : PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(c.keywords.size())));
                // PyTuple_SetItem takes over the reference it is given, hence the release.
                for (std::size_t k = 0; k < c.keywords.size(); ++k)
                    PyTuple_SetItem(names.get(), static_cast<Py_ssize_t>(k), str(c.keywords[k]).release());
                // The count covers the positional values alone; those for the keywords follow them
                // in the same array, matched to the names by order.
                result = py::bind_arguments(c.signature, values.data(), c.positional, names.get(), out);
            } else {
                PyRef args = PyRef::steal(PyTuple_New(c.positional));
                // The tuple takes over a reference here as well, so each value gets an extra one
                // and the owned vector keeps its own. The dict below adds its own references, so
                // it is handed plain pointers.
                for (int i = 0; i < c.positional; ++i)
                    PyTuple_SetItem(args.get(), i, PyRef::borrow(values[i]).release());
                PyRef kwargs = PyRef::steal(PyDict_New());
                for (std::size_t k = 0; k < c.keywords.size(); ++k)
                    PyDict_SetItemString(kwargs.get(), c.keywords[k],
                                         values[static_cast<std::size_t>(c.positional) + k]);
                result = py::bind_arguments(c.signature, args.get(), kwargs.get(), out);
            }
            // Taken before the checks, so that the error is cleared for the next round whichever
            // branch follows.
            auto raised = take_exception();
            if (c.error.empty()) {
                ASSERT_TRUE(result.has_value());
                ASSERT_FALSE(raised.has_value()) << raised->message;
                // Each given value lands in its parameter's slot.
                for (int i = 0; i < c.positional; ++i)
                    EXPECT_EQ(out[static_cast<std::size_t>(i)], values[static_cast<std::size_t>(i)]);
                for (std::size_t k = 0; k < c.keywords.size(); ++k) {
                    // The search has no end check: a case that expects success must name real
                    // parameters.
                    std::size_t slot = 0;
                    while (std::string(c.signature.parameters[slot].name) != c.keywords[k]) ++slot;
                    EXPECT_EQ(out[slot], values[static_cast<std::size_t>(c.positional) + k]);
                }
            } else {
                ASSERT_FALSE(result.has_value());
                ASSERT_TRUE(raised.has_value());
                EXPECT_EQ(raised->type, "TypeError");
                EXPECT_EQ(raised->message, c.error);
                // Notes belong to conversion failures; a binding error names its argument in the
                // message.
                EXPECT_TRUE(raised->notes.empty());
            }
        }
    }
}

TEST_F(PythonTest, NoneCountsAsNotGivenOnlyForNoneDefaults) {
    const py::Signature optional{"g", kOptional};
    PyObject* args[] = {Py_None, Py_None, Py_None};
    PyObject* out[3] = {};
    // A null names argument means that all three values go by position.
    ASSERT_TRUE(py::bind_arguments(optional, args, 3, nullptr, out).has_value());
    EXPECT_EQ(out[0], Py_None);  // required: None is a value to convert
    EXPECT_EQ(out[1], nullptr);  // default None
    EXPECT_EQ(out[2], Py_None);  // another default: None is kept and then refused by conversion
}

TEST_F(PythonTest, ConversionFailuresCarryTheParameterNote) {
    PyRef five = integer(5);
    PyRef one = integer(1);
    // 2**63 is 9223372036854775808, one more than the largest signed 64-bit value, so the
    // conversion must overflow rather than wrap to a negative number.
    PyRef big = PyRef::steal(PyLong_FromUnsignedLongLong(1ULL << 63));
    PyRef digit = str("1");
    // The three bytes after the letter encode U+D800, which surrogatepass lets through. The result
    // is a valid str that has no UTF-8 form, so the conversion fails on the text and not on the
    // type.
    PyRef surrogate = PyRef::steal(PyUnicode_DecodeUTF8("a\xed\xa0\x80", 4, "surrogatepass"));
    ASSERT_TRUE(surrogate);
    struct Case {
        const char* label;
        std::function<bool()> convert;  // true when the conversion failed
        const char* type;
        const char* message;  // empty: the interpreter's own text
        const char* note;
    };
    // Near misses are refused too: 1 is not taken for a bool, nor the string "1" for a float. None
    // is quoted as 'None' without the word "object", unlike the other type errors.
    const Case cases[] = {
        {"int for str", [&] { return !py::convert_str(five.get(), "config_json"); }, "TypeError",
         "'int' object is not an instance of 'str'", "while processing 'config_json'"},
        {"None for str", [&] { return !py::convert_str(Py_None, "model"); }, "TypeError",
         "'None' is not an instance of 'str'", "while processing 'model'"},
        {"lone surrogate", [&] { return !py::convert_str(surrogate.get(), "text"); }, "UnicodeEncodeError", "",
         "while processing 'text'"},
        {"int for bool", [&] { return !py::convert_bool(one.get(), "include_usage"); }, "TypeError",
         "'int' object is not an instance of 'bool'", "while processing 'include_usage'"},
        {"2**63 for i64", [&] { return !py::convert_i64(big.get(), "created_at"); }, "OverflowError", "",
         "while processing 'created_at'"},
        {"str for float", [&] { return !py::convert_f64(digit.get(), "timeout_seconds"); }, "TypeError",
         "'str' object is not an instance of 'float'", "while processing 'timeout_seconds'"},
        {"int for handle", [&] { return !py::convert_shutdown_handle(five.get(), "shutdown"); }, "TypeError",
         "'int' object is not an instance of 'ShutdownHandle'", "while processing 'shutdown'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The conversion runs here, not when the table is built, so each exception is raised and
        // taken within its own round.
        EXPECT_TRUE(c.convert());
        auto raised = take_exception();
        ASSERT_TRUE(raised.has_value());
        EXPECT_EQ(raised->type, c.type);
        if (*c.message != '\0') {
            EXPECT_EQ(raised->message, c.message);
        }
        // Comparing the whole list also catches a note that was added twice.
        EXPECT_EQ(raised->notes, std::vector<std::string>{c.note});
    }
}

TEST_F(PythonTest, ConversionsAcceptTheirTypes) {
    // The text has two characters in three UTF-8 bytes, so equality shows that the conversion
    // returns UTF-8.
    PyRef text = str("h\xc3\xa9");
    EXPECT_EQ(py::convert_str(text.get(), "s").value(), "h\xc3\xa9");
    EXPECT_EQ(py::convert_bool(Py_True, "b").value(), true);
    EXPECT_EQ(py::convert_bool(Py_False, "b").value(), false);
    EXPECT_EQ(py::convert_i64(integer(-(1LL << 62)).get(), "i").value(), -(1LL << 62));
    // An int is accepted where a float is expected.
    EXPECT_EQ(py::convert_f64(integer(3).get(), "f").value(), 3.0);
    PyRef half = PyRef::steal(PyFloat_FromDouble(0.5));
    EXPECT_EQ(py::convert_f64(half.get(), "f").value(), 0.5);
    auto handle = py::new_shutdown_handle();
    ASSERT_TRUE(handle.has_value());
    // The very object passed in comes back, not a new handle.
    EXPECT_EQ(py::convert_shutdown_handle(handle->get(), "shutdown").value(), handle->get());
    // A success must leave no exception behind, since the interpreter treats a result returned
    // with an error set as a fault.
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// Checks for the null result that signals an error and returns the pending type without clearing
// it. The pointer is borrowed, so callers compare it first and then take or clear the exception.
PyObject* exception_type_of_entry(PyObject* result) {
    EXPECT_EQ(result, nullptr);
    PyObject* type = PyErr_Occurred();
    return type;
}

TEST_F(PythonTest, CppExceptionsBecomeThePanicException) {
    PyObject* result =
        py::guard_entry([]() -> py::PyResult<PyRef> { throw std::logic_error("consistency check failed"); });
    PyObject* type = exception_type_of_entry(result);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type, py::panic_exception_type());
    // Deriving from BaseException but not from Exception means that a Python "except Exception"
    // does not swallow an internal fault.
    EXPECT_TRUE(PyErr_GivenExceptionMatches(type, PyExc_BaseException));
    EXPECT_FALSE(PyErr_GivenExceptionMatches(type, PyExc_Exception));
    auto raised = take_exception();
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->message, "consistency check failed");

    // A fault replaces whatever the body had already set.
    result = py::guard_entry([]() -> py::PyResult<PyRef> {
        PyErr_SetString(PyExc_ValueError, "half done");
        throw std::runtime_error("broken");
    });
    EXPECT_EQ(exception_type_of_entry(result), py::panic_exception_type());
    EXPECT_EQ(take_exception()->message, "broken");

    // Running out of memory has a Python exception of its own, so it is kept apart from the panic
    // type.
    result = py::guard_entry([]() -> py::PyResult<PyRef> { throw std::bad_alloc(); });
    EXPECT_EQ(exception_type_of_entry(result), PyExc_MemoryError);
    PyErr_Clear();

    // An error value without an exception set is itself a fault.
    result = py::guard_entry([]() -> py::PyResult<PyRef> { return py::error_set(); });
    EXPECT_EQ(exception_type_of_entry(result), py::panic_exception_type());
    PyErr_Clear();

    // On success the entry hands its caller a new reference, which is why the result is released
    // below.
    result = py::guard_entry([]() -> py::PyResult<PyRef> { return PyRef::borrow(Py_True); });
    EXPECT_EQ(result, Py_True);
    Py_DECREF(result);
}

TEST_F(PythonTest, ReferencesDroppedWithoutTheLockWaitForTheNextEntry) {
    PyRef list = PyRef::steal(PyList_New(0));
    // Measured rather than assumed to be one, so the checks below compare differences.
    const Py_ssize_t base = Py_REFCNT(list.get());
    std::vector<PyRef> extra;
    // One extra reference for each way of dropping without the lock. This thread holds the lock
    // while it joins the other, so a drop that waited for the lock would deadlock there instead of
    // being queued.
    extra.push_back(list.clone());
    extra.push_back(list.clone());
    ASSERT_EQ(Py_REFCNT(list.get()), base + 2);

    // A thread that never took the lock: its drop is queued.
    std::thread([owned = std::move(extra[0])]() mutable { owned.reset(); }).join();
    // The lock released on this thread: the same.
    {
        py::GilRelease released;
        extra[1].reset();
    }
    // Both drops are queued and neither has touched the count. The lock is held again here, as the
    // inner scope has ended, so reading the count is allowed.
    EXPECT_EQ(py::deferred_release_count(), 2u);
    EXPECT_EQ(Py_REFCNT(list.get()), base + 2);

    // Any guarded entry will do, as entering is what works off the queue; the body just returns
    // None.
    PyObject* result = py::guard_entry([]() -> py::PyResult<PyRef> { return PyRef::borrow(Py_None); });
    Py_DECREF(result);
    EXPECT_EQ(py::deferred_release_count(), 0u);
    EXPECT_EQ(Py_REFCNT(list.get()), base);
}

TEST_F(PythonTest, ShutdownHandleSignalsItsTakenWaitingSide) {
    auto handle = py::new_shutdown_handle();
    ASSERT_TRUE(handle.has_value());
    auto& core = py::shutdown_handle_core(handle->get());
    auto receiver = core.take_receiver();
    ASSERT_TRUE(receiver.has_value());
    // The waiting side can be taken once, so a second request comes back empty instead of sharing
    // the first.
    EXPECT_FALSE(core.take_receiver().has_value());  // one serve call takes it
    EXPECT_FALSE(receiver->stop_requested());
    core.request_shutdown();
    EXPECT_TRUE(receiver->stop_requested());
    // Dropping the handle closes nothing that was already stopped.
    handle->reset();
    EXPECT_TRUE(receiver->stop_requested());
    EXPECT_FALSE(receiver->closed());
}

}  // namespace

// The embedded interpreter is never finalized, so everything it allocated is still held at
// exit; LeakSanitizer should look only at this project's own allocations.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }
