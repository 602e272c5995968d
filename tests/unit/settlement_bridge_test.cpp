// Settlements through the real bridge to a Python control plane in the embedded interpreter:
// the text arrives unchanged, a raising method is retried, and a guard released at runtime
// shutdown, or by a thread holding the interpreter lock, still reaches Python before the
// bridge closes.
#include <Python.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge.hpp"
#include "embedded_python.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"
#include "settlement.hpp"

namespace {

namespace asio = boost::asio;
namespace py = cvn::python;
using namespace cvn::settlement;
using py::PyRef;
using std::chrono::milliseconds;

constexpr const char* kControlPlane = R"PY(
import threading

class ControlPlane:
    def __init__(self):
        self.lock = threading.Lock()
        self.calls = []
        self.failures = 0

    def _take(self, method, arg):
        with self.lock:
            self.calls.append((method, arg))
            if self.failures > 0:
                self.failures -= 1
                raise RuntimeError("control plane unavailable")
        return "{}"

    def settle(self, arg):
        return self._take("settle", arg)

    def abandon(self, arg):
        return self._take("abandon", arg)

    def close_thread_resources(self, arg):
        return None
)PY";

// The caller must hold the interpreter lock. The result is a new reference for the caller to own,
// or nullptr with the Python error still set. Py_eval_input yields the value of an expression,
// while Py_file_input runs statements and yields None. The dict serves as both globals and locals,
// so names defined by one run are visible to the next.
PyObject* run_code(const char* source, int start, PyObject* globals) {
    PyRef code = PyRef::steal(Py_CompileString(source, "<settlement_bridge_test>", start));
    if (!code) return nullptr;
    return PyEval_EvalCode(code.get(), globals, globals);
}

// Parks a guard in a suspended coroutine. The guard is taken by value, so it lives in the
// coroutine frame, and the timer's expiry is the largest time point, so the wait does not end by
// itself. The guard is released when the frame is destroyed along with its io_context.
asio::awaitable<void> hold_forever(RequestGuard guard) {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    (void)guard;
}

class SettlementBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        cvn::test_support::ensure_python();
        py::GilAcquire gil;
        globals_ = PyRef::steal(PyDict_New());
        // The class and import statements look up their helpers in the builtins, so these must be
        // in the dict before the source runs. PyEval_GetBuiltins gives a borrowed reference and
        // the dict takes its own.
        PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
        PyRef done = PyRef::steal(run_code(kControlPlane, Py_file_input, globals_.get()));
        ASSERT_TRUE(done) << "control plane failed to load";
        control_plane_ = PyRef::steal(run_code("ControlPlane()", Py_eval_input, globals_.get()));
        ASSERT_TRUE(control_plane_);
        PyDict_SetItemString(globals_.get(), "cp", control_plane_.get());
        auto started = cvn::ControlPlaneBridge::start(control_plane_.get(), 2, registry_);
        ASSERT_TRUE(started.has_value()) << started.error().message();
        bridge_ = std::move(*started);
    }

    // The bridge reference goes first, while this thread does not hold the interpreter lock, so
    // closing it cannot block Python work on another thread. The two Python references need the
    // lock for their decrement, and resetting them here leaves nothing for the member destructors
    // to do without it.
    void TearDown() override {
        bridge_.reset();
        py::GilAcquire gil;
        control_plane_.reset();
        globals_.reset();
    }

    SettlementLink link() {
        SettlementLink l(bridge_);
        // Waits of at most a millisecond keep retries quick. Four entries are more than the two
        // failures a test asks for.
        l.retry_waits = {milliseconds(0), milliseconds(1), milliseconds(1), milliseconds(1)};
        l.metrics = &registry_;
        return l;
    }

    // The (method, text) pairs Python received.
    std::vector<std::pair<std::string, std::string>> received() {
        py::GilAcquire gil;
        std::vector<std::pair<std::string, std::string>> out;
        // Copies the list under the lock, so a later append cannot change it during the loop. The
        // PyRef is declared after the lock holder and is therefore released first, while the lock
        // is still held.
        PyRef calls = PyRef::steal(run_code("list(cp.calls)", Py_eval_input, globals_.get()));
        if (!calls) return out;
        const Py_ssize_t n = PyList_Size(calls.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            // PyList_GetItem and PyTuple_GetItem return borrowed references, kept alive by the
            // copied list, so neither may be released here.
            PyObject* pair = PyList_GetItem(calls.get(), i);
            auto text_of = [](PyObject* s) {
                Py_ssize_t size = 0;
                const char* data = PyUnicode_AsUTF8AndSize(s, &size);
                return std::string(data, static_cast<std::size_t>(size));
            };
            out.emplace_back(text_of(PyTuple_GetItem(pair, 0)), text_of(PyTuple_GetItem(pair, 1)));
        }
        return out;
    }

    void run(const char* statement) {
        py::GilAcquire gil;
        PyRef v = PyRef::steal(run_code(statement, Py_file_input, globals_.get()));
        if (!v) PyErr_Print();
    }

    cvn::metrics::GatewayMetrics registry_{};
    InFlightCounter in_flight_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    PyRef globals_;
    PyRef control_plane_;
    std::shared_ptr<cvn::ControlPlaneBridge> bridge_;
};

// No attempt is started on this guard, so its release sends an abandon rather than a settle. The
// guard dies inside a strand handler on a runtime thread, and delivery with its retries continues
// after that handler returns.
TEST_F(SettlementBridgeTest, ReleasedGuardReachesPythonFromTheRuntime) {
    run("cp.failures = 2");
    asio::io_context ctx;
    // Without the work guard, run() could return on the threads before the handler is posted. It
    // is reset only after the in-flight count has dropped, so the threads are still there to drive
    // the retries.
    auto work = asio::make_work_guard(ctx);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ctx.run(); });
    auto strand = asio::make_strand(ctx);
    std::promise<void> released;
    asio::post(strand, [&] {
        {
            RequestGuard guard =
                open_request_guard(link(), in_flight_, "req-b1", std::chrono::steady_clock::now(), strand);
        }
        released.set_value();
    });
    released.get_future().wait();
    // Bounded for liveness only: the detached task brings the count back down when done.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (in_flight_->load() != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(milliseconds(1));
    work.reset();
    for (auto& t : threads) t.join();

    const auto calls = received();
    ASSERT_EQ(calls.size(), 3u);  // two raised, the third was taken
    for (const auto& [method, text] : calls) {
        EXPECT_EQ(method, "abandon");
        EXPECT_EQ(text, R"({"request_id":"req-b1","failure":{"failure_class":"cancelled",)"
                        R"("safe_message":"gateway request was cancelled"}})");
    }
    EXPECT_EQ(registry_.settlement_retries.load(), 2u);
    // Three deliveries were tried, yet the request counts as cancelled once.
    EXPECT_EQ(registry_.requests.cancelled.load(), 1u);
    EXPECT_EQ(in_flight_->load(), 0u);
}

TEST_F(SettlementBridgeTest, RuntimeShutdownStillSettlesBeforeTheBridgeCloses) {
    {
        asio::io_context ctx;
        RequestGuard guard =
            open_request_guard(link(), in_flight_, "req-b2", std::chrono::steady_clock::now(), ctx.get_executor());
        start_guard_attempt(guard, "att-b2");
        asio::co_spawn(ctx, hold_forever(std::move(guard)), asio::detached);
        // Runs the coroutine up to its timer wait. The context is then destroyed with the frame
        // suspended, and the guard must deliver without any thread running the loop.
        ctx.run_for(milliseconds(1));
        testing::internal::CaptureStderr();
    }  // the suspended task, and its guard, go with the runtime
    (void)testing::internal::GetCapturedStderr();
    // Read with no polling: the settlement has to be complete once the context's destructor has
    // returned. A started attempt makes it a settle with outcome failed.
    const auto calls = received();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "settle");
    EXPECT_NE(calls[0].second.find(R"("attempt_id":"att-b2","outcome":"failed")"), std::string::npos);
    EXPECT_EQ(in_flight_->load(), 0u);
}

TEST_F(SettlementBridgeTest, ReleaseByAThreadHoldingTheInterpreterLockDoesNotDeadlock) {
    asio::io_context unused;
    {
        // Declared before the guard, so the guard is destroyed first, with the lock still held by
        // this thread. A release that waited for a Python call on another thread without giving up
        // the lock would hang here. The io_context is never run, so delivery cannot depend on it.
        py::GilAcquire gil;
        RequestGuard guard =
            open_request_guard(link(), in_flight_, "req-b3", std::chrono::steady_clock::now(), unused.get_executor());
    }
    const auto calls = received();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "abandon");
}

}  // namespace
