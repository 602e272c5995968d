// Provider output items: the registry of announced items and the events that open, complete
// and annotate them.
#include "encode_responses/provider.hpp"

#include <utility>

#include "encode_responses/close.hpp"
#include "encode_responses/output.hpp"
#include "json/reader.hpp"

namespace cvn::encode_responses {

namespace {

// Checks the provider's item events against a registry keyed by the provider's output index and
// turns accepted ones into client frames. A start adds the registry entry and a slot in
// output_order; for messages and reasoning it also creates the item state and writes the added
// frame. A completion must match the registered kind and id, and then hands closing to
// close_message_item or finish_reasoning_item. Encrypted reasoning and annotations go through the
// ensure functions, so they need no earlier start. A broken rule is returned as an invalid_stream
// error.
constexpr std::string_view kStartedTwice = "Responses provider output-item index was started twice.";
constexpr std::string_view kPhaseOnNonMessage = "Responses provider attached a message phase to a non-message item.";

// Content events (deltas, summaries, annotations, encrypted reasoning, tool-call starts) may
// open an item before the provider announces it. A late announcement would open a second item
// under the same key and orphan the first one's text, so it is refused.
bool already_opened(const ResponsesEncoder& encoder, OutputItemKind kind, std::uint32_t index) {
    switch (kind) {
        case OutputItemKind::message: return encoder.message_items.contains(MessageKey::provider(index));
        case OutputItemKind::reasoning: return encoder.reasoning_items.contains(index);
        // Both call kinds live in tool_calls, so a function call and a custom call collide when
        // they use the same index.
        case OutputItemKind::function_call:
        case OutputItemKind::custom_tool_call: return encoder.tool_calls.contains(index);
    }
    return false;
}

}  // namespace

// Has two paths: a known index can only confirm an inferred entry, while a new index is validated,
// registered and opened. The validation comes before the first change to the encoder, so a refused
// start leaves no entry or frame behind.
Status start_provider_output_item(ResponsesEncoder& encoder, const events::ProviderOutputItemStarted& event) {
    if (auto found = encoder.provider_items.find(event.output_index); found != encoder.provider_items.end()) {
        ProviderOutputItem& entry = found->second;
        // Only an inferred entry may be started again, and only with the same kind and id. Line by
        // line confirmation clears the inferred flag, so a second announcement for the index ends
        // here.
        if (!entry.inferred || entry.item_type != event.item_type || entry.item_id != event.item_id) {
            return std::unexpected(invalid_stream(kStartedTwice));
        }
        // Confirmation updates a message that is already open, so an entry without one cannot be
        // confirmed.
        auto message = encoder.message_items.find(MessageKey::provider(event.output_index));
        if (message == encoder.message_items.end()) {
            return std::unexpected(invalid_stream("Responses inferred message is missing"));
        }
        if (message->second.completed) return std::unexpected(invalid_stream(kStartedTwice));
        // The entry keeps its position and no second added frame is written, because the message
        // already has its place in the output.
        entry.inferred = false;
        // Status and phase are written to both records: completion compares its phase with the
        // registry entry, while the message state is what gets rendered. An absent value leaves
        // the earlier one in place.
        if (event.status) {
            entry.status = event.status;
            message->second.status = event.status;
        }
        if (event.phase) {
            entry.phase = event.phase;
            message->second.phase = event.phase;
        }
        return {};
    }
    const bool needs_id = event.item_type == OutputItemKind::message || event.item_type == OutputItemKind::reasoning;
    // Messages are tested for an id before the phase rule, so the later needs_id test can only
    // fail for reasoning items. Tool calls may come without an id.
    if (event.item_type == OutputItemKind::message && !event.item_id) {
        return std::unexpected(invalid_stream("Responses provider output item omitted its required item ID."));
    }
    if (event.item_type != OutputItemKind::message && event.phase) {
        return std::unexpected(invalid_stream(kPhaseOnNonMessage));
    }
    if (needs_id && !event.item_id) {
        return std::unexpected(invalid_stream("Responses provider output item omitted its required item ID."));
    }
    // The registry has no entry at this point, but a content event may still have opened the item,
    // so the item maps are checked too.
    if (already_opened(encoder, event.item_type, event.output_index))
        return std::unexpected(invalid_stream(kStartedTwice));

    // The client's output_index is the slot this item will take in output_order, not the
    // provider's index. It must be read before the push: with three entries registered, position
    // is 3 and the new entry lands in slot 3, even if the provider called it 7.
    const std::uint64_t position = encoder.output_order.size();
    encoder.provider_items.emplace(event.output_index, ProviderOutputItem{event.item_type, event.item_id, position,
                                                                          false, event.status, event.phase});
    switch (event.item_type) {
        // A tool call only reserves its place in the order here; no call state is created and no
        // frame is written.
        case OutputItemKind::function_call:
        case OutputItemKind::custom_tool_call:
            encoder.output_order.push_back({OrderKind::tool_call, event.output_index});
            break;
        case OutputItemKind::reasoning: {
            ReasoningItemState state;
            state.item_id = *event.item_id;
            state.position = position;
            state.status = event.status;
            // The frame is rendered from state before the move below empties it.
            FrameWriter(encoder, "response.output_item.added")
                .u64("output_index", position)
                .value("item", build_reasoning_item(state, false, ItemStatus::in_progress, false))
                .finish();
            // The map key is the provider's index, while the client's index travels inside the
            // state as position.
            encoder.reasoning_items.emplace(event.output_index, std::move(state));
            encoder.output_order.push_back({OrderKind::reasoning_item, event.output_index});
            break;
        }
        case OutputItemKind::message: {
            MessageItemState state;
            state.item_id = *event.item_id;
            state.position = position;
            state.status = event.status;
            state.phase = event.phase;
            // Rendered before the state is moved into the map, since the frame is written only
            // afterwards.
            const json::Value opening = build_message_item(state, false, ItemStatus::in_progress, {});
            encoder.message_items.emplace(MessageKey::provider(event.output_index), std::move(state));
            encoder.output_order.push_back({OrderKind::provider_message, event.output_index});
            FrameWriter(encoder, "response.output_item.added")
                .u64("output_index", position)
                .value("item", opening)
                .finish();
            break;
        }
    }
    return {};
}

// The registry entry is neither removed nor marked here. A repeated completion of a message or
// reasoning item is caught by the completed flag of the item state instead.
Status complete_provider_output_item(ResponsesEncoder& encoder, const events::ProviderOutputItemCompleted& event) {
    auto found = encoder.provider_items.find(event.output_index);
    if (found == encoder.provider_items.end()) {
        return std::unexpected(invalid_stream("Responses output item completed before its start."));
    }
    const ProviderOutputItem& entry = found->second;
    // The id must match as well as the kind. An item announced without an id and completed with
    // one is refused too.
    if (entry.item_type != event.item_type || entry.item_id != event.item_id) {
        return std::unexpected(invalid_stream("Responses output item changed provider identity at completion."));
    }
    if (event.item_type != OutputItemKind::message && event.phase) {
        return std::unexpected(invalid_stream(kPhaseOnNonMessage));
    }
    // Only two differing phases conflict. A phase first given at completion is accepted, and a
    // completion without one keeps the phase from the start.
    if (event.phase && entry.phase && *entry.phase != *event.phase) {
        return std::unexpected(invalid_stream("Responses assistant message changed phase at completion."));
    }
    // A missing status closes the item as completed. The item's own status field is changed below
    // only when the event carries one, so this default is passed on but not stored here.
    const ItemStatus close_status = event.status.value_or(ItemStatus::completed);
    switch (event.item_type) {
        case OutputItemKind::function_call:
        case OutputItemKind::custom_tool_call:
            // Records the status on an open call and writes no frame. Without a status or an open
            // call, the event is accepted and changes nothing.
            if (auto call = encoder.tool_calls.find(event.output_index);
                call != encoder.tool_calls.end() && event.status) {
                call->second.status = event.status;
            }
            return {};
        case OutputItemKind::reasoning: {
            auto item = encoder.reasoning_items.find(event.output_index);
            if (item == encoder.reasoning_items.end()) {
                return std::unexpected(invalid_stream("Responses reasoning completed before its start."));
            }
            // finish_reasoning_item does nothing for a finished item, so a second completion has
            // to be reported here or it would pass unnoticed.
            if (item->second.completed)
                return std::unexpected(invalid_stream("Responses reasoning item completed twice."));
            if (event.status) item->second.status = event.status;
            finish_reasoning_item(encoder, event.output_index, close_status);
            return {};
        }
        case OutputItemKind::message: {
            auto message = encoder.message_items.find(MessageKey::provider(event.output_index));
            if (message == encoder.message_items.end()) {
                return std::unexpected(invalid_stream("Responses message completed before its start."));
            }
            if (message->second.completed)
                return std::unexpected(invalid_stream("Responses message item completed twice."));
            // Status and phase are stored before the close, so the message already holds its final
            // values when close_message_item looks it up by key.
            if (event.status) message->second.status = event.status;
            if (event.phase) message->second.phase = event.phase;
            close_message_item(encoder, MessageKey::provider(event.output_index), close_status);
            return {};
        }
    }
    return {};
}

// Stores the content on the item, opening it if needed, and writes no frame of its own. A later
// value replaces an earlier one.
Status store_encrypted_reasoning(ResponsesEncoder& encoder, const events::EncryptedReasoning& event) {
    auto opened = ensure_reasoning_item(encoder, event.output_index, event.item_id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if ((*opened)->completed) {
        return std::unexpected(invalid_stream("Responses encrypted reasoning arrived after item completion."));
    }
    (*opened)->encrypted_content = event.encrypted_content;
    return {};
}

// The annotation is stored only after it has parsed and the message has proved open and free of a
// refusal part. The frames follow, part first and annotation second.
Status add_text_annotation(ResponsesEncoder& encoder, const events::ProviderTextAnnotation& event) {
    auto opened = ensure_message_item(encoder, MessageKey::provider(event.output_index), event.item_id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    MessageItemState& message = **opened;
    auto annotation = json::parse_json_value(event.annotation);
    if (!annotation) return std::unexpected(invalid_stream("Responses text annotation is not valid JSON."));
    if (message.completed)
        return std::unexpected(invalid_stream("Responses annotation arrived after message completion."));
    // Annotations are always written for content index 0 as part of an output_text part, which an
    // open refusal part rules out.
    if (message.refusal_part_open) {
        return std::unexpected(invalid_stream("Responses annotation cannot attach to a refusal part."));
    }
    message.annotations.push_back(std::move(*annotation));
    // Taken after the push, so the first annotation gets index 0 and the third gets 2.
    const std::uint64_t annotation_index = message.annotations.size() - 1;
    // The exchange sets the flag and returns its old value, so the part is announced once. This
    // matters when an annotation arrives before any text: the client must see the part before an
    // annotation that points into it.
    if (!std::exchange(message.text_part_open, true)) {
        FrameWriter(encoder, "response.content_part.added")
            .string("item_id", message.item_id)
            .u64("output_index", message.position)
            .u64("content_index", 0)
            .raw("part", R"({"type":"output_text","text":"","annotations":[]})")
            .finish();
    }
    // The frame reads the stored copy, because the parsed value was moved into the vector above.
    FrameWriter(encoder, "response.output_text.annotation.added")
        .string("item_id", message.item_id)
        .u64("output_index", message.position)
        .u64("content_index", 0)
        .u64("annotation_index", annotation_index)
        .value("annotation", message.annotations.back())
        .finish();
    return {};
}

}  // namespace cvn::encode_responses
