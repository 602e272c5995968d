// The routines every dialect normalizer shares for reading frames and for the failures it
// raises: the frame's JSON object, optional text members, the malformed-stream and refusal
// failures, safe identifiers for diagnostic lines, the failure of a provider-declared error, the
// refusal-content test, the compact-size measure and the key filter used inside messages.
// Pure functions apart from the diagnostic lines they write.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "events.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"

namespace cvn::dialects {

// malformed_response, failover eligible, not retryable on the same deployment.
[[nodiscard]] records::Failure build_malformed_stream_failure(std::string message);
[[nodiscard]] records::Failure malformed_failure_from_text(std::string text);
// refusal "provider refused the request", no reason, no flags.
[[nodiscard]] records::Failure build_provider_refused_failure();

// The frame data as a JSON object; a non-object or invalid JSON is a malformed-stream failure
// (invalid JSON also writes the malformed_stream_frame line).
[[nodiscard]] std::expected<json::Object, records::Failure> parse_frame_json(std::string_view data);

// Empty text for an absent or null member; label + " must be text" for a non-string.
[[nodiscard]] std::expected<std::string, records::Failure> read_text_member(const json::Object& object,
                                                                            std::string_view key,
                                                                            std::string_view label);

// The text when it is 1 to 64 bytes of ASCII letters, digits, "-", "." and "_"; else "non-identifier".
[[nodiscard]] std::string safe_log_identifier(std::string_view text);

// "code: message" from a provider error, redacted and cut to 240 characters; none when empty.
[[nodiscard]] std::optional<std::string> build_provider_detail(std::optional<std::string_view> code,
                                                               std::optional<std::string_view> message,
                                                               std::span<const std::string> error_context);

void log_provider_declared_failure(std::string_view dialect_name, std::string_view detail);

// The failure of an error object that a provider declared inside a stream.
[[nodiscard]] records::Failure build_provider_error_failure(std::span<const std::string> error_context,
                                                            std::string_view dialect_name,
                                                            std::optional<std::string_view> code,
                                                            std::optional<std::string_view> message,
                                                            std::optional<std::string_view> second_message);

// Refusal text, or choice log probabilities with a non-empty refusal list.
[[nodiscard]] bool detect_refusal_event(const events::ProviderEvent& event) noexcept;
// A refusal delta (either kind) with text.
[[nodiscard]] bool carries_refusal_text(const events::ProviderEvent& event) noexcept;

inline constexpr std::size_t kJsonMeasureLimit = 1'048'576;
struct JsonSize {
    std::size_t bytes = 0;
    bool within_limit = true;  // at most 1 MiB
};
// The compact text's length, counted without building it.
[[nodiscard]] JsonSize measure_json_size(const json::Value& value) noexcept;

// The key's first 32 characters when it is a non-empty run of ASCII letters, digits, "-", "."
// and "_"; else "non-identifier".
[[nodiscard]] std::string_view sanitize_log_identifier(std::string_view key) noexcept;

// `given` when there is one, else the object's "reasoning" member, else nullptr.
[[nodiscard]] const json::Value* find_reasoning_field(const json::Value* given, const json::Object& object) noexcept;

}  // namespace cvn::dialects
