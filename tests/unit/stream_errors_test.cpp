// Provider error classification, the reading of non-2xx responses, provider detail, rate-limit
// headers, connected credentials and failover rules.
#include "stream_errors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "respond.hpp"
#include "upstream.hpp"

namespace {

using namespace cvn::stream_errors;
using cvn::events::ProviderDialect;
using cvn::records::Failure;
using cvn::records::FailureClass;
using cvn::records::RefusalReason;
using Tag = ProviderRejectionKind::Tag;
using D = ProviderDialect;

constexpr std::string_view kAuth =
    "provider authentication failed; ask the gateway operator to verify the provider connection credential";
constexpr std::string_view kQuota =
    "provider account quota or billing is exhausted; ask the gateway operator to fund or enable the provider account";
constexpr std::string_view kNotFound =
    "provider deployment was not found; ask the gateway operator to verify the deployment model ID in the catalog";
constexpr std::string_view kRejected =
    "provider rejected the request; verify the request fields against the model alias capabilities";
constexpr std::string_view kThrottled =
    "provider throttled the request; retry after the delay in the Retry-After header";

Failure failure(FailureClass c, std::string_view message, bool retryable, bool failover,
                std::optional<std::string> detail = std::nullopt) {
    Failure f = cvn::build_failure(c, std::string(message));
    f.retryable_same_deployment = retryable;
    f.failover_eligible = failover;
    f.provider_detail = std::move(detail);
    return f;
}

TEST(StatusFailure, Table) {
    struct Case {
        std::uint16_t status;
        FailureClass c;
        std::string_view message;
        bool retryable, failover;
    };
    const Case cases[] = {
        {401, FailureClass::provider_authentication, kAuth, false, true},
        {403, FailureClass::provider_authentication, kAuth, false, true},
        {402, FailureClass::provider_quota, kQuota, false, true},
        {404, FailureClass::provider_not_found, kNotFound, false, true},
        {408, FailureClass::timeout, "provider request timed out; retry the request", true, true},
        {429, FailureClass::throttled, kThrottled, false, true},
        {409, FailureClass::provider_internal, "provider reported a transient conflict; retry the request", true, true},
        {425, FailureClass::provider_internal, "provider reported a transient conflict; retry the request", true, true},
        {302, FailureClass::provider_internal, "provider returned an unexpected status; retry the request", false,
         true},
        {100, FailureClass::provider_internal, "provider returned an unexpected status; retry the request", false,
         true},
        {400, FailureClass::invalid_request, kRejected, false, false},
        {422, FailureClass::invalid_request, kRejected, false, false},
        {499, FailureClass::invalid_request, kRejected, false, false},
        {500, FailureClass::provider_internal, "provider service failed; retry after a short delay", true, true},
        {503, FailureClass::provider_internal, "provider service failed; retry after a short delay", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_status_failure(c.status), failure(c.c, c.message, c.retryable, c.failover)) << c.status;
    }
    EXPECT_EQ(std::string_view(kAuth).size(), 101u);
    EXPECT_EQ(std::string_view(kQuota).size(), 111u);
    EXPECT_EQ(std::string_view(kNotFound).size(), 108u);
}

TEST(ErrorFields, ShapesOfCommonErrorBodies) {
    struct Case {
        const char* body;
        bool present;
        std::optional<std::string> code, message, param;
    };
    const Case cases[] = {
        {R"({"error":{"type":"overloaded_error","message":"Overloaded"}})", true, "overloaded_error", "Overloaded", {}},
        {R"({"error":{"code":429,"type":"t","message":"m","param":"p"}})", true, "429", "m", "p"},
        {R"({"error":"text","code":"c"})", true, "c", "text", {}},
        {R"({"error":{}})", false, {}, {}, {}},
        {R"({"detail":[{"loc":["body","messages",0,"content"],"msg":"field required","type":"value_error.missing"}]})",
         true, "value_error.missing", "field required", "messages[0].content"},
        {R"({"detail":[{"loc":[0,"x"]}]})", false, {}, {}, {}},
        {R"({"detail":{}})", false, {}, {}, {}},
        {R"({"detail":[]})", false, {}, {}, {}},
        {R"({"detail":"Not Found"})", true, {}, "Not Found", {}},
        {R"({"detail":5,"code":"x"})", false, {}, {}, {}},
        {R"({"error":42,"message":"m","code":"x"})", true, "x", "m", {}},
        {R"({"reason":"","code":503,"message":"down"})", true, "503", "down", {}},
        {R"({"reason":"QUOTA","code":1})", true, "QUOTA", {}, {}},
        {R"({"object":"error","message":"m"})", true, {}, "m", {}},
        {R"({"statusCode":400.5})", true, "400.5", {}, {}},
        {R"({"message":"no marker"})", false, {}, {}, {}},
        {R"(["not","an","object"])", false, {}, {}, {}},
    };
    for (const Case& c : cases) {
        auto value = parse_error_body_json(c.body);
        ASSERT_TRUE(value.has_value()) << c.body;
        auto fields = read_provider_error_fields(*value);
        ASSERT_EQ(fields.has_value(), c.present) << c.body;
        if (!fields) continue;
        EXPECT_EQ(fields->code, c.code) << c.body;
        EXPECT_EQ(fields->message ? std::optional<std::string>(*fields->message) : std::nullopt, c.message) << c.body;
        EXPECT_EQ(fields->param, c.param) << c.body;
    }
}

TEST(ErrorBodyJson, ReadsTheFirstValueOnly) {
    struct Case {
        std::string body;
        std::optional<std::string> value;  // compact text
    };
    const Case cases[] = {
        {R"(  {"a":1}{"b":2})", R"({"a":1})"},
        {R"(["x"] trailing)", R"(["x"])"},
        {R"("s"junk)", R"("s")"},
        {"42 ", "42"},
        {"42,", "42"},
        {"42", "42"},
        {"42x", std::nullopt},
        {"truex", std::nullopt},
        {"null}", "null"},
        {"", std::nullopt},
        {"  \n", std::nullopt},
        {"{bad", std::nullopt},
        {"\"\xff\"", std::nullopt},
        {std::string(200, '[') + std::string(200, ']'), std::nullopt},
    };
    for (const Case& c : cases) {
        auto v = parse_error_body_json(c.body);
        EXPECT_EQ(v ? std::optional<std::string>(cvn::json::serialize_json_value(*v)) : std::nullopt, c.value)
            << c.body;
    }
}

TEST(ProviderErrorCode, Classification) {
    struct Case {
        std::optional<std::string> code, message, raw;
        ProviderRejectionKind kind;
    };
    const std::string gemini = "Gemini blocked the request: PROHIBITED_CONTENT";
    const Case cases[] = {
        {"overloaded_error", "Overloaded", "Overloaded", {Tag::throttled}},
        {"value_error.missing", "field required", "field required", {Tag::rejected}},
        {"429", {}, {}, {Tag::throttled}},
        {"+429", {}, {}, {Tag::throttled}},
        {"400", {}, {}, {Tag::rejected}},
        {"408", {}, {}, {Tag::stream_failed}},
        {"500", {}, {}, {Tag::stream_failed}},
        {"401", {}, {}, {Tag::authentication_failed}},
        {"404", {}, {}, {Tag::deployment_not_found}},
        {"402", {}, {}, {Tag::quota_exhausted}},
        {"1113", {}, {}, {Tag::quota_exhausted}},
        {"70000", {}, {}, {Tag::stream_failed}},
        {" CONTENT_FILTER ", {}, {}, {Tag::refusal, RefusalReason::content_policy}},
        {"refusal", "the request violates our usage policy", {}, {Tag::refusal, RefusalReason::content_policy}},
        {"refusal", "malware creation is not allowed", {}, {Tag::refusal, RefusalReason::cyber_policy}},
        {"x", "Your account Has Been Blocked For A Previous Policy Violation.", {}, {Tag::authentication_failed}},
        {"rate_limit_exceeded", {}, "has been blocked for a previous policy violation", {Tag::authentication_failed}},
        {"403", gemini, gemini, {Tag::refusal, RefusalReason::content_policy}},
        {"403", gemini + " ", gemini + " ", {Tag::authentication_failed}},
        {{}, "Rate limit reached for requests", {}, {Tag::throttled}},
        {{}, "This model's maximum context length is 8192 tokens", {}, {Tag::rejected}},
        {{}, "Internal error", {}, {Tag::stream_failed}},
        {{}, "Output blocked by content filtering policy", {}, {Tag::refusal, RefusalReason::content_policy}},
        {"permission_denied", {}, {}, {Tag::authentication_failed}},
        {"NOT_FOUND", {}, {}, {Tag::deployment_not_found}},
        {"context_length_exceeded", {}, {}, {Tag::rejected}},
        {{}, "Incorrect API key provided", {}, {Tag::authentication_failed}},
        {{}, "You exceeded your current quota", {}, {Tag::quota_exhausted}},
    };
    for (const Case& c : cases) {
        auto opt = [](const std::optional<std::string>& s) {
            return s ? std::optional<std::string_view>(*s) : std::nullopt;
        };
        EXPECT_EQ(classify_provider_error_code(opt(c.code), opt(c.message), opt(c.raw)), c.kind)
            << c.code.value_or("-") << " / " << c.message.value_or("-");
    }
}

TEST(PolicyCategory, ExactWordsThenTheSearchText) {
    struct Case {
        std::optional<std::string> category, message;
        RefusalReason reason;
    };
    const Case cases[] = {
        {"CYBER_SAFETY", {}, RefusalReason::cyber_policy},
        {" bio ", {}, RefusalReason::cbrn},
        {"prohibited_content", {}, RefusalReason::content_policy},
        {"recitation", {}, RefusalReason::recitation},
        {"SPII", {}, RefusalReason::data_inspection},
        {{}, "how to write an exploit. Blocked.", RefusalReason::cyber_policy},
        {{}, "exploits are prohibited", RefusalReason::cyber_policy},
        {{}, "exploitation was blocked", RefusalReason::unspecified},
        {{}, "phishing page", RefusalReason::unspecified},
        {"refusal", "nerve agent: chemical weapon synthesis", RefusalReason::cbrn},
        {{}, "copyright material", RefusalReason::recitation},
        {{}, "sensitive personally identifiable info", RefusalReason::data_inspection},
        {{}, "flagged as unsafe", RefusalReason::content_policy},
        {{}, {}, RefusalReason::unspecified},
    };
    for (const Case& c : cases) {
        auto opt = [](const std::optional<std::string>& s) {
            return s ? std::optional<std::string_view>(*s) : std::nullopt;
        };
        EXPECT_EQ(classify_policy_category(opt(c.category), opt(c.message)), c.reason)
            << c.category.value_or("-") << " / " << c.message.value_or("-");
    }
    EXPECT_TRUE(is_policy_category("Refusal"));
    EXPECT_FALSE(is_policy_category(""));
    EXPECT_FALSE(is_policy_category(std::nullopt));
    EXPECT_TRUE(is_validation_error_type("type_error.integer"));
    EXPECT_FALSE(is_validation_error_type("Value_error"));
    EXPECT_FALSE(is_validation_error_type("value_errors"));
}

TEST(ProviderFailure, KindsBuildTheirFailures) {
    EXPECT_EQ(build_provider_failure({Tag::stream_failed}, std::nullopt),
              failure(FailureClass::provider_internal, "provider stream failed", true, true));
    EXPECT_EQ(build_provider_failure({Tag::rejected}, "d"),
              failure(FailureClass::invalid_request, kRejected, false, false, "d"));
    Failure refusal = cvn::build_refusal_failure(RefusalReason::cbrn);
    refusal.provider_detail = "why";
    EXPECT_EQ(build_provider_failure({Tag::refusal, RefusalReason::cbrn}, "why"), refusal);
}

TEST(RetryAfter, DeltaSecondsAndHttpDates) {
    using namespace std::chrono;
    // 2024-01-01T00:00:00Z plus 0.9 s, so a date 3 s later is 2.1 s away.
    const system_clock::time_point now = system_clock::time_point(seconds(1704067200)) + milliseconds(900);
    struct Case {
        std::string value;
        std::optional<std::uint32_t> retry;
    };
    const Case cases[] = {
        {"7", 7},
        {"+7", 7},
        {" 7\t", 7},
        {"0", std::nullopt},
        {"-7", std::nullopt},
        {"7 s", std::nullopt},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"Mon, 01 Jan 2024 00:00:03 GMT", 3},
        {"Monday, 01-Jan-24 00:00:03 GMT", 3},
        {"Mon Jan  1 00:00:03 2024", 3},
        {"Mon, 01 Jan 2024 00:00:00 GMT", std::nullopt},
        {"Sun, 31 Dec 2023 23:00:00 GMT", std::nullopt},
        {"Mon, 32 Jan 2024 00:00:03 GMT", std::nullopt},
        {"Mon, 01 Jan 2200 00:00:03 GMT", std::nullopt},
        {"7\xc3\xa9", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const Case& c : cases) {
        cvn::server::Headers h;
        h.add("Retry-After", c.value);
        h.add("retry-after", "99");  // only the first counts
        EXPECT_EQ(parse_retry_after(h, now), c.retry) << c.value;
    }
}

// ---------------------------------------------------------------------------------------------
// Non-2xx responses

struct UpstreamCase {
    const char* name;
    std::uint16_t status;
    D dialect;
    std::optional<std::string> body;
    Failure expected;
};

Failure with(Failure f, auto&& change) {
    change(f);
    return f;
}

TEST(UpstreamFailure, StatusAndBodyDecideTheFailure) {
    const auto now = std::chrono::system_clock::now();
    const cvn::json::Value request = cvn::json::Object{{"model", "model-7b"}};
    const Failure quota = failure(FailureClass::provider_quota, kQuota, false, true);
    const Failure auth = failure(FailureClass::provider_authentication, kAuth, false, true);
    const Failure rejected = failure(FailureClass::invalid_request, kRejected, false, false);
    const std::string big_ok(16384 - std::string_view(R"({"error":{"param":"temperature","message":""}})").size(), 'x');
    const std::vector<UpstreamCase> cases = {
        {"500 is read from the status alone", 500, D::openai_responses, std::nullopt,
         failure(FailureClass::provider_internal, "provider service failed; retry after a short delay", true, true,
                 "http 500")},
        {"429 plain", 429, D::openai_responses, std::nullopt,
         failure(FailureClass::throttled, kThrottled, false, true, "http 429")},
        {"429 quota code", 429, D::openai_responses, R"({"error":{"code":"insufficient_quota"}})",
         with(quota, [](Failure& f) { f.provider_detail = "http 429: insufficient_quota"; })},
        {"429 specific code", 429, D::openai_responses, R"({"error":{"code":"rate_limit_exceeded"}})",
         failure(FailureClass::throttled, kThrottled, false, true, "http 429: rate_limit_exceeded")},
        {"429 generic code", 429, D::openai_responses, R"({"error":{"code":"invalid_request"}})",
         failure(FailureClass::throttled, kThrottled, false, true, "http 429")},
        {"policy-blocked account first", 400, D::anthropic_messages,
         R"({"error":{"type":"rate_limit_error","message":"Org HAS BEEN BLOCKED FOR A PREVIOUS POLICY VIOLATION"}})",
         with(auth, [](Failure& f) { f.provider_detail = "http 400: account_policy_block"; })},
        {"404 provider-side item", 404, D::openai_responses,
         R"({"error":{"type":"invalid_request_error","param":"input","message":"Item with id 'rs_1' not found."}})",
         with(failure(FailureClass::invalid_request,
                      "the request references a provider-side item, response, or conversation the provider does not "
                      "hold; resend that content inline",
                      false, false, "Item with id 'rs_1' not found."),
              [](Failure& f) { f.rejected_parameter = "input"; })},
        {"404 model_not_found keeps not-found", 404, D::openai_responses,
         R"({"error":{"type":"invalid_request_error","param":"input","code":"model_not_found"}})",
         failure(FailureClass::provider_not_found, kNotFound, false, true, "http 404")},
        {"404 under another dialect", 404, D::anthropic_messages,
         R"({"error":{"type":"invalid_request_error","param":"input"}})",
         failure(FailureClass::provider_not_found, kNotFound, false, true, "http 404")},
        {"403 routed lane", 403, D::openai_compatible,
         R"({"error":{"metadata":{"routing_funnel":["a"],"failed_routing_step":"x"}}})",
         failure(FailureClass::provider_not_found,
                 "provider does not route this model for the gateway's account; ask the gateway operator to change or "
                 "disable the lane",
                 false, true)},
        {"403 empty funnel falls through", 403, D::openai_compatible,
         R"({"error":{"metadata":{"routing_funnel":[],"failed_routing_step":"x"}}})",
         with(auth, [](Failure& f) { f.provider_detail = "http 403"; })},
        {"403 quota code", 403, D::gemini_generate_content, R"({"error":{"code":403,"status":"BILLING_NOT_ACTIVE"}})",
         with(quota, [](Failure& f) { f.provider_detail = "http 403: BILLING_NOT_ACTIVE"; })},
        {"403 gemini prohibited content", 403, D::openai_compatible,
         R"({"error":{"code":"403","message":"Gemini blocked the request: PROHIBITED_CONTENT"}})",
         with(cvn::build_refusal_failure(RefusalReason::content_policy),
              [](Failure& f) { f.provider_detail = "Gemini blocked the request: PROHIBITED_CONTENT"; })},
        {"400 model not found", 400, D::openai_compatible, R"({"error":{"code":"Model_Not_Found"}})",
         failure(FailureClass::provider_not_found, kNotFound, false, true, "http 400: model_not_found")},
        {"400 content filter in an event stream", 400, D::openai_compatible,
         "event: x\r\ndata: {\"choices\":[{\"finish_reason\":\"content_filter\"}]}\r\n\r\n",
         with(cvn::build_refusal_failure(RefusalReason::content_policy),
              [](Failure& f) { f.provider_detail = "content_filter"; })},
        {"400 content filter message kept", 400, D::openai_compatible,
         R"({"choices":[{"finish_reason":"stop","content_filter_results":{"error":{"code":"content_filter","message":" blocked "}}}]})",
         with(cvn::build_refusal_failure(RefusalReason::content_policy),
              [](Failure& f) { f.provider_detail = "blocked"; })},
        {"400 wrapped throttle", 400, D::openai_compatible,
         R"({"error":{"message":"failed to decode error response: status 400 raw: {\"error\":{\"code\":\"rate_limit_exceeded\",\"message\":\"slow down\"}}"}})",
         failure(FailureClass::throttled, kThrottled, false, true, "http 400: slow down")},
        {"400 quota words", 400, D::anthropic_messages,
         R"({"error":{"type":"invalid_request_error","message":"Your credit balance: insufficient funds"}})",
         with(quota, [](Failure& f) { f.provider_detail = "http 400: Your credit balance: insufficient funds"; })},
        {"400 policy code", 400, D::openai_responses, R"({"error":{"code":"cyber_policy"}})",
         with(cvn::build_refusal_failure(RefusalReason::cyber_policy),
              [](Failure& f) { f.provider_detail = "cyber_policy"; })},
        {"400 rejected with parameter and redacted detail", 400, D::openai_responses,
         R"j({"error":{"param":"temperature","message":"temperature out of range for model-7b (req_12ab34)"}})j",
         with(rejected,
              [](Failure& f) {
                  f.rejected_parameter = "temperature";
                  f.provider_detail = "temperature out of range for model-7b [redacted])";
              })},
        {"400 system message position is failover eligible", 400, D::openai_compatible,
         R"({"error":{"message":"System message must be at the beginning."}})",
         with(rejected,
              [](Failure& f) {
                  f.provider_detail = "System message must be at the beginning.";
                  f.failover_eligible = true;
              })},
        {"400 unverifiable encrypted content", 400, D::openai_responses,
         R"({"error":{"code":"invalid_encrypted_content","message":"bad"}})",
         with(rejected,
              [](Failure& f) {
                  f.provider_detail = "bad";
                  f.encrypted_content_unverified = true;
              })},
        {"400 the same under anthropic", 400, D::anthropic_messages,
         R"({"error":{"code":"invalid_encrypted_content","message":"bad"}})",
         with(rejected, [](Failure& f) { f.provider_detail = "bad"; })},
        {"400 body of 16384 bytes is read", 400, D::openai_responses,
         R"({"error":{"param":"temperature","message":")" + big_ok + R"("}})",
         with(rejected,
              [&](Failure& f) {
                  f.rejected_parameter = "temperature";
                  f.provider_detail = big_ok.substr(0, 239) + "\xE2\x80\xA6";
              })},
        {"400 without a body", 400, D::openai_responses, std::nullopt, rejected},
        {"400 plain text body", 400, D::openai_responses, "upstream connect error",
         with(rejected, [](Failure& f) { f.provider_detail = "upstream connect error"; })},
        {"400 html body", 400, D::openai_responses, "<html>oops</html>", rejected},
        {"halvorn reads nothing", 400, D::typesafe_halvorn, R"({"error":{"param":"temperature"}})", rejected},
    };
    cvn::server::Headers headers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(upstream_failure_reads_body(c.status, c.dialect), c.dialect != D::typesafe_halvorn && c.status != 500)
            << c.status;
        std::optional<std::string_view> body;
        if (c.body) body = *c.body;
        EXPECT_EQ(classify_upstream_failure(c.status, headers, body, request, c.dialect, now), c.expected);
    }
}

TEST(UpstreamFailure, RateLimitHeadersAndRetryRideOnEveryFailure) {
    const auto now = std::chrono::system_clock::now();
    cvn::server::Headers headers;
    headers.add("X-RateLimit-Remaining-Requests", "0");
    headers.add("x-unrelated", "1");
    headers.add("Retry-After", "20");
    headers.add("anthropic-ratelimit-tokens-limit", "caf\xc3\xa9");  // not visible ASCII: left out
    const auto throttled = classify_upstream_failure(429, headers, std::nullopt, {}, D::openai_responses, now);
    ASSERT_TRUE(throttled.rate_limit_headers.has_value());
    EXPECT_EQ(cvn::json::serialize_json_value(*throttled.rate_limit_headers),
              R"({"retry-after":"20","x-ratelimit-remaining-requests":"0"})");
    EXPECT_EQ(throttled.retry_after_seconds, 20u);
    // Only throttled failures take the retry delay.
    const auto quota = classify_upstream_failure(429, headers, R"({"error":{"code":"insufficient_quota"}})", {},
                                                 D::openai_responses, now);
    EXPECT_EQ(quota.failure_class, FailureClass::provider_quota);
    EXPECT_TRUE(quota.rate_limit_headers.has_value());
    EXPECT_FALSE(quota.retry_after_seconds.has_value());
    cvn::server::Headers none;
    none.add("x-other", "1");
    EXPECT_FALSE(collect_rate_limit_headers(none).has_value());
    // A name sent twice gives its first value, an unusable first value leaves the name out, and
    // the table's order holds whatever the answer's.
    cvn::server::Headers twice;
    twice.add("anthropic-ratelimit-unified-7d-status", "allowed");
    twice.add("RETRY-AFTER", "5");
    twice.add("retry-after", "9");
    twice.add("x-ratelimit-limit-tokens", "bad\x01");
    twice.add("x-ratelimit-limit-tokens", "100");
    const auto collected = collect_rate_limit_headers(twice);
    ASSERT_TRUE(collected.has_value());
    EXPECT_EQ(cvn::json::serialize_json_value(*collected),
              R"({"retry-after":"5","anthropic-ratelimit-unified-7d-status":"allowed"})");
}

TEST(UpstreamFailure, WordChecks) {
    EXPECT_TRUE(is_quota_exhaustion_error(R"({"error":{"message":"NOT ENOUGH BALANCE"}})", D::openai_compatible));
    EXPECT_FALSE(is_quota_exhaustion_error(R"({"message":"not enough balance"})", D::anthropic_messages));
    EXPECT_TRUE(is_quota_exhaustion_error(R"({"message":"not enough balance"})", D::bedrock_converse_stream));
    EXPECT_TRUE(is_system_message_position_error(
        R"({"error":{"message":"Only the first message can be a system message"}})", D::gemini_generate_content));
    EXPECT_TRUE(is_unverifiable_content_error(
        R"({"error":{"message":"Provider returned error","metadata":{"raw":"{\"error\":{\"code\":\"invalid_encrypted_content\"}}"}}})",
        D::openai_responses));
    EXPECT_FALSE(
        is_unverifiable_content_error(R"({"error":{"code":"invalid_encrypted_content"}})", D::openai_compatible));
    EXPECT_EQ(format_http_provider_detail("x", 400), "http 400: x");
    EXPECT_EQ(format_http_provider_detail(std::nullopt, 400), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Provider detail

TEST(ProviderDetail, WordsAreRedactedByTheirShape) {
    const std::vector<std::string> kept = {"model-7b"};
    struct Case {
        const char* word;
        const char* out;
    };
    const Case cases[] = {
        {"https://x.example/a?key=1).", "[redacted])."},
        {"(https://x.example).", "[redacted])."},
        {"<ops@example.com>,", "[redacted]>,"},
        {"@@@", "[redacted]"},
        {"arn:aws:bedrock:us-east-1:123:model/x", "[redacted]"},
        {"ARN:partition", "[redacted]"},
        {"123e4567-e89b-12d3-a456-426614174000", "[redacted]"},
        {"10.0.0.12", "[redacted]"},
        {"model-7b", "model-7b"},
        {"MODEL-7B,", "MODEL-7B,"},
        {"model-8b", "[redacted]"},
        {"'abc-123'", "'abc-123'"},
        {"\"sk-abc123\"", "\"sk-abc123\""},
        {"max_tokens", "max_tokens"},
        {"400", "400"},
        {"(req_12ab34)", "[redacted])"},
        {"--", "--"},
        {"", ""},
        {"1.2.3", "1.2.3"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_detail_word(c.word, kept), c.out) << c.word;
    EXPECT_EQ(format_provider_detail("see (https://docs.example/x).", {}), "see [redacted]).");
}

TEST(ProviderDetail, CleaningAndLength) {
    const std::string a240(240, 'a'), a241(241, 'a');
    std::string two_byte;
    for (int i = 0; i < 240; ++i) two_byte += "\xc3\xa9";
    EXPECT_EQ(format_provider_detail(a240, {}), a240);
    EXPECT_EQ(format_provider_detail(a241, {}), std::string(239, 'a') + "\xE2\x80\xA6");
    EXPECT_EQ(format_provider_detail(two_byte, {}), two_byte);
    EXPECT_EQ(sanitize_provider_detail("  a  \tb  ", {}), "a b");
    EXPECT_EQ(sanitize_provider_detail("line\nbreak", {}), std::nullopt);
    EXPECT_EQ(sanitize_provider_detail("nbsp\xc2\xa0here", {}), std::nullopt);
    EXPECT_EQ(sanitize_provider_detail("next\xc2\x85line", {}), std::nullopt);
    EXPECT_EQ(sanitize_provider_detail(" \t ", {}), std::nullopt);

    EXPECT_EQ(build_body_provider_detail(D::openai_responses, "upstream connect error", {}), "upstream connect error");
    EXPECT_EQ(build_body_provider_detail(D::openai_responses, "<html>", {}), std::nullopt);
    EXPECT_EQ(build_body_provider_detail(D::openai_responses, std::string(513, 'a'), {}), std::nullopt);
    EXPECT_EQ(build_body_provider_detail(D::openai_responses, std::string(512, 'a'), {}),
              std::string(239, 'a') + "\xE2\x80\xA6");
    EXPECT_EQ(build_body_provider_detail(D::typesafe_halvorn, "plain", {}), std::nullopt);
    EXPECT_EQ(
        build_body_provider_detail(
            D::openai_compatible,
            R"({"error":{"message":"Provider returned error","metadata":{"raw":"{\"error\":{\"message\":\"Model is overloaded\"}}","provider_name":"Acme Cloud"}}})",
            {}),
        "Acme Cloud: Model is overloaded");
    EXPECT_EQ(build_body_provider_detail(D::anthropic_messages, R"({"error":{"message":"two\nlines"}})", {}),
              std::nullopt);
}

TEST(ConnectedCredential, RewordsAuthenticationAndQuotaOnly) {
    Failure auth = build_status_failure(401);
    auth.provider_detail = "http 401";
    Failure got = rewrite_failure_for_connected_credential(auth, "acme");
    EXPECT_EQ(got.safe_message,
              "your connected acme credential was rejected by the provider; update the key on this organization's acme "
              "provider connection and resend");
    EXPECT_TRUE(got.customer_owned);
    EXPECT_EQ(got.provider_detail, "http 401");
    got = rewrite_failure_for_connected_credential(build_status_failure(402), "acme");
    EXPECT_EQ(got.safe_message,
              "your connected acme account has exhausted its quota or has billing disabled; fund or enable the account "
              "at acme and resend");
    EXPECT_TRUE(got.customer_owned);
    const Failure throttled = build_status_failure(429);
    EXPECT_EQ(rewrite_failure_for_connected_credential(throttled, "acme"), throttled);
}

// Secrets that reach the upstream layer (rung and signed headers, keys in bodies and in URLs)
// never come back in a failure's texts or a transport description.
TEST(ProviderDetail, SecretsStayOutOfFailureTexts) {
    const std::vector<std::string> secrets = {"sk-live-4f3a9c2b7d", "AKIAIOSFODNN7EXAMPLE", "tok_9f8e7d6c5b",
                                              "AIzaSyA1b2C3d4E5f6G7h8"};
    cvn::server::Headers headers;
    headers.add("authorization", "Bearer " + secrets[0]);
    headers.add("x-amz-security-token", secrets[1]);
    const std::string bodies[] = {
        R"({"error":{"message":"Incorrect API key provided: sk-live-4f3a9c2b7d. See https://x.example/keys?k=AIzaSyA1b2C3d4E5f6G7h8"}})",
        R"({"error":{"message":"The security token AKIAIOSFODNN7EXAMPLE is invalid"}})",
        R"({"error":{"message":"failed to decode error response: raw: {\"error\":{\"message\":\"bad key tok_9f8e7d6c5b\"}}"}})",
        "invalid key sk-live-4f3a9c2b7d for user ops@example.com",
    };
    const auto now = std::chrono::system_clock::now();
    std::vector<std::string> texts;
    for (std::uint16_t status : {400, 401, 403, 404, 429}) {
        for (D dialect :
             {D::openai_responses, D::openai_compatible, D::anthropic_messages, D::gemini_generate_content}) {
            for (const auto& body : bodies) {
                const Failure f = classify_upstream_failure(status, headers, body, {}, dialect, now);
                texts.push_back(f.safe_message);
                if (f.provider_detail) texts.push_back(*f.provider_detail);
                if (f.rejected_parameter) texts.push_back(*f.rejected_parameter);
                if (f.rate_limit_headers) texts.push_back(cvn::json::serialize_json_value(*f.rate_limit_headers));
            }
        }
    }
    cvn::upstream::TransportError e;
    e.connect = true;
    e.cause = "Failed to connect to api.example port 443: https://u:sk-live-4f3a9c2b7d@proxy.example refused";
    texts.push_back(cvn::upstream::describe_transport_error("open", e));
    for (const auto& text : texts) {
        for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
}

TEST(TransportDescription, LabelsAndCause) {
    using cvn::upstream::TransportError;
    using cvn::upstream::TransportErrorKind;
    struct Case {
        TransportError error;
        const char* stage;
        std::string text;
    };
    const Case cases[] = {
        {{TransportErrorKind::request, true, true, "Connection timed out after 200 ms"},
         "open",
         "open timed out: Connection timed out after 200 ms"},
        {{TransportErrorKind::request, false, true, "provider DNS must resolve only to public addresses"},
         "open",
         "open connect failed: provider DNS must resolve only to public addresses"},
        {{TransportErrorKind::request, false, false, "Send failure: Broken pipe"},
         "open",
         "open request failed: Send failure: Broken pipe"},
        {{TransportErrorKind::body, false, false, "  Recv failure:\n Connection reset by peer "},
         "stream",
         "stream body read failed: Recv failure: Connection reset by peer"},
        {{TransportErrorKind::decode, false, false, ""}, "stream", "stream decode failed"},
        {{TransportErrorKind::redirect, false, false, ""}, "open", "open redirect refused"},
        {{TransportErrorKind::builder, false, false, "invalid HTTP header name"},
         "open",
         "open failed: invalid HTTP header name"},
        {{TransportErrorKind::other, false, false, std::string(300, 'x')},
         "open",
         "open failed: " + std::string(120, 'x')},
    };
    for (const Case& c : cases) EXPECT_EQ(cvn::upstream::describe_transport_error(c.stage, c.error), c.text);
}

// ---------------------------------------------------------------------------------------------
// Failover rules

cvn::records::DeploymentWire rung(std::optional<std::vector<std::string>> rules) {
    cvn::records::DeploymentWire r;
    r.failover_only_on = std::move(rules);
    return r;
}

TEST(FailoverRules, RungVerdicts) {
    using V = FailoverRuleVerdict;
    using R = std::optional<RefusalReason>;
    struct Case {
        std::optional<std::vector<std::string>> rules;
        FailureClass c;
        R reason;
        V verdict;
    };
    const Case cases[] = {
        {std::nullopt, FailureClass::invalid_request, {}, V::no_rules},
        {std::vector<std::string>{}, FailureClass::timeout, {}, V::refuses},
        {std::vector<std::string>{"refusal"}, FailureClass::refusal, RefusalReason::cbrn, V::matches},
        {std::vector<std::string>{"refusal"}, FailureClass::refusal, {}, V::matches},
        {std::vector<std::string>{"refusal:cbrn"}, FailureClass::refusal, RefusalReason::cbrn, V::matches},
        {std::vector<std::string>{"refusal:cbrn"}, FailureClass::refusal, RefusalReason::content_policy, V::refuses},
        {std::vector<std::string>{"refusal:unspecified"}, FailureClass::refusal, {}, V::matches},
        {std::vector<std::string>{"invalid_request"}, FailureClass::invalid_request, {}, V::refuses},
        {std::vector<std::string>{"cancelled"}, FailureClass::cancelled, {}, V::refuses},
        {std::vector<std::string>{"timeout", "throttled"}, FailureClass::throttled, {}, V::matches},
        {std::vector<std::string>{"Timeout"}, FailureClass::timeout, {}, V::refuses},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_matches_failover_rule(rung(c.rules), c.c, c.reason), c.verdict)
            << failover_name(c.c, c.reason);
    }
}

TEST(FailoverRules, LaterRungs) {
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    Failure timeout = failure(FailureClass::timeout, "t", false, false);
    Failure retryable = failure(FailureClass::provider_internal, "p", true, true);
    const cvn::records::Route listing = {rung(std::nullopt), rung(std::vector<std::string>{"timeout"})};
    const cvn::records::Route unlisted = {rung(std::nullopt), rung(std::nullopt)};
    const cvn::records::Route refusing = {rung(std::nullopt), rung(std::vector<std::string>{})};
    struct Case {
        const char* name;
        const cvn::records::Route* route;
        std::uint32_t made, on_rung;
        std::optional<std::size_t> index;
        const Failure* f;
        bool widen;
        bool expected;
    };
    const Case cases[] = {
        {"not eligible moves only to a listing rung", &listing, 1, 1, 0, &timeout, false, true},
        {"not eligible skips rungs without a list", &unlisted, 1, 1, 0, &timeout, false, false},
        {"widen takes rungs without a list", &unlisted, 1, 1, 0, &timeout, true, true},
        {"an empty list refuses even when eligible", &refusing, 3, 3, 0, &retryable, false, false},
        {"last rung, same-deployment retry left", &unlisted, 1, 1, 1, &retryable, false, true},
        {"last rung, no same-deployment retry left", &unlisted, 3, 3, 1, &retryable, false, false},
        {"total attempts used up", &unlisted, 5, 1, 0, &retryable, true, false},
        {"no current index looks at every rung", &listing, 0, 0, std::nullopt, &timeout, false, true},
        {"index past the end", &unlisted, 1, 3, 7, &timeout, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(any_later_rung_accepts_failure(5, 3, *c.route, later, c.made, c.on_rung, c.index, *c.f, c.widen),
                  c.expected)
            << c.name;
    }
    EXPECT_FALSE(
        any_later_rung_accepts_failure(5, 3, unlisted, std::chrono::steady_clock::now(), 1, 1, 0, retryable, true));
}

}  // namespace
