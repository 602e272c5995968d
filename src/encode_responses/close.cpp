// Closing message items and the terminal step of the Responses encoder.
#include "encode_responses/close.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "encode_responses/output.hpp"
#include "encode_responses/route_reasoning.hpp"

namespace cvn::encode_responses {

// ---------------------------------------------------------------------------------------------
// Gateway web-search citations

namespace {

struct Citation {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    const records::WebSearchSource* source = nullptr;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// 1 to 999 written in decimal digits, else 0.
unsigned read_reference(std::string_view piece) {
    if (piece.empty()) return 0;
    unsigned n = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > 999) return 0;
    }
    return n;
}

}  // namespace

std::vector<json::Value> build_gateway_citations(std::string_view text,
                                                 const std::vector<records::WebSearchSource>& sources) {
    // Positions count characters, not bytes.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    auto char_index = [&](std::size_t byte) -> std::uint64_t {
        return static_cast<std::uint64_t>(std::lower_bound(starts.begin(), starts.end(), byte) - starts.begin());
    };

    std::vector<Citation> found;
    for (const records::WebSearchSource& source : sources) {
        if (source.url.empty()) continue;
        for (std::size_t at = text.find(source.url); at != std::string_view::npos;
             at = text.find(source.url, at + source.url.size())) {
            found.push_back({char_index(at), char_index(at + source.url.size()), &source});
        }
    }
    std::size_t from = 0;
    while (true) {
        const std::size_t open = text.find('[', from);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) break;
        const std::string_view inner = text.substr(open + 1, close - open - 1);
        const bool marker = !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
            return c == ' ' || c == ',' || (c >= '0' && c <= '9');
        });
        if (!marker) {
            from = open + 1;
            continue;
        }
        bool any_reference = false;
        std::size_t piece_start = 0;
        while (piece_start <= inner.size()) {
            std::size_t comma = inner.find(',', piece_start);
            if (comma == std::string_view::npos) comma = inner.size();
            const unsigned n = read_reference(trim(inner.substr(piece_start, comma - piece_start)));
            if (n != 0) {
                any_reference = true;
                if (n <= sources.size() && !sources[n - 1].url.empty()) {
                    found.push_back({char_index(open), char_index(close + 1), &sources[n - 1]});
                }
            }
            piece_start = comma + 1;
        }
        from = any_reference ? close + 1 : open + 1;
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Citation& a, const Citation& b) { return a.start < b.start; });

    std::vector<json::Value> out;
    out.reserve(found.size());
    for (const Citation& citation : found) {
        json::Object annotation;
        annotation.reserve(5);
        annotation.insert_new("type", "url_citation");
        annotation.insert_new("url", citation.source->url);
        annotation.insert_new("title", citation.source->title);
        annotation.insert_new("start_index", citation.start);
        annotation.insert_new("end_index", citation.end);
        out.emplace_back(std::move(annotation));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Closing a message

void close_message_item(ResponsesEncoder& encoder, MessageKey key, ItemStatus status) {
    auto it = encoder.message_items.find(key);
    if (it == encoder.message_items.end() || it->second.completed) return;
    MessageItemState& message = it->second;
    message.completed = true;
    if (!message.status || *message.status == ItemStatus::in_progress) message.status = status;

    std::size_t old_count = message.annotations.size();
    if (encoder.web_search && key.gateway) {
        for (json::Value& citation : build_gateway_citations(message.text, encoder.web_search->results)) {
            message.annotations.push_back(std::move(citation));
        }
    }
    const json::Value item = build_message_item(message, true, status, "item_done");
    const json::Value* text_records = nullptr;
    const json::Value* part_records = nullptr;
    if (auto content = message.probabilities.find(0); content != message.probabilities.end()) {
        if (auto r = content->second.find("text_done"); r != content->second.end()) text_records = &r->second;
        if (auto r = content->second.find("content_part_done"); r != content->second.end()) part_records = &r->second;
    }

    if (message.text_part_open) {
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
        if (!encoder.reasoning_carrier) {
            return std::unexpected(
                invalid_stream("Responses Fireworks reasoning was not sealed by gateway authority."));
        }
        if (encoder.envelope.include_encrypted_reasoning) {
            encoder.route_reasoning->encrypted_content = *encoder.reasoning_carrier;
        }
    }
    const ItemStatus item_status = status == "completed" ? ItemStatus::completed : ItemStatus::incomplete;
    // Closing never registers items, so the order can be walked in place by position.
    for (std::size_t i = 0; i < encoder.output_order.size(); ++i) {
        const OutputOrderEntry entry = encoder.output_order[i];
        const bool announced = encoder.provider_items.contains(entry.index);
        switch (entry.kind) {
            case OrderKind::gateway_message:
                close_message_item(encoder, MessageKey::gateway_message(), ItemStatus::completed);
                break;
            case OrderKind::provider_message:
                close_message_item(encoder, MessageKey::provider(entry.index), item_status);
                break;
            case OrderKind::tool_call:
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
    encoder.terminated = true;
    std::optional<std::string_view> message;
    if (failure) message = failure->safe_message;
    const json::Value response = build_response_object(encoder, status, message);
    std::string event_name = "response.";
    event_name += status;
    FrameWriter(encoder, event_name).value("response", response).finish();
    return {};
}

}  // namespace cvn::encode_responses
