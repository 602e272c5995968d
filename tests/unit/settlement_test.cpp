// The request guard, the settlement operations and their delivery, against a stand-in control
// plane on real io_contexts: retries and give-ups, what a released guard owes, release without a
// runtime and at runtime shutdown, and a randomized run of many requests that are cancelled,
// disconnected and failed at random points.
#include "settlement.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "respond.hpp"
#include "support/fake_control_plane.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
namespace ev = cvn::events;
using namespace cvn::settlement;
using cvn::ControlPlaneReply;
using cvn::records::Failure;
using cvn::records::FailureClass;
using std::chrono::milliseconds;

using cvn::test_support::Call;
using cvn::test_support::FakeControlPlane;
using cvn::test_support::hang;
using cvn::test_support::internal_error;
using cvn::test_support::Reply;

// A fixed input-guardrail verdict.
class FixedVerdict final : public InputGuardrailStatus {
public:
    // The verdict is fixed at construction, so await_final completes without suspending and
    // ignores the control plane it is given. It returns a copy of the member, which means the same
    // status object can be asked more than once and gives the same answer.
    explicit FixedVerdict(InputGuardrailVerdict verdict) : verdict_(std::move(verdict)) {}
    asio::awaitable<InputGuardrailVerdict> await_final(std::shared_ptr<cvn::ControlPlane>) override {
        co_return verdict_;
    }

private:
    InputGuardrailVerdict verdict_;
};

// One entry per try: entry i is the wait before try i, so the leading zero makes the first try
// immediate and a full give-up costs 2 + 4 + 6 = 12 ms. Several tests script exactly four failures
// because this table has four entries; changing its length changes what those scripts mean.
constexpr RetryWaits kShortWaits = {milliseconds(0), milliseconds(2), milliseconds(4), milliseconds(6)};

// Member order matters. The io_context is declared last and so is destroyed first, while the
// metrics, the fake plane and the in-flight counter that suspended tasks may still use are alive.
// Guards opened in a test are declared after the harness, so they are released before any of this
// goes away.
struct Harness {
    cvn::metrics::GatewayMetrics registry{};
    std::shared_ptr<FakeControlPlane> plane = std::make_shared<FakeControlPlane>();
    InFlightCounter in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    asio::io_context ctx;

    // The link carries the address of this harness's registry, so neither it nor a guard opened
    // with it may outlive the harness. Tests that need another control plane or other waits take
    // this link and replace the single field.
    SettlementLink link() {
        SettlementLink l;
        l.control_plane = plane;
        l.retry_waits = kShortWaits;
        l.metrics = &registry;
        return l;
    }
    // The guard receives the executor of ctx, which does not run by itself. A settlement that
    // release hands to this executor therefore makes no progress until the test runs the context.
    RequestGuard open(std::string id = "req-1") {
        return open_request_guard(link(), in_flight, std::move(id), std::chrono::steady_clock::now(),
                                  ctx.get_executor());
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        return cvn::test_support::run(ctx, std::move(task));
    }
    // Releases the guard inside a handler of the runtime, then runs the runtime dry.
    std::uint64_t release_on_runtime(RequestGuard& guard) {
        // Read inside the handler, right after the guard's destructor. The handler occupies the
        // thread that runs the context, so a task spawned by the release has not finished at that
        // moment: 1 means a delivery is owed and pending, 0 means the release had nothing to send.
        std::uint64_t in_flight_after_release = 0;
        asio::post(ctx, [&] {
            {
                // Moving into a local puts the destructor at the closing brace of this inner
                // block, inside a running handler. Letting the caller's guard go out of scope in
                // the test body would take the path for threads without a runtime instead.
                RequestGuard released = std::move(guard);
            }
            in_flight_after_release = in_flight->load();
        });
        // An earlier run that ran out of work leaves the context stopped, and run() would then
        // return at once without executing the posted handler. The restart makes the helper usable
        // after any number of h.run calls.
        ctx.restart();
        ctx.run();
        return in_flight_after_release;
    }
    // The sum over all four outcome counters. Tests compare it with 1 to show that a request was
    // counted once in total, which a check of one counter would miss if a second outcome had been
    // added elsewhere.
    std::uint64_t outcomes() const {
        const auto& r = registry.requests;
        return r.completed.load() + r.incomplete.load() + r.failed.load() + r.cancelled.load();
    }
};

// A non-void function cannot use ASSERT, so a parse failure is recorded with the offending text
// and a default value is returned. The test goes on to fail its own comparisons instead of
// dereferencing an empty result.
cvn::json::Value parse(const std::string& text) {
    auto v = cvn::json::parse_json_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : cvn::json::Value();
}

// Returns the member as serialized JSON, so expected strings keep their quotes: for
// {"outcome":"failed"} the result is "failed" including the quotation marks. The text <absent>
// keeps a missing member apart from one that is present with the value null, a difference several
// settlement checks depend on.
std::string member_text(const std::string& text, std::string_view key) {
    const auto v = parse(text);
    const auto* m = v.find(key);
    return m ? cvn::json::serialize_json_value(*m) : "<absent>";
}

// Splits without the newline characters. Empty output gives an empty vector, not one empty line,
// so counting the result works for a silent run as well.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Matches the compact form "event":"name" with no space after the colon. The closing quote is part
// of the key, so an event whose name merely begins with the requested one is not found.
std::vector<std::string> lines_with(const std::string& out, std::string_view event) {
    std::vector<std::string> found;
    const std::string key = "\"event\":\"" + std::string(event) + "\"";
    for (auto& line : lines_of(out))
        if (line.find(key) != std::string::npos) found.push_back(line);
    return found;
}

// Sets just the id and the name and leaves the other members at their defaults, because the
// settlement checks look at tool names alone.
ev::CompletedToolCall named_call(std::string call_id, std::string name) {
    ev::CompletedToolCall call;
    call.call_id = std::move(call_id);
    call.name = std::move(name);
    return call;
}

Failure failure_of(FailureClass c, std::string message) { return cvn::build_failure(c, std::move(message)); }

// ---------------------------------------------------------------------------------------------
// Delivery

TEST(SendSettlementCall, RetriesOnTheScheduleThenGivesUpWithOneLine) {
    // The loop walks through every possible number of leading failures. With 2 failures there are
    // min(3, 4) = 3 tries, 2 retries and a delivery; with 4 there are min(5, 4) = 4 tries, 3
    // retries, no delivery and one give-up. Zero covers the plain first-try success.
    for (int failures = 0; failures <= 4; ++failures) {
        Harness h;
        std::vector<Reply> script(static_cast<std::size_t>(failures), internal_error());
        // Scripted replies are used up in order and later calls succeed, so a script of n errors
        // means the first n tries fail. With an empty script the first try gets through.
        h.plane->script_any(script);
        const std::string text = R"({"request_id":"r","attempt_id":"a","outcome":"failed","finalize":true})";
        // The give-up line goes to stderr while the call runs, so capturing has to begin before it
        // and end before any assertion prints.
        testing::internal::CaptureStderr();
        const bool delivered = h.run(send_settlement_call(h.link(), kSettleMethod, text));
        const std::string err = testing::internal::GetCapturedStderr();

        const int tries = std::min(failures + 1, 4);
        EXPECT_EQ(delivered, failures < 4) << failures;
        const auto calls = h.plane->calls();
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(tries)) << failures;
        for (const auto& c : calls) EXPECT_EQ(c.method, "settle");
        for (const auto& c : calls) EXPECT_EQ(c.text, text);
        // A lower bound only, since a timer may fire late on a busy machine but not early. Each
        // gap is compared with the wait of the later try: for i = 2 the third call must come at
        // least 4 ms after the second.
        for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].at - calls[i - 1].at, kShortWaits[i]) << i;
        EXPECT_EQ(h.registry.settlement_retries.load(), static_cast<std::uint64_t>(tries - 1)) << failures;
        EXPECT_EQ(h.registry.settlement_give_ups.load(), failures == 4 ? 1u : 0u);
        if (failures == 4) {
            EXPECT_EQ(err,
                      "cvn-gateway-native: {\"event\":\"settlement_give_up\",\"method\":\"settle\","
                      "\"request_id\":\"r\",\"attempt_id\":\"a\",\"outcome\":\"failed\"}\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // The loop above uses the short waits, so the default schedule is pinned here by value. A full
    // give-up on it waits 100 + 500 + 2000 = 2600 ms, which is why no test runs through it.
    EXPECT_EQ(kSettlementRetryWaits,
              (RetryWaits{milliseconds(0), milliseconds(100), milliseconds(500), milliseconds(2000)}));
}

// The give-up line has to be written whatever the undeliverable text looks like. Members are
// copied as JSON values and not turned into strings, so the number 7 stays 7 and an object outcome
// stays an object. Text that does not parse, or parses to an array, gives null for all three.
TEST(SendSettlementCall, GiveUpLineCopiesIdentityMembersOrNull) {
    struct Case {
        std::string_view method;
        std::string text;
        std::string tail;
    };
    const Case cases[] = {
        {kAbandonMethod, R"({"request_id":"r2","failure":{"failure_class":"cancelled","safe_message":"x"}})",
         R"("method":"abandon","request_id":"r2","attempt_id":null,"outcome":null})"},
        {kSettleMethod, "not json", R"("method":"settle","request_id":null,"attempt_id":null,"outcome":null})"},
        {kSettleMethod, R"(["r","a"])", R"("method":"settle","request_id":null,"attempt_id":null,"outcome":null})"},
        {kSettleMethod, R"({"outcome":{"k":[1,2.5]},"request_id":7})",
         R"("method":"settle","request_id":7,"attempt_id":null,"outcome":{"k":[1,2.5]}})"},
    };
    for (const auto& c : cases) {
        Harness h;
        // Four errors use up every try of the short schedule, so each case reaches the give-up
        // line; one error fewer would deliver the text and leave stderr empty.
        h.plane->script_any({internal_error(), internal_error(), internal_error(), internal_error()});
        testing::internal::CaptureStderr();
        EXPECT_FALSE(h.run(send_settlement_call(h.link(), c.method, c.text)));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "cvn-gateway-native: {\"event\":\"settlement_give_up\"," + c.tail + "\n");
    }
}

TEST(SendSettlementCall, WithoutAControlPlaneEveryTryFails) {
    Harness h;
    // The control plane pointer is left unset. Delivery must treat that as a failing try and end
    // in the ordinary give-up, with its line and its counter, and not dereference it.
    SettlementLink link;
    link.retry_waits = {milliseconds(0), milliseconds(0), milliseconds(0), milliseconds(0)};
    link.metrics = &h.registry;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(h.run(send_settlement_call(link, kAbandonMethod, "{}")));
    EXPECT_EQ(lines_with(testing::internal::GetCapturedStderr(), "settlement_give_up").size(), 1u);
    EXPECT_EQ(h.registry.settlement_retries.load(), 0u);  // zero waits are not retries
    EXPECT_EQ(h.registry.settlement_give_ups.load(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Guard metrics

TEST(RequestGuard, OutcomeIsCountedOncePerGuard) {
    using Step = std::function<void(RequestGuard&)>;
    // Each step is a small action on the guard so that a case can state an order of events. The
    // last boolean of finish_guard_metrics marks a cancelled request and overrides the outcome
    // next to it, which is why the cancelled step passes completed and still expects the cancelled
    // counter.
    const Step completed = [](RequestGuard& g) { finish_guard_metrics(g, SettleOutcome::completed, false); };
    const Step incomplete = [](RequestGuard& g) { finish_guard_metrics(g, SettleOutcome::incomplete, false); };
    const Step failed = [](RequestGuard& g) { finish_guard_metrics(g, SettleOutcome::failed, false); };
    const Step cancelled = [](RequestGuard& g) { finish_guard_metrics(g, SettleOutcome::completed, true); };
    const Step disarm = [](RequestGuard& g) { disarm_request_guard(g); };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::array<std::uint64_t, 4> counts;  // completed, incomplete, failed, cancelled
    };
    // The first counted outcome wins and later ones add nothing. Disarming is itself a last
    // resort: on a guard with no outcome yet it counts failed, so disarm followed by completed
    // gives one failed request and no completed one.
    const Case cases[] = {
        {"finish then disarm", {completed, disarm}, {1, 0, 0, 0}},
        {"disarm first counts failed", {disarm, completed}, {0, 0, 1, 0}},
        {"incomplete", {incomplete, incomplete}, {0, 1, 0, 0}},
        {"failed", {failed, completed}, {0, 0, 1, 0}},
        {"cancelled flag wins", {cancelled, completed}, {0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        // A new harness per case starts every counter at zero, so the exact comparisons below need
        // no differences between before and after.
        Harness h;
        {
            RequestGuard guard = h.open();
            EXPECT_EQ(h.registry.served_requests.load(), 1u);
            EXPECT_EQ(h.registry.active_requests.load(), 1u);
            for (const auto& step : c.steps) step(guard);
            disarm_request_guard(guard);  // after a counted outcome it counts nothing
        }
        const auto& r = h.registry.requests;
        EXPECT_EQ((std::array<std::uint64_t, 4>{r.completed.load(), r.incomplete.load(), r.failed.load(),
                                                r.cancelled.load()}),
                  c.counts)
            << c.name;
        EXPECT_EQ(h.registry.active_requests.load(), 0u) << c.name;
        // The duration sample and the drop of the active gauge belong to the single counted
        // outcome. Repeated finish and disarm steps must not add a second sample or take the gauge
        // below zero.
        EXPECT_EQ(h.registry.request_duration_ms.count.load(), 1u) << c.name;
        // The guard left its scope disarmed, and a disarmed guard sends nothing on release, even
        // though no settlement was made for the request.
        EXPECT_TRUE(h.plane->calls().empty()) << c.name;
    }
}

// Separates what belongs to an attempt from what belongs to the request. The test fills both kinds
// of field, starts a second attempt and checks that the attempt's are reset while the search
// counters, the verdict, the armed state and the finished metrics survive.
TEST(RequestGuard, NewAttemptClearsTheAttemptFactsOnly) {
    Harness h;
    RequestGuard guard = h.open();
    guard.web_search_requests = 2;
    guard.tool_search_requests = 3;
    guard.input_guardrail_status = std::make_shared<FixedVerdict>(InputGuardrailPassed{});
    start_guard_attempt(guard, "a1");
    auto first_meter = guard.meter;
    guard.opened = guard.dispatched = true;
    guard.prepared_settlement = "{}";
    guard.first_token_at = std::chrono::system_clock::now();
    guard.rate_limit_headers = cvn::json::Object{{"x-ratelimit", "1"}};
    guard.upstream_provider = "p";
    // Finishing the metrics between the attempts lets the check below show that a new attempt does
    // not reopen them. If it did, one request could be counted twice.
    finish_guard_metrics(guard, SettleOutcome::completed, false);

    start_guard_attempt(guard, "a2");
    EXPECT_EQ(guard.attempt_id, "a2");
    EXPECT_NE(guard.meter, first_meter);
    EXPECT_FALSE(guard.opened || guard.dispatched);
    EXPECT_FALSE(guard.prepared_settlement || guard.first_token_at || guard.rate_limit_headers ||
                 guard.upstream_provider);
    EXPECT_TRUE(guard.armed && guard.metrics_finished && guard.input_guardrail_status);
    EXPECT_EQ(guard.web_search_requests, 2u);
    EXPECT_EQ(guard.tool_search_requests, 3u);
    // Without this the guard would go out of scope armed with an open attempt, and its release
    // would deliver a settlement this test does not look at.
    disarm_request_guard(guard);
}

// ---------------------------------------------------------------------------------------------
// Release

TEST(RequestGuardRelease, SendsWhatTheStateOwesFromADetachedTask) {
    const Failure malformed = failure_of(FailureClass::malformed_response, "frame 3 was not JSON");
    // The table maps the guard's state at release to the call it owes. A case without a method
    // expects silence, and its check_text is empty and is not called.
    struct Case {
        const char* name;
        std::function<void(RequestGuard&)> prepare;
        std::optional<std::string> method;  // none: nothing sent
        std::function<void(const std::string&)> check_text;
        std::array<std::uint64_t, 4> counts;  // completed, incomplete, failed, cancelled
    };
    const Case cases[] = {
        {"disarmed", [](RequestGuard& g) { disarm_request_guard(g); }, std::nullopt, nullptr, {0, 0, 1, 0}},
        {"armed without attempt",
         [](RequestGuard&) {},
         "abandon",
         [](const std::string& t) {
             // With no attempt there is nothing to settle, so the request is abandoned. The
             // failure in an abandon carries just the class and the message, without the null
             // members that a settlement's failure object has.
             EXPECT_EQ(t, R"({"request_id":"req-1","failure":{"failure_class":"cancelled",)"
                          R"("safe_message":"gateway request was cancelled"}})");
         },
         {0, 0, 0, 1}},
        {"prepared final text goes out unchanged",
         [](RequestGuard& g) {
             // Builds the state left by a settlement whose metrics are counted and whose text is
             // ready but not confirmed. The release must send that text byte for byte; the extra
             // member "x":1 would vanish if it were built anew, and it also marks this case for
             // the log checks below.
             start_guard_attempt(g, "a1");
             finish_guard_metrics(g, SettleOutcome::completed, false);
             g.prepared_settlement = R"({"request_id":"req-1","finalize":true,"x":1})";
         },
         "settle",
         [](const std::string& t) { EXPECT_EQ(t, R"({"request_id":"req-1","finalize":true,"x":1})"); },
         {1, 0, 0, 0}},
        {"attempt with a failed terminal",
         [&](RequestGuard& g) {
             // The provider's own failure was metered before the task went away, so it decides the
             // settlement in place of the cancelled default. As the attempt has a terminal, its
             // usage is not marked incomplete and the partial text is left out.
             start_guard_attempt(g, "a1");
             g.opened = g.dispatched = true;
             g.meter->meter_event(ev::TextDelta{"partial"});
             g.meter->meter_event(ev::Failed{malformed});
         },
         "settle",
         [](const std::string& t) {
             EXPECT_EQ(member_text(t, "outcome"), "\"failed\"");
             EXPECT_EQ(member_text(t, "failure"),
                       R"({"failure_class":"malformed_response","safe_message":"provider returned a malformed )"
                       R"(response; retry the request","provider_detail":"frame 3 was not JSON",)"
                       R"("refusal_reason":null,"customer_owned":false,"retry_after_seconds":null})");
             EXPECT_EQ(member_text(t, "finalize"), "true");
             EXPECT_EQ(member_text(t, "usage_incomplete_due_to_disconnect"), "false");
             EXPECT_EQ(member_text(t, "streamed_output"), "<absent>");
         },
         {0, 0, 1, 0}},
        {"dispatched attempt without terminal",
         [](RequestGuard& g) {
             // The provider was asked and no terminal came back, so the release settles as
             // cancelled and sends along what had been streamed, for use where the final usage is
             // missing. Tool names come from the meter, the search count and the provider's name
             // from the guard.
             start_guard_attempt(g, "a1");
             g.dispatched = true;
             g.upstream_provider = "acme";
             g.web_search_requests = 2;
             g.meter->meter_event(ev::TextDelta{"hel"});
             g.meter->meter_event(ev::ToolCallCompleted{0, named_call("c", "lookup")});
         },
         "settle",
         [](const std::string& t) {
             EXPECT_EQ(member_text(t, "attempt_id"), "\"a1\"");
             EXPECT_EQ(member_text(t, "failure"),
                       R"({"failure_class":"cancelled","safe_message":"gateway request was cancelled",)"
                       R"("provider_detail":null,"refusal_reason":null,"customer_owned":false,)"
                       R"("retry_after_seconds":null})");
             EXPECT_EQ(member_text(t, "tool_names"), R"(["lookup"])");
             EXPECT_EQ(member_text(t, "web_search_requests"), "2");
             EXPECT_EQ(member_text(t, "upstream_provider"), "\"acme\"");
             EXPECT_EQ(member_text(t, "streamed_output"),
                       R"({"text":"hel","reasoning":"","text_overflow_chars":0,"reasoning_overflow_chars":0,)"
                       R"("images":0})");
         },
         {0, 0, 0, 1}},
        {"attempt that completed before the task went away",
         [](RequestGuard& g) {
             // A paused turn counts as a successful terminal. The release then reports completed
             // with a null failure although the task disappeared before it could settle, and the
             // completed counter goes up, not the cancelled one.
             start_guard_attempt(g, "a1");
             g.dispatched = true;
             g.meter->meter_event(ev::PausedTurn{});
         },
         "settle",
         [](const std::string& t) {
             EXPECT_EQ(member_text(t, "outcome"), "\"completed\"");
             EXPECT_EQ(member_text(t, "failure"), "null");
         },
         {1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Harness h;
        RequestGuard guard = h.open();
        c.prepare(guard);
        testing::internal::CaptureStderr();
        const std::uint64_t in_flight_at_release = h.release_on_runtime(guard);
        const std::string err = testing::internal::GetCapturedStderr();

        const auto calls = h.plane->calls();
        // A release that owes a call must raise the in-flight counter before it returns, so that
        // someone waiting for it to reach zero sees the pending delivery. Once the context has run
        // dry it is back at zero.
        EXPECT_EQ(in_flight_at_release, c.method ? 1u : 0u) << c.name;
        EXPECT_EQ(h.in_flight->load(), 0u) << c.name;
        ASSERT_EQ(calls.size(), c.method ? 1u : 0u) << c.name;
        if (c.method) {
            EXPECT_EQ(calls[0].method, *c.method) << c.name;
            c.check_text(calls[0].text);
        }
        const auto& r = h.registry.requests;
        EXPECT_EQ((std::array<std::uint64_t, 4>{r.completed.load(), r.incomplete.load(), r.failed.load(),
                                                r.cancelled.load()}),
                  c.counts)
            << c.name;
        EXPECT_EQ(h.registry.active_requests.load(), 0u) << c.name;
        // True when the release built the settlement itself, as opposed to sending a prepared one,
        // which is recognized by its "x":1 marker. Only a fresh settlement writes the two stream
        // lines; an abandon and a prepared text write neither.
        const bool fresh_settlement =
            c.method == "settle" && !calls.empty() && calls[0].text.find("\"x\":1") == std::string::npos;
        EXPECT_EQ(lines_with(err, "stream_meter_at_cancel").size(), fresh_settlement ? 1u : 0u) << c.name;
        EXPECT_EQ(lines_with(err, "stream_delivery_end").size(), fresh_settlement ? 1u : 0u) << c.name;
    }
}

// Pins both log lines in full, because whoever reads them depends on the exact member names. The
// ids differ from the defaults of the other tests to show that they come from this guard and this
// attempt.
TEST(RequestGuardRelease, StreamMeterLineDescribesTheCutOffAttempt) {
    Harness h;
    RequestGuard guard = h.open("req-7");
    start_guard_attempt(guard, "att-2");
    ev::TokenUsage usage;
    usage.input_tokens = 11;
    usage.output_tokens = 4;
    guard.meter->meter_event(ev::Usage{usage});
    // Streamed text is counted in code points: the two accented letters take two bytes each in
    // UTF-8, and the line must still report 4, not 6. The reasoning text "hmm" is counted
    // separately as 3.
    guard.meter->meter_event(ev::TextDelta{"d\xc3\xa9j\xc3\xa0"});  // 4 characters, 6 bytes
    guard.meter->meter_event(ev::ThinkingDelta{0, "hmm"});
    guard.meter->meter_event(ev::Completed{});
    testing::internal::CaptureStderr();
    h.release_on_runtime(guard);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "stream_meter_at_cancel"),
              std::vector<std::string>{
                  R"(cvn-gateway-native: {"event":"stream_meter_at_cancel","request_id":"req-7","attempt_id":"att-2",)"
                  R"("provider_terminal_observed":true,"usage_final":true,"input_tokens":11,"output_tokens":4,)"
                  R"("streamed_text_chars":4,"streamed_reasoning_chars":3})"});
    EXPECT_EQ(lines_with(err, "stream_delivery_end"),
              std::vector<std::string>{R"(cvn-gateway-native: {"event":"stream_delivery_end","request_id":"req-7",)"
                                       R"("reason":"handler_cancelled"})"});
}

// Nobody runs the harness's context here, so a task spawned on it would wait forever. The release
// has to deliver on the calling thread and return afterwards, which is why the calls can be
// checked as soon as the scope ends.
TEST(RequestGuardRelease, WithoutARuntimeOnThisThreadItIsDeliveredBeforeReturning) {
    Harness h;  // its io_context is not running anywhere
    {
        RequestGuard guard = h.open();
        start_guard_attempt(guard, "a1");
        // Capturing starts inside the scope and stops after it, so it covers what the destructor
        // writes at the closing brace. The text is then discarded, since other tests check it.
        testing::internal::CaptureStderr();
    }
    (void)testing::internal::GetCapturedStderr();
    const auto calls = h.plane->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "settle");
    EXPECT_EQ(h.in_flight->load(), 0u);
    EXPECT_EQ(h.registry.requests.cancelled.load(), 1u);

    // Also from a thread that runs a different runtime.
    Harness other;
    // This thread does run a context, but not the one the guard was opened with. Being inside some
    // handler is therefore not enough: the release has to see that its own executor is idle and
    // deliver before the destructor returns.
    asio::io_context unrelated;
    std::thread t([&] {
        asio::post(unrelated, [&] { RequestGuard g = other.open(); });
        unrelated.run();
    });
    // The join both guarantees that the release has happened and orders its writes before the
    // reads below.
    t.join();
    ASSERT_EQ(other.plane->calls().size(), 1u);
    EXPECT_EQ(other.plane->calls()[0].method, "abandon");
}

// The guard is taken by value, so it lives in the coroutine frame and is released when that frame
// is destroyed. The timer has no reachable expiry, which leaves cancellation or the destruction of
// the context as the ways out.
asio::awaitable<void> hold_until_cancelled(RequestGuard guard) {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    (void)guard;
}

TEST(RequestGuardRelease, RuntimeShutdownNeverDropsASettlement) {
    // A task suspended with its armed guard when the runtime is destroyed.
    {
        Harness h;
        // Held by pointer so that the test can destroy the runtime at a chosen moment while the
        // harness, its metrics and its plane stay alive to receive and record the call.
        auto ctx = std::make_unique<asio::io_context>();
        auto guard =
            open_request_guard(h.link(), h.in_flight, "req-s1", std::chrono::steady_clock::now(), ctx->get_executor());
        asio::co_spawn(*ctx, hold_until_cancelled(std::move(guard)), asio::detached);
        // A brief run is enough to start the coroutine and leave it suspended on its timer. The
        // empty call list then shows that a later call comes from the destruction and not from the
        // task.
        ctx->run_for(milliseconds(1));
        EXPECT_TRUE(h.plane->calls().empty());
        // Destroying the context destroys the suspended frame and with it the armed guard. There
        // is no runtime left to take over the delivery, so it must be complete when reset returns.
        ctx.reset();
        const auto calls = h.plane->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "abandon");
        EXPECT_EQ(h.in_flight->load(), 0u);
    }
    // A detached settlement spawned as the runtime stops, never run by it.
    {
        Harness h;
        auto ctx = std::make_unique<asio::io_context>();
        // On a strand this handler is not running on, so the spawned task waits in the queue.
        std::optional<RequestGuard> guard = open_request_guard(
            h.link(), h.in_flight, "req-s2", std::chrono::steady_clock::now(), asio::make_strand(*ctx));
        std::uint64_t in_flight_after_release = 0;
        asio::post(*ctx, [&] {
            // Releasing inside the handler spawns the delivery, and the stop that follows keeps
            // the queued task from starting. The counter is 1 at this point with no call made, so
            // the settlement exists only as an unstarted task that the destruction of the context
            // has to turn into a delivery.
            guard.reset();
            in_flight_after_release = h.in_flight->load();
            ctx->stop();
        });
        ctx->run();
        EXPECT_EQ(in_flight_after_release, 1u);
        EXPECT_TRUE(h.plane->calls().empty());
        ctx.reset();
        ASSERT_EQ(h.plane->calls().size(), 1u);
        EXPECT_EQ(h.plane->calls()[0].method, "abandon");
        EXPECT_EQ(h.in_flight->load(), 0u);
    }
    // A detached settlement cut off inside a call whose fate is unknown names the request.
    {
        Harness h;
        h.plane->script_any({hang()});
        auto ctx = std::make_unique<asio::io_context>();
        std::optional<RequestGuard> guard =
            open_request_guard(h.link(), h.in_flight, "req-s3", std::chrono::steady_clock::now(), ctx->get_executor());
        asio::post(*ctx, [&] { guard.reset(); });
        // Long enough for the spawned abandon to reach the control plane, where the scripted hang
        // keeps it waiting. The destruction below then interrupts a call that has already been
        // handed over.
        ctx->run_for(milliseconds(5));
        ASSERT_EQ(h.plane->calls().size(), 1u);
        testing::internal::CaptureStderr();
        // The call may or may not have taken effect, so it is not repeated; the line on stderr
        // names the request so that it can be looked up. This differs from the unstarted delivery
        // above, which is known not to have been sent.
        ctx.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "cvn-gateway-native: {\"event\":\"settlement_interrupted\",\"method\":\"abandon\","
                  "\"request_id\":\"req-s3\",\"attempt_id\":null,\"outcome\":null}\n");
        EXPECT_EQ(h.plane->calls().size(), 1u);  // not sent twice
        EXPECT_EQ(h.in_flight->load(), 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// settle_request

TEST(SettleRequest, SendsNothingWithoutADutyOrAnAttempt) {
    Harness h;
    RequestGuard guard = h.open();
    EXPECT_TRUE(
        h.run(settle_request(guard, SettleOutcome::completed, std::nullopt, std::nullopt, {}, Finality::final)));
    EXPECT_TRUE(guard.armed);  // no attempt: stays armed
    guard.input_guardrail_status = std::make_shared<FixedVerdict>(failure_of(FailureClass::guardrail, "blocked"));
    EXPECT_TRUE(
        h.run(settle_request(guard, SettleOutcome::completed, std::nullopt, std::nullopt, {}, Finality::provisional)));
    EXPECT_TRUE(guard.armed);  // the gate failure is discarded without an attempt
    EXPECT_FALSE(guard.metrics_finished);
    // The order gives the guard an attempt but no duty. It shows that the armed flag is enough to
    // silence a settlement even when there is something it could describe.
    start_guard_attempt(guard, "a1");
    disarm_request_guard(guard);
    EXPECT_TRUE(
        h.run(settle_request(guard, SettleOutcome::completed, std::nullopt, std::nullopt, {}, Finality::final)));
    EXPECT_TRUE(h.plane->calls().empty());
}

// A final settlement is the request's last word even when it cannot be delivered. The guard is
// disarmed and its prepared text dropped, so the release does not start another four tries; the
// give-up line is what remains of the settlement.
TEST(SettleRequest, FinalSettlementDisarmsEvenWhenEveryTryFails) {
    Harness h;
    h.plane->script_any({internal_error(), internal_error(), internal_error(), internal_error()});
    RequestGuard guard = h.open("req-f");
    start_guard_attempt(guard, "att-f");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(
        h.run(settle_request(guard, SettleOutcome::incomplete, std::nullopt, std::nullopt, {}, Finality::final)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(guard.armed);
    // Both are cleared although delivery failed. If the prepared text were kept, as it is after a
    // failed provisional settlement, the release would have something to send again.
    EXPECT_FALSE(guard.prepared_settlement || guard.attempt_id);
    EXPECT_EQ(err,
              "cvn-gateway-native: {\"event\":\"settlement_give_up\",\"method\":\"settle\","
              "\"request_id\":\"req-f\",\"attempt_id\":\"att-f\",\"outcome\":\"incomplete\"}\n");
    EXPECT_EQ(h.registry.requests.incomplete.load(), 1u);
    EXPECT_EQ(h.release_on_runtime(guard), 0u);
    // The four calls are the tries of the settlement itself; the release in between added none.
    EXPECT_EQ(h.plane->calls().size(), 4u);
}

TEST(SettleRequest, NonFinalSettlementKeepsTheRequestOpen) {
    // Delivered: the attempt is done with, the request still owes its final word.
    Harness h;
    RequestGuard guard = h.open();
    start_guard_attempt(guard, "a1");
    guard.opened = true;
    const Failure transport = failure_of(FailureClass::transport, "reset");
    // A provisional settlement closes the attempt and leaves the request armed and uncounted,
    // because another attempt may follow and decide how the request ends.
    EXPECT_TRUE(
        h.run(settle_request(guard, SettleOutcome::failed, transport, std::nullopt, {"t"}, Finality::provisional)));
    EXPECT_TRUE(guard.armed);
    EXPECT_FALSE(guard.attempt_id || guard.prepared_settlement || guard.opened);
    EXPECT_EQ(h.outcomes(), 0u);
    EXPECT_EQ(member_text(h.plane->calls().at(0).text, "finalize"), "false");

    // Undelivered: the text stays prepared and the release sends it as the final word.
    h.plane->script_any({internal_error(), internal_error(), internal_error(), internal_error()});
    start_guard_attempt(guard, "a2");
    guard.tool_search_requests = 2;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(
        h.run(settle_request(guard, SettleOutcome::failed, transport, std::nullopt, {"t"}, Finality::provisional)));
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(guard.prepared_settlement);
    const std::string prepared = *guard.prepared_settlement;
    EXPECT_EQ(member_text(prepared, "finalize"), "false");
    // The undelivered provisional text becomes the final word when the guard goes, since no
    // further attempt will supply one. One delivery is in flight after the release.
    EXPECT_EQ(h.release_on_runtime(guard), 1u);
    const auto calls = h.plane->calls();
    // One call for the first attempt, four failed tries for the second and one from the release,
    // so the release's text is at index 5.
    ASSERT_EQ(calls.size(), 6u);
    std::string expected = prepared;
    // The release may differ from the prepared text in two places only. The 16 characters of
    // "finalize":false are replaced by the true form, and the request's tool search count is
    // inserted ahead of service_tier, because a provisional text leaves it out. Everything else
    // must stay byte for byte the same.
    expected.replace(expected.find("\"finalize\":false"), 16, "\"finalize\":true");
    expected.replace(expected.find(",\"service_tier\""), 0, ",\"tool_search_requests\":2");
    EXPECT_EQ(calls[5].text, expected);
    EXPECT_EQ(h.registry.requests.failed.load(), 1u);
    EXPECT_EQ(h.registry.active_requests.load(), 0u);
}

TEST(SettleRequest, TakesMeterFactsAndFallsBackToTheCallers) {
    Harness h;
    RequestGuard guard = h.open();
    start_guard_attempt(guard, "a1");
    // 1,000,123 ms after the epoch is 1000.123 seconds, or 16 minutes and 40.123 seconds, which
    // gives 00:16:40.123 in the settled text. The odd milliseconds show that they are not rounded
    // away.
    const WallTime first = WallTime(std::chrono::milliseconds(1'000'123));
    guard.meter->set_first_output_at(first);
    ev::TokenUsage metered;
    metered.input_tokens = 1;
    metered.output_tokens = 2;
    guard.meter->meter_event(ev::Usage{metered});
    // The caller's figures differ from the metered ones in both fields, so the settled 1 and 2 can
    // only have come from the meter. A caller's usage is a fallback for the whole object, as the
    // second half of the test shows.
    ev::TokenUsage callers;
    callers.input_tokens = 50;
    callers.output_tokens = 60;
    Failure throttled = failure_of(FailureClass::throttled, "slow down");
    // The guard holds no headers of its own here, so those attached to the failure are settled. In
    // the second half the guard has some and the same failure's headers are ignored.
    throttled.rate_limit_headers = cvn::json::Object{{"retry-after", "3"}};
    EXPECT_TRUE(h.run(settle_request(guard, SettleOutcome::failed, throttled, callers, {"a", "b"}, Finality::final)));
    const std::string text = h.plane->calls().at(0).text;
    EXPECT_EQ(member_text(text, "usage"),
              R"({"input_tokens":1,"output_tokens":2,"cached_input_tokens":null,"cache_creation_input_tokens":null,)"
              R"("cache_creation_1h_input_tokens":null,"reasoning_tokens":null})");
    EXPECT_EQ(member_text(text, "first_token_at"), "\"1970-01-01T00:16:40.123+00:00\"");
    EXPECT_EQ(member_text(text, "rate_limit_headers"), R"({"retry-after":"3"})");
    EXPECT_EQ(member_text(text, "tool_names"), R"(["a","b"])");
    EXPECT_EQ(member_text(text, "service_tier"), R"({"served":null,"resolution":"missing"})");
    EXPECT_EQ(guard.first_token_at, first);

    // The attempt's own headers win over the failure's; the caller's usage fills an empty meter.
    Harness h2;
    RequestGuard g2 = h2.open();
    start_guard_attempt(g2, "a1");
    g2.rate_limit_headers = cvn::json::Object{{"x-remaining", 0}};
    EXPECT_TRUE(h2.run(settle_request(g2, SettleOutcome::completed, throttled, callers, {}, Finality::final)));
    const std::string t2 = h2.plane->calls().at(0).text;
    EXPECT_EQ(member_text(t2, "rate_limit_headers"), R"({"x-remaining":0})");
    EXPECT_TRUE(member_text(t2, "usage").starts_with(R"({"input_tokens":50,"output_tokens":60,)"));
    EXPECT_EQ(member_text(t2, "first_token_at"), "null");
}

// The input verdict is awaited before a settlement is sent and can overrule what the caller asked
// for. Every case requests a provisional incomplete; a verdict other than passed turns that into a
// final failed settlement.
TEST(SettleRequest, InputVerdictCanTurnAnySettlementIntoAFinalFailure) {
    Failure malformed = failure_of(FailureClass::malformed_response, "broken frame");
    const Failure blocked = failure_of(FailureClass::guardrail, "blocked");
    const Failure cancelled_verdict = failure_of(FailureClass::cancelled, "client left");
    struct Case {
        const char* name;
        InputGuardrailVerdict verdict;
        bool failed_terminal;
        // Compared as a prefix, so a case states the members that distinguish it and leaves out
        // the rest of the failure object.
        std::string failure_prefix;  // start of the settled failure object
        std::string outcome;
        std::array<std::uint64_t, 4> counts;
    };
    // The settled failure and the metric follow different sources. A guardrail refusal without a
    // terminal is settled with the cancelled class but counted as failed, since the counter goes
    // by the verdict's class; a verdict of class cancelled counts as cancelled. If the provider
    // had already failed, its failure is the one settled.
    const Case cases[] = {
        {"passed keeps the caller's", InputGuardrailPassed{}, false, "null", "\"incomplete\"", {0, 1, 0, 0}},
        {"refused without terminal",
         blocked,
         false,
         R"({"failure_class":"cancelled","safe_message":"Generation cancelled before input approval.")",
         "\"failed\"",
         {0, 0, 1, 0}},
        {"refused with cancelled class counts cancelled",
         cancelled_verdict,
         false,
         R"({"failure_class":"cancelled","safe_message":"Generation cancelled before input approval.")",
         "\"failed\"",
         {0, 0, 0, 1}},
        {"unavailable",
         InputGuardrailUnavailable{},
         false,
         R"({"failure_class":"cancelled","safe_message":"Generation cancelled before input approval.")",
         "\"failed\"",
         {0, 0, 1, 0}},
        {"refused after a failed terminal",
         blocked,
         true,
         R"({"failure_class":"malformed_response","safe_message":"provider returned a malformed response; )"
         R"(retry the request","provider_detail":"broken frame")",
         "\"failed\"",
         {0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        Harness h;
        RequestGuard guard = h.open();
        guard.input_guardrail_status = std::make_shared<FixedVerdict>(c.verdict);
        start_guard_attempt(guard, "a1");
        guard.dispatched = true;
        if (c.failed_terminal) guard.meter->meter_event(ev::Failed{malformed});
        testing::internal::CaptureStderr();
        (void)h.run(
            settle_request(guard, SettleOutcome::incomplete, std::nullopt, std::nullopt, {}, Finality::provisional));
        (void)testing::internal::GetCapturedStderr();
        ASSERT_EQ(h.plane->calls().size(), 1u) << c.name;
        const std::string text = h.plane->calls()[0].text;
        EXPECT_EQ(member_text(text, "failure").substr(0, c.failure_prefix.size()), c.failure_prefix) << c.name;
        EXPECT_EQ(member_text(text, "outcome"), c.outcome) << c.name;
        const bool gated = !std::holds_alternative<InputGuardrailPassed>(c.verdict);
        EXPECT_EQ(member_text(text, "finalize"), gated ? "true" : "false") << c.name;
        EXPECT_EQ(guard.armed, !gated) << c.name;
        // The passed case stays armed after its provisional settlement and would owe another call
        // on release. A provisional settlement counts no outcome, so the counters are compared for
        // the gated cases alone.
        if (!gated) disarm_request_guard(guard);
        const auto& r = h.registry.requests;
        if (gated) {
            EXPECT_EQ((std::array<std::uint64_t, 4>{r.completed.load(), r.incomplete.load(), r.failed.load(),
                                                    r.cancelled.load()}),
                      c.counts)
                << c.name;
        }
    }
}

// Usage counts as cut short when three things hold together: the provider was asked, no terminal
// arrived and the failure is a cancellation. The first case has all three and each of the others
// breaks exactly one. A timeout, for example, leaves the flag false.
TEST(SettleRequest, UsageIncompleteOnlyForADispatchedUnfinishedCancelledAttempt) {
    struct Case {
        bool dispatched;
        bool terminal;
        FailureClass failure_class;
        bool expected;
    };
    const Case cases[] = {
        {true, false, FailureClass::cancelled, true},
        {false, false, FailureClass::cancelled, false},
        {true, true, FailureClass::cancelled, false},
        {true, false, FailureClass::timeout, false},
    };
    for (const auto& c : cases) {
        Harness h;
        RequestGuard guard = h.open();
        start_guard_attempt(guard, "a1");
        guard.dispatched = c.dispatched;
        // Gives every case some streamed reasoning, so a missing streamed_output in the settlement
        // results from the rule and not from having nothing to report.
        guard.meter->meter_event(ev::ReasoningTextDelta{"why"});
        if (c.terminal) guard.meter->meter_event(ev::Incomplete{});
        (void)h.run(settle_request(guard, SettleOutcome::failed, failure_of(c.failure_class, "x"), std::nullopt, {},
                                   Finality::final));
        const std::string text = h.plane->calls().at(0).text;
        EXPECT_EQ(member_text(text, "dispatched"), c.dispatched ? "true" : "false");
        EXPECT_EQ(member_text(text, "usage_incomplete_due_to_disconnect"), c.expected ? "true" : "false");
        // The streamed output travels with the flag: both are there or neither is, so the text is
        // not sent when the usage is considered complete.
        EXPECT_EQ(member_text(text, "streamed_output") != "<absent>", c.expected);
    }
}

// Takes the guard by value so that cancelling the task destroys it while the settlement is under
// way. With a reference the guard would outlive the task and its release could not be observed
// here.
asio::awaitable<void> settle_in_task(RequestGuard guard) {
    (void)co_await settle_request(guard, SettleOutcome::completed, std::nullopt, std::nullopt, {}, Finality::final);
}

TEST(SettleRequest, CancelledMidCallHandsTheSameTextToTheRelease) {
    Harness h;
    // A single scripted hang: the task's own call waits on it until it is cancelled, and the call
    // made by the release is answered.
    h.plane->script_any({hang()});
    RequestGuard guard = h.open();
    start_guard_attempt(guard, "a1");
    asio::cancellation_signal cancel;
    // The slot connects the test's signal to the whole coroutine, and the empty completion handler
    // swallows the cancellation error that ends it.
    asio::co_spawn(h.ctx, settle_in_task(std::move(guard)),
                   asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    h.ctx.run_for(milliseconds(2));
    ASSERT_EQ(h.plane->calls().size(), 1u);
    // Emitted from a handler of the context, so it runs on the thread that drives the coroutine
    // and the release finds itself inside its own runtime.
    asio::post(h.ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
    h.ctx.restart();
    h.ctx.run();
    const auto calls = h.plane->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].method, "settle");
    // Identical text matters because the first call may have taken effect before it was cut off.
    // The repeat then states the same ending instead of a second, different one, for instance a
    // cancellation.
    EXPECT_EQ(calls[1].text, calls[0].text);
    EXPECT_EQ(h.registry.requests.completed.load(), 1u);  // counted once, before the call
    EXPECT_EQ(h.outcomes(), 1u);
    EXPECT_EQ(h.in_flight->load(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Cancelled and abandoned requests

TEST(SettleCancelledRequest, SettlesTheAttemptOrAbandons) {
    {
        Harness h;
        RequestGuard guard = h.open();
        start_guard_attempt(guard, "a1");
        guard.meter->meter_event(ev::TextDelta{"x"});
        // The meter has seen text but no usage and no tools, so both come from the caller. Input
        // tokens were not given and appear as null, not as zero.
        ev::TokenUsage fallback;
        fallback.output_tokens = 9;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(h.run(settle_cancelled_request(guard, {"fallback_tool"}, fallback)));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines_with(err, "stream_meter_at_cancel").size(), 1u);
        const std::string text = h.plane->calls().at(0).text;
        EXPECT_EQ(member_text(text, "tool_names"), R"(["fallback_tool"])");
        EXPECT_TRUE(member_text(text, "usage").starts_with(R"({"input_tokens":null,"output_tokens":9,)"));
        EXPECT_EQ(member_text(text, "outcome"), "\"failed\"");
        EXPECT_EQ(member_text(text, "finalize"), "true");
        EXPECT_FALSE(guard.armed);
        EXPECT_EQ(h.registry.requests.cancelled.load(), 1u);
    }
    {
        Harness h;
        RequestGuard guard = h.open();
        EXPECT_TRUE(h.run(settle_cancelled_request(guard, {}, std::nullopt)));
        const auto calls = h.plane->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "abandon");
        EXPECT_EQ(calls[0].text, R"({"request_id":"req-1","failure":{"failure_class":"cancelled",)"
                                 R"("safe_message":"gateway request was cancelled"}})");
        EXPECT_EQ(h.registry.requests.cancelled.load(), 1u);
        // The first call disarmed the guard, so the repeat reports success without sending. A
        // cancellation handler can therefore run after another path has already ended the request.
        EXPECT_TRUE(h.run(settle_cancelled_request(guard, {}, std::nullopt)));  // disarmed now
        EXPECT_EQ(h.plane->calls().size(), 1u);
    }
}

TEST(AbandonRequest, CountsDisarmsAndIsNeverSentAfterAFinalSettlement) {
    Harness h;
    RequestGuard guard = h.open();
    EXPECT_TRUE(h.run(abandon_request(guard, failure_of(FailureClass::internal, "wire contract failed"))));
    EXPECT_FALSE(guard.armed);
    EXPECT_EQ(h.registry.requests.failed.load(), 1u);
    // Sent again on a disarmed guard, counted once.
    EXPECT_TRUE(h.run(abandon_request(guard, failure_of(FailureClass::cancelled, "again"))));
    EXPECT_EQ(h.plane->calls().size(), 2u);
    EXPECT_EQ(h.outcomes(), 1u);

    Harness settled;
    RequestGuard g = settled.open();
    start_guard_attempt(g, "a1");
    EXPECT_TRUE(
        settled.run(settle_request(g, SettleOutcome::completed, std::nullopt, std::nullopt, {}, Finality::final)));
    // After a final settlement the abandon returns true without a call. Sending it would give one
    // request two contradictory endings.
    EXPECT_TRUE(settled.run(abandon_request(g, failure_of(FailureClass::internal, "late"))));
    const auto calls = settled.plane->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "settle");
    EXPECT_EQ(settled.registry.requests.completed.load(), 1u);
    EXPECT_EQ(settled.outcomes(), 1u);
}

// The timeout class is counted as failed and is settled before the call is made, so the cut below
// must not turn the request into a cancelled one.
asio::awaitable<void> abandon_in_task(RequestGuard guard) {
    (void)co_await abandon_request(guard, failure_of(FailureClass::timeout, "queue deadline"));
}

TEST(AbandonRequest, CutOffMidCallTheReleaseSendsItAgain) {
    Harness h;
    h.plane->script_any({hang()});
    asio::cancellation_signal cancel;
    asio::co_spawn(h.ctx, abandon_in_task(h.open()),
                   asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    h.ctx.run_for(milliseconds(2));
    asio::post(h.ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
    h.ctx.restart();
    h.ctx.run();
    const auto calls = h.plane->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].method, "abandon");
    // The release repeats the original failure. If it built an abandon of its own, the text would
    // carry the cancelled default and the queue deadline would be lost.
    EXPECT_EQ(calls[1].text, calls[0].text);
    EXPECT_EQ(h.registry.requests.failed.load(), 1u);
    EXPECT_EQ(h.outcomes(), 1u);
}

// Runs a call to its end past a caller that stops waiting, as the bridge does: the first call
// waits until its caller is cancelled, answers it the internal error and keeps the late-reply
// function for the test, which says later whether that call got through. Every later call
// answers at once.
class FollowingControlPlane final : public cvn::ControlPlane {
public:
    // A call without a late-reply function goes through the same path with an empty one, so both
    // entry points share the record of texts and the rule for the first call.
    asio::awaitable<ControlPlaneReply> call(std::string_view method, std::string argument) override {
        co_return co_await call_keeping_late_reply(method, std::move(argument), nullptr);
    }
    asio::awaitable<ControlPlaneReply> call_keeping_late_reply(std::string_view method, std::string argument,
                                                               cvn::LateReply late) override {
        // Recorded on entry, before any suspension, so the count includes a call that is later cut
        // off. Method and argument are joined so that one comparison covers both.
        texts.push_back(std::string(method) + " " + argument);
        if (texts.size() > 1) co_return std::string("{}");
        co_await cvn::test_support::wait_until_dropped();
        // Stored once the caller has been cancelled. Calling this function reports the reply that
        // finally came; destroying it uncalled reports that none will. The test uses both to
        // decide the fate of the call.
        cut_off = std::move(late);
        co_return std::unexpected(cvn::build_internal_public_error());
    }
    std::vector<std::string> texts;
    cvn::LateReply cut_off;
};

// With a control plane that keeps following a cancelled call, the release can wait for the result
// and need not repeat the call at once. All four combinations of method and fate run through the
// same steps.
TEST(RequestGuardRelease, FollowsACallCutOffMidWayInsteadOfSendingItAgain) {
    for (const bool abandon : {false, true}) {
        for (const bool got_through : {true, false}) {
            SCOPED_TRACE(std::string(abandon ? "abandon" : "settle") + (got_through ? ", got through" : ", failed"));
            Harness h;
            auto plane = std::make_shared<FollowingControlPlane>();
            SettlementLink link = h.link();
            link.control_plane = plane;
            RequestGuard guard =
                open_request_guard(link, h.in_flight, "req-1", std::chrono::steady_clock::now(), h.ctx.get_executor());
            start_guard_attempt(guard, "a1");
            asio::cancellation_signal cancel;
            asio::co_spawn(h.ctx, abandon ? abandon_in_task(std::move(guard)) : settle_in_task(std::move(guard)),
                           asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
            h.ctx.run_for(milliseconds(2));
            asio::post(h.ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
            h.ctx.restart();
            h.ctx.run();
            // The task is gone; the release waits for the call's fate.
            ASSERT_EQ(plane->texts.size(), 1u);
            ASSERT_TRUE(plane->cut_off);
            // The context has run out of work, yet the delivery is still owed and counted, as its
            // result depends on the late-reply function held by the plane.
            EXPECT_EQ(h.in_flight->load(), 1u);
            asio::post(h.ctx, [&] {
                if (got_through) plane->cut_off("{}");
                // Dropping the function ends the wait in both cases. If it was called first, the
                // settlement counts as delivered and nothing more is sent; if not, the release
                // takes the call as failed and sends the same text a second time.
                plane->cut_off = nullptr;
            });
            h.ctx.restart();
            h.ctx.run();
            ASSERT_EQ(plane->texts.size(), got_through ? 1u : 2u);
            EXPECT_EQ(plane->texts.back(), plane->texts.front());
            EXPECT_EQ(h.in_flight->load(), 0u);
            EXPECT_EQ(h.outcomes(), 1u);
        }
    }
}

// The client's answer does not depend on the settlement's delivery: the same 502 and error body
// come back after four failed tries as after a first success. The settlement runs before the
// answer, so the request is closed by the time the response exists.
TEST(SettleFailedRequest, SettlesFinalFailedThenAnswersTheErrorEvenWhenUndelivered) {
    const cvn::PublicError error = cvn::build_public_error(502, "provider_error", "upstream failed", "api_error");
    for (const bool delivered : {true, false}) {
        Harness h;
        // Either one call succeeds at once or all four tries fail, which accounts for the expected
        // 1 or 4 calls.
        if (!delivered) h.plane->script_any({internal_error(), internal_error(), internal_error(), internal_error()});
        RequestGuard guard = h.open();
        start_guard_attempt(guard, "a1");
        testing::internal::CaptureStderr();
        const cvn::server::Response response = h.run(settle_failed_request(
            guard, failure_of(FailureClass::provider_internal, "500"), std::nullopt, {"tool"}, error));
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(response.status, 502) << delivered;
        EXPECT_EQ(parse(response.body), cvn::build_error_body(error)) << delivered;
        ASSERT_EQ(h.plane->calls().size(), delivered ? 1u : 4u);
        const std::string text = h.plane->calls().at(0).text;
        EXPECT_EQ(member_text(text, "outcome"), "\"failed\"");
        EXPECT_EQ(member_text(text, "finalize"), "true");
        EXPECT_EQ(member_text(text, "tool_names"), R"(["tool"])");
        EXPECT_FALSE(guard.armed);
        EXPECT_EQ(h.registry.requests.failed.load(), 1u);

        // A route with its own error shape gets its own answer, after the same settlement.
        RequestGuard shaped_guard = h.open();
        start_guard_attempt(shaped_guard, "a2");
        if (!delivered) h.plane->script_any({internal_error(), internal_error(), internal_error(), internal_error()});
        // It captures nothing, so the unary plus at the call can turn it into a plain function
        // pointer. The body prefix proves that this function, not the default error body, shaped
        // the answer.
        const auto shaped = [](const cvn::PublicError& e) {
            cvn::server::Response r;
            r.status = e.status_code;
            r.body = "shaped:" + e.message;
            return r;
        };
        testing::internal::CaptureStderr();
        const cvn::server::Response shaped_response = h.run(settle_failed_request(
            shaped_guard, failure_of(FailureClass::provider_internal, "500"), std::nullopt, {"tool"}, error, +shaped));
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(shaped_response.body, "shaped:upstream failed") << delivered;
        EXPECT_EQ(member_text(h.plane->calls().back().text, "outcome"), "\"failed\"");
        EXPECT_FALSE(shaped_guard.armed);
        // The harness is shared by both requests of this pass, so the second one raises the failed
        // counter from 1 to 2.
        EXPECT_EQ(h.registry.requests.failed.load(), 2u);
    }
}

// ---------------------------------------------------------------------------------------------
// Many requests, cut off at random points

// Where one request is cancelled: at its n-th suspension point (its own waits and the control
// plane's calls), counted in program order, so the cut lands where it is meant to whatever the
// timing. Touched only on the request's strand.
struct CancelPoint {
    int at = 0;  // 0: never
    int steps = 0;
    bool body_running = false;  // steps of detached settlements after the body ended do not count
    asio::cancellation_signal signal;
    asio::any_io_executor strand;

    // True at the cancel point: the caller's next wait then lasts until the cancellation,
    // emitted once the body has suspended there, cuts it.
    bool step() {
        // Steps are counted while the body runs, starting at 1, so a value of 0 for at is never
        // matched. With at = 3 the first two waits are ordinary and the third is cut; later ones
        // count on without matching again. The order of the condition keeps steps outside the body
        // from being counted.
        if (!body_running || ++steps != at) return false;
        // Posted, not emitted directly, because the caller has not started its wait yet. The
        // strand runs this handler after the body has suspended, so the cancellation strikes that
        // wait. All requests stay on their own strands, which is why the counters need no lock.
        asio::post(strand, [this] { signal.emit(asio::cancellation_type::terminal); });
        return true;
    }
    // Far longer than a test run, so a wait of this length can end through the cancellation alone.
    static constexpr std::chrono::hours kUntilCancelled{1};
};

// Resets the flag in its destructor, so it is cleared on a normal return and also when a
// cancellation unwinds the body.
struct BodyRunning {
    explicit BodyRunning(CancelPoint& p) : point(p) { point.body_running = true; }
    ~BodyRunning() { point.body_running = false; }
    CancelPoint& point;
};
using CancelPoints = std::map<std::string, std::unique_ptr<CancelPoint>>;

// Fails at random, loses replies at random (the call took effect, the answer did not come back)
// and answers after a short random delay; a call reaching its request's cancel point is cut off
// before it takes effect. At most three failures per distinct text, so no delivery gives up.
class FlakyControlPlane final : public cvn::ControlPlane {
public:
    // Keeps a reference to the cancel points, which must therefore outlive every call. The map is
    // complete before the first request runs and is not changed afterwards, so lookups from
    // several threads need no lock.
    FlakyControlPlane(unsigned seed, const CancelPoints& points) : rng_(seed), points_(points) {}

    asio::awaitable<ControlPlaneReply> call(std::string_view method, std::string argument) override {
        int delay_us = 0;
        bool fail = false;
        bool lose_reply = false;
        {
            // Requests on different strands call in from four threads, so the generator and the
            // budgets are shared. The lock ends with this block, before the first suspension; a
            // mutex held across a wait could be unlocked on another thread.
            std::lock_guard lock(mutex_);
            // The first call with a given text draws a budget of 0 to 3 failures, and repeats of
            // that text draw on the same one. As a delivery has four tries, at least one of them
            // gets through.
            auto [it, fresh] = budget_.try_emplace(argument, static_cast<int>(rng_() % 4));
            delay_us = static_cast<int>(rng_() % 100);
            if (it->second > 0 && rng_() % 2 == 0) {
                --it->second;
                (rng_() % 2 == 0 ? fail : lose_reply) = true;
            }
        }
        const auto request = parse(argument);
        const bool cut_here = points_.at(request.find("request_id")->as_string())->step();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        if (cut_here) {
            timer.expires_after(CancelPoint::kUntilCancelled);
        } else {
            timer.expires_after(std::chrono::microseconds(delay_us));
        }
        // A cancelled wait throws here, before the call is recorded as accepted, so a cut call has
        // had no effect. It is counted by method and rethrown, so that the caller still sees the
        // cancellation.
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            std::lock_guard lock(mutex_);
            ++cut_off_[std::string(method)];
            throw;
        }
        if (fail) co_return std::unexpected(cvn::build_internal_public_error());
        {
            std::lock_guard lock(mutex_);
            // From here on the call has taken effect. A reply lost after this makes the caller
            // repeat the same text, so one ending may be accepted several times.
            accepted_.push_back({std::string(method), argument, std::chrono::steady_clock::now()});
        }
        if (lose_reply) co_return std::unexpected(cvn::build_internal_public_error());
        co_return std::string("{}");
    }

    std::vector<Call> accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    // Calls cut off by a cancellation before they took effect, by method.
    std::map<std::string, int> cut_off() const {
        std::lock_guard lock(mutex_);
        return cut_off_;
    }

private:
    mutable std::mutex mutex_;
    std::mt19937 rng_;
    const CancelPoints& points_;
    std::map<std::string, int> budget_;
    std::vector<Call> accepted_;
    std::map<std::string, int> cut_off_;
};

struct RequestScript {
    int attempts = 0;  // 0 to 2
    // Has an effect with two attempts only; otherwise there is no attempt in between to settle.
    bool settle_between = false;
    int ending = 0;  // 0 final settle, 1 client gone, 2 abandon, 3 task just ends
    bool terminal = false;
    bool dispatched = false;
    int pause_us = 0;
};

asio::awaitable<void> pause(CancelPoint& point, int us) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Asked before the wait is armed, because the answer decides its length. At the cancel point
    // the timer is set far beyond the test, so that the cut does not race with a normal expiry.
    if (point.step()) {
        t.expires_after(CancelPoint::kUntilCancelled);
    } else {
        t.expires_after(std::chrono::microseconds(us));
    }
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> random_request(RequestGuard guard, RequestScript s, CancelPoint& point) {
    // A local is destroyed before the guard, which is a parameter. The flag is thus already
    // cleared when the guard's release sends what it still owes, and those calls cannot trigger
    // the cancel point.
    const BodyRunning running(point);
    for (int a = 0; a < s.attempts; ++a) {
        start_guard_attempt(guard, "att-" + std::to_string(a));
        guard.dispatched = s.dispatched;
        guard.meter->meter_event(ev::TextDelta{"chunk"});
        co_await pause(point, s.pause_us);
        // Settles between attempts, not after the last, so the text says that the request goes on.
        // When this is skipped, the next attempt starts over one that was not settled.
        if (a + 1 < s.attempts && s.settle_between) {
            (void)co_await settle_request(guard, SettleOutcome::failed, failure_of(FailureClass::transport, "reset"),
                                          std::nullopt, {}, Finality::provisional);
        }
    }
    if (s.terminal) guard.meter->meter_event(ev::Completed{});
    co_await pause(point, s.pause_us);
    // Ending 3 falls to the default and simply returns, leaving the final word to the guard's
    // release. The same happens on any path that a cancellation cuts short.
    switch (s.ending) {
        case 0:
            (void)co_await settle_request(guard, SettleOutcome::completed, std::nullopt, std::nullopt, {},
                                          Finality::final);
            break;
        case 1: (void)co_await settle_cancelled_request(guard, {}, std::nullopt); break;
        case 2: (void)co_await abandon_request(guard, failure_of(FailureClass::internal, "contract")); break;
        default: break;
    }
}

// An abandon ends a request by itself, a settlement only when finalize is the boolean true. A
// provisional settlement, or one where the member is missing or not a boolean, does not count as
// an ending.
bool is_terminal_call(const Call& c) {
    if (c.method == "abandon") return true;
    const auto v = parse(c.text);
    const auto* f = v.find("finalize");
    return f && f->is_bool() && f->as_bool();
}

TEST(SettlementLifecycle, EveryRequestEndsWithExactlyOneTerminalCall) {
    constexpr int kRequests = 1000;
    // A fixed seed repeats the same scripts and cancel points in every run. The interleaving of
    // the four threads still varies, so the checks below hold for any order and expect no
    // particular sequence.
    std::mt19937 rng(20261215);
    cvn::metrics::GatewayMetrics registry{};
    auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    asio::io_context ctx(4);
    CancelPoints points;  // after the runtime: they hold its strands
    auto plane = std::make_shared<FlakyControlPlane>(rng(), points);

    SettlementLink link;
    link.control_plane = plane;
    link.retry_waits = {milliseconds(0), milliseconds(1), milliseconds(1), milliseconds(1)};
    link.metrics = &registry;

    for (int i = 0; i < kRequests; ++i) {
        auto& point = points["req-" + std::to_string(i)];
        point = std::make_unique<CancelPoint>();
        // About half of the requests are never cut. The others get a step from 1 to 6, and one
        // whose script has fewer steps than that runs to its end uncut.
        point->at = rng() % 2 == 0 ? 0 : static_cast<int>(1 + rng() % 6);
    }
    for (int i = 0; i < kRequests; ++i) {
        RequestScript s;
        s.attempts = static_cast<int>(rng() % 3);
        s.settle_between = rng() % 2 == 0;
        s.ending = static_cast<int>(rng() % 4);
        s.terminal = rng() % 2 == 0;
        s.dispatched = rng() % 2 == 0;
        s.pause_us = static_cast<int>(rng() % 100);
        const std::string id = "req-" + std::to_string(i);
        CancelPoint& point = *points.at(id);
        // One strand per request serializes its body, its cancel point and its signal while
        // different requests run in parallel. The guard gets the same strand, so its detached
        // delivery is ordered with them too.
        auto strand = asio::make_strand(ctx);
        point.strand = strand;
        auto guard = open_request_guard(link, in_flight, id, std::chrono::steady_clock::now(), strand);
        asio::co_spawn(strand, random_request(std::move(guard), s, point),
                       asio::bind_cancellation_slot(point.signal.slot(), [](std::exception_ptr) {}));
    }
    // Starts before the threads do. The requests above are merely queued until a thread runs the
    // context, so no line can escape the capture.
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    // Each run() returns when no work is left, and that includes the deliveries spawned by
    // released guards. After the joins the results can be read without further waiting.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run(); });
    for (auto& t : threads) t.join();
    const std::string err = testing::internal::GetCapturedStderr();

    std::map<std::string, std::set<std::string>> terminal_texts;
    for (const auto& c : plane->accepted()) {
        if (!is_terminal_call(c)) continue;
        const auto v = parse(c.text);
        // A set of method and text, so repeats of one ending after a lost reply collapse into a
        // single entry. Two entries mean that the request ended in two different ways, for example
        // with a settlement and an abandon.
        terminal_texts[v.find("request_id")->as_string()].insert(c.method + " " + c.text);
    }
    int missing = 0, doubled = 0;
    for (int i = 0; i < kRequests; ++i) {
        const auto it = terminal_texts.find("req-" + std::to_string(i));
        if (it == terminal_texts.end()) {
            ++missing;
        } else if (it->second.size() != 1) {
            ++doubled;
            ADD_FAILURE() << "req-" << i << " ended " << it->second.size() << " ways, e.g. " << *it->second.begin();
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(in_flight->load(), 0u);
    EXPECT_EQ(registry.served_requests.load(), static_cast<std::uint64_t>(kRequests));
    EXPECT_EQ(registry.active_requests.load(), 0u);
    const auto& r = registry.requests;
    EXPECT_EQ(r.completed.load() + r.incomplete.load() + r.failed.load() + r.cancelled.load(),
              static_cast<std::uint64_t>(kRequests));
    // Each text fails at most three times out of four tries, so a give-up here would mean that
    // tries were lost or that the text changed between them.
    EXPECT_EQ(registry.settlement_give_ups.load(), 0u);
    EXPECT_TRUE(lines_with(err, "settlement_give_up").empty());
    EXPECT_TRUE(lines_with(err, "settlement_interrupted").empty());
    // The run reached what it exists for: settle and abandon calls cut off before they took effect.
    const auto cut_off = plane->cut_off();
    // Guards the test itself: if the cancel points no longer hit calls of both methods, every
    // check above could pass without having exercised a cut.
    EXPECT_GT(cut_off.count("settle"), 0u);
    EXPECT_GT(cut_off.count("abandon"), 0u);
}

}  // namespace
