// The normalizer of one upstream response: the stream state that the dialect normalizers keep
// (the part of the relay state they own), the per-dialect normalizer interface, the dispatch
// that applies the rules common to every dialect (nothing after a terminal, usage never
// decreasing, the output-begun flag), the output budget the dialects charge, and the end rules
// (the body ends without a terminal event; a failure ends the stream).
//
// The relay drives it from the bytes it receives, one frame at a time:
//     framing::decode_stream_bytes(decoder, chunk, frames);
//     for (auto& frame : frames) normalize_provider_frame(state, frame, events);
// and at the body's end finish_stream_decoder, then finish_provider_stream. Events are appended
// to the caller's list, so one reused list serves the whole stream.
//
// A dialect plugs in with one file: a class derived from DialectNormalizer that keeps its own
// tables as members, and one case in make_dialect_normalizer. A state belongs to one task at a
// time and takes no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boxed.hpp"
#include "dialects/openai.hpp"
#include "events.hpp"
#include "events/tool_arguments.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"
#include "records/shared_fields.hpp"
#include "settlement/meter.hpp"

namespace cvn::dialects {

using events::EventList;
using events::ProviderDialect;
using events::ProviderEvent;
using events::FrameView;
using events::ProviderFrame;
using events::TokenUsage;
using records::Failure;

// ---------------------------------------------------------------------------------------------
// Small members of the stream state

// The provider service tier seen on one stream: the settlement's own verdict and fold.
using settlement::observe_service_tier;
using settlement::ServiceTierResolution;

// The token log probabilities of one choice in one frame, as retained for capture.
struct ChoiceLogprobsRecord {
    std::optional<std::vector<records::TokenLogprob>> content;
    std::optional<std::vector<records::TokenLogprob>> refusal;
    std::uint32_t choice_index = 0;
    friend bool operator==(const ChoiceLogprobsRecord&, const ChoiceLogprobsRecord&) = default;
};
struct RetainedLogprobs {
    std::vector<ChoiceLogprobsRecord> records;
    std::uint64_t total_bytes = 0;  // saturating, never reset
    bool overflow = false;
};
inline constexpr std::uint64_t kRetainedLogprobsLimit = 4'194'304;

// Choice log probabilities of Chat-style streams: ignored, emitted as events, or retained.
enum class ChoiceLogprobsMode : std::uint8_t { off, emit, capture };

// ---------------------------------------------------------------------------------------------
// The stream state

struct StreamState;

// One dialect's frame reader. It keeps the dialect's own tables as members; the members every
// dialect or the end rules read live in StreamState.
class DialectNormalizer {
public:
    virtual ~DialectNormalizer() = default;
    // Appends the frame's events, or fails (the dispatch then discards what was appended).
    [[nodiscard]] virtual std::expected<void, Failure> normalize_frame(StreamState& state, const FrameView& frame,
                                                                       EventList& events) = 0;
    // Entries of the dialect's own tables that count towards the shared entry limit.
    [[nodiscard]] virtual std::size_t table_entries() const noexcept { return 0; }
    // The stream ended after output without a terminal event: events that close the dialect's
    // own open items come first (Responses output items).
    [[nodiscard]] virtual std::expected<void, Failure> reconcile_at_stream_end(StreamState& /*state*/,
                                                                               EventList& /*events*/) {
        return {};
    }
    // A call without argument text whose block has stopped stays open at a normal stream end.
    [[nodiscard]] virtual bool keeps_call_at_stream_end(std::uint32_t /*index*/) const noexcept { return false; }
};

struct StreamState {
    explicit StreamState(ProviderDialect dialect);
    StreamState(StreamState&&) noexcept;
    StreamState& operator=(StreamState&&) noexcept;
    ~StreamState();

    ProviderDialect dialect;
    bool terminal_produced = false;
    bool output_begun = false;

    // Usage and reported values.
    std::optional<TokenUsage> reported_usage;
    UsageState usage_state;
    std::optional<std::string> reported_provider;
    ServiceTierResolution service_tier;
    std::optional<std::string> stop_reason;
    std::optional<std::string> declared_finish_reason;
    // Texts that must not appear in provider details.
    std::vector<std::string> provider_error_context;
    Boxed<Failure> deferred_failure;
    std::optional<std::string> reasoning_route_digest;

    // Tool calls and flags shared by the dialects and the end rules.
    events::ToolCallTable open_tool_calls;
    bool refusal_seen = false;
    bool tool_call_ended_incomplete = false;
    bool logprobs_requested = false;

    // Off and emit are the two states without retained records; capture is a present record.
    bool emit_choice_logprobs = false;
    std::optional<RetainedLogprobs> retained_logprobs;
    [[nodiscard]] ChoiceLogprobsMode choice_logprobs_mode() const noexcept {
        if (retained_logprobs) return ChoiceLogprobsMode::capture;
        return emit_choice_logprobs ? ChoiceLogprobsMode::emit : ChoiceLogprobsMode::off;
    }

    // Output budget: one 64 MiB limit on the sum.
    std::uint64_t tool_output_bytes = 0;
    std::uint64_t image_output_bytes = 0;
    std::uint64_t reasoning_output_bytes = 0;

    // A terminal held back while a late usage report may still come (Gemini), and since when.
    Boxed<ProviderEvent> held_terminal;
    std::optional<std::chrono::steady_clock::time_point> held_at;

    // The dialect's own reader; none for a dialect that does not stream.
    std::unique_ptr<DialectNormalizer> normalizer;
};

// A fresh state for the dialect with its normalizer.
[[nodiscard]] StreamState make_stream_state(ProviderDialect dialect);
// The normalizer of a dialect; none for typesafe_halvorn.
[[nodiscard]] std::unique_ptr<DialectNormalizer> make_dialect_normalizer(ProviderDialect dialect);

// ---------------------------------------------------------------------------------------------
// Dispatch

// One frame: appends its events to `events`, or returns the failure (nothing appended). After a
// terminal event every frame yields nothing.
[[nodiscard]] std::expected<void, Failure> normalize_provider_frame(StreamState& state, const FrameView& frame,
                                                                    EventList& events);

// Whether an event begins output by the dispatch's rule (reasoning_text_delta never does).
[[nodiscard]] bool event_begins_output(const ProviderEvent& event) noexcept;

// ---------------------------------------------------------------------------------------------
// Output budget, charged by the dialects

inline constexpr std::uint64_t kOutputBudgetBytes = 67'108'864;
inline constexpr std::size_t kMaxOpenTableEntries = 4096;
inline constexpr std::string_view kOutputLimitMessage = "provider output exceeded the gateway response limit";

// provider_internal, no retry flags.
[[nodiscard]] Failure build_output_limit_failure();
[[nodiscard]] std::expected<void, Failure> charge_output_budget(StreamState& state, std::uint64_t bytes);
[[nodiscard]] std::expected<void, Failure> charge_image_output(StreamState& state, std::uint64_t bytes);
[[nodiscard]] std::expected<void, Failure> charge_reasoning_output(StreamState& state, std::uint64_t bytes);
// Ok for an index already open, or while the open tables hold fewer than 4,096 entries.
[[nodiscard]] std::expected<void, Failure> admit_tool_call_index(const StreamState& state, std::uint32_t index);
// The same for a Responses summary part, already present or not (told by the caller).
[[nodiscard]] std::expected<void, Failure> admit_table_entry(const StreamState& state, bool already_present);

// ---------------------------------------------------------------------------------------------
// Retained log probabilities (capture mode)

// One choice's "logprobs" member (nullptr when absent) and its delta texts; a record is kept
// only when its tokens spell the delta; anything doubtful marks the records incomplete.
void retain_choice_logprobs(StreamState& state, const json::Value* logprobs, std::uint32_t choice_index,
                            std::string_view content_text, std::string_view refusal_text);
void retain_raw_frame(RetainedLogprobs& retained, ChoiceLogprobsRecord record);

// ---------------------------------------------------------------------------------------------
// End rules

// The body ended: the held terminal, the declared finish, or incomplete after output; empty when
// the stream ended before any output (or already had its terminal).
[[nodiscard]] std::expected<EventList, Failure> finish_provider_stream(StreamState& state);

// The failure rule: events that take the failure's place, or the failure to report.
[[nodiscard]] std::expected<EventList, Failure> resolve_stream_failure(StreamState& state, Failure failure);

// Releases a held terminal (with a copy of the usage first); empty when none is held.
[[nodiscard]] EventList release_held_terminal(StreamState& state);

// Writes the stream_ended_without_terminal_after_output line.
void log_stream_end_verdict(const StreamState& state, std::string_view verdict);

// The block-stop step of block-structured dialects (Anthropic, Bedrock).
void complete_tool_call_at_block_stop(StreamState& state, std::uint32_t index, events::OpenToolCall& call,
                                      EventList& events);

}  // namespace cvn::dialects
