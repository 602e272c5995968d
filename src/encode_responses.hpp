// The Responses event encoder: turns the canonical provider events of one response into the
// numbered Responses server-sent events, from "response.created" to one terminal event. One
// encoder per stream; deterministic for the same request id, model, time, envelope and events.
//
// Every call's frames are written into the encoder's one reused FrameBatch; the pointer a call
// returns is valid until the next call on the same encoder. A call that fails returns the 502
// "invalid_provider_stream" error and none of its frames are to be sent (the sequence numbers
// they took stay used).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <optional>
#include <span>

#include "encode_responses/state.hpp"
#include "events.hpp"

namespace cvn::encode_responses {

[[nodiscard]] ResponsesEncoder new_responses_encoder(std::string_view request_id, std::string_view model,
                                                     std::int64_t created_at, ResponsesEnvelope envelope);

// The request's gateway tool-search rounds as output items: per round a tool_search_call and a
// tool_search_output item (started and completed), at output indexes counting down below the
// web search's.
[[nodiscard]] std::vector<events::ProviderEvent> build_tool_search_response_items(
    std::span<const records::ToolSearchRound> rounds, std::string_view request_id);

// The rounds as the encoder takes them: their items and their count; none without rounds.
[[nodiscard]] std::optional<ToolSearchItems> tool_search_items_of(std::span<const records::ToolSearchRound> rounds,
                                                                  std::string_view request_id);

// "response.created", "response.in_progress", then the gateway's web-search and tool-search
// items when the caller set them. Once per encoder.
[[nodiscard]] Result<const FrameBatch*> start_responses_stream(ResponsesEncoder& encoder);

// The frames of one event, in stream order.
[[nodiscard]] Result<const FrameBatch*> encode_responses_event(ResponsesEncoder& encoder,
                                                               const events::ProviderEvent& event);

}  // namespace cvn::encode_responses
