/*
 * Pins down how an internal failure turns into the error a client sees, and how that error is
 * written and read as JSON. The mapping tests build a Failure, set further fields on it and
 * compare the resulting PublicError, which shows what a class lets through. Two text forms are
 * checked: a nested error body, and a flat record that must read back to an equal error. The rest
 * covers functions that build or rewrite failures before mapping, and fixed errors, whose text is
 * compared through the same record writer.
 */
#include "respond.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace cvn {
namespace {

using records::Failure;
using records::FailureClass;
using records::RefusalReason;

// Holds only what differs between classes. param and known_unbilled have the same value in each
// case and are checked directly in expect_error.
struct Expected {
    std::uint16_t status;
    std::string_view code;
    std::string_view type;
    std::optional<std::uint32_t> retry;
    std::optional<RefusalReason> reason;
};

struct ClassCase {
    FailureClass failure_class;
    Expected expected;
};

constexpr std::optional<std::uint32_t> kNoRetry;
constexpr std::optional<RefusalReason> kNoReason;

// Expected results for a failure with only class and message set. Seven rows share 502 and
// all_routes_failed, so the code does not tell a client which of these faults ended the request.
// The refusal row expects unspecified, which a refusal reports when no reason was set. For
// throttled, 5 is the delay used when the failure gives none.
const ClassCase kClassCases[] = {
    {FailureClass::invalid_request, {400, "invalid_request", "invalid_request_error", kNoRetry, kNoReason}},
    {FailureClass::unsupported_capability,
     {400, "unsupported_capability", "invalid_request_error", kNoRetry, kNoReason}},
    {FailureClass::authentication, {401, "invalid_key", "authentication_error", kNoRetry, kNoReason}},
    {FailureClass::authorization, {403, "model_not_granted", "permission_error", kNoRetry, kNoReason}},
    {FailureClass::quota_exceeded, {429, "insufficient_quota", "insufficient_quota", 3600, kNoReason}},
    {FailureClass::throttled, {429, "unavailable_route", "api_error", 5, kNoReason}},
    {FailureClass::transport, {502, "all_routes_failed", "api_error", kNoRetry, kNoReason}},
    {FailureClass::timeout, {503, "deadline_exceeded", "api_error", 2, kNoReason}},
    {FailureClass::provider_authentication, {502, "all_routes_failed", "api_error", kNoRetry, kNoReason}},
    {FailureClass::provider_not_found, {502, "all_routes_failed", "api_error", kNoRetry, kNoReason}},
    {FailureClass::provider_quota, {502, "all_routes_failed", "api_error", kNoRetry, kNoReason}},
    {FailureClass::refusal, {400, "refusal", "invalid_request_error", kNoRetry, RefusalReason::unspecified}},
    {FailureClass::empty_completion, {400, "empty_completion", "invalid_request_error", kNoRetry, kNoReason}},
    {FailureClass::malformed_response, {502, "all_routes_failed", "api_error", kNoRetry, kNoReason}},
    {FailureClass::provider_internal, {502, "all_routes_failed", "api_error", kNoRetry, kNoReason}},
    {FailureClass::cancelled, {499, "request_cancelled", "api_error", kNoRetry, kNoReason}},
    {FailureClass::guardrail, {400, "content_filter", "invalid_request_error", kNoRetry, kNoReason}},
    {FailureClass::internal, {502, "all_routes_failed", "api_error", kNoRetry, kNoReason}},
    {FailureClass::unavailable, {503, "gateway_unavailable", "api_error", 2, kNoReason}},
};

// The label names the case in a failure report, as all rows fail on the same lines here. param
// must be empty even when the failure had rejected_parameter set.
void expect_error(const PublicError& e, const Expected& x, std::string_view message, std::string_view label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(e.status_code, x.status);
    EXPECT_EQ(e.code, x.code);
    EXPECT_EQ(e.error_type, x.type);
    EXPECT_EQ(e.message, message);
    EXPECT_EQ(e.retry_after_seconds, x.retry);
    EXPECT_EQ(e.refusal_reason, x.reason);
    EXPECT_EQ(e.param, std::nullopt);
    EXPECT_FALSE(e.known_unbilled);
}

TEST(FailureMapping, EveryClassMapsByTheTable) {
    // Stops the build when the number of rows and the number of class names differ, so a newly
    // named class needs a row here.
    static_assert(std::size(kClassCases) == records::kFailureClassNames.size());
    for (const auto& c : kClassCases) {
        const auto name = records::name_of(c.failure_class);
        // The message contains a semicolon and must still come out whole: invalid_request cuts at
        // it only when a provider detail is set.
        expect_error(map_failure_to_public_error(build_failure(c.failure_class, "safe text; more")), c.expected,
                     "safe text; more", name);
    }
}

// A customer-owned failure gives 400 whatever its class, and the class only selects the code:
// provider_quota gives provider_account_quota, the others provider_credential_rejected. None of
// the fields set below may show: a throttled failure loses its delay of 30, invalid_request loses
// its param and gets no http 401 in its message, and a refusal loses its reason.
TEST(FailureMapping, CustomerOwnedIgnoresTheClass) {
    for (const auto& c : kClassCases) {
        Failure f = build_failure(c.failure_class, "your key");
        f.customer_owned = true;
        f.retry_after_seconds = 30;
        f.rejected_parameter = "model";
        f.provider_detail = "http 401";
        f.refusal_reason = RefusalReason::cbrn;
        const std::string_view code =
            c.failure_class == FailureClass::provider_quota ? "provider_account_quota" : "provider_credential_rejected";
        expect_error(map_failure_to_public_error(f), {400, code, "invalid_request_error", kNoRetry, kNoReason},
                     "your key", records::name_of(c.failure_class));
    }
}

// The floor is 5 seconds. A missing delay, 0, 3 and 5 all answer 5; from 6 upwards the given value
// passes unchanged, up to the largest 32-bit value, so the delay is not capped.
TEST(FailureMapping, ThrottledRetryAfterIsAtLeastSix) {
    const struct {
        std::optional<std::uint32_t> given;
        std::uint32_t answered;
    } cases[] = {{std::nullopt, 5}, {0, 5}, {3, 5}, {5, 5}, {6, 6}, {120, 120}, {4294967295u, 4294967295u}};
    for (const auto& c : cases) {
        Failure f = build_failure(FailureClass::throttled, "slow down");
        f.retry_after_seconds = c.given;
        EXPECT_EQ(map_failure_to_public_error(f).retry_after_seconds, c.answered) << c.given.value_or(999);
    }
    // Only throttled reads the failure's own delay.
    Failure timeout = build_failure(FailureClass::timeout, "late");
    timeout.retry_after_seconds = 60;
    EXPECT_EQ(map_failure_to_public_error(timeout).retry_after_seconds, 2u);
}

// With a provider detail the message is the part before the first semicolon, trimmed, then a
// colon, a space and the detail: "a;b;c" with "http 400: nope" gives "a: http 400: nope". A text
// that starts with a semicolon leaves an empty first part, hence ": D". Without a detail nothing
// is cut or trimmed.
TEST(FailureMapping, InvalidRequestMessageWithProviderDetail) {
    // Trimming has to work on whole UTF-8 characters. The accented letter ends in a continuation
    // byte, as a no-break space does, so removing single bytes could damage it. The no-break space
    // literal is split before "field" because a hex escape takes in all hex digits that follow it,
    // and f is one.
    const struct {
        std::string_view safe;
        std::optional<std::string_view> detail;
        std::string_view message;
    } cases[] = {
        {"  bad field ;further text", "D", "bad field: D"},
        {" \t whole text \n", "D", "whole text: D"},
        {";starts with semicolon", "D", ": D"},
        {"a;b;c", "http 400: nope", "a: http 400: nope"},
        // Unicode white space (no-break space, ideographic space) is trimmed too.
        {"\xC2\xA0"
         "field\xE3\x80\x80;x",
         "D", "field: D"},
        // A non-space letter that ends in a continuation byte stays.
        {"caf\xC3\xA9 ", "D", "caf\xC3\xA9: D"},
        {"  kept; as is  ", std::nullopt, "  kept; as is  "},
    };
    for (const auto& c : cases) {
        Failure f = build_failure(FailureClass::invalid_request, std::string(c.safe));
        if (c.detail) f.provider_detail = std::string(*c.detail);
        EXPECT_EQ(map_failure_to_public_error(f).message, c.message) << c.safe;
    }
}

// Only the class changes between the first two checks, so the class alone decides that the
// rejected parameter is no longer reported.
TEST(FailureMapping, ParamOnlyForInvalidRequest) {
    Failure f = build_failure(FailureClass::invalid_request, "bad");
    f.rejected_parameter = "temperature";
    EXPECT_EQ(map_failure_to_public_error(f).param, "temperature");
    f.failure_class = FailureClass::unsupported_capability;
    EXPECT_EQ(map_failure_to_public_error(f).param, std::nullopt);
    // Without a rejected parameter the body carries param null.
    const auto body = json::serialize_json_value(
        build_error_body(map_failure_to_public_error(build_failure(FailureClass::invalid_request, "bad"))));
    // The body leaves out the status and has a fixed key order. A missing param is written as
    // null, whereas a missing refusal reason gets no key at all.
    EXPECT_EQ(body,
              R"({"error":{"message":"bad","type":"invalid_request_error","param":null,"code":"invalid_request"}})");
}

TEST(FailureMapping, RefusalKeepsTheFailuresReason) {
    // Runs through the reasons by index, which needs the enumerators to be numbered from 0 without
    // gaps, one for each name in kRefusalReasonNames.
    for (std::size_t i = 0; i < records::kRefusalReasonNames.size(); ++i) {
        const auto reason = static_cast<RefusalReason>(i);
        Failure f = build_failure(FailureClass::refusal, "no");
        f.refusal_reason = reason;
        EXPECT_EQ(map_failure_to_public_error(f).refusal_reason, reason);
    }
}

TEST(ErrorBody, RefusalReasonComesAfterCode) {
    PublicError e = build_public_error(400, "refusal", "no \"way\"", "invalid_request_error");
    e.param = "messages";
    e.retry_after_seconds = 9;  // a header, never part of the body
    e.known_unbilled = true;
    e.refusal_reason = RefusalReason::content_policy;
    EXPECT_EQ(
        json::serialize_json_value(build_error_body(e)),
        R"({"error":{"message":"no \"way\"","type":"invalid_request_error","param":"messages","code":"refusal","refusal_reason":"content_policy"}})");
}

// ---------------------------------------------------------------------------------------------

TEST(PublicErrorJson, WritesTheExactText) {
    // These two errors cover the optional keys. In the record, param and retry_after_seconds are
    // written as null when absent, while known_unbilled appears only when true and refusal_reason
    // only when set.
    PublicError known = build_public_error(429, "c", "m", "t");
    known.known_unbilled = true;
    PublicError both = known;
    both.refusal_reason = RefusalReason::cbrn;
    both.param = "p";
    both.retry_after_seconds = 4294967295u;
    // The numbers reach the ends of their ranges: 65535 for the 16-bit status and 4294967295 for
    // the 32-bit delay. A status of 7 or 0 is written as it stands. In the last case U+0001 is
    // escaped while U+007F, the slash and the UTF-8 letter go out unchanged.
    const struct {
        PublicError error;
        std::string_view text;
    } cases[] = {
        {map_failure_to_public_error(build_failure(FailureClass::throttled, "provider stream failed")),
         R"({"status_code":429,"code":"unavailable_route","message":"provider stream failed","error_type":"api_error","param":null,"retry_after_seconds":5})"},
        {map_failure_to_public_error(build_failure(FailureClass::refusal, "")),
         R"({"status_code":400,"code":"refusal","message":"","error_type":"invalid_request_error","param":null,"retry_after_seconds":null,"refusal_reason":"unspecified"})"},
        {known,
         R"({"status_code":429,"code":"c","message":"m","error_type":"t","param":null,"retry_after_seconds":null,"known_unbilled":true})"},
        {both,
         R"({"status_code":429,"code":"c","message":"m","error_type":"t","param":"p","retry_after_seconds":4294967295,"known_unbilled":true,"refusal_reason":"cbrn"})"},
        {build_public_error(7, "a", "b", "c"),
         R"({"status_code":7,"code":"a","message":"b","error_type":"c","param":null,"retry_after_seconds":null})"},
        {build_public_error(65535, "a", "b", "c"),
         R"({"status_code":65535,"code":"a","message":"b","error_type":"c","param":null,"retry_after_seconds":null})"},
        // Quote, backslash, newline, U+0001, U+007F, '/' and a non-ASCII letter.
        {build_public_error(0, "x", "q\"b\\n\n\x01\x7f/\xC3\xA9", "y"),
         "{\"status_code\":0,\"code\":\"x\",\"message\":\"q\\\"b\\\\n\\n\\u0001\x7f/\xC3\xA9\",\"error_type\":\"y\","
         "\"param\":null,\"retry_after_seconds\":null}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_public_error_json(c.error), c.text);
        // The text reads back to the same error.
        auto back = read_public_error_json(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().display();
        EXPECT_EQ(*back, c.error);
    }
}

// A missing error_type becomes invalid_request_error, as minimal expects. param,
// retry_after_seconds and refusal_reason may be missing or null, known_unbilled missing or false.
// Unknown keys are skipped with whatever they nest, and object keys need not follow the writer's
// order.
TEST(PublicErrorJson, ReadsTheAcceptedForms) {
    PublicError minimal = build_public_error(429, "rate", "slow", "invalid_request_error");
    PublicError full = build_public_error(503, "c", "m", "api_error");
    full.param = "p";
    full.retry_after_seconds = 7;
    full.known_unbilled = true;
    full.refusal_reason = RefusalReason::recitation;
    // The array form is positional, in the order status_code, code, message, error_type, param,
    // retry_after_seconds, known_unbilled, refusal_reason. Three items are enough, and the rest
    // then take the same defaults as missing keys.
    const struct {
        std::string_view text;
        PublicError expected;
    } cases[] = {
        {R"({"status_code":429,"code":"rate","message":"slow"})", minimal},
        {" \t\r\n[429,\"rate\",\"slow\"]\n", minimal},
        {R"({"message":"slow","code":"rate","status_code":429,"param":null,"retry_after_seconds":null,"known_unbilled":false,"refusal_reason":null})",
         minimal},
        {R"({"status_code":429,"code":"rate","message":"slow","extra":{"nested":[1,{"a":null}]}})", minimal},
        {R"([503,"c","m","api_error","p",7,true,"recitation"])", full},
        {R"({"refusal_reason":"recitation","known_unbilled":true,"retry_after_seconds":7,"param":"p","error_type":"api_error","message":"m","code":"c","status_code":503})",
         full},
    };
    for (const auto& c : cases) {
        auto got = read_public_error_json(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().display();
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

// Numbers must be written as plain integers that fit: 429.0 and 4e2 are refused although their
// values are whole, 70000 exceeds 16 bits, and 4294967296 is one past 32 bits. error_type and
// known_unbilled may be missing but not null. Repeated keys, a reason in another letter case,
// trailing commas and text after the record are errors. Arrays of two and of nine items are too
// short and too long.
TEST(PublicErrorJson, RefusesInvalidRecords) {
    const std::string_view cases[] = {
        "",
        "   ",
        "null",
        "\"text\"",
        "429",
        "true",
        R"({"code":"c","message":"m"})",
        R"({"status_code":429,"message":"m"})",
        R"({"status_code":429,"code":"c"})",
        R"({"status_code":70000,"code":"c","message":"m"})",
        R"({"status_code":-1,"code":"c","message":"m"})",
        R"({"status_code":429.0,"code":"c","message":"m"})",
        R"({"status_code":4e2,"code":"c","message":"m"})",
        R"({"status_code":"429","code":"c","message":"m"})",
        R"({"status_code":429,"code":"c","code":"d","message":"m"})",
        R"({"status_code":429,"code":"c","message":"m","error_type":null})",
        R"({"status_code":429,"code":"c","message":"m","known_unbilled":null})",
        R"({"status_code":429,"code":"c","message":"m","refusal_reason":"Cbrn"})",
        R"({"status_code":429,"code":"c","message":"m","retry_after_seconds":4294967296})",
        R"({"status_code":429,"code":"c","message":"m","param":5})",
        R"({"status_code":429,"code":"c","message":"m",})",
        R"({"status_code":429,"code":"c","message":"m"} x)",
        R"({"status_code":429,"code":"c","message":"m"}{})",
        R"([429,"c"])",
        R"([429,"c","m","t",null,null,false,null,"ninth"])",
    };
    for (const auto text : cases) EXPECT_FALSE(read_public_error_json(text)) << text;
}

// ---------------------------------------------------------------------------------------------

TEST(FailureConstructors, BuildFailureSetsOnlyClassAndMessage) {
    Failure expected;
    expected.failure_class = FailureClass::transport;
    expected.safe_message = "connection reset";
    EXPECT_EQ(build_failure(FailureClass::transport, "connection reset"), expected);
}

TEST(FailureConstructors, EmptyCompletionIsRetryableAndEligible) {
    const Failure f = build_empty_completion_failure();
    EXPECT_EQ(f.failure_class, FailureClass::empty_completion);
    EXPECT_TRUE(f.retryable_same_deployment);
    EXPECT_TRUE(f.failover_eligible);
    EXPECT_EQ(f.safe_message,
              "the model ended its turn without producing any output; adjust the request (for example, end the "
              "conversation on a user turn or ask for a text answer) and resend");
}

// For unspecified there is no policy to name, so the message ends without the colon and suffix.
// The last check follows the reason through the mapping, so it reaches the public error as given.
TEST(FailureConstructors, RefusalNamesItsPolicy) {
    const struct {
        RefusalReason reason;
        std::string_view message;
    } cases[] = {
        {RefusalReason::cyber_policy, "provider refused the request: cybersecurity policy"},
        {RefusalReason::cbrn, "provider refused the request: biological/chemical safety policy"},
        {RefusalReason::content_policy, "provider refused the request: content policy"},
        {RefusalReason::recitation, "provider refused the request: recitation of copyrighted material"},
        {RefusalReason::data_inspection, "provider refused the request: data inspection"},
        {RefusalReason::unspecified, "provider refused the request"},
    };
    for (const auto& c : cases) {
        const Failure f = build_refusal_failure(c.reason);
        EXPECT_EQ(f.failure_class, FailureClass::refusal);
        EXPECT_EQ(f.safe_message, c.message);
        EXPECT_EQ(f.refusal_reason, c.reason);
        EXPECT_FALSE(f.retryable_same_deployment || f.failover_eligible);
        EXPECT_EQ(map_failure_to_public_error(f).refusal_reason, c.reason);
    }
}

TEST(FailureConstructors, AttachRateLimitInfo) {
    const json::Object headers{{"x-ratelimit-remaining-requests", "0"}};
    // The headers are always replaced; the retry value fills only a throttled failure's gap.
    Failure throttled = build_failure(FailureClass::throttled, "slow");
    throttled.rate_limit_headers = json::Object{{"old", "1"}};
    // The old header object is replaced, not merged, and the missing delay is filled with 30.
    Failure got = attach_rate_limit_info(throttled, headers, 30);
    EXPECT_EQ(got.rate_limit_headers, headers);
    EXPECT_EQ(got.retry_after_seconds, 30u);

    throttled.retry_after_seconds = 12;
    // Passing no headers clears the old ones, and the failure's own 12 wins over the offered 30.
    got = attach_rate_limit_info(throttled, std::nullopt, 30);
    EXPECT_EQ(got.rate_limit_headers, std::nullopt);
    EXPECT_EQ(got.retry_after_seconds, 12u);

    Failure other = build_failure(FailureClass::provider_internal, "boom");
    other.encrypted_content_unverified = true;
    got = attach_rate_limit_info(other, headers, 30);
    EXPECT_EQ(got.retry_after_seconds, std::nullopt);
    EXPECT_TRUE(got.encrypted_content_unverified);
}

// The original message moves from safe_message, where a fixed text takes its place, into
// provider_detail, overwriting the old detail. The first two flags and
// encrypted_content_unverified are kept. The other fields set here go back to their defaults,
// among them customer_owned, which would otherwise steer the mapping to a credential error.
TEST(FailureConstructors, SanitizeMalformedResponse) {
    Failure f = build_failure(FailureClass::malformed_response, "bad \"frame\" at 12");
    f.retryable_same_deployment = true;
    f.failover_eligible = true;
    f.rejected_parameter = "x";
    f.provider_detail = "old detail";
    f.retry_after_seconds = 3;
    f.customer_owned = true;
    f.decision_provider_rejected = true;
    f.refusal_reason = RefusalReason::cbrn;
    f.rate_limit_headers = json::Object{{"a", "b"}};
    f.encrypted_content_unverified = true;

    testing::internal::CaptureStderr();
    const Failure got = sanitize_malformed_response_failure(f);
    // The log is one line: a program prefix, then JSON in which the quotes of the message are
    // escaped. It holds the original text, not the fixed one.
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "cvn-gateway-native: {\"event\":\"malformed_response_boundary\",\"reason\":\"bad \\\"frame\\\" at 12\"}\n");

    Failure expected = build_failure(FailureClass::malformed_response, std::string(kMalformedResponseMessage));
    expected.retryable_same_deployment = true;
    expected.failover_eligible = true;
    expected.provider_detail = "bad \"frame\" at 12";
    expected.encrypted_content_unverified = true;
    EXPECT_EQ(got, expected);
}

// A malformed_response failure that already has the fixed message is returned as it is. Otherwise
// a second pass would overwrite provider_detail with that fixed message and lose the real reason.
// Here customer_owned stays set as well, unlike in a first pass. The transport failure shows that
// another class is not touched.
TEST(FailureConstructors, SanitizeLeavesOthersUntouchedAndSilent) {
    Failure canonical = build_failure(FailureClass::malformed_response, std::string(kMalformedResponseMessage));
    canonical.provider_detail = "kept";
    canonical.customer_owned = true;
    Failure other = build_failure(FailureClass::transport, "bad frame");
    other.provider_detail = "kept";

    testing::internal::CaptureStderr();
    EXPECT_EQ(sanitize_malformed_response_failure(canonical), canonical);
    EXPECT_EQ(sanitize_malformed_response_failure(other), other);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FailureConstructors, UnterminatedStream) {
    EXPECT_EQ(build_unterminated_stream_failure(true), std::nullopt);
    EXPECT_EQ(build_unterminated_stream_failure(false),
              build_failure(FailureClass::malformed_response, "provider stream ended without a terminal event"));
}

// ---------------------------------------------------------------------------------------------

TEST(FixedErrors, Catalogue) {
    // Codes repeat, so the code alone does not identify the error: idempotency_conflict stands for
    // a changed body and for a lost reservation, and idempotency_replay_unavailable comes with 409
    // when the original ended early and with 500 when the response was too large. Only the
    // draining error has a retry delay, the 10 seconds its message points to.
    const struct {
        PublicError error;
        std::string_view text;
    } cases[] = {
        {build_internal_public_error(),
         R"({"status_code":500,"code":"internal_error","message":"The gateway request failed. Retry the request; if this persists, ask the gateway operator to inspect the server logs.","error_type":"api_error","param":null,"retry_after_seconds":null})"},
        {build_request_too_large_error(),
         R"({"status_code":413,"code":"request_too_large","message":"Request body exceeds the gateway limit. Reduce the request size and resend.","error_type":"invalid_request_error","param":null,"retry_after_seconds":null})"},
        {build_gateway_draining_error(),
         R"({"status_code":503,"code":"gateway_draining","message":"The gateway is draining and is not accepting new requests. Retry after the delay in the Retry-After header.","error_type":"api_error","param":null,"retry_after_seconds":10})"},
        {build_idempotency_body_conflict_error(),
         R"({"status_code":409,"code":"idempotency_conflict","message":"The caller operation was reused with a different request body.","error_type":"invalid_request_error","param":"Idempotency-Key","retry_after_seconds":null})"},
        {build_replay_window_full_error(),
         R"({"status_code":429,"code":"gateway_overloaded","message":"The bounded in-process replay window is full.","error_type":"api_error","param":null,"retry_after_seconds":null})"},
        {build_keyed_operation_conflict_error(),
         R"({"status_code":409,"code":"idempotency_conflict","message":"The keyed operation no longer belongs to this request.","error_type":"invalid_request_error","param":"Idempotency-Key","retry_after_seconds":null})"},
        {build_replay_unavailable_error(),
         R"({"status_code":409,"code":"idempotency_replay_unavailable","message":"The original keyed request ended before publishing a replayable result.","error_type":"api_error","param":"Idempotency-Key","retry_after_seconds":null})"},
        {build_replay_result_too_large_error(),
         R"({"status_code":500,"code":"idempotency_replay_unavailable","message":"The completed response exceeds the bounded replay cache.","error_type":"api_error","param":null,"retry_after_seconds":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_public_error_json(c.error), c.text);
}

}  // namespace
}  // namespace cvn
