// Owns one serve call: its arguments, the bridge it starts, the runtime it builds and the order
// in which they are torn down (runtime first, then the bridge, then the lock is taken back).
#include "python/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "guardrails/detector_python.hpp"
#include "memory.hpp"
#include "python/arguments.hpp"
#include "python/capture_collector.hpp"
#include "python/errors.hpp"
#include "python/shutdown_handle.hpp"
#include "runtime.hpp"
#include "serve_config.hpp"
#include "server/gateway.hpp"

namespace cvn::python {

namespace {

namespace asio = boost::asio;

constexpr const char* kDoc =
    "serve(control_plane, config_json, shutdown=None, on_listening=None, guardrail_detectors=None, capture=None)\n"
    "--\n"
    "\n"
    "Serve the gateway data plane until shutdown (SIGINT, SIGTERM, or an optional\n"
    "embedder-owned `ShutdownHandle`).\n"
    "\n"
    "`control_plane` is a Python object exposing `authenticate`, `admit`, `start_attempt`,\n"
    "`sign_dispatch`, `settle`, `abandon`, `remember`, `enforce_output`,\n"
    "`enforce_output_segment`, `models`, `model_detail`, `usage_json`, `usage_page`,\n"
    "`metrics_json`, `metrics_text`, `readiness`, and `close_thread_resources`, each taking\n"
    "and returning one JSON string. `config_json` carries host, port, and concurrency bounds.\n"
    "`enforce_output` is called only when admission sets `output_guardrail` to `buffer`, and\n"
    "`enforce_output_segment` only when it sets `stream`; `close_thread_resources` is called\n"
    "once per bridge worker thread as it exits so per-thread caches release with the pool.\n"
    "`guardrail_detectors` maps a policy `adapter_id` to one compiled `RegexDetector`, so an\n"
    "admission whose output chain is deterministic runs entirely in the data plane instead of\n"
    "calling `enforce_output`.";

constexpr Parameter kParameters[] = {
    {"control_plane"},
    {"config_json"},
    {"shutdown", Default::none},
    {"on_listening", Default::none},
    {"guardrail_detectors", Default::none},
    {"capture", Default::none},
};
constexpr Signature kSignature{"serve", kParameters};

std::optional<std::string> utf8_text(PyObject* object) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

// "<qualified type name>: <str(exception)>" of the exception now raised; clears it.
std::string describe_raised_exception() {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    std::string text;
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(exception.get())));
    std::optional<std::string> name = qualname ? utf8_text(qualname.get()) : std::nullopt;
    if (!name) PyErr_Clear();
    text += name ? *name : std::string("<unknown>");
    text += ": ";
    PyRef str = PyRef::steal(PyObject_Str(exception.get()));
    std::optional<std::string> message = str ? utf8_text(str.get()) : std::nullopt;
    if (!message) {
        PyErr_Clear();
        text += "<exception str() failed>";
    } else {
        text += *message;
    }
    return text;
}

// Calls on_listening with the lock taken on the calling thread; the object stays alive because
// the caller's arguments outlive serve.
std::function<std::expected<void, std::string>()> listening_callback(PyObject* on_listening) {
    if (on_listening == nullptr) return nullptr;
    return [on_listening]() -> std::expected<void, std::string> {
        GilAcquire gil;
        PyRef result = PyRef::steal(PyObject_CallNoArgs(on_listening));
        if (result) return {};
        return std::unexpected(describe_raised_exception());
    };
}

PyResult<std::shared_ptr<const server::GuardrailDetectors>> build_detectors(PyObject* mapping) {
    auto detectors = std::make_shared<server::GuardrailDetectors>();
    if (mapping == nullptr) return detectors;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(mapping, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) return raise_wrong_type(key, "str", nullptr);
        auto detector = guardrails::convert_regex_detector(value, nullptr);
        if (!detector) return error_set();
        auto text = utf8_text(key);
        if (!text) return error_set();
        (*detectors)[std::move(*text)] = guardrails::regex_detector_handle(*detector);
    }
    return detectors;
}

struct Outcome {
    std::expected<void, std::string> result;
    std::exception_ptr fault;
};

// Steps 9 to 11 of one serve call, without the interpreter lock.
Outcome run_without_lock(server::ServeContext context) {
    Outcome outcome;
    std::optional<runtime::Shards> shards;
    std::optional<asio::thread_pool> blocking;
    try {
        // One shard per processor this process may run on: under `taskset` or a container's
        // CPU set, more threads than that only take turns on the same cores.
        const unsigned count = runtime::cpu_set_size();
        shards.emplace(count);
        blocking.emplace(static_cast<std::size_t>(2 * count));
    } catch (const std::system_error& e) {
        outcome.result = std::unexpected(std::string("asio runtime construction failed: ") + e.code().message());
    } catch (const std::exception& e) {
        outcome.result = std::unexpected(std::string("asio runtime construction failed: ") + e.what());
    }

    // The serve thread's own executor: serve_gateway and its timers run here, on this thread.
    asio::io_context serve_thread(1);
    if (outcome.result) {
        // serve_gateway also waits on things the runtime settles; keep run() from returning early.
        auto keep_running = asio::make_work_guard(serve_thread);
        bool done = false;
        asio::co_spawn(serve_thread,
                       server::serve_gateway(std::move(context),
                                             server::GatewayRuntime{shards->executors(), blocking->get_executor()}),
                       [&](std::exception_ptr fault, std::expected<void, std::string> result) {
                           outcome.fault = fault;
                           if (!fault) outcome.result = std::move(result);
                           done = true;
                           serve_thread.stop();
                       });
        while (!done) {
            try {
                serve_thread.run();
            } catch (...) {
                if (!outcome.fault) outcome.fault = std::current_exception();
            }
            if (!done) serve_thread.restart();
        }
    }
    // Shut the runtime down: its threads end, then what it still held is dropped (the tasks
    // not finished, and with them their bridge handles). The blocking pool goes first, since
    // runtime tasks may wait on it but not the other way round.
    if (shards) shards->stop();
    if (blocking) {
        blocking->stop();
        blocking->join();
    }
    blocking.reset();
    shards.reset();
    return outcome;
}

PyResult<PyRef> serve(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[6] = {};
    if (auto ok = bind_arguments(kSignature, args, nargs, kwnames, bound); !ok) return error_set();
    PyObject* control_plane = bound[0];
    auto config_json = convert_str(bound[1], "config_json");
    if (!config_json) return error_set();
    PyObject* handle = nullptr;
    if (bound[2] != nullptr) {
        auto converted = convert_shutdown_handle(bound[2], "shutdown");
        if (!converted) return error_set();
        handle = *converted;
    }
    PyObject* on_listening = bound[3];
    PyObject* detector_map = bound[4];
    if (detector_map != nullptr && !PyDict_Check(detector_map)) {
        return raise_wrong_type(detector_map, "dict", "guardrail_detectors");
    }
    std::shared_ptr<capture::CollectorCore> collector;
    if (bound[5] != nullptr) {
        auto converted = convert_capture_collector(bound[5], "capture");
        if (!converted) return error_set();
        collector = capture_collector_core(*converted);
    }

    auto config = load_serve_config(*config_json);
    if (!config) return raise(PyExc_ValueError, config.error());
    auto detectors = build_detectors(detector_map);
    if (!detectors) return error_set();

    auto bridge = ControlPlaneBridge::start(control_plane, config->callback_permits);
    if (!bridge) return raise(PyExc_RuntimeError, bridge.error().message());

    server::ServeContext context;
    context.config = std::move(*config);
    context.release_control_plane_workers = [workers = std::weak_ptr(*bridge)] {
        if (auto bridge = workers.lock()) static_cast<void>(bridge->release_sleeping_workers(release_worker_thread_spares));
    };
    context.control_plane = std::move(*bridge);
    context.detectors = std::move(*detectors);
    if (handle != nullptr) context.stop = shutdown_handle_core(handle).take_receiver();
    context.on_listening = listening_callback(on_listening);
    if (collector) {
        context.drain_capture = [collector](std::chrono::steady_clock::time_point deadline) {
            return collector->drain(deadline);
        };
        context.capture = std::move(collector);
    }

    Outcome outcome;
    {
        GilRelease unlocked;
        outcome = run_without_lock(std::move(context));
        // `context` has gone with the server; the last bridge handle went with the runtime, so
        // the workers have answered what was queued and been joined.
    }
    // References the server let go of on runtime threads were queued; release them now.
    drain_deferred_releases();
    if (outcome.fault) std::rethrow_exception(outcome.fault);
    if (!outcome.result) return raise(PyExc_RuntimeError, outcome.result.error());
    return PyRef::borrow(Py_None);
}

}  // namespace

PyMethodDef serve_function = {"serve", as_pycfunction<&serve>(), METH_FASTCALL | METH_KEYWORDS, kDoc};

}  // namespace cvn::python
