// The attempt waterfall end to end on a scripted control plane and a scripted provider: the
// argument texts, failover and exhaustion, same-deployment backoff and throttle redials (sleeps
// recorded, never slept), the first events of an attempt, the contract checks, the guarded
// entry racing the input verdict, and cancellation at every await point.
#include "waterfall.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "guardrails/input.hpp"
#include "guardrails/output.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "respond.hpp"
#include "support/await_points.hpp"
#include "support/fake_control_plane.hpp"
#include "support/scripted_body.hpp"
#include "waterfall/deployment_memo.hpp"

namespace cvn::waterfall {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using events::EventKind;
using records::Failure;
using records::FailureClass;

using test_support::AwaitCounter;
using test_support::FakeControlPlane;
using test_support::hang;
using test_support::hang_forever;
using test_support::hang_like_the_bridge;
using test_support::late;
using test_support::Reply;
using test_support::SleepRecordingClock;
using test_support::text;
using test_support::wait_until_dropped;

// A provider answer: a failure before the body, or the body's chunks ("" never arrives early).
struct Answer {
    // A set failure takes precedence over the chunks: the body is built only when there is none.
    std::optional<Failure> failure;
    std::vector<std::string> chunks;
    bool cancelled_when_dropped = false;  // hangs; a drop ends it as the upstream client does
};

// Stands in for the provider. Answers are used up in order, and each request is kept so that tests
// can compare what would have gone out. The counter is shared with the other fakes, which puts the
// sends into one numbering of await points.
class FakeTransport final : public ProviderTransport {
public:
    explicit FakeTransport(std::shared_ptr<AwaitCounter> counter) : counter_(std::move(counter)) {}
    std::deque<Answer> answers;
    std::vector<upstream::UpstreamRequest> sent;

    asio::awaitable<SendOutcome> send(upstream::UpstreamRequest request) override {
        // The request is recorded before the first wait, so a send that hangs or is dropped still
        // counts as sent.
        sent.push_back(request);
        // This send is one numbered await point. When its number is the one chosen to hang, the
        // send does not come back by itself and the test has to cancel it.
        if (counter_->next_hangs()) co_await hang_forever();
        // With no answer left, the send succeeds with a body that has no chunks. A test that
        // scripts too few answers therefore sees an ended stream, not a crash.
        Answer answer = answers.empty() ? Answer{} : answers.front();
        if (!answers.empty()) answers.pop_front();
        if (answer.cancelled_when_dropped) {
            co_await wait_until_dropped();
            // The drop is turned into an ordinary failure of class cancelled instead of an abort.
            // The waterfall thus gets a result it could mistake for the attempt's own failure.
            co_return std::unexpected(build_failure(FailureClass::cancelled, "request cancelled"));
        }
        if (answer.failure) co_return std::unexpected(*answer.failure);
        ProviderResponse response;
        response.status = 200;
        // The body gets the same counter, so waits while reading chunks are numbered along with
        // the send.
        response.body = std::make_unique<test_support::ScriptedBody>(
            test_support::chunk_steps(answer.chunks), test_support::ScriptedBodyOptions{.counter = counter_});
        co_return response;
    }
    // The relay runs on the system clock. Only the waterfall's own sleeps go through the harness's
    // recording clock.
    std::shared_ptr<const relay::RelayClock> relay_clock() const override { return relay::system_relay_clock(); }

private:
    std::shared_ptr<AwaitCounter> counter_;
};

// The blank line ends the event; without it the decoder would keep waiting for more of the same
// event.
std::string sse(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }
// The text is pasted in unescaped, so it must not contain quotes or backslashes. The refusal and
// reasoning builders below have the same precondition.
std::string text_chunk(std::string_view t) {
    return sse(std::string(R"({"choices":[{"index":0,"delta":{"content":")") + std::string(t) + R"("}}]})");
}
std::string refusal_chunk(std::string_view t) {
    return sse(std::string(R"({"choices":[{"index":0,"delta":{"refusal":")") + std::string(t) + R"("}}]})");
}
std::string reasoning_chunk(std::string_view t) {
    return sse(std::string(R"({"choices":[{"index":0,"delta":{"reasoning_content":")") + std::string(t) + R"("}}]})");
}
// The choices array is empty, so this chunk brings usage and no output. Tests place it before or
// after the stop to vary when usage becomes known.
std::string usage_chunk(int input, int output) {
    return sse(R"({"choices":[],"usage":{"prompt_tokens":)" + std::to_string(input) + R"(,"completion_tokens":)" +
               std::to_string(output) + "}}");
}
const std::string kStop = sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
const std::string kDone = sse("[DONE]");

// The depth is an index into the request's route, counted from 0. The id is pasted in unescaped.
std::string reserve(std::string_view id, int depth) {
    return R"({"attempt_id":")" + std::string(id) + R"(","route_depth":)" + std::to_string(depth) + "}";
}

// Both hints are overwritten after the build, so a test states the retry and failover behaviour
// itself and does not depend on the defaults of the class.
Failure failure_of(FailureClass c, std::string message, bool same, bool failover) {
    Failure f = build_failure(c, std::move(message));
    f.retryable_same_deployment = same;
    f.failover_eligible = failover;
    return f;
}

// Each value carries the rung's number, so that a URL, id, header or key seen later tells which
// rung was used. There is no upstream_body, so no signing takes place unless a test adds one.
records::DeploymentWire rung(int i) {
    records::DeploymentWire r;
    r.provider = "p" + std::to_string(i);
    r.deployment_id = "d" + std::to_string(i);
    r.dialect = "openai_compatible";
    r.url = "https://p" + std::to_string(i) + ".example/v1/chat/completions";
    r.headers = {{"authorization", "Bearer k" + std::to_string(i)}};
    r.upstream_payload = json::Value(json::Object{{"model", json::Value("m")}});
    r.idempotency_key = "idem-" + std::to_string(i);
    r.timeout_seconds = 30;
    r.throttle_redial_budget = 5;
    return r;
}

// One request with its fakes, all sharing one await counter. The guard is declared last and so
// goes first, while the io_context and the control plane it may still use exist.
struct Harness {
    std::shared_ptr<AwaitCounter> counter = std::make_shared<AwaitCounter>();
    std::shared_ptr<FakeControlPlane> plane = std::make_shared<FakeControlPlane>(counter);
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(counter);
    std::shared_ptr<SleepRecordingClock> clock = std::make_shared<SleepRecordingClock>(counter);
    metrics::GatewayMetrics registry{};
    settlement::InFlightCounter in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    asio::io_context ctx;
    WaterfallRequest request;
    std::optional<settlement::RequestGuard> guard;

    explicit Harness(int rungs = 2) {
        request.maximum_total_attempts = 4;
        request.maximum_same_deployment_attempts = 2;
        // The deadline is far enough away that it plays no part unless a test moves it closer. The
        // backoff and redial rules subtract the 15 s first-byte allowance from it.
        request.request_deadline = std::chrono::steady_clock::now() + 600s;
        request.time_to_first_byte = 15s;
        request.time_to_first_token = 90s;
        request.control_plane = plane;
        // This is the standing reply, given once the scripted ones are used up. A waterfall that
        // asks for another attempt unexpectedly is told that the route is exhausted and so still
        // ends.
        plane->answer("start_attempt", text(R"({"exhausted":true})"));
        request.request_id = "req-1";
        request.raw_key = "key-1";
        for (int i = 0; i < rungs; ++i) request.route.push_back(rung(i));
        request.transport = transport;
        request.clock = clock;
        settlement::SettlementLink link;
        link.control_plane = plane;
        // Zero waits let a settlement retry run at once, so no test has to sit through real time.
        link.retry_waits = {0ms, 0ms, 0ms, 0ms};
        link.metrics = &registry;
        // The guard gets this context's executor. A settlement started when the guard is dropped
        // therefore runs only when the context is driven again.
        guard.emplace(settlement::open_request_guard(link, in_flight, "req-1", std::chrono::steady_clock::now(),
                                                     ctx.get_executor()));
    }

    void start_replies(std::vector<std::string> replies) {
        for (auto& r : replies) plane->script("start_attempt", {text(std::move(r))});
    }

    WaterfallOutcome run() { return drive(run_waterfall(request, *guard)); }
    WaterfallOutcome run_guarded(bool pending) {
        return drive(guardrails::run_guarded_waterfall(request, *guard, pending));
    }
    // Runs the coroutine to its end on the calling thread. The restart is needed because an
    // io_context that has run out of work stays stopped, and a harness may be driven more than
    // once. An exception from the coroutine comes out of get().
    WaterfallOutcome drive(asio::awaitable<WaterfallOutcome> task) {
        auto future = asio::co_spawn(ctx, std::move(task), asio::use_future);
        ctx.restart();
        ctx.run();
        return future.get();
    }
    // Drops the guard on the runtime and lets its settlement run.
    void release_guard() {
        // The reset is posted so that the guard is destroyed inside the context. Its destructor
        // may start a settlement there, and the run that follows carries this out before the test
        // looks at the calls.
        asio::post(ctx, [&] { guard.reset(); });
        ctx.restart();
        ctx.run();
    }
};

// The reference points into the outcome, which must outlive it. If the outcome is something else,
// the static empty error is returned, so the remaining checks fail with a message and do not
// crash.
const PublicError& error_of(const WaterfallOutcome& outcome) {
    static const PublicError none{};
    const auto* e = std::get_if<WaterfallError>(&outcome);
    EXPECT_NE(e, nullptr) << "outcome is not an error";
    return e ? e->error : none;
}
// The outcome keeps ownership of the attempt; the pointer is valid only as long as the outcome is.
// Callers assert that it is not null before they use it.
const StartedAttempt* started_of(const WaterfallOutcome& outcome) {
    const auto* s = std::get_if<WaterfallStarted>(&outcome);
    EXPECT_NE(s, nullptr) << "outcome is not started, index " << outcome.index();
    return s ? s->attempt.get() : nullptr;
}
// The member is serialized again, so strings come back with their quotes: the id a1 is compared as
// "a1" in quotes, and a JSON null as the word null. Unreadable text and a missing key give markers
// that equal no JSON value.
std::string member(const std::string& text, std::string_view key) {
    auto v = json::parse_json_value(text);
    if (!v) return "<not json>";
    const json::Value* m = v->find(key);
    return m ? json::serialize_json_value(*m) : "<absent>";
}
std::vector<EventKind> kinds(const std::vector<events::ProviderEvent>& list) {
    std::vector<EventKind> out;
    for (const auto& e : list) out.push_back(e.kind());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Argument texts

TEST(Waterfall, StartAttemptTextsFirstAndAfterAFailure) {
    Harness h;
    h.start_replies({reserve("a1", 0), reserve("a2", 1)});
    // Only failover is allowed for this failure, so the second reservation is on rung 1. Its
    // detail has to appear in the next start request, where the control plane can use it to
    // choose.
    Failure transport =
        failure_of(FailureClass::transport, "provider transport failed; retry the request", false, true);
    transport.provider_detail = "open connect";
    h.transport->answers = {Answer{transport, {}}, Answer{std::nullopt, {text_chunk("hi")}}};
    auto outcome = h.run();
    ASSERT_NE(started_of(outcome), nullptr);

    auto starts = h.plane->of("start_attempt");
    ASSERT_EQ(starts.size(), 2u);
    // The whole text is compared, which pins the order of the members and the explicit nulls. On
    // the first attempt there is neither a current depth nor a failure.
    EXPECT_EQ(starts[0].text,
              R"({"request_id":"req-1","raw_key":"key-1","attempt_ordinal":0,"current_depth":null,)"
              R"("throttle_backoff":false,"tool_search_round":false,"reasoning_repair":false,"failure":null})");
    // The ordinal counts attempts from 0, while current_depth is the rung that just failed. So the
    // second request has ordinal 1 and depth 0.
    EXPECT_EQ(starts[1].text,
              R"({"request_id":"req-1","raw_key":"key-1","attempt_ordinal":1,"current_depth":0,)"
              R"("throttle_backoff":false,"tool_search_round":false,"reasoning_repair":false,)"
              R"("failure":{"failure_class":"transport","safe_message":"provider transport failed; retry the request",)"
              R"("retryable_same_deployment":false,"failover_eligible":true,"rejected_parameter":null,)"
              R"("provider_detail":"open connect","customer_owned":false,"refusal_reason":null,)"
              R"("retry_after_seconds":null}})");
    // The failed attempt is settled as failed, not final, before the next start.
    auto settles = h.plane->of("settle");
    ASSERT_EQ(settles.size(), 1u);
    EXPECT_EQ(member(settles[0].text, "attempt_id"), R"("a1")");
    EXPECT_EQ(member(settles[0].text, "outcome"), R"("failed")");
    EXPECT_EQ(member(settles[0].text, "finalize"), "false");
}

TEST(Waterfall, SignedDispatchTextHeadersAndExactBody) {
    Harness h(1);
    // The two blanks before "stream" are there on purpose. The signature covers these bytes, so
    // the body must be signed and sent exactly as given; parsing it and writing it again would
    // lose them.
    h.request.route[0].upstream_body = R"({"model": "m",  "stream":true})";
    h.request.route[0].headers = {{"authorization", "Bearer old"}, {"x-keep", "1"}};
    h.start_replies({reserve("a1", 0)});
    // The signed headers are laid over the rung's own: authorization is replaced and x-keep stays.
    // Names are compared with case, so the capitalised one is added beside it. Unknown members of
    // the reply are ignored.
    h.plane->script("sign_dispatch",
                    {text(R"({"headers":{"authorization":"Signed new","Authorization":"Other"},"ignored":1})")});
    h.transport->answers = {Answer{std::nullopt, {text_chunk("x")}}};
    auto outcome = h.run();
    ASSERT_NE(started_of(outcome), nullptr);

    auto signs = h.plane->of("sign_dispatch");
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(signs[0].text, R"({"request_id":"req-1","url":"https://p0.example/v1/chat/completions",)"
                             R"("body":"{\"model\": \"m\",  \"stream\":true}"})");
    ASSERT_EQ(h.transport->sent.size(), 1u);
    const auto& sent = h.transport->sent[0];
    EXPECT_EQ(sent.raw_body, h.request.route[0].upstream_body);
    std::map<std::string, std::string> headers;
    for (const auto& header : sent.headers) headers[header.name] = header.value;
    EXPECT_EQ(headers, (std::map<std::string, std::string>{
                           {"authorization", "Signed new"}, {"Authorization", "Other"}, {"x-keep", "1"}}));
    EXPECT_EQ(sent.idempotency_key, "idem-0");
}

TEST(Waterfall, BadSigningFailsTheAttemptWithoutSending) {
    // The four replies are one without headers, one with a header value that is not a string, one
    // that is not JSON, and a failed call. None of them may let an unsigned request out.
    const std::vector<Reply> replies = {text(R"({"nothing":1})"), text(R"({"headers":{"a":5}})"), text("not json"),
                                        test_support::internal_error()};
    for (const Reply& reply : replies) {
        Harness h(1);
        h.request.route[0].upstream_body = "{}";
        h.start_replies({reserve("a1", 0)});
        h.plane->script("sign_dispatch", {reply});
        auto outcome = h.run();
        EXPECT_TRUE(h.transport->sent.empty()) << reply.text;
        auto settles = h.plane->of("settle");
        ASSERT_EQ(settles.size(), 1u) << reply.text;
        EXPECT_EQ(member(settles[0].text, "failure"),
                  R"({"failure_class":"provider_authentication","safe_message":"provider dispatch signing failed",)"
                  R"("provider_detail":null,"refusal_reason":null,"customer_owned":false,"retry_after_seconds":null})")
            << reply.text;
        // The expected status comes from the same mapping function the waterfall's errors use, so
        // this test checks the failure class and not a fixed number.
        EXPECT_EQ(error_of(outcome).status_code,
                  map_failure_to_public_error(build_failure(FailureClass::provider_authentication, "x")).status_code);
    }
}

TEST(Waterfall, AnUnknownDialectFailsBeforeSigningOrSending) {
    Harness h(1);
    // Only the letter case differs from a known dialect, so the comparison must be exact. The raw
    // body is set because without it the missing signing call would prove nothing.
    h.request.route[0].dialect = "OpenAI_Compatible";
    h.request.route[0].upstream_body = "{}";
    h.start_replies({reserve("a1", 0)});
    (void)h.run();
    EXPECT_TRUE(h.plane->of("sign_dispatch").empty());
    EXPECT_TRUE(h.transport->sent.empty());
    // The attempt was already reserved when the dialect was looked at, so it still has to be
    // settled although nothing was sent.
    ASSERT_EQ(h.plane->of("settle").size(), 1u);
    EXPECT_NE(h.plane->of("settle")[0].text.find("gateway engine does not support the resolved provider dialect"),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Failover, retries, exhaustion

TEST(Waterfall, FailoverToTheNextRungOnEveryFailoverEligibleFailure) {
    // The classes vary while the hints stay the same. Failover must follow the failover_eligible
    // hint and not a list of classes.
    const std::vector<Failure> cases = {
        failure_of(FailureClass::transport, "t", false, true),
        failure_of(FailureClass::timeout, "t", false, true),
        failure_of(FailureClass::provider_internal, "p", false, true),
        failure_of(FailureClass::throttled, "429", false, true),
        failure_of(FailureClass::provider_authentication, "a", false, true),
        failure_of(FailureClass::malformed_response, "m", false, true),
        failure_of(FailureClass::empty_completion, "e", false, true),
    };
    for (const Failure& f : cases) {
        Harness h;
        h.start_replies({reserve("a1", 0), reserve("a2", 1)});
        h.transport->answers = {Answer{f, {}}, Answer{std::nullopt, {text_chunk("ok")}}};
        auto outcome = h.run();
        const StartedAttempt* started = started_of(outcome);
        ASSERT_NE(started, nullptr) << f.safe_message;
        EXPECT_EQ(started->route_depth, 1u);
        ASSERT_EQ(h.transport->sent.size(), 2u);
        EXPECT_EQ(h.transport->sent[1].url, h.request.route[1].url);
        EXPECT_EQ(member(h.plane->of("settle").at(0).text, "finalize"), "false");
        // endings() is the number of calls that close the whole request: an abandon or a final
        // settle. The settle of the failed rung is not final and so does not count.
        EXPECT_EQ(h.plane->endings(), 0u);  // the started stream settles later
    }
}

TEST(Waterfall, AFailureNoRungTakesEndsWithItsMappedErrorAndAFinalSettle) {
    Harness h;
    h.start_replies({reserve("a1", 0)});
    // With both hints false there is neither a retry nor a move to the next rung, even though a
    // second rung exists. The rejected parameter is set so that the comparison covers it too.
    Failure bad = failure_of(FailureClass::invalid_request, "bad parameter", false, false);
    bad.rejected_parameter = "temperature";
    h.transport->answers = {Answer{bad, {}}};
    auto outcome = h.run();
    EXPECT_EQ(error_of(outcome), map_failure_to_public_error(bad));
    // A single start call shows that the waterfall decided this by itself and did not ask the
    // control plane for another attempt.
    EXPECT_EQ(h.plane->of("start_attempt").size(), 1u);
    EXPECT_EQ(h.plane->endings(), 1u);
    EXPECT_TRUE(h.clock->sleeps.empty());
}

TEST(Waterfall, SameDeploymentRetriesWaitWithinTheBackoffBounds) {
    Harness h(1);
    // The first delay is 500 ms and the second 500 * 2.0 = 1000 ms, both under the cap of 4000.
    // Jitter keeps each between half and the full value, so 250 to 500 and then 500 to 1000.
    h.request.backoff = records::ExponentialBackoff{500, 4000, 2.0};
    // Three attempts on one deployment leave room for two retries, hence two sleeps and an
    // open_retries count of 2.
    h.request.maximum_same_deployment_attempts = 3;
    h.start_replies({reserve("a1", 0), reserve("a2", 0), reserve("a3", 0)});
    const Failure retryable = failure_of(FailureClass::provider_internal, "flaky", true, false);
    h.transport->answers = {Answer{retryable, {}}, Answer{retryable, {}}, Answer{std::nullopt, {text_chunk("ok")}}};
    auto outcome = h.run();
    ASSERT_NE(started_of(outcome), nullptr);
    ASSERT_EQ(h.clock->sleeps.size(), 2u);
    EXPECT_GE(h.clock->sleeps[0], 250ms);
    EXPECT_LE(h.clock->sleeps[0], 500ms);
    EXPECT_GE(h.clock->sleeps[1], 500ms);
    EXPECT_LE(h.clock->sleeps[1], 1000ms);
    EXPECT_EQ(h.registry.open_retries.load(), 2u);
    // The next request carries the failure with its hint kept.
    EXPECT_NE(h.plane->of("start_attempt")[1].text.find(R"("retryable_same_deployment":true)"), std::string::npos);
}

TEST(Waterfall, BackoffThatDoesNotFitDropsTheSameDeploymentHint) {
    Harness h;
    h.request.backoff = records::ExponentialBackoff{500, 4000, 2.0};
    // 15 s of first-byte allowance leaves no room before a deadline 15.2 s away.
    h.request.request_deadline = std::chrono::steady_clock::now() + 15200ms;
    h.start_replies({reserve("a1", 0), R"({"exhausted":true})"});
    h.transport->answers = {Answer{failure_of(FailureClass::provider_internal, "flaky", true, true), {}}};
    (void)h.run();
    auto starts = h.plane->of("start_attempt");
    ASSERT_EQ(starts.size(), 2u);
    // The hint is cleared in the text for the control plane, so it will not reserve the same rung
    // again without the wait. Failover stays possible, which is why a second start call is made.
    EXPECT_NE(starts[1].text.find(R"("retryable_same_deployment":false)"), std::string::npos);
    EXPECT_TRUE(h.clock->sleeps.empty());
}

TEST(Waterfall, ThrottleRedialsHonourRetryAfterWithinTheDeadline) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> retry_after;
        nanoseconds deadline_in;
        std::optional<nanoseconds> slept;  // exact when retry-after decides
        bool redialled;
    };
    // Nine seconds exceed the cap of 8000 ms, so the first refusal to redial is due to the shape.
    // In the next row 16 s less the 15 s allowance leaves 1 s, too little for the 3 s asked.
    // Without a Retry-After the first wait is jittered between half of 1000 ms and all of it.
    const Case cases[] = {
        {"retry-after 3 s", 3u, 600s, 3s, true},
        {"retry-after above the shape's cap", 9u, 600s, std::nullopt, false},
        {"no time after the allowance", 3u, 16s, std::nullopt, false},
        {"jittered first redial", std::nullopt, 600s, std::nullopt, true},
    };
    for (const Case& c : cases) {
        Harness h(1);
        h.request.throttle_redial = records::ThrottleRedial{3, 1000, 8000};
        h.request.request_deadline = std::chrono::steady_clock::now() + c.deadline_in;
        h.start_replies({reserve("a1", 0), reserve("a2", 0)});
        // Both hints are false, so neither a plain retry nor a failover can explain a second
        // attempt. A throttle redial is a path of its own and is announced by throttle_backoff.
        Failure throttled = failure_of(FailureClass::throttled, "slow down", false, false);
        throttled.retry_after_seconds = c.retry_after;
        h.transport->answers = {Answer{throttled, {}}, Answer{std::nullopt, {text_chunk("ok")}}};
        auto outcome = h.run();
        if (!c.redialled) {
            // When no redial is possible the caller gets the provider's 429, and its Retry-After
            // too, since the whole error is compared with the mapped failure.
            EXPECT_EQ(error_of(outcome).status_code, 429) << c.name;
            EXPECT_EQ(error_of(outcome), map_failure_to_public_error(throttled)) << c.name;
            EXPECT_TRUE(h.clock->sleeps.empty()) << c.name;
            continue;
        }
        ASSERT_NE(started_of(outcome), nullptr) << c.name;
        ASSERT_EQ(h.clock->sleeps.size(), 1u) << c.name;
        if (c.slept) {
            EXPECT_EQ(h.clock->sleeps[0], *c.slept) << c.name;
        } else {
            EXPECT_GE(h.clock->sleeps[0], 500ms) << c.name;
            EXPECT_LE(h.clock->sleeps[0], 1000ms) << c.name;
        }
        EXPECT_NE(h.plane->of("start_attempt")[1].text.find(R"("throttle_backoff":true)"), std::string::npos);
    }
}

TEST(Waterfall, ThrottleRedialNeverOnARungWithoutBudget) {
    Harness h(1);
    h.request.throttle_redial = records::ThrottleRedial{3, 1000, 8000};
    // The request's shape is the one that allows redials in the test above. The rung's own budget
    // of 0 must be enough to forbid them.
    h.request.route[0].throttle_redial_budget = 0;
    h.start_replies({reserve("a1", 0)});
    h.transport->answers = {Answer{failure_of(FailureClass::throttled, "slow", false, false), {}}};
    auto outcome = h.run();
    EXPECT_EQ(error_of(outcome).status_code, 429);
    EXPECT_TRUE(h.clock->sleeps.empty());
}

TEST(Waterfall, ExhaustionAnswersTheMappedFinalFailure) {
    {
        Harness h;
        // The known_unbilled flag of the reply has to reach the public error, where the caller can
        // see it.
        h.start_replies({R"({"exhausted":true,"known_unbilled":true})"});
        auto outcome = h.run();
        const PublicError& e = error_of(outcome);
        EXPECT_EQ(e.status_code, 502);
        EXPECT_EQ(e.code, "all_routes_failed");
        EXPECT_EQ(e.message, "all exact-model deployments are unavailable");
        EXPECT_TRUE(e.known_unbilled);
        // No attempt was reserved, so there is nothing to settle, and the control plane has
        // already ended the request by calling it exhausted. The guard must be disarmed or it
        // would abandon the request later.
        EXPECT_TRUE(h.plane->of("settle").empty());
        EXPECT_TRUE(h.plane->of("abandon").empty());
        EXPECT_FALSE(h.guard->armed);
    }
    {
        // The largest Retry-After seen in the request wins over an exhausted failure without one.
        Harness h(3);
        // The third reply carries a throttled failure without a Retry-After. The waits seen before
        // were 30 and then 12, so taking the latest would give 12; the expected answer is the
        // maximum, 30.
        h.start_replies({reserve("a1", 0), reserve("a2", 1),
                         R"({"exhausted":true,"failure":{"failure_class":"throttled","safe_message":"busy"}})"});
        Failure t30 = failure_of(FailureClass::throttled, "busy", false, true);
        t30.retry_after_seconds = 30;
        Failure t12 = t30;
        t12.retry_after_seconds = 12;
        h.transport->answers = {Answer{t30, {}}, Answer{t12, {}}};
        auto outcome = h.run();
        EXPECT_EQ(error_of(outcome).status_code, 429);
        EXPECT_EQ(error_of(outcome).retry_after_seconds, 30u);
        EXPECT_EQ(h.plane->endings(), 0u);
    }
}

TEST(Waterfall, ContractFaultsEndWithTheInternalError) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> setup;
        const char* call;     // the ending call
        const char* message;  // its failure's safe message
    };
    // Rows that end with abandon fail before a usable reservation exists. Rows that end with
    // settle have read an attempt id, and a reserved attempt must be settled. Depth 2 is one past
    // the last index of the two-rung route.
    const Case cases[] = {
        {"total attempts 9", [](Harness& h) { h.request.maximum_total_attempts = 9; }, "abandon",
         "gateway retry policy contract failed"},
        {"same-deployment attempts 5", [](Harness& h) { h.request.maximum_same_deployment_attempts = 5; }, "abandon",
         "gateway retry policy contract failed"},
        {"route cap 0", [](Harness& h) { h.request.physical_route_cap = 0u; }, "abandon",
         "gateway retry policy contract failed"},
        {"multiplier 4.5", [](Harness& h) { h.request.backoff = records::ExponentialBackoff{100, 1000, 4.5}; },
         "abandon", "gateway retry policy contract failed"},
        {"max delay 60001", [](Harness& h) { h.request.backoff = records::ExponentialBackoff{100, 60001, 2.0}; },
         "abandon", "gateway retry policy contract failed"},
        {"unreadable reply", [](Harness& h) { h.start_replies({"{"}); }, "abandon",
         "gateway attempt wire contract failed"},
        {"no route depth", [](Harness& h) { h.start_replies({R"({"attempt_id":"a"})"}); }, "abandon",
         "gateway attempt wire contract failed"},
        {"depth past the route", [](Harness& h) { h.start_replies({reserve("a1", 2)}); }, "settle",
         "gateway attempt wire contract failed"},
        {"failover-only rung first",
         [](Harness& h) {
             // Rung 1 may be used only after a timeout. Reserving it first, with no failure before
             // it, breaks that rule.
             h.request.route[1].failover_only_on = std::vector<std::string>{"timeout"};
             h.start_replies({reserve("a1", 1)});
         },
         "settle", "gateway attempt wire contract failed: failover-only rung reserved outside its rules"},
        {"beyond the attempt budget",
         [](Harness& h) {
             // One reservation per rung: the control plane names the failed rung again.
             h.request.physical_route_cap = 1u;
             h.start_replies({reserve("a1", 0), reserve("a2", 0)});
             h.transport->answers = {Answer{failure_of(FailureClass::timeout, "t", false, true), {}}};
         },
         "settle", "gateway reserved beyond the request attempt budget"},
    };
    for (const Case& c : cases) {
        Harness h;
        c.setup(h);
        auto outcome = h.run();
        // The caller sees only the general internal error. The exact reason goes to the control
        // plane in the ending call.
        EXPECT_EQ(error_of(outcome), build_internal_public_error()) << c.name;
        auto calls = h.plane->of(c.call);
        ASSERT_FALSE(calls.empty()) << c.name;
        // The closing quote is part of the search, so the short wire-contract message does not
        // match the longer one that begins with the same words. The last call is taken because the
        // budget row settles twice.
        EXPECT_NE(calls.back().text.find(std::string("\"safe_message\":\"") + c.message + "\""), std::string::npos)
            << c.name << ": " << calls.back().text;
        EXPECT_EQ(h.plane->endings(), 1u) << c.name;
        if (std::string_view(c.message) == "gateway retry policy contract failed") {
            // The retry policy is checked before the first start call, so a bad policy does not
            // reserve anything.
            EXPECT_TRUE(h.plane->of("start_attempt").empty()) << c.name;
        }
    }
}

TEST(Waterfall, AFailedStartCallDisarmsAndAnswersItsError) {
    Harness h(1);
    // The call itself fails with a ready public error. The waterfall passes it on as it is and
    // disarms the guard, so no settle or abandon follows.
    h.plane->script("start_attempt", {test_support::failure(build_public_error(429, "unavailable_route", "m", "t"))});
    auto outcome = h.run();
    EXPECT_EQ(error_of(outcome).code, "unavailable_route");
    EXPECT_EQ(h.plane->endings(), 0u);
    EXPECT_FALSE(h.guard->armed);
}

// ---------------------------------------------------------------------------------------------
// First events of an attempt

TEST(Waterfall, FirstEventsAreHeldUntilOutputStarts) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<EventKind> first;
    };
    // The first output event commits the attempt, so the second text chunk is not part of the
    // first events. Reasoning does not commit: it is held and merged, and handed on ahead of the
    // text that does.
    const Case cases[] = {
        {"text at once", {text_chunk("a"), text_chunk("b")}, {EventKind::text_delta}},
        {"usage is kept out of the first events", {usage_chunk(3, 4), text_chunk("a")}, {EventKind::text_delta}},
        {"leading reasoning merged into one",
         {reasoning_chunk("r1"), reasoning_chunk("r2"), reasoning_chunk("r3"), text_chunk("a")},
         {EventKind::reasoning_text_delta, EventKind::text_delta}},
    };
    for (const Case& c : cases) {
        Harness h(1);
        h.start_replies({reserve("a1", 0)});
        h.transport->answers = {Answer{std::nullopt, c.chunks}};
        auto outcome = h.run();
        const StartedAttempt* started = started_of(outcome);
        ASSERT_NE(started, nullptr) << c.name;
        EXPECT_EQ(kinds(started->first_events), c.first) << c.name;
        // Opened is set although nothing is settled yet. The stream goes on after the waterfall
        // returns, and its settlement comes with its end.
        EXPECT_TRUE(h.guard->opened) << c.name;
        EXPECT_TRUE(h.plane->of("settle").empty()) << c.name;
    }
    // The merged reasoning keeps every text in arrival order.
    Harness h(1);
    h.start_replies({reserve("a1", 0)});
    h.transport->answers = {Answer{std::nullopt, {reasoning_chunk("r1"), reasoning_chunk("r2"), text_chunk("a")}}};
    auto outcome = h.run();
    const StartedAttempt* started = started_of(outcome);
    ASSERT_NE(started, nullptr);
    ASSERT_EQ(started->first_events.size(), 2u);
    EXPECT_EQ(started->first_events[0].get_if<events::ReasoningTextDelta>()->text, "r1r2");
}

TEST(Waterfall, AFailureBeforeOutputMovesOnUnseenAndNeverAfterOutput) {
    {
        // Reasoning was held, then the stream broke: the next rung's output is all that is handed on.
        Harness h;
        h.start_replies({reserve("a1", 0), reserve("a2", 1)});
        // The first body ends after its reasoning without a finish or a done marker, which counts
        // as a failure. As only held events existed, nobody has seen them and they can be dropped.
        h.transport->answers = {Answer{std::nullopt, {reasoning_chunk("lost")}},
                                Answer{std::nullopt, {text_chunk("kept")}}};
        auto outcome = h.run();
        const StartedAttempt* started = started_of(outcome);
        ASSERT_NE(started, nullptr);
        ASSERT_EQ(kinds(started->first_events), std::vector<EventKind>{EventKind::text_delta});
        EXPECT_EQ(started->first_events[0].get_if<events::TextDelta>()->text, "kept");
        auto settles = h.plane->of("settle");
        ASSERT_EQ(settles.size(), 1u);
        EXPECT_NE(settles[0].text.find("provider stream ended without a terminal event"), std::string::npos);
        // The stream did open before it broke, and the settlement says so even though nothing was
        // handed on.
        EXPECT_EQ(member(settles[0].text, "opened"), "true");
    }
    {
        // Output came first: the attempt is committed and a later break belongs to the stream.
        Harness h;
        h.start_replies({reserve("a1", 0), reserve("a2", 1)});
        // The second answer is scripted but must stay unused. After output a switch to another
        // rung would mix two answers, so the break is left to whoever reads the stream.
        h.transport->answers = {Answer{std::nullopt, {text_chunk("seen")}}, Answer{std::nullopt, {text_chunk("x")}}};
        auto outcome = h.run();
        ASSERT_NE(started_of(outcome), nullptr);
        EXPECT_EQ(h.plane->of("start_attempt").size(), 1u);
        EXPECT_EQ(h.transport->sent.size(), 1u);
    }
}

TEST(Waterfall, HeldRefusalFailsOverWhenALaterRungCanAnswer) {
    {
        Harness h;
        // This flag together with a later rung is what turns a refusal into a failure. The other
        // block has neither, and the same chunks become output.
        h.request.refusal_failover = true;
        h.start_replies({reserve("a1", 0), reserve("a2", 1)});
        // The refusal comes with a proper end, so the failover cannot be blamed on a broken
        // stream.
        h.transport->answers = {Answer{std::nullopt, {refusal_chunk("no"), kStop, kDone}},
                                Answer{std::nullopt, {text_chunk("yes")}}};
        auto outcome = h.run();
        const StartedAttempt* started = started_of(outcome);
        ASSERT_NE(started, nullptr);
        EXPECT_EQ(started->route_depth, 1u);
        EXPECT_NE(h.plane->of("settle").at(0).text.find("provider refused the request"), std::string::npos);
    }
    {
        // Without refusal failover and with no later rung, the refusal is output and commits.
        Harness h(1);
        h.start_replies({reserve("a1", 0)});
        h.transport->answers = {Answer{std::nullopt, {refusal_chunk("no"), kStop, kDone}}};
        auto outcome = h.run();
        const StartedAttempt* started = started_of(outcome);
        ASSERT_NE(started, nullptr);
        EXPECT_TRUE(started->refusal_seen);
        EXPECT_EQ(kinds(started->first_events), std::vector<EventKind>{EventKind::refusal_delta});
    }
}

TEST(Waterfall, ACompleteWithoutOutput) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::optional<std::uint64_t> maximum_output_tokens;
        bool empty_turn_failure;
    };
    // A positive output count with nothing to show is an empty turn, and so is a missing count
    // without an output limit. A reported 0 is taken as a true answer without output. With a limit
    // of 100 and no count, the limit may have been used up, so the turn counts as incomplete and
    // not as a failure.
    const Case cases[] = {
        {"output tokens reported", {usage_chunk(3, 4), kStop, kDone}, std::nullopt, true},
        {"no usage, no output limit", {kStop, kDone}, std::nullopt, true},
        {"zero output tokens", {usage_chunk(3, 0), kStop, kDone}, std::nullopt, false},
        {"no usage with an output limit", {kStop, kDone}, 100u, false},
    };
    for (const Case& c : cases) {
        Harness h(1);
        // With a single attempt and a single rung the empty turn cannot be retried, so the case
        // reaches its final form in one pass.
        h.request.maximum_same_deployment_attempts = 1;
        h.request.maximum_output_tokens = c.maximum_output_tokens;
        h.start_replies({reserve("a1", 0)});
        h.transport->answers = {Answer{std::nullopt, c.chunks}};
        auto outcome = h.run();
        const auto* collected = std::get_if<WaterfallCollected>(&outcome);
        ASSERT_NE(collected, nullptr) << c.name;
        // The two views differ on purpose: the settlement records a failure, while the caller gets
        // a completed answer without content that is marked as synthesized.
        if (c.empty_turn_failure) {
            // The last usable rung: settled as failed, then answered with an empty completion.
            EXPECT_TRUE(collected->response.synthesized_empty) << c.name;
            EXPECT_EQ(kinds(collected->response.events).back(), EventKind::completed) << c.name;
            ASSERT_EQ(h.plane->of("settle").size(), 1u) << c.name;
            EXPECT_NE(h.plane->of("settle")[0].text.find("empty_completion"), std::string::npos) << c.name;
            EXPECT_EQ(h.plane->endings(), 1u) << c.name;
        } else {
            // An answer without output: settled as the answer it is, once.
            EXPECT_FALSE(collected->response.synthesized_empty) << c.name;
            ASSERT_EQ(h.plane->of("settle").size(), 1u) << c.name;
            const std::string outcome = c.maximum_output_tokens ? R"("incomplete")" : R"("completed")";
            EXPECT_EQ(member(h.plane->of("settle")[0].text, "outcome"), outcome) << c.name;
            EXPECT_EQ(member(h.plane->of("settle")[0].text, "failure"), "null") << c.name;
            EXPECT_EQ(h.plane->endings(), 1u) << c.name;
        }
    }
}

TEST(Waterfall, AnEmptyOutputIsInspectedStoredThenSettled) {
    const std::string allow = R"({"action":"allow"})";
    struct Case {
        const char* name;
        HostedResultForm form;
        std::optional<std::string> remember;
        std::vector<Reply> decisions;
        std::vector<Reply> remembered;
        // The order is the rule under test: inspect, store, then settle. A blocked answer must not
        // be stored, and the settlement can report the verdict only if it comes last.
        std::vector<std::string> methods;  // after start_attempt
        std::optional<std::uint16_t> error_status;
        const char* outcome;
        std::optional<std::uint64_t> plan_limit;  // a native plan with this output size limit
    };
    // A modify decision ends like a block here. A failed store gives the caller its error 507, yet
    // the attempt settles as completed because the provider did its work. With a native plan the
    // limit of 1000 passes and 10 refuses, both without a call to the control plane.
    const Case cases[] = {
        {"no output guardrail",
         HostedResultForm::none,
         std::nullopt,
         {},
         {},
         {"settle"},
         std::nullopt,
         R"("completed")",
         std::nullopt},
        {"allowed",
         HostedResultForm::blocks,
         std::nullopt,
         {allow},
         {},
         {"enforce_output", "settle"},
         std::nullopt,
         R"("completed")",
         std::nullopt},
        {"blocked",
         HostedResultForm::blocks,
         R"({"r":1})",
         {{R"({"action":"block"})"}},
         {},
         {"enforce_output", "settle"},
         400,
         R"("failed")",
         std::nullopt},
        {"a replacement blocks",
         HostedResultForm::blocks,
         std::nullopt,
         {{R"({"action":"modify","replacement_text":"R"})"}},
         {},
         {"enforce_output", "settle"},
         400,
         R"("failed")",
         std::nullopt},
        {"stored after the guardrail",
         HostedResultForm::blocks,
         R"({"r":1})",
         {allow},
         {{"{}"}},
         {"enforce_output", "remember", "settle"},
         std::nullopt,
         R"("completed")",
         std::nullopt},
        {"a failed store answers its error",
         HostedResultForm::none,
         R"({"r":1})",
         {},
         {test_support::failure(build_public_error(507, "store_full", "Full.", "api_error"))},
         {"remember", "settle"},
         507,
         R"("completed")",
         std::nullopt},
        // A native plan checks alone: no enforce_output call, whatever the plan decides.
        {"a plan passes it", HostedResultForm::blocks, std::nullopt, {}, {}, {"settle"}, std::nullopt,
         R"("completed")", 1000},
        {"a plan refuses it", HostedResultForm::blocks, std::nullopt, {}, {}, {"settle"}, 400, R"("failed")", 10},
    };
    for (const Case& c : cases) {
        Harness h(1);
        h.request.maximum_same_deployment_attempts = 1;
        h.request.hosted_result_form = c.form;
        if (c.plan_limit) {
            records::OutputPlan plan;
            plan.max_response_bytes = *c.plan_limit;
            h.request.output_plan = std::move(plan);
        }
        h.request.remember_payload = c.remember;
        h.plane->script("enforce_output", c.decisions);
        h.plane->script("remember", c.remembered);
        h.start_replies({reserve("a1", 0)});
        // Zero output tokens make this a true answer without output. A positive count would turn
        // it into an empty-turn failure and take another path.
        h.transport->answers = {Answer{std::nullopt, {usage_chunk(3, 0), kStop, kDone}}};
        auto outcome = h.run();
        auto methods = h.plane->methods();
        // The first call is the start_attempt each case shares, so it is removed before the
        // comparison.
        methods.erase(methods.begin());
        EXPECT_EQ(methods, c.methods) << c.name;
        ASSERT_EQ(h.plane->of("settle").size(), 1u) << c.name;
        EXPECT_EQ(member(h.plane->of("settle")[0].text, "outcome"), c.outcome) << c.name;
        if (c.error_status) {
            EXPECT_EQ(error_of(outcome).status_code, *c.error_status) << c.name;
        } else {
            const auto* collected = std::get_if<WaterfallCollected>(&outcome);
            ASSERT_NE(collected, nullptr) << c.name;
            EXPECT_EQ(kinds(collected->response.events),
                      (std::vector<EventKind>{EventKind::usage, EventKind::completed}))
                << c.name;
        }
        if (!c.decisions.empty()) {
            events::TokenUsage usage;
            usage.input_tokens = 3;
            usage.output_tokens = 0;
            const std::vector<events::ProviderEvent> sent = {events::Usage{usage}, events::Completed{}};
            // The expected payload is built from the usage and completed events by the guardrail's
            // own builder. This checks which events are inspected, not the wording of the payload.
            EXPECT_EQ(h.plane->texts("enforce_output").at(0), guardrails::build_enforce_output_payload("req-1", sent))
                << c.name;
        }
    }
}

TEST(Waterfall, AFailedLastAttemptsAnswerPassesTheOutputGuardrailWithTheHostedResults) {
    records::WebSearchAdmission search;
    search.query = "news";
    search.results = {{"https://example.com/a", "A"}};
    // The search is inspected as Messages blocks on every route, the Responses one too: its
    // query and the sources' titles are in them.
    for (const HostedResultForm form : {HostedResultForm::blocks, HostedResultForm::items}) {
        // Both forms run with both verdicts, because the block form has to be used even where the
        // route itself answers in items.
        for (const bool blocked : {false, true}) {
            Harness h(1);
            h.request.maximum_same_deployment_attempts = 1;
            h.request.hosted_result_form = form;
            h.request.web_search = search;
            h.plane->script("enforce_output", {text(blocked ? R"({"action":"block"})" : R"({"action":"allow"})")});
            h.start_replies({reserve("a1", 0)});
            // An empty turn on the last rung: answered as an empty completion unless the guardrail blocks.
            h.transport->answers = {Answer{std::nullopt, {kStop, kDone}}};
            auto outcome = h.run();
            const auto sent = h.plane->texts("enforce_output");
            ASSERT_EQ(sent.size(), 1u) << blocked;
            EXPECT_NE(sent[0].find("web_search_tool_result"), std::string::npos) << sent[0];
            // The quotes are escaped because the inspected content is JSON carried inside a JSON
            // string. A search for the plain form would not match.
            EXPECT_NE(sent[0].find(R"(\"title\":\"A\")"), std::string::npos) << sent[0];
            EXPECT_NE(sent[0].find(R"({\"query\":\"news\"})"), std::string::npos) << sent[0];
            EXPECT_EQ(sent[0].find("web_search_call"), std::string::npos) << sent[0];
            ASSERT_EQ(h.plane->of("settle").size(), 1u) << blocked;
            if (blocked) {
                EXPECT_EQ(error_of(outcome).code, "content_filter");
                EXPECT_NE(h.plane->of("settle")[0].text.find("The request was blocked by a gateway guardrail."),
                          std::string::npos);
            } else {
                EXPECT_TRUE(std::holds_alternative<WaterfallCollected>(outcome));
                // When allowed, the settlement keeps the attempt's own failure; when blocked, it
                // carries the guardrail's message. Either way there is one settlement and it is
                // the final one.
                EXPECT_NE(h.plane->of("settle")[0].text.find("empty_completion"), std::string::npos);
            }
            EXPECT_EQ(h.plane->endings(), 1u) << blocked;
        }
    }
    // With the output guardrail off nothing is sent.
    Harness off(1);
    off.request.maximum_same_deployment_attempts = 1;
    off.request.web_search = search;
    off.start_replies({reserve("a1", 0)});
    off.transport->answers = {Answer{std::nullopt, {kStop, kDone}}};
    (void)off.run();
    EXPECT_TRUE(off.plane->of("enforce_output").empty());
}

// ---------------------------------------------------------------------------------------------
// The guarded entry

const std::string kRefusedInput =
    R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"input blocked"}})";

TEST(GuardedWaterfall, RefusalBeforeAnyAttemptAbandonsOnly) {
    Harness h;
    // The start call does not answer, so only the verdict can end the request. No attempt was
    // reserved, which is why it is an abandon and not a settle.
    h.plane->script("start_attempt", {hang()});
    h.plane->script("guardrail_input_status", {text(kRefusedInput)});
    auto outcome = h.run_guarded(true);
    EXPECT_EQ(error_of(outcome), map_failure_to_public_error(build_failure(FailureClass::guardrail, "input blocked")));
    ASSERT_EQ(h.plane->of("abandon").size(), 1u);
    EXPECT_NE(h.plane->of("abandon")[0].text.find("input blocked"), std::string::npos);
    EXPECT_TRUE(h.plane->of("settle").empty());
}

TEST(GuardedWaterfall, RefusalWhileTheBridgeWaitsForStartAttemptStillAbandons) {
    Harness h;
    // The same race as above with a start call that behaves differently when it is dropped. The
    // result has to be the same.
    h.plane->script("start_attempt", {hang_like_the_bridge()});
    h.plane->script("guardrail_input_status", {text(kRefusedInput)});
    auto outcome = h.run_guarded(true);
    EXPECT_EQ(error_of(outcome).code, "content_filter");
    ASSERT_EQ(h.plane->of("abandon").size(), 1u);
    EXPECT_NE(h.plane->of("abandon")[0].text.find("input blocked"), std::string::npos);
    EXPECT_TRUE(h.plane->of("settle").empty());
}

TEST(GuardedWaterfall, AVerdictPollUnderWayWhenTheAttemptCommitsGoesOn) {
    // The attempt commits while the only poll is still out; that poll's answer is the verdict,
    // and nobody asks a second time.
    Harness h;
    h.start_replies({reserve("a1", 0)});
    h.transport->answers = {Answer{std::nullopt, {text_chunk("unseen")}}};
    // The second reply would allow the request. It is there to be left unused: a commit that
    // restarted the poll would receive it and let the refused input through.
    h.plane->script("guardrail_input_status", {late(kRefusedInput), text(R"({"action":"allow"})")});
    auto outcome = h.run_guarded(true);
    EXPECT_EQ(error_of(outcome).code, "content_filter");
    EXPECT_EQ(h.plane->of("guardrail_input_status").size(), 1u);
}

TEST(GuardedWaterfall, RefusalDuringTheSendSettlesAsCutShortNotAsTheAttemptsCancel) {
    Harness h;
    h.start_replies({reserve("a1", 0)});
    // The third field makes the dropped send return a failure of class cancelled. The settlement
    // must not take this for the attempt's own result, so its text is checked below.
    h.transport->answers = {Answer{std::nullopt, {}, true}};
    // Two pending answers let the attempt be reserved and sent before the refusal arrives.
    h.plane->script("guardrail_input_status",
                    {text(R"({"action":"pending"})"), text(R"({"action":"pending"})"), text(kRefusedInput)});
    auto outcome = h.run_guarded(true);
    EXPECT_EQ(error_of(outcome).code, "content_filter");
    ASSERT_EQ(h.transport->sent.size(), 1u);
    ASSERT_EQ(h.plane->of("settle").size(), 1u);
    EXPECT_NE(h.plane->of("settle")[0].text.find("Generation cancelled before input approval."), std::string::npos);
    EXPECT_EQ(h.plane->endings(), 1u);
}

TEST(GuardedWaterfall, RefusalAfterTheStreamOpenedSettlesAndDropsTheStream) {
    Harness h;
    h.start_replies({reserve("a1", 0)});
    h.transport->answers = {Answer{std::nullopt, {text_chunk("unseen")}}};
    h.plane->script("guardrail_input_status",
                    {text(R"({"action":"pending"})"), text(R"({"action":"pending"})"), text(kRefusedInput)});
    auto outcome = h.run_guarded(true);
    EXPECT_EQ(error_of(outcome).code, "content_filter");
    ASSERT_EQ(h.plane->of("settle").size(), 1u);
    // The stream had not been settled when the verdict came, so the refusal itself has to make the
    // final settlement. An abandon beside it would end the request twice.
    EXPECT_EQ(member(h.plane->of("settle")[0].text, "finalize"), "true");
    // The settlement reports the stream cut short before approval, not the verdict's text.
    EXPECT_NE(h.plane->of("settle")[0].text.find("Generation cancelled before input approval."), std::string::npos);
    EXPECT_TRUE(h.plane->of("abandon").empty());
}

TEST(GuardedWaterfall, ClosedVerdictReplacesOnlyAStartedOrCollectedOutcome) {
    {
        Harness h;
        h.start_replies({reserve("a1", 0)});
        h.transport->answers = {Answer{std::nullopt, {text_chunk("x")}}};
        // A closed verdict means that no decision will come. An outcome waiting for approval
        // cannot be handed out, so the attempt is settled and a 503 takes its place.
        h.plane->script("guardrail_input_status", {text(R"({"action":"closed"})")});
        auto outcome = h.run_guarded(true);
        EXPECT_EQ(error_of(outcome).status_code, 503);
        EXPECT_EQ(error_of(outcome).code, "gateway_unavailable");
        EXPECT_EQ(h.plane->endings(), 1u);
    }
    {
        Harness h;
        h.plane->script("guardrail_input_status", {text(R"({"action":"closed"})")});
        auto outcome = h.run_guarded(true);  // start_attempt answers exhausted
        // An error shows the caller nothing that needs approval, so it stays as it is. The
        // exhausted reply has already ended the request, hence no ending call.
        EXPECT_EQ(error_of(outcome).code, "all_routes_failed");
        EXPECT_EQ(h.plane->endings(), 0u);
    }
}

TEST(GuardedWaterfall, AWaterfallErrorIsAnsweredWithoutWaitingForTheVerdict) {
    Harness h;
    // The verdict does not arrive at all. If the error waited for it, this test could not finish.
    h.plane->script("guardrail_input_status", {hang()});
    h.plane->script("start_attempt", {test_support::failure(build_public_error(429, "unavailable_route", "m", "t"))});
    auto outcome = h.run_guarded(true);
    EXPECT_EQ(error_of(outcome).code, "unavailable_route");
}

TEST(GuardedWaterfall, CaptureUnavailableRefusalAnswers503WithItsMessage) {
    Harness h;
    h.start_replies({reserve("a1", 0)});
    h.transport->answers = {Answer{std::nullopt, {text_chunk("x")}}};
    // The code in safe_details decides the answer here: it gives the 503 and becomes the public
    // code, while the message is passed on unchanged.
    h.plane->script(
        "guardrail_input_status",
        {text(R"({"action":"error","failure":{"failure_class":"unavailable","safe_message":"capture is down",)"
              R"("safe_details":{"code":"capture_unavailable"}}})")});
    auto outcome = h.run_guarded(true);
    EXPECT_EQ(error_of(outcome),
              build_public_error(503, "capture_unavailable", "capture is down", "invalid_request_error"));
}

TEST(GuardedWaterfall, ARequestAlreadySettledFinallyIsNotAlsoAbandoned) {
    // The only rung ends with an empty completion: settled final, answered as collected; the
    // refusal that follows must not add an abandon.
    Harness h(1);
    h.request.maximum_same_deployment_attempts = 1;
    h.start_replies({reserve("a1", 0)});
    h.transport->answers = {Answer{std::nullopt, {usage_chunk(3, 4), kStop, kDone}}};
    // Three pending answers give the attempt time to end and settle before the refusal is read.
    h.plane->script("guardrail_input_status", {text(R"({"action":"pending"})"), text(R"({"action":"pending"})"),
                                               text(R"({"action":"pending"})"), text(kRefusedInput)});
    auto outcome = h.run_guarded(true);
    EXPECT_EQ(error_of(outcome).code, "content_filter");
    // Whichever side the race saw first, the one final settlement is the only ending (a
    // settlement cut short by the race is handed on by the guard).
    h.release_guard();
    EXPECT_TRUE(h.plane->of("abandon").empty());
    EXPECT_EQ(h.plane->endings(), 1u);
}

TEST(GuardedWaterfall, WithoutAPendingVerdictTheGuardsHandleIsLeftAlone) {
    Harness h(1);
    // This handle belongs to another request id and has no control plane. Comparing pointers
    // afterwards shows that the guarded entry did not put a new handle in its place.
    auto existing = std::make_shared<guardrails::InputGuardrailState>("other", h.request.request_deadline, nullptr);
    h.guard->input_guardrail_status = existing;
    h.start_replies({reserve("a1", 0)});
    h.transport->answers = {Answer{std::nullopt, {text_chunk("x")}}};
    // The existing handle has no control plane: any settle through it would see "unavailable".
    auto outcome = h.run_guarded(false);
    ASSERT_NE(started_of(outcome), nullptr);
    EXPECT_EQ(h.guard->input_guardrail_status, existing);
    EXPECT_TRUE(h.plane->of("guardrail_input_status").empty());
}

// ---------------------------------------------------------------------------------------------
// Cancellation

// A request that waits at every kind of point: start_attempt, sign_dispatch, the send, the
// relay, a non-final settle and a backoff sleep, then again on the next rung.
void script_long_request(Harness& h) {
    h.request.backoff = records::ExponentialBackoff{100, 1000, 2.0};
    // Giving the first rung a raw body is what brings in the signing call; rung 1 has none and is
    // sent unsigned.
    h.request.route[0].upstream_body = "{}";
    h.start_replies({reserve("a1", 0), reserve("a2", 1)});
    h.plane->script("sign_dispatch", {text(R"({"headers":{}})")});
    // The first stream holds reasoning and then ends early, so the attempt fails after opening.
    // This produces the non-final settle and the sleep before the second rung answers.
    h.transport->answers = {Answer{std::nullopt, {reasoning_chunk("r")}}, Answer{std::nullopt, {text_chunk("x")}}};
}

TEST(Waterfall, CancellingAtEveryAwaitPointEndsTheRequestExactlyOnce) {
    for (const bool guarded : {false, true}) {
        auto prepare = [guarded](Harness& h) {
            script_long_request(h);
            if (guarded) h.plane->script("guardrail_input_status", {text(R"({"action":"allow"})")});
        };
        auto task_of = [guarded](Harness& h) {
            return guarded ? guardrails::run_guarded_waterfall(h.request, *h.guard, true)
                           : run_waterfall(h.request, *h.guard);
        };
        // Count the awaits of an uncancelled run first.
        int total = 0;
        {
            Harness h;
            // The guarded runs need one more scripted reply, the verdict. With it they have
            // further await points, so the total is counted for each mode.
            prepare(h);
            auto outcome = h.drive(task_of(h));
            ASSERT_NE(started_of(outcome), nullptr);
            ASSERT_EQ(h.clock->sleeps.size(), 1u);
            // The counter has numbered each wait of the complete run. This total is the upper end
            // of the loop below.
            total = h.counter->count;
        }
        // Guards against a loop that proves nothing: if the fakes stopped counting, only a few
        // points would be tried and the test would still pass.
        ASSERT_GT(total, 6);
        // The range includes total itself. No wait has that number, so the last round runs to the
        // end without a hang and shows that the late cancel does nothing.
        for (int point = 0; point <= total; ++point) {
            Harness h;
            prepare(h);
            h.counter->hang_at = point;
            asio::cancellation_signal cancel;
            auto future =
                asio::co_spawn(h.ctx, task_of(h), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
            // poll() runs what is ready and returns 0 when nothing is left to do, so the loop
            // stops with the coroutine parked at the chosen wait. run() would block there.
            while (h.ctx.poll() > 0) {
            }  // runs until the hang (or the end)
            h.counter->hang_at = -1;  // the endings that follow must not hang
            cancel.emit(asio::cancellation_type::terminal);
            // The context may have stopped while polling, and the aborted coroutine still has to
            // unwind, so it is restarted and run.
            h.ctx.restart();
            h.ctx.run();
            bool cancelled = false;
            try {
                auto outcome = future.get();  // finished first: the outcome goes with this scope
            } catch (const std::exception&) {
                cancelled = true;  // a single abort or, from a race, both sides' aborts
            }
            EXPECT_EQ(cancelled, point < total) << "await " << point << (guarded ? " (guarded)" : "");
            // Needed for both results. After a cancel the armed guard ends the request; after a
            // finished run the started stream is still unsettled until its owner goes.
            h.release_guard();
            // One ending at each point is the rule: none would leave the reservation open, two
            // would account for the request twice.
            EXPECT_EQ(h.plane->endings(), 1u) << "cancelled at await " << point << (guarded ? " (guarded)" : "");
        }
    }
}

TEST(Waterfall, ADropDuringTheStartAttemptWaitLeavesTheGuardToEndTheRequest) {
    Harness h;
    h.plane->script("start_attempt", {hang_like_the_bridge()});
    asio::cancellation_signal cancel;
    auto future = asio::co_spawn(h.ctx, run_waterfall(h.request, *h.guard),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    while (h.ctx.poll() > 0) {
    }
    cancel.emit(asio::cancellation_type::terminal);
    h.ctx.restart();
    h.ctx.run();
    try {
        (void)future.get();
    } catch (const std::exception&) {
    }
    // A dropped wait is not a failed call. The reply is unknown and the request may exist at the
    // control plane, so the guard stays armed, unlike after a start call that answers with an
    // error.
    EXPECT_TRUE(h.guard->armed);
    h.release_guard();
    EXPECT_EQ(h.plane->of("abandon").size(), 1u);
    EXPECT_EQ(h.plane->endings(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Replayed encrypted reasoning

// A refusal of replayed reasoning repeats the rung once with the repaired body; a later request
// of the same caller scope has the content stripped before it is sent.
TEST(Waterfall, RefusedReasoningIsRepairedThenStrippedAhead) {
    const std::string payload = R"({"model":"m","input":[{"type":"reasoning","id":"r","encrypted_content":"ENC-w1"},)"
                                R"({"type":"message","role":"assistant","id":"a","content":"x"}]})";
    const std::string stripped = R"({"model":"m","input":[{"type":"message","role":"assistant","content":"x"}]})";
    // Both hints are false, so the ordinary rules would end the request here. Only the mark set on
    // the next line allows the second attempt.
    Failure refused = failure_of(FailureClass::invalid_request, "provider rejected the request", false, false);
    refused.encrypted_content_unverified = true;
    refused.provider_detail = "http 400: The encrypted content ENC-w1 could not be verified.";
    const std::vector<std::string> answer = {text_chunk("ok"), kStop, kDone};

    std::string first_line;
    {
        Harness h(1);
        // The memo outlives the harness: the second request below finds what this one learned
        // through the same scope. The scope and content strings must therefore not be used by
        // other tests.
        h.request.caller_scope = "scope-waterfall-repair";
        h.request.route[0].upstream_payload = *json::parse_json_value(payload);
        h.start_replies({reserve("a1", 0), reserve("a2", 0)});
        h.transport->answers = {Answer{refused, {}}, Answer{std::nullopt, answer}};
        // The strip line is written during the run, so stderr is captured around it and not around
        // the whole test.
        testing::internal::CaptureStderr();
        WaterfallOutcome outcome = h.run();
        first_line = testing::internal::GetCapturedStderr();
        const StartedAttempt* started = started_of(outcome);
        ASSERT_NE(started, nullptr);
        EXPECT_TRUE(started->reasoning_stripped);
        ASSERT_EQ(h.transport->sent.size(), 2u);
        // The first send has to be the payload as received. The memo knew nothing yet, and an
        // early strip would hide the repair.
        EXPECT_EQ(json::serialize_json_value(h.transport->sent[0].json_body), json::serialize_json_value(*json::parse_json_value(payload)));
        EXPECT_EQ(json::serialize_json_value(h.transport->sent[1].json_body), stripped);
        const auto starts = h.plane->texts("start_attempt");
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(member(starts[1], "reasoning_repair"), "true");
        EXPECT_EQ(h.registry.encrypted_reasoning_stripped.load(), 1u);
    }
    EXPECT_NE(first_line.find(R"({"event":"encrypted_reasoning_stripped","mode":"reactive","proactive_strips":0,)"
                              R"("reactive_strips":1,"request_id":"req-1","provider":"p0","deployment_id":"d0"})"),
              std::string::npos)
        << first_line;

    // A fresh harness has its own counters and its own request, so a strip before the first send
    // can come only from the memo. One attempt is enough this time.
    Harness h(1);
    h.request.caller_scope = "scope-waterfall-repair";
    h.request.route[0].upstream_payload = *json::parse_json_value(payload);
    h.start_replies({reserve("b1", 0)});
    h.transport->answers = {Answer{std::nullopt, answer}};
    testing::internal::CaptureStderr();
    WaterfallOutcome outcome = h.run();
    const std::string line = testing::internal::GetCapturedStderr();
    const StartedAttempt* started = started_of(outcome);
    ASSERT_NE(started, nullptr);
    EXPECT_TRUE(started->reasoning_stripped);
    ASSERT_EQ(h.transport->sent.size(), 1u);
    EXPECT_EQ(json::serialize_json_value(h.transport->sent[0].json_body), stripped);
    EXPECT_NE(line.find(R"("mode":"proactive","proactive_strips":1,"reactive_strips":0)"), std::string::npos) << line;
    EXPECT_EQ(h.registry.encrypted_reasoning_stripped_proactive.load(), 1u);
}

// A refusal of replayed reasoning that arrives in the stream of an answered attempt is one
// repair: the repeat's line alone, counted once.
TEST(Waterfall, AnInStreamRefusalOfReplayedReasoningIsOneRepairWithOneLine) {
    const std::string payload = R"({"model":"m","input":[{"type":"reasoning","id":"r","encrypted_content":"ENC-s1"},)"
                                R"({"type":"message","role":"assistant","id":"a","content":"x"}]})";
    // The refusal arrives inside a stream that began with status 200. The failure is read from the
    // events and not from the send, so the first attempt had been answered when it failed.
    const std::string refused =
        sse(R"({"type":"response.failed","response":{"status":"failed","error":{"code":"invalid_encrypted_content",)"
            R"("message":"The encrypted content ENC-s1 could not be verified."}}})");
    const std::string message = R"({"type":"message","id":"m","role":"assistant","status":"completed","content":[]})";
    const std::vector<std::string> answer = {
        sse(R"({"type":"response.output_item.added","output_index":0,"item":)" + message + "}"),
        sse(R"({"type":"response.output_text.delta","output_index":0,"item_id":"m","content_index":0,"delta":"ok"})"),
        sse(R"({"type":"response.completed","response":{"status":"completed"}})")};
    Harness h(1);
    // The failed and completed events above belong to this dialect; the rung's default would not
    // understand them.
    h.request.route[0].dialect = "openai_responses";
    h.request.route[0].upstream_payload = *json::parse_json_value(payload);
    h.start_replies({reserve("a1", 0), reserve("a2", 0)});
    h.transport->answers = {Answer{std::nullopt, {refused}}, Answer{std::nullopt, answer}};
    testing::internal::CaptureStderr();
    WaterfallOutcome outcome = h.run();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(started_of(outcome), nullptr) << err;
    ASSERT_EQ(h.transport->sent.size(), 2u);
    EXPECT_EQ(member(h.plane->texts("start_attempt").at(1), "reasoning_repair"), "true");
    std::vector<std::string> lines;
    // Every occurrence of the event name is collected together with the rest of its line. Finding
    // just one match would not show whether the first attempt had written a line as well.
    for (std::size_t at = err.find("encrypted_reasoning_stripped"); at != std::string::npos;
         at = err.find("encrypted_reasoning_stripped", at + 1)) {
        lines.push_back(err.substr(at, err.find('\n', at) - at));
    }
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_NE(lines[0].find(R"("mode":"reactive","proactive_strips":0,"reactive_strips":1)"), std::string::npos)
        << lines[0];
    EXPECT_EQ(h.registry.encrypted_reasoning_stripped.load(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The log-probability probe

bool memo_holds(const records::DeploymentWire& r) { return deployment_memo().contains(build_deployment_memo_key(r)); }

// Each case has its own deployment so the process memo never carries one case into another.
TEST(Waterfall, LogprobsProbeRejectionsResendAndEnterTheMemo) {
    Failure top = failure_of(FailureClass::invalid_request, "provider rejected the request", false, false);
    top.rejected_parameter = "top_logprobs";
    Failure temperature = top;
    temperature.rejected_parameter = "temperature";
    Failure unsupported = failure_of(FailureClass::unsupported_capability, "unsupported", false, false);
    Failure marked = top;
    // This failure names the probe's parameter and has the reasoning mark too. The mark has to
    // win, or a reasoning refusal would enter the memo as a lack of log-probabilities.
    marked.encrypted_content_unverified = true;
    const std::vector<std::string> ok = {text_chunk("ok"), kStop, kDone};
    const std::string in_stream_error =
        sse(R"({"error":{"message":"logprobs is not supported","type":"invalid_request_error","code":"invalid_request_error"}})");
    struct Case {
        const char* name;
        std::string payload;
        std::vector<Answer> answers;
        // The value is a suffix to the rung's key. The probe and the re-send have different
        // bodies, so they need different idempotency keys; the re-send goes back to the plain one.
        std::vector<std::string> keys;    // idempotency keys sent, in order
        std::vector<bool> probed;         // the send carried "logprobs": true
        bool started;
        bool memoized;
    };
    // A re-send happens when the probe's own parameter, or no parameter, was refused before any
    // event. In the usage row an event came first, so the error stands. The memo learns only from
    // a re-send that succeeds: when that one fails too, the probe was not the cause. A body that
    // already asks is neither probed nor repeated.
    const Case cases[] = {
        {"accepted probe", R"({"model":"m"})", {Answer{std::nullopt, ok}}, {".logprobs"}, {true}, true, false},
        {"rejected top_logprobs", R"({"model":"m"})", {Answer{top, {}}, Answer{std::nullopt, ok}},
         {".logprobs", ""}, {true, false}, true, true},
        {"rejected without a parameter", R"({"model":"m"})", {Answer{unsupported, {}}, Answer{std::nullopt, ok}},
         {".logprobs", ""}, {true, false}, true, true},
        {"rejected in the stream", R"({"model":"m"})",
         {Answer{std::nullopt, {in_stream_error}}, Answer{std::nullopt, ok}}, {".logprobs", ""}, {true, false}, true,
         true},
        {"in-stream rejection after output began", R"({"model":"m"})",
         {Answer{std::nullopt, {usage_chunk(3, 0), in_stream_error}}}, {".logprobs"}, {true}, false, false},
        {"re-send fails before any event", R"({"model":"m"})", {Answer{top, {}}, Answer{temperature, {}}},
         {".logprobs", ""}, {true, false}, false, false},
        {"another parameter rejected", R"({"model":"m"})", {Answer{temperature, {}}}, {".logprobs"}, {true}, false,
         false},
        {"unverified reasoning is no probe rejection", R"({"model":"m"})", {Answer{marked, {}}}, {".logprobs"}, {true},
         false, false},
        {"body already asks", R"({"model":"m","top_logprobs":2})", {Answer{top, {}}}, {""}, {false}, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        Harness h(1);
        records::DeploymentWire& r = h.request.route[0];
        r.deployment_id = "probe-" + std::to_string(n++);
        r.capture_logprobs = true;
        r.upstream_payload = *json::parse_json_value(c.payload);
        h.request.capture_logprobs_mark = true;
        // One reservation is scripted for up to two sends, because the re-send happens within the
        // same attempt and must not ask the control plane again.
        h.start_replies({reserve("a1", 0)});
        h.transport->answers = std::deque<Answer>(c.answers.begin(), c.answers.end());
        WaterfallOutcome outcome = h.run();
        EXPECT_EQ(std::holds_alternative<WaterfallStarted>(outcome), c.started) << c.name;
        ASSERT_EQ(h.transport->sent.size(), c.keys.size()) << c.name;
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            // The key and the body are checked together for each send, so a plain body under the
            // probe's key would be noticed.
            EXPECT_EQ(h.transport->sent[i].idempotency_key, r.idempotency_key + c.keys[i]) << c.name << i;
            const json::Value* lp = h.transport->sent[i].json_body.find("logprobs");
            EXPECT_EQ(lp != nullptr, c.probed[i]) << c.name << i;
        }
        EXPECT_EQ(memo_holds(r), c.memoized) << c.name;
        EXPECT_EQ(h.plane->texts("start_attempt").size(), 1u) << c.name << ": a re-send stays in its attempt";

        // The next request probes again unless the memo now holds the deployment.
        Harness next(1);
        // The rung is copied with its deployment id, so the second request looks up the same memo
        // key.
        next.request.route[0] = r;
        next.request.capture_logprobs_mark = true;
        next.start_replies({reserve("b1", 0)});
        next.transport->answers = {Answer{std::nullopt, ok}};
        (void)next.run();
        ASSERT_EQ(next.transport->sent.size(), 1u) << c.name;
        const bool probes_again = next.transport->sent[0].json_body.find("logprobs") != nullptr;
        // Two things are needed to probe again: the memo does not hold the deployment, and the
        // body left room for a probe in the first place. The row that already asks fails the
        // second condition.
        EXPECT_EQ(probes_again, !c.memoized && c.probed[0]) << c.name;
    }
}

TEST(Waterfall, LogprobsProbeOnlyWhenCaptureMarkedAnUnsignedRung) {
    const std::vector<std::string> ok = {text_chunk("ok"), kStop, kDone};
    struct Case {
        const char* name;
        bool mark;
        // A plain function pointer is enough because these lambdas capture nothing. Each one
        // changes a single property of a rung that would otherwise be probed.
        void (*change)(records::DeploymentWire&);
    };
    const Case cases[] = {
        {"request not marked", false, [](records::DeploymentWire&) {}},
        {"signed raw body", true, [](records::DeploymentWire& r) { r.upstream_body = R"({"model":"m"})"; }},
        {"customer-managed billing", true, [](records::DeploymentWire& r) { r.billing_customer_managed = true; }},
        {"capture_logprobs off", true, [](records::DeploymentWire& r) { r.capture_logprobs = false; }},
    };
    int n = 0;
    for (const Case& c : cases) {
        Harness h(1);
        records::DeploymentWire& r = h.request.route[0];
        r.deployment_id = "no-probe-" + std::to_string(n++);
        r.capture_logprobs = true;
        // The change comes after capture_logprobs is set, since the last row switches it off
        // again. In the other order that row would be probed.
        c.change(r);
        h.request.capture_logprobs_mark = c.mark;
        // Only the signed row makes this call. Giving the reply to all rows keeps the loop uniform
        // and does no harm where it is not used.
        h.plane->answer("sign_dispatch", text(R"({"headers":{}})"));
        h.start_replies({reserve("a1", 0)});
        h.transport->answers = {Answer{std::nullopt, ok}};
        (void)h.run();
        ASSERT_EQ(h.transport->sent.size(), 1u) << c.name;
        EXPECT_EQ(h.transport->sent[0].idempotency_key, r.idempotency_key) << c.name;
        EXPECT_EQ(h.transport->sent[0].json_body.find("logprobs"), nullptr) << c.name;
        EXPECT_FALSE(h.transport->sent[0].raw_body && h.transport->sent[0].raw_body->find("logprobs") != std::string::npos)
            << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Gateway tool-search rounds

std::string tool_search_call_chunk(std::string_view id, std::string_view arguments) {
    // The arguments are JSON text inside a JSON string. Serializing them as a string value adds
    // the outer quotes and the escapes; the id is pasted in as it is.
    return sse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":")" + std::string(id) +
               R"(","type":"function","function":{"name":"tool_search","arguments":)" +
               json::serialize_json_value(json::Value(arguments)) + "}}]}}]}");
}
const std::string kToolCallsStop = sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");

std::vector<std::string> searching_turn(std::string_view id) {
    // The usage comes after the finish reason, so a round that started right at the stop would
    // lack the 11 and 4 tokens its request must report.
    return {tool_search_call_chunk(id, R"({"query":"weather"})"), kToolCallsStop, usage_chunk(11, 4), kDone};
}

constexpr std::string_view kNextWire =
    R"({"provider":"p9","deployment_id":"d9","dialect":"openai_compatible",)"
    R"("url":"https://p9.example/v1/chat/completions","headers":{},"timeout_seconds":30,"idempotency_key":"k9",)"
    R"("upstream_payload":{"model":"m","tools":["found"]}})";

std::string accepted_round(std::string_view call_id, bool exhausted = false) {
    // The returned wire is the same for each round, so tests tell the rounds apart by call id. Its
    // tools list holds "found", which shows up in later bodies.
    return std::string(R"({"wire":)") + std::string(kNextWire) + R"(,"rounds":[{"call_id":")" +
           std::string(call_id) + R"(","query":"weather","matched":["get_weather"],"matched_tools":[]}],)" +
           R"("exhausted":)" + (exhausted ? "true" : "false") + "}";
}

TEST(Waterfall, AToolSearchRoundSettlesTheAttemptAndRunsTheNextOnTheReturnedDeployment) {
    Harness h(1);
    h.request.tool_search = records::ToolSearchAdmission{"tool_search", 3, 0, ""};
    // Two rounds and the final answer take three reservations. All are at depth 0, since a search
    // round does not move along the route.
    h.start_replies({reserve("a1", 0), reserve("a2", 0), reserve("a3", 0)});
    h.plane->script("tool_search_round", {text(accepted_round("call_1")), text(accepted_round("call_2"))});
    h.transport->answers = {Answer{std::nullopt, searching_turn("call_1")},
                            Answer{std::nullopt, searching_turn("call_2")},
                            Answer{std::nullopt, {text_chunk("sunny"), kStop, kDone}}};
    auto outcome = h.run();
    const StartedAttempt* started = started_of(outcome);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->tool_search_rounds.size(), 2u);
    // The guard keeps the count as well, because it has to report the searches when it settles the
    // stream later.
    EXPECT_EQ(h.guard->tool_search_requests, 2u);

    auto rounds = h.plane->of("tool_search_round");
    ASSERT_EQ(rounds.size(), 2u);
    // The round number starts at 1. The arguments keep the text the provider sent, escaped once
    // more, and the usage is that of the searching attempt.
    EXPECT_EQ(rounds[0].text,
              R"({"request_id":"req-1","route_depth":0,"round":1,"calls":[{"call_id":"call_1","name":"tool_search",)"
              R"("arguments":"{\"query\":\"weather\"}"}],"usage":{"input_tokens":11,"output_tokens":4,)"
              R"("cached_input_tokens":null,"cache_creation_input_tokens":null,"cache_creation_1h_input_tokens":null,)"
              R"("reasoning_tokens":null}})");
    EXPECT_EQ(member(rounds[1].text, "round"), "2");

    // Each round's attempt is settled as completed, not final, before the next start.
    auto settles = h.plane->of("settle");
    ASSERT_EQ(settles.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(member(settles[i].text, "attempt_id"), "\"a" + std::to_string(i + 1) + "\"");
        EXPECT_EQ(member(settles[i].text, "outcome"), R"("completed")");
        EXPECT_EQ(member(settles[i].text, "finalize"), "false");
    }
    auto starts = h.plane->of("start_attempt");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(member(starts[1].text, "tool_search_round"), "true");
    // The depth does not change after a round, and the flag tells the control plane that this
    // start follows a search and not a failure.
    EXPECT_EQ(member(starts[1].text, "current_depth"), "0");
    // The attempts after a round run on the deployment the round returned.
    ASSERT_EQ(h.transport->sent.size(), 3u);
    // The route still names the old deployment, so this URL shows that the returned wire took its
    // place. The third body shows that the change lasts beyond one attempt.
    EXPECT_EQ(h.transport->sent[1].url, "https://p9.example/v1/chat/completions");
    EXPECT_EQ(json::serialize_json_value(h.transport->sent[2].json_body), R"({"model":"m","tools":["found"]})");
}

TEST(Waterfall, AFailedOrRefusedToolSearchRoundEndsTheRequestSettled) {
    struct Case {
        std::string name;
        Reply reply;
        std::uint16_t status;
        std::string code;
        std::string settled_message;
        std::uint32_t counted;
    };
    const std::string refusal =
        R"({"inspection_failure":{"failure_class":"guardrail","safe_message":"The request was blocked by a gateway guardrail."},)"
        R"("rounds":[{"call_id":"call_1","matched":[],"matched_tools":[]}]})";
    const std::string too_large =
        R"({"inspection_failure":{"failure_class":"provider_internal","safe_message":"provider output exceeded the gateway response limit"},"rounds":[]})";
    // The first two rows hide the cause behind a general error and name it only in the settlement.
    // A refusal answers with its own mapped error. The count follows the rounds in the refusal:
    // one listed round counts 1, an empty list 0.
    const std::vector<Case> cases = {
        {"bridge error", test_support::internal_error(), 500, "internal_error", "gateway tool search round failed", 0},
        {"unreadable reply", text(R"({"rounds":[]})"), 500, "internal_error", "gateway tool search round failed", 0},
        {"guardrail refusal", text(refusal), 400, "content_filter", "The request was blocked by a gateway guardrail.", 1},
        {"output limit refusal", text(too_large), 502, "provider_output_too_large",
         "provider output exceeded the gateway response limit", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(1);
        h.request.tool_search = records::ToolSearchAdmission{"tool_search", 3, 0, ""};
        h.start_replies({reserve("a1", 0)});
        h.plane->script("tool_search_round", {c.reply});
        h.transport->answers = {Answer{std::nullopt, searching_turn("call_1")}};
        const WaterfallOutcome outcome = h.run();
        const PublicError& error = error_of(outcome);
        EXPECT_EQ(error.status_code, c.status);
        EXPECT_EQ(error.code, c.code);
        auto settles = h.plane->of("settle");
        ASSERT_EQ(settles.size(), 1u);
        // The attempt itself had ended properly, but without the round it cannot go on. It is
        // therefore settled once, as failed and final, and no further attempt is started.
        EXPECT_EQ(member(settles[0].text, "outcome"), R"("failed")");
        EXPECT_EQ(member(settles[0].text, "finalize"), "true");
        EXPECT_NE(settles[0].text.find(c.settled_message), std::string::npos);
        EXPECT_EQ(h.guard->tool_search_requests, c.counted);
        EXPECT_EQ(h.plane->of("start_attempt").size(), 1u);
    }
}

TEST(Waterfall, AnExhaustedToolSearchBudgetEndsTheNextSearch) {
    Harness h(1);
    h.request.tool_search = records::ToolSearchAdmission{"tool_search", 3, 0, ""};
    h.start_replies({reserve("a1", 0), reserve("a2", 0)});
    // The first round is accepted and its reply says that the budget is used up. That matters only
    // if the model searches again.
    h.plane->script("tool_search_round", {text(accepted_round("call_1", true))});
    h.transport->answers = {Answer{std::nullopt, searching_turn("call_1")},
                            Answer{std::nullopt, searching_turn("call_2")}};
    const WaterfallOutcome outcome = h.run();
    EXPECT_EQ(error_of(outcome).code, "internal_error");
    // The second search is stopped before any call is made, so the number of round calls stays at
    // 1.
    EXPECT_EQ(h.plane->of("tool_search_round").size(), 1u);
    auto settles = h.plane->of("settle");
    ASSERT_EQ(settles.size(), 2u);
    EXPECT_NE(settles[1].text.find("gateway tool search round budget exhausted"), std::string::npos);
    // The final settlement still reports the one search that was carried out; the refused second
    // one is not counted.
    EXPECT_EQ(member(settles[1].text, "tool_search_requests"), "1");
}

}  // namespace
}  // namespace cvn::waterfall
