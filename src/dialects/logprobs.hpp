// Token log probabilities of Chat-style choices: the strict, bounded reader of a choice's
// "logprobs" member and the gathering of a finished response's records. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "events.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"
#include "records/shared_fields.hpp"

namespace cvn::dialects {

inline constexpr std::size_t kMaxLogprobTokens = 4096;
inline constexpr std::size_t kMaxTopLogprobs = 20;

// `member` is the choice's "logprobs" value, or nullptr when the choice has none. None for no
// member; a payload without log probabilities for JSON null; the payload with both lists for an
// object; or a malformed-stream failure.
[[nodiscard]] std::expected<std::optional<events::ChoiceLogprobsDelta>, records::Failure> read_choice_logprobs(
    const json::Value* member, std::uint32_t choice_index);

// `content` or `refusal`: none for absent or null, else the list.
[[nodiscard]] std::expected<std::optional<std::vector<records::TokenLogprob>>, records::Failure> read_logprob_channel(
    const json::Value* channel);

// The records of a finished response, in event order; none when no event carried any.
[[nodiscard]] std::optional<records::ChatLogprobs> collect_choice_logprobs(
    std::span<const events::ProviderEvent> events);

}  // namespace cvn::dialects
