// The canonical provider event of the data plane, the token usage it carries and the wire
// dialects of upstream deployments. Every normalizer produces these values and every consumer
// (relay stages, encoders, meter, capture, settlement) reads them. Owns no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "boxed.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"
#include "records/shared_fields.hpp"

namespace cvn::events {

// ---------------------------------------------------------------------------------------------
// Dialects

enum class ProviderDialect : std::uint8_t {
    openai_responses,
    anthropic_messages,
    openai_compatible,
    gemini_generate_content,
    bedrock_converse_stream,
    typesafe_halvorn,
};

[[nodiscard]] std::string_view provider_dialect_name(ProviderDialect dialect) noexcept;
// Exact, case-sensitive match of the dialect names; anything else is none.
[[nodiscard]] std::optional<ProviderDialect> parse_provider_dialect(std::string_view name) noexcept;

// ---------------------------------------------------------------------------------------------
// Token usage. An absent counter was not reported, which is not zero.

struct TokenUsage {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cached_input_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    // The part of cache_creation_input_tokens written with a one-hour lifetime.
    std::optional<std::uint64_t> cache_creation_1h_input_tokens;
    std::optional<std::uint64_t> reasoning_tokens;
    Boxed<records::BilledUnit> billed_units;  // a unit-billed answer only (images, audio, search)
    // The cache-creation count was taken out of the provider's cached count; never serialized.
    bool cache_creation_counted_as_cached = false;
    friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Folds a later cumulative report into the usage kept so far: counters never decrease, the
// cache-creation pair follows its total, billed_units stays the target's.
void merge_usage_max(TokenUsage& target, const TokenUsage& report);

// ---------------------------------------------------------------------------------------------
// Event fields

enum class ProviderItemKind : std::uint8_t { reasoning, function_call, custom_tool_call, message };
enum class ProviderItemStatus : std::uint8_t { in_progress, completed, incomplete };
enum class MessagePhase : std::uint8_t { commentary, final_answer };

[[nodiscard]] std::string_view provider_item_kind_name(ProviderItemKind kind) noexcept;
[[nodiscard]] std::string_view provider_item_status_name(ProviderItemStatus status) noexcept;
[[nodiscard]] std::string_view message_phase_name(MessagePhase phase) noexcept;

struct CompletedToolCall {
    std::string call_id;                    // 1 to 65,536 characters
    std::string name;                       // 1 to 256 characters
    std::string raw_arguments;              // at most 4,000,000 characters, as streamed
    std::optional<std::string> namespace_;  // 1 to 256 characters when present
    std::optional<json::Value> caller;
    std::optional<std::string> item_id;
    bool custom = false;
    std::optional<ProviderItemStatus> status;
    friend bool operator==(const CompletedToolCall&, const CompletedToolCall&) = default;
};

// The kinds in tag order; the tag of an event is its position here.
enum class EventKind : std::uint8_t {
    gemini_thought_part,
    text_delta,
    image,
    refusal_delta,
    choice_logprobs_delta,
    provider_text_delta,
    provider_responses_logprobs,
    provider_refusal_delta,
    provider_output_item_started,
    provider_output_item_completed,
    reasoning_summary_delta,
    thinking_delta,
    thinking_signature,
    redacted_thinking,
    encrypted_reasoning,
    reasoning_text_delta,
    reasoning_content_delta,
    tool_call_started,
    tool_arguments_delta,
    tool_call_completed,
    server_tool_use_started,
    server_tool_arguments_delta,
    server_tool_use_completed,
    server_tool_result,
    hosted_tool_item_started,
    hosted_tool_item_progress,
    hosted_tool_item_completed,
    provider_text_annotation,
    text_block_started,
    citation_delta,
    safeguard_results,
    usage,
    completed,
    incomplete,
    completed_at_stop_sequence,
    paused_turn,
    failed,
};

inline constexpr std::size_t kEventKindCount = 37;
inline constexpr std::uint8_t kLastContentTag = 30;
inline constexpr std::uint8_t kUsageTag = 31;

// The kind's name ("text_delta", …, "completed_at_stop_sequence").
[[nodiscard]] std::string_view event_kind_name(EventKind kind) noexcept;

// One struct per kind. JSON text fields hold the compact text of a provider object.

// The thought part is shared between copies of the event.
struct GeminiThoughtPart {
    std::shared_ptr<const json::Value> part;
    friend bool operator==(const GeminiThoughtPart& a, const GeminiThoughtPart& b) {
        if (a.part == b.part) return true;
        return a.part && b.part && *a.part == *b.part;
    }
};
struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
// A data URL with a Base64 payload.
struct Image {
    std::string url;
    friend bool operator==(const Image&, const Image&) = default;
};
struct RefusalDelta {
    std::string text;
    friend bool operator==(const RefusalDelta&, const RefusalDelta&) = default;
};
struct ChoiceLogprobsDelta {
    std::uint32_t choice_index = 0;
    std::optional<records::ChatLogprobs> logprobs;
    friend bool operator==(const ChoiceLogprobsDelta&, const ChoiceLogprobsDelta&) = default;
};
struct ProviderTextDelta {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string text;
    friend bool operator==(const ProviderTextDelta&, const ProviderTextDelta&) = default;
};
struct ProviderResponsesLogprobs {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::uint32_t content_index = 0;
    // "delta", "text_done", "content_part_done", "item_done" or "terminal".
    std::string phase;
    json::Value records;
    friend bool operator==(const ProviderResponsesLogprobs&, const ProviderResponsesLogprobs&) = default;
};
struct ProviderRefusalDelta {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string text;
    friend bool operator==(const ProviderRefusalDelta&, const ProviderRefusalDelta&) = default;
};
// The start and the end of a Responses output item carry the same fields.
template <EventKind K>
struct OutputItemEvent {
    std::uint32_t output_index = 0;
    ProviderItemKind item_type{};
    std::optional<std::string> item_id;
    std::optional<ProviderItemStatus> status;
    std::optional<MessagePhase> phase;
    friend bool operator==(const OutputItemEvent&, const OutputItemEvent&) = default;
};
using ProviderOutputItemStarted = OutputItemEvent<EventKind::provider_output_item_started>;
using ProviderOutputItemCompleted = OutputItemEvent<EventKind::provider_output_item_completed>;
struct ReasoningSummaryDelta {
    std::uint32_t output_index = 0;
    std::uint32_t summary_index = 0;
    std::string item_id;
    std::string text;
    friend bool operator==(const ReasoningSummaryDelta&, const ReasoningSummaryDelta&) = default;
};
struct ThinkingDelta {
    std::uint32_t index = 0;
    std::string text;
    friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};
struct ThinkingSignature {
    std::uint32_t index = 0;
    std::string signature;
    friend bool operator==(const ThinkingSignature&, const ThinkingSignature&) = default;
};
struct RedactedThinking {
    std::uint32_t index = 0;
    std::string data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
};
struct EncryptedReasoning {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string encrypted_content;
    friend bool operator==(const EncryptedReasoning&, const EncryptedReasoning&) = default;
};
// Reasoning text with no item and no route digest.
struct ReasoningTextDelta {
    std::string text;
    friend bool operator==(const ReasoningTextDelta&, const ReasoningTextDelta&) = default;
};
struct ReasoningContentDelta {
    std::string route_sha256;
    std::string text;
    friend bool operator==(const ReasoningContentDelta&, const ReasoningContentDelta&) = default;
};
struct ToolCallStarted {
    std::uint32_t index = 0;
    std::string call_id;
    std::string name;
    bool custom = false;
    std::optional<std::string> namespace_;
    std::optional<json::Value> caller;
    friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
};
struct ToolArgumentsDelta {
    std::uint32_t index = 0;
    std::string text;
    friend bool operator==(const ToolArgumentsDelta&, const ToolArgumentsDelta&) = default;
};
struct ToolCallCompleted {
    std::uint32_t index = 0;
    CompletedToolCall call;
    friend bool operator==(const ToolCallCompleted&, const ToolCallCompleted&) = default;
};
struct ServerToolUseStarted {
    std::uint32_t index = 0;
    std::string call_id;
    std::string name;
    friend bool operator==(const ServerToolUseStarted&, const ServerToolUseStarted&) = default;
};
struct ServerToolArgumentsDelta {
    std::uint32_t index = 0;
    std::string text;
    friend bool operator==(const ServerToolArgumentsDelta&, const ServerToolArgumentsDelta&) = default;
};
struct ServerToolUseCompleted {
    std::uint32_t index = 0;
    CompletedToolCall call;
    friend bool operator==(const ServerToolUseCompleted&, const ServerToolUseCompleted&) = default;
};
struct ServerToolResult {
    std::uint32_t index = 0;
    std::string block;  // JSON text
    friend bool operator==(const ServerToolResult&, const ServerToolResult&) = default;
};
// The start and the end of a hosted tool item carry the same fields.
template <EventKind K>
struct HostedToolItemEvent {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string item_type;  // the provider's item type
    std::string item;       // JSON text of the item object
    friend bool operator==(const HostedToolItemEvent&, const HostedToolItemEvent&) = default;
};
using HostedToolItemStarted = HostedToolItemEvent<EventKind::hosted_tool_item_started>;
using HostedToolItemCompleted = HostedToolItemEvent<EventKind::hosted_tool_item_completed>;
struct HostedToolItemProgress {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string event_type;  // the provider's event type
    std::string payload;     // JSON text of the event object
    friend bool operator==(const HostedToolItemProgress&, const HostedToolItemProgress&) = default;
};
struct ProviderTextAnnotation {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string annotation;  // JSON text
    friend bool operator==(const ProviderTextAnnotation&, const ProviderTextAnnotation&) = default;
};
struct TextBlockStarted {
    std::uint32_t index = 0;
    friend bool operator==(const TextBlockStarted&, const TextBlockStarted&) = default;
};
struct CitationDelta {
    std::uint32_t index = 0;
    std::string citation;  // JSON text
    friend bool operator==(const CitationDelta&, const CitationDelta&) = default;
};
struct SafeguardResults {
    json::Value results;
    friend bool operator==(const SafeguardResults&, const SafeguardResults&) = default;
};
struct Usage {
    TokenUsage usage;
    friend bool operator==(const Usage&, const Usage&) = default;
};
struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
};
struct Incomplete {
    friend bool operator==(const Incomplete&, const Incomplete&) = default;
};
struct CompletedAtStopSequence {
    std::string matched_stop_sequence;
    friend bool operator==(const CompletedAtStopSequence&, const CompletedAtStopSequence&) = default;
};
struct PausedTurn {
    friend bool operator==(const PausedTurn&, const PausedTurn&) = default;
};
struct Failed {
    records::Failure failure;
    friend bool operator==(const Failed&, const Failed&) = default;
};

// Alternatives in tag order: the variant index is the tag.
using EventData =
    std::variant<GeminiThoughtPart, TextDelta, Image, RefusalDelta, ChoiceLogprobsDelta, ProviderTextDelta,
                 ProviderResponsesLogprobs, ProviderRefusalDelta, ProviderOutputItemStarted,
                 ProviderOutputItemCompleted, ReasoningSummaryDelta, ThinkingDelta, ThinkingSignature, RedactedThinking,
                 EncryptedReasoning, ReasoningTextDelta, ReasoningContentDelta, ToolCallStarted, ToolArgumentsDelta,
                 ToolCallCompleted, ServerToolUseStarted, ServerToolArgumentsDelta, ServerToolUseCompleted,
                 ServerToolResult, HostedToolItemStarted, HostedToolItemProgress, HostedToolItemCompleted,
                 ProviderTextAnnotation, TextBlockStarted, CitationDelta, SafeguardResults, Usage, Completed,
                 Incomplete, CompletedAtStopSequence, PausedTurn, Failed>;
static_assert(std::variant_size_v<EventData> == kEventKindCount);

// The provider event: a value (copies copy every text and list; only a thought part is shared).
struct ProviderEvent {
    EventData data;

    ProviderEvent() = default;
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, ProviderEvent> && std::is_constructible_v<EventData, T&&>)
    ProviderEvent(T&& kind) : data(std::forward<T>(kind)) {}

    [[nodiscard]] std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(data.index()); }
    [[nodiscard]] EventKind kind() const noexcept { return static_cast<EventKind>(data.index()); }
    // Terminal exactly when the tag is above the usage tag.
    [[nodiscard]] bool is_terminal() const noexcept { return tag() > kUsageTag; }
    // A terminal that ends the turn complete: `Completed` or `CompletedAtStopSequence`.
    [[nodiscard]] bool is_completion() const noexcept {
        return kind() == EventKind::completed || kind() == EventKind::completed_at_stop_sequence;
    }

    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&data);
    }
    template <class T>
    [[nodiscard]] T* get_if() noexcept {
        return std::get_if<T>(&data);
    }

    friend bool operator==(const ProviderEvent&, const ProviderEvent&) = default;
};

[[nodiscard]] inline bool is_terminal_event(const ProviderEvent& event) noexcept { return event.is_terminal(); }

// ---------------------------------------------------------------------------------------------
// One decoded upstream event: SSE data lines joined with line feeds, or an event-stream payload.

struct ProviderFrame {
    std::string data;
    std::optional<std::string> event;
    friend bool operator==(const ProviderFrame&, const ProviderFrame&) = default;
};

// A frame as the normalizers read it: its text where it lies (in the body's chunk, or in a
// frame's own storage), valid as long as that is.
struct FrameView {
    std::string_view data;
    std::optional<std::string_view> event;

    FrameView() = default;
    FrameView(std::string_view frame_data, std::optional<std::string_view> frame_event = std::nullopt) noexcept
        : data(frame_data), event(frame_event) {}
    FrameView(const ProviderFrame& frame) noexcept : data(frame.data) {
        if (frame.event) event = std::string_view(*frame.event);
    }
};

}  // namespace cvn::events
