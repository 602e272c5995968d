// Strict readers of the members of OpenAI Responses stream events: output indexes, provider item
// ids, item status and message phase, tool callers, error codes, and the shape check of the
// provider's token log-probability records. Pure functions; failures are malformed-stream
// failures whose message is the caller's context text and what the member must be.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "events.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"

namespace cvn::dialects::responses {

using records::Failure;

inline constexpr std::size_t kMaxItemTextChars = 256;

// A non-negative integer below 2^32; context + " must be a non-negative integer" or
// context + " exceeds the supported range".
[[nodiscard]] std::expected<std::uint32_t, Failure> read_u32_index(const json::Object& object, std::string_view key,
                                                                   std::string_view context);
// A list position as an index.
[[nodiscard]] std::expected<std::uint32_t, Failure> check_u32_index(std::uint64_t position, std::string_view context);
// Text of 1 to 256 characters.
[[nodiscard]] std::expected<std::string, Failure> read_bounded_text(const json::Object& object, std::string_view key,
                                                                    std::string_view context);
// None for absent or null; otherwise read_bounded_text.
[[nodiscard]] std::expected<std::optional<std::string>, Failure> read_optional_bounded_text(const json::Object& object,
                                                                                            std::string_view key,
                                                                                            std::string_view context);
// The member "status".
[[nodiscard]] std::expected<std::optional<events::ProviderItemStatus>, Failure> read_item_status(
    const json::Object& item);
// The member "phase" of a message item.
[[nodiscard]] std::expected<std::optional<events::MessagePhase>, Failure> read_message_phase(const json::Object& item);
// The member "caller": none, or a copy of the object.
[[nodiscard]] std::expected<std::optional<json::Value>, Failure> read_caller(const json::Object& item,
                                                                             std::string_view context);
// A string, or an integer in decimal; anything else none.
[[nodiscard]] std::optional<std::string> read_code_text(const json::Value* value);

// The event's "logprobs" member, else its part's; nullptr when neither exists.
[[nodiscard]] const json::Value* find_logprobs_value(const json::Object& event) noexcept;
// Whether the value has the shape of the provider's records (lenient accepts a null
// top_logprobs list and top entries without token or logprob).
[[nodiscard]] bool validate_logprob_records(const json::Value& value, bool lenient) noexcept;

// One of the provider-hosted tool item types, passed through whole.
[[nodiscard]] bool is_hosted_item_type(std::string_view type) noexcept;
// One of the progress event types of hosted tools.
[[nodiscard]] bool is_hosted_progress_type(std::string_view type) noexcept;

}  // namespace cvn::dialects::responses
