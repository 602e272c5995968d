// The direct attempt ladder against a scripted control plane and a scripted exchange: every way
// out of the loop with what it sends the control plane and what it leaves on the guard.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <string>
#include <vector>

#include "direct/ladder.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_control_plane.hpp"

namespace cvn::direct {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using records::Failure;
using records::FailureClass;
using test_support::FakeControlPlane;
using test_support::text;

// The general text that takes the place of a malformed-response message in settlements and in the
// caller's error. The specific message moves to provider_detail in the settlement.
constexpr std::string_view kMalformed = "provider returned a malformed response; retry the request";

// Overrides the two flags that build_failure sets, because they decide whether the ladder may ask
// again. With both true, the same rung or a later one may follow; with only failover true, just a
// later one.
Failure failure_of(FailureClass c, std::string message, bool same, bool failover) {
    Failure f = build_failure(c, std::move(message));
    f.retryable_same_deployment = same;
    f.failover_eligible = failover;
    return f;
}

// The smallest usable start_attempt reply. The depth is a zero-based index into the route. The id
// is inserted without escaping, so it must not contain quotes or backslashes.
std::string grant(std::string_view id, int depth) {
    return R"({"attempt_id":")" + std::string(id) + R"(","route_depth":)" + std::to_string(depth) + "}";
}

// Text that does not parse is recorded as a test failure and yields a default value, so the
// remaining checks still run.
json::Value parsed(const std::string& text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// The result is JSON text, not the bare value: a string keeps its quotes, as in "a1" in quotes,
// and a null reads as null. An absent key gives a marker that is not JSON, so it cannot be
// mistaken for null. Because objects come back as JSON, calls can be nested to reach inner
// members.
std::string member(const std::string& text, std::string_view key) {
    const json::Value v = parsed(text);
    const json::Value* m = v.is_object() ? v.as_object().find(key) : nullptr;
    return m ? json::serialize_json_value(*m) : "<absent>";
}

// Answers each attempt from its script and records what it was given.
class ScriptedExchange final : public Exchange {
public:
    // Values are copied when the attempt runs, because the guard's attempt id changes with later
    // grants and would otherwise show only the last one.
    struct Seen {
        std::size_t depth;
        std::chrono::nanoseconds header_timeout;
        std::uint32_t rung_attempts;
        std::optional<std::string> attempt_id;
    };
    // Must hold an outcome for each attempt that will run, since taking the front of an empty
    // deque is undefined.
    std::deque<AttemptOutcome> script;
    std::vector<Seen> seen;
    bool reword = false;

    // Records the attempt before taking its outcome and finishes without suspending, so the order
    // in seen is the order in which the ladder ran its attempts.
    asio::awaitable<AttemptOutcome> run_attempt(const Attempt& attempt) override {
        seen.push_back({attempt.route_depth, attempt.header_timeout, attempt.rung_attempts, attempt.guard.attempt_id});
        AttemptOutcome next = std::move(script.front());
        script.pop_front();
        co_return next;
    }
    // With reword set, the provider's name is added to the message. That lets a test tell the
    // adjusted failure from the one the attempt returned, wherever it is sent.
    Failure adjust_failure(Failure failure, const Attempt& attempt) override {
        if (reword) failure.safe_message += " on " + attempt.rung.provider;
        return failure;
    }
};

// The second argument says whether the provider had answered before the failure. It shows up as
// opened in the attempt's settlement.
AttemptOutcome fails(Failure f, bool answered = false) { return std::unexpected(AttemptFailure{std::move(f), answered}); }

// Everything one ladder run needs. The guard is declared last and so destroyed first, while the
// metrics, the control plane and the context it was opened with still exist. Moving a member below
// it would break that.
struct Harness {
    std::shared_ptr<FakeControlPlane> plane = std::make_shared<FakeControlPlane>();
    metrics::GatewayMetrics registry{};
    settlement::InFlightCounter in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    asio::io_context ctx;
    records::Route route;
    // total limits the attempts of the whole request, and same limits those on one rung.
    std::uint32_t total = 4;
    std::uint32_t same = 2;
    // Far enough away that the rung's own 30 seconds, not the deadline, sets the header timeout.
    Instant deadline = std::chrono::steady_clock::now() + 600s;
    LadderRules rules;
    ScriptedExchange exchange;
    std::optional<settlement::RequestGuard> guard;

    explicit Harness(int rungs = 2) {
        for (int i = 0; i < rungs; ++i) {
            records::DeploymentWire r;
            r.provider = "p" + std::to_string(i);
            r.deployment_id = "d" + std::to_string(i);
            r.timeout_seconds = 30;
            route.push_back(std::move(r));
        }
        settlement::SettlementLink link;
        link.control_plane = plane;
        // Zero waits let a failing settlement go through all its tries without slowing the test.
        link.retry_waits = {0ms, 0ms, 0ms, 0ms};
        // The link keeps the address of the registry, so a harness must stay where it was built.
        link.metrics = &registry;
        // The guard is built only now because it takes the finished link, with its control plane,
        // waits and metrics.
        guard.emplace(settlement::open_request_guard(link, in_flight, "req-1", std::chrono::steady_clock::now(),
                                                     ctx.get_executor()));
    }
    // Replies are queued in order, one for each start_attempt call, and a second call adds to the
    // queue. Tests rely on this to put a grant before an exhausted reply.
    void grants(std::vector<std::string> replies) {
        for (auto& r : replies) plane->script("start_attempt", {text(std::move(r))});
    }
    // Runs the ladder to its end on the calling thread. The future is ready once the context has
    // run out of work, and get() rethrows an exception that left the coroutine.
    std::expected<std::size_t, PublicError> run() {
        const Ladder ladder{"req-1", route, total, same};
        auto future = asio::co_spawn(ctx, run_ladder(ladder, "key-1", *guard, deadline, rules, exchange),
                                     asio::use_future);
        // A context that has run out of work counts as stopped, and run() would then return at
        // once; restart() clears that.
        ctx.restart();
        ctx.run();
        return future.get();
    }
    std::vector<std::string> settles() const { return plane->texts("settle"); }
    std::vector<std::string> abandons() const { return plane->texts("abandon"); }
    std::vector<std::string> starts() const { return plane->texts("start_attempt"); }
};

// Covers the argument sent with each ask and the error given to the caller at the end. The
// argument is compared as exact text, so member order and explicit nulls matter.
TEST(DirectLadder, StartAttemptArgumentAndFinalError) {
    EXPECT_EQ(write_start_attempt("r", "k", 0, std::nullopt, std::nullopt),
              R"({"request_id":"r","raw_key":"k","attempt_ordinal":0,"current_depth":null,"failure":null})");
    Failure failure = build_malformed_response_failure("transcription response omitted its usage");
    // The refusal reason, the wait and the ownership mark are set so that their absence can be
    // checked. The short form writes none of the three; the form with the last argument true adds
    // customer_owned and retry_after_seconds.
    failure.refusal_reason = records::RefusalReason{};
    failure.retry_after_seconds = 3;
    failure.customer_owned = true;
    EXPECT_EQ(write_start_attempt("r", "k", 1, 0, failure),
              R"({"request_id":"r","raw_key":"k","attempt_ordinal":1,"current_depth":0,"failure":{"failure_class":"malformed_response","safe_message":"transcription response omitted its usage","retryable_same_deployment":false,"failover_eligible":true,"rejected_parameter":null,"provider_detail":null}})");
    EXPECT_EQ(member(write_start_attempt("r", "k", 1, 0, failure, true), "failure"),
              R"({"failure_class":"malformed_response","safe_message":"transcription response omitted its usage","retryable_same_deployment":false,"failover_eligible":true,"rejected_parameter":null,"provider_detail":null,"customer_owned":true,"retry_after_seconds":3})");
    // In the long form a missing wait is written as null instead of being left out, so the key is
    // present either way.
    failure.retry_after_seconds.reset();
    EXPECT_EQ(member(member(write_start_attempt("r", "k", 1, 0, failure, true), "failure"), "retry_after_seconds"),
              "null");

    // The limit is recognised whatever the class, before sanitizing replaces its message.
    for (const FailureClass c : {FailureClass::malformed_response, FailureClass::transport}) {
        const PublicError too_large = final_failure_error(build_failure(c, std::string(kOutputTooLargeMessage)));
        EXPECT_EQ(too_large.status_code, 502);
        EXPECT_EQ(too_large.code, "provider_output_too_large");
    }
    // An ordinary malformed response maps to the general code, and its specific message is
    // replaced before the caller sees it.
    const PublicError mapped = final_failure_error(failure);
    EXPECT_EQ(mapped.code, "all_routes_failed");
    EXPECT_EQ(mapped.message, kMalformed);
}

// The ladder returns the depth of the rung that passed and leaves its attempt unsettled on the
// armed guard, so ending the request is up to the caller. The first grant is for depth 1, which
// shows that the control plane picks the rung, not the ladder.
TEST(DirectLadder, APassingAttemptLeavesTheGuardArmedWithItsAttempt) {
    Harness h;
    h.grants({grant("a1", 1)});
    h.exchange.script.push_back(AttemptOutcome{});
    auto got = h.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 1u);
    EXPECT_EQ(h.starts(), std::vector<std::string>{
                              R"({"request_id":"req-1","raw_key":"key-1","attempt_ordinal":0,"current_depth":null,"failure":null})"});
    EXPECT_TRUE(h.guard->armed);
    EXPECT_EQ(h.guard->attempt_id, "a1");
    ASSERT_EQ(h.exchange.seen.size(), 1u);
    EXPECT_EQ(h.exchange.seen[0].attempt_id, "a1");
    EXPECT_EQ(h.exchange.seen[0].rung_attempts, 1u);
    // The rung allows 30 seconds and the deadline is much further away. The check leaves a second
    // of slack for time that may pass before the attempt starts.
    EXPECT_GT(h.exchange.seen[0].header_timeout, 29s);
    EXPECT_TRUE(h.settles().empty());
    EXPECT_TRUE(h.abandons().empty());
}

// Three asks in a row: rung 0 fails with a malformed response, rung 0 fails again in transport,
// rung 1 passes. Each failed attempt is settled without ending the request, and its failure goes
// out with the next ask.
TEST(DirectLadder, AFailedAttemptIsSettledAndTheControlPlaneAskedAgain) {
    Harness h;
    h.exchange.reword = true;
    h.grants({grant("a1", 0), grant("a2", 0), grant("a3", 1)});
    h.exchange.script.push_back(fails(build_malformed_response_failure("images response omitted its token usage"), true));
    // Not marked as answered, so its settlement below says opened is false, in contrast to the
    // first one.
    h.exchange.script.push_back(fails(failure_of(FailureClass::transport, "conn reset", true, true)));
    h.exchange.script.push_back(AttemptOutcome{});
    auto got = h.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 1u);

    const auto starts = h.starts();
    ASSERT_EQ(starts.size(), 3u);
    // The next ask carries the attempt's own (adjusted, unsanitized) failure.
    EXPECT_EQ(member(starts[1], "attempt_ordinal"), "1");
    EXPECT_EQ(member(starts[1], "current_depth"), "0");
    EXPECT_EQ(member(member(starts[1], "failure"), "safe_message"),
              R"("images response omitted its token usage on p0")");
    EXPECT_EQ(member(starts[2], "attempt_ordinal"), "2");
    EXPECT_EQ(member(member(starts[2], "failure"), "failure_class"), R"("transport")");
    // Rung 0 chosen twice in a row: one open retry; the move to rung 1 counts none.
    EXPECT_EQ(h.registry.open_retries.load(), 1u);
    // The count belongs to the rung, not to the request: it reaches 2 on rung 0 and starts again
    // at 1 on rung 1.
    EXPECT_EQ(h.exchange.seen[1].rung_attempts, 2u);
    EXPECT_EQ(h.exchange.seen[2].rung_attempts, 1u);

    const auto settles = h.settles();
    ASSERT_EQ(settles.size(), 2u);
    EXPECT_EQ(member(settles[0], "attempt_id"), R"("a1")");
    EXPECT_EQ(member(settles[0], "outcome"), R"("failed")");
    // The request goes on after this settlement, so it must not be closed here; only a failure
    // with no further attempt to come is sent with finalize true.
    EXPECT_EQ(member(settles[0], "finalize"), "false");
    EXPECT_EQ(member(settles[0], "opened"), "true");  // the provider had answered
    // The settlement separates the two texts: safe_message gets the general wording and
    // provider_detail keeps the adjusted original. The ask for the next attempt carries that
    // original as its safe_message.
    EXPECT_EQ(member(member(settles[0], "failure"), "safe_message"), "\"" + std::string(kMalformed) + "\"");
    EXPECT_EQ(member(member(settles[0], "failure"), "provider_detail"),
              R"("images response omitted its token usage on p0")");
    EXPECT_EQ(member(settles[1], "opened"), "false");
    EXPECT_TRUE(h.guard->armed);
    // The two failed attempts are settled, so the guard now holds only the passing one.
    EXPECT_EQ(h.guard->attempt_id, "a3");
}

// A budget of zero still allows the first attempt. The failure could be retried on either rung,
// but with the budget used up nobody is asked again. The settlement is final and the guard
// disarmed.
TEST(DirectLadder, ZeroBudgetsAllowOneAttempt) {
    Harness h;
    h.total = 0;
    h.same = 0;
    h.grants({grant("a1", 0)});
    h.exchange.script.push_back(fails(failure_of(FailureClass::transport, "conn reset", true, true)));
    auto got = h.run();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "all_routes_failed");
    EXPECT_EQ(h.starts().size(), 1u);
    ASSERT_EQ(h.settles().size(), 1u);
    EXPECT_EQ(member(h.settles()[0], "finalize"), "true");
    EXPECT_FALSE(h.guard->armed);
}

// An exhausted reply opens no attempt. The caller's error comes from the failure in the reply if
// there is one, then from the previous attempt if the rules allow that, and else from the general
// unavailable message.
TEST(DirectLadder, ExhaustedLadders) {
    struct Case {
        const char* name;
        bool fail_first;       // one failed attempt before the exhausted reply
        bool takes_previous;
        std::string reply;
        std::uint16_t status;
        std::string code;
        std::string message;
        bool known_unbilled;
    };
    // The failure's class sets the status: throttled gives 429 and timeout gives 503. The last two
    // rows differ only in takes_previous. With it the caller sees the earlier "stalled" timeout;
    // without it the general 502.
    const Case cases[] = {
        {"first reply, no failure", false, true, R"({"exhausted":true})", 502, "all_routes_failed",
         "all exact-model deployments are unavailable", false},
        {"the reply's failure and its unbilled mark", false, true,
         R"({"exhausted":true,"known_unbilled":true,"failure":{"failure_class":"throttled","safe_message":"slow"}})",
         429, "unavailable_route", "slow", true},
        {"after a failed attempt", true, true, R"({"exhausted":true})", 503, "deadline_exceeded", "stalled", false},
        {"after a failed attempt, previous not taken", true, false, R"({"exhausted":true})", 502,
         "all_routes_failed", "all exact-model deployments are unavailable", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.rules.exhausted_takes_previous = c.takes_previous;
        if (c.fail_first) {
            h.grants({grant("a1", 0)});
            // Not retryable on the same deployment but open to failover, so the ladder still asks
            // the control plane and gets the exhausted reply.
            h.exchange.script.push_back(fails(failure_of(FailureClass::timeout, "stalled", false, true)));
        }
        h.grants({c.reply});
        auto got = h.run();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().status_code, c.status);
        EXPECT_EQ(got.error().code, c.code);
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_EQ(got.error().known_unbilled, c.known_unbilled);
        EXPECT_EQ(h.settles().size(), c.fail_first ? 1u : 0u);  // the exhausted reply itself settles nothing
        EXPECT_TRUE(h.abandons().empty());
        EXPECT_FALSE(h.guard->armed);
    }
}

// What the ladder can do depends on how much of the grant is usable. Without both an id and a
// depth the request is abandoned. With both, but a depth outside the route, the attempt exists
// under its id and is settled as finally failed.
TEST(DirectLadder, BrokenGrantsEndInTheInternalError) {
    struct Case {
        const char* name;
        std::string reply;
        bool bind_budgets;
        bool abandons;  // else settles "failed" finally
        std::string contract_message;
    };
    const std::string attempt_contract(records::kAttemptContractFailed);
    const std::string decision_contract(records::kDecisionContractFailed);
    // The route has two rungs, so 0 and 1 are valid depths and 2 is the first one past the end.
    // The last row changes the wording and the budget rule to show that this check does not depend
    // on either.
    const Case cases[] = {
        {"not a record", "not json", false, true, attempt_contract},
        {"no attempt id", R"({"route_depth":0})", false, true, attempt_contract},
        {"no route depth", R"({"attempt_id":"a1"})", false, true, attempt_contract},
        {"depth past the route", grant("a1", 2), false, false, attempt_contract},
        {"past the route, decision wording", grant("a1", 2), true, false, decision_contract},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.rules.contract_message = c.contract_message;
        h.rules.budgets_bind_grants = c.bind_budgets;
        h.grants({c.reply});
        auto got = h.run();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().status_code, 500);
        EXPECT_EQ(got.error().code, "internal_error");
        // The grant is checked before the exchange is used, so no provider call is made for a
        // broken one.
        EXPECT_TRUE(h.exchange.seen.empty());
        EXPECT_FALSE(h.guard->armed);
        if (c.abandons) {
            ASSERT_EQ(h.abandons().size(), 1u);
            EXPECT_TRUE(h.settles().empty());
            // The contract wording goes to the control plane, while the caller's error carries the
            // internal_error code.
            EXPECT_EQ(member(member(h.abandons()[0], "failure"), "safe_message"), "\"" + c.contract_message + "\"");
        } else {
            ASSERT_EQ(h.settles().size(), 1u);
            EXPECT_TRUE(h.abandons().empty());
            EXPECT_EQ(member(h.settles()[0], "attempt_id"), R"("a1")");
            EXPECT_EQ(member(h.settles()[0], "finalize"), "true");
            EXPECT_EQ(member(member(h.settles()[0], "failure"), "safe_message"), "\"" + c.contract_message + "\"");
        }
    }
}

// With one attempt allowed on each rung, the first failure uses up rung 0, and a second grant for
// it exceeds the budget. Where budgets do not bind, the grant is run anyway. Where they do, it is
// treated as a broken contract and never reaches the exchange.
TEST(DirectLadder, GrantsPastABudgetBreakTheContractWhereBudgetsBind) {
    for (const bool bind : {false, true}) {
        SCOPED_TRACE(bind);
        Harness h;
        h.same = 1;
        h.rules.budgets_bind_grants = bind;
        // The transport failure may go on to rung 1; the control plane picks rung 0 again.
        h.grants({grant("a1", 0), grant("a2", 0)});
        h.exchange.script.push_back(fails(failure_of(FailureClass::transport, "conn reset", true, true)));
        // Taken only when budgets do not bind; otherwise it stays in the script.
        h.exchange.script.push_back(AttemptOutcome{});
        auto got = h.run();
        EXPECT_EQ(got.has_value(), !bind);
        EXPECT_EQ(h.exchange.seen.size(), bind ? 1u : 2u);
        if (bind) {
            // The first settlement is the provisional one for a1. The second closes the refused
            // grant a2 and the request with it.
            ASSERT_EQ(h.settles().size(), 2u);
            EXPECT_EQ(member(h.settles()[1], "attempt_id"), R"("a2")");
            EXPECT_EQ(member(h.settles()[1], "finalize"), "true");
            EXPECT_EQ(h.registry.open_retries.load(), 0u);  // nothing is counted for the refused grant
        }
    }
}

// How the request is closed depends on what was already sent. Before the first attempt there is
// nothing to settle or abandon. After a failed attempt, its settlement left the request open, so
// an abandon has to follow.
TEST(DirectLadder, AControlPlaneErrorOnStartAttempt) {
    PublicError refused = build_public_error(429, "quota", "over quota", "insufficient_quota");
    for (const bool after_attempt : {false, true}) {
        SCOPED_TRACE(after_attempt);
        Harness h;
        if (after_attempt) {
            h.grants({grant("a1", 0)});
            h.exchange.script.push_back(fails(build_malformed_response_failure("images response is not JSON"), true));
        }
        h.plane->script("start_attempt", {test_support::failure(refused)});
        auto got = h.run();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, "quota");  // passed on unchanged
        EXPECT_FALSE(h.guard->armed);
        if (!after_attempt) {
            EXPECT_TRUE(h.settles().empty());
            EXPECT_TRUE(h.abandons().empty());
        } else {
            // The provisional settlement already sent is followed by the request's ending.
            ASSERT_EQ(h.settles().size(), 1u);
            EXPECT_EQ(member(h.settles()[0], "finalize"), "false");
            // The abandon carries the last attempt's failure in a short form, with only the class
            // and the general message.
            ASSERT_EQ(h.abandons().size(), 1u);
            EXPECT_EQ(member(h.abandons()[0], "failure"),
                      R"({"failure_class":"malformed_response","safe_message":")" + std::string(kMalformed) + "\"}");
        }
    }
}

// The ladder does not ask for another attempt until the failed one is settled. When all tries
// fail, it stops with the settlement's error and leaves the guard armed with the prepared
// settlement, so the record of the attempt is not lost.
TEST(DirectLadder, ASettlementThatGivesUpEndsTheLadder) {
    Harness h;
    h.grants({grant("a1", 0)});
    h.exchange.script.push_back(fails(failure_of(FailureClass::transport, "conn reset", true, true)));
    // This answer holds for every settle call, so no try of the settlement can succeed.
    h.plane->answer("settle", test_support::internal_error());
    auto got = h.run();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "internal_error");
    EXPECT_EQ(h.settles().size(), 4u);  // every try of the one provisional settlement
    EXPECT_EQ(h.starts().size(), 1u);   // a later rung would have taken it; nobody is asked
    EXPECT_TRUE(h.guard->armed);        // the release sends the prepared settlement again
    EXPECT_TRUE(h.guard->prepared_settlement.has_value());
}

// The size limit keeps its own code for the caller, although the class alone would give
// all_routes_failed. In the settlement it is treated like other malformed responses: general
// message outside, the limit's text in provider_detail.
TEST(DirectLadder, TheResponseLimitEndsWithItsOwnError) {
    Harness h;
    // One attempt in all makes this failure the final one, so it becomes the caller's error.
    h.total = 1;
    h.grants({grant("a1", 0)});
    h.exchange.script.push_back(
        fails(build_failure(FailureClass::malformed_response, std::string(kOutputTooLargeMessage)), true));
    auto got = h.run();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status_code, 502);
    EXPECT_EQ(got.error().code, "provider_output_too_large");
    ASSERT_EQ(h.settles().size(), 1u);
    EXPECT_EQ(member(member(h.settles()[0], "failure"), "safe_message"), "\"" + std::string(kMalformed) + "\"");
    EXPECT_EQ(member(member(h.settles()[0], "failure"), "provider_detail"),
              "\"" + std::string(kOutputTooLargeMessage) + "\"");
}

// The result is the smaller of the given time and what is left until the deadline. A deadline
// already passed gives zero, not a negative duration, and the largest possible instant leaves the
// 5 seconds untouched.
TEST(DirectLadder, TimeLeftWithinTheDeadline) {
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(time_left_within(5s, now - 1s), 0ns);
    EXPECT_EQ(time_left_within(5s, Instant::max()), 5s);
    // An upper bound, not an exact value, because the clock has moved on since now was read.
    EXPECT_LE(time_left_within(5s, now + 1s), 1s);
}

}  // namespace
}  // namespace cvn::direct
