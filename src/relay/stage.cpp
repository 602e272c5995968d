// The per-event stage: one pending event per step, into the ready queue.
#include "relay/stage.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "respond.hpp"
#include "stream_errors.hpp"

namespace cvn::relay {

namespace {

using namespace events;

// Looks one level deep and accepts only a string with at least one character. A missing key, a
// member of another type and an empty string all give false, so {"text":""} does not count.
bool has_nonempty_string_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    if (!member) return false;
    const std::string* text = member->if_string();
    return text && !text->empty();
}

bool is_tool_item(ProviderItemKind kind) noexcept {
    return kind == ProviderItemKind::function_call || kind == ProviderItemKind::custom_tool_call;
}

// Matches by suffix, so an item type such as "web_search_call" or "mcp_call" counts without being
// listed. "mcp_list_tools" lacks the suffix and has to be named.
bool opens_hosted_tool_entry(std::string_view item_type) noexcept {
    return item_type.ends_with("_call") || item_type == "mcp_list_tools";
}

void track_open_tools(RelayState& state, const ProviderEvent& event) {
    // May be null. Inserts go through stage_tables() instead, while removals skip a null pointer
    // because there is nothing to remove. An event has one type, so no branch reads this pointer
    // after an insert for the same event.
    StageTables* tables = state.tables.get();
    if (const auto* started = event.get_if<ServerToolUseStarted>()) {
        state.stage_tables().open_server_tool_uses.insert(started->call_id);
    } else if (const auto* result = event.get_if<ServerToolResult>()) {
        // A block that does not parse, or names no string tool_use_id, changes nothing.
        if (tables != nullptr) {
            auto block = json::parse_json_value(result->block);
            if (block) {
                if (const json::Value* id = block->find("tool_use_id")) {
                    if (const std::string* text = id->if_string()) {
                        auto found = tables->open_server_tool_uses.find(*text);
                        // An id that is not open is ignored, so a result without a matching start
                        // leaves the table as it was.
                        if (found != tables->open_server_tool_uses.end()) tables->open_server_tool_uses.erase(found);
                    }
                }
            }
        }
    } else if (const auto* item = event.get_if<HostedToolItemStarted>()) {
        if (opens_hosted_tool_entry(item->item_type)) state.stage_tables().open_hosted_tool_items.insert(item->item_id);
    } else if (const auto* done = event.get_if<HostedToolItemCompleted>()) {
        if (tables != nullptr) {
            auto found = tables->open_hosted_tool_items.find(done->item_id);
            if (found != tables->open_hosted_tool_items.end()) tables->open_hosted_tool_items.erase(found);
        }
    }
    // The branches above run for every provider; from here on, calls are tracked by index and only
    // for Anthropic streams. This needs a separate chain because the tool call events are not
    // handled in the first one.
    if (!state.is_anthropic) return;
    if (const auto* call = event.get_if<ToolCallStarted>()) {
        state.stage_tables().open_anthropic_tool_calls.insert(call->index);
    } else if (const auto* call_done = event.get_if<ToolCallCompleted>()) {
        if (tables != nullptr) tables->open_anthropic_tool_calls.erase(call_done->index);
    }
}

// True when the interception took the event out of the stream.
bool intercept(ToolInterception& interception, const ProviderEvent& event) {
    if (!interception.intercepted_tool_name) return false;
    const std::string& name = *interception.intercepted_tool_name;
    if (const auto* started = event.get_if<ToolCallStarted>()) {
        if (started->name != name) return false;
        // Argument deltas carry an index but no tool name, so the index is remembered here to let
        // the later deltas be recognised and dropped.
        interception.intercepted_indexes.insert(started->index);
        return true;
    }
    if (const auto* delta = event.get_if<ToolArgumentsDelta>()) {
        return interception.intercepted_indexes.contains(delta->index);
    }
    if (const auto* completed = event.get_if<ToolCallCompleted>()) {
        // The erase both tests and forgets the index, so a later call that reuses it is judged by
        // its own name. A completion whose start was not recorded is still caught by the name
        // comparison below.
        bool known = interception.intercepted_indexes.erase(completed->index) > 0;
        if (!known && completed->call.name != name) return false;
        const std::uint64_t length = completed->call.raw_arguments.size();
        // The sum saturates instead of wrapping. With a counter at the maximum minus 5 and a
        // length of 10, room is 5, so the counter stops at the maximum; a plain addition would
        // wrap round to 4 and slip under the byte limit.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - interception.intercepted_bytes;
        interception.intercepted_bytes += length < room ? length : room;
        // The bytes are added before this test and stay counted even if the call is not stored, so
        // once the byte limit is passed every later call overflows too. The count test uses >=
        // because storing would add one more. An overflowing call is still taken out of the
        // stream.
        if (interception.intercepted_calls.size() >= kMaxInterceptedCalls ||
            interception.intercepted_bytes > kMaxInterceptedBytes) {
            interception.interception_overflow = true;
        } else {
            interception.intercepted_calls.push_back(
                InterceptedToolCall{completed->call.call_id, completed->call.name, completed->call.raw_arguments});
        }
        return true;
    }
    return false;
}

// True when the single-tool-call lock suppresses the event.
bool suppress_other_tool_calls(SingleToolCallMode& mode, const ProviderEvent& event) {
    if (mode.state == SingleToolCallMode::State::off) return false;
    // At most one of the two is set. A start may take the lock or be suppressed; a follow-up only
    // asks whether its index was suppressed earlier. Events that belong to no tool call leave both
    // empty and pass.
    std::optional<std::uint32_t> start_index;
    std::optional<std::uint32_t> follow_index;
    if (const auto* item = event.get_if<ProviderOutputItemStarted>()) {
        if (is_tool_item(item->item_type)) start_index = item->output_index;
    } else if (const auto* call = event.get_if<ToolCallStarted>()) {
        start_index = call->index;
    } else if (const auto* item_done = event.get_if<ProviderOutputItemCompleted>()) {
        if (is_tool_item(item_done->item_type)) follow_index = item_done->output_index;
    } else if (const auto* delta = event.get_if<ToolArgumentsDelta>()) {
        follow_index = delta->index;
    } else if (const auto* done = event.get_if<ToolCallCompleted>()) {
        follow_index = done->index;
    }
    if (start_index) {
        // The first tool call to start takes the lock. If index 2 starts while armed, 2 is locked
        // and passes; a start at 3 is then recorded and dropped, as are the deltas and completion
        // for 3, while those for 2 go through.
        if (mode.state == SingleToolCallMode::State::armed) {
            mode.state = SingleToolCallMode::State::locked;
            mode.locked_index = *start_index;
            return false;
        }
        // One call can announce itself twice, as an output item and as a tool call, so a repeated
        // start at the locked index must pass.
        if (mode.locked_index == *start_index) return false;
        // The index is not removed at completion, because a call can end with both a tool call
        // completion and an output item completion, and both have to be dropped.
        mode.suppressed_tool_indexes.insert(*start_index);
        return true;
    }
    return follow_index && mode.suppressed_tool_indexes.contains(*follow_index);
}

// Translates native tool names; appends what the event becomes to `out`.
std::expected<void, Failure> translate_native_names(StageTables& state, ProviderEvent event, EventList& out) {
    if (auto* started = event.get_if<ToolCallStarted>()) {
        auto found = state.native_tool_names.find(started->name);
        if (found != state.native_tool_names.end()) {
            const NativeToolTranslation& translation = found->second;
            // Later deltas have no name to look up, so the index marks them as belonging to a
            // custom tool. The completion clears the mark.
            if (translation.custom) state.translated_custom_indexes.insert(started->index);
            started->name = translation.name;
            started->namespace_ = translation.namespace_;
            started->custom = translation.custom;
        }
    } else if (const auto* delta = event.get_if<ToolArgumentsDelta>()) {
        // A custom tool's input is sent whole at its completion.
        if (state.translated_custom_indexes.contains(delta->index)) return {};
    } else if (auto* completed = event.get_if<ToolCallCompleted>()) {
        // The completion still carries the native name, so it is looked up again and does not
        // depend on the start having been seen.
        auto found = state.native_tool_names.find(completed->call.name);
        if (found != state.native_tool_names.end()) {
            const NativeToolTranslation& translation = found->second;
            completed->call.name = translation.name;
            completed->call.namespace_ = translation.namespace_;
            if (translation.custom) {
                // A custom tool's arguments arrive as a JSON object wrapping the text:
                // {"input":"ls"} becomes ls. Text that does not parse, a missing "input" or one
                // that is not a string leaves this unset and fails the event, whereas an empty
                // string is accepted as input.
                std::optional<std::string> input;
                if (auto parsed = json::parse_json_value(completed->call.raw_arguments)) {
                    if (const json::Value* member = parsed->find("input")) {
                        if (const std::string* text = member->if_string()) input = *text;
                    }
                }
                if (!input) {
                    return std::unexpected(build_failure(records::FailureClass::malformed_response,
                                                         std::string(kTranslatedCustomToolMessage)));
                }
                completed->call.raw_arguments = std::move(*input);
            }
        }
        // The deltas of this call were swallowed, so its input goes out here as one delta ahead of
        // the completion. This runs after the unwrapping above, so the delta carries the plain
        // text and not the JSON object.
        if (state.translated_custom_indexes.erase(completed->index) > 0) {
            out.emplace_back(ToolArgumentsDelta{completed->index, completed->call.raw_arguments});
        }
    }
    // Moved last, because the pointers used above point into the event.
    out.push_back(std::move(event));
    return {};
}

}  // namespace

bool is_progress_event(const ProviderEvent& event) noexcept {
    return std::visit(
        [](const auto& data) -> bool {
            using T = std::remove_cvref_t<decltype(data)>;
            // The branches are chosen at compile time, since the payload types do not share the
            // same members. For these types an empty delta is no progress.
            if constexpr (std::is_same_v<T, TextDelta> || std::is_same_v<T, RefusalDelta> ||
                          std::is_same_v<T, ReasoningTextDelta> || std::is_same_v<T, ThinkingDelta> ||
                          std::is_same_v<T, ToolArgumentsDelta> || std::is_same_v<T, ServerToolArgumentsDelta> ||
                          std::is_same_v<T, ProviderTextDelta> || std::is_same_v<T, ProviderRefusalDelta> ||
                          std::is_same_v<T, ReasoningContentDelta> || std::is_same_v<T, ReasoningSummaryDelta>) {
                return !data.text.empty();
            } else if constexpr (std::is_same_v<T, Image>) {
                return !data.url.empty();
            } else if constexpr (std::is_same_v<T, ThinkingSignature>) {
                return !data.signature.empty();
            } else if constexpr (std::is_same_v<T, RedactedThinking>) {
                return !data.data.empty();
            } else if constexpr (std::is_same_v<T, EncryptedReasoning>) {
                return !data.encrypted_content.empty();
            } else if constexpr (std::is_same_v<T, GeminiThoughtPart>) {
                // A null part is no progress, and neither is a part where both members are absent,
                // empty or not strings.
                return data.part && (has_nonempty_string_member(*data.part, "text") ||
                                     has_nonempty_string_member(*data.part, "thoughtSignature"));
            } else {
                // These count by their type alone, whatever they contain. A type named in no
                // branch, such as Failed, yields false.
                return std::is_same_v<T, ToolCallStarted> || std::is_same_v<T, ToolCallCompleted> ||
                       std::is_same_v<T, ServerToolUseStarted> || std::is_same_v<T, ServerToolUseCompleted> ||
                       std::is_same_v<T, ServerToolResult> || std::is_same_v<T, HostedToolItemStarted> ||
                       std::is_same_v<T, HostedToolItemProgress> || std::is_same_v<T, HostedToolItemCompleted> ||
                       std::is_same_v<T, ProviderTextAnnotation> || std::is_same_v<T, CitationDelta>;
            }
        },
        event.data);
}

std::expected<StageStep, Failure> stage_pending_front(RelayState& state) {
    if (state.pending_events.empty()) return StageStep::idle;
    // The checks read the queue's front in place; an ordinary event stays there for its taker.
    ProviderEvent& front = state.pending_events.front();

    // The rewrite happens in place on the queued event, so the caller sees the rewritten failure
    // even when the event is passed on from the front.
    if (auto* failed = front.get_if<Failed>(); failed && state.connected_credential) {
        failed->failure = stream_errors::rewrite_failure_for_connected_credential(std::move(failed->failure),
                                                                                  *state.connected_credential);
    }
    // Runs before the interception and the lock, so a call they drop is still recorded as open and
    // closed. It also has to precede the read of the tables below, because it may go through
    // stage_tables().
    track_open_tools(state, front);
    // Before the interception, so an event dropped below still counts as progress.
    if (is_progress_event(front)) {
        state.last_progress = state.poll_now();
        if (state.disarm_on_progress) state.first_token_armed = false;
    }
    // Without tables nothing below renames, holds back or takes out an event.
    StageTables* tables = state.tables.get();
    if (tables == nullptr) return StageStep::passes;
    // The interception goes first, and an event it takes never reaches the lock, so an intercepted
    // tool call start cannot claim the lock itself.
    if (intercept(tables->interception, front) || suppress_other_tool_calls(tables->single_tool_call, front)) {
        state.pending_events.pop_front();
        return StageStep::consumed;
    }
    // Only tool calls are renamed, and only a matcher holds text back.
    const EventKind kind = front.kind();
    // With a matcher set, every kind of event goes through it, so that events keep their order
    // relative to any text it holds back.
    if (!tables->stop_matcher && kind != EventKind::tool_call_started && kind != EventKind::tool_arguments_delta &&
        kind != EventKind::tool_call_completed) {
        return StageStep::passes;
    }
    // front refers to the queue's own element, so the event is moved out before the pop and front
    // must not be used afterwards.
    ProviderEvent event = std::move(front);
    state.pending_events.pop_front();

    // The state's scratch list, so an event through the stage allocates no list of its own.
    EventList& out = state.stage_scratch;
    out.clear();
    auto translated = translate_native_names(*tables, std::move(event), out);
    if (!translated) {
        // The event has already left the pending queue and nothing of it reaches the ready queue;
        // the caller gets only the failure.
        out.clear();
        return std::unexpected(std::move(translated.error()));
    }
    // The list holds no event for a swallowed delta, two for a translated custom completion and
    // otherwise one. They are passed on in list order, so the delta stays ahead of its completion.
    for (ProviderEvent& passed : out)
        run_stop_sequence_stage(tables->stop_matcher, std::move(passed), state.ready_events);
    out.clear();
    return StageStep::consumed;
}

std::expected<bool, Failure> apply_stop_sequences(RelayState& state) {
    auto step = stage_pending_front(state);
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == StageStep::passes) {
        // A passing event is still at the front of the pending queue, so it is moved across here
        // and then popped.
        state.ready_events.emplace_back(std::move(state.pending_events.front()));
        state.pending_events.pop_front();
    }
    // True means a pending event was used up, not that the ready queue grew: a dropped event gives
    // true as well.
    return *step != StageStep::idle;
}

}  // namespace cvn::relay
