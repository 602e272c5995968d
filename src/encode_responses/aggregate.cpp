// Non-streaming completion of a Responses answer.
#include "encode_responses/aggregate.hpp"

#include <utility>

#include "encode.hpp"
#include "encode_responses.hpp"
#include "encode_responses/route_reasoning.hpp"
#include "json/reader.hpp"

namespace cvn::encode_responses {

namespace {

// Builds the whole answer by replaying the collected events through the streaming encoder, so both
// forms share one set of rules. It first finds the last terminal event and gathers usage and tool
// names. A failed terminal returns at that point, without encoding. Otherwise a new encoder is set
// up, started and fed until it terminates, and the last terminal frame is copied out. The JSON
// text of that frame is then trimmed and parsed, and its "response" member becomes the result.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Drops trailing characters with the White_Space property (frames end in "\n\n").
std::string_view trim_trailing_white_space(std::string_view text) {
    while (!text.empty()) {
        // Steps back over UTF-8 continuation bytes, whose top bits are 10, to the lead byte of the
        // last character. For the bytes E3 80 80 it stops at E3, so n is 3 and the decoded value
        // is 0x3000, an ideographic space.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        const auto* p = reinterpret_cast<const unsigned char*>(text.data() + start);
        const std::size_t n = text.size() - start;
        if (n == 1) {
            c = p[0];
        } else if (n == 2) {
            c = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        } else if (n == 3) {
            c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        } else {
            // A longer sequence encodes a character above U+FFFF, and no White_Space character
            // lies there, so trimming can stop.
            break;
        }
        if (!is_white_space(c)) break;
        text.remove_suffix(n);
    }
    return text;
}

}  // namespace

Result<ResponsesCompletion> complete_responses_from_events(std::string_view request_id, std::string_view model,
                                                           std::int64_t created_at, ResponsesEnvelope envelope,
                                                           std::span<const events::ProviderEvent> events,
                                                           std::optional<std::string_view> reasoning_carrier,
                                                           const records::WebSearchAdmission* web_search,
                                                           const ToolSearchItems* tool_search) {
    const events::ProviderEvent* terminal = nullptr;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->is_terminal()) {
            terminal = &*it;
            break;
        }
    }
    if (!terminal) {
        return std::unexpected(build_public_error(502, "all_routes_failed",
                                                  "Provider stream ended without a terminal result.", "api_error"));
    }

    ResponsesCompletion completion;
    // Scanning from the end finds the latest report that has both counts. If there is none, usage
    // stays unset.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (const auto* usage = it->get_if<events::Usage>();
            usage && usage->usage.input_tokens && usage->usage.output_tokens) {
            completion.usage = usage->usage;
            break;
        }
    }
    for (const events::ProviderEvent& event : events) {
        if (const auto* call = event.get_if<events::ToolCallCompleted>()) {
            encode::add_distinct_name(completion.tool_names, call->call.name);
        } else if (const auto* hosted = event.get_if<events::HostedToolItemCompleted>()) {
            // Hosted items count as tools by the ending of their type: "web_search_call" is
            // recorded, "tool_search_output" is not. Client tools are recorded by their own name
            // above.
            if (hosted->item_type.size() >= 5 && hosted->item_type.ends_with("_call")) {
                encode::add_distinct_name(completion.tool_names, hosted->item_type);
            }
        }
    }
    // Usage and tool names are collected before this return, so a failed answer still reports
    // them.
    if (const auto* failed = terminal->get_if<events::Failed>()) {
        completion.failure = failed->failure;
        return completion;
    }

    ResponsesEncoder encoder = new_responses_encoder(request_id, model, created_at, std::move(envelope));
    // Both fields must be set before the start call below, which is where they are turned into
    // items.
    if (web_search) encoder.web_search = *web_search;
    if (tool_search) encoder.tool_search_events = *tool_search;
    // The carrier has to be in place before the terminal event, since a completed answer with tool
    // calls and route reasoning is refused without it.
    if (reasoning_carrier) {
        if (auto ok = assign_reasoning_carrier(encoder, *reasoning_carrier); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    if (auto started = start_responses_stream(encoder); !started) return std::unexpected(std::move(started.error()));

    // Only the last frame of the last terminal call is kept.
    std::string terminal_frame;
    bool have_terminal_frames = false;
    for (const events::ProviderEvent& event : events) {
        auto frames = encode_responses_event(encoder, event);
        if (!frames) return std::unexpected(std::move(frames.error()));
        if (event.is_terminal()) {
            have_terminal_frames = !(*frames)->empty();
            if (have_terminal_frames) {
                // Copied because the next encoder call reuses the batch. The last frame is the
                // right one since the terminal step writes the response object after closing the
                // items.
                terminal_frame.assign((**frames)[(*frames)->size() - 1]);
            } else {
                terminal_frame.clear();
            }
        }
        // Events after the terminal would be refused by the encoder and turn a finished answer
        // into an error, so the replay stops here.
        if (encoder.terminated) break;
    }
    if (!have_terminal_frames) {
        return std::unexpected(build_public_error(502, "all_routes_failed",
                                                  "Responses encoding produced no terminal result.", "api_error"));
    }

    std::string_view data;
    // The offset 6 is the length of "data: ". If the marker is missing, data stays empty and the
    // parse below fails with an internal error.
    if (const std::size_t at = terminal_frame.find("data: "); at != std::string::npos) {
        data = std::string_view(terminal_frame).substr(at + 6);
    }
    auto parsed = json::parse_json_value(trim_trailing_white_space(data));
    if (!parsed) return std::unexpected(build_internal_public_error());
    json::Value* response = parsed->find("response");
    if (!response) return std::unexpected(build_internal_public_error());
    completion.response = std::move(*response);
    completion.incomplete = terminal->get_if<events::Incomplete>() != nullptr;
    return completion;
}

}  // namespace cvn::encode_responses
