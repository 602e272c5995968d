// Measures and cuts of captured JSON: exact compact sizes computed from lengths and escape
// counts, heap estimates, the out-of-range number test, string truncation, NUL scrubbing, the
// delta merge of streamed fragments, and the capture request with its intake bounds. Pure
// functions over values the caller owns; safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "records/enums.hpp"
#include "records/shared_fields.hpp"

namespace cvn::capture {

// Escaped length of text inside a JSON string literal, without the two quotes.
[[nodiscard]] std::uint64_t escaped_length(std::string_view text) noexcept;
// Exact length of the compact JSON text of a value.
[[nodiscard]] std::uint64_t serialized_json_size(const json::Value& value) noexcept;
// Estimate of the memory a value holds (slots, keys, string capacities); saturating.
[[nodiscard]] std::uint64_t json_value_heap_size(const json::Value& value) noexcept;
// A float at or above 2^64 or at or below -2^63 anywhere in the value: the form the reader
// gives integer literals that fit no 64-bit integer.
[[nodiscard]] bool holds_out_of_range_number(const json::Value& value) noexcept;

struct Truncation {
    std::uint64_t shortened = 0;
    std::uint64_t size = 0;
};
// Shortens strings over 4096 bytes, longest first, until the value's size is at most target.
[[nodiscard]] Truncation truncate_capture_strings(json::Value& value, std::uint64_t target, std::uint64_t size);

// When the value holds a NUL in a string or key: its compact text before the change, and every
// NUL replaced by U+FFFD in place. Otherwise nothing and the value is unchanged.
std::optional<std::string> scrub_nul_characters(json::Value& value);
[[nodiscard]] bool holds_nul(const json::Value& value) noexcept;
// NUL bytes of text replaced by U+FFFD.
[[nodiscard]] std::string replace_nul(std::string_view text);

// Joins one streamed fragment into object[key]: strings and arrays append, other values must
// equal what is there; null changes nothing.
bool merge_capture_delta_field(json::Object& object, std::string_view key, const json::Value& value);
// The finished-response shape of each protocol.
[[nodiscard]] bool is_capture_terminal_shape(records::Protocol protocol, const json::Value& value) noexcept;

// Decimal digits of n.
[[nodiscard]] std::uint64_t decimal_digits(std::uint64_t n) noexcept;
// Saturating add.
[[nodiscard]] constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a + b < a ? UINT64_MAX : a + b;
}
[[nodiscard]] constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// Trimmed of Unicode white space, the text is not empty and at most 512 bytes long.
[[nodiscard]] bool is_capture_identifier(std::string_view text) noexcept;
// The text holds only Unicode white space (or nothing).
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

// The capture request read from the host's begin text.
struct CaptureRequest {
    std::string request_id;
    records::IdentityScope scope;
    records::Protocol protocol = records::Protocol::chat_completions;
    std::optional<std::string> model_id;
    std::shared_ptr<json::Value> context;  // shared; copied before a change when shared
};

// The request text as a CaptureRequest, with "source_json" kept in the context when its numbers
// need their source; nothing when the text is refused.
[[nodiscard]] std::optional<CaptureRequest> read_capture_request(std::string_view text);
// Exact compact size of the request as the record's "request" member.
[[nodiscard]] std::uint64_t serialized_request_size(const CaptureRequest& request) noexcept;
// Cuts the request in place to fit maximum_request_bytes; returns its size afterwards.
std::uint64_t bound_capture_request(CaptureRequest& request, std::uint64_t maximum_request_bytes);

}  // namespace cvn::capture
