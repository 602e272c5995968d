// The retained output of one Responses answer. See responses_retention.hpp.
#include "responses_retention.hpp"

#include <limits>
#include <utility>

#include "encode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::responses_retention {

namespace asio = boost::asio;
using events::EventKind;
using events::ProviderEvent;
using events::ProviderItemKind;

namespace {

// Folds the provider events of one answer, in arrival order, into a RetainedOutput and turns that
// record into the JSON sent to the control plane. State is kept by output index: a start event
// opens an entry, and later deltas and completions find it by the same index. A terminal event
// runs finish_retained_output, which settles what is still open, so the payload belongs after it.
// An estimated byte count grows alongside; once it passes the limit the content is dropped and
// later events are ignored.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    // Compares with the room left because a + b could wrap to a small number and slip under the
    // limit. With a at the maximum minus 5 and b at 10, a exceeds the maximum minus 10, so the
    // maximum is returned.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Leaves the byte count, the flags and the call index sets alone: the record must still read as
// oversized once its content is gone.
void drop_content(RetainedOutput& record) {
    record.text.clear();
    record.tool_calls.clear();
    record.continuation_events.clear();
    record.message_outputs.clear();
    record.reasoning_items.clear();
    record.hosted_items.clear();
}

// A message that starts without an id gets no entry, so its later text deltas and completion find
// nothing to update. A reasoning item without one can still get an entry from an
// encrypted_reasoning event.
void observe_item_started(RetainedOutput& record, const events::ProviderOutputItemStarted& started) {
    switch (started.item_type) {
    case ProviderItemKind::message:
        if (started.item_id) {
            record.message_outputs[started.output_index] =
                RetainedMessageOutput{*started.item_id, {}, false, started.phase, started.status};
        }
        break;
    case ProviderItemKind::function_call:
    case ProviderItemKind::custom_tool_call:
        record.started_call_outputs.insert(started.output_index);
        if (started.status) record.call_status[started.output_index] = *started.status;
        break;
    case ProviderItemKind::reasoning:
        if (started.item_id) {
            record.reasoning_items[started.output_index] =
                RetainedReasoningItem{*started.item_id, {}, false, started.status};
        }
        break;
    }
}

void observe_item_completed(RetainedOutput& record, const events::ProviderOutputItemCompleted& completed) {
    switch (completed.item_type) {
    case ProviderItemKind::message:
        if (auto found = record.message_outputs.find(completed.output_index); found != record.message_outputs.end()) {
            // An absent status or phase keeps what the start event gave.
            if (completed.status) found->second.status = completed.status;
            if (completed.phase) found->second.phase = completed.phase;
            // Shields the item from finish_retained_output, which overwrites the status of items
            // that are not done.
            found->second.done = true;
        }
        break;
    case ProviderItemKind::reasoning:
        if (auto found = record.reasoning_items.find(completed.output_index); found != record.reasoning_items.end()) {
            if (completed.status) found->second.status = completed.status;
            found->second.done = true;
        }
        break;
    case ProviderItemKind::function_call:
        // Marks the call as closed even when no status came, so the terminal's status is not
        // written over what call_status holds for it.
        record.completed_call_outputs.insert(completed.output_index);
        if (completed.status) record.call_status[completed.output_index] = *completed.status;
        break;
    case ProviderItemKind::custom_tool_call:
        break;
    }
}

// Relies on the call's start event having been folded already: known_output_index is decided here,
// once, from the starts seen so far.
void observe_tool_call(RetainedOutput& record, const events::ToolCallCompleted& completed) {
    RetainedToolCall call{completed.call, completed.index, record.started_call_outputs.contains(completed.index)};
    // The status carried by the call itself wins; the one recorded for its item only fills a gap.
    if (!call.call.status) {
        if (auto found = record.call_status.find(completed.index); found != record.call_status.end()) {
            call.call.status = found->second;
        }
    }
    record.tool_calls.push_back(std::move(call));
}

json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value status_or_null(const std::optional<ItemStatus>& status) {
    return status ? json::Value(events::provider_item_status_name(*status)) : json::Value(nullptr);
}

}  // namespace

void observe_retained_event(RetainedOutput& record, const ProviderEvent& event) {
    if (record.oversized) return;
    // Counted before anything is stored, and for kinds the switch ignores too, so the limit
    // applies to the whole event stream.
    record.observed_bytes = saturating_add(record.observed_bytes, encode::estimate_event_size(event));
    // Exactly 67,108,864 estimated bytes are still kept; one more empties the record.
    if (record.observed_bytes > kRetainedOutputLimit) {
        record.oversized = true;
        drop_content(record);
        return;
    }
    switch (event.kind()) {
    case EventKind::text_delta:
        record.continuation_events.push_back(event);
        record.text += event.get_if<events::TextDelta>()->text;
        break;
    case EventKind::refusal_delta:
    case EventKind::provider_refusal_delta:
        record.refusal = true;
        break;
    case EventKind::provider_text_delta: {
        const auto& delta = *event.get_if<events::ProviderTextDelta>();
        if (auto found = record.message_outputs.find(delta.output_index); found != record.message_outputs.end()) {
            found->second.text += delta.text;
        }
        break;
    }
    case EventKind::provider_output_item_started:
        observe_item_started(record, *event.get_if<events::ProviderOutputItemStarted>());
        break;
    case EventKind::provider_output_item_completed:
        observe_item_completed(record, *event.get_if<events::ProviderOutputItemCompleted>());
        break;
    case EventKind::encrypted_reasoning: {
        const auto& reasoning = *event.get_if<events::EncryptedReasoning>();
        // operator[] creates the entry when no start event did; it then has no status until a
        // completion or the terminal gives one. The encrypted content is replaced, not appended.
        RetainedReasoningItem& item = record.reasoning_items[reasoning.output_index];
        item.item_id = reasoning.item_id;
        item.encrypted_content = reasoning.encrypted_content;
        break;
    }
    case EventKind::reasoning_content_delta:
    case EventKind::tool_call_started:
    case EventKind::tool_arguments_delta:
        record.continuation_events.push_back(event);
        break;
    case EventKind::tool_call_completed:
        record.continuation_events.push_back(event);
        observe_tool_call(record, *event.get_if<events::ToolCallCompleted>());
        break;
    case EventKind::hosted_tool_item_started:
        record.hosted_items[event.get_if<events::HostedToolItemStarted>()->output_index] =
            event.get_if<events::HostedToolItemStarted>()->item;
        break;
    case EventKind::hosted_tool_item_completed:
        record.hosted_items[event.get_if<events::HostedToolItemCompleted>()->output_index] =
            event.get_if<events::HostedToolItemCompleted>()->item;
        break;
    case EventKind::completed:
    case EventKind::completed_at_stop_sequence:
        finish_retained_output(record, ItemStatus::completed);
        break;
    case EventKind::incomplete:
    case EventKind::failed:
        finish_retained_output(record, ItemStatus::incomplete);
        break;
    default:
        break;
    }
}

// The order of the last two loops matters: the first completes call_status for started calls, the
// second copies from it into the tool calls.
void finish_retained_output(RetainedOutput& record, ItemStatus status) {
    for (auto& [index, message] : record.message_outputs) {
        if (message.done) continue;
        message.status = status;
        message.done = true;
    }
    for (auto& [index, item] : record.reasoning_items) {
        if (item.done) continue;
        item.status = status;
        item.done = true;
    }
    for (const std::uint32_t index : record.started_call_outputs) {
        if (!record.completed_call_outputs.contains(index)) record.call_status[index] = status;
    }
    for (auto& call : record.tool_calls) {
        // A call whose index was not seen starting keeps whatever status it already has.
        if (!call.known_output_index) continue;
        if (call.call.status && *call.call.status != ItemStatus::in_progress) continue;
        auto found = record.call_status.find(call.index);
        // A call that started and completed without any status has no entry, so it ends with none
        // and is written as null. One that started as in_progress and was not marked completed
        // gets the terminal's status from the loop above.
        call.call.status = found != record.call_status.end() ? std::optional<ItemStatus>(found->second) : std::nullopt;
    }
}

// The maps iterate by rising output index, so messages, hosted items and reasoning come out in
// that order, while tool calls keep the order in which they completed.
std::string build_remember_payload(std::string_view request_id, const RetainedOutput& record,
                                   const std::optional<std::string>& carrier) {
    json::Array messages;
    for (const auto& [index, message] : record.message_outputs) {
        messages.push_back(json::Object{
            {"output_index", index},
            {"item_id", message.item_id},
            {"text", message.text},
            {"status", status_or_null(message.status)},
            {"phase", message.phase ? json::Value(events::message_phase_name(*message.phase)) : json::Value(nullptr)},
        });
    }
    json::Array hosted;
    for (const auto& [index, item] : record.hosted_items) {
        // Items are held as JSON text and parsed here so that they nest as values rather than
        // quoted strings. Text that does not parse becomes null, and its entry stays.
        auto parsed = json::parse_json_value(item);
        hosted.push_back(json::Object{{"output_index", index},
                                      {"item", parsed ? std::move(*parsed) : json::Value(nullptr)}});
    }
    json::Array reasoning;
    for (const auto& [index, item] : record.reasoning_items) {
        if (item.encrypted_content.empty()) continue;
        reasoning.push_back(json::Object{{"output_index", index},
                                         {"item_id", item.item_id},
                                         {"encrypted_content", item.encrypted_content},
                                         {"status", status_or_null(item.status)}});
    }
    json::Array calls;
    for (const auto& retained : record.tool_calls) {
        const auto& call = retained.call;
        // The index is sent only if a start event announced it: a call at index 2 gives 2 when
        // item 2 was seen starting as a call, otherwise null. Arguments go out as raw text,
        // unparsed.
        calls.push_back(json::Object{
            {"output_index", retained.known_output_index ? json::Value(retained.index) : json::Value(nullptr)},
            {"item_id", text_or_null(call.item_id)},
            {"call_id", call.call_id},
            {"name", call.name},
            {"namespace", text_or_null(call.namespace_)},
            {"caller", call.caller ? *call.caller : json::Value(nullptr)},
            {"arguments", call.raw_arguments},
            {"status", status_or_null(call.status)},
            {"custom", call.custom},
        });
    }
    const json::Value payload = json::Object{
        {"request_id", std::string(request_id)},
        {"text", record.text},
        {"message_outputs", std::move(messages)},
        {"refusal", record.refusal},
        {"reasoning_content_carrier", text_or_null(carrier)},
        {"hosted_items", std::move(hosted)},
        {"encrypted_reasoning", std::move(reasoning)},
        {"tool_calls", std::move(calls)},
    };
    return json::serialize_json_value(payload);
}

// The arguments are references and views that must outlive the call, so await it directly instead
// of spawning it.
asio::awaitable<std::expected<void, PublicError>> remember_response(ControlPlane& control_plane,
                                                                    std::string_view request_id,
                                                                    const RetainedOutput& record,
                                                                    const std::optional<std::string>& carrier) {
    // Reported as success, so a stream that holds its terminal frames until remember succeeds
    // still sends them.
    if (record.oversized || record.refusal) co_return std::expected<void, PublicError>{};
    auto reply = co_await control_plane.call(kRememberMethod, build_remember_payload(request_id, record, carrier));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, PublicError>{};
}

}  // namespace cvn::responses_retention
