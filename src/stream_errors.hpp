// What a provider's refusal or failure means: the error-body parse and common error fields, the
// classifier from code and message to a rejection kind and its Failure, the status table, the
// reading of a non-2xx upstream response (Retry-After, rate-limit headers, the body checks in
// their fixed order), the provider detail (cleaned, redacted, cut), the connected-credential
// rewording and the failover rules of a route. Pure functions; no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "events.hpp"
#include "http_headers.hpp"
#include "json/value.hpp"
#include "records/deployment.hpp"
#include "records/enums.hpp"
#include "records/failure.hpp"

namespace cvn::stream_errors {

using events::ProviderDialect;
using records::Failure;
using records::FailureClass;
using records::RefusalReason;
using KeptWords = std::span<const std::string>;

// ---------------------------------------------------------------------------------------------
// Error bodies and their common fields

// The first JSON value of the bytes (nesting limit 128); what follows an object, array or string
// is ignored; a scalar must be followed by whitespace or a JSON punctuation byte.
[[nodiscard]] std::optional<json::Value> parse_error_body_json(std::string_view body);

struct ProviderErrorFields {
    std::optional<std::string> code;
    std::optional<std::string_view> message;  // a view into the value read
    std::optional<std::string> param;
    const json::Object* error_object = nullptr;  // the nested `error` object, when there is one
};

[[nodiscard]] std::optional<ProviderErrorFields> read_provider_error_fields(const json::Value& value);
// A number as its JSON text, a non-empty string as itself; anything else none.
[[nodiscard]] std::optional<std::string> json_value_text(const json::Value* value);

// ---------------------------------------------------------------------------------------------
// Words and categories

[[nodiscard]] RefusalReason classify_policy_category(std::optional<std::string_view> category,
                                                     std::optional<std::string_view> message);
[[nodiscard]] bool is_policy_category(std::optional<std::string_view> text);
[[nodiscard]] bool is_quota_code_word(std::optional<std::string_view> text);
[[nodiscard]] bool is_validation_error_type(std::string_view text);
[[nodiscard]] bool is_policy_blocked_account_error(std::string_view text);
[[nodiscard]] std::optional<RefusalReason> is_gemini_prohibited_content(std::optional<std::string_view> code,
                                                                        std::optional<std::string_view> raw_message);

// ---------------------------------------------------------------------------------------------
// Classification

struct ProviderRejectionKind {
    enum class Tag : std::uint8_t {
        rejected,
        refusal,
        throttled,
        quota_exhausted,
        authentication_failed,
        deployment_not_found,
        stream_failed,
    };
    Tag tag = Tag::stream_failed;
    RefusalReason reason = RefusalReason::unspecified;  // for refusal only

    friend bool operator==(const ProviderRejectionKind&, const ProviderRejectionKind&) = default;
};

[[nodiscard]] ProviderRejectionKind classify_provider_error_code(std::optional<std::string_view> code,
                                                                 std::optional<std::string_view> message,
                                                                 std::optional<std::string_view> raw_message);
[[nodiscard]] Failure build_provider_failure(ProviderRejectionKind kind, std::optional<std::string> detail);
[[nodiscard]] Failure build_status_failure(std::uint16_t status);

// ---------------------------------------------------------------------------------------------
// Non-2xx upstream responses

// The retry value of the first `retry-after` header: delta-seconds (an optional '+', fits in 32
// bits, 0 gives none) or an HTTP-date in the future (rounded up; at most 2^32-1 s away).
[[nodiscard]] std::optional<std::uint32_t> parse_retry_after(const server::Headers& headers,
                                                             std::chrono::system_clock::time_point now);
// Seconds since the epoch for the three HTTP-date forms (IMF-fixdate, RFC 850, asctime).
[[nodiscard]] std::optional<std::int64_t> parse_http_date(std::string_view text);

// "http {status}: {detail}", none without a detail.
[[nodiscard]] std::optional<std::string> format_http_provider_detail(std::optional<std::string> detail,
                                                                     std::uint16_t status);
[[nodiscard]] bool is_quota_exhaustion_error(std::string_view body, ProviderDialect dialect);
[[nodiscard]] bool is_system_message_position_error(std::string_view body, ProviderDialect dialect);
[[nodiscard]] bool is_unverifiable_content_error(std::string_view body, ProviderDialect dialect);

// True when the body of this status can change the failure (the caller then reads it).
[[nodiscard]] bool upstream_failure_reads_body(std::uint16_t status, ProviderDialect dialect);

// The failure for a non-2xx response, given the body that was read (none: absent, not read,
// too long, late or not UTF-8) and the request's JSON body.
[[nodiscard]] Failure classify_upstream_failure(std::uint16_t status, const server::Headers& headers,
                                                std::optional<std::string_view> body, const json::Value& json_body,
                                                ProviderDialect dialect, std::chrono::system_clock::time_point now);

// ---------------------------------------------------------------------------------------------
// Provider detail

[[nodiscard]] std::optional<std::string> build_body_provider_detail(ProviderDialect dialect, std::string_view body,
                                                                    KeptWords kept_words);
[[nodiscard]] std::optional<std::string> sanitize_provider_detail(std::string_view text, KeptWords kept_words);
// `text` has single spaces between its words already.
[[nodiscard]] std::string format_provider_detail(std::string_view text, KeptWords kept_words);
[[nodiscard]] std::string redact_detail_word(std::string_view word, KeptWords kept_words);
// The first `count` Unicode scalar values of valid UTF-8 text.
[[nodiscard]] std::string_view first_characters(std::string_view text, std::size_t count);

// Up to 23 provider rate-limit headers, in their fixed order; none when none was copied.
[[nodiscard]] std::optional<json::Object> collect_rate_limit_headers(const server::Headers& headers);

[[nodiscard]] Failure rewrite_failure_for_connected_credential(Failure failure, std::string_view provider);

// ---------------------------------------------------------------------------------------------
// Failover rules

enum class FailoverRuleVerdict : std::uint8_t { no_rules, matches, refuses };

[[nodiscard]] std::string failover_name(FailureClass failure_class, std::optional<RefusalReason> reason);
[[nodiscard]] FailoverRuleVerdict failure_matches_failover_rule(const records::DeploymentWire& rung,
                                                                FailureClass failure_class,
                                                                std::optional<RefusalReason> reason);
[[nodiscard]] bool any_later_rung_accepts_failure(
    std::uint32_t maximum_total_attempts, std::uint32_t maximum_same_deployment_attempts, const records::Route& route,
    std::chrono::steady_clock::time_point deadline, std::uint32_t attempts_made, std::uint32_t attempts_on_rung,
    std::optional<std::size_t> current_index, const Failure& failure, bool widen);

}  // namespace cvn::stream_errors
