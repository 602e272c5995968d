// Route reasoning and plain reasoning text items.
#include "encode_responses/route_reasoning.hpp"

#include <string>

#include "encode.hpp"
#include "encode_responses/output.hpp"

namespace cvn::encode_responses {

// Turns bare reasoning text into synthetic reasoning items. Route reasoning fills one item per
// response: the first call fixes the route digest, opens the item even if the text is empty or
// hidden, and later calls with another digest fail. Plain text instead gets an index for each run
// and goes through append_reasoning_summary. close_route_reasoning ends the route item, and the
// carrier slot can be filled once while the stream is open.
Status append_route_reasoning(ResponsesEncoder& encoder, std::string_view route_sha256, std::string_view text) {
    if (encoder.reasoning_route_digest) {
        if (*encoder.reasoning_route_digest != route_sha256) {
            return std::unexpected(invalid_stream("Responses Fireworks reasoning changed provider route."));
        }
    } else {
        encoder.reasoning_route_digest = std::string(route_sha256);
    }
    if (!encoder.route_reasoning) {
        ReasoningItemState state;
        std::string seed = encoder.response_id;
        seed += ":fireworks";
        state.item_id = encode::derive_prefixed_id("rs", seed);
        // Read before the push below, so it equals the slot the item takes in output_order.
        state.position = encoder.output_order.size();
        state.status = ItemStatus::in_progress;
        FrameWriter(encoder, "response.output_item.added")
            .u64("output_index", state.position)
            .value("item", build_reasoning_item(state, false, ItemStatus::in_progress, false))
            .finish();
        encoder.route_reasoning = std::move(state);
        // The index is a plain 0 because there is at most one such item and its kind alone
        // identifies it.
        encoder.output_order.push_back({OrderKind::route_reasoning_item, 0});
    }
    const ResponsesEnvelope& envelope = encoder.envelope;
    // Text the client may not see is dropped, not kept for later: it never reaches summary_parts,
    // so the done events cannot reveal it.
    if (text.empty() || !(envelope.route_reasoning_exposed || envelope.reasoning_visible)) return {};
    ReasoningItemState& item = *encoder.route_reasoning;
    // All text goes into summary part 0. try_emplace reports whether the part is new, so its added
    // frame is written once, ahead of the first delta.
    auto [part, is_new] = item.summary_parts.try_emplace(0);
    part->second += text;
    if (is_new) {
        FrameWriter(encoder, "response.reasoning_summary_part.added")
            .string("item_id", item.item_id)
            .u64("output_index", item.position)
            .u64("summary_index", 0)
            .raw("part", R"({"type":"summary_text","text":""})")
            .finish();
    }
    FrameWriter(encoder, "response.reasoning_summary_text.delta")
        .string("item_id", item.item_id)
        .u64("output_index", item.position)
        .u64("summary_index", 0)
        .string("delta", text)
        .finish();
    return {};
}

Status append_reasoning_text(ResponsesEncoder& encoder, std::string_view text) {
    // Returns before the index is touched, so empty or hidden text neither starts nor splits a
    // run.
    if (text.empty() || !encoder.envelope.reasoning_visible) return {};
    std::uint32_t index = kFirstReasoningTextIndex;
    if (encoder.last_reasoning_text_index) {
        const std::uint32_t last = *encoder.last_reasoning_text_index;
        // A run continues only while its item is still the last one registered. Otherwise the
        // index steps down: the first run uses 0xFFFFFFFE, and after a tool call is registered the
        // next uses 0xFFFFFFFD. Counting down from the top keeps these keys away from low provider
        // indexes in the same map.
        const bool run_continues = !encoder.output_order.empty() &&
                                   encoder.output_order.back() == OutputOrderEntry{OrderKind::reasoning_item, last};
        index = run_continues ? last : last - 1;
    }
    encoder.last_reasoning_text_index = index;
    // The index is part of the seed, so deltas of one run derive their id from the same seed and a
    // new run uses a different one.
    std::string seed = encoder.response_id;
    seed += ":reasoning:";
    seed += std::to_string(index);
    return append_reasoning_summary(encoder, index, 0, encode::derive_prefixed_id("item", seed), text);
}

Status assign_reasoning_carrier(ResponsesEncoder& encoder, std::string_view carrier) {
    if (encoder.terminated || encoder.reasoning_carrier) {
        return std::unexpected(invalid_stream("Responses reasoning carrier was assigned outside its open stream."));
    }
    encoder.reasoning_carrier = std::string(carrier);
    return {};
}

void close_route_reasoning(ResponsesEncoder& encoder, ItemStatus status) {
    // The completed flag makes a repeated close harmless, so the done events are written once.
    if (!encoder.route_reasoning || encoder.route_reasoning->completed) return;
    ReasoningItemState& item = *encoder.route_reasoning;
    // Flag and status are set before rendering, so the done events are built from the final state.
    item.completed = true;
    item.status = status;
    const json::Value rendered = build_reasoning_item(item, true, status, encoder.envelope.include_encrypted_reasoning);
    write_reasoning_item_done(encoder, item, rendered);
}

}  // namespace cvn::encode_responses
