// The openai_responses dialect: event dispatch, the output-item registry, messages, refusals,
// text and annotations, tool calls, reasoning, hosted tool items and the terminal events.
#include "dialects/openai/responses.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "diagnostics.hpp"
#include "dialects/fields.hpp"
#include "dialects/messages.hpp"
#include "dialects/openai/responses_fields.hpp"
#include "json/writer.hpp"
#include "respond.hpp"
#include "stream_errors.hpp"

namespace cvn::dialects::responses {

namespace {

using events::MessagePhase;
using events::ProviderItemKind;
using events::ProviderItemStatus;
using Step = std::expected<void, Failure>;

constexpr std::string_view kDialectName = "openai_responses";
constexpr std::string_view kChangedIdentity = "OpenAI output item changed identity or type during streaming";
// Reported when an added event finds its index already registered. That covers a second added
// event as well as one that arrives after a delta had already registered the item: a text delta
// for index 0 followed by an added message at index 0 ends here.
constexpr std::string_view kRepeatedStart = "OpenAI stream repeated an output-item start";
// For records inside streamed events. Records in a done item or in the terminal response fail with
// kTerminalRecords instead, and the two failures are built differently.
constexpr std::string_view kRecordsInvalid = "OpenAI Responses probability records are invalid";
constexpr std::string_view kTerminalRecords = "Responses probability records exceeded the supported shape";
constexpr std::string_view kOutputIndex = "OpenAI output_index";
constexpr std::string_view kContentIndex = "OpenAI content_index";
constexpr std::string_view kMessageItemId = "OpenAI message item ID";

// Returns std::unexpected rather than a Failure, so the same call works in functions whose success
// type is void, bool or a struct: the result converts to whichever std::expected the caller
// returns.
std::unexpected<Failure> malformed(std::string_view message) {
    return std::unexpected(build_malformed_stream_failure(std::string(message)));
}

// Takes over an error that a reader handed back as plain text, as read_required_text and
// read_responses_usage do. Readers that already return a Failure are passed on with
// std::unexpected instead.
std::unexpected<Failure> malformed_text(std::string text) {
    return std::unexpected(malformed_failure_from_text(std::move(text)));
}

// Records that fail at the response's end are not worth another deployment: the same model
// would send them again.
Failure build_terminal_records_failure() {
    return build_failure(records::FailureClass::malformed_response, std::string(kTerminalRecords));
}

// Gives null both for a missing key and for a value that is not text, so a caller that must tell
// the two apart has to use find itself. The pointer refers into the object and lives no longer
// than it.
const std::string* string_member(const json::Object& object, std::string_view key) noexcept {
    const json::Value* v = object.find(key);
    return v != nullptr ? v->if_string() : nullptr;
}

// Same contract as string_member: null for a missing key or another JSON type, otherwise a pointer
// into the parent object.
const json::Object* object_member(const json::Object& object, std::string_view key) noexcept {
    const json::Value* v = object.find(key);
    return v != nullptr ? v->if_object() : nullptr;
}

// A missing or non-text type becomes an empty view, which equals none of the type names compared
// in the item handlers. The view points into the item, so it must not outlive the parsed event.
std::string_view item_type_of(const json::Object& item) noexcept {
    const std::string* type = string_member(item, "type");
    return type != nullptr ? std::string_view(*type) : std::string_view{};
}

// The content index of a text event: 0 when the member is absent.
std::expected<std::uint32_t, Failure> read_content_index(const json::Object& event) {
    // Only absence gives 0. A member that is present goes through read_u32_index, so a bad value
    // fails the stream instead of quietly becoming part 0.
    if (!event.contains("content_index")) return 0U;
    return read_u32_index(event, "content_index", kContentIndex);
}

// The texts that tell function calls and custom tool calls apart in messages and members.
struct ToolCallTexts {
    // The two tables below fill these members by position, and most are neighbouring string_views.
    // Moving, adding or removing one here without the same change in both tables can still compile
    // while errors carry the wrong text or the wrong JSON key is read.
    ProviderItemKind kind;
    // Copied into the open call at its start. It also selects how tool_call_done finishes the
    // call.
    bool custom;
    // The JSON key holding the call's text, read from the added item, the arguments or input done
    // event and the done item alike.
    std::string_view arguments_key;
    std::string_view id_must_be_text;
    std::string_view id_length;
    std::string_view call_id_context;
    std::string_view name_context;
    std::string_view namespace_context;
    std::string_view caller_context;
    std::string_view item_id_context;
    std::string_view arguments_context;
    std::string_view delta_context;
    std::string_view delta_before_start;
    std::string_view changed_during_delta;
    std::string_view completed_before_start;
    std::string_view changed_at_done_event;
    std::string_view changed_at_completion;
};

// The table is passed by reference through the handlers of a call, so one set of functions serves
// both item types. The kind given here is what the registry compares when a later event names the
// same index.
constexpr ToolCallTexts kFunctionCall{
    ProviderItemKind::function_call,
    false,
    "arguments",
    "OpenAI function call ID must be text",
    "OpenAI function call ID must contain between 1 and 256 characters",
    "OpenAI function call ID",
    "OpenAI function call name",
    "OpenAI function call namespace",
    "OpenAI function call caller",
    "OpenAI function call item ID",
    "OpenAI function call arguments",
    "OpenAI argument delta",
    "provider emitted arguments before a tool start",
    "OpenAI function call changed identity during arguments",
    "OpenAI function call completed before its start",
    "OpenAI function call changed identity at arguments done",
    "OpenAI function call changed identity at completion",
};

// Differs from kFunctionCall in more than wording: the text is read from "input", and the custom
// flag makes tool_call_done finish the call without looking at the item's status.
constexpr ToolCallTexts kCustomToolCall{
    ProviderItemKind::custom_tool_call,
    true,
    "input",
    "OpenAI custom tool call ID must be text",
    "OpenAI custom tool call ID must contain between 1 and 256 characters",
    "OpenAI custom tool call ID",
    "OpenAI custom tool call name",
    "OpenAI custom tool call namespace",
    "OpenAI custom tool call caller",
    "OpenAI custom tool call item ID",
    "OpenAI custom tool call input",
    "OpenAI input delta",
    "provider emitted input before a tool start",
    "OpenAI custom tool call changed identity during input",
    "OpenAI custom tool call completed before its start",
    "OpenAI custom tool call changed identity at input done",
    "OpenAI custom tool call changed identity at completion",
};

// The identity members a tool-call item carries at its start and again at its done event.
struct ToolCallIdentity {
    std::optional<std::string> item_id;
    std::string call_id;
    std::string name;
    std::optional<std::string> namespace_;
    std::optional<json::Value> caller;
};

// What an index is bound to for the rest of the stream. The id is optional because a tool-call
// item may arrive without one; register_output_item treats "no id" as a value of its own that must
// match too.
struct OutputItem {
    ProviderItemKind kind;
    std::optional<std::string> item_id;
};

// Kept from the item's start so that later progress and done events can be checked against its
// type and id, and so that an item without a done event can still be completed from its stored
// text.
struct HostedItem {
    std::string item_type;
    std::string item_id;
    std::string item;  // compact JSON text of the latest item object
};

// One instance serves one stream: its maps are filled as events arrive and are not cleared.
// normalize_frame parses a frame and dispatches on its type; the handlers check the item against
// the registry, charge budgets in the shared StreamState and append events. A returned Failure
// means the stream broke the protocol, while an error declared by the provider is appended as a
// Failed event and the step itself succeeds. Tool arguments gather in state.open_tool_calls, and
// the terminal event completes what is still open before it appends the outcome.
class ResponsesNormalizer final : public DialectNormalizer {
public:
    Step normalize_frame(StreamState& state, const FrameView& frame, EventList& events) override {
        // The marker is not valid JSON, so it has to be caught before parsing. In this dialect a
        // response event ends the stream, which makes a bare marker an error rather than a normal
        // end.
        if (frame.data == "[DONE]") return malformed("OpenAI Responses stream ended before a terminal event");
        auto parsed = parse_frame_json(frame.data);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        // Kept as a value so that a hosted progress event can be written whole without a copy.
        const json::Value whole(std::move(*parsed));
        const json::Object& event = whole.as_object();

        // The type inside the JSON wins over the name on the event line. The view points into
        // whole or into the frame, and both live until the handler returns.
        std::string_view type;
        if (const std::string* named = string_member(event, "type")) {
            type = *named;
        } else if (frame.event) {
            type = *frame.event;
        }
        // A frame with no type in either place is skipped without an error, as is a type that none
        // of the branches below recognises. New event kinds from the provider therefore do not
        // break a stream.
        if (type.empty()) return {};

        if (type == "error") return provider_error_event(state, event, events);
        if (type == "response.completed" || type == "response.incomplete")
            return terminal_response(state, event, type, events);
        if (type == "response.failed") return failed_response(state, event, events);
        if (type == "response.output_item.added") return output_item_added(state, event, events);
        if (type == "response.output_item.done") return output_item_done(state, event, events);
        if (type == "response.refusal.delta") return refusal_delta(state, event, events);
        if (type == "response.output_text.delta") return output_text_delta(state, event, events);
        if (type == "response.output_text.done" || type == "response.content_part.done")
            return output_text_done(state, event, type, events);
        if (type == "response.output_text.annotation.added") return text_annotation(state, event, events);
        if (type == "response.function_call_arguments.delta") return tool_delta(state, event, kFunctionCall, events);
        if (type == "response.custom_tool_call_input.delta") return tool_delta(state, event, kCustomToolCall, events);
        if (type == "response.function_call_arguments.done")
            return tool_done_event(state, event, kFunctionCall, events);
        if (type == "response.custom_tool_call_input.done")
            return tool_done_event(state, event, kCustomToolCall, events);
        if (type == "response.reasoning_summary_text.delta") return summary_delta(state, event, events);
        if (type == "response.reasoning_summary_text.done") return summary_done(state, event, events);
        if (is_hosted_progress_type(type)) return hosted_progress(state, whole, type, events);
        return {};
    }

    // Counts the three maps that grow with provider input. completed_outputs_ is left out because,
    // after a successful step, its indexes are already keys of output_items_ or hosted_items_.
    [[nodiscard]] std::size_t table_entries() const noexcept override {
        return output_items_.size() + summary_parts_.size() + hosted_items_.size();
    }

    // With no terminal event to give a final status, registered items that are still open are
    // reported as incomplete. After a terminal response this adds nothing, since that already
    // marked the items as completed.
    Step reconcile_at_stream_end(StreamState& state, EventList& events) override {
        reconcile_open_items(state, ProviderItemStatus::incomplete, events);
        return {};
    }

private:
    // ---------------------------------------------------------------------------------------
    // Output-item registry

    // Whether the item is new at the index; an index keeps one kind and one provider item id.
    std::expected<bool, Failure> register_output_item(const StreamState& state, std::uint32_t index,
                                                      ProviderItemKind kind, std::optional<std::string_view> item_id) {
        // Hosted items have a map of their own, and an index may be in one map only. Without this
        // check a message event could claim an index that a hosted tool already owns.
        if (hosted_items_.contains(index)) return malformed(kChangedIdentity);
        if (auto found = output_items_.find(index); found != output_items_.end()) {
            const std::optional<std::string>& held = found->second.item_id;
            // Both sides must have an id or both must lack one, and two ids must be equal. If
            // index 2 was registered as a function call without an id, a later item there with id
            // "fc_1" is refused although its kind matches.
            const bool same_id = held.has_value() == item_id.has_value() && (!held || *held == *item_id);
            // False is a normal answer for deltas and done items, which expect to find their item.
            // The added handlers turn it into a repeated-start error themselves.
            if (found->second.kind == kind && same_id) return false;
            return malformed(kChangedIdentity);
        }
        // Admission comes before the insert, so a refused item leaves the registry as it was. The
        // false says the entry does not exist yet.
        if (auto ok = admit_table_entry(state, false); !ok) return std::unexpected(std::move(ok.error()));
        // The view refers to a string owned by the caller, so the registry keeps its own copy.
        std::optional<std::string> stored;
        if (item_id) stored.emplace(*item_id);
        output_items_.emplace(index, OutputItem{kind, std::move(stored)});
        return true;
    }

    std::expected<bool, Failure> register_message(const StreamState& state, std::uint32_t index,
                                                  std::string_view item_id) {
        return register_output_item(state, index, ProviderItemKind::message, item_id);
    }

    // A start inferred from a delta or a done item passes no status, because the provider did not
    // state one for that moment. The starts from added events pass what the item carried.
    static void emit_started(EventList& events, std::uint32_t index, ProviderItemKind kind,
                             std::optional<std::string> item_id, std::optional<ProviderItemStatus> status,
                             std::optional<MessagePhase> phase) {
        events.emplace_back(events::ProviderOutputItemStarted{index, kind, std::move(item_id), status, phase});
    }

    static void emit_completed(EventList& events, std::uint32_t index, ProviderItemKind kind,
                               std::optional<std::string> item_id, std::optional<ProviderItemStatus> status,
                               std::optional<MessagePhase> phase) {
        events.emplace_back(events::ProviderOutputItemCompleted{index, kind, std::move(item_id), status, phase});
    }

    // Every item still open is completed with the given status: registered items first, then
    // hosted items, each in ascending output index. A second call emits nothing.
    void reconcile_open_items(StreamState& state, ProviderItemStatus status, EventList& events) {
        // The map gives ascending output indexes. Items whose done event already came are in
        // completed_outputs_ and are passed over, so they are not completed twice.
        for (const auto& [index, item] : output_items_) {
            if (completed_outputs_.contains(index)) continue;
            // The status is also written to the open call, which must happen before
            // terminal_response hands the open calls to the closing functions.
            if (item.kind == ProviderItemKind::function_call) {
                if (auto call = state.open_tool_calls.find(index); call != state.open_tool_calls.end())
                    call->second.status = status;
            }
            completed_outputs_.insert(index);
            emit_completed(events, index, item.kind, item.item_id, status, std::nullopt);
        }
        for (const auto& [index, hosted] : hosted_items_) {
            if (completed_outputs_.contains(index)) continue;
            completed_outputs_.insert(index);
            // The event carries the newest stored text. If no done event arrived, that is the item
            // as it looked at its start.
            events.emplace_back(events::HostedToolItemCompleted{index, hosted.item_id, hosted.item_type, hosted.item});
        }
    }

    // ---------------------------------------------------------------------------------------
    // Output items

    Step output_item_added(StreamState& state, const json::Object& event, EventList& events) {
        const json::Value* item_value = event.find("item");
        if (item_value == nullptr || !item_value->is_object()) return malformed("OpenAI output item must be an object");
        const json::Object& item = item_value->as_object();
        const std::string_view type = item_type_of(item);
        auto index = read_u32_index(event, "output_index", kOutputIndex);
        if (!index) return std::unexpected(std::move(index.error()));
        // Hosted types branch off before the status is read, so their item is kept as JSON text
        // and its status member is not interpreted here.
        if (is_hosted_item_type(type)) return start_hosted_item(state, *index, type, *item_value, events);
        auto status = read_item_status(item);
        if (!status) return std::unexpected(std::move(status.error()));

        if (type == "message") {
            auto id = read_bounded_text(item, "id", kMessageItemId);
            if (!id) return std::unexpected(std::move(id.error()));
            auto phase = read_message_phase(item);
            if (!phase) return std::unexpected(std::move(phase.error()));
            auto is_new = register_message(state, *index, *id);
            if (!is_new) return std::unexpected(std::move(is_new.error()));
            // An added event has to be the first sight of its item. A delta that registered the
            // index earlier has already led to the item's start being dealt with, and accepting
            // this one would announce the item again.
            if (!*is_new) return malformed(kRepeatedStart);
            emit_started(events, *index, ProviderItemKind::message, std::move(*id), *status, *phase);
            return {};
        }
        if (type == "reasoning") return reasoning_added(state, *index, item, *status, events);
        if (type == "function_call") return tool_call_added(state, *index, item, *status, kFunctionCall, events);
        if (type == "custom_tool_call") return tool_call_added(state, *index, item, *status, kCustomToolCall, events);
        // An unknown item type fails the stream, unlike an unknown event type, which is skipped.
        // The type comes from the provider, so it passes through safe_log_identifier before it
        // enters the message.
        return malformed("OpenAI stream emitted an unsupported output item (type " + safe_log_identifier(type) + ")");
    }

    Step output_item_done(StreamState& state, const json::Object& event, EventList& events) {
        auto index = read_u32_index(event, "output_index", kOutputIndex);
        if (!index) return std::unexpected(std::move(index.error()));
        // The index is marked before the item is read. A second done event for it fails here, and
        // reconcile_open_items will later pass it over.
        if (!completed_outputs_.insert(*index).second)
            return malformed("OpenAI stream repeated an output-item completion");
        const json::Value* item_value = event.find("item");
        if (item_value == nullptr || !item_value->is_object())
            return malformed("OpenAI completed output item must be an object");
        const json::Object& item = item_value->as_object();
        const std::string_view type = item_type_of(item);
        if (is_hosted_item_type(type)) return complete_hosted_item(state, *index, type, *item_value, events);
        auto status = read_item_status(item);
        if (!status) return std::unexpected(std::move(status.error()));

        if (type == "message") {
            auto id = read_bounded_text(item, "id", kMessageItemId);
            if (!id) return std::unexpected(std::move(id.error()));
            auto phase = read_message_phase(item);
            if (!phase) return std::unexpected(std::move(phase.error()));
            auto is_new = register_message(state, *index, *id);
            if (!is_new) return std::unexpected(std::move(is_new.error()));
            // A done item may be the first sign of a message. The start is added then, so that the
            // completion below does not stand without one; the status stays empty because the
            // start itself was not seen.
            if (*is_new) emit_started(events, *index, ProviderItemKind::message, *id, std::nullopt, *phase);
            if (state.logprobs_requested) {
                // Records go out before the completion event, so a consumer has them while the
                // message is still open. Content that is missing or not an array simply yields no
                // records.
                const json::Value* content = item.find("content");
                if (content != nullptr && content->is_array()) {
                    if (auto ok = content_logprobs(*index, *id, content->as_array(), "item_done", events); !ok)
                        return ok;
                }
            }
            emit_completed(events, *index, ProviderItemKind::message, std::move(*id), *status, *phase);
            return {};
        }
        if (type == "reasoning") return reasoning_done(state, *index, item, *status, events);
        if (type == "function_call") return tool_call_done(state, *index, item, *status, kFunctionCall, events);
        if (type == "custom_tool_call") return tool_call_done(state, *index, item, *status, kCustomToolCall, events);
        return malformed("OpenAI stream emitted an unsupported completed output item (type " +
                         safe_log_identifier(type) + ")");
    }

    // ---------------------------------------------------------------------------------------
    // Refusals, text, annotations and log probabilities

    Step refusal_delta(StreamState& state, const json::Object& event, EventList& events) {
        auto index = read_u32_index(event, "output_index", kOutputIndex);
        if (!index) return std::unexpected(std::move(index.error()));
        auto item_id = read_bounded_text(event, "item_id", kMessageItemId);
        if (!item_id) return std::unexpected(std::move(item_id.error()));
        // Refusals belong to message items, so they share the message's index and id. A refusal
        // for an index that holds a tool call fails as a changed identity.
        auto is_new = register_message(state, *index, *item_id);
        if (!is_new) return std::unexpected(std::move(is_new.error()));
        if (*is_new) emit_started(events, *index, ProviderItemKind::message, *item_id, std::nullopt, std::nullopt);
        auto delta = read_text_member(event, "delta", "OpenAI refusal delta");
        if (!delta) return std::unexpected(std::move(delta.error()));
        // Remembered until the terminal event: a response that otherwise completed normally then
        // ends in a Failed event instead of Completed. The flag is set even when the delta is
        // empty.
        state.refusal_seen = true;
        events.emplace_back(events::ProviderRefusalDelta{*index, std::move(*item_id), std::move(*delta)});
        return {};
    }

    Step output_text_delta(StreamState& state, const json::Object& event, EventList& events) {
        auto index = read_u32_index(event, "output_index", kOutputIndex);
        if (!index) return std::unexpected(std::move(index.error()));
        auto item_id = read_bounded_text(event, "item_id", kMessageItemId);
        if (!item_id) return std::unexpected(std::move(item_id.error()));
        auto delta = read_text_member(event, "delta", "OpenAI text delta");
        if (!delta) return std::unexpected(std::move(delta.error()));

        // Records are ignored unless the request asked for them, so unrequested or odd records
        // cannot fail the stream.
        const json::Value* records = state.logprobs_requested ? find_logprobs_value(event) : nullptr;
        // Providers send "logprobs": null on deltas that carry none; it stands for no records
        // rather than for a broken stream.
        if (records != nullptr && records->is_null()) records = nullptr;

        // True when the event has no text and its records are not a filled array. A delta "" with
        // logprobs [] is then not registered, though its empty records are still passed on below.
        // A delta "" without records gives false, so the message is registered and started; so
        // does "Hi" with [].
        const bool records_only =
            delta->empty() && records != nullptr && (!records->is_array() || records->as_array().empty());
        if (!records_only) {
            auto is_new = register_message(state, *index, *item_id);
            if (!is_new) return std::unexpected(std::move(is_new.error()));
            if (*is_new && (records == nullptr || !delta->empty()))
                emit_started(events, *index, ProviderItemKind::message, *item_id, std::nullopt, std::nullopt);
        }
        // Records are checked and emitted before the text they belong to. The id is copied here
        // because the text event below takes it by move.
        if (records != nullptr) {
            if (!validate_logprob_records(*records, true)) return malformed(kRecordsInvalid);
            auto content_index = read_content_index(event);
            if (!content_index) return std::unexpected(std::move(content_index.error()));
            events.emplace_back(events::ProviderResponsesLogprobs{*index, *item_id, *content_index, "delta", *records});
        }
        // An empty delta can still have registered the message or carried records, but it produces
        // no text event.
        if (!delta->empty())
            events.emplace_back(events::ProviderTextDelta{*index, std::move(*item_id), std::move(*delta)});
        return {};
    }

    // The text itself was streamed as deltas; only the records of a done event matter.
    Step output_text_done(StreamState& state, const json::Object& event, std::string_view type, EventList& events) {
        // Without requested records the event is dropped before its index or id is read, so those
        // members are not checked either.
        if (!state.logprobs_requested) return {};
        const json::Value* records = find_logprobs_value(event);
        if (records == nullptr) return {};
        const bool content_part = type == "response.content_part.done";
        // For a finished content part, null is accepted and passed on as null. For a finished text
        // the validator alone decides.
        if (!validate_logprob_records(*records, !content_part) && !(content_part && records->is_null()))
            return malformed(kRecordsInvalid);
        auto index = read_u32_index(event, "output_index", kOutputIndex);
        if (!index) return std::unexpected(std::move(index.error()));
        auto item_id = read_bounded_text(event, "item_id", kMessageItemId);
        if (!item_id) return std::unexpected(std::move(item_id.error()));
        // Only a filled array touches the registry, where the index and id must agree with what is
        // already there. Null or empty records are forwarded without claiming an index.
        if (records->is_array() && !records->as_array().empty()) {
            auto is_new = register_message(state, *index, *item_id);
            if (!is_new) return std::unexpected(std::move(is_new.error()));
        }
        auto content_index = read_content_index(event);
        if (!content_index) return std::unexpected(std::move(content_index.error()));
        events.emplace_back(events::ProviderResponsesLogprobs{
            *index, std::move(*item_id), *content_index, content_part ? "content_part_done" : "text_done", *records});
        return {};
    }

    // The records of a message's content parts, from its done item or the terminal response.
    static Step content_logprobs(std::uint32_t index, const std::string& item_id, const json::Array& content,
                                 std::string_view phase, EventList& events) {
        // The position in the array serves as the content index. With three parts of which only
        // the last has records, one event is emitted, with content index 2.
        for (std::size_t position = 0; position < content.size(); ++position) {
            const json::Object* part = content[position].if_object();
            const json::Value* records = part != nullptr ? part->find("logprobs") : nullptr;
            if (records == nullptr) continue;
            // An explicit null counts as valid and is emitted as it is, while a missing member was
            // skipped above. Other values must pass the validator, and a failure here is the
            // terminal kind, not the one used for streamed events.
            if (!records->is_null() && !validate_logprob_records(*records, false))
                return std::unexpected(build_terminal_records_failure());
            // The position is a size_t, so it is checked before it is narrowed to the 32-bit index
            // that events carry.
            auto content_index = check_u32_index(position, kContentIndex);
            if (!content_index) return std::unexpected(std::move(content_index.error()));
            events.emplace_back(
                events::ProviderResponsesLogprobs{index, item_id, *content_index, std::string(phase), *records});
        }
        return {};
    }

    // Walks the finished output again, because the terminal response repeats the messages with
    // their records. Entries without a usable object, message type, text id or content array are
    // skipped rather than refused. The registry is not consulted, so records can appear for
    // messages that were not streamed.
    static Step terminal_logprobs(const json::Object& response, EventList& events) {
        const json::Value* output_value = response.find("output");
        const json::Array* output = output_value != nullptr ? output_value->if_array() : nullptr;
        if (output == nullptr) return {};
        for (std::size_t position = 0; position < output->size(); ++position) {
            const json::Object* item = (*output)[position].if_object();
            if (item == nullptr || item_type_of(*item) != "message") continue;
            const std::string* id = string_member(*item, "id");
            if (id == nullptr) continue;
            // An item's own output_index wins over its place in the array. Without one, a message
            // in second place gets index 1; an index that is present but invalid fails the step.
            auto index = item->contains("output_index") ? read_u32_index(*item, "output_index", kOutputIndex)
                                                        : check_u32_index(position, kOutputIndex);
            if (!index) return std::unexpected(std::move(index.error()));
            const json::Value* content = item->find("content");
            if (content == nullptr || !content->is_array()) continue;
            if (auto ok = content_logprobs(*index, *id, content->as_array(), "terminal", events); !ok) return ok;
        }
        return {};
    }

    Step text_annotation(StreamState& state, const json::Object& event, EventList& events) {
        auto index = read_u32_index(event, "output_index", kOutputIndex);
        if (!index) return std::unexpected(std::move(index.error()));
        auto item_id = read_bounded_text(event, "item_id", kMessageItemId);
        if (!item_id) return std::unexpected(std::move(item_id.error()));
        // An annotation can be the first sign of a message, so it may register and start it just
        // as a delta does.
        auto is_new = register_message(state, *index, *item_id);
        if (!is_new) return std::unexpected(std::move(is_new.error()));
        if (*is_new) emit_started(events, *index, ProviderItemKind::message, *item_id, std::nullopt, std::nullopt);
        const json::Value* annotation = event.find("annotation");
        if (annotation == nullptr || !annotation->is_object())
            return malformed("OpenAI text annotation must be an object");
        std::string text = json::serialize_json_value(*annotation);
        // The serialized size is what counts towards the budget, and it is charged before the
        // event is appended, so a refused annotation is not emitted.
        if (auto ok = charge_output_budget(state, text.size()); !ok) return ok;
        events.emplace_back(events::ProviderTextAnnotation{*index, std::move(*item_id), std::move(text)});
        return {};
    }

    // ---------------------------------------------------------------------------------------
    // Hosted tool items

    Step start_hosted_item(StreamState& state, std::uint32_t index, std::string_view type, const json::Value& item,
                           EventList& events) {
        auto id = read_bounded_text(item.as_object(), "id", "OpenAI hosted tool item ID");
        if (!id) return std::unexpected(std::move(id.error()));
        // Both maps are checked because they share one index space. Together with the check in
        // register_output_item this keeps an index from being held by a hosted item and a
        // registered item at once.
        if (hosted_items_.contains(index) || output_items_.contains(index)) return malformed(kRepeatedStart);
        if (auto ok = admit_table_entry(state, false); !ok) return ok;
        std::string text = json::serialize_json_value(item);
        if (auto ok = charge_output_budget(state, text.size()); !ok) return ok;
        // The registry gets copies first, since the event on the next line takes the id and text
        // by move. The stored text is what a later reconciliation would send.
        hosted_items_.emplace(index, HostedItem{std::string(type), *id, text});
        events.emplace_back(events::HostedToolItemStarted{index, std::move(*id), std::string(type), std::move(text)});
        return {};
    }

    Step complete_hosted_item(StreamState& state, std::uint32_t index, std::string_view type, const json::Value& item,
                              EventList& events) {
        auto id = read_bounded_text(item.as_object(), "id", "OpenAI hosted tool item ID");
        if (!id) return std::unexpected(std::move(id.error()));
        auto found = hosted_items_.find(index);
        // Unlike messages and reasoning, a hosted item gets no inferred start: a done item without
        // its added event is an error.
        if (found == hosted_items_.end()) return malformed("OpenAI hosted tool item completed before its start");
        HostedItem& hosted = found->second;
        // Type and id must both match what the start announced. The remaining members may differ,
        // and the stored text is replaced by the done version.
        if (hosted.item_type != type || hosted.item_id != *id)
            return malformed("OpenAI hosted tool item changed identity at completion");
        hosted.item = json::serialize_json_value(item);
        // The done text is charged in full, on top of the text charged at the start: an item of
        // 200 bytes at its start and 500 at its end uses 700.
        if (auto ok = charge_output_budget(state, hosted.item.size()); !ok) return ok;
        events.emplace_back(events::HostedToolItemCompleted{index, std::move(*id), hosted.item_type, hosted.item});
        return {};
    }

    Step hosted_progress(StreamState& state, const json::Value& whole, std::string_view type, EventList& events) {
        const json::Object& event = whole.as_object();
        auto index = read_u32_index(event, "output_index", kOutputIndex);
        if (!index) return std::unexpected(std::move(index.error()));
        // Progress that arrives after the item's completion is dropped without an error. This
        // check comes before the lookup and the identity check, so a late event is not examined
        // further.
        if (completed_outputs_.contains(*index)) return {};
        auto found = hosted_items_.find(*index);
        if (found == hosted_items_.end())
            return malformed("OpenAI hosted tool event arrived before its output item (" + safe_log_identifier(type) +
                             ")");
        // The id is optional on progress events. When it is present as text it must match the
        // start; when it is not, the index alone identifies the item and the event carries the
        // stored id.
        const std::string* item_id = string_member(event, "item_id");
        if (item_id != nullptr && *item_id != found->second.item_id)
            return malformed("OpenAI hosted tool event changed item identity (" + safe_log_identifier(type) + ")");
        // The whole event is forwarded as JSON text, so a consumer sees members that this
        // normalizer does not read. That text is charged like other output.
        std::string payload = json::serialize_json_value(whole);
        if (auto ok = charge_output_budget(state, payload.size()); !ok) return ok;
        events.emplace_back(
            events::HostedToolItemProgress{*index, found->second.item_id, std::string(type), std::move(payload)});
        return {};
    }

    // ---------------------------------------------------------------------------------------
    // Tool calls

    static std::expected<ToolCallIdentity, Failure> read_tool_identity(const json::Object& item,
                                                                       const ToolCallTexts& texts) {
        // Reads the members shared by the added and the done item. The callers read the call id
        // and item id themselves, because the two moments check them with different messages.
        ToolCallIdentity identity;
        auto name = read_bounded_text(item, "name", texts.name_context);
        if (!name) return std::unexpected(std::move(name.error()));
        identity.name = std::move(*name);
        auto namespace_ = read_optional_bounded_text(item, "namespace", texts.namespace_context);
        if (!namespace_) return std::unexpected(std::move(namespace_.error()));
        identity.namespace_ = std::move(*namespace_);
        auto caller = read_caller(item, texts.caller_context);
        if (!caller) return std::unexpected(std::move(caller.error()));
        identity.caller = std::move(*caller);
        return identity;
    }

    Step tool_call_added(StreamState& state, std::uint32_t index, const json::Object& item,
                         std::optional<ProviderItemStatus> status, const ToolCallTexts& texts, EventList& events) {
        // Tested ahead of the registry so that a second start for an open call gets the message
        // about tool calls instead of the general one.
        if (state.open_tool_calls.contains(index)) return malformed("OpenAI stream repeated a tool-call start");
        const std::string* call_id = string_member(item, "call_id");
        if (call_id == nullptr) return malformed(texts.id_must_be_text);
        // The length is counted in characters, not bytes, to agree with the limit stated in the
        // message. An empty id counts 0 and is refused.
        std::size_t id_chars = count_characters(*call_id);
        if (id_chars < 1 || id_chars > kMaxItemTextChars) return malformed(texts.id_length);
        auto identity = read_tool_identity(item, texts);
        if (!identity) return std::unexpected(std::move(identity.error()));
        auto item_id = read_optional_bounded_text(item, "id", texts.item_id_context);
        if (!item_id) return std::unexpected(std::move(item_id.error()));

        auto is_new = register_output_item(state, index, texts.kind, *item_id);
        if (!is_new) return std::unexpected(std::move(is_new.error()));
        if (!*is_new) return malformed(kRepeatedStart);
        // Needed in addition to the registry's own admission: a tool call takes a place in the
        // table and also has to pass the separate check on tool-call indexes.
        if (auto ok = admit_tool_call_index(state, index); !ok) return ok;

        // The order matters to consumers: the item starts, then the call starts, then any text it
        // already carried follows as a delta.
        emit_started(events, index, texts.kind, *item_id, status, std::nullopt);
        events.emplace_back(events::ToolCallStarted{index, *call_id, identity->name, texts.custom, identity->namespace_,
                                                    identity->caller});
        // The identity is moved into the call only after the start event above has copied it.
        // Moving these lines up would send an event with emptied members.
        events::OpenToolCall call;
        call.call_id = *call_id;
        call.name = std::move(identity->name);
        call.namespace_ = std::move(identity->namespace_);
        call.caller = std::move(identity->caller);
        call.item_id = std::move(*item_id);
        call.custom = texts.custom;
        call.status = status;
        call.started = true;
        // Text already present at the start is treated as a first fragment. An added item with
        // "ab" followed by a delta "cd" stores "abcd", which is what the done text is later
        // compared with; leaving the "ab" out would make that comparison fail.
        if (const std::string* arguments = string_member(item, texts.arguments_key);
            arguments != nullptr && !arguments->empty()) {
            if (auto ok = charge_output_budget(state, arguments->size()); !ok) return ok;
            call.arguments = *arguments;
            events.emplace_back(events::ToolArgumentsDelta{index, *arguments});
        }
        state.open_tool_calls.emplace(index, std::move(call));
        return {};
    }

    Step tool_delta(StreamState& state, const json::Object& event, const ToolCallTexts& texts, EventList& events) {
        auto index = read_u32_index(event, "output_index", kOutputIndex);
        if (!index) return std::unexpected(std::move(index.error()));
        auto item_id = read_bounded_text(event, "item_id", texts.item_id_context);
        if (!item_id) return std::unexpected(std::move(item_id.error()));
        auto delta = read_text_member(event, "delta", texts.delta_context);
        if (!delta) return std::unexpected(std::move(delta.error()));
        // Charged first: fragments count towards the budget even when they are refused.
        if (auto ok = charge_output_budget(state, delta->size()); !ok) return ok;
        auto found = state.open_tool_calls.find(*index);
        if (found == state.open_tool_calls.end()) return malformed(texts.delta_before_start);
        events::OpenToolCall& call = found->second;
        // The stored id is optional while a delta must bring one, so a call that started without
        // an id refuses deltas. An index alone is not enough to accept a fragment.
        if ((texts.custom && !call.custom) || call.item_id != *item_id) return malformed(texts.changed_during_delta);
        // The stored text has to grow by the same bytes that are emitted, because the done events
        // compare their full text with it.
        call.arguments.append(*delta);
        events.emplace_back(events::ToolArgumentsDelta{*index, std::move(*delta)});
        return {};
    }

    // Settles the call's text but does not complete the call. That is left to the output_item.done
    // event, handled by tool_call_done.
    Step tool_done_event(StreamState& state, const json::Object& event, const ToolCallTexts& texts, EventList& events) {
        auto index = read_u32_index(event, "output_index", kOutputIndex);
        if (!index) return std::unexpected(std::move(index.error()));
        auto item_id = read_bounded_text(event, "item_id", texts.item_id_context);
        if (!item_id) return std::unexpected(std::move(item_id.error()));
        auto found = state.open_tool_calls.find(*index);
        if (found == state.open_tool_calls.end()) return malformed(texts.completed_before_start);
        const events::OpenToolCall& call = found->second;
        if ((texts.custom && !call.custom) || call.item_id != *item_id) return malformed(texts.changed_at_done_event);
        auto text = read_required_text(event, texts.arguments_key, texts.arguments_context);
        if (!text) return malformed_text(std::move(text.error()));
        return reconcile_done_tool_arguments(state, *index, *text, events);
    }

    // The done text of a call against what was streamed: equal text adds nothing, text never
    // streamed is sent whole, anything else is a provider that changed its mind.
    static Step reconcile_done_tool_arguments(StreamState& state, std::uint32_t index, const std::string& text,
                                              EventList& events) {
        // Looked up again because the function takes the index and not the call. It runs for the
        // arguments done event and again for the done item; the second pass finds equal text and
        // adds nothing, so the text is not sent twice.
        auto found = state.open_tool_calls.find(index);
        if (found == state.open_tool_calls.end()) return malformed("OpenAI function call completed before its start");
        events::OpenToolCall& call = found->second;
        // Once fragments exist the final text must equal them byte for byte. Streamed "ab" against
        // a final "abc" or an empty final text fails; the missing part is not sent.
        if (!call.arguments.empty()) {
            if (call.arguments != text) return malformed("OpenAI tool argument fragments changed at done");
            return {};
        }
        if (text.empty()) return {};
        if (auto ok = charge_output_budget(state, text.size()); !ok) return ok;
        // Stored as if it had been streamed, so the call holds its full text when it is completed
        // and a repeated done text compares equal.
        call.arguments = text;
        events.emplace_back(events::ToolArgumentsDelta{index, text});
        return {};
    }

    Step tool_call_done(StreamState& state, std::uint32_t index, const json::Object& item,
                        std::optional<ProviderItemStatus> status, const ToolCallTexts& texts, EventList& events) {
        auto item_id = read_optional_bounded_text(item, "id", texts.item_id_context);
        if (!item_id) return std::unexpected(std::move(item_id.error()));
        // Whether the item is new does not matter here. An unregistered index passes this step and
        // then fails below, because no open call exists for it.
        if (auto registered = register_output_item(state, index, texts.kind, *item_id); !registered)
            return std::unexpected(std::move(registered.error()));
        auto call_id = read_bounded_text(item, "call_id", texts.call_id_context);
        if (!call_id) return std::unexpected(std::move(call_id.error()));
        auto identity = read_tool_identity(item, texts);
        if (!identity) return std::unexpected(std::move(identity.error()));
        auto arguments = read_required_text(item, texts.arguments_key, texts.arguments_context);
        if (!arguments) return malformed_text(std::move(arguments.error()));

        auto found = state.open_tool_calls.find(index);
        if (found == state.open_tool_calls.end()) return malformed(texts.completed_before_start);
        events::OpenToolCall& call = found->second;
        // Everything announced at the start must come back unchanged, including members that were
        // absent: a namespace that first appears at the done item counts as a change.
        const bool same = (!texts.custom || call.custom) && call.item_id == *item_id && call.call_id == *call_id &&
                          call.name == identity->name && call.namespace_ == identity->namespace_ &&
                          call.caller == identity->caller;
        if (!same) return malformed(texts.changed_at_completion);
        // Must run before the call is finished below. It may be the step that supplies the
        // arguments, when the provider streamed none of them.
        if (auto ok = reconcile_done_tool_arguments(state, index, *arguments, events); !ok) return ok;
        call.status = status;
        emit_completed(events, index, texts.kind, std::move(*item_id), status, std::nullopt);

        // Three ways to finish. Custom input is completed whatever the status. A function call
        // marked incomplete goes through the variant that depends on valid arguments. Other
        // function calls, including those without a status, are finished as complete and may turn
        // out to be cut.
        if (texts.custom) return events::complete_tool_call(index, call, events);
        if (status == ProviderItemStatus::incomplete) return events::complete_tool_call_if_valid(index, call, events);
        auto cut = events::finish_completed_tool_call(index, call, events);
        if (!cut) return std::unexpected(std::move(cut.error()));
        // Remembered for the terminal event, which then reports Incomplete instead of Completed
        // even though the provider called the response completed.
        if (*cut) state.tool_call_ended_incomplete = true;
        return {};
    }

    // ---------------------------------------------------------------------------------------
    // Reasoning

    Step reasoning_added(StreamState& state, std::uint32_t index, const json::Object& item,
                         std::optional<ProviderItemStatus> status, EventList& events) {
        auto id = read_bounded_text(item, "id", "OpenAI reasoning item ID");
        if (!id) return std::unexpected(std::move(id.error()));
        auto is_new = register_output_item(state, index, ProviderItemKind::reasoning, *id);
        if (!is_new) return std::unexpected(std::move(is_new.error()));
        if (!*is_new) return malformed(kRepeatedStart);
        emit_started(events, index, ProviderItemKind::reasoning, std::move(*id), status, std::nullopt);
        return {};
    }

    Step reasoning_done(StreamState& state, std::uint32_t index, const json::Object& item,
                        std::optional<ProviderItemStatus> status, EventList& events) {
        auto id = read_bounded_text(item, "id", "OpenAI reasoning item ID");
        if (!id) return std::unexpected(std::move(id.error()));
        // Finds the item from its added event or an earlier summary delta, or registers it now. A
        // different id at the same index is an error.
        auto is_new = register_output_item(state, index, ProviderItemKind::reasoning, *id);
        if (!is_new) return std::unexpected(std::move(is_new.error()));
        if (*is_new) emit_started(events, index, ProviderItemKind::reasoning, *id, std::nullopt, std::nullopt);
        // Null is treated like a missing member and empty text produces no event, while a number
        // or an object fails the stream. Text is charged as reasoning output before it is emitted.
        if (const json::Value* encrypted = item.find("encrypted_content");
            encrypted != nullptr && !encrypted->is_null()) {
            const std::string* text = encrypted->if_string();
            if (text == nullptr) return malformed("OpenAI encrypted reasoning content must be text");
            if (!text->empty()) {
                if (auto ok = charge_reasoning_output(state, text->size()); !ok) return ok;
                events.emplace_back(events::EncryptedReasoning{index, *id, *text});
            }
        }
        // The done item's summary is not read: summary text reaches the stream as summary events.
        emit_completed(events, index, ProviderItemKind::reasoning, std::move(*id), status, std::nullopt);
        return {};
    }

    // A reasoning item can have several summary parts, so an output index alone does not identify
    // a piece of summary text. The id travels along for the identity check and the emitted events.
    struct SummaryAddress {
        std::uint32_t output_index;
        std::uint32_t summary_index;
        std::string item_id;
    };

    static std::expected<SummaryAddress, Failure> read_summary_address(const json::Object& event) {
        auto index = read_u32_index(event, "output_index", "OpenAI reasoning output_index");
        if (!index) return std::unexpected(std::move(index.error()));
        auto summary_index = read_u32_index(event, "summary_index", "OpenAI reasoning summary_index");
        if (!summary_index) return std::unexpected(std::move(summary_index.error()));
        auto item_id = read_bounded_text(event, "item_id", "OpenAI reasoning item ID");
        if (!item_id) return std::unexpected(std::move(item_id.error()));
        return SummaryAddress{*index, *summary_index, std::move(*item_id)};
    }

    // The item registered at the index is not this reasoning item (an id-less one differs too).
    static bool reasoning_item_differs(const OutputItem& item, const std::string& item_id) {
        return item.kind != ProviderItemKind::reasoning || !item.item_id || *item.item_id != item_id;
    }

    // Lets summary events come before the item's added event: the first one registers the item and
    // emits its start, later ones only confirm that index and id still agree.
    Step register_reasoning(const StreamState& state, const SummaryAddress& at, EventList& events) {
        auto is_new = register_output_item(state, at.output_index, ProviderItemKind::reasoning, at.item_id);
        if (!is_new) return std::unexpected(std::move(is_new.error()));
        if (*is_new)
            emit_started(events, at.output_index, ProviderItemKind::reasoning, at.item_id, std::nullopt, std::nullopt);
        return {};
    }

    Step summary_delta(StreamState& state, const json::Object& event, EventList& events) {
        auto at = read_summary_address(event);
        if (!at) return std::unexpected(std::move(at.error()));
        auto delta = read_text_member(event, "delta", "OpenAI reasoning summary delta");
        if (!delta) return std::unexpected(std::move(delta.error()));
        // An empty delta neither registers nor starts an item. It is still compared with an item
        // already registered at its index, so a wrong id or kind is not hidden by the lack of
        // text.
        if (delta->empty()) {
            auto found = output_items_.find(at->output_index);
            if (found != output_items_.end() && reasoning_item_differs(found->second, at->item_id))
                return malformed(kChangedIdentity);
            return {};
        }
        if (auto ok = register_reasoning(state, *at, events); !ok) return ok;
        // Parts are kept apart by both indexes: output 1 with summary 0 and output 1 with summary
        // 1 gather separate texts.
        const auto key = std::make_pair(at->output_index, at->summary_index);
        auto part = summary_parts_.find(key);
        // A further fragment of a known part is not a new table entry, which the flag tells the
        // admission check. Both this and the charge come before the insert, so a refused fragment
        // leaves no part behind.
        if (auto ok = admit_table_entry(state, part != summary_parts_.end()); !ok) return ok;
        if (auto ok = charge_reasoning_output(state, delta->size()); !ok) return ok;
        if (part == summary_parts_.end()) part = summary_parts_.emplace(key, std::string()).first;
        // The gathered text is needed only to compare with the done event; consumers receive the
        // fragment itself.
        part->second.append(*delta);
        events.emplace_back(events::ReasoningSummaryDelta{at->output_index, at->summary_index, std::move(at->item_id),
                                                          std::move(*delta)});
        return {};
    }

    Step summary_done(StreamState& state, const json::Object& event, EventList& events) {
        auto at = read_summary_address(event);
        if (!at) return std::unexpected(std::move(at.error()));
        auto text = read_required_text(event, "text", "OpenAI reasoning summary text");
        if (!text) return malformed_text(std::move(text.error()));
        if (auto ok = register_reasoning(state, *at, events); !ok) return ok;
        const auto key = std::make_pair(at->output_index, at->summary_index);
        auto part = summary_parts_.find(key);
        if (part != summary_parts_.end() && !part->second.empty()) {
            // The streamed text stands; a different final text is only worth a line.
            if (part->second != *text) {
                json::Object fields;
                fields.insert_new("streamed_bytes", json::Value(static_cast<std::uint64_t>(part->second.size())));
                fields.insert_new("final_bytes", json::Value(static_cast<std::uint64_t>(text->size())));
                diagnostics::emit_event("reasoning_summary_changed_at_done", fields);
            }
            return {};
        }
        // Reached when no text was streamed for the part. An empty final text then leaves no
        // entry, though the item itself has been registered above.
        if (text->empty()) return {};
        if (auto ok = admit_table_entry(state, part != summary_parts_.end()); !ok) return ok;
        if (auto ok = charge_reasoning_output(state, text->size()); !ok) return ok;
        // Keeping the text makes a repeated done event take the branch above, so the summary is
        // not emitted a second time.
        summary_parts_.insert_or_assign(key, *text);
        events.emplace_back(events::ReasoningSummaryDelta{at->output_index, at->summary_index, std::move(at->item_id),
                                                          std::move(*text)});
        return {};
    }

    // ---------------------------------------------------------------------------------------
    // Terminal events

    static Step provider_error_event(StreamState& state, const json::Object& event, EventList& events) {
        const json::Object* error = object_member(event, "error");
        // The code is looked for at the top level, then inside the error object, and last the
        // error's type stands in for it. The order puts the most specific value first, and a later
        // source is used only when the earlier ones gave nothing.
        std::optional<std::string> code = read_code_text(event.find("code"));
        if (!code && error != nullptr) code = read_code_text(error->find("code"));
        if (!code && error != nullptr) {
            if (const std::string* type = string_member(*error, "type")) code = *type;
        }
        const std::string* message = string_member(event, "message");
        if (message == nullptr && error != nullptr) message = string_member(*error, "message");
        // The provider's error is an outcome, not a broken stream, so it becomes an event and the
        // step succeeds.
        events.emplace_back(events::Failed{declared_failure(state, code, message)});
        return {};
    }

    static Failure declared_failure(const StreamState& state, const std::optional<std::string>& code,
                                    const std::string* message) {
        // The views borrow from the caller's strings and are used only within this call. A missing
        // code or message is passed as no value, which is different from empty text.
        std::optional<std::string_view> code_view;
        if (code) code_view = *code;
        std::optional<std::string_view> message_view;
        if (message != nullptr) message_view = *message;
        return build_provider_error_failure(state.provider_error_context, kDialectName, code_view, message_view,
                                            std::nullopt);
    }

    // The usage of a terminal response replaces the reported usage; an emitted usage event
    // carries it.
    static std::expected<std::optional<TokenUsage>, Failure> read_terminal_usage(StreamState& state,
                                                                                 const json::Object& response) {
        auto usage = read_responses_usage(state.usage_state, response.find("usage"));
        if (!usage) return malformed_text(std::move(usage.error()));
        // Copied into the state before the return below moves the value out. When the response has
        // no usage, the earlier reported usage stays in place.
        if (*usage) state.reported_usage = **usage;
        return std::move(*usage);
    }

    // The order of the steps is part of the contract: usage is read first so that bad usage fails
    // before events are added, then come records, item completions, closed tool calls, the usage
    // event and last the outcome.
    Step terminal_response(StreamState& state, const json::Object& event, std::string_view type, EventList& events) {
        const json::Object* response = object_member(event, "response");
        // Runs before the check for a missing response, so the tier is observed, as null, even
        // when the event is then refused.
        observe_service_tier(state.service_tier, response != nullptr ? response->find("service_tier") : nullptr);
        if (response == nullptr) return malformed("OpenAI terminal response must be an object");
        auto usage = read_terminal_usage(state, *response);
        if (!usage) return std::unexpected(std::move(usage.error()));
        const std::string* status = string_member(*response, "status");
        // Either sign is enough. An event named response.completed whose status is "incomplete"
        // takes the incomplete path, and so needs incomplete_details as well.
        const bool incomplete = type == "response.incomplete" || (status != nullptr && *status == "incomplete");

        if (state.logprobs_requested) {
            if (auto ok = terminal_logprobs(*response, events); !ok) return ok;
        }
        // Has to precede the closing of tool calls below, since it writes the final status into
        // function calls that are still open.
        reconcile_open_items(state, incomplete ? ProviderItemStatus::incomplete : ProviderItemStatus::completed,
                             events);
        if (!incomplete) {
            // A call cut short in an otherwise completed response sets the same flag as
            // tool_call_done, so both routes lead to the Incomplete outcome below.
            auto closed = events::close_open_tool_calls(state.open_tool_calls, "completed");
            if (!closed) return std::unexpected(std::move(closed.error()));
            for (ProviderEvent& e : closed->events) events.push_back(std::move(e));
            if (closed->any_cut) state.tool_call_ended_incomplete = true;
        } else {
            auto closed = events::close_tool_calls_at_incomplete(state.open_tool_calls);
            if (!closed) return std::unexpected(std::move(closed.error()));
            for (ProviderEvent& e : *closed) events.push_back(std::move(e));
        }
        // Placed after the closed tool calls and before the outcome, so that the outcome remains
        // the last event of the response.
        if (*usage) events.emplace_back(events::Usage{std::move(**usage)});

        if (!incomplete) {
            // A refusal outranks a cut tool call: when both flags are set the outcome is the
            // refusal failure.
            if (state.refusal_seen) {
                events.emplace_back(events::Failed{build_provider_refused_failure()});
            } else if (state.tool_call_ended_incomplete) {
                events.emplace_back(events::Incomplete{});
            } else {
                events.emplace_back(events::Completed{});
            }
            return {};
        }
        const json::Object* details = object_member(*response, "incomplete_details");
        // A reason is required, since the outcome depends on it. By this point the completions and
        // usage have already been appended, and they stay in the list when this error is returned.
        if (details == nullptr) return malformed("OpenAI incomplete details must be an object");
        const std::string* reason = string_member(*details, "reason");
        if (reason == nullptr) return malformed("OpenAI incomplete reason must be text");
        // Running into the token limit is an ordinary Incomplete outcome, not a failure.
        if (*reason == "max_output_tokens") {
            events.emplace_back(events::Incomplete{});
        } else if (*reason == "safety" || *reason == "content_filter") {
            events.emplace_back(
                events::Failed{build_refusal_failure(stream_errors::classify_policy_category(*reason, std::nullopt))});
        } else {
            // A reason without its own branch is treated as a fault on the provider's side. The
            // failure is marked as worth retrying on the same deployment and as open to failover,
            // and the reason itself is kept in the provider detail.
            Failure failure =
                build_failure(records::FailureClass::provider_internal, "provider ended the stream incompletely");
            failure.retryable_same_deployment = true;
            failure.failover_eligible = true;
            failure.provider_detail = build_provider_detail(*reason, std::nullopt, state.provider_error_context);
            events.emplace_back(events::Failed{std::move(failure)});
        }
        return {};
    }

    // Unlike terminal_response this accepts a missing response object: the outcome is a failure
    // either way, then without code or message. Open items and tool calls are not closed here.
    static Step failed_response(StreamState& state, const json::Object& event, EventList& events) {
        const json::Object* response = object_member(event, "response");
        observe_service_tier(state.service_tier, response != nullptr ? response->find("service_tier") : nullptr);
        std::optional<std::string> code;
        const std::string* message = nullptr;
        if (response != nullptr) {
            auto usage = read_terminal_usage(state, *response);
            if (!usage) return std::unexpected(std::move(usage.error()));
            // Tokens may have been used before the failure, so usage is reported first and Failed
            // stays the last event.
            if (*usage) events.emplace_back(events::Usage{std::move(**usage)});
            if (const json::Object* error = object_member(*response, "error")) {
                code = read_code_text(error->find("code"));
                message = string_member(*error, "message");
            }
        }
        events.emplace_back(events::Failed{declared_failure(state, code, message)});
        return {};
    }

    // Keyed by output index, as is hosted_items_, and the two share no index. Entries stay after
    // an item completes, so that late events are still checked against the item's identity.
    std::map<std::uint32_t, OutputItem> output_items_;
    // Filled by done events and by reconciliation. Being in this set is what keeps an item from
    // being completed a second time.
    std::set<std::uint32_t> completed_outputs_;
    // Text gathered for each part, keyed by output index and then summary index. An entry is
    // created only together with text, so a stored part is not empty.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> summary_parts_;
    // The item text in an entry is replaced when the done event arrives; the type and id stay as
    // they were at the start.
    std::map<std::uint32_t, HostedItem> hosted_items_;
};

}  // namespace

// The returned object starts with empty registries and keeps them for its lifetime, so a second
// stream needs a normalizer of its own.
std::unique_ptr<DialectNormalizer> make_openai_responses_normalizer() {
    return std::make_unique<ResponsesNormalizer>();
}

}  // namespace cvn::dialects::responses
