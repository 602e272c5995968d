// Normalizer dispatch, output budget, retained log probabilities and the end rules.
#include "dialects.hpp"

#include <algorithm>
#include <utility>

#include "diagnostics.hpp"
#include "dialects/anthropic.hpp"
#include "dialects/bedrock.hpp"
#include "dialects/gemini.hpp"
#include "dialects/logprobs.hpp"
#include "dialects/messages.hpp"
#include "dialects/openai/compatible.hpp"
#include "dialects/openai/responses.hpp"
#include "encode.hpp"
#include "respond.hpp"

namespace cvn::dialects {

namespace {

// Clamps at UINT64_MAX instead of wrapping. With a = UINT64_MAX - 1 and b = 5, a is above
// UINT64_MAX - 5, so the result is UINT64_MAX. A wrapped sum would come out small and slip under
// the limits it is compared with.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// `counter` must be one of the three byte counters of `state`: it is raised through the reference
// first, so the sum below already includes the new bytes. The charge is kept even when it fails,
// so later charges on this state fail as well.
std::expected<void, Failure> charge(StreamState& state, std::uint64_t& counter, std::uint64_t bytes) {
    counter = saturating_add(counter, bytes);
    std::uint64_t sum =
        saturating_add(saturating_add(state.tool_output_bytes, state.image_output_bytes), state.reasoning_output_bytes);
    // A sum of exactly 67,108,864 bytes still passes; one byte more fails.
    if (sum > kOutputBudgetBytes) return std::unexpected(build_output_limit_failure());
    return {};
}

// The tokens, joined in order, must spell `text` exactly. "Hel" and "lo" against "Hello" move `at`
// from 0 to 3 to 5, which is the size, so they match; "Hel" alone stops at 3 and does not. An
// absent list matches only an empty text.
bool text_parts_equal(const std::optional<std::vector<records::TokenLogprob>>& parts, std::string_view text) {
    std::size_t at = 0;
    if (parts) {
        for (const records::TokenLogprob& part : *parts) {
            // `at` cannot pass the end of `text`, because it grows only by lengths that have just
            // matched, so substr does not throw.
            if (text.substr(at, part.token.size()) != part.token) return false;
            at += part.token.size();
        }
    }
    return at == text.size();
}

std::size_t entry_count(const std::optional<std::vector<records::TokenLogprob>>& list) {
    return list ? list->size() : 0;
}

void append_usage(EventList& events, TokenUsage usage) { events.emplace_back(events::Usage{std::move(usage)}); }

// Takes the usage out of the state, so a second call adds nothing. release_held_terminal sends a
// copy instead.
void append_taken_usage(StreamState& state, EventList& events) {
    if (state.reported_usage) {
        append_usage(events, std::move(*state.reported_usage));
        state.reported_usage.reset();
    }
}

// An absent reason is not normal, and neither are refusals or token limits. finish_after_output
// then closes the calls that have no argument text.
bool is_normal_stop_reason(const std::optional<std::string>& reason) {
    if (!reason) return false;
    return *reason == "stop_sequence" || *reason == "pause_turn" || *reason == "end_turn" || *reason == "tool_use";
}

bool any_terminal(const EventList& events) {
    return std::any_of(events.begin(), events.end(), [](const ProviderEvent& e) { return e.is_terminal(); });
}

// Order matters here: the dialect closes its own items first, then the tool calls close, then
// usage goes out, and the terminal event comes last.
std::expected<EventList, Failure> finish_after_output(StreamState& state) {
    // Logged before anything is closed, so that open_tools counts the calls as the stream left
    // them; the loop below marks some of them done.
    log_stream_end_verdict(state, "incomplete");
    EventList events;
    if (state.normalizer) {
        if (auto ok = state.normalizer->reconcile_at_stream_end(state, events); !ok) return std::unexpected(ok.error());
    }
    bool normal_ending = !state.refusal_seen && is_normal_stop_reason(state.stop_reason);
    // Decides what becomes of calls that never received argument text. Custom calls, calls with
    // text and finished calls are left as they are. With stop reason "tool_use" and a dialect that
    // reports the block as stopped, the call stays open for the closing step; with no stop reason,
    // or after a refusal, it is marked done.
    for (auto& [index, call] : state.open_tool_calls) {
        if (call.custom || !call.arguments.empty() || call.done) continue;
        bool keep = normal_ending && state.normalizer && state.normalizer->keeps_call_at_stream_end(index);
        if (!keep) call.done = true;
    }
    auto closed = events::close_open_tool_calls(state.open_tool_calls, "stream_end");
    if (!closed) return std::unexpected(closed.error());
    for (ProviderEvent& e : closed->events) events.push_back(std::move(e));
    append_taken_usage(state, events);
    events.emplace_back(events::Incomplete{});
    return events;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State

StreamState::StreamState(ProviderDialect d) : dialect(d), normalizer(make_dialect_normalizer(d)) {}
StreamState::StreamState(StreamState&&) noexcept = default;
StreamState& StreamState::operator=(StreamState&&) noexcept = default;
StreamState::~StreamState() = default;

StreamState make_stream_state(ProviderDialect dialect) { return StreamState(dialect); }

std::unique_ptr<DialectNormalizer> make_dialect_normalizer(ProviderDialect dialect) {
    // There is no default case, so compilers that check enum switches can point out a dialect
    // added without a reader.
    switch (dialect) {
        case ProviderDialect::openai_compatible: return compatible::make_openai_compatible_normalizer();
        case ProviderDialect::anthropic_messages: return anthropic::make_anthropic_normalizer();
        case ProviderDialect::gemini_generate_content: return gemini::make_gemini_normalizer();
        case ProviderDialect::bedrock_converse_stream: return bedrock::make_bedrock_normalizer();
        case ProviderDialect::openai_responses: return responses::make_openai_responses_normalizer();
        case ProviderDialect::typesafe_halvorn: break;
    }
    // Reached for typesafe_halvorn. A null reader is a valid state: run_normalizer turns it into a
    // failure at the first frame.
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

bool event_begins_output(const ProviderEvent& event) noexcept {
    using K = events::EventKind;
    const auto& d = event.data;
    switch (event.kind()) {
        // A delta with empty text does not count. The Anthropic reader, for instance, sends an
        // empty RefusalDelta to announce a refusal, and that alone must not make the end rules
        // treat the stream as having produced output.
        case K::text_delta: return !std::get<events::TextDelta>(d).text.empty();
        case K::image: return !std::get<events::Image>(d).url.empty();
        case K::refusal_delta: return !std::get<events::RefusalDelta>(d).text.empty();
        case K::provider_text_delta: return !std::get<events::ProviderTextDelta>(d).text.empty();
        case K::provider_refusal_delta: return !std::get<events::ProviderRefusalDelta>(d).text.empty();
        case K::reasoning_summary_delta: return !std::get<events::ReasoningSummaryDelta>(d).text.empty();
        case K::thinking_delta: return !std::get<events::ThinkingDelta>(d).text.empty();
        case K::reasoning_content_delta: return !std::get<events::ReasoningContentDelta>(d).text.empty();
        case K::tool_arguments_delta: return !std::get<events::ToolArgumentsDelta>(d).text.empty();
        case K::server_tool_arguments_delta: return !std::get<events::ServerToolArgumentsDelta>(d).text.empty();
        // A start event counts even before any argument text arrives, because it already shows the
        // client a call.
        case K::tool_call_started:
        case K::server_tool_use_started:
        case K::hosted_tool_item_started: return true;
        // Usage reports and text block starts, among others, fall here and leave the output flag
        // alone.
        default: return false;
    }
}

namespace {

// typesafe_halvorn is tested before the null reader, because it has no reader either and would
// otherwise get the general message.
std::expected<void, Failure> run_normalizer(StreamState& state, const FrameView& frame, EventList& events) {
    if (state.dialect == ProviderDialect::typesafe_halvorn)
        return std::unexpected(build_malformed_stream_failure("decision models do not serve chat streams"));
    if (!state.normalizer)
        return std::unexpected(build_malformed_stream_failure(
            std::string(events::provider_dialect_name(state.dialect)) + " streams are not supported"));
    return state.normalizer->normalize_frame(state, frame, events);
}

// For dialects whose reports do not keep a running maximum: the usage before the frame is folded
// into what the frame reported. Apart, so the common path builds no usage copy.
std::expected<void, Failure> run_folding_usage(StreamState& state, const FrameView& frame, EventList& events) {
    // Saved before the frame runs because a reader may overwrite reported_usage outright, as the
    // Anthropic one does from its own counters.
    std::optional<TokenUsage> before = state.reported_usage;
    std::expected<void, Failure> result = run_normalizer(state, frame, events);
    // Does not look at `result`, so the earlier usage is folded back in even when the frame failed
    // after storing a new value. When there was no usage before, the frame's own value stands.
    if (before && state.reported_usage) {
        TokenUsage folded = std::move(*before);
        merge_usage_max(folded, *state.reported_usage);
        state.reported_usage = std::move(folded);
    }
    return result;
}

}  // namespace

// Runs the dialect's reader, then applies the common rules to the events it appended. On failure
// those events are removed, but state changes the reader made, such as budget charges, remain.
std::expected<void, Failure> normalize_provider_frame(StreamState& state, const FrameView& frame,
                                                      EventList& events) {
    if (state.terminal_produced) return {};
    const bool keeps_running_max =
        state.dialect == ProviderDialect::openai_responses || state.dialect == ProviderDialect::openai_compatible;
    // The caller may reuse one list for many frames, so this marks where the current frame's
    // events begin. Both the rollback and the loop below start here and leave older events
    // untouched.
    const std::size_t first = events.size();
    std::expected<void, Failure> result =
        keeps_running_max ? run_normalizer(state, frame, events) : run_folding_usage(state, frame, events);
    if (!result) {
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(first), events.end());
        return result;
    }

    bool begun = false;
    bool terminal = false;
    for (std::size_t i = first; i < events.size(); ++i) {
        ProviderEvent& event = events[i];
        // Merges in both directions: the event raises the stored usage, then the event is
        // rewritten with the merged value. A client therefore sees the same figures that the state
        // holds, even when a provider's later report is lower.
        if (auto* usage = event.get_if<events::Usage>()) {
            if (state.reported_usage) {
                merge_usage_max(*state.reported_usage, usage->usage);
            } else {
                state.reported_usage = usage->usage;
            }
            usage->usage = *state.reported_usage;
        }
        begun = begun || event_begins_output(event);
        terminal = terminal || event.is_terminal();
    }
    // The flags are only raised here, never lowered. Setting them after the loop lets all events
    // of the frame that carried the terminal through; later frames stop at the first line of this
    // function.
    if (begun) state.output_begun = true;
    if (terminal) state.terminal_produced = true;
    return {};
}

// ---------------------------------------------------------------------------------------------
// Output budget

Failure build_output_limit_failure() {
    // The message is more than text: resolve_stream_failure compares safe_message with
    // kOutputLimitMessage to recognise this failure and pass it on unchanged.
    return build_failure(records::FailureClass::provider_internal, std::string(kOutputLimitMessage));
}

// The three charge functions differ only in the counter they raise; the limit is shared. After 40
// MiB of tool output and 24 MiB of images the sum is exactly 64 MiB, and the next byte of any kind
// fails.
std::expected<void, Failure> charge_output_budget(StreamState& state, std::uint64_t bytes) {
    return charge(state, state.tool_output_bytes, bytes);
}
std::expected<void, Failure> charge_image_output(StreamState& state, std::uint64_t bytes) {
    return charge(state, state.image_output_bytes, bytes);
}
std::expected<void, Failure> charge_reasoning_output(StreamState& state, std::uint64_t bytes) {
    return charge(state, state.reasoning_output_bytes, bytes);
}

// Call it before inserting, since it counts only what is already there: with 4,095 entries a new
// one is admitted, with 4,096 it is refused. Tool calls and the dialect's own tables share the
// limit.
std::expected<void, Failure> admit_table_entry(const StreamState& state, bool already_present) {
    if (already_present) return {};
    std::size_t entries = state.open_tool_calls.size() + (state.normalizer ? state.normalizer->table_entries() : 0);
    if (entries >= kMaxOpenTableEntries) return std::unexpected(build_output_limit_failure());
    return {};
}

std::expected<void, Failure> admit_tool_call_index(const StreamState& state, std::uint32_t index) {
    return admit_table_entry(state, state.open_tool_calls.contains(index));
}

// ---------------------------------------------------------------------------------------------
// Retained log probabilities

void retain_choice_logprobs(StreamState& state, const json::Value* logprobs, std::uint32_t choice_index,
                            std::string_view content_text, std::string_view refusal_text) {
    // Without capture mode there is nothing to keep, so the member is not even parsed.
    if (!state.retained_logprobs) return;
    RetainedLogprobs& retained = *state.retained_logprobs;
    auto read = read_choice_logprobs(logprobs, choice_index);
    // Unreadable log probabilities do not fail the stream; they only mark the retained records as
    // incomplete.
    if (!read) {
        retained.overflow = true;
        return;
    }
    // Text without log probabilities leaves a gap in the records, so they are marked incomplete. A
    // delta with neither, such as one that only closes the choice, is harmless.
    if (!*read) {
        if (!content_text.empty() || !refusal_text.empty()) retained.overflow = true;
        return;
    }
    // Refusal text next to log probabilities counts as doubtful whatever the tokens say. That is
    // why the refusal tokens are compared with an empty string further down.
    if (!refusal_text.empty()) {
        retained.overflow = true;
        return;
    }
    ChoiceLogprobsRecord record;
    record.choice_index = choice_index;
    if ((*read)->logprobs) {
        record.content = std::move((*read)->logprobs->content);
        record.refusal = std::move((*read)->logprobs->refusal);
    }
    if (!text_parts_equal(record.content, content_text) || !text_parts_equal(record.refusal, "")) {
        retained.overflow = true;
        return;
    }
    // Nothing to store, and nothing is missing either, so the overflow flag stays as it was.
    if (entry_count(record.content) + entry_count(record.refusal) == 0) return;
    retain_raw_frame(retained, std::move(record));
}

void retain_raw_frame(RetainedLogprobs& retained, ChoiceLogprobsRecord record) {
    // Once the flag is set, later records are dropped while those already kept stay in place.
    if (retained.overflow) return;
    // The size estimate takes a ChatLogprobs, so the two lists are copied for it. The record
    // itself must stay whole, because it is moved into the vector at the end.
    std::optional<records::ChatLogprobs> sized(records::ChatLogprobs{record.content, record.refusal});
    std::uint64_t total = saturating_add(retained.total_bytes, encode::estimate_logprobs_size(sized));
    // A record that brings the total to exactly 4,194,304 is kept. One that goes over is dropped
    // without raising total_bytes.
    if (total > kRetainedLogprobsLimit) {
        retained.overflow = true;
        return;
    }
    retained.total_bytes = total;
    retained.records.push_back(std::move(record));
}

// ---------------------------------------------------------------------------------------------
// End rules

EventList release_held_terminal(StreamState& state) {
    EventList events;
    if (!state.held_terminal) return events;
    ProviderEvent terminal = std::move(*state.held_terminal);
    // Emptied at once, so that a second call returns an empty list rather than the terminal again.
    state.held_terminal.reset();
    // held_at stays set. The two end functions test terminal_produced as well, and that keeps them
    // from releasing again.
    state.terminal_produced = true;
    if (state.reported_usage) append_usage(events, *state.reported_usage);
    events.push_back(std::move(terminal));
    return events;
}

// Takes the state as it is, so call it before calls are marked done or open_tools comes out too
// low.
void log_stream_end_verdict(const StreamState& state, std::string_view verdict) {
    std::uint64_t open_tools = 0;
    for (const auto& [index, call] : state.open_tool_calls)
        if (!call.done) ++open_tools;
    json::Object fields;
    fields.insert_new("dialect", json::Value(events::provider_dialect_name(state.dialect)));
    fields.insert_new("open_tools", json::Value(open_tools));
    fields.insert_new("verdict", json::Value(verdict));
    diagnostics::emit_event("stream_ended_without_terminal_after_output", fields);
}

// The cases go from the strongest evidence of an ending to the weakest: terminal already sent,
// terminal held back, finish reason declared, and output alone. Without output the list is empty
// and terminal_produced stays false, so the caller can tell that the stream ended with nothing.
std::expected<EventList, Failure> finish_provider_stream(StreamState& state) {
    if (state.terminal_produced) return EventList{};
    if (state.held_at) return release_held_terminal(state);
    std::expected<EventList, Failure> result = EventList{};
    if (state.dialect == ProviderDialect::openai_compatible && state.declared_finish_reason) {
        log_stream_end_verdict(state, "declared_finish");
        EventList events;
        if (auto ok = compatible::finish_openai_compatible_stream(state, events); !ok) {
            result = std::unexpected(ok.error());
        } else {
            result = std::move(events);
        }
    } else if (state.output_begun && state.dialect == ProviderDialect::gemini_generate_content) {
        // For Gemini, a body that ends after output counts as a completed response, whereas other
        // dialects get Incomplete from finish_after_output.
        EventList events;
        append_taken_usage(state, events);
        events.emplace_back(events::Completed{});
        result = std::move(events);
    } else if (state.output_begun) {
        result = finish_after_output(state);
    }
    if (result && any_terminal(*result)) state.terminal_produced = true;
    return result;
}

// A held terminal wins over the failure, since the response had already reached its end when the
// failure came.
std::expected<EventList, Failure> resolve_stream_failure(StreamState& state, Failure failure) {
    if (state.held_at && !state.terminal_produced) return release_held_terminal(state);
    // The failure is reported unchanged for the output limit, after a terminal, for every dialect
    // but Gemini, and for a Gemini malformed_response that carries neither retry flag. Other
    // Gemini failures go on to be replaced below.
    bool passes = failure.safe_message == kOutputLimitMessage || state.terminal_produced ||
                  state.dialect != ProviderDialect::gemini_generate_content ||
                  (failure.failure_class == records::FailureClass::malformed_response &&
                   !failure.retryable_same_deployment && !failure.failover_eligible);
    if (passes) return std::unexpected(std::move(failure));
    // Once output has begun a retry would repeat it, so the stream ends as Incomplete with the
    // usage known so far.
    if (state.output_begun) {
        EventList events;
        append_taken_usage(state, events);
        events.emplace_back(events::Incomplete{});
        state.terminal_produced = true;
        return events;
    }
    // Before any output a retry is harmless, so both retry flags are set. Only provider_detail
    // survives from the original failure; its class and message are replaced.
    Failure transport = build_failure(records::FailureClass::transport, "provider transport failed; retry the request");
    transport.retryable_same_deployment = true;
    transport.failover_eligible = true;
    transport.provider_detail = std::move(failure.provider_detail);
    return std::unexpected(std::move(transport));
}

void complete_tool_call_at_block_stop(StreamState& state, std::uint32_t index, events::OpenToolCall& call,
                                      EventList& events) {
    // A call without argument text stays open, since its fate depends on the stop reason, which
    // can arrive after the block stop. The message stop or the end rules settle it.
    if (!call.custom && call.arguments.empty()) return;
    if (events::drop_if_cut_mid_fragment(call, "block_stop")) {
        // Remembered because the call itself leaves no completion event. The Anthropic message
        // stop reads the flag to end with Incomplete instead of Completed.
        state.tool_call_ended_incomplete = true;
        return;
    }
    // Collected apart, so that a completion which fails halfway adds nothing to the caller's
    // events.
    EventList own;
    if (auto ok = events::complete_tool_call(index, call, own); !ok) {
        // The failure waits, and only the first one is kept. Broken arguments are an error after a
        // normal stop but expected after a token limit, and the stop reason may not be known yet.
        if (!state.deferred_failure) state.deferred_failure = std::move(ok.error());
        return;
    }
    for (ProviderEvent& e : own) events.push_back(std::move(e));
}

}  // namespace cvn::dialects
