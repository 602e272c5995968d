// Owns the binding rules and texts for Python arguments; see arguments.hpp.
#include "python/arguments.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace cvn::python {

namespace {

std::unexpected<PyErrorSet> raise_type_error(const std::string& message) noexcept {
    return raise(PyExc_TypeError, message);
}

std::string callable_text(const Signature& signature) {
    std::string text(signature.callable);
    text += "()";
    return text;
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string join_names(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// `kind` is the word placed before "argument", so `names` must hold at least one entry and all of
// them must be of that kind.
std::unexpected<PyErrorSet> raise_missing(const Signature& signature, const std::vector<const char*>& names,
                                          const char* kind) {
    std::string message = callable_text(signature);
    message += " missing " + std::to_string(names.size()) + " required " + kind + " ";
    message += names.size() == 1 ? "argument" : "arguments";
    message += ": " + join_names(names);
    return raise_type_error(message);
}

// Formats with the keyword's own str object, so a name that is not valid UTF-8 still prints.
std::unexpected<PyErrorSet> raise_with_keyword(const Signature& signature, const char* format, PyObject* name) {
    // `format` must take the callable text as `%s` first and the keyword object as `%U` second. If
    // building the message fails, the exception set by that failure stays in place, so an error is
    // set on either path.
    const std::string callable = callable_text(signature);
    PyRef message = PyRef::steal(PyUnicode_FromFormat(format, callable.c_str(), name));
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
    return error_set();
}

// Shared core of both call conventions: `keyword_at(k)` yields the k-th keyword as a (name, value)
// pair, which hides how the caller stores them. The order of the steps decides which error wins:
// too many positionals, then a bad keyword in call order, then missing positional parameters, then
// missing keyword-only ones.
template <class KeywordAt>
PyResult<void> bind_signature(const Signature& signature, PyObject* const* positional, Py_ssize_t npositional,
                              Py_ssize_t nkeywords, KeywordAt keyword_at, std::span<PyObject*> out) {
    const auto& params = signature.parameters;
    // A mismatch lies with the code that supplied the slots, not with the Python caller. It is
    // checked first because the later steps index `out` by parameter position.
    if (out.size() != params.size()) {
        raise_panic("argument slots do not match the parameter list");
        return error_set();
    }
    // Null means "not given" to both the duplicate check and the missing check below, so old slot
    // contents must go first.
    std::fill(out.begin(), out.end(), nullptr);

    // With `a` required, `b` optional and `c` keyword-only, the maximum is 2 and the minimum 1, so
    // three positionals give "takes from 1 to 2 positional arguments but 3 were given".
    std::size_t max_positional = 0;
    std::size_t min_positional = 0;
    for (const auto& p : params) {
        if (p.keyword_only) continue;
        ++max_positional;
        if (p.default_kind == Default::required) ++min_positional;
    }

    const auto given = static_cast<std::size_t>(npositional);
    if (given > max_positional) {
        std::string message = callable_text(signature) + " takes ";
        if (min_positional == max_positional)
            message += std::to_string(max_positional);
        else
            message += "from " + std::to_string(min_positional) + " to " + std::to_string(max_positional);
        message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
        return raise_type_error(message);
    }
    // Slot i belongs to parameter i because keyword-only parameters are declared last, and the
    // check above keeps `given` within the positional ones.
    for (std::size_t i = 0; i < given; ++i) out[i] = positional[i];

    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        auto [name, value] = keyword_at(k);
        // The name comparison below requires a str object, so other key types are turned away
        // first.
        if (!PyUnicode_Check(name)) return raise_type_error("keywords must be strings");
        // The parameter count serves as the "not found" value, since no valid index reaches it.
        std::size_t index = params.size();
        for (std::size_t j = 0; j < params.size(); ++j) {
            if (PyUnicode_CompareWithASCIIString(name, params[j].name) == 0) {
                index = j;
                break;
            }
        }
        if (index == params.size())
            return raise_with_keyword(signature, "%s got an unexpected keyword argument '%U'", name);
        // The slot may have been filled by a positional: in `f(1, a=2)` with `a` first, slot 0
        // already holds 1 when the keyword resolves to index 0.
        if (out[index] != nullptr)
            return raise_with_keyword(signature, "%s got multiple values for argument '%U'", name);
        out[index] = value;
    }

    // Two passes keep the kinds apart in the message. The second starts with an empty list,
    // because the first returns if it found anything.
    std::vector<const char*> missing;
    for (std::size_t j = 0; j < params.size(); ++j)
        if (!params[j].keyword_only && params[j].default_kind == Default::required && out[j] == nullptr)
            missing.push_back(params[j].name);
    if (!missing.empty()) return raise_missing(signature, missing, "positional");
    for (std::size_t j = 0; j < params.size(); ++j)
        if (params[j].keyword_only && params[j].default_kind == Default::required && out[j] == nullptr)
            missing.push_back(params[j].name);
    if (!missing.empty()) return raise_missing(signature, missing, "keyword");

    // Done last, so that an explicit None still counts as a value in the duplicate check. Only
    // `Default::none` slots are reset; None given for a required parameter stays and is left to
    // the conversion.
    for (std::size_t j = 0; j < params.size(); ++j)
        if (params[j].default_kind == Default::none && out[j] == Py_None) out[j] = nullptr;
    return {};
}

// Runs a binding step that may throw std::bad_alloc from building a message, keeping the
// functions noexcept as the entry-point wrappers expect.
template <class F>
PyResult<void> without_throwing(F&& f) noexcept {
    // Whatever is thrown is reported as MemoryError, so `f` should throw nothing but allocation
    // failures.
    try {
        return f();
    } catch (...) {
        PyErr_NoMemory();
        return error_set();
    }
}

// None is named by its value, not its type: the text reads "'None' is not an instance of 'str'",
// where an int gives "'int' object is not an instance of 'str'".
std::unexpected<PyErrorSet> raise_wrong_type_impl(PyObject* value, const char* expected) {
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return error_set();
    }
    PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
    if (!type_name) return error_set();
    PyRef message =
        PyRef::steal(PyUnicode_FromFormat("'%U' object is not an instance of '%s'", type_name.get(), expected));
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
    return error_set();
}

// Recognises the scalar by its type's module and name, so NumPy need not be imported or linked.
// Both spellings of the type name are accepted. A failed lookup is cleared and counts as "no",
// which leaves the caller free to raise its own TypeError.
bool is_numpy_bool(PyObject* value) {
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    PyRef name = module ? PyRef::steal(PyObject_GetAttrString(type, "__name__")) : PyRef();
    if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
           (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

}  // namespace

PyResult<void> bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              std::span<PyObject*> out) noexcept {
    return without_throwing([&] {
        // The count may carry the vectorcall offset flag in its top bit; this strips it.
        const Py_ssize_t npositional = PyVectorcall_NARGS(static_cast<std::size_t>(nargs));
        const Py_ssize_t nkeywords = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
        auto keyword_at = [&](Py_ssize_t k) {
            // Keyword values follow the positionals in `args`, while their names are in `kwnames`:
            // with two positionals, the first keyword's value is `args[2]`.
            return std::pair<PyObject*, PyObject*>(PyTuple_GetItem(kwnames, k), args[npositional + k]);
        };
        return bind_signature(signature, args, npositional, nkeywords, keyword_at, out);
    });
}

PyResult<void> bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                              std::span<PyObject*> out) noexcept {
    return without_throwing([&]() -> PyResult<void> {
        // These vectors hold borrowed pointers and die on return; what `out` receives stays valid
        // because the caller's tuple and dict own the objects.
        std::vector<PyObject*> positional;
        if (args != nullptr) {
            const Py_ssize_t n = PyTuple_Size(args);
            if (n < 0) return error_set();
            positional.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) positional.push_back(PyTuple_GetItem(args, i));
        }
        std::vector<std::pair<PyObject*, PyObject*>> keywords;
        if (kwargs != nullptr) {
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.emplace_back(key, value);
        }
        auto keyword_at = [&](Py_ssize_t k) { return keywords[static_cast<std::size_t>(k)]; };
        return bind_signature(signature, positional.data(), static_cast<Py_ssize_t>(positional.size()),
                              static_cast<Py_ssize_t>(keywords.size()), keyword_at, out);
    });
}

// An exception must already be set, and `parameter` must not be null, as it is joined into the
// text.
std::unexpected<PyErrorSet> note_parameter(const char* parameter) noexcept {
    try {
        add_note_to_current_exception(std::string("while processing '") + parameter + "'");
    } catch (...) {
        // No memory for the note: the exception itself stays set.
    }
    return error_set();
}

// The TypeError has to be set before the note, which attaches to the current exception.
std::unexpected<PyErrorSet> raise_wrong_type(PyObject* value, const char* expected, const char* parameter) noexcept {
    raise_wrong_type_impl(value, expected);
    if (parameter == nullptr) return error_set();
    return note_parameter(parameter);
}

PyResult<std::string_view> convert_str(PyObject* value, const char* parameter) noexcept {
    if (!PyUnicode_Check(value)) return raise_wrong_type(value, "str", parameter);
    Py_ssize_t size = 0;
    // The str object keeps the encoded text itself, which is why the returned view needs no copy
    // but depends on `value` staying alive.
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) return note_parameter(parameter);
    return std::string_view(data, static_cast<std::size_t>(size));
}

PyResult<bool> convert_bool(PyObject* value, const char* parameter) noexcept {
    // Identity tests, not truth tests, so 1 and 0 fall through to the TypeError.
    if (value == Py_True) return true;
    if (value == Py_False) return false;
    if (is_numpy_bool(value)) {
        const int truth = PyObject_IsTrue(value);
        if (truth < 0) return note_parameter(parameter);
        return truth == 1;
    }
    return raise_wrong_type(value, "bool", parameter);
}

PyResult<std::int64_t> convert_i64(PyObject* value, const char* parameter) noexcept {
    // bool is a subclass of int in Python, so True and False pass here as 1 and 0.
    if (!PyLong_Check(value)) return raise_wrong_type(value, "int", parameter);
    const long long n = PyLong_AsLongLong(value);
    // -1 is both a legitimate result and the failure marker; only a pending exception tells them
    // apart.
    if (n == -1 && PyErr_Occurred() != nullptr) return note_parameter(parameter);
    return static_cast<std::int64_t>(n);
}

PyResult<double> convert_f64(PyObject* value, const char* parameter) noexcept {
    double d = 0.0;
    if (PyFloat_Check(value))
        d = PyFloat_AsDouble(value);
    else if (PyLong_Check(value))
        d = PyLong_AsDouble(value);
    else
        return raise_wrong_type(value, "float", parameter);
    if (d == -1.0 && PyErr_Occurred() != nullptr) return note_parameter(parameter);
    return d;
}

PyResult<PyObject*> convert_instance(PyObject* value, PyTypeObject* type, const char* expected,
                                     const char* parameter) noexcept {
    if (type == nullptr) return note_parameter(parameter);  // the type could not be created
    if (!PyObject_TypeCheck(value, type)) return raise_wrong_type(value, expected, parameter);
    return value;
}

}  // namespace cvn::python
