// An attempt's dispatch: the signing texts, the header merge, the attempt deadlines and the body
// that is sent; and the decisions after a failed attempt (throttle redial, same-deployment
// backoff, whether the waterfall asks again) on a fixed clock and fixed jitter.
#include "waterfall/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "json/writer.hpp"
#include "respond.hpp"
#include "waterfall/attempt.hpp"

namespace cvn::waterfall {
namespace {

using namespace std::chrono_literals;
using records::Failure;
using records::FailureClass;

// A reply is accepted when the whole text is one JSON object whose "headers" member is an object
// of strings; extra members of other types do no harm. An empty "headers" object gives an empty
// map, which differs from std::nullopt, the answer for a refused reply.
TEST(WaterfallDispatch, SignedDispatchReplies) {
    struct Case {
        const char* reply;
        std::optional<records::StringMap> headers;
    };
    const Case cases[] = {
        {R"({"headers":{}})", records::StringMap{}},
        {R"({"headers":{"x-sig":"v"},"other":[1]})", records::StringMap{{"x-sig", "v"}}},
        {R"({"other":1})", std::nullopt},
        {R"({"headers":5})", std::nullopt},
        {R"({"headers":{"a":1}})", std::nullopt},
        {R"({"headers":{}} x)", std::nullopt},
        {R"([{"headers":{}}])", std::nullopt},
        {"", std::nullopt},
        // Read from the text, or left to the tree, to the same end.
        {R"( {"headers" : {"a":"1", "b\u0041":"x\"y"}, "n":null, "t":true, "s":"\u00e9", "i":-1.5e3} )",
         records::StringMap{{"a", "1"}, {"bA", "x\"y"}}},
        {R"({"headers":{"a":"1"},"headers":{"b":"2"}})", std::nullopt},
        {R"({"headers":{"a":"1","a":"2"}})", std::nullopt},
        {R"({"x":1,"headers":{"a":"1"},"x":2})", std::nullopt},
        {R"({"headers":{"a":"1"},"o":{"k":1,"k":2}})", std::nullopt},
        {R"({"headers":{"a":"1"},"o":{"k":1}})", records::StringMap{{"a", "1"}}},
        {R"({"headers":{"a":"\ud800"}})", std::nullopt},
        {R"({"headers":{"a":"1"},"n":1e400})", std::nullopt},
        {R"({"headers":{"a":null}})", std::nullopt},
        {R"({"headers":{"a":"1"},})", std::nullopt},
        {R"({"a":1,"b":2,"c":3,"d":4,"headers":{"k":"v"}})", records::StringMap{{"k", "v"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(read_signed_dispatch(c.reply), c.headers) << c.reply;
    // A body's escaped text, when given, is what escaping the body writes.
    for (const std::string body :
         {"{\"a\":1}\n", "", "plain", "tab\there \"q\" \\ \x01 \xC3\xA9 end of a longer text"}) {
        // Appending needs an empty string for each body, so the buffer is declared inside the
        // loop. In the last body the space after \xA9 ends the hex escape, which would otherwise
        // take in the e of "end".
        std::string escaped;
        json::append_json_escaped(body, escaped);
        EXPECT_EQ(build_sign_dispatch_request("r\"1", "https://x/y", body, escaped),
                  build_sign_dispatch_request("r\"1", "https://x/y", body))
            << body;
    }
    // The loop above compares the builder with itself, so one result is pinned as literal text:
    // the order request_id, url, body, slashes left as they are, the quote and the newline
    // escaped.
    EXPECT_EQ(build_sign_dispatch_request("r\"1", "https://x/y", "{\"a\":1}\n"),
              R"({"request_id":"r\"1","url":"https://x/y","body":"{\"a\":1}\n"})");
}

// Names are matched by case: "authorization" gets the new value, while "X-A" does not match "x-a"
// and is added beside it, so two headers and two signed ones make three.
TEST(WaterfallDispatch, SignedHeadersReplaceExactNamesOnly) {
    std::vector<server::Header> headers = {{"authorization", "old"}, {"x-a", "1"}};
    merge_signed_headers(headers, {{"authorization", "new"}, {"X-A", "2"}});
    // Sorting frees the checks from the order in which the merge leaves the headers. Uppercase X
    // (0x58) sorts before lowercase a (0x61), which gives X-A, authorization, x-a.
    std::sort(headers.begin(), headers.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].name, "X-A");
    EXPECT_EQ(headers[1].name, "authorization");
    EXPECT_EQ(headers[1].value, "new");
    EXPECT_EQ(headers[2].value, "1");
}

// The request deadline of 1000 h lies far past the 100 h used as now, so it does not cut an
// attempt short and the other limits show through.
WaterfallRequest timing_request() {
    WaterfallRequest r;
    r.time_to_first_byte = 15s;
    r.time_to_first_token = 90s;
    r.seconds_per_million_input_tokens = 240;
    r.request_deadline = Instant(1000h);
    return r;
}

TEST(WaterfallDispatch, AttemptDeadlines) {
    const Instant now(100h);
    struct Case {
        const char* name;
        double tokens;
        std::optional<double> base;
        nanoseconds first_byte;
        nanoseconds first_token;
    };
    // The token allowance is added to both limits: 500,000 tokens at 240 s per million is 120 s,
    // so 15 s becomes 135 s and 90 s becomes 210 s. A rung's base replaces the request's 15 s for
    // the first byte alone, and -3 is raised to the floor of 1 ms.
    const Case cases[] = {
        {"no tokens", 0, std::nullopt, 15s, 90s},
        {"half a million tokens", 500'000, std::nullopt, 135s, 210s},
        {"negative estimate counts as none", -5, std::nullopt, 15s, 90s},
        {"rung base below the floor", 0, -3.0, 1ms, 90s},
    };
    for (const Case& c : cases) {
        WaterfallRequest r = timing_request();
        r.estimated_input_tokens = c.tokens;
        records::DeploymentWire rung;
        rung.time_to_first_byte_base_seconds = c.base;
        const AttemptTiming t = compute_attempt_timing(r, rung, now);
        EXPECT_EQ(t.first_byte_deadline - now, c.first_byte) << c.name;
        EXPECT_EQ(t.first_token_deadline - now, c.first_token) << c.name;
    }
    // The request's own first-byte deadline, 5 s away, caps both attempt deadlines, which would
    // otherwise be 15 s and 90 s away. A negative rung timeout is raised to a progress window of 1
    // ms.
    WaterfallRequest r = timing_request();
    r.first_byte_deadline = now + 5s;
    records::DeploymentWire rung;
    rung.timeout_seconds = -1;
    const AttemptTiming t = compute_attempt_timing(r, rung, now);
    EXPECT_EQ(t.first_byte_deadline, now + 5s);
    EXPECT_EQ(t.first_token_deadline, now + 5s);
    EXPECT_EQ(t.progress_window, 1ms);

    // The wait is the time left to the earlier of the two instants, and an instant already past
    // gives zero instead of a negative duration.
    EXPECT_EQ(compute_header_wait(now + 10s, now + 4s, now), 4s);
    EXPECT_EQ(compute_header_wait(now + 3s, now + 4s, now), 3s);
    EXPECT_EQ(compute_header_wait(now - 1s, now + 4s, now), 0s);
}

// The body follows an order of preference: a repaired body, then the rung's text, then its
// payload. The three builds below each make a different one of them win.
TEST(WaterfallDispatch, TheBodySent) {
    WaterfallRequest r = timing_request();
    records::DeploymentWire rung;
    rung.upstream_payload = json::Value(json::Object{{"model", json::Value("m")}});
    // The spacing differs from compact JSON, so a body that had been parsed and written again
    // would not compare equal to this text.
    rung.upstream_body = "{ \"model\" : \"m\" }";
    rung.idempotency_key = "k";
    const json::Value repaired(json::Object{{"repaired", json::Value(true)}});

    auto raw = build_attempt_request(r, rung, std::nullopt, {}, events::ProviderDialect::openai_compatible, 1s);
    EXPECT_EQ(raw.raw_body, rung.upstream_body);
    EXPECT_EQ(raw.idempotency_key, "k");
    EXPECT_EQ(raw.header_wait, 1s);

    // upstream_body is still set here, so the empty raw_body shows that the repaired value
    // displaces the text.
    auto fixed = build_attempt_request(r, rung, repaired, {}, events::ProviderDialect::openai_compatible, 1s);
    EXPECT_FALSE(fixed.raw_body.has_value());
    EXPECT_EQ(fixed.json_body, repaired);

    rung.upstream_body.reset();
    auto payload = build_attempt_request(r, rung, std::nullopt, {}, events::ProviderDialect::openai_compatible, 1s);
    EXPECT_FALSE(payload.raw_body.has_value());
    EXPECT_EQ(payload.json_body, rung.upstream_payload);
}

// ---------------------------------------------------------------------------------------------
// Retry decisions

double jitter_zero(std::string_view, std::uint32_t) { return 0.0; }
// Jitter just under 1 stands for the open upper end of a range: between 500 and 1000 ms it gives
// 999.9995 ms, below the limit yet within 1 ms of it.
double jitter_top(std::string_view, std::uint32_t) { return 0.999999; }

// The limits are wide, so a test that narrows one of them knows which limit caused the decision.
// The clock is read once and that instant is passed to decide_retry, so time spent in the test
// changes nothing.
struct RetryFixture {
    Instant now = std::chrono::steady_clock::now();
    WaterfallRequest request;
    RetryFixture() {
        request.maximum_total_attempts = 8;
        request.maximum_same_deployment_attempts = 4;
        request.time_to_first_byte = 15s;
        request.request_deadline = now + 3600s;
        request.request_id = "req";
        records::DeploymentWire a;
        // Higher than the three redials of the shapes used below, so the shape's own limit is
        // reached first.
        a.throttle_redial_budget = 5;
        request.route = {a, a};
    }
    // The failure is taken by reference because decide_retry may clear retryable_same_deployment
    // on it, and tests read the flag afterwards.
    RetryDecision decide(Failure& f, RetryCounters counters, JitterSource jitter = jitter_zero) {
        return decide_retry(request, 0, f, false, counters, now, jitter);
    }
};

TEST(WaterfallRetry, ThrottleRedialDelaysFollowTheShape) {
    RetryFixture fx;
    fx.request.throttle_redial = records::ThrottleRedial{3, 1000, 8000};
    Failure throttled = build_failure(FailureClass::throttled, "t");
    struct Case {
        std::uint32_t redials;
        std::optional<nanoseconds> low, high;
    };
    // The 1000 ms base doubles with each redial made, and jitter picks a point in the upper half:
    // after two redials the ceiling is 4000 ms and the delay 2 to 4 s. After three there is no
    // delay, so the 8000 ms cap is not reached.
    const Case cases[] = {{0, 500ms, 1000ms}, {1, 1s, 2s}, {2, 2s, 4s}, {3, std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
        Failure f = throttled;
        auto low = fx.decide(f, {1, 1, 1, c.redials}, jitter_zero);
        auto high = fx.decide(f, {1, 1, 1, c.redials}, jitter_top);
        EXPECT_EQ(low.redial_delay, c.low) << c.redials;
        if (c.high) {
            ASSERT_TRUE(high.redial_delay) << c.redials;
            EXPECT_LT(*high.redial_delay, *c.high) << c.redials;
            EXPECT_GT(*high.redial_delay, *c.high - 1ms) << c.redials;
            EXPECT_TRUE(low.continue_waterfall);
        }
    }
    // A shape whose shortest delay is beyond the first-byte allowance never redials.
    fx.request.throttle_redial = records::ThrottleRedial{3, 40'000, 60'000};
    // The shortest delay is half of 40 s, and 20 s is more than the fixture's 15 s first-byte
    // allowance.
    Failure f = throttled;
    EXPECT_FALSE(fx.decide(f, {1, 1, 1, 0}).redial_delay);
}

TEST(WaterfallRetry, ThrottleRedialWithABackoffRule) {
    RetryFixture fx;
    fx.request.throttle_redial = records::ThrottleRedial{3, 1000, 8000};
    struct Case {
        const char* name;
        records::Backoff backoff;
        std::optional<std::uint32_t> retry_after;
        std::optional<nanoseconds> delay;
    };
    // The backoff rule decides in place of the shape, which would wait 500 ms here. Without
    // backoff, even a 1 s retry-after rules the redial out. With it, half of 500 ms is 250 ms, a 3
    // s retry-after is used as given, and 5 s exceeds the 4000 ms cap, so there is no redial
    // instead of a shortened wait.
    const Case cases[] = {
        {"none, no retry-after", records::NoBackoff{}, std::nullopt, 0s},
        {"none, retry-after 0", records::NoBackoff{}, 0u, 0s},
        {"none, retry-after 1", records::NoBackoff{}, 1u, std::nullopt},
        {"exponential half of base", records::ExponentialBackoff{500, 4000, 2.0}, std::nullopt, 250ms},
        {"exponential, retry-after wins", records::ExponentialBackoff{500, 4000, 2.0}, 3u, 3s},
        {"exponential, retry-after past the cap", records::ExponentialBackoff{500, 4000, 2.0}, 5u, std::nullopt},
    };
    for (const Case& c : cases) {
        fx.request.backoff = c.backoff;
        Failure f = build_failure(FailureClass::throttled, "t");
        f.retry_after_seconds = c.retry_after;
        EXPECT_EQ(fx.decide(f, {1, 1, 1, 0}).redial_delay, c.delay) << c.name;
    }
}

TEST(WaterfallRetry, SameDeploymentBackoff) {
    RetryFixture fx;
    Failure retryable = build_failure(FailureClass::provider_internal, "p");
    retryable.retryable_same_deployment = true;
    {
        // No backoff on the request: no delay, the hint stays.
        Failure f = retryable;
        auto d = fx.decide(f, {1, 1, 1, 0});
        EXPECT_EQ(d.same_deployment, SameDeployment::not_applicable);
        EXPECT_TRUE(f.retryable_same_deployment);
        EXPECT_TRUE(d.continue_waterfall);
    }
    // The ceiling starts at 500 ms and is multiplied by 2.0 for the second attempt, giving 1000
    // ms; zero jitter yields half of it.
    fx.request.backoff = records::ExponentialBackoff{500, 4000, 2.0};
    for (const auto& [attempts, low, high] :
         std::vector<std::tuple<std::uint32_t, nanoseconds, nanoseconds>>{{1, 250ms, 500ms}, {2, 500ms, 1000ms}}) {
        Failure f = retryable;
        auto lo = fx.decide(f, {attempts, attempts, attempts, 0}, jitter_zero);
        auto hi = fx.decide(f, {attempts, attempts, attempts, 0}, jitter_top);
        ASSERT_EQ(lo.same_deployment, SameDeployment::delay);
        EXPECT_EQ(lo.same_deployment_delay, low);
        EXPECT_LE(hi.same_deployment_delay, high);
        EXPECT_GT(hi.same_deployment_delay, high - 1ms);
    }
    {
        // Less time than the allowance plus the delay: no retry, the hint is dropped.
        fx.request.request_deadline = fx.now + 15100ms;
        // The 15 s allowance plus the shortest delay of 250 ms needs 15.25 s, and 15.1 s are left.
        Failure f = retryable;
        auto d = fx.decide(f, {1, 1, 1, 0});
        EXPECT_EQ(d.same_deployment, SameDeployment::no_retry);
        EXPECT_FALSE(f.retryable_same_deployment);
    }
}

TEST(WaterfallRetry, ContinueStopsAtTheBudgetsAndDeadlines) {
    RetryFixture fx;
    Failure retryable = build_failure(FailureClass::provider_internal, "p");
    retryable.retryable_same_deployment = true;
    {
        fx.request.maximum_total_attempts = 2;
        Failure f = retryable;
        // The first counter is held against maximum_total_attempts: two attempts of two end the
        // waterfall, one of two lets it go on.
        EXPECT_FALSE(fx.decide(f, {2, 1, 1, 0}).continue_waterfall);
        EXPECT_TRUE(fx.decide(f, {1, 1, 1, 0}).continue_waterfall);
    }
    {
        // A new fixture keeps the lowered attempt limit of the block above out of this case, so
        // the past deadline alone stops the waterfall.
        RetryFixture late;
        late.request.first_byte_deadline = late.now - 1s;
        Failure f = retryable;
        EXPECT_FALSE(late.decide(f, {1, 1, 1, 0}).continue_waterfall);
    }
    {
        // A failure neither retryable nor failover-eligible goes nowhere.
        Failure f = build_failure(FailureClass::invalid_request, "bad");
        // The same counters let a retryable failure continue above, so the refusal comes from the
        // failure itself.
        EXPECT_FALSE(fx.decide(f, {1, 1, 1, 0}).continue_waterfall);
    }
}

}  // namespace
}  // namespace cvn::waterfall
