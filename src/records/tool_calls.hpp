// Builds the "tool_calls" member of output inspection documents. Pure, no state.
#pragma once

#include <span>
#include <string>

#include "json/value.hpp"

namespace cvn::records {

// One tool call as the model produced it; the arguments stay raw text and are never parsed.
struct InspectedToolCall {
    std::string call_id;
    std::string name;
    std::string arguments;
};

// A JSON array with one {"call_id", "name", "arguments"} object per call, in input order.
[[nodiscard]] json::Value make_json_tool_calls(std::span<const InspectedToolCall> calls);

}  // namespace cvn::records
