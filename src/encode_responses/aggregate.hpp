// The non-streamed Responses answer: the whole collected event list run through a Responses
// encoder, keeping the response object of the terminal frame, with what settlement needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode_responses/state.hpp"
#include "events.hpp"
#include "records/failure.hpp"
#include "records/hosted_tools.hpp"

namespace cvn::encode_responses {

struct ResponsesCompletion {
    std::optional<events::TokenUsage> usage;
    std::vector<std::string> tool_names;
    std::optional<records::Failure> failure;
    json::Value response;  // null when failure is set
    bool incomplete = false;
};

[[nodiscard]] Result<ResponsesCompletion> complete_responses_from_events(
    std::string_view request_id, std::string_view model, std::int64_t created_at, ResponsesEnvelope envelope,
    std::span<const events::ProviderEvent> events, std::optional<std::string_view> reasoning_carrier,
    const records::WebSearchAdmission* web_search, const ToolSearchItems* tool_search);

}  // namespace cvn::encode_responses
