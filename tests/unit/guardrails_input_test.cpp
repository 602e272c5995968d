// The input verdict poll on a scripted control plane: the reply table, the pacing of re-asks
// (recorded sleeps), the deadline, the stored outcome shared by later callers, and a computing
// caller that is cancelled.
#include "guardrails/input.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>

#include "support/fake_clock.hpp"
#include "support/fake_control_plane.hpp"

namespace cvn::guardrails {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using records::FailureClass;
using waterfall::Instant;

using test_support::FakeControlPlane;
using test_support::hang;
using test_support::internal_error;
using test_support::Reply;
using test_support::SleepRecordingClock;

// One request, one state and one plane, shared by each await() a test makes. That sharing is what
// lets a test see whether a second caller reuses the stored outcome or asks again.
struct Fixture {
    std::shared_ptr<FakeControlPlane> plane = std::make_shared<FakeControlPlane>();
    std::shared_ptr<SleepRecordingClock> clock = std::make_shared<SleepRecordingClock>();
    asio::io_context ctx;
    std::shared_ptr<InputGuardrailState> state;
    explicit Fixture(std::chrono::nanoseconds deadline_in = 60s) {
        // This is the standing reply, used once no scripted reply is left. A poll that asks more
        // often than a test scripted therefore sees pending and goes on, instead of getting an
        // outcome by accident.
        plane->answer(kInputStatusMethod, R"({"action":"pending"})");
        state = std::make_shared<InputGuardrailState>("req-1", std::chrono::steady_clock::now() + deadline_in, plane,
                                                      clock);
    }
    // Nothing but the status is ever asked.
    ~Fixture() { EXPECT_EQ(plane->calls().size(), plane->of(kInputStatusMethod).size()); }
    std::vector<std::string> arguments() const { return plane->texts(kInputStatusMethod); }
    // Runs one whole poll to its end on this thread. The restart matters from the second await on:
    // run() leaves an io_context stopped when it runs out of work, and a stopped context would
    // return at once, leaving future.get() waiting for a coroutine that never ran. An exception
    // from the coroutine comes out of get().
    InputOutcome await() {
        auto future = asio::co_spawn(ctx, await_input_guardrail_status(*state, plane), asio::use_future);
        ctx.restart();
        ctx.run();
        return future.get();
    }
};

const InputOutcome kUnavailable = build_inspection_unavailable_failure();

TEST(InputGuardrailStatus, RepliesAndTheirOutcomes) {
    // The failure parsed from the reply must equal this one in class, message and code, so the
    // code read from safe_details is compared too.
    records::InputFailure capture{build_failure(FailureClass::unavailable, "capture is down"),
                                  {records::InputFailureCode::capture_unavailable}};
    struct Case {
        const char* name;
        Reply step;
        InputOutcome outcome;
    };
    // Only the exact words allow and closed give a verdict. A readable failure is passed on with
    // the error action; an unknown, miscased, repeated or non-text action, text after the JSON
    // value, a malformed failure and a failed call all end as the unavailable failure, so a reply
    // that cannot be understood never counts as allow. In the array form the action comes first
    // and the failure second.
    const Case cases[] = {
        {"allow", {R"({"action":"allow"})"}, InputVerdict::allow},
        {"closed", {R"({"action":"closed"})"}, InputVerdict::closed},
        {"array form", {R"(["allow",null])"}, InputVerdict::allow},
        {"allow ignores a failure",
         {R"({"failure":{"failure_class":"guardrail","safe_message":"x"},"action":"allow"})"},
         InputVerdict::allow},
        {"error with failure",
         {R"({"action":"error","failure":{"failure_class":"unavailable","safe_message":"capture is down",)"
          R"("safe_details":{"code":"capture_unavailable"}}})"},
         capture},
        {"error without failure", {R"({"action":"error"})"}, kUnavailable},
        {"error with null failure", {R"({"action":"error","failure":null})"}, kUnavailable},
        {"capitalised", {R"({"action":"Allow"})"}, kUnavailable},
        {"empty action", {R"({"action":""})"}, kUnavailable},
        {"unknown action", {R"({"action":"deny"})"}, kUnavailable},
        {"repeated action", {R"({"action":"allow","action":"allow"})"}, kUnavailable},
        {"action not text", {R"({"action":1})"}, kUnavailable},
        {"trailing text", {R"({"action":"allow"} x)"}, kUnavailable},
        {"malformed failure", {R"({"action":"error","failure":{"failure_class":5}})"}, kUnavailable},
        {"bridge error", internal_error(), kUnavailable},
    };
    for (const Case& c : cases) {
        // The fixture is built anew for each row because its state keeps the first outcome; a
        // shared one would answer the second row with the result of the first.
        Fixture fx;
        fx.plane->script(kInputStatusMethod, {c.step});
        EXPECT_EQ(fx.await(), c.outcome) << c.name;
        EXPECT_EQ(fx.arguments(), std::vector<std::string>{R"({"request_id":"req-1"})"}) << c.name;
        // The outcome is stored: a second caller makes no call.
        EXPECT_EQ(fx.await(), c.outcome) << c.name;
        // The count is taken after the second await, so it would be 2 or more if that caller had
        // asked again.
        EXPECT_EQ(fx.arguments().size(), 1u) << c.name;
    }
}

// The pause starts at 1ms and doubles up to a cap of 10ms: 1, 2, 4, 8, then 10 where doubling
// would give 16, and 10 again. Six pending replies cause six pauses, and the seventh ask gets the
// allow.
TEST(InputGuardrailStatus, PendingIsAskedAgainWithGrowingPauses) {
    Fixture fx;
    // Each script() call adds to the end of the queue, so the allow set after the loop is reached
    // only behind the six pending replies.
    for (int i = 0; i < 6; ++i) fx.plane->script(kInputStatusMethod, {{R"({"action":"pending"})"}});
    fx.plane->script(kInputStatusMethod, {{R"({"action":"allow"})"}});
    EXPECT_EQ(fx.await(), InputOutcome(InputVerdict::allow));
    EXPECT_EQ(fx.clock->sleeps, (std::vector<std::chrono::nanoseconds>{1ms, 2ms, 4ms, 8ms, 10ms, 10ms}));
    EXPECT_EQ(fx.arguments().size(), 7u);
}

TEST(InputGuardrailStatus, TheDeadlineEndsThePoll) {
    {
        // Pending at the deadline: unavailable, and no sleep past the deadline.
        Fixture fx(0s);
        fx.plane->script(kInputStatusMethod, {{R"({"action":"pending"})"}});
        EXPECT_EQ(fx.await(), kUnavailable);
        EXPECT_TRUE(fx.clock->sleeps.empty());
    }
    {
        // A reply that never comes is cut at the deadline.
        Fixture fx(20ms);
        fx.plane->script(kInputStatusMethod, {hang()});
        EXPECT_EQ(fx.await(), kUnavailable);
    }
    {
        // Nothing is scripted here, so the poll lives on the standing pending reply until its 3ms
        // are over.
        Fixture fx(3ms);
        EXPECT_EQ(fx.await(), kUnavailable);  // pending until the deadline
        // The test fixes no number of pauses, only the cap that each recorded one must keep.
        for (auto s : fx.clock->sleeps) EXPECT_LE(s, 10ms);
    }
}

TEST(InputGuardrailStatus, ACancelledPollStoresNothingAndTheNextStartsAfresh) {
    Fixture fx;
    // The third reply hangs, so the poll is suspended inside a call, with two pending replies
    // behind it, when the cancellation arrives.
    fx.plane->script(kInputStatusMethod, {{R"({"action":"pending"})"}, {R"({"action":"pending"})"}, hang()});
    asio::cancellation_signal cancel;
    // Binding the slot to the completion token is what connects the signal to this coroutine;
    // without it emit() would reach nothing.
    auto future = asio::co_spawn(fx.ctx, await_input_guardrail_status(*fx.state, fx.plane),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // poll() runs only what is ready and does not block, so the loop ends when the coroutine is
    // stuck in the hanging call. run() here would wait on that call.
    while (fx.ctx.poll() > 0) {
    }
    // A coroutine started with co_spawn reacts by default to terminal cancellation only, so a
    // weaker type would be filtered out.
    cancel.emit(asio::cancellation_type::terminal);
    fx.ctx.restart();
    fx.ctx.run();
    EXPECT_ANY_THROW(future.get());
    // An interrupted poll has learned no verdict. If it stored one, each later caller of this
    // request would inherit it.
    EXPECT_FALSE(fx.state->stored_outcome().has_value());

    fx.clock->sleeps.clear();
    fx.plane->script(kInputStatusMethod, {{R"({"action":"pending"})"}, {R"({"action":"allow"})"}});
    EXPECT_EQ(fx.await(), InputOutcome(InputVerdict::allow));
    // The new poll begins its pauses at 1ms again rather than going on from where the cancelled
    // one had got to.
    EXPECT_EQ(fx.clock->sleeps, std::vector<std::chrono::nanoseconds>{1ms});
}

// The settlement's view and the caller's view come from one stored outcome: a closed verdict
// reaches the settlement as InputGuardrailUnavailable, while a later poll still reads closed
// itself, with one call made for both.
TEST(InputGuardrailStatus, TheSettlementSeesTheSameOutcome) {
    Fixture fx;
    fx.plane->script(kInputStatusMethod, {{R"({"action":"closed"})"}});
    auto future = asio::co_spawn(fx.ctx, fx.state->await_final(nullptr), asio::use_future);
    fx.ctx.run();
    EXPECT_TRUE(std::holds_alternative<settlement::InputGuardrailUnavailable>(future.get()));
    EXPECT_EQ(fx.await(), InputOutcome(InputVerdict::closed));
    EXPECT_EQ(fx.arguments().size(), 1u);
}

// A capture code on an unavailable failure selects its own public code with status 503, and the
// failure's safe message becomes the public message. With another failure class the mapping is the
// same as for the bare failure.
TEST(InputGuardrailStatus, InputFailuresMapToPublicErrors) {
    const records::InputFailure capture{build_failure(FailureClass::unavailable, "capture is down"),
                                        {records::InputFailureCode::capture_unavailable}};
    EXPECT_EQ(map_input_failure(capture),
              build_public_error(503, "capture_unavailable", "capture is down", "invalid_request_error"));
    // The code only counts on an unavailable failure.
    const records::InputFailure guardrail{build_failure(FailureClass::guardrail, "blocked"),
                                          {records::InputFailureCode::capture_unavailable}};
    EXPECT_EQ(map_input_failure(guardrail), map_failure_to_public_error(guardrail.failure));
    // The inspection failure gets the general gateway code, so a client can tell it from a capture
    // that is down.
    EXPECT_EQ(map_input_failure(build_inspection_unavailable_failure()).code, "gateway_unavailable");
}

}  // namespace
}  // namespace cvn::guardrails
