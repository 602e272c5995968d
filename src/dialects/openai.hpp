// Token usage reading shared by the OpenAI-style dialects: strict counters, the consistency
// checks of cache and reasoning counts, the running merge of cumulative reports and the decision
// whether the provider's output count already includes its reasoning tokens. The usage state
// belongs to one stream.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "events.hpp"
#include "json/value.hpp"

namespace cvn::dialects {

enum class ReasoningPlacement : std::uint8_t { inside_output, apart_from_output, unknown };

struct UsageState {
    // Every report merged, before the adjustments made for reporting.
    events::TokenUsage usage;
    std::optional<std::uint64_t> first_total_tokens;
    std::optional<std::uint64_t> pending_cache_write_1h;
    bool reasoning_placement_settled = false;
    bool counters_changed = false;
    bool input_changed = false;
    // The provider's cached-token count includes its cache writes.
    bool cache_writes_within_reads = false;
    ReasoningPlacement placement = ReasoningPlacement::unknown;
};

// One usage object (Chat key names when chat_names) into the usage to report, whose output count
// includes the reasoning tokens. On success the state advances; on an error it is unchanged.
[[nodiscard]] std::expected<events::TokenUsage, std::string> read_openai_usage(UsageState& state,
                                                                               const json::Object& usage,
                                                                               bool chat_names);

// The Responses form: absent or null gives none; a non-object gives "OpenAI usage must be an object".
[[nodiscard]] std::expected<std::optional<events::TokenUsage>, std::string> read_responses_usage(
    UsageState& state, const json::Value* usage);

}  // namespace cvn::dialects
