// Message, tool-call, reasoning and hosted tool items of the Responses encoder, and the
// response object that renders them in output order.
#include "encode_responses/output.hpp"

#include <utility>

#include "encode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::encode_responses {

namespace {

// The three empty parts are fixed JSON text, passed to the frames with raw() and so written
// without building a json::Value. Each must stay valid JSON of the shape the finished part has,
// since the first delta or record of a part announces it in this form.
constexpr std::string_view kEmptyTextPart = R"({"type":"output_text","text":"","annotations":[]})";
constexpr std::string_view kEmptyRefusalPart = R"({"type":"refusal","refusal":""})";
constexpr std::string_view kEmptySummaryPart = R"({"type":"summary_text","text":""})";
// The bound counts bytes of serialized JSON and is used twice in append_probability_records: for
// one event's records and for the running total of a message.
constexpr std::uint64_t kProbabilityLimit = 1'048'576;

json::Value summary_part(std::string_view text) {
    json::Object part;
    part.reserve(2);
    part.insert_new("type", "summary_text");
    part.insert_new("text", text);
    return part;
}

// Looks only under content index 0, the one index append_probability_records accepts. The key is
// the phase the records were stored under; null means that no records of that phase arrived.
const json::Value* stored_records(const MessageItemState& state, std::string_view key) {
    auto content = state.probabilities.find(0);
    if (content == state.probabilities.end()) return nullptr;
    auto record = content->second.find(key);
    return record == content->second.end() ? nullptr : &record->second;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Message items

Result<MessageItemState*> ensure_message_item(ResponsesEncoder& encoder, MessageKey key, std::string_view item_id) {
    // An item that is already open is returned as it is, with no second frame. A provider message
    // must repeat the item_id it was opened with; for the gateway's message the item_id argument
    // is ignored, here and when the item is created.
    if (auto it = encoder.message_items.find(key); it != encoder.message_items.end()) {
        if (!key.gateway && it->second.item_id != item_id) {
            return std::unexpected(invalid_stream("Responses message item changed provider identity."));
        }
        return &it->second;
    }
    MessageItemState state;
    state.item_id = key.gateway ? encoder.message_id : std::string(item_id);
    // The position is the size of output_order before the push below, so it equals the slot this
    // entry takes: with two items already open, the message gets 2. Taking it after the push would
    // put every frame of the item one too high.
    state.position = encoder.output_order.size();
    // Rendered before the state is moved into the map, because the local state must not be read
    // after that. The item is announced with an empty content array; its part follows in a frame
    // of its own.
    const json::Value opening = build_message_item(state, false, ItemStatus::in_progress, {});
    auto [it, inserted] = encoder.message_items.emplace(key, std::move(state));
    encoder.output_order.push_back(key.gateway ? OutputOrderEntry{OrderKind::gateway_message, 0}
                                               : OutputOrderEntry{OrderKind::provider_message, key.index});
    FrameWriter(encoder, "response.output_item.added")
        .u64("output_index", it->second.position)
        .value("item", opening)
        .finish();
    return &it->second;
}

// A message holds either text or a refusal, both at content index 0. The first delta of a message
// leads to up to three frames, in this order: output_item.added, content_part.added and then the
// delta itself.
Status append_message_delta(ResponsesEncoder& encoder, MessageKey key, std::string_view item_id, bool is_text,
                            std::string_view delta) {
    auto opened = ensure_message_item(encoder, key, item_id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    MessageItemState& message = **opened;
    // Once the item is completed its text no longer changes, so a late delta is refused before it
    // touches the stored text or writes a frame.
    if (message.completed)
        return std::unexpected(invalid_stream("Responses content arrived after message completion."));
    bool was_open = false;
    if (is_text) {
        // Checked before the flag and the text change, so a refused delta leaves the message as it
        // was.
        if (message.refusal_part_open) {
            return std::unexpected(invalid_stream("Responses output cannot mix text and refusal deltas."));
        }
        // The exchange opens the part and tells whether it was open before. Only the call that
        // finds it closed writes content_part.added, so later deltas go out without announcing the
        // part again.
        was_open = std::exchange(message.text_part_open, true);
        // The whole text is kept as well as streamed, because build_message_item renders it from
        // here once content is asked for.
        message.text += delta;
    } else {
        if (message.text_part_open) {
            return std::unexpected(invalid_stream("Responses output cannot mix text and refusal deltas."));
        }
        was_open = std::exchange(message.refusal_part_open, true);
        message.refusal += delta;
    }
    if (!was_open) {
        FrameWriter(encoder, "response.content_part.added")
            .string("item_id", message.item_id)
            .u64("output_index", message.position)
            .u64("content_index", 0)
            .raw("part", is_text ? kEmptyTextPart : kEmptyRefusalPart)
            .finish();
    }
    if (is_text) {
        FrameWriter(encoder, "response.output_text.delta")
            .string("item_id", message.item_id)
            .u64("output_index", message.position)
            .u64("content_index", 0)
            .string("delta", delta)
            .raw("logprobs", "[]")
            .finish();
    } else {
        FrameWriter(encoder, "response.refusal.delta")
            .string("item_id", message.item_id)
            .u64("output_index", message.position)
            .u64("content_index", 0)
            .string("delta", delta)
            .finish();
    }
    return {};
}

// Keeps token probability records per phase and passes those of the "delta" phase on at once. They
// may come before any text, in which case this call opens the message item and its text part.
Status append_probability_records(ResponsesEncoder& encoder, const events::ProviderResponsesLogprobs& event) {
    if (event.content_index != 0) {
        return std::unexpected(invalid_stream("Responses probability records for multipart content are unsupported."));
    }
    auto opened = ensure_message_item(encoder, MessageKey::provider(event.output_index), event.item_id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    MessageItemState& message = **opened;
    // When the provider has not announced this output index, an entry is made from what the event
    // shows and marked as inferred. It shares the message's position, and it makes
    // start_tool_call_item refuse a tool call on the same index.
    if (!encoder.provider_items.contains(event.output_index)) {
        ProviderOutputItem entry;
        entry.item_type = OutputItemKind::message;
        entry.item_id = event.item_id;
        entry.position = message.position;
        entry.inferred = true;
        encoder.provider_items.emplace(event.output_index, std::move(entry));
    }
    // Records of the "terminal" phase are still accepted after completion, because the final
    // response object reads them when it renders the message. Those of other phases come too late.
    if (message.completed && event.phase != "terminal") {
        return std::unexpected(invalid_stream("Responses probabilities arrived after item completion"));
    }
    // Measured in serialized form, as that is what the message stores and later sends. The first
    // check bounds one event, the second the sum over the message.
    const std::uint64_t size = json::serialized_size_capped(event.records, kProbabilityLimit);
    if (size > kProbabilityLimit) {
        return std::unexpected(invalid_stream("Responses probability records exceed the size limit."));
    }
    // Both operands are at most 1,048,576 here, so the sum cannot overflow. A total of 1,000,000
    // bytes plus 48,576 lands exactly on the limit and is accepted; one byte more is refused, with
    // the total unchanged.
    if (message.probability_bytes + size > kProbabilityLimit) {
        return std::unexpected(invalid_stream("Responses probability output exceeds the size limit."));
    }
    message.probability_bytes += size;
    // New records replace earlier ones of the same phase, while the byte total above still counts
    // both.
    message.probabilities[0].insert_or_assign(event.phase, event.records);
    // Log probabilities are rendered inside the text part, so the part has to be open for them to
    // appear even if no text has come. It also has to be announced before the delta frame below
    // refers to it.
    if (!std::exchange(message.text_part_open, true)) {
        FrameWriter(encoder, "response.content_part.added")
            .string("item_id", message.item_id)
            .u64("output_index", message.position)
            .u64("content_index", 0)
            .raw("part", kEmptyTextPart)
            .finish();
    }
    // The text itself travels in the frames of append_message_delta, so this one carries an empty
    // delta and only the records. Records of other phases are stored and produce no delta frame.
    if (event.phase == "delta") {
        FrameWriter(encoder, "response.output_text.delta")
            .string("item_id", message.item_id)
            .u64("output_index", message.position)
            .u64("content_index", 0)
            .string("delta", "")
            .value("logprobs", event.records)
            .finish();
    }
    return {};
}

// Renders the message for its opening frame and for the response object. Without content the array
// stays empty and record_key is not used; with content, record_key picks the phase whose records
// become "logprobs".
json::Value build_message_item(const MessageItemState& state, bool with_content, ItemStatus default_status,
                               std::string_view record_key) {
    json::Object item;
    item.reserve(6);
    item.insert_new("id", state.item_id);
    item.insert_new("type", "message");
    item.insert_new("role", "assistant");
    // A status held in the state wins over the default. In a response that ends as "incomplete", a
    // message already marked completed therefore still shows "completed".
    item.insert_new("status", item_status_name(state.status.value_or(default_status)));
    json::Array content;
    if (with_content) {
        // The open flag decides, not the text: a part that was opened but got only empty deltas or
        // probability records is still rendered, with empty text.
        if (state.text_part_open) {
            json::Object part;
            part.reserve(4);
            part.insert_new("type", "output_text");
            part.insert_new("text", state.text);
            part.insert_new("annotations", json::Array(state.annotations));
            if (const json::Value* records = stored_records(state, record_key)) part.insert_new("logprobs", *records);
            content.emplace_back(std::move(part));
        }
        if (state.refusal_part_open) {
            json::Object part;
            part.reserve(2);
            part.insert_new("type", "refusal");
            part.insert_new("refusal", state.refusal);
            content.emplace_back(std::move(part));
        }
    }
    item.insert_new("content", std::move(content));
    if (state.phase) item.insert_new("phase", events::message_phase_name(*state.phase));
    return item;
}

// ---------------------------------------------------------------------------------------------
// Tool-call items

namespace {

std::string_view tool_item_type(bool custom) { return custom ? "custom_tool_call" : "function_call"; }
// The member name is used in both the done frame and the rendered item, so the two agree on where
// the bytes of the call are found.
std::string_view tool_argument_member(bool custom) { return custom ? "input" : "arguments"; }

// The common gate for input and completion: the call must have been started and not yet completed.
// The pointer refers into encoder.tool_calls, so it must not be kept past a change that removes
// the entry.
Result<ToolCallItemState*> find_open_tool_call(ResponsesEncoder& encoder, std::uint32_t index) {
    auto it = encoder.tool_calls.find(index);
    if (it == encoder.tool_calls.end()) {
        return std::unexpected(invalid_stream("Responses tool event arrived before tool-call start."));
    }
    if (it->second.completed) {
        return std::unexpected(invalid_stream("Responses tool event arrived after item completion."));
    }
    return &it->second;
}

}  // namespace

// Opens a call either on an output item the provider has already announced or, without one, on a
// new slot with a derived ID. The checks come before any change, so a refused start leaves the
// encoder untouched.
Status start_tool_call_item(ResponsesEncoder& encoder, const events::ToolCallStarted& event) {
    if (encoder.tool_calls.contains(event.index)) {
        return std::unexpected(invalid_stream("A Responses tool-call index was started twice."));
    }
    ToolCallItemState state;
    state.custom = event.custom;
    if (auto entry = encoder.provider_items.find(event.index); entry != encoder.provider_items.end()) {
        const ProviderOutputItem& item = entry->second;
        if (item.item_type != OutputItemKind::function_call && item.item_type != OutputItemKind::custom_tool_call) {
            return std::unexpected(invalid_stream("Responses tool call reused a non-tool provider output item."));
        }
        // The announced item already has a position, so it is reused and nothing is added to
        // output_order; a second entry would render the call twice.
        state.item_id = item.item_id;
        state.position = item.position;
        state.status = item.status;
        // Either source can mark the call as custom. The result fixes the event names and the
        // argument member, and complete_tool_call_item later requires the completion to agree with
        // it.
        state.custom = event.custom || item.item_type == OutputItemKind::custom_tool_call;
    } else {
        // The seed joins the response ID and the call ID with a colon, so the item ID depends on
        // nothing but these two and calls with different call IDs in one response get different
        // seeds.
        std::string seed = encoder.response_id;
        seed += ':';
        seed += event.call_id;
        state.item_id = encode::derive_prefixed_id("fc", seed);
        state.position = encoder.output_order.size();
        encoder.output_order.push_back({OrderKind::tool_call, event.index});
    }
    state.call_id = event.call_id;
    state.name = event.name;
    state.namespace_ = event.namespace_;
    state.caller = event.caller;
    // Written while the state is still local; the emplace below moves it into the map. The
    // arguments are empty at this point, and an announced status, if there is one, is shown in
    // place of in_progress.
    FrameWriter(encoder, "response.output_item.added")
        .u64("output_index", state.position)
        .value("item", render_tool_call_item(state, ItemStatus::in_progress))
        .finish();
    encoder.tool_calls.emplace(event.index, std::move(state));
    return {};
}

Status append_tool_call_input(ResponsesEncoder& encoder, std::uint32_t index, std::string_view text) {
    auto found = find_open_tool_call(encoder, index);
    if (!found) return std::unexpected(std::move(found.error()));
    ToolCallItemState& call = **found;
    // Gathered even when no delta frame can be written, because the completion is compared with
    // these bytes and the rendered item is built from them.
    call.arguments += text;
    // The delta frame names its item by ID. A call without one stays silent here, and its whole
    // input reaches the client in the output_item.done frame.
    if (!call.item_id) return {};
    FrameWriter(encoder,
                call.custom ? "response.custom_tool_call_input.delta" : "response.function_call_arguments.delta")
        .string("item_id", *call.item_id)
        .u64("output_index", call.position)
        .string("delta", text)
        .finish();
    return {};
}

// Accepts a completion only if it repeats what was streamed, since the client has already received
// those bytes. On a mismatch nothing is written and the call stays open.
Status complete_tool_call_item(ResponsesEncoder& encoder, std::uint32_t index,
                               const events::CompletedToolCall& completion) {
    const bool registered = encoder.provider_items.contains(index);
    auto found = find_open_tool_call(encoder, index);
    if (!found) return std::unexpected(std::move(found.error()));
    ToolCallItemState& call = **found;
    // The arguments are compared byte for byte, not as JSON: after the deltas {"a": and 1} the
    // completion must carry {"a":1}, and an added space is refused. The item ID counts only for an
    // announced item, because otherwise it was derived here and the provider does not know it.
    const bool same = completion.call_id == call.call_id && completion.name == call.name &&
                      completion.namespace_ == call.namespace_ && completion.caller == call.caller &&
                      completion.custom == call.custom && completion.raw_arguments == call.arguments &&
                      (!registered || completion.item_id == call.item_id);
    if (!same) return std::unexpected(invalid_stream("Responses tool completion changed streamed identity or bytes."));
    if (completion.status) {
        // A status known from the announcement must be repeated unchanged; if none was known, the
        // completion's own is taken over.
        if (call.status && *call.status != *completion.status) {
            return std::unexpected(invalid_stream("Responses tool completion changed provider status."));
        }
        call.status = completion.status;
    }
    finish_tool_call_item(encoder, index, ItemStatus::completed);
    return {};
}

// Writes the closing frames without testing whether the call is completed already, so a second
// call would send them again. complete_tool_call_item rules that out through find_open_tool_call;
// other callers must check for themselves.
void finish_tool_call_item(ResponsesEncoder& encoder, std::uint32_t index, ItemStatus status) {
    auto it = encoder.tool_calls.find(index);
    if (it == encoder.tool_calls.end()) return;
    ToolCallItemState& call = it->second;
    call.completed = true;
    // A final status from the provider is kept, so "incomplete" survives a call with completed. A
    // missing one or in_progress is replaced, as a closed item cannot still be in progress.
    if (!call.status || *call.status == ItemStatus::in_progress) call.status = status;
    if (call.item_id) {
        FrameWriter(encoder,
                    call.custom ? "response.custom_tool_call_input.done" : "response.function_call_arguments.done")
            .string("item_id", *call.item_id)
            .u64("output_index", call.position)
            .string(tool_argument_member(call.custom), call.arguments)
            .finish();
    }
    FrameWriter(encoder, "response.output_item.done")
        .u64("output_index", call.position)
        .value("item", render_tool_call_item(call, status))
        .finish();
}

// ID, namespace and caller are left out when unknown instead of being sent as null. The arguments
// go out as one string, exactly as gathered, and are not parsed.
json::Value render_tool_call_item(const ToolCallItemState& state, ItemStatus default_status) {
    json::Object item;
    item.reserve(8);
    if (state.item_id) item.insert_new("id", *state.item_id);
    item.insert_new("type", tool_item_type(state.custom));
    item.insert_new("call_id", state.call_id);
    item.insert_new("name", state.name);
    if (state.namespace_) item.insert_new("namespace", *state.namespace_);
    if (state.caller) item.insert_new("caller", *state.caller);
    item.insert_new(std::string(tool_argument_member(state.custom)), state.arguments);
    item.insert_new("status", item_status_name(state.status.value_or(default_status)));
    return item;
}

// ---------------------------------------------------------------------------------------------
// Reasoning summary items

Result<ReasoningItemState*> ensure_reasoning_item(ResponsesEncoder& encoder, std::uint32_t output_index,
                                                  std::string_view item_id) {
    // As with provider messages, the output index finds the item and the ID must match the one it
    // was opened with. Repeated calls are harmless and write no second opening frame.
    if (auto it = encoder.reasoning_items.find(output_index); it != encoder.reasoning_items.end()) {
        if (it->second.item_id != item_id) {
            return std::unexpected(invalid_stream("Responses reasoning item changed provider identity."));
        }
        return &it->second;
    }
    ReasoningItemState state;
    state.item_id = item_id;
    // Read before the push below, so it is the slot this item will take in output_order.
    state.position = encoder.output_order.size();
    FrameWriter(encoder, "response.output_item.added")
        .u64("output_index", state.position)
        .value("item", build_reasoning_item(state, false, ItemStatus::in_progress, false))
        .finish();
    auto [it, inserted] = encoder.reasoning_items.emplace(output_index, std::move(state));
    encoder.output_order.push_back({OrderKind::reasoning_item, output_index});
    return &it->second;
}

Status append_reasoning_summary(ResponsesEncoder& encoder, std::uint32_t output_index, std::uint32_t summary_index,
                                std::string_view item_id, std::string_view text) {
    auto opened = ensure_reasoning_item(encoder, output_index, item_id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    ReasoningItemState& item = **opened;
    // try_emplace creates an empty part for a summary index not seen before and otherwise finds
    // the existing one. Its second result is thus true once per index, which keeps part.added to a
    // single frame.
    auto [part, is_new] = item.summary_parts.try_emplace(summary_index);
    part->second += text;
    if (is_new) {
        FrameWriter(encoder, "response.reasoning_summary_part.added")
            .string("item_id", item.item_id)
            .u64("output_index", item.position)
            .u64("summary_index", summary_index)
            .raw("part", kEmptySummaryPart)
            .finish();
    }
    FrameWriter(encoder, "response.reasoning_summary_text.delta")
        .string("item_id", item.item_id)
        .u64("output_index", item.position)
        .u64("summary_index", summary_index)
        .string("delta", text)
        .finish();
    return {};
}

void finish_reasoning_item(ResponsesEncoder& encoder, std::uint32_t output_index, ItemStatus status) {
    auto it = encoder.reasoning_items.find(output_index);
    // An unknown or already completed item is skipped, so closing everything at the end of the
    // stream does not repeat the done frames of items closed earlier.
    if (it == encoder.reasoning_items.end() || it->second.completed) return;
    ReasoningItemState& item = it->second;
    item.completed = true;
    // Same rule as for tool calls: a final status from the provider stays, while a missing one or
    // in_progress gives way to the caller's.
    if (!item.status || *item.status == ItemStatus::in_progress) item.status = status;
    const json::Value rendered = build_reasoning_item(item, true, status, encoder.envelope.include_encrypted_reasoning);
    write_reasoning_item_done(encoder, item, rendered);
}

// For each summary part the text is closed first, then the part, and the item comes last. Parts
// are closed only at this point because append_reasoning_summary cannot tell which delta is the
// last. The item is passed in already rendered and is written unchanged.
void write_reasoning_item_done(ResponsesEncoder& encoder, const ReasoningItemState& state, const json::Value& item) {
    for (const auto& [index, text] : state.summary_parts) {
        FrameWriter(encoder, "response.reasoning_summary_text.done")
            .string("item_id", state.item_id)
            .u64("output_index", state.position)
            .u64("summary_index", index)
            .string("text", text)
            .finish();
        FrameWriter(encoder, "response.reasoning_summary_part.done")
            .string("item_id", state.item_id)
            .u64("output_index", state.position)
            .u64("summary_index", index)
            .value("part", summary_part(text))
            .finish();
    }
    FrameWriter(encoder, "response.output_item.done").u64("output_index", state.position).value("item", item).finish();
}

// The opening frame asks for neither summary nor encrypted content. The latter appears only if the
// caller allows it and the state holds some; otherwise the member is missing, not null.
json::Value build_reasoning_item(const ReasoningItemState& state, bool with_summary, ItemStatus default_status,
                                 bool with_encrypted) {
    json::Object item;
    item.reserve(5);
    item.insert_new("id", state.item_id);
    item.insert_new("type", "reasoning");
    json::Array summary;
    if (with_summary) {
        summary.reserve(state.summary_parts.size());
        // The summary index is not kept in the array: parts with the indexes 0 and 2 become two
        // neighbouring elements, although their frames carried 0 and 2.
        for (const auto& [index, text] : state.summary_parts) summary.push_back(summary_part(text));
    }
    item.insert_new("summary", std::move(summary));
    item.insert_new("status", item_status_name(state.status.value_or(default_status)));
    if (with_encrypted && state.encrypted_content) item.insert_new("encrypted_content", *state.encrypted_content);
    return item;
}

// ---------------------------------------------------------------------------------------------
// Hosted tool items

namespace {

constexpr std::size_t kHostedEventTypeLimit = 128;

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, underscores, dots and hyphens, so
// "response.web_search_call.searching" passes. Spaces, colons and line breaks do not; a line break
// would end the "event:" line early and let the rest of the name be read as another line of the
// stream.
bool is_hosted_event_type(std::string_view event_type) noexcept {
    if (event_type.empty() || event_type.size() > kHostedEventTypeLimit) return false;
    for (const char c : event_type) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Hosted items are kept as the provider's own JSON, and only the ID is read out. Everything is
// checked before output_order grows, so a refused item leaves no slot behind.
Status start_hosted_tool_item(ResponsesEncoder& encoder, std::uint32_t output_index, std::string_view item) {
    if (encoder.hosted_tool_items.contains(output_index)) {
        return std::unexpected(invalid_stream("Responses hosted tool item was started twice."));
    }
    auto parsed = json::parse_json_value(item);
    if (!parsed) return std::unexpected(invalid_stream("Responses hosted tool item is not valid JSON."));
    const json::Value* id = parsed->find("id");
    if (!parsed->is_object() || !id || !id->is_string()) {
        return std::unexpected(invalid_stream("Responses hosted tool item omitted its item ID."));
    }
    HostedToolItem state;
    // The ID must be copied before the move below, because id points into the parsed value.
    state.item_id = id->as_string();
    state.position = encoder.output_order.size();
    state.item = std::move(*parsed);
    encoder.output_order.push_back({OrderKind::hosted_tool_item, output_index});
    auto [it, inserted] = encoder.hosted_tool_items.emplace(output_index, std::move(state));
    FrameWriter(encoder, "response.output_item.added")
        .u64("output_index", it->second.position)
        .value("item", it->second.item)
        .finish();
    return {};
}

// Passes a provider event on to the client under its own name. It needs a started, uncompleted
// item, and it changes nothing in the stored item.
Status relay_hosted_tool_progress(ResponsesEncoder& encoder, std::uint32_t output_index, std::string_view event_type,
                                  std::string_view payload) {
    auto it = encoder.hosted_tool_items.find(output_index);
    if (it == encoder.hosted_tool_items.end()) {
        return std::unexpected(invalid_stream("Responses hosted tool event arrived before its item."));
    }
    if (it->second.completed) {
        return std::unexpected(invalid_stream("Responses hosted tool event arrived after item completion."));
    }
    auto parsed = json::parse_json_value(payload);
    if (!parsed || !parsed->is_object()) {
        return std::unexpected(invalid_stream("Responses hosted tool progress payload is not a JSON object."));
    }
    // The name goes verbatim into the client's "event:" line and "type" member.
    if (!is_hosted_event_type(event_type)) {
        return std::unexpected(invalid_stream("Responses hosted tool event type is not a valid event name."));
    }
    json::Object& members = parsed->as_object();
    // The provider's name and numbering belong to its own stream, so both members are taken out
    // before the event is written into this one.
    members.remove("type");
    members.remove("sequence_number");
    // The client knows the item by its position here, which can differ from the provider's index:
    // if another item was opened first, provider index 0 is sent as 1.
    members.insert("output_index", json::Value(it->second.position));
    write_responses_sse_event(encoder, event_type, *parsed);
    return {};
}

// The finished JSON replaces the one from the start as a whole, and the response object later
// shows it. The stored item changes only after all checks have passed, so a refusal keeps the
// earlier version.
Status complete_hosted_tool_item(ResponsesEncoder& encoder, std::uint32_t output_index, std::string_view item) {
    auto parsed = json::parse_json_value(item);
    if (!parsed) return std::unexpected(invalid_stream("Responses hosted tool item is not valid JSON."));
    auto it = encoder.hosted_tool_items.find(output_index);
    if (it == encoder.hosted_tool_items.end()) {
        return std::unexpected(invalid_stream("Responses hosted tool item completed before its start."));
    }
    HostedToolItem& hosted = it->second;
    if (hosted.completed) return std::unexpected(invalid_stream("Responses hosted tool item completed twice."));
    const json::Value* id = parsed->find("id");
    // Later frames and the final output must speak of the same item that was announced, so a
    // missing or different ID is refused.
    if (!id || !id->is_string() || id->as_string() != hosted.item_id) {
        return std::unexpected(invalid_stream("Responses hosted tool item changed provider identity."));
    }
    hosted.item = std::move(*parsed);
    hosted.completed = true;
    FrameWriter(encoder, "response.output_item.done")
        .u64("output_index", hosted.position)
        .value("item", hosted.item)
        .finish();
    return {};
}

// ---------------------------------------------------------------------------------------------
// The response object

namespace {

// Gives null unless both the input and the output count are known, since the total needs both.
// Counts of 1,200 and 300 give a total of 1,500.
json::Value build_usage_object(const ResponsesEncoder& encoder) {
    if (!encoder.usage || !encoder.usage->input_tokens || !encoder.usage->output_tokens) return {};
    const events::TokenUsage& usage = *encoder.usage;
    json::Object out;
    out.reserve(7);
    out.insert_new("input_tokens", *usage.input_tokens);
    json::Object input_details;
    input_details.reserve(3);
    // A missing cache or reasoning count is written as 0, so the number alone does not tell "none"
    // from "not reported". The one-hour cache count is left out instead when it is missing.
    input_details.insert_new("cached_tokens", usage.cached_input_tokens.value_or(0));
    input_details.insert_new("cache_write_tokens", usage.cache_creation_input_tokens.value_or(0));
    if (usage.cache_creation_1h_input_tokens) {
        input_details.insert_new("cache_write_1h_tokens", *usage.cache_creation_1h_input_tokens);
    }
    out.insert_new("input_tokens_details", std::move(input_details));
    out.insert_new("output_tokens", *usage.output_tokens);
    json::Object output_details;
    output_details.insert_new("reasoning_tokens", usage.reasoning_tokens.value_or(0));
    out.insert_new("output_tokens_details", std::move(output_details));
    // Wraps like the provider's own unsigned counters would; no real count comes near.
    out.insert_new("total_tokens", *usage.input_tokens + *usage.output_tokens);
    const auto unreported = encode::list_unreported_token_details(usage);
    if (!unreported.empty()) {
        json::Array names;
        names.reserve(unreported.size());
        for (std::string_view name : unreported) names.emplace_back(name);
        out.insert_new("unreported_token_details", std::move(names));
    }
    // The two helpers below work on a json::Value, so the object is wrapped first and they extend
    // it in place. Without any tool search state the request count passed is 0.
    json::Value value(std::move(out));
    encode::insert_web_search_usage_details(value, encoder.web_search);
    encode::insert_tool_search_usage_details(value,
                                             encoder.tool_search_events ? encoder.tool_search_events->requests : 0);
    return value;
}

// Turns one output_order entry into its item by looking up the state for its kind. Null means
// there is no such state, and build_response_object drops it. Message content and reasoning
// summaries are included only when terminal is true.
json::Value render_entry(const ResponsesEncoder& encoder, const OutputOrderEntry& entry, bool terminal,
                         ItemStatus default_status) {
    const bool encrypted = encoder.envelope.include_encrypted_reasoning;
    switch (entry.kind) {
        case OrderKind::gateway_message:
        case OrderKind::provider_message: {
            const MessageKey key = entry.kind == OrderKind::gateway_message ? MessageKey::gateway_message()
                                                                            : MessageKey::provider(entry.index);
            auto it = encoder.message_items.find(key);
            if (it == encoder.message_items.end()) return {};
            // Only records stored under the "terminal" phase reach the final object; those that
            // came as deltas have already been streamed.
            return build_message_item(it->second, terminal, default_status, "terminal");
        }
        case OrderKind::tool_call: {
            auto it = encoder.tool_calls.find(entry.index);
            if (it == encoder.tool_calls.end()) return {};
            return render_tool_call_item(it->second, default_status);
        }
        case OrderKind::reasoning_item: {
            auto it = encoder.reasoning_items.find(entry.index);
            if (it == encoder.reasoning_items.end()) return {};
            return build_reasoning_item(it->second, terminal, default_status, encrypted);
        }
        case OrderKind::hosted_tool_item: {
            auto it = encoder.hosted_tool_items.find(entry.index);
            if (it == encoder.hosted_tool_items.end()) return {};
            // Returned as the provider sent it, so neither the terminal flag nor the default
            // status has any effect on a hosted item.
            return it->second.item;
        }
        case OrderKind::route_reasoning_item:
            if (!encoder.route_reasoning) return {};
            return build_reasoning_item(*encoder.route_reasoning, terminal, default_status, encrypted);
    }
    return {};
}

}  // namespace

// Renders the whole response from the encoder's state without changing it. The same function
// serves the opening and the closing events; status decides whether content and usage are filled
// in. failure_message is read only when status is "failed".
json::Value build_response_object(const ResponsesEncoder& encoder, std::string_view status,
                                  std::optional<std::string_view> failure_message) {
    const bool terminal = status != "in_progress";
    // The default is for items with no status of their own. "incomplete" and "failed" both lead to
    // incomplete, so a message cut off by a failure is not shown as completed.
    ItemStatus default_status = ItemStatus::incomplete;
    if (status == "in_progress") {
        default_status = ItemStatus::in_progress;
    } else if (status == "completed") {
        default_status = ItemStatus::completed;
    }

    json::Array output;
    output.reserve(encoder.output_order.size());
    // output_order, not the maps, sets the sequence: items of different kinds appear in the order
    // in which they took their slots.
    for (const OutputOrderEntry& entry : encoder.output_order) {
        json::Value item = render_entry(encoder, entry, terminal, default_status);
        // A function call the provider announced but never started has no item to show.
        if (!item.is_null()) output.push_back(std::move(item));
    }

    json::Object response;
    response.reserve(21);
    response.insert_new("id", encoder.response_id);
    response.insert_new("object", "response");
    response.insert_new("created_at", encoder.created_at);
    response.insert_new("completed_at", status == "completed" ? json::Value(encoder.created_at) : json::Value());
    response.insert_new("status", status);
    // The error member is present for every status and null unless the response failed. A caller
    // that gives no message gets the general text.
    if (status == "failed") {
        json::Object error;
        error.reserve(2);
        error.insert_new("code", "server_error");
        error.insert_new("message", failure_message.value_or("Gateway stream failed."));
        response.insert_new("error", std::move(error));
    } else {
        response.insert_new("error", json::Value());
    }
    if (status == "incomplete") {
        json::Object details;
        details.insert_new("reason", "max_output_tokens");
        response.insert_new("incomplete_details", std::move(details));
    } else {
        response.insert_new("incomplete_details", json::Value());
    }
    response.insert_new("instructions", json::Value());
    response.insert_new("metadata", encoder.envelope.metadata);
    response.insert_new("model", encoder.model);
    response.insert_new("output", std::move(output));
    response.insert_new("parallel_tool_calls", encoder.envelope.parallel_tool_calls);
    response.insert_new("temperature", encoder.envelope.temperature);
    response.insert_new("top_p", encoder.envelope.top_p);
    response.insert_new("reasoning", encoder.envelope.reasoning);
    response.insert_new("tool_choice", encoder.envelope.tool_choice);
    response.insert_new("tools", encoder.envelope.tools);
    response.insert_new("max_output_tokens", encoder.envelope.max_output_tokens);
    response.insert_new("previous_response_id", encoder.envelope.previous_response_id);
    // Null while the response is in progress, and also at the end if the input or output count
    // never arrived.
    response.insert_new("usage", terminal ? build_usage_object(encoder) : json::Value());
    // Unlike the members above, which are sent as null when they have no value, this one is left
    // out when no parameter was ignored.
    if (!encoder.envelope.ignored_parameters.empty()) {
        json::Array ignored;
        ignored.reserve(encoder.envelope.ignored_parameters.size());
        for (const std::string& name : encoder.envelope.ignored_parameters) ignored.emplace_back(name);
        response.insert_new("x-corvane-ignored-parameters", std::move(ignored));
    }
    return response;
}

}  // namespace cvn::encode_responses
