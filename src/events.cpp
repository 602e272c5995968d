// Names of the event vocabularies and the usage merge. Owns no state.
#include "events.hpp"

#include <algorithm>
#include <array>

namespace cvn::events {

namespace {

// Indexed by the numeric value of ProviderDialect and searched in reverse by
// parse_provider_dialect, so the order here must match the enum.
constexpr std::array<std::string_view, 6> kDialectNames = {
    "openai_responses",        "anthropic_messages",      "openai_compatible",
    "gemini_generate_content", "bedrock_converse_stream", "typesafe_halvorn",
};

// Positions are EventKind values: usage has tag 31 and its name sits at index 31. The array size
// rejects surplus names at compile time, but a missing one only leaves an empty view at the end,
// and swapped names go unnoticed.
constexpr std::array<std::string_view, kEventKindCount> kKindNames = {
    "gemini_thought_part",
    "text_delta",
    "image",
    "refusal_delta",
    "choice_logprobs_delta",
    "provider_text_delta",
    "provider_responses_logprobs",
    "provider_refusal_delta",
    "provider_output_item_started",
    "provider_output_item_completed",
    "reasoning_summary_delta",
    "thinking_delta",
    "thinking_signature",
    "redacted_thinking",
    "encrypted_reasoning",
    "reasoning_text_delta",
    "reasoning_content_delta",
    "tool_call_started",
    "tool_arguments_delta",
    "tool_call_completed",
    "server_tool_use_started",
    "server_tool_arguments_delta",
    "server_tool_use_completed",
    "server_tool_result",
    "hosted_tool_item_started",
    "hosted_tool_item_progress",
    "hosted_tool_item_completed",
    "provider_text_annotation",
    "text_block_started",
    "citation_delta",
    "safeguard_results",
    "usage",
    "completed",
    "incomplete",
    "completed_at_stop_sequence",
    "paused_turn",
    "failed",
};

// An absent count is lower than any present one.
std::optional<std::uint64_t> larger(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    // With both absent this returns an absent value, so a counter nobody reported stays unreported
    // instead of turning into zero.
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

}  // namespace

// The lookup has no bounds check: the caller must pass a declared enumerator.
std::string_view provider_dialect_name(ProviderDialect dialect) noexcept {
    return kDialectNames[static_cast<std::size_t>(dialect)];
}

// The index of the matching name is the enumerator's value, so "anthropic_messages" at index 1
// gives ProviderDialect::anthropic_messages.
std::optional<ProviderDialect> parse_provider_dialect(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kDialectNames.size(); ++i) {
        if (kDialectNames[i] == name) return static_cast<ProviderDialect>(i);
    }
    return std::nullopt;
}

std::string_view provider_item_kind_name(ProviderItemKind kind) noexcept {
    switch (kind) {
        case ProviderItemKind::reasoning: return "reasoning";
        case ProviderItemKind::function_call: return "function_call";
        case ProviderItemKind::custom_tool_call: return "custom_tool_call";
        case ProviderItemKind::message: return "message";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new enumerator has no name.
    return {};
}

std::string_view provider_item_status_name(ProviderItemStatus status) noexcept {
    switch (status) {
        case ProviderItemStatus::in_progress: return "in_progress";
        case ProviderItemStatus::completed: return "completed";
        case ProviderItemStatus::incomplete: return "incomplete";
    }
    return {};
}

std::string_view message_phase_name(MessagePhase phase) noexcept {
    switch (phase) {
        case MessagePhase::commentary: return "commentary";
        case MessagePhase::final_answer: return "final_answer";
    }
    return {};
}

std::string_view event_kind_name(EventKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }

// Merging the same report twice gives the same result as merging it once, since counters take the
// maximum instead of adding up.
void merge_usage_max(TokenUsage& target, const TokenUsage& report) {
    target.input_tokens = larger(target.input_tokens, report.input_tokens);
    target.output_tokens = larger(target.output_tokens, report.output_tokens);
    target.cached_input_tokens = larger(target.cached_input_tokens, report.cached_input_tokens);
    target.reasoning_tokens = larger(target.reasoning_tokens, report.reasoning_tokens);

    // The one-hour count is a share of the cache-creation total, so the pair moves together: a
    // reported one-hour count counts only under a total that can hold it.
    const auto& reported_total = report.cache_creation_input_tokens;
    auto& total = target.cache_creation_input_tokens;
    // The report's own total takes precedence; the kept total stands in only when the report has
    // none.
    const std::optional<std::uint64_t> holder = reported_total ? reported_total : total;
    std::optional<std::uint64_t> candidate;
    // A one-hour count of 300 under a total of 200 is dropped, as is one with no total on either
    // side.
    if (report.cache_creation_1h_input_tokens && holder && *report.cache_creation_1h_input_tokens <= *holder) {
        candidate = report.cache_creation_1h_input_tokens;
    }
    // With 500 and 100 kept, a report of only a one-hour count of 300 gives 500 and 300.
    if (!reported_total) {
        target.cache_creation_1h_input_tokens = larger(target.cache_creation_1h_input_tokens, candidate);
    } else if (!total || *reported_total > *total) {
        total = reported_total;
        // Assigned even when absent: with 500 and 300 kept, a report of 800 alone gives 800 and no
        // one-hour count, so an old share is not paired with a new total.
        target.cache_creation_1h_input_tokens = candidate;
    } else if (*reported_total == *total) {
        // Under equal totals both shares fit, so the larger stays and an absent one erases
        // nothing.
        target.cache_creation_1h_input_tokens = larger(target.cache_creation_1h_input_tokens, candidate);
    }
    // A smaller reported total leaves the pair as it is.

    target.cache_creation_counted_as_cached =
        target.cache_creation_counted_as_cached || report.cache_creation_counted_as_cached;
}

}  // namespace cvn::events
