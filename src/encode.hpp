// The small encoding functions every encoder and route shares: prefixed identifiers, the SSE
// data frame, the reasoning-segment join, event size estimates for the output budgets, the
// settlement fold, the stream failure mapping; beside them the reasoning seal tracker and the
// Chat usage objects (the Messages and Responses encoders reuse both). Pure functions and
// caller-owned state only; safe on any thread.
//
// The JSON text writer itself is json::serialize_json_value (json/writer.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"
#include "records/hosted_tools.hpp"
#include "records/shared_fields.hpp"
#include "respond.hpp"

namespace cvn::encode {

using events::ProviderEvent;
using events::TokenUsage;

// ---------------------------------------------------------------------------------------------
// Identifiers and frames

// prefix + "_" + the first 32 lower-case hex digits of SHA-256(seed).
[[nodiscard]] std::string derive_prefixed_id(std::string_view prefix, std::string_view seed);
// The same, appended to out.
void append_prefixed_id(std::string_view prefix, std::string_view seed, std::string& out);
// The SHA-256 of the bytes as 64 lowercase hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// "data: " + compact JSON + "\n\n".
[[nodiscard]] std::string format_sse_data(const json::Value& value);
void append_sse_data(const json::Value& value, std::string& out);

inline constexpr std::string_view kSseDoneFrame = "data: [DONE]\n\n";

// "invalid_request_error": the type of a control-plane public error whose JSON omits it.
[[nodiscard]] std::string_view default_public_error_type() noexcept;

// A present, non-empty value passes; an empty one becomes absent.
template <class T>
[[nodiscard]] std::optional<T> take_nonempty_string(std::optional<T> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------------------------
// Size estimates (saturating; a JSON payload over 1 MiB counts as 64 MiB + 1)

inline constexpr std::uint64_t kJsonEstimateLimit = 1'048'576;
inline constexpr std::uint64_t kOversizedJsonEstimate = 67'108'865;

[[nodiscard]] std::uint64_t estimate_event_size(const ProviderEvent& event) noexcept;
[[nodiscard]] std::uint64_t estimate_logprobs_size(const std::optional<records::ChatLogprobs>& logprobs) noexcept;

// ---------------------------------------------------------------------------------------------
// Settlement totals

// Distinct completed tool names (and hosted "*_call" item types) in first-seen order; usage
// replaced by each report that carries both input and output counts.
void accumulate_settlement_event(const ProviderEvent& event, std::optional<TokenUsage>& usage,
                                 std::vector<std::string>& tool_names);

// Appends name unless an equal text is already there.
void add_distinct_name(std::vector<std::string>& names, std::string_view name);

// The output-limit failure gets its own 502 "provider_output_too_large"; every other failure
// goes through map_failure_to_public_error.
[[nodiscard]] PublicError map_stream_failure_to_public_error(const records::Failure& failure);

inline constexpr std::string_view kOutputLimitSafeMessage = "provider output exceeded the gateway response limit";

// ---------------------------------------------------------------------------------------------
// Reasoning segments

enum class ReasoningSegmentKind : std::uint8_t { none, summary, thinking, reasoning_text, reasoning_content };

// Empty (kind none) until a segment adds text; the caller owns it.
struct ReasoningMergeState {
    ReasoningSegmentKind kind = ReasoningSegmentKind::none;
    std::uint32_t output_index = 0;   // summary
    std::uint32_t summary_index = 0;  // summary
    std::uint32_t index = 0;          // thinking
    friend bool operator==(const ReasoningMergeState&, const ReasoningMergeState&) = default;
};

// One merged piece without copying: the event's text, after "\n\n" when separated.
struct ReasoningPiece {
    bool separated = false;
    std::string_view text;  // points into the event
};

// The piece a reasoning event adds, or none (other kinds, empty text, reasoning content while
// skipped); updates the state only when a piece is returned.
[[nodiscard]] std::optional<ReasoningPiece> merge_reasoning_piece(ReasoningMergeState& state,
                                                                  const ProviderEvent& event,
                                                                  bool skip_reasoning_content) noexcept;
// The same as text: "\n\n" + text when separated.
[[nodiscard]] std::optional<std::string> merge_reasoning_segment(ReasoningMergeState& state, const ProviderEvent& event,
                                                                 bool skip_reasoning_content);

// ---------------------------------------------------------------------------------------------
// Reasoning seal tracker

inline constexpr std::size_t kReasoningCarrierBound = 8'388'608;

struct SealedToolCall {
    std::string call_id;
    std::string name;
    std::string raw_arguments;
    friend bool operator==(const SealedToolCall&, const SealedToolCall&) = default;
};

// The input of seal_reasoning_content.
struct ReasoningSealRequest {
    std::string route_sha256;
    std::string content;
    std::optional<std::string> assistant_content;  // absent when empty
    std::vector<SealedToolCall> tool_calls;        // in start order
    friend bool operator==(const ReasoningSealRequest&, const ReasoningSealRequest&) = default;
};

// Collects a turn's reasoning continuation while it is encoded. A failed step changes nothing.
class ReasoningSealTracker {
public:
    [[nodiscard]] std::expected<void, PublicError> track(const ProviderEvent& event);
    // Absent: nothing to seal. Read only; may be called again.
    [[nodiscard]] std::expected<std::optional<ReasoningSealRequest>, PublicError> finish() const;

    [[nodiscard]] const std::string& content() const noexcept { return content_; }
    [[nodiscard]] const std::string& assistant_content() const noexcept { return assistant_content_; }
    [[nodiscard]] const std::optional<std::string>& route_sha256() const noexcept { return route_sha256_; }
    // Without reasoning content nothing is sealed, so the assistant text need not be gathered
    // (the tool-call checks still run).
    void skip_assistant_content() noexcept { keep_assistant_content_ = false; }

private:
    struct Started {
        std::string call_id;
        std::string name;
    };
    std::string content_;
    std::string assistant_content_;
    std::vector<std::uint32_t> start_order_;
    std::optional<std::string> route_sha256_;
    std::map<std::uint32_t, Started> started_;
    std::map<std::uint32_t, SealedToolCall> completed_;
    bool keep_assistant_content_ = true;
};

[[nodiscard]] inline std::expected<void, PublicError> track_reasoning_seal_event(ReasoningSealTracker& tracker,
                                                                                 const ProviderEvent& event) {
    return tracker.track(event);
}
[[nodiscard]] inline std::expected<std::optional<ReasoningSealRequest>, PublicError> finish_reasoning_seal_request(
    const ReasoningSealTracker& tracker) {
    return tracker.finish();
}
// A fresh tracker over the events in order: the first step failure, else the finish.
[[nodiscard]] std::expected<std::optional<ReasoningSealRequest>, PublicError> build_reasoning_seal_request(
    std::span<const ProviderEvent> events);

// 502 "invalid_provider_stream" / "api_error" with the given sentence: every encoder refusal.
[[nodiscard]] PublicError invalid_provider_stream(std::string_view message);

// ---------------------------------------------------------------------------------------------
// Chat usage objects

// At most three names, held in place: the stream usage chunk lists them once per stream.
struct UnreportedTokenDetails {
    std::array<std::string_view, 3> names{};
    std::size_t count = 0;
    [[nodiscard]] bool empty() const noexcept { return count == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return count; }
    [[nodiscard]] const std::string_view* begin() const noexcept { return names.data(); }
    [[nodiscard]] const std::string_view* end() const noexcept { return names.data() + count; }
};
// "cached_tokens", "cache_write_tokens", "reasoning_tokens" for each that is unreported, in that
// order; none of them needs escaping.
[[nodiscard]] UnreportedTokenDetails list_unreported_token_details(const TokenUsage& usage);
// cached_tokens / cache_write_tokens / cache_write_1h_tokens; null when none applies.
[[nodiscard]] json::Value build_prompt_tokens_details(const TokenUsage& usage, bool always_cached);
// The usage object of a Chat body; null without both input and output counts.
[[nodiscard]] json::Value build_chat_usage_object(const std::optional<TokenUsage>& usage);
// The usage object of the final stream chunk, with the hosted-tool counts.
[[nodiscard]] json::Value build_chat_stream_usage_object(const TokenUsage& usage,
                                                         const std::optional<records::WebSearchAdmission>& web_search,
                                                         std::uint32_t tool_search_requests);

// "server_tool_use_details" := {"web_search_requests": n} when web search ran (also for 0).
void insert_web_search_usage_details(json::Value& usage, const std::optional<records::WebSearchAdmission>& web_search);
// Adds "tool_search_requests" to "server_tool_use_details" (created at the end) when count > 0.
void insert_tool_search_usage_details(json::Value& usage, std::uint32_t count);

}  // namespace cvn::encode
