// The capture checkpoint of a started response against a real collector and its worker thread:
// which outcomes pass untouched, what an accepted checkpoint lets through and leaves held, and
// each failure's settlement, closed provider stream, abandoned capture and client answer.
#include "waterfall/capture_checkpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/collector.hpp"
#include "json/reader.hpp"
#include "respond.hpp"
#include "support/fake_control_plane.hpp"
#include "support/run_awaitable.hpp"
#include "support/scripted_body.hpp"

namespace cvn::waterfall {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using capture::CollectorCore;
using test_support::text;

// A small collector setup that the tests vary one field at a time. `settlement_required` is true
// because a checkpoint is skipped without it. `maximum_pending_bytes` starts at 1 MiB, roomy
// enough for a begun capture plus its checkpoint; one failure case lowers it to 3000 so that the
// capture still begins but the checkpoint is refused.
records::Configuration configuration() {
    records::Configuration c;
    c.delivery = {4, 6 * (1 << 20) + 256, 1 << 20};
    c.maximum_pending_records = 8;
    c.maximum_pending_bytes = 1 << 20;
    c.maximum_request_bytes = 1024;
    c.maximum_response_bytes = 1024;
    c.ttl_seconds = 60;
    c.settlement_required = true;
    return c;
}

// The host's sink: records what it was offered and answers by `accepts`; `blocked` holds the
// worker inside the call until the test lets it go.
struct Sink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> offered;
    // Takes the 1-based number of the call, so a test can refuse the first record and accept later
    // ones. It runs with `mutex` held, so it must not call back into `release()` or `records()`,
    // which lock the same mutex.
    std::function<bool(std::size_t call)> accepts = [](std::size_t) { return true; };
    bool blocked = false;

    bool call(const std::string& record) {
        std::unique_lock lock(mutex);
        // Recorded before the wait, so a record held by `blocked` or refused by `accepts` still
        // shows up in `records()`. The wait gives up the mutex, which is what lets `release()` and
        // `records()` run meanwhile.
        offered.push_back(record);
        cv.wait(lock, [&] { return !blocked; });
        return accepts(offered.size());
    }
    // May be called when nothing is blocked, and more than once: the failure test calls it and the
    // fixture's destructor calls it again.
    void release() {
        {
            std::lock_guard lock(mutex);
            blocked = false;
        }
        cv.notify_all();
    }
    // Returns a copy made under the lock, since the collector's worker may be appending at the
    // same moment.
    std::vector<std::string> records() {
        std::lock_guard lock(mutex);
        return offered;
    }
};

// One request, `req-1`, with its capture collector, settlement guard and fake control plane. The
// guard's link points at `registry` and the methods use `ctx`, so the fixture has to stay at one
// address for as long as the guard lives.
struct Fixture {
    std::shared_ptr<test_support::FakeControlPlane> plane = std::make_shared<test_support::FakeControlPlane>();
    metrics::GatewayMetrics registry{};
    settlement::InFlightCounter in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    asio::io_context ctx;
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::shared_ptr<CollectorCore> collector;
    std::shared_ptr<test_support::BodyLog> body_log = std::make_shared<test_support::BodyLog>();
    records::Admission admission;
    // Optional so that the destructor can end the guard at a chosen moment, inside `ctx`, rather
    // than during member destruction.
    std::optional<settlement::RequestGuard> guard;

    explicit Fixture(records::Configuration c = configuration()) {
        // The callback holds its own `shared_ptr` to the sink, so the sink lives as long as the
        // collector can call it.
        auto opened = CollectorCore::open_record_sink(c, [s = sink](const std::string& r) { return s->call(r); });
        EXPECT_TRUE(opened);
        collector = *opened;
        admission.request_id = "req-1";
        // Two rungs: index 0 keeps the default billing and index 1 is billed to the customer. The
        // `depth` given to `started()` selects between them.
        admission.route.resize(2);
        admission.route[1].billing_customer_managed = true;
        settlement::SettlementLink link;
        link.control_plane = plane;
        // Zero waits keep a retried settlement from slowing the tests.
        link.retry_waits = {0ms, 0ms, 0ms, 0ms};
        link.metrics = &registry;
        guard.emplace(settlement::open_request_guard(link, in_flight, "req-1", std::chrono::steady_clock::now(),
                                                     ctx.get_executor()));
        // Puts the guard in the state of an attempt whose stream has already started, because the
        // tests enter at the checkpoint without running the request steps before it.
        settlement::start_guard_attempt(*guard, "att-1");
        guard->opened = true;
        guard->dispatched = true;
    }
    ~Fixture() {
        // Comes first because a worker still held in `Sink::call` would never return, and the
        // collector is torn down below.
        sink->release();
        // The guard was opened on this context's executor, so it is ended there too, and the run
        // below also carries out work that its ending posts. `restart()` is needed because
        // `check()` has usually run the context before, and a stopped context returns from `run()`
        // at once.
        asio::post(ctx, [this] { guard.reset(); });
        ctx.restart();
        ctx.run();
        collector.reset();
    }

    // Returns void because `ASSERT_TRUE` needs it. A failed assertion leaves just this helper, and
    // the calling test goes on. The id in the JSON must equal `admission.request_id`, or the
    // checkpoint finds no capture for the request.
    void begin() {
        ASSERT_TRUE(collector->begin(R"({"request_id":"req-1","scope":{"organization_id":"org","identity_id":"id",)"
                                     R"("application_id":"app"},"protocol":"chat_completions","model_id":"m-1",)"
                                     R"("context":{"schema_version":1,"request":{"messages":[]}}})"));
    }

    // A started stream with one content chunk unread. `body_log` is shared with the body, so a
    // test can see whether the stream was closed even after the attempt is gone. The tool name
    // `lookup` is what the failure test later looks for in the settlement. The aggregate is filled
    // by position, so a new or moved field in `StartedAttempt` must be matched here.
    WaterfallOutcome started(std::size_t depth = 0) {
        auto body = std::make_unique<test_support::ScriptedBody>(
            test_support::chunk_steps({"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]}\n\n"}),
            test_support::ScriptedBodyOptions{.log = body_log});
        relay::RelayState relay =
            relay::create_relay_state(std::move(body), events::ProviderDialect::openai_compatible,
                                      std::chrono::steady_clock::now() + 1h, std::nullopt, relay::system_relay_clock());
        auto attempt = std::make_unique<StartedAttempt>(
            StartedAttempt{std::move(relay), events::TokenUsage{}, {}, {"lookup"}, {}, depth, false, false, false, 60s});
        return WaterfallStarted{std::move(attempt)};
    }

    // Drives the coroutine to its end on `ctx` from the test's thread, while the collector's
    // worker answers from its own. `with` may be null, which stands for capture being off.
    WaterfallOutcome check(WaterfallOutcome outcome, std::chrono::steady_clock::time_point deadline,
                           std::shared_ptr<CollectorCore> with) {
        return test_support::run(ctx, await_capture_checkpoint(std::move(outcome), deadline, admission, *guard,
                                                               std::move(with)));
    }
    WaterfallOutcome check(WaterfallOutcome outcome) {
        return check(std::move(outcome), std::chrono::steady_clock::now() + 1h, collector);
    }
};

TEST(CaptureCheckpoint, OutcomesThatDoNotWaitPassUnchangedAndQueueNothing) {
    enum class Kind : std::uint8_t { started, collected, error };
    struct Case {
        const char* name;
        Kind kind;
        std::size_t depth;
        bool settlement_required;
        bool with_collector;
        bool pending;
    };
    // Starting from a waiting request (started, depth 0, settlement required, collector given,
    // capture begun), each row changes one condition. A row that waited would queue a record and
    // fail the checks at the end of the loop.
    const Case cases[] = {
        {"an error outcome", Kind::error, 0, true, true, true},
        {"a collected outcome", Kind::collected, 0, true, true, true},
        {"a stream on a customer-billed rung", Kind::started, 1, true, true, true},
        {"a collector that needs no settlement", Kind::started, 0, false, true, true},
        {"capture off", Kind::started, 0, true, false, true},
        {"no pending capture for the request", Kind::started, 0, true, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        records::Configuration c = configuration();
        c.settlement_required = k.settlement_required;
        Fixture f(c);
        if (k.pending) f.begin();
        WaterfallOutcome in = k.kind == Kind::started     ? f.started(k.depth)
                              : k.kind == Kind::collected ? WaterfallOutcome(WaterfallCollected{})
                                                          : WaterfallOutcome(WaterfallError{build_internal_public_error()});
        // Taken before the move, because `in` is not to be read afterwards.
        const std::size_t index = in.index();
        WaterfallOutcome out = f.check(std::move(in), std::chrono::steady_clock::now() + 1h,
                                       k.with_collector ? f.collector : nullptr);
        ASSERT_EQ(out.index(), index);
        if (k.kind == Kind::started) {
            EXPECT_NE(std::get<WaterfallStarted>(out).attempt, nullptr);
            EXPECT_FALSE(f.body_log->closed);
        }
        // Zero even though five of the six rows began a capture: a begun capture is not counted
        // here, a queued record is. Checking this as well as the sink matters, since a queued
        // record might not have reached the sink yet.
        EXPECT_EQ(f.collector->counts().pending, 0u);
        EXPECT_TRUE(f.sink->records().empty());
        EXPECT_TRUE(f.plane->calls().empty());
    }
}

TEST(CaptureCheckpoint, AnAcceptedCheckpointLetsTheStreamGoAndTheRecordFollowsLater) {
    Fixture f;
    f.begin();
    WaterfallOutcome out = f.check(f.started());
    ASSERT_EQ(out.index(), 0u);
    EXPECT_FALSE(f.body_log->closed);
    EXPECT_TRUE(f.plane->calls().empty());
    // The destination got the prompt alone.
    auto records = f.sink->records();
    // Read without draining the collector: the checkpoint returns an accepted outcome after the
    // sink's answer, so the record must already be there.
    ASSERT_EQ(records.size(), 1u);
    // The capture time differs on each run, so the text after the 14 characters of
    // `"captured_at":` is copied from the record itself. Everything before it is compared exactly;
    // the time is not checked.
    EXPECT_EQ(records[0],
              R"({"schema_version":1,"request":{"request_id":"req-1","scope":{"organization_id":"org",)"
              R"("identity_id":"id","application_id":"app"},"protocol":"chat_completions","model_id":"m-1",)"
              R"("context":{"schema_version":1,"request":{"messages":[]}}},"response":null,)"
              R"("provider_reasoning":null,"provider_reasoning_source_json":null,"provider_tool_calls_json":null,)"
              R"("deployment_id":null,"metrics":null,"gemini_thought_parts":[],)"
              R"("gemini_thought_parts_source_json":null,"captured_at":)" +
                  records[0].substr(records[0].find("\"captured_at\":") + 14));
    // The capture itself stays pending for its response, and is checkpointed once only.
    EXPECT_EQ(f.collector->checkpoint("req-1").error(), CollectorCore::CheckpointRefusal::refused);
    f.collector->settle("req-1", true, true);
    // The checkpoint did not use up the capture: once settled, it still yields its own record,
    // which makes two offered and two successes.
    ASSERT_TRUE(f.collector->finish_pending_relay("req-1", std::nullopt, std::nullopt, std::nullopt, true));
    EXPECT_EQ(f.sink->records().size(), 2u);
    EXPECT_EQ(f.collector->counts().successes, 2u);
}

TEST(CaptureCheckpoint, AFailedCheckpointClosesTheStreamSettlesAndAnswersTheClient) {
    struct Case {
        const char* name;
        std::uint64_t maximum_pending_bytes;
        bool sink_refuses_first;
        bool sink_blocks;
        bool checkpointed_before;
        std::uint16_t status;
        const char* code;
        bool cancelled_settlement;
        // The claim was armed: the capture is handed on as abandoned once the host settles it.
        bool abandoned;
        std::uint64_t successes;  // of the sink, at the end
        std::uint64_t failures;
    };
    // The last two numbers follow the sink's calls. A refused checkpoint counts one failure, then
    // the abandoned record is accepted: 1 and 1. After a passed deadline, the held checkpoint is
    // accepted on release and the abandoned record follows: 2 and 0. With 3000 bytes nothing
    // reaches the sink: 0 and 0. In the last row the earlier checkpoint is the one success.
    const Case cases[] = {
        {"the sink refuses the record", 1 << 20, true, false, false, 500, "internal_error", false, true, 1, 1},
        {"the deadline passes first", 1 << 20, false, true, false, 503, "deadline_exceeded", true, true, 2, 0},
        {"the charge does not fit the pending bytes", 3000, false, false, false, 500, "internal_error", false, false,
         0, 0},
        {"the capture was checkpointed before", 1 << 20, false, false, true, 500, "internal_error", false, false, 1,
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        records::Configuration c = configuration();
        c.maximum_pending_bytes = k.maximum_pending_bytes;
        Fixture f(c);
        f.plane->answer("settle", text("{}"));
        // Set, like `blocked`, before the capture begins: these writes take no lock, so the worker
        // must have nothing to deliver yet.
        f.sink->accepts = [&k](std::size_t call) { return !(k.sink_refuses_first && call == 1); };
        f.sink->blocked = k.sink_blocks;
        f.begin();
        if (k.checkpointed_before) {
            auto earlier = f.collector->checkpoint("req-1");
            ASSERT_TRUE(earlier);
            // Waits for the sink's answer, so the first checkpoint is complete and the refusal
            // below comes from the repeat, not from one still in progress.
            auto answered = test_support::run(f.ctx, earlier->receive());
            ASSERT_TRUE(answered && *answered);
        }
        const auto now = std::chrono::steady_clock::now();
        // A deadline already 1 ms past avoids real waiting, and the blocked sink ensures that no
        // answer can arrive ahead of it.
        WaterfallOutcome out = f.check(f.started(), k.sink_blocks ? now - 1ms : now + 1h, f.collector);
        ASSERT_EQ(out.index(), 2u);
        const PublicError& error = std::get<WaterfallError>(out).error;
        EXPECT_EQ(error.status_code, k.status);
        EXPECT_EQ(error.code, k.code);
        if (k.status == 503) {
            EXPECT_EQ(error.message, "capture checkpoint deadline exceeded");
        } else {
            // The whole error is compared, so the client gets the general internal error with no
            // hint that capture was the cause.
            EXPECT_EQ(error, build_internal_public_error());
        }
        EXPECT_TRUE(f.body_log->closed);
        // One final settlement with the attempt's tool names, no abandonment.
        EXPECT_EQ(f.plane->endings(), 1u);
        const auto settled = f.plane->texts("settle");
        ASSERT_EQ(settled.size(), 1u);
        EXPECT_NE(settled[0].find(R"("lookup")"), std::string::npos) << settled[0];
        if (k.cancelled_settlement) {
            // A passed deadline is settled as a cancellation, so the failure text of the other
            // rows must be absent.
            EXPECT_EQ(settled[0].find("capture checkpoint"), std::string::npos) << settled[0];
        } else {
            EXPECT_NE(settled[0].find(R"("outcome":"failed")"), std::string::npos) << settled[0];
            EXPECT_NE(settled[0].find(R"("capture checkpoint failed")"), std::string::npos) << settled[0];
        }
        // Must come before `drain()`, which could otherwise wait out its 30 seconds on the held
        // worker.
        f.sink->release();
        if (k.abandoned) {
            // Settling is what hands the abandoned capture on to the sink. Its record has a null
            // response, as the client was never given the stream.
            f.collector->settle("req-1", true, true);
            ASSERT_TRUE(f.collector->drain(std::chrono::steady_clock::now() + 30s));
            const auto records = f.sink->records();
            ASSERT_FALSE(records.empty());
            EXPECT_NE(records.back().find(R"("response":null)"), std::string::npos) << records.back();
        } else {
            f.collector->settle("req-1", false, false);
            ASSERT_TRUE(f.collector->drain(std::chrono::steady_clock::now() + 30s));
        }
        const capture::CaptureCounts n = f.collector->counts();
        EXPECT_EQ(n.pending, 0u);
        // Zero bytes shows that each charge was given back, including on the paths where the
        // checkpoint was refused.
        EXPECT_EQ(n.bytes, 0u);
        EXPECT_EQ(n.successes, k.successes);
        EXPECT_EQ(n.failures, k.failures);
    }
}

}  // namespace
}  // namespace cvn::waterfall
