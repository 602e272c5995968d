// Module root of cvn_gateway_native: the module definition and its attribute table. Each
// public name has its fixed place in the table; a class or function is switched from `absent`
// to its entry once it exists, and __all__ follows the table order.
#include <Python.h>

#include "guardrails/detector_python.hpp"
#include "python/capture_collector.hpp"
#include "python/capture_response.hpp"
#include "python/chat_fixture.hpp"
#include "python/errors.hpp"
#include "python/failure_fixture.hpp"
#include "python/metrics_functions.hpp"
#include "python/module.hpp"
#include "python/normalize_fixture.hpp"
#include "python/responses_fixtures.hpp"
#include "python/serve.hpp"
#include "python/shutdown_handle.hpp"

// The package version, passed in by the build from pyproject.toml.
#ifndef CVN_VERSION
#error "CVN_VERSION is not defined"
#endif

namespace {

namespace py = cvn::python;

const py::ModuleEntry kEntries[] = {
    py::class_entry("ShutdownHandle", &py::shutdown_handle_type_object),
    py::class_entry("RegexDetector", &cvn::guardrails::regex_detector_type_object),
    py::class_entry("CaptureCollector", &py::capture_collector_type_object),
    py::class_entry("CaptureResponse", &py::capture_response_type_object),
    py::function_entry("shutdown_handle", &py::shutdown_handle_function),
    py::function_entry("serve", &py::serve_function),
    py::function_entry("metrics_snapshot_json", &py::metrics_snapshot_json_function),
    py::function_entry("encode_chat_fixture", &py::encode_chat_fixture_function),
    py::function_entry("encode_responses_fixture", &py::encode_responses_fixture_function),
    py::function_entry("completed_responses_fixture", &py::completed_responses_fixture_function),
    py::function_entry("normalize_stream_fixture", &py::normalize_stream_fixture_function),
    py::function_entry("failure_public_error_fixture", &py::failure_public_error_fixture_function),
    py::text_entry("__version__", CVN_VERSION),
    py::integer_entry("AUTOMATIC_VERTEX_CACHE_CONTRACT_VERSION", 1),
    py::integer_entry("GUARDRAIL_CONTRACT_VERSION", 3),
    py::integer_entry("MODEL_STAGE_CONTRACT_VERSION", 1),
};

int exec_module(PyObject* module) noexcept {
    return py::guard_status_entry([&] { return py::add_module_entries(module, kEntries); });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "cvn_gateway_native",
    "The cvn_gateway_native extension module.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_cvn_gateway_native() { return PyModuleDef_Init(&kModule); }
