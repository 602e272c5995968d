// Cost of one control-plane call through the bridge against a Python method that returns a
// constant, made from the runtime's shards: µs per call with one caller, calls/s with 64
// concurrent callers (spread over the shards), and the context switches per call of the whole
// process (from /proc/self/task/*/status).
// Usage: bridge_bench [seconds per run, default 3] [callback_permits, default 4]
//                     [shards, default 1]
#include <Python.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "bridge.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"
#include "runtime.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using cvn::python::PyRef;

constexpr const char* kControlPlane = R"PY(
class ControlPlane:
    def authenticate(self, arg):
        return '{"ok":true}'

    def close_thread_resources(self, arg):
        return None

cp = ControlPlane()
)PY";

struct Switches {
    long long voluntary = 0;
    long long involuntary = 0;
};

Switches read_switches() {
    Switches total;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:")) total.voluntary += std::atoll(line.c_str() + 24);
            if (line.starts_with("nonvoluntary_ctxt_switches:")) total.involuntary += std::atoll(line.c_str() + 27);
        }
    }
    return total;
}

struct Run {
    std::shared_ptr<cvn::ControlPlaneBridge> bridge;
    Clock::time_point until;
    std::atomic<long long> calls{0};
    std::atomic<long long> failures{0};
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

asio::awaitable<void> caller(Run& run) {
    while (Clock::now() < run.until) {
        auto reply = co_await run.bridge->call("authenticate", R"({"key":"sk-bench"})");
        if (!reply) run.failures.fetch_add(1, std::memory_order_relaxed);
        run.calls.fetch_add(1, std::memory_order_relaxed);
    }
    std::lock_guard lock(run.mutex);
    if (--run.running == 0) run.ended.notify_all();
}

struct Result {
    double seconds = 0;
    long long calls = 0;
    long long failures = 0;
    Switches switches;
};

Result measure(const std::shared_ptr<cvn::ControlPlaneBridge>& bridge, int callers, double seconds,
               unsigned shard_count) {
    cvn::runtime::Shards shards(shard_count);
    Run run;
    run.bridge = bridge;
    run.running = callers;
    const Switches before = read_switches();
    const auto start = Clock::now();
    run.until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < callers; ++i)
        asio::co_spawn(shards.executors()[static_cast<std::size_t>(i) % shards.size()], caller(run), asio::detached);
    {
        std::unique_lock lock(run.mutex);
        run.ended.wait(lock, [&] { return run.running == 0; });
    }
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const Switches after = read_switches();
    return {elapsed,
            run.calls.load(),
            run.failures.load(),
            {after.voluntary - before.voluntary, after.involuntary - before.involuntary}};
}

void report(const char* name, const Result& r) {
    const double n = r.calls > 0 ? static_cast<double>(r.calls) : 1.0;
    std::printf("%-12s %9lld calls %9.2f us/call %10.0f calls/s  ctxsw/call voluntary %.2f involuntary %.2f%s\n", name,
                r.calls, r.seconds * 1e6 / n, n / r.seconds, static_cast<double>(r.switches.voluntary) / n,
                static_cast<double>(r.switches.involuntary) / n, r.failures != 0 ? "  FAILURES" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const unsigned long permits = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4;
    const auto runtime_threads = static_cast<unsigned>(argc > 3 ? std::atoi(argv[3]) : 1);

    Py_InitializeEx(0);
    PyRef control_plane;
    std::shared_ptr<cvn::ControlPlaneBridge> bridge;
    {
        cvn::python::GilHeldScope held;
        PyRef globals = PyRef::steal(PyDict_New());
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        PyRef code = PyRef::steal(Py_CompileString(kControlPlane, "<bridge_bench>", Py_file_input));
        PyRef done = code ? PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get())) : PyRef();
        if (!done) {
            PyErr_Print();
            return 1;
        }
        control_plane = PyRef::borrow(PyDict_GetItemString(globals.get(), "cp"));
        auto started = cvn::ControlPlaneBridge::start(control_plane.get(), permits);
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().message().c_str());
            return 1;
        }
        bridge = std::move(*started);
    }
    PyThreadState* main_state = PyEval_SaveThread();

    std::printf("callback_permits %lu, shards %u, %.1f s per run\n", permits, runtime_threads, seconds);
    measure(bridge, 1, 0.3, runtime_threads);  // warm-up
    report("1 caller", measure(bridge, 1, seconds, runtime_threads));
    report("64 callers", measure(bridge, 64, seconds, runtime_threads));

    bridge.reset();  // joins the workers, which need the lock
    PyEval_RestoreThread(main_state);
    {
        cvn::python::GilHeldScope held;
        control_plane.reset();
    }
    Py_FinalizeEx();
    return 0;
}
