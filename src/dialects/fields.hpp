// Shared readers of small members of provider JSON objects (indexes, counts, texts) with one
// message convention: the caller's label, then what the member must be. Owns no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace cvn::dialects {

// The largest count the system can persist.
inline constexpr std::uint64_t kMaxPersistableCount = 9'223'372'036'854'775'807ULL;

// The member "index" as a count; label + " must be a non-negative integer" otherwise.
[[nodiscard]] std::expected<std::uint64_t, std::string> read_block_index(const json::Object& object,
                                                                         std::string_view label);
// A copy of the string member (empty accepted); label + " must be text" when absent, null or
// not a string.
[[nodiscard]] std::expected<std::string, std::string> read_required_text(const json::Object& object,
                                                                         std::string_view key, std::string_view label);
// None when absent or null; label + "." + key + " must be a non-negative integer" when present
// but not an accepted count.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> read_optional_count(const json::Object& object,
                                                                                           std::string_view key,
                                                                                           std::string_view label);
// The sum, or label + " token total overflows a persistable count" when it passes 2^63-1.
[[nodiscard]] std::expected<std::uint64_t, std::string> sum_persistable_counts(std::uint64_t a, std::uint64_t b,
                                                                               std::string_view label);
[[nodiscard]] std::expected<std::uint64_t, std::string> sum_persistable_counts(std::uint64_t a, std::uint64_t b,
                                                                               std::uint64_t c, std::string_view label);

// Text helpers shared by the dialects.

// Whether cp is a Unicode White_Space character.
[[nodiscard]] bool is_unicode_whitespace(std::uint32_t cp) noexcept;
// The text without leading and trailing Unicode white space (a view into it).
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_leading_unicode_whitespace(std::string_view text) noexcept;
// The number of characters (code points) of UTF-8 text.
[[nodiscard]] std::size_t count_characters(std::string_view text) noexcept;

}  // namespace cvn::dialects
