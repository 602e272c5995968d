// The end of items and of the stream: the one close of a message item (with the gateway's
// web-search citations on its own message) and the terminal step that closes every open item
// in output order and writes "response.completed", "response.incomplete" or "response.failed".
#pragma once

#include <optional>
#include <string_view>

#include "encode_responses/state.hpp"
#include "records/failure.hpp"

namespace cvn::encode_responses {

// Never fails; nothing for an unknown or completed message.
void close_message_item(ResponsesEncoder& encoder, MessageKey key, ItemStatus status);

// status: "completed", "incomplete" or "failed" (with the failure). Refuses a completed
// response whose route reasoning and tool calls were not sealed; then nothing changes.
[[nodiscard]] Status finish_responses_stream(ResponsesEncoder& encoder, std::string_view status,
                                             const records::Failure* failure);

// The flat (Responses) url_citation annotations of the gateway's web-search sources in text.
[[nodiscard]] std::vector<json::Value> build_gateway_citations(std::string_view text,
                                                               const std::vector<records::WebSearchSource>& sources);

}  // namespace cvn::encode_responses
