// Closing message items and the terminal step of the Responses encoder.
#include "encode_responses/close.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "encode_responses/output.hpp"
#include "encode_responses/route_reasoning.hpp"
#include "web_search.hpp"

namespace cvn::encode_responses {

// ---------------------------------------------------------------------------------------------
// Gateway web-search citations

std::vector<json::Value> build_gateway_citations(std::string_view text,
                                                 const std::vector<records::WebSearchSource>& sources) {
    return web_search::build_web_search_annotations(text, sources, true);
}

// ---------------------------------------------------------------------------------------------
// Closing a message

void close_message_item(ResponsesEncoder& encoder, MessageKey key, ItemStatus status) {
    auto it = encoder.message_items.find(key);
    // Closing an unknown or already closed message does nothing. The terminal step relies on this
    // when it walks over messages that were completed earlier in the stream.
    if (it == encoder.message_items.end() || it->second.completed) return;
    MessageItemState& message = it->second;
    message.completed = true;
    // The given status fills in a missing or in-progress one. A message that already holds a final
    // status, such as incomplete, keeps it.
    if (!message.status || *message.status == ItemStatus::in_progress) message.status = status;

    // Marks where new citations begin. With two annotations present and three citations added, the
    // loop below announces indexes 2, 3 and 4 and does not repeat 0 and 1.
    std::size_t old_count = message.annotations.size();
    // Citations are computed from the full text, so they have to wait until the message closes.
    // Provider messages are left out, even when a gateway search ran.
    if (encoder.web_search && key.gateway) {
        for (json::Value& citation : build_gateway_citations(message.text, encoder.web_search->results)) {
            message.annotations.push_back(std::move(citation));
        }
    }
    // Built after the citations are added, so that the item can include them, and held back until
    // the part frames have been written.
    const json::Value item = build_message_item(message, true, status, "item_done");
    const json::Value* text_records = nullptr;
    const json::Value* part_records = nullptr;
    // Content index 0 is the text part whenever there is one. The pointers refer to records inside
    // the message, so its probabilities must not change before the frames below are written.
    if (auto content = message.probabilities.find(0); content != message.probabilities.end()) {
        if (auto r = content->second.find("text_done"); r != content->second.end()) text_records = &r->second;
        if (auto r = content->second.find("content_part_done"); r != content->second.end()) part_records = &r->second;
    }

    if (message.text_part_open) {
        // New annotations go out before the text and its part are declared done, so a client has
        // received them when the part closes.
        for (std::size_t i = old_count; i < message.annotations.size(); ++i) {
            FrameWriter(encoder, "response.output_text.annotation.added")
                .string("item_id", message.item_id)
                .u64("output_index", message.position)
                .u64("content_index", 0)
                .u64("annotation_index", i)
                .value("annotation", message.annotations[i])
                .finish();
        }
        FrameWriter done(encoder, "response.output_text.done");
        done.string("item_id", message.item_id)
            .u64("output_index", message.position)
            .u64("content_index", 0)
            .string("text", message.text);
        // This frame carries "logprobs" in both cases, as an empty array when there are no
        // records. The content part below leaves the member out instead.
        if (text_records) {
            done.value("logprobs", *text_records);
        } else {
            done.raw("logprobs", "[]");
        }
        done.finish();

        json::Object part;
        part.reserve(4);
        part.insert_new("type", "output_text");
        part.insert_new("text", message.text);
        // Copies the list, because the message keeps its own annotations after it is closed.
        part.insert_new("annotations", json::Array(message.annotations));
        if (part_records) part.insert_new("logprobs", *part_records);
        FrameWriter(encoder, "response.content_part.done")
            .string("item_id", message.item_id)
            .u64("output_index", message.position)
            .u64("content_index", 0)
            .value("part", json::Value(std::move(part)))
            .finish();
    }
    if (message.refusal_part_open) {
        // A refusal comes second when the message also has text, so its index is 1, and 0 when it
        // stands alone. text_part_open is not reset above, so it still tells whether there was a
        // text part.
        const std::uint64_t content_index = message.text_part_open ? 1 : 0;
        FrameWriter(encoder, "response.refusal.done")
            .string("item_id", message.item_id)
            .u64("output_index", message.position)
            .u64("content_index", content_index)
            .string("refusal", message.refusal)
            .finish();
        json::Object part;
        part.reserve(2);
        part.insert_new("type", "refusal");
        part.insert_new("refusal", message.refusal);
        FrameWriter(encoder, "response.content_part.done")
            .string("item_id", message.item_id)
            .u64("output_index", message.position)
            .u64("content_index", content_index)
            .value("part", json::Value(std::move(part)))
            .finish();
    }
    // Written last, after the frames of the parts, since it closes the item that holds them.
    FrameWriter(encoder, "response.output_item.done")
        .u64("output_index", message.position)
        .value("item", item)
        .finish();
}

// ---------------------------------------------------------------------------------------------
// The terminal step

Status finish_responses_stream(ResponsesEncoder& encoder, std::string_view status, const records::Failure* failure) {
    // Every terminal that reads as completed (stop sequence and paused turn too) needs the seal.
    if (status == "completed" && !encoder.tool_calls.empty() && encoder.route_reasoning) {
        // Tested before an item is closed or the encoder is marked as terminated, so a refusal
        // here leaves both as they were.
        if (!encoder.reasoning_carrier) {
            return std::unexpected(
                invalid_stream("Responses Fireworks reasoning was not sealed by gateway authority."));
        }
        // The carrier is required even when the client did not ask for encrypted reasoning. This
        // setting decides whether it is placed on the item, and it must happen before the loop
        // closes that item.
        if (encoder.envelope.include_encrypted_reasoning) {
            encoder.route_reasoning->encrypted_content = *encoder.reasoning_carrier;
        }
    }
    // A failed response has no separate item status, so its unfinished items are marked
    // incomplete, as for an incomplete one.
    const ItemStatus item_status = status == "completed" ? ItemStatus::completed : ItemStatus::incomplete;
    // Closing never registers items, so the order can be walked in place by position.
    for (std::size_t i = 0; i < encoder.output_order.size(); ++i) {
        const OutputOrderEntry entry = encoder.output_order[i];
        // Tells whether the index is registered among the provider's items. If a response ends
        // incomplete with a tool call still open, an announced call closes as incomplete and an
        // unannounced one as completed.
        const bool announced = encoder.provider_items.contains(entry.index);
        switch (entry.kind) {
            case OrderKind::gateway_message:
                // The gateway message closes as completed even when the response is incomplete or
                // failed, while provider messages follow the outcome.
                close_message_item(encoder, MessageKey::gateway_message(), ItemStatus::completed);
                break;
            case OrderKind::provider_message:
                close_message_item(encoder, MessageKey::provider(entry.index), item_status);
                break;
            case OrderKind::tool_call:
                // A call that was completed during the stream is skipped, which avoids a second
                // closing for the same item.
                if (auto call = encoder.tool_calls.find(entry.index);
                    call != encoder.tool_calls.end() && !call->second.completed) {
                    finish_tool_call_item(encoder, entry.index, announced ? item_status : ItemStatus::completed);
                }
                break;
            case OrderKind::reasoning_item:
                finish_reasoning_item(encoder, entry.index, announced ? item_status : ItemStatus::completed);
                break;
            case OrderKind::hosted_tool_item:
                if (auto hosted = encoder.hosted_tool_items.find(entry.index);
                    hosted != encoder.hosted_tool_items.end() && !hosted->second.completed) {
                    // The stored item is sent as it stands, so its own status member is not
                    // adjusted to the outcome of the response.
                    hosted->second.completed = true;
                    FrameWriter(encoder, "response.output_item.done")
                        .u64("output_index", hosted->second.position)
                        .value("item", hosted->second.item)
                        .finish();
                }
                break;
            case OrderKind::route_reasoning_item: close_route_reasoning(encoder, item_status); break;
        }
    }
    // From here on dispatch refuses further events. The response object is built after the loop,
    // so it reflects the items in their closed state.
    encoder.terminated = true;
    std::optional<std::string_view> message;
    // Of the failure, just its safe message is passed on to the response object.
    if (failure) message = failure->safe_message;
    const json::Value response = build_response_object(encoder, status, message);
    // The status doubles as the end of the event name: "incomplete" gives "response.incomplete". A
    // new status value would therefore also create a new event name.
    std::string event_name = "response.";
    event_name += status;
    FrameWriter(encoder, event_name).value("response", response).finish();
    return {};
}

}  // namespace cvn::encode_responses
