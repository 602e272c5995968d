// The closed vocabularies exchanged as JSON strings with the control plane: their values in
// declaration order, the name of each value, identification of a name, and their readers in
// the three reading forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/reading.hpp"

namespace cvn::records {

enum class FailureClass : std::uint8_t {
    invalid_request,
    unsupported_capability,
    authentication,
    authorization,
    quota_exceeded,
    throttled,
    transport,
    timeout,
    provider_authentication,
    provider_not_found,
    provider_quota,
    refusal,
    empty_completion,
    malformed_response,
    provider_internal,
    cancelled,
    guardrail,
    internal,
    unavailable,
};

enum class RefusalReason : std::uint8_t {
    cyber_policy,
    cbrn,
    content_policy,
    recitation,
    data_inspection,
    unspecified
};
enum class DecisionsDialect : std::uint8_t { halvorn, openai };
enum class OutputGuardrailMode : std::uint8_t { off, buffer, stream };
enum class PreparationState : std::uint8_t { disabled, unavailable, ready, create };
enum class Protocol : std::uint8_t { chat_completions, responses, messages };

inline constexpr std::array<std::string_view, 19> kFailureClassNames = {
    "invalid_request",
    "unsupported_capability",
    "authentication",
    "authorization",
    "quota_exceeded",
    "throttled",
    "transport",
    "timeout",
    "provider_authentication",
    "provider_not_found",
    "provider_quota",
    "refusal",
    "empty_completion",
    "malformed_response",
    "provider_internal",
    "cancelled",
    "guardrail",
    "internal",
    "unavailable",
};
inline constexpr std::array<std::string_view, 6> kRefusalReasonNames = {
    "cyber_policy", "cbrn", "content_policy", "recitation", "data_inspection", "unspecified",
};
inline constexpr std::array<std::string_view, 2> kDecisionsDialectNames = {"halvorn", "openai"};
inline constexpr std::array<std::string_view, 3> kOutputGuardrailModeNames = {"off", "buffer", "stream"};
inline constexpr std::array<std::string_view, 4> kPreparationStateNames = {"disabled", "unavailable", "ready",
                                                                           "create"};
inline constexpr std::array<std::string_view, 3> kProtocolNames = {"chat_completions", "responses", "messages"};

// The wire name of each value.
constexpr std::string_view name_of(FailureClass v) noexcept { return kFailureClassNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name_of(RefusalReason v) noexcept {
    return kRefusalReasonNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view name_of(DecisionsDialect v) noexcept {
    return kDecisionsDialectNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view name_of(OutputGuardrailMode v) noexcept {
    return kOutputGuardrailModeNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view name_of(PreparationState v) noexcept {
    return kPreparationStateNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view name_of(Protocol v) noexcept { return kProtocolNames[static_cast<std::size_t>(v)]; }

// Exact, case-sensitive identification. An unknown name fails with
// "unknown variant `{name}`, expected {names}"; the _bytes forms show invalid UTF-8 as U+FFFD.
json::Result<FailureClass> identify_failure_class(std::string_view name);
json::Result<FailureClass> identify_failure_class_bytes(std::string_view bytes);
json::Result<RefusalReason> identify_refusal_reason(std::string_view name);
json::Result<RefusalReason> identify_refusal_reason_bytes(std::string_view bytes);
json::Result<PreparationState> identify_preparation_state(std::string_view name);
json::Result<Protocol> identify_protocol(std::string_view name);
// The pair an enumeration value arrives as: the name, and the member value when it came as a
// one-member object (which must be null: "invalid type: ..., expected unit").
json::Result<DecisionsDialect> identify_decisions_dialect(std::string_view name, const json::Value* member = nullptr);
json::Result<OutputGuardrailMode> identify_output_guardrail_mode(std::string_view name,
                                                                 const json::Value* member = nullptr);

// Readers, in any form: a name string or a one-member object {name: null}.
Result<FailureClass> read_failure_class(Input in);
Result<FailureClass> read_buffered_failure_class(Input in);
Result<std::optional<RefusalReason>> read_optional_refusal_reason(Input in);
Result<std::optional<RefusalReason>> read_buffered_refusal_reason(Input in);
Result<DecisionsDialect> read_decisions_dialect(Input in);
Result<OutputGuardrailMode> read_output_guardrail_mode(Input in);
Result<Protocol> read_protocol(Input in);

// Default field readers for members of these types.
Status read_into(Input in, FailureClass& out);
Status read_into(Input in, RefusalReason& out);
Status read_into(Input in, DecisionsDialect& out);
Status read_into(Input in, OutputGuardrailMode& out);
Status read_into(Input in, Protocol& out);

}  // namespace cvn::records
