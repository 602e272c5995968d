// Construction, start and event dispatch of the Responses encoder; the item steps live in
// encode_responses/.
#include "encode_responses.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "encode.hpp"
#include "encode_messages/hosted.hpp"
#include "encode_responses/close.hpp"
#include "encode_responses/output.hpp"
#include "encode_responses/provider.hpp"
#include "encode_responses/route_reasoning.hpp"
#include "json/writer.hpp"

namespace cvn::encode_responses {

namespace {

using events::EventKind;
using events::ProviderEvent;

// A caller creates an encoder, may set its web search and tool search fields, starts it once and
// then passes events in one at a time. The start writes two opening frames and replays the
// gateway's own items as if they were provider events, so both kinds share one path through
// dispatch. Dispatch checks the started and terminated flags, then hands the event to the step for
// its kind, which works on the encoder's state and frame batch. The two public entry points clear
// that batch, while dispatch does not, so several dispatches within one call add up to one batch.
// Terminal kinds go to finish_responses_stream, which bars further events once it succeeds.
Status dispatch(ResponsesEncoder& encoder, const ProviderEvent& event);

std::string web_search_item_json(const records::WebSearchAdmission& search, std::string_view item_id) {
    json::Object action;
    action.reserve(3);
    action.insert_new("type", "search");
    action.insert_new("query", search.query);
    // The member is absent when sources were not asked for, and is an empty array when they were
    // but no result has a URL.
    if (search.include_sources) {
        json::Array sources;
        for (const records::WebSearchSource& source : search.results) {
            // The URL is the entry's one piece of content, so a result without it would give an
            // empty source.
            if (source.url.empty()) continue;
            json::Object entry;
            entry.reserve(2);
            entry.insert_new("type", "url");
            entry.insert_new("url", source.url);
            sources.emplace_back(std::move(entry));
        }
        action.insert_new("sources", std::move(sources));
    }
    json::Object item;
    item.reserve(4);
    item.insert_new("type", "web_search_call");
    item.insert_new("id", item_id);
    item.insert_new("status", "completed");
    item.insert_new("action", std::move(action));
    return json::serialize_json_value(json::Value(std::move(item)));
}

// Builds the start and completion events for a search that has already run. Both carry the same
// finished item, so the item reads "completed" even in its start event.
std::vector<ProviderEvent> web_search_items(const records::WebSearchAdmission& search, std::string_view response_id) {
    // The seed is the response id plus a fixed suffix, which gives the item a repeatable id
    // distinct from those made with other seeds.
    std::string seed(response_id);
    seed += ":web_search";
    const std::string item_id = encode::derive_prefixed_id("wsgw", seed);
    std::string item = web_search_item_json(search, item_id);
    std::vector<ProviderEvent> out;
    out.reserve(2);
    // The first event copies the item text and the second moves it. Moving it in the first would
    // leave the completion without its content.
    out.emplace_back(events::HostedToolItemStarted{kGatewayWebSearchIndex, item_id, "web_search_call", item});
    out.emplace_back(
        events::HostedToolItemCompleted{kGatewayWebSearchIndex, item_id, "web_search_call", std::move(item)});
    return out;
}

Status start_gateway_web_search(ResponsesEncoder& encoder) {
    // Reads web_search without a check, so the caller must have found it set. The first refused
    // event ends the replay.
    for (const ProviderEvent& event : web_search_items(*encoder.web_search, encoder.response_id)) {
        if (auto ok = dispatch(encoder, event); !ok) return ok;
    }
    return {};
}

// Thinking events are addressed by index, so an item id is derived from the response id and that
// index. Index 2 adds ":thinking:2" to the seed, and repeated deltas for it arrive at the same id.
std::string thinking_item_id(const ResponsesEncoder& encoder, std::uint32_t index) {
    std::string seed = encoder.response_id;
    seed += ":thinking:";
    seed += std::to_string(index);
    return encode::derive_prefixed_id("rs", seed);
}

// Routes one event to the step for its kind. Steps append to encoder.frames, and some kinds change
// state or are accepted without writing a frame here. The two state checks come first, so a
// refused event does not touch the items.
Status dispatch(ResponsesEncoder& encoder, const ProviderEvent& event) {
    if (!encoder.started)
        return std::unexpected(invalid_stream("Responses stream must be started before provider events."));
    if (encoder.terminated)
        return std::unexpected(invalid_stream("Responses stream received an event after its terminal."));
    const auto& data = event.data;
    switch (event.kind()) {
        // These kinds produce no frames here and do not fail the stream, unlike the kinds below
        // that are refused outright.
        case EventKind::gemini_thought_part:
        case EventKind::thinking_signature:
        case EventKind::redacted_thinking:
        case EventKind::text_block_started:
        case EventKind::citation_delta:
        case EventKind::safeguard_results: return {};
        // Text without a provider output index goes to the single gateway message, with an empty
        // item id. The boolean selects the text part when true and the refusal part when false.
        case EventKind::text_delta:
            return append_message_delta(encoder, MessageKey::gateway_message(), {}, true,
                                        std::get<events::TextDelta>(data).text);
        case EventKind::image:
            return std::unexpected(
                invalid_stream("Generated image output requires Chat Completions or the Images API."));
        case EventKind::refusal_delta:
            return append_message_delta(encoder, MessageKey::gateway_message(), {}, false,
                                        std::get<events::RefusalDelta>(data).text);
        case EventKind::choice_logprobs_delta:
            return std::unexpected(invalid_stream("Chat token probabilities cannot be projected on this surface."));
        // Provider text carries its own output index and item id, so separate indexes keep
        // separate messages instead of joining the gateway one.
        case EventKind::provider_text_delta: {
            const auto& delta = std::get<events::ProviderTextDelta>(data);
            return append_message_delta(encoder, MessageKey::provider(delta.output_index), delta.item_id, true,
                                        delta.text);
        }
        case EventKind::provider_responses_logprobs:
            return append_probability_records(encoder, std::get<events::ProviderResponsesLogprobs>(data));
        case EventKind::provider_refusal_delta: {
            const auto& delta = std::get<events::ProviderRefusalDelta>(data);
            return append_message_delta(encoder, MessageKey::provider(delta.output_index), delta.item_id, false,
                                        delta.text);
        }
        case EventKind::provider_output_item_started:
            return start_provider_output_item(encoder, std::get<events::ProviderOutputItemStarted>(data));
        case EventKind::provider_output_item_completed:
            return complete_provider_output_item(encoder, std::get<events::ProviderOutputItemCompleted>(data));
        case EventKind::reasoning_summary_delta: {
            // Hidden summaries are dropped before an item is touched, so this event does not open
            // a reasoning item. Thinking deltas below follow the same rule.
            if (encoder.envelope.reasoning_hidden) return {};
            const auto& delta = std::get<events::ReasoningSummaryDelta>(data);
            return append_reasoning_summary(encoder, delta.output_index, delta.summary_index, delta.item_id,
                                            delta.text);
        }
        case EventKind::thinking_delta: {
            if (encoder.envelope.reasoning_hidden) return {};
            const auto& delta = std::get<events::ThinkingDelta>(data);
            // The summary index is fixed at 0, so the deltas of one thinking index are sent to a
            // single summary part.
            return append_reasoning_summary(encoder, delta.index, 0, thinking_item_id(encoder, delta.index),
                                            delta.text);
        }
        case EventKind::encrypted_reasoning:
            return store_encrypted_reasoning(encoder, std::get<events::EncryptedReasoning>(data));
        case EventKind::reasoning_text_delta:
            return append_reasoning_text(encoder, std::get<events::ReasoningTextDelta>(data).text);
        case EventKind::reasoning_content_delta: {
            const auto& delta = std::get<events::ReasoningContentDelta>(data);
            return append_route_reasoning(encoder, delta.route_sha256, delta.text);
        }
        case EventKind::tool_call_started:
            return start_tool_call_item(encoder, std::get<events::ToolCallStarted>(data));
        case EventKind::tool_arguments_delta: {
            const auto& delta = std::get<events::ToolArgumentsDelta>(data);
            return append_tool_call_input(encoder, delta.index, delta.text);
        }
        case EventKind::tool_call_completed: {
            const auto& completed = std::get<events::ToolCallCompleted>(data);
            return complete_tool_call_item(encoder, completed.index, completed.call);
        }
        // A provider server tool ends in an error here, while hosted tool items have their own
        // steps below.
        case EventKind::server_tool_use_started:
        case EventKind::server_tool_arguments_delta:
        case EventKind::server_tool_use_completed:
        case EventKind::server_tool_result:
            return std::unexpected(invalid_stream("Responses cannot represent a provider server tool."));
        case EventKind::hosted_tool_item_started: {
            const auto& started = std::get<events::HostedToolItemStarted>(data);
            return start_hosted_tool_item(encoder, started.output_index, started.item);
        }
        case EventKind::hosted_tool_item_progress: {
            const auto& progress = std::get<events::HostedToolItemProgress>(data);
            return relay_hosted_tool_progress(encoder, progress.output_index, progress.event_type, progress.payload);
        }
        case EventKind::hosted_tool_item_completed: {
            const auto& completed = std::get<events::HostedToolItemCompleted>(data);
            return complete_hosted_tool_item(encoder, completed.output_index, completed.item);
        }
        case EventKind::provider_text_annotation:
            return add_text_annotation(encoder, std::get<events::ProviderTextAnnotation>(data));
        case EventKind::usage: {
            const auto& usage = std::get<events::Usage>(data).usage;
            // A report lacking either count leaves the stored usage as it was, and a later full
            // report replaces an earlier one. The non-streamed path picks usage by the same rule.
            if (usage.input_tokens && usage.output_tokens) encoder.usage = usage;
            return {};
        }
        // A stop sequence and a paused turn both finish as "completed", so they also face the
        // sealing check in finish_responses_stream.
        case EventKind::completed:
        case EventKind::completed_at_stop_sequence:
        case EventKind::paused_turn: return finish_responses_stream(encoder, "completed", nullptr);
        case EventKind::incomplete: return finish_responses_stream(encoder, "incomplete", nullptr);
        case EventKind::failed:
            // The one terminal that passes a failure along. Its safe message ends up in the final
            // response object.
            return finish_responses_stream(encoder, "failed", &std::get<events::Failed>(data).failure);
    }
    return {};
}

// The members a round's call and output items open with.
json::Object tool_search_item(std::string_view type, const std::string& id, const std::string& call_id) {
    json::Object item;
    item.insert_new("type", json::Value(type));
    item.insert_new("id", json::Value(id));
    item.insert_new("call_id", json::Value(call_id));
    item.insert_new("status", json::Value("completed"));
    item.insert_new("execution", json::Value("server"));
    return item;
}

}  // namespace

// Prepares an encoder without writing frames. Both ids come from the request id under different
// prefixes, so repeating the request id repeats them. Gateway search items have to be set on the
// result before start_responses_stream, which is where they are written.
ResponsesEncoder new_responses_encoder(std::string_view request_id, std::string_view model, std::int64_t created_at,
                                       ResponsesEnvelope envelope) {
    ResponsesEncoder encoder;
    encoder.response_id = encode::derive_prefixed_id("resp", request_id);
    encoder.message_id = encode::derive_prefixed_id("msg", request_id);
    encoder.model = std::string(model);
    encoder.created_at = created_at;
    encoder.envelope = std::move(envelope);
    return encoder;
}

std::vector<ProviderEvent> build_tool_search_response_items(std::span<const records::ToolSearchRound> rounds,
                                                            std::string_view request_id) {
    std::vector<ProviderEvent> out;
    // Each round yields four events: start and completion of the call, then start and completion
    // of its output.
    out.reserve(rounds.size() * 4);
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const records::ToolSearchRound& round = rounds[i];
        // The round's position is part of the seed, so two rounds with equal content can still be
        // told apart. The call and output ids share the seed and differ by prefix.
        const std::string seed = encode_messages::tool_search_round_seed(request_id, i);
        const std::string call_id = encode::derive_prefixed_id("tsc", seed);
        const std::string output_id = encode::derive_prefixed_id("tso", seed);
        json::Object call = tool_search_item("tool_search_call", call_id, round.call_id);
        call.insert_new("arguments", json::Value(encode_messages::tool_search_round_input(round, "goal")));

        json::Array tools;
        // Full tool definitions are used when the round has them. Otherwise the matched names are
        // wrapped in minimal function objects, and a round with no match gives an empty array.
        if (!round.matched_tools.empty()) {
            tools.assign(round.matched_tools.begin(), round.matched_tools.end());
        } else {
            for (const std::string& name : round.matched) {
                json::Object tool;
                tool.insert_new("type", json::Value("function"));
                tool.insert_new("name", json::Value(name));
                tools.emplace_back(std::move(tool));
            }
        }
        json::Object output = tool_search_item("tool_search_output", output_id, round.call_id);
        output.insert_new("tools", json::Value(std::move(tools)));

        // Each round takes two indexes, counting down. Round 0 uses kGatewayWebSearchIndex minus 1
        // for the call and minus 2 for the output, and round 1 uses minus 3 and minus 4. The web
        // search keeps the top index for itself, so the items do not collide with it.
        const auto index = static_cast<std::uint32_t>(kGatewayWebSearchIndex - 1 - 2 * i);
        std::string call_text = json::serialize_json_value(json::Value(std::move(call)));
        std::string output_text = json::serialize_json_value(json::Value(std::move(output)));
        // The text is copied into the start event and moved into the completion that follows. The
        // output pair below depends on the same order.
        out.emplace_back(events::HostedToolItemStarted{index, call_id, "tool_search_call", call_text});
        out.emplace_back(events::HostedToolItemCompleted{index, call_id, "tool_search_call", std::move(call_text)});
        out.emplace_back(events::HostedToolItemStarted{index - 1, output_id, "tool_search_output", output_text});
        out.emplace_back(
            events::HostedToolItemCompleted{index - 1, output_id, "tool_search_output", std::move(output_text)});
    }
    return out;
}

std::optional<ToolSearchItems> tool_search_items_of(std::span<const records::ToolSearchRound> rounds,
                                                    std::string_view request_id) {
    if (rounds.empty()) return std::nullopt;
    // The count is capped before it is narrowed. Without the cap, 4294967296 rounds would wrap to
    // a count of 0.
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(rounds.size(), UINT32_MAX));
    return ToolSearchItems{build_tool_search_response_items(rounds, request_id), count};
}

Result<const FrameBatch*> start_responses_stream(ResponsesEncoder& encoder) {
    encoder.frames.clear();
    if (encoder.started) return std::unexpected(invalid_stream("Responses stream was started more than once."));
    // Set before the gateway items are replayed, because dispatch refuses events on an encoder
    // that has not started. It stays set if a replay fails, so the start cannot be retried on the
    // same encoder.
    encoder.started = true;
    FrameWriter(encoder, "response.created")
        .value("response", build_response_object(encoder, "in_progress", std::nullopt))
        .finish();
    FrameWriter(encoder, "response.in_progress")
        .value("response", build_response_object(encoder, "in_progress", std::nullopt))
        .finish();
    // Gateway items follow the two opening frames, so a client sees the response created before
    // its first output item. The web search goes ahead of the tool search rounds.
    if (encoder.web_search) {
        if (auto ok = start_gateway_web_search(encoder); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (encoder.tool_search_events) {
        for (const ProviderEvent& event : encoder.tool_search_events->events) {
            if (auto ok = dispatch(encoder, event); !ok) return std::unexpected(std::move(ok.error()));
        }
    }
    // Points at the encoder's own batch, so the caller does not own it and the encoder must
    // outlive its use.
    return &encoder.frames;
}

Result<const FrameBatch*> encode_responses_event(ResponsesEncoder& encoder, const ProviderEvent& event) {
    // Cleared before the event is looked at, so a failed call does not leave the previous event's
    // frames in the batch.
    encoder.frames.clear();
    if (auto ok = dispatch(encoder, event); !ok) return std::unexpected(std::move(ok.error()));
    return &encoder.frames;
}

}  // namespace cvn::encode_responses
