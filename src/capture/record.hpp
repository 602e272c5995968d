// The capture record: a settled capture written as one compact JSON document (schema 1, or the
// schema-2 completion reference without the request context), straight into a bounded buffer,
// after the two preparation steps that keep NUL characters out of its text members.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture/collector.hpp"
#include "capture/record_buffer.hpp"

namespace cvn::capture {

// The reasoning text and its source JSON as the record writes them: with NULs replaced and the
// unscrubbed text kept as a JSON string literal, or the capture's own values.
struct ScrubbedReasoning {
    std::optional<std::string> reasoning;
    std::optional<std::string> source_json;
};
[[nodiscard]] ScrubbedReasoning scrub_capture_nul(const PendingCapture& capture);

struct ScrubbedThoughtParts {
    std::vector<json::Value> parts;
    std::optional<std::string> source_json;
};
[[nodiscard]] ScrubbedThoughtParts scrub_capture_thought_parts(const PendingCapture& capture);

// ,"gemini_thought_parts":[...]
WriteResult write_capture_thought_parts_field(RecordBuffer& out, const std::vector<json::Value>& parts);
// ,"provider_logprobs":{...} when the capture keeps log probabilities the client asked for;
// nothing otherwise.
WriteResult write_capture_provider_logprobs_field(RecordBuffer& out, const PendingCapture& capture);

// reference: the schema-2 form. The first failing write ends the record; the caller discards
// what the buffer holds then.
WriteResult write_capture_record(const PendingCapture& capture, RecordBuffer& out, bool reference);

// The schema-1 record as a value: the members, their order and their forms that
// write_capture_record writes (its serialized text is that record), built from the capture's
// values, so it is as deep as they are and no text is made. Nothing for a spilled response,
// which has no inline form.
[[nodiscard]] std::optional<json::Value> capture_record_value(const PendingCapture& capture);

}  // namespace cvn::capture
