// The shared output guardrail pieces and the buffered check. See output.hpp.
#include "guardrails/output.hpp"

#include <algorithm>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "respond.hpp"

namespace cvn::guardrails {

using events::EventKind;
using events::ProviderEvent;
using records::Failure;
using records::FailureClass;

// Folds the whole event list into one record for inspection. Text deltas are joined in event order
// with no separator, so text split between deltas is inspected whole: "ab" then "cd" becomes
// "abcd". An event type without a branch below adds nothing to the record, so a new type that
// carries output needs its own branch to be inspected.
OutputContent collect_output_content(std::span<const ProviderEvent> events) {
    OutputContent out;
    std::string refusal_text;
    std::string reasoning_text;
    for (const ProviderEvent& event : events) {
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, events::TextDelta> || std::is_same_v<T, events::ProviderTextDelta>) {
                    out.text += e.text;
                } else if constexpr (std::is_same_v<T, events::RefusalDelta> ||
                                     std::is_same_v<T, events::ProviderRefusalDelta>) {
                    // Set even when the delta is empty, while the content entry for refusal text
                    // is added only when some text was gathered.
                    out.refusal = true;
                    refusal_text += e.text;
                } else if constexpr (std::is_same_v<T, events::ToolCallCompleted> ||
                                     std::is_same_v<T, events::ServerToolUseCompleted>) {
                    // Calls are taken from their completed events only, with the argument text
                    // passed on as it stands and not parsed here.
                    out.tool_calls.push_back({e.call.call_id, e.call.name, e.call.raw_arguments});
                } else if constexpr (std::is_same_v<T, events::ServerToolResult>) {
                    out.content.push_back(e.block);
                } else if constexpr (std::is_same_v<T, events::HostedToolItemStarted> ||
                                     std::is_same_v<T, events::HostedToolItemCompleted>) {
                    out.content.push_back(e.item);
                } else if constexpr (std::is_same_v<T, events::HostedToolItemProgress>) {
                    out.content.push_back(e.payload);
                } else if constexpr (std::is_same_v<T, events::ProviderTextAnnotation>) {
                    out.content.push_back(e.annotation);
                } else if constexpr (std::is_same_v<T, events::CitationDelta>) {
                    out.content.push_back(e.citation);
                } else if constexpr (std::is_same_v<T, events::ReasoningSummaryDelta> ||
                                     std::is_same_v<T, events::ThinkingDelta> ||
                                     std::is_same_v<T, events::ReasoningTextDelta> ||
                                     std::is_same_v<T, events::ReasoningContentDelta>) {
                    reasoning_text += e.text;
                }
            },
            event.data);
    }
    // Refusal and reasoning text stay out of `text` and follow the other content entries, refusal
    // first, each as one joined entry. Their place among the other events is lost.
    if (!refusal_text.empty()) out.content.push_back(std::move(refusal_text));
    if (!reasoning_text.empty()) out.content.push_back(std::move(reasoning_text));
    return out;
}

// Without a request id the member is left out, not written as null. The two arrays are written
// even when they are empty.
std::string render_output_content(const OutputContent& content, std::optional<std::string_view> request_id) {
    json::Object object;
    object.reserve(5);
    if (request_id) object.insert_new("request_id", json::Value(*request_id));
    object.insert_new("text", json::Value(content.text));
    object.insert_new("refusal", json::Value(content.refusal));
    json::Array calls;
    calls.reserve(content.tool_calls.size());
    for (const OutputToolCall& call : content.tool_calls) {
        json::Object entry;
        entry.insert_new("call_id", json::Value(call.call_id));
        entry.insert_new("name", json::Value(call.name));
        entry.insert_new("arguments", json::Value(call.arguments));
        calls.emplace_back(std::move(entry));
    }
    object.insert_new("tool_calls", json::Value(std::move(calls)));
    json::Array entries;
    entries.reserve(content.content.size());
    // Each entry becomes a JSON string, so an entry that itself holds JSON text is escaped instead
    // of nested as an object.
    for (const std::string& entry : content.content) entries.emplace_back(entry);
    object.insert_new("content", json::Value(std::move(entries)));
    return json::serialize_json_value(json::Value(std::move(object)));
}

std::string build_enforce_output_payload(std::string_view request_id, std::span<const ProviderEvent> events) {
    return render_output_content(collect_output_content(events), request_id);
}

Failure build_guardrail_blocked_failure() {
    return build_failure(FailureClass::guardrail, std::string(kBlockedMessage));
}

Failure build_guardrail_incomplete_failure() {
    return build_failure(FailureClass::guardrail, std::string(kIncompleteMessage));
}

// A failure sent with the decision wins over the action, even for "block". Without one, "block"
// gives the blocked failure and any other action the incomplete one.
Failure build_guardrail_failure(std::string_view action, const std::optional<Failure>& failure) {
    if (failure) return *failure;
    if (action == "block") return build_guardrail_blocked_failure();
    return build_guardrail_incomplete_failure();
}

// Puts the replacement where the first text delta stood, or just before the ending event when
// there was no text. For example, text "a", tool call started, text "b", completed becomes
// replacement, tool call started, completed. A list with neither text nor an ending event gets no
// replacement, so an empty list stays empty.
std::vector<ProviderEvent> apply_replacement_text(std::span<const ProviderEvent> events, std::string_view replacement) {
    std::vector<ProviderEvent> out;
    // Each event adds at most one entry of its own and the replacement comes once, so the result
    // never outgrows this: a lone completed event gives two entries.
    out.reserve(events.size() + 1);
    bool emitted = false;
    const auto emit_once = [&] {
        if (emitted) return;
        out.emplace_back(events::TextDelta{std::string(replacement)});
        emitted = true;
    };
    for (const ProviderEvent& event : events) {
        switch (event.kind()) {
            case EventKind::text_delta:
            // The original delta is dropped whether or not it triggers the replacement, so later
            // deltas simply vanish.
            case EventKind::provider_text_delta: emit_once(); break;
            case EventKind::completed:
            case EventKind::incomplete:
            case EventKind::completed_at_stop_sequence:
            case EventKind::paused_turn:
                // Must come before the ending event is copied, or the text would follow the end of
                // the answer. It does nothing when a text delta already triggered it.
                emit_once();
                out.push_back(event);
                break;
            case EventKind::failed:
                emit_once();
                // A refusal shown as the replacement text reads as a finished answer.
                if (event.get_if<events::Failed>()->failure.failure_class == FailureClass::refusal) {
                    out.emplace_back(events::Completed{});
                } else {
                    // A failure of any other class still ends the events as failed, after the
                    // replacement text.
                    out.push_back(event);
                }
                break;
            case EventKind::gemini_thought_part:
            case EventKind::image:
            case EventKind::tool_call_started:
            case EventKind::tool_arguments_delta:
            case EventKind::tool_call_completed:
            case EventKind::safeguard_results:
            case EventKind::usage: out.push_back(event); break;
            // A kind added later is also dropped here until it is listed above.
            default: break;  // inspected only: the replacement stands for it
        }
    }
    return out;
}

namespace {

// Decision replies nest no deeper than a failure record.
constexpr std::uint8_t kDecisionDepth = 129;

}  // namespace

// An empty result means the reply could not be read, which the caller must not take as approval.
// The action's value is not checked here; that is left to the caller.
std::optional<OutputDecision> read_output_decision(std::string_view reply) {
    auto parsed = json::parse_strict_json_value(reply, kDecisionDepth);
    if (!parsed) return std::nullopt;
    const json::Value* action = nullptr;
    const json::Value* replacement = nullptr;
    const json::Value* failure = nullptr;
    if (const json::Object* object = parsed->if_object()) {
        action = object->find("action");
        replacement = object->find("replacement_text");
        failure = object->find("failure");
    } else if (const json::Array* array = parsed->if_array()) {
        // The array form is positional: action, replacement text, failure. One element leaves the
        // other two unset; none or four make the reply unreadable.
        if (array->empty() || array->size() > 3) return std::nullopt;
        action = &(*array)[0];
        if (array->size() > 1) replacement = &(*array)[1];
        if (array->size() > 2) failure = &(*array)[2];
    } else {
        return std::nullopt;
    }
    if (action == nullptr || !action->is_string()) return std::nullopt;
    OutputDecision decision;
    decision.action = action->as_string();
    // A null replacement counts as absent, but any other value that is not a string makes the
    // whole reply unreadable, whatever the action.
    if (replacement != nullptr && !replacement->is_null()) {
        if (!replacement->is_string()) return std::nullopt;
        decision.replacement_text = replacement->as_string();
    }
    // Null is not filtered out here as it is for the replacement: whatever is present goes to
    // read_failure, and an unreadable failure rejects the reply even when the action is "allow".
    if (failure != nullptr) {
        auto read = records::read_failure(records::Input::value(*failure));
        if (!read) return std::nullopt;
        decision.failure = std::move(*read);
    }
    return decision;
}

// Events are released only on "allow", or rewritten on "modify"; every other path returns a
// failure. The events and request id are taken by value so that they live in the coroutine frame
// across the call, while the control plane is a reference and must outlive it.
boost::asio::awaitable<GuardedEvents> enforce_buffered_output(std::vector<ProviderEvent> events,
                                                              ControlPlane& control_plane, std::string request_id) {
    const bool image =
        std::any_of(events.begin(), events.end(), [](const ProviderEvent& e) { return e.kind() == EventKind::image; });
    // The inspection payload carries nothing for images, so an approval would not cover them. The
    // check comes first and saves the call.
    if (image) co_return std::unexpected(build_guardrail_incomplete_failure());
    ControlPlaneReply reply =
        co_await control_plane.call(kEnforceOutputMethod, build_enforce_output_payload(request_id, events));
    if (!reply) co_return std::unexpected(build_guardrail_incomplete_failure());
    std::optional<OutputDecision> decision = read_output_decision(*reply);
    if (!decision) co_return std::unexpected(build_guardrail_incomplete_failure());
    const std::string& action = decision->action;
    if (action == "allow") co_return std::move(events);
    if (action == "block" || action == "error") {
        co_return std::unexpected(build_guardrail_failure(action, decision->failure));
    }
    if (action == "modify") {
        // apply_replacement_text copies completed tool calls unchanged, so a modified answer would
        // still release the call. It is blocked instead, and this is tested first, so it also
        // decides when the replacement text is absent.
        const bool tool_call = std::any_of(events.begin(), events.end(), [](const ProviderEvent& e) {
            return e.kind() == EventKind::tool_call_completed;
        });
        if (tool_call) co_return std::unexpected(build_guardrail_blocked_failure());
        if (!decision->replacement_text) co_return std::unexpected(build_guardrail_incomplete_failure());
        co_return apply_replacement_text(events, *decision->replacement_text);
    }
    // An unknown action withholds the output, so a new action needs its own branch above.
    co_return std::unexpected(build_guardrail_incomplete_failure());
}

}  // namespace cvn::guardrails
