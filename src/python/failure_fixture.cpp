// Glue between the failure mapping (src/respond.hpp) and Python. Holds the interpreter lock
// throughout and touches no shared state.
#include "python/failure_fixture.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "records/enums.hpp"
#include "respond.hpp"

namespace cvn::python {

namespace {

// Turns a failure class name and a message into the public-error JSON text. The name is looked up
// in the records table to get the enum value, build_failure combines it with the message, and the
// mapped error is written out as a Python str. A name that is not in the table ends the call with
// ValueError before anything is built.
constexpr const char* kDoc =
    "failure_public_error_fixture(failure_class, safe_message)\n--\n\n"
    "Map one failure class and safe message to the native public-error JSON, for taxonomy\n"
    "parity tests against the host's `public_failure_error`.";

constexpr Parameter kParameters[] = {{"failure_class"}, {"safe_message"}};
constexpr Signature kSignature{"failure_public_error_fixture", kParameters};

PyResult<PyRef> failure_public_error_fixture(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    // Slots follow the order of kParameters: the class is bound[0], the message bound[1].
    PyObject* bound[2] = {nullptr, nullptr};
    if (auto ok = bind_arguments(kSignature, args, nargs, kwnames, bound); !ok) return error_set();
    auto class_name = convert_str(bound[0], "failure_class");
    if (!class_name) return error_set();
    auto safe_message = convert_str(bound[1], "safe_message");
    if (!safe_message) return error_set();

    // Whole text, case-sensitive: "Timeout" and " timeout" are unknown.
    std::optional<records::FailureClass> failure_class;
    // The position in the name table is the enum value: a match at i = 2 becomes the FailureClass
    // whose value is 2. The table and the enum must therefore keep the same order.
    for (std::size_t i = 0; i < records::kFailureClassNames.size(); ++i) {
        if (records::kFailureClassNames[i] == *class_name) {
            failure_class = static_cast<records::FailureClass>(i);
            break;
        }
    }
    if (!failure_class) {
        // Quotes the name as given, so "Timeout" yields "unknown failure class: Timeout".
        std::string message = "unknown failure class: ";
        message += *class_name;
        return raise(PyExc_ValueError, message);
    }

    const PublicError error = map_failure_to_public_error(build_failure(*failure_class, std::string(*safe_message)));
    const std::string text = write_public_error_json(error);
    PyRef result = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    // Creating the str can fail, for instance when memory runs out; Python's exception is then
    // already set.
    if (!result) return error_set();
    return result;
}

}  // namespace

PyMethodDef failure_public_error_fixture_function = {"failure_public_error_fixture",
                                                     as_pycfunction<&failure_public_error_fixture>(),
                                                     METH_FASTCALL | METH_KEYWORDS, kDoc};

}  // namespace cvn::python
