// Field keys of the records shared across subsystems, and the one written form of the small
// records that several documents embed (token log probabilities, billed units, the capture
// protocol and identity scope). Owns no state: the key tables are constants and every function is
// pure, safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "records/enums.hpp"

namespace cvn::capture {
// Defined in capture/record_buffer.hpp, which builds on the records here; include it to call
// the capture text writers below.
class RecordBuffer;
struct WriteError;
}  // namespace cvn::capture

namespace cvn::records {

// ---------------------------------------------------------------------------------------------
// Field identifiers. Each table lists the keys in declaration order (the index is the field's
// position, also its element in an array form). Keys compare byte for byte, case-sensitively.

inline constexpr std::array<std::string_view, 11> kFailureFields = {
    "failure_class",       "safe_message",       "retryable_same_deployment",
    "failover_eligible",   "rejected_parameter", "provider_detail",
    "retry_after_seconds", "customer_owned",     "decision_provider_rejected",
    "refusal_reason",      "rate_limit_headers"};

inline constexpr std::array<std::string_view, 3> kThrottleRedialFields = {"max_attempts", "base_delay_ms",
                                                                          "max_delay_ms"};

inline constexpr std::array<std::string_view, 3> kExponentialBackoffFields = {"base_delay_ms", "max_delay_ms",
                                                                              "multiplier"};

inline constexpr std::array<std::string_view, 31> kDeploymentWireFields = {
    "provider",
    "deployment_id",
    "exact_model_id",
    "dialect",
    "url",
    "headers",
    "model_id",
    "billing_customer_managed",
    "explicit_cache",
    "automatic_cache",
    "timeout_seconds",
    "upstream_payload",
    "upstream_body",
    "fireworks_reasoning_route_sha256",
    "hunyuan_reasoning_route_sha256",
    "reasoning_output_exposed",
    "reasoning_output_hidden",
    "stop_sequences",
    "serialize_tool_calls",
    "cache_writes_within_reads",
    "native_tool_translation",
    "image_output",
    "idempotency_key",
    "time_to_first_byte_base_seconds",
    "time_to_first_byte_seconds_per_million_input_tokens",
    "time_to_first_token_base_seconds",
    "throttle_redial_budget",
    "throttle_redial",
    "zdr_constrained",
    "failover_only_on",
    "capture_logprobs"};

inline constexpr std::array<std::string_view, 11> kResponsesEnvelopeFields = {"metadata",
                                                                              "parallel_tool_calls",
                                                                              "temperature",
                                                                              "top_p",
                                                                              "reasoning",
                                                                              "ignored_parameters",
                                                                              "tool_choice",
                                                                              "tools",
                                                                              "max_output_tokens",
                                                                              "previous_response_id",
                                                                              "include_encrypted_reasoning"};

inline constexpr std::array<std::string_view, 3> kToolSearchRoundReplyFields = {"wire", "rounds", "exhausted"};

inline constexpr std::array<std::string_view, 2> kRoundReplyRejectedFields = {"inspection_failure", "rounds"};

inline constexpr std::array<std::string_view, 6> kToolSearchRoundFields = {"call_id", "query",         "pattern",
                                                                           "matched", "matched_tools", "declared_name"};

inline constexpr std::array<std::string_view, 3> kRenewGrantFields = {"operation_id", "expires_at", "expire_time"};

inline constexpr std::array<std::string_view, 5> kReadyPreparationFields = {"resource_name", "resource_prefix",
                                                                            "payload", "expires_at", "renew"};

// Position of key in keys, or none.
template <std::size_t N>
[[nodiscard]] constexpr std::optional<std::size_t> find_field_key(const std::array<std::string_view, N>& keys,
                                                                  std::string_view key) noexcept {
    for (std::size_t i = 0; i < N; ++i)
        if (keys[i] == key) return i;
    return std::nullopt;
}

[[nodiscard]] inline std::string_view key_from_bytes(std::span<const std::uint8_t> key) noexcept {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// Text keys give the field index or none (an ignored member).
[[nodiscard]] constexpr std::optional<std::size_t> identify_failure_field(std::string_view key) noexcept {
    return find_field_key(kFailureFields, key);
}
[[nodiscard]] constexpr std::optional<std::size_t> identify_throttle_redial_field(std::string_view key) noexcept {
    return find_field_key(kThrottleRedialFields, key);
}
[[nodiscard]] constexpr std::optional<std::size_t> identify_deployment_wire_field(std::string_view key) noexcept {
    return find_field_key(kDeploymentWireFields, key);
}
[[nodiscard]] constexpr std::optional<std::size_t> identify_responses_envelope_field(std::string_view key) noexcept {
    return find_field_key(kResponsesEnvelopeFields, key);
}
[[nodiscard]] constexpr std::optional<std::size_t> identify_tool_search_round_reply_field(
    std::string_view key) noexcept {
    return find_field_key(kToolSearchRoundReplyFields, key);
}
[[nodiscard]] constexpr std::optional<std::size_t> identify_round_reply_rejected_field(std::string_view key) noexcept {
    return find_field_key(kRoundReplyRejectedFields, key);
}
[[nodiscard]] constexpr std::optional<std::size_t> identify_tool_search_round_field(std::string_view key) noexcept {
    return find_field_key(kToolSearchRoundFields, key);
}
[[nodiscard]] constexpr std::optional<std::size_t> identify_renew_grant_field(std::string_view key) noexcept {
    return find_field_key(kRenewGrantFields, key);
}
[[nodiscard]] constexpr std::optional<std::size_t> identify_ready_preparation_field(std::string_view key) noexcept {
    return find_field_key(kReadyPreparationFields, key);
}

// The exponential backoff refuses every other key: the error is the message of the reader's
// unknown-field error ("unknown field `x`, expected one of `base_delay_ms`, `max_delay_ms`,
// `multiplier`").
[[nodiscard]] std::expected<std::size_t, std::string> identify_exponential_backoff_field(std::string_view key);

// Byte keys (members of buffered content): the same answers as the text forms.
[[nodiscard]] inline std::optional<std::size_t> identify_failure_field_bytes(
    std::span<const std::uint8_t> key) noexcept {
    return identify_failure_field(key_from_bytes(key));
}
[[nodiscard]] inline std::optional<std::size_t> identify_deployment_wire_field_bytes(
    std::span<const std::uint8_t> key) noexcept {
    return identify_deployment_wire_field(key_from_bytes(key));
}
[[nodiscard]] inline std::optional<std::size_t> identify_tool_search_round_field_bytes(
    std::span<const std::uint8_t> key) noexcept {
    return identify_tool_search_round_field(key_from_bytes(key));
}
[[nodiscard]] inline std::optional<std::size_t> identify_ready_preparation_field_bytes(
    std::span<const std::uint8_t> key) noexcept {
    return identify_ready_preparation_field(key_from_bytes(key));
}

// ---------------------------------------------------------------------------------------------
// Small shared records and their one written form. Members are written in field order.

struct BilledUnit {
    std::string kind;
    std::string variant;
    std::uint64_t quantity_milli = 0;  // thousandths of a unit
    friend bool operator==(const BilledUnit&, const BilledUnit&) = default;
};

struct TopLogprob {
    std::string token;
    double logprob = 0.0;
    std::optional<std::vector<std::uint8_t>> bytes;
    friend bool operator==(const TopLogprob&, const TopLogprob&) = default;
};

struct TokenLogprob {
    std::string token;
    double logprob = 0.0;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::vector<TopLogprob> top_logprobs;
    friend bool operator==(const TokenLogprob&, const TokenLogprob&) = default;
};

struct ChatLogprobs {
    std::optional<std::vector<TokenLogprob>> content;
    std::optional<std::vector<TokenLogprob>> refusal;
    friend bool operator==(const ChatLogprobs&, const ChatLogprobs&) = default;
};

// Log probabilities kept in a capture record; the flags are set by the capture projection.
struct ProviderLogprobs {
    bool logprobs_injected = false;
    bool truncated = false;
    std::vector<TokenLogprob> content;
    std::vector<TokenLogprob> refusal;
    bool nul_replaced = false;
    friend bool operator==(const ProviderLogprobs&, const ProviderLogprobs&) = default;
};

// The three-part scope of a capture request (named "Scope" in reading errors).
struct IdentityScope {
    std::string organization_id;
    std::string identity_id;
    std::string application_id;
    friend bool operator==(const IdentityScope&, const IdentityScope&) = default;
};

// JSON value writers; they cannot fail.
[[nodiscard]] json::Value make_billed_unit_value(const BilledUnit& unit);
[[nodiscard]] json::Value make_token_logprobs_value(std::span<const TokenLogprob> tokens);
[[nodiscard]] json::Value make_chat_logprobs_value(const ChatLogprobs& logprobs);
// "chat_completions", "responses" or "messages".
[[nodiscard]] json::Value make_protocol_value(Protocol protocol);

// Capture text writers: append straight to the record buffer, stopping at the first piece the
// budget refuses (whatever was appended before stays).
[[nodiscard]] std::expected<void, capture::WriteError> write_identity_scope_object(const IdentityScope& scope,
                                                                                   capture::RecordBuffer& out);
[[nodiscard]] std::expected<void, capture::WriteError> write_provider_logprobs_object(const ProviderLogprobs& logprobs,
                                                                                      capture::RecordBuffer& out);
// The array of token entries, as inside the provider logprobs object.
[[nodiscard]] std::expected<void, capture::WriteError> write_token_logprobs_array(std::span<const TokenLogprob> tokens,
                                                                                  capture::RecordBuffer& out);

}  // namespace cvn::records
