// Drives the bridge against a small Python control plane in the embedded interpreter, with the
// calls made from coroutines on a multi-threaded io_context.
#include <Python.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge.hpp"
#include "embedded_python.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"
#include "runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace py = cvn::python;
using cvn::ControlPlaneBridge;
using cvn::ControlPlaneReply;
using py::PyRef;

constexpr const char* kControlPlane = R"PY(
import json, random, threading, time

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

    def jitter(self, arg):
        with self.lock:
            self.active += 1
            self.max_active = max(self.max_active, self.active)
            self.calls.append(arg)
        if random.random() < 0.7:
            time.sleep(random.random() * 0.0003)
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
        return call_on(asio::make_strand(ctx_), method, std::move(argument));
    }
    std::future<ControlPlaneReply> call_on(const asio::any_io_executor& executor, std::string_view method,
                                           std::string argument) {
        return asio::co_spawn(executor, bridge_->call(method, std::move(argument)), asio::use_future);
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

// Through the interface, a call under way holds the bridge: the caller may let its last handle
// go, the reply still arrives and is timed, and the bridge closes once the call is over.
TEST_F(BridgeTest, ACallUnderWayKeepsTheBridgeOpen) {
    start(1);
    std::shared_ptr<cvn::ControlPlane> plane = std::move(bridge_);
    const std::weak_ptr<cvn::ControlPlane> weak = plane;
    auto reply = asio::co_spawn(asio::make_strand(ctx_), plane->call("block", "held"), asio::use_future);
    ASSERT_TRUE(eventually([&] { return eval_int("cp.active") == 1; }));
    plane.reset();
    EXPECT_FALSE(weak.expired());
    run("cp.gate.set()");
    EXPECT_EQ(reply.get(), ControlPlaneReply("held"));
    EXPECT_EQ(metrics_.bridge_call_ms.count.load(), 1u);
    ASSERT_TRUE(eventually([&] { return weak.expired(); }));
    EXPECT_EQ(eval_int("cp.closed == [('gateway-bridge-0', '{}')]"), 1);
}

// From a shard, the calls of one turn are queued behind the first worker they wake; calls that
// block there still each get a worker of their own.
TEST_F(BridgeTest, FourPermitsRunCallsInParallelOnNamedWorkers) {
    cvn::runtime::Shards shards(1);
    for (const bool on_shard : {false, true}) {
        SCOPED_TRACE(on_shard ? "from a shard" : "from a strand");
        run("cp.gate.clear(); cp.names.clear(); cp.max_active = 0");
        start(4);
        const asio::any_io_executor executor = on_shard ? shards.executors()[0] : asio::make_strand(ctx_);
        std::vector<std::future<ControlPlaneReply>> calls;
        for (int i = 0; i < 4; ++i) calls.push_back(call_on(executor, "block", std::to_string(i)));
        // Each call waits on the gate until released, so all four run at once or this never holds.
        ASSERT_TRUE(eventually([&] { return eval_int("cp.active") == 4; }));
        run("cp.gate.set()");
        for (int i = 0; i < 4; ++i) EXPECT_EQ(calls[i].get(), ControlPlaneReply(std::to_string(i)));
        EXPECT_EQ(eval_int("cp.max_active"), 4);
        EXPECT_EQ(eval_int("len(cp.names)"), 4);
        EXPECT_EQ(eval_int("sorted(n[0] for n in cp.names) == ['gateway-bridge-%d' % i for i in range(4)]"), 1);
        EXPECT_EQ(eval_int("all(n[1] == 'gateway-bridge-' for n in cp.names)"), 1);  // 15 bytes kept
        EXPECT_EQ(eval_int("all(n[2] == 2 * 1024 * 1024 for n in cp.names)"), 1);
        EXPECT_EQ(call_on(executor, "echo", "after").get(), ControlPlaneReply("reply:after"));
        bridge_.reset();
    }
}

// Where an idle release ran: the full names of the threads that ran it.
std::mutex g_released_mutex;
std::vector<std::string> g_released_on;

void note_release() noexcept {
    std::lock_guard lock(g_released_mutex);
    g_released_on.emplace_back(cvn::current_thread_name());
}

std::vector<std::string> take_released() {
    std::lock_guard lock(g_released_mutex);
    return std::exchange(g_released_on, {});
}

// The idle release reaches each sleeping worker on its own thread, and only those: a worker in
// a call is left to it, and the bridge answers calls as before afterwards.
TEST_F(BridgeTest, AReleaseRunsOnEachSleepingWorkerAndLeavesTheBusyOneAlone) {
    start(3);
    auto held = call("block", "held");
    ASSERT_TRUE(eventually([&] { return eval_int("cp.active") == 1; }));
    // The two idle workers may still be spinning; asleep, both answer.
    ASSERT_TRUE(eventually([&] {
        take_released();
        return bridge_->release_sleeping_workers(note_release) == 2;
    }));
    std::vector<std::string> on = take_released();
    std::sort(on.begin(), on.end());
    ASSERT_EQ(on.size(), 2u);
    EXPECT_NE(on[0], on[1]);
    for (const auto& name : on) EXPECT_TRUE(name.starts_with("gateway-bridge-")) << name;
    {
        py::GilAcquire gil;
        PyRef busy = PyRef::steal(run_code("next(iter(cp.names))[0]", Py_eval_input, globals_.get()));
        ASSERT_TRUE(busy);
        const char* busy_name = PyUnicode_AsUTF8AndSize(busy.get(), nullptr);
        EXPECT_EQ(std::count(on.begin(), on.end(), std::string(busy_name)), 0);
    }
    EXPECT_EQ(call_now("echo", "after"), ControlPlaneReply("reply:after"));
    run("cp.gate.set()");
    EXPECT_EQ(held.get(), ControlPlaneReply("held"));
}

asio::awaitable<std::optional<ControlPlaneReply>> call_with_timer(std::shared_ptr<ControlPlaneBridge> bridge,
                                                                  std::string argument) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto won = co_await (bridge->call("block", std::move(argument)) || timer.async_wait(asio::use_awaitable));
    if (won.index() == 0) co_return std::get<0>(std::move(won));
    co_return std::nullopt;
}

TEST_F(BridgeTest, CallerThatStopsWaitingLeavesTheCallRunningWithItsPermit) {
    start(1);
    auto abandoned = asio::co_spawn(asio::make_strand(ctx_), call_with_timer(bridge_, "abandoned"), asio::use_future);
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

// Where each late reply went: its text, and whether it ran on the caller's strand.
struct LateReplies {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> heard;

    cvn::LateReply keep(asio::strand<asio::io_context::executor_type> strand) {
        return [this, strand](std::string reply) {
            std::lock_guard lock(mutex);
            heard.emplace_back(std::move(reply), strand.running_in_this_thread());
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return heard.size();
    }
};

asio::awaitable<std::optional<ControlPlaneReply>> keeping_call_with_timer(std::shared_ptr<ControlPlaneBridge> bridge,
                                                                          std::string_view method, std::string argument,
                                                                          cvn::LateReply late) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto won = co_await (bridge->call_keeping_late_reply(method, std::move(argument), std::move(late)) ||
                         timer.async_wait(asio::use_awaitable));
    if (won.index() == 0) co_return std::get<0>(std::move(won));
    co_return std::nullopt;
}

TEST_F(BridgeTest, ALateReplyGoesToItsCallerOnlyWhenItsJobWasSent) {
    start(1);
    LateReplies late;
    // Sent, then left: the reply comes later, on the caller's strand.
    auto strand = asio::make_strand(ctx_);
    auto sent = asio::co_spawn(strand, keeping_call_with_timer(bridge_, "block", "sent", late.keep(strand)),
                               asio::use_future);
    EXPECT_FALSE(sent.get().has_value());
    ASSERT_TRUE(eventually([&] { return eval_int("cp.active") == 1; }));
    // Left while waiting for the permit: never sent, so nothing comes late.
    auto parked_strand = asio::make_strand(ctx_);
    auto parked = asio::co_spawn(
        parked_strand, keeping_call_with_timer(bridge_, "block", "parked", late.keep(parked_strand)), asio::use_future);
    EXPECT_FALSE(parked.get().has_value());
    EXPECT_EQ(late.size(), 0u);
    run("cp.gate.set()");
    ASSERT_TRUE(eventually([&] { return late.size() == 1; }));
    // A caller that waits hears its reply the ordinary way.
    auto waited_strand = asio::make_strand(ctx_);
    auto waited = asio::co_spawn(waited_strand,
                                 bridge_->call_keeping_late_reply("echo", "waited", late.keep(waited_strand)),
                                 asio::use_future);
    EXPECT_EQ(waited.get(), ControlPlaneReply("reply:waited"));
    ASSERT_TRUE(eventually([&] { return bridge_->available_permits() == 1; }));
    std::lock_guard lock(late.mutex);
    EXPECT_EQ(late.heard, (std::vector<std::pair<std::string, bool>>{{"sent", true}}));
    EXPECT_EQ(eval_int("cp.calls == ['sent', 'waited']"), 1);
}

// The reply is already queued on the caller's context when the caller leaves: a caller keeping
// late replies hears that it left and the reply goes to its late function; a plain caller still
// hears the reply it is about to run.
TEST_F(BridgeTest, AReplyQueuedBeforeItsCallerLeftGoesToTheLateReply) {
    struct Case {
        const char* name;
        bool keeping;
        ControlPlaneReply caller_hears;
        std::vector<std::string> late_hears;
    };
    const Case cases[] = {
        {"keeping late replies", true, std::unexpected(kInternal), {"admitted"}},
        {"plain call", false, ControlPlaneReply("admitted"), {}},
    };
    start(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context caller(1);
        asio::cancellation_signal leave;
        std::vector<std::string> late;
        std::optional<ControlPlaneReply> heard;
        run("cp.gate.clear()");
        auto call = c.keeping ? bridge_->call_keeping_late_reply(
                                    "block", "admitted", [&](std::string reply) { late.push_back(std::move(reply)); })
                              : bridge_->call("block", "admitted");
        asio::co_spawn(caller, std::move(call),
                       asio::bind_cancellation_slot(leave.slot(), [&](std::exception_ptr e, ControlPlaneReply reply) {
                           EXPECT_FALSE(e);
                           heard = std::move(reply);
                       }));
        caller.poll();
        ASSERT_TRUE(eventually([&] { return eval_int("cp.active") == 1; }));
        // The caller leaves from a handler of its own context that runs before the reply queued
        // behind it, as a departure seen by a shard before the reply it already holds.
        asio::post(caller, [&] {
            run("cp.gate.set()");
            // The permit comes back only after the reply was posted to the caller's context.
            ASSERT_TRUE(eventually([&] { return bridge_->available_permits() == 1; }));
            EXPECT_FALSE(heard);
            leave.emit(asio::cancellation_type::terminal);
            leave.emit(asio::cancellation_type::terminal);  // a second leave changes nothing
        });
        caller.run();
        ASSERT_TRUE(heard);
        EXPECT_EQ(*heard, c.caller_hears);
        EXPECT_EQ(late, c.late_hears);
    }
}

TEST_F(BridgeTest, CloseAnswersQueuedJobsThenClosesEachWorkerOnce) {
    cvn::runtime::Shards shards(1);
    for (const bool on_shard : {false, true}) {
        SCOPED_TRACE(on_shard ? "from a shard" : "from a strand");
        run("cp.closed.clear()");
        metrics_.bridge_call_ms.count.store(0);
        const asio::any_io_executor executor = on_shard ? shards.executors()[0] : asio::make_strand(ctx_);
        std::vector<std::future<ControlPlaneReply>> calls;
        {
            // As in serve: the bridge starts under the lock, so the workers cannot attach yet and
            // the jobs stay queued (on a shard, with a worker woken for them and a watcher).
            py::GilAcquire gil;
            auto started = ControlPlaneBridge::start(control_plane_.get(), 3, metrics_);
            ASSERT_TRUE(started.has_value());
            bridge_ = std::move(*started);
            for (int i = 0; i < 3; ++i) calls.push_back(call_on(executor, "echo", std::to_string(i)));
            ASSERT_TRUE(eventually([&] { return bridge_->available_permits() == 0; }));
            py::GilRelease unlocked;
            bridge_.reset();  // the last holder: closes and joins
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].get(), ControlPlaneReply("reply:" + std::to_string(i)));
        EXPECT_EQ(eval_int("sorted(cp.closed) == [('gateway-bridge-%d' % i, '{}') for i in range(3)]"), 1);
        EXPECT_EQ(metrics_.bridge_call_ms.count.load(), 3u);
    }
}

// One caller of the randomized run: races its call against a timer of its own (or none) and
// records what it heard.
struct RacedCaller {
    std::optional<std::chrono::microseconds> patience;  // none: never cancelled
    std::atomic<int> completions{0};
    std::atomic<int> answers{0};             // the call returned (a reply or an error)
    std::optional<ControlPlaneReply> reply;  // what it returned; written before `answers` is raised
};

// The call's own result, seen before the race discards it: a reply that was
// delivered (and recorded) while the timer also fired still counts here.
asio::awaitable<void> answered_call(std::shared_ptr<ControlPlaneBridge> bridge, RacedCaller& caller, std::string id) {
    auto reply = co_await bridge->call("jitter", std::move(id));
    caller.reply = std::move(reply);
    caller.answers.fetch_add(1);
}

asio::awaitable<void> race_call(std::shared_ptr<ControlPlaneBridge> bridge, RacedCaller& caller, std::string id) {
    using namespace asio::experimental::awaitable_operators;
    if (caller.patience) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *caller.patience);
        co_await (answered_call(std::move(bridge), caller, std::move(id)) || timer.async_wait(asio::use_awaitable));
    } else {
        co_await answered_call(std::move(bridge), caller, std::move(id));
    }
    caller.completions.fetch_add(1);
}

// Callers cancelled at random moments (while waiting for a permit, queued, running, or just as
// the reply is posted) against methods that return after random small delays, from a strand of
// a shared context and from a shard (which spins while a reply is due: every call, however it
// ends, must give its due reply back, or the shard would spin on for nothing).
TEST_F(BridgeTest, RandomlyCancelledCallersHearAtMostOneReplyAndEveryPermitReturns) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    run(("random.seed(" + std::to_string(seed) + ")").c_str());
    cvn::runtime::Shards shards(1);
    for (const auto& [permits, on_shard] : {std::pair{1u, false}, {3u, false}, {1u, true}, {3u, true}}) {
        SCOPED_TRACE("permits " + std::to_string(permits) + (on_shard ? " on a shard" : " on a strand"));
        start(permits);
        run("cp.calls.clear(); cp.max_active = 0");
        metrics_.bridge_call_ms.count.store(0);
        constexpr int kCallers = 300;
        std::vector<std::unique_ptr<RacedCaller>> callers;
        // One strand (or the shard's one thread): the callers send in the order they were spawned.
        const asio::any_io_executor strand = on_shard ? shards.executors()[0] : asio::make_strand(ctx_);
        std::vector<std::future<void>> done;
        for (int i = 0; i < kCallers; ++i) {
            auto& c = *callers.emplace_back(std::make_unique<RacedCaller>());
            if (rng() % 4 != 0) c.patience = std::chrono::microseconds(rng() % 400);
            done.push_back(asio::co_spawn(strand, race_call(bridge_, c, std::to_string(i)), asio::use_future));
        }
        for (auto& d : done) d.get();
        // Cancelled jobs that were sent still run to their end, holding their permits.
        ASSERT_TRUE(eventually([&] { return bridge_->available_permits() == permits; }));
        EXPECT_EQ(eval_int("cp.active"), 0);
        EXPECT_LE(eval_int("cp.max_active"), static_cast<long long>(permits));

        std::vector<long long> ran;
        for (long long n = eval_int("len(cp.calls)"), k = 0; k < n; ++k)
            ran.push_back(eval_int(("int(cp.calls[" + std::to_string(k) + "])").c_str()));
        const std::set<long long> ran_set(ran.begin(), ran.end());
        EXPECT_EQ(ran_set.size(), ran.size()) << "a job ran twice";
        // With one worker the jobs start in the order they were sent.
        if (permits == 1) EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));

        std::uint64_t replied = 0;
        for (int i = 0; i < kCallers; ++i) {
            const auto& c = *callers[i];
            SCOPED_TRACE("caller " + std::to_string(i));
            EXPECT_EQ(c.completions.load(), 1);
            EXPECT_LE(c.answers.load(), 1);
            if (!c.patience) ASSERT_TRUE(c.reply && c.reply->has_value()) << "an uncancelled caller lost its reply";
            if (c.reply && c.reply->has_value()) {
                ++replied;
                EXPECT_EQ(**c.reply, std::to_string(i)) << "another caller's reply";
                EXPECT_TRUE(ran_set.contains(i)) << "a reply without a call";
            } else if (c.reply) {
                EXPECT_EQ(c.reply->error(), kInternal);  // cancelled while waiting
            }
        }
        EXPECT_EQ(metrics_.bridge_call_ms.count.load(), replied);
        EXPECT_EQ(shards.replies_due(0), 0u);
        EXPECT_EQ(call_now("echo", "after"), ControlPlaneReply("reply:after"));
        bridge_.reset();
    }
}

asio::awaitable<void> count_reply(std::shared_ptr<ControlPlaneBridge> bridge, std::string id, std::atomic<int>& heard) {
    static_cast<void>(co_await bridge->call("block", std::move(id)));
    heard.fetch_add(1);
}

// The runtime goes away while one call runs and others wait for the permit: their coroutines
// are destroyed, the waiting jobs are never sent, and the last handle closes the bridge.
TEST_F(BridgeTest, RuntimeDestroyedWhileCallersWaitForThePermitSendsNothingMore) {
    start(1);
    auto io = std::make_unique<asio::io_context>(1);
    auto guard = asio::make_work_guard(*io);
    std::thread runner([&] { io->run(); });
    std::atomic<int> heard{0};
    asio::co_spawn(*io, count_reply(bridge_, "first", heard), asio::detached);
    ASSERT_TRUE(eventually([&] { return eval_int("cp.active") == 1; }));
    for (const char* id : {"p0", "p1", "p2"}) asio::co_spawn(*io, count_reply(bridge_, id, heard), asio::detached);
    // The io_context has one thread: once this runs, the three have parked their jobs.
    std::promise<void> parked;
    asio::post(*io, [&] { parked.set_value(); });
    parked.get_future().get();

    std::weak_ptr<ControlPlaneBridge> weak = bridge_;
    bridge_.reset();  // the callers hold the other handles
    guard.reset();
    io->stop();
    runner.join();
    std::thread destroyer([&] { io.reset(); });  // blocks in the close until the running call ends
    ASSERT_TRUE(eventually([&] { return weak.expired(); }));
    run("cp.gate.set()");
    destroyer.join();
    EXPECT_EQ(heard.load(), 0);
    EXPECT_EQ(eval_int("cp.calls == ['first']"), 1);
    EXPECT_EQ(eval_int("cp.closed == [('gateway-bridge-0', '{}')]"), 1);
    EXPECT_EQ(metrics_.bridge_call_ms.count.load(), 0u);
}

TEST(BridgeStartErrorTest, MessageNamesTheWorker) {
    EXPECT_EQ((cvn::BridgeStartError{2, "Resource temporarily unavailable"}.message()),
              "failed to start bridge worker 2: Resource temporarily unavailable");
    EXPECT_EQ(cvn::bridge_worker_count(0), 1u);
    EXPECT_EQ(cvn::bridge_worker_count(4), 4u);
}

}  // namespace
