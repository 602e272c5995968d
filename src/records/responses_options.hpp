// The Responses request options that every Responses object echoes (`ResponsesEnvelope`), its
// readers from JSON text and from a parsed value, and its two non-trivial defaults. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/reading.hpp"

namespace cvn::records {

// {"effort": null, "summary": null}, members in that order.
[[nodiscard]] json::Value default_envelope_reasoning();
// The string "auto".
[[nodiscard]] json::Value default_tool_choice();

// A default-constructed envelope is the all-default envelope. JSON-value members hold exactly
// what the request gave; an explicit null stays null.
struct ResponsesEnvelope {
    json::Value metadata;
    bool parallel_tool_calls = true;
    json::Value temperature;
    json::Value top_p;
    json::Value reasoning = default_envelope_reasoning();
    std::vector<std::string> ignored_parameters;  // echoed as "x-corvane-ignored-parameters" when not empty
    json::Value tool_choice = default_tool_choice();
    json::Value tools = json::Array{};
    json::Value max_output_tokens;
    json::Value previous_response_id;
    bool include_encrypted_reasoning = false;

    // Never read or written: set from the serving rung when the envelope is built for a response.
    bool route_reasoning_exposed = false;
    bool reasoning_visible = false;
    bool reasoning_hidden = false;

    friend bool operator==(const ResponsesEnvelope&, const ResponsesEnvelope&) = default;
};

// JSON text form: the whole text, nothing but whitespace around it; errors carry positions
// (the fixtures raise "invalid envelope: " followed by error.display()).
[[nodiscard]] Result<ResponsesEnvelope> read_responses_envelope(std::string_view text);
// Value form (the admission's "envelope", a Responses WebSocket request frame).
[[nodiscard]] Result<ResponsesEnvelope> read_responses_envelope_value(const json::Value& value);
// Any form ("struct ResponsesEnvelope").
[[nodiscard]] Result<ResponsesEnvelope> read_responses_envelope(Input in);

}  // namespace cvn::records
