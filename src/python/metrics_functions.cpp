// Glue between the metrics registry (src/metrics.hpp) and Python.
#include "python/metrics_functions.hpp"

#include "metrics.hpp"
#include "python/errors.hpp"

namespace cvn::python {

namespace {

// Hands the metrics registry's snapshot to Python: the wrapper gets the text from C++, builds a
// new str from it and returns that as an owned reference, and the definition at the end binds it
// as a call without arguments.
constexpr const char* kDoc =
    "metrics_snapshot_json()\n--\n\n"
    "Snapshot the process-global data-plane metrics registry as one JSON object. Python hosts\n"
    "compose this content-free snapshot with the control plane's own counters (see\n"
    "`NativeControlPlane.metrics_snapshot`).";

PyResult<PyRef> metrics_snapshot_json(PyObject* /*module*/) {
    const std::string text = metrics::metrics_snapshot_text();
    // Null comes back with an exception set, for example when the text is not valid UTF-8.
    PyRef result = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!result) return error_set();
    return result;
}

}  // namespace

PyMethodDef metrics_snapshot_json_function = {"metrics_snapshot_json", noargs_entry<&metrics_snapshot_json>,
                                              METH_NOARGS, kDoc};

}  // namespace cvn::python
