// Drives the bridge against a small Python control plane in the embedded interpreter, with the
// calls made from coroutines on a multi-threaded io_context.
#include <Python.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "embedded_python.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"

namespace {

namespace asio = boost::asio;
namespace py = cvn::python;
using cvn::ControlPlaneBridge;
using cvn::ControlPlaneReply;
using py::PyRef;

constexpr const char* kControlPlane = R"PY(
import json, threading

class Text(str):
    pass

class Raising:
    @property
    def public_error_json(self):
        raise ValueError("lookup fails")

class ControlPlane:
    def __init__(self):
        self.lock = threading.Lock()
        self.gate = threading.Event()
        self.active = 0
        self.max_active = 0
        self.calls = []
        self.closed = []
        self.names = set()

    def echo(self, arg):
        with self.lock:
            self.calls.append(arg)
        return "reply:" + arg

    def returns(self, kind):
        return {"dict": {}, "none": None, "bytes": b"x", "surrogate": "\ud800", "subclass": Text("sub")}[kind]

    def raises(self, case):
        if case == "missing":
            raise RuntimeError("no attribute")
        if case == "lookup_raises":
            class E(Exception, Raising):
                pass
            raise E()
        e = RuntimeError("carries one")
        e.public_error_json = {"int": 42, "bytes": b"{}"}.get(case, case)
        raise e

    def block(self, arg):
        info = native_thread_info()
        with self.lock:
            self.active += 1
            self.max_active = max(self.max_active, self.active)
            self.names.add(info)
            self.calls.append(arg)
        self.gate.wait(30)
        with self.lock:
            self.active -= 1
        return arg

    def close_thread_resources(self, arg):
        with self.lock:
            self.closed.append((native_thread_info()[0], arg))
        raise RuntimeError("leaves no trace")
)PY";

// (full thread name, kernel thread name, stack size) of the calling thread.
PyObject* native_thread_info(PyObject*, PyObject*) {
    char kernel[16] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    std::size_t stack = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    const std::string full(cvn::current_thread_name());
    return Py_BuildValue("(ssn)", full.c_str(), kernel, static_cast<Py_ssize_t>(stack));
}

// PyRun_String is outside the limited API.
PyObject* run_code(const char* source, int start, PyObject* globals) {
    PyRef code = PyRef::steal(Py_CompileString(source, "<bridge_test>", start));
    if (!code) return nullptr;
    return PyEval_EvalCode(code.get(), globals, globals);
}

PyMethodDef g_thread_info_def = {"native_thread_info", native_thread_info, METH_NOARGS, nullptr};

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        cvn::test_support::ensure_python();
        py::GilAcquire gil;
        globals_ = PyRef::steal(PyDict_New());
        PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
        PyRef info = PyRef::steal(PyCFunction_New(&g_thread_info_def, nullptr));
        PyDict_SetItemString(globals_.get(), "native_thread_info", info.get());
        PyRef done = PyRef::steal(run_code(kControlPlane, Py_file_input, globals_.get()));
        ASSERT_TRUE(done) << "control plane failed to load";
        control_plane_ = PyRef::steal(run_code("ControlPlane()", Py_eval_input, globals_.get()));
        ASSERT_TRUE(control_plane_);
        PyDict_SetItemString(globals_.get(), "cp", control_plane_.get());
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ctx_.run(); });
    }

    void TearDown() override {
        bridge_.reset();
        work_.reset();
        for (auto& t : threads_) t.join();
        py::GilAcquire gil;
        control_plane_.reset();
        globals_.reset();
    }

    void start(std::uint64_t permits) {
        py::GilAcquire gil;
        auto started = ControlPlaneBridge::start(control_plane_.get(), permits, metrics_);
        ASSERT_TRUE(started.has_value()) << started.error().message();
        bridge_ = std::move(*started);
    }

    std::future<ControlPlaneReply> call(std::string_view method, std::string argument) {
        return asio::co_spawn(asio::make_strand(ctx_), cvn::call_control_plane(bridge_, method, std::move(argument)),
                              asio::use_future);
    }

    ControlPlaneReply call_now(std::string_view method, std::string argument) {
        return call(method, std::move(argument)).get();
    }

    // Evaluates a Python expression over the test's globals as an integer.
    long long eval_int(const char* expression) {
        py::GilAcquire gil;
        PyRef v = PyRef::steal(run_code(expression, Py_eval_input, globals_.get()));
        if (!v) {
            PyErr_Print();
            return -1;
        }
        return PyLong_AsLongLong(v.get());
    }
    void run(const char* statement) {
        py::GilAcquire gil;
        PyRef v = PyRef::steal(run_code(statement, Py_file_input, globals_.get()));
        if (!v) PyErr_Print();
    }
    // Waits (bounded, for liveness only) until the condition holds.
    static bool eventually(const std::function<bool()>& condition) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    asio::io_context ctx_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ctx_.get_executor()};
    std::vector<std::thread> threads_;
    cvn::metrics::GatewayMetrics metrics_;
    PyRef globals_;
    PyRef control_plane_;
    std::shared_ptr<ControlPlaneBridge> bridge_;
};

const cvn::PublicError kInternal = cvn::build_internal_public_error();

TEST_F(BridgeTest, StrReplyReachesTheCallerUnchanged) {
    start(2);
    EXPECT_EQ(call_now("echo", R"({"a": 1})"), ControlPlaneReply(R"(reply:{"a": 1})"));
    EXPECT_EQ(call_now("returns", "subclass"), ControlPlaneReply("sub"));
    EXPECT_EQ(metrics_.bridge_call_ms.count.load(), 2u);
}

TEST_F(BridgeTest, NonStrReturnsGiveTheInternalError) {
    start(1);
    for (const char* kind : {"dict", "none", "bytes", "surrogate"}) {
        auto reply = call_now("returns", kind);
        ASSERT_FALSE(reply.has_value()) << kind;
        EXPECT_EQ(reply.error(), kInternal) << kind;
    }
    // A method that does not exist raises AttributeError without the attribute.
    EXPECT_EQ(call_now("no_such_method", "{}"), ControlPlaneReply(std::unexpected(kInternal)));
    EXPECT_EQ(call_now("echo", "after"), ControlPlaneReply("reply:after"));  // the worker goes on
}

TEST_F(BridgeTest, ExceptionsMapThroughPublicErrorJson) {
    start(1);
    cvn::PublicError throttled = cvn::build_public_error(429, "slow_down", "wait", "invalid_request_error");
    cvn::PublicError full = cvn::build_public_error(403, "nope", "m", "permission_error");
    full.param = "model";
    full.retry_after_seconds = 7;
    full.known_unbilled = true;
    full.refusal_reason = cvn::records::RefusalReason::cbrn;
    struct Case {
        const char* attribute;
        std::optional<cvn::PublicError> expected;  // none: the internal error
    };
    const Case cases[] = {
        {R"({"status_code":429,"code":"slow_down","message":"wait"})", throttled},
        {R"( [429,"slow_down","wait"] )", throttled},
        {R"({"status_code":429,"extra":{"deep":[1,{}]},"code":"slow_down","message":"wait"})", throttled},
        {R"({"status_code":403,"code":"nope","message":"m","error_type":"permission_error","param":"model",)"
         R"("retry_after_seconds":7,"known_unbilled":true,"refusal_reason":"cbrn"})",
         full},
        {R"({"status_code":70000,"code":"c","message":"m"})", std::nullopt},
        {R"({"status_code":400,"code":"c","message":"m","refusal_reason":"rude"})", std::nullopt},
        {R"({"status_code":400,"code":"c","message":"m",})", std::nullopt},
        {R"({"status_code":400,"code":"c","message":"m"} x)", std::nullopt},
        {R"({"status_code":400,"code":"c","code":"d","message":"m"})", std::nullopt},
        {R"("just text")", std::nullopt},
        {"", std::nullopt},
        {"missing", std::nullopt},
        {"lookup_raises", std::nullopt},
        {"int", std::nullopt},
        {"bytes", std::nullopt},
    };
    for (const auto& c : cases) {
        auto reply = call_now("raises", c.attribute);
        ASSERT_FALSE(reply.has_value()) << c.attribute;
        EXPECT_EQ(reply.error(), c.expected.value_or(kInternal)) << c.attribute;
    }
    EXPECT_EQ(call_now("echo", "still"), ControlPlaneReply("reply:still"));
}

TEST_F(BridgeTest, OnePermitSerializesCalls) {
    start(0);
    EXPECT_EQ(bridge_->worker_count(), 1u);
    auto first = call("block", "a");
    auto second = call("block", "b");
    ASSERT_TRUE(eventually([&] { return eval_int("cp.active") == 1; }));
    // The second call waits for the permit, not in the queue.
    EXPECT_EQ(bridge_->available_permits(), 0u);
    EXPECT_EQ(eval_int("len(cp.calls)"), 1);
    run("cp.gate.set()");
    EXPECT_EQ(first.get(), ControlPlaneReply("a"));
    EXPECT_EQ(second.get(), ControlPlaneReply("b"));
    EXPECT_EQ(eval_int("cp.max_active"), 1);
}

TEST_F(BridgeTest, FourPermitsRunCallsInParallelOnNamedWorkers) {
    start(4);
    std::vector<std::future<ControlPlaneReply>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(call("block", std::to_string(i)));
    // Each call waits on the gate until released, so all four run at once or this never holds.
    ASSERT_TRUE(eventually([&] { return eval_int("cp.active") == 4; }));
    run("cp.gate.set()");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(calls[i].get(), ControlPlaneReply(std::to_string(i)));
    EXPECT_EQ(eval_int("cp.max_active"), 4);
    EXPECT_EQ(eval_int("len(cp.names)"), 4);
    EXPECT_EQ(eval_int("sorted(n[0] for n in cp.names) == ['gateway-bridge-%d' % i for i in range(4)]"), 1);
    EXPECT_EQ(eval_int("all(n[1] == 'gateway-bridge-' for n in cp.names)"), 1);  // 15 bytes kept
    EXPECT_EQ(eval_int("all(n[2] == 2 * 1024 * 1024 for n in cp.names)"), 1);
}

asio::awaitable<std::optional<ControlPlaneReply>> call_with_timer(std::shared_ptr<ControlPlaneBridge> bridge,
                                                                  std::string argument) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto won = co_await (cvn::call_control_plane(std::move(bridge), "block", std::move(argument)) ||
                         timer.async_wait(asio::use_awaitable));
    if (won.index() == 0) co_return std::get<0>(std::move(won));
    co_return std::nullopt;
}

TEST_F(BridgeTest, CallerThatStopsWaitingLeavesTheCallRunningWithItsPermit) {
    start(1);
    auto abandoned =
        asio::co_spawn(asio::make_strand(ctx_), call_with_timer(bridge_, "abandoned"), asio::use_future);
    EXPECT_FALSE(abandoned.get().has_value());  // the timer won: the gate is still closed
    ASSERT_TRUE(eventually([&] { return eval_int("cp.active") == 1; }));
    EXPECT_EQ(bridge_->available_permits(), 0u);
    auto next = call("echo", "next");
    EXPECT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    run("cp.gate.set()");
    EXPECT_EQ(next.get(), ControlPlaneReply("reply:next"));
    EXPECT_EQ(eval_int("cp.calls == ['abandoned', 'next']"), 1);
    EXPECT_EQ(metrics_.bridge_call_ms.count.load(), 1u);  // the abandoned wait records nothing
}

TEST_F(BridgeTest, CloseAnswersQueuedJobsThenClosesEachWorkerOnce) {
    std::vector<std::future<ControlPlaneReply>> calls;
    {
        // As in serve: the bridge starts under the lock, so the workers cannot attach yet and
        // the jobs stay queued.
        py::GilAcquire gil;
        auto started = ControlPlaneBridge::start(control_plane_.get(), 3, metrics_);
        ASSERT_TRUE(started.has_value());
        bridge_ = std::move(*started);
        for (int i = 0; i < 3; ++i) calls.push_back(call("echo", std::to_string(i)));
        ASSERT_TRUE(eventually([&] { return bridge_->available_permits() == 0; }));
        py::GilRelease unlocked;
        bridge_.reset();  // the last holder: closes and joins
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].get(), ControlPlaneReply("reply:" + std::to_string(i)));
    EXPECT_EQ(eval_int("sorted(cp.closed) == [('gateway-bridge-%d' % i, '{}') for i in range(3)]"), 1);
    EXPECT_EQ(metrics_.bridge_call_ms.count.load(), 3u);
}

TEST(BridgeStartErrorTest, MessageNamesTheWorker) {
    EXPECT_EQ((cvn::BridgeStartError{2, "Resource temporarily unavailable"}.message()),
              "failed to start bridge worker 2: Resource temporarily unavailable");
    EXPECT_EQ(cvn::bridge_worker_count(0), 1u);
    EXPECT_EQ(cvn::bridge_worker_count(4), 4u);
}

}  // namespace
