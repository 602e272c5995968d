// The frame batch and the frame writer of the Responses encoder.
#include "encode_responses/state.hpp"

#include "encode.hpp"
#include "json/writer.hpp"

namespace cvn::encode_responses {

// Builds server-sent event frames end to end in the batch's one buffer. Each frame opens with its
// type and sequence number, takes its members, and is closed by end_frame, which records where it
// ends; to_strings uses those ends to copy the frames out. FrameWriter adds members one at a time,
// while write_responses_sse_event takes them from a JSON value. Both append to the same buffer, so
// one frame must be finished before the next begins.
std::vector<std::string> FrameBatch::to_strings() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
    return out;
}

PublicError invalid_stream(std::string_view message) { return encode::invalid_provider_stream(message); }

std::string_view item_status_name(ItemStatus status) noexcept { return events::provider_item_status_name(status); }

namespace {

// Stops right after the "type" key, so the caller must write that value next.
void begin_frame(std::string& out, std::string_view event_name) {
    out += "event: ";
    out += event_name;
    out += "\ndata: {\"type\":";
}

// The brace closes the JSON object and the blank line ends the event. close_frame comes last
// because it records the buffer's size as the frame's end.
void end_frame(FrameBatch& batch) {
    batch.buffer() += "}\n\n";
    batch.close_frame();
}

}  // namespace

FrameWriter::FrameWriter(ResponsesEncoder& encoder, std::string_view event_name) : batch_(encoder.frames) {
    std::string& out = batch_.buffer();
    begin_frame(out, event_name);
    json::write_json_string(event_name, out);
    out += ",\"sequence_number\":";
    // The number is used and then advanced: a counter at 0 writes 0 and leaves 1 for the next
    // frame.
    json::write_json_u64(encoder.sequence_number++, out);
}

void FrameWriter::key(std::string_view key) {
    std::string& out = batch_.buffer();
    // The leading comma is always right, since the constructor has already written two members.
    out += ',';
    json::write_json_string(key, out);
    out += ':';
}

FrameWriter& FrameWriter::string(std::string_view k, std::string_view value) {
    key(k);
    json::write_json_string(value, batch_.buffer());
    return *this;
}

FrameWriter& FrameWriter::u64(std::string_view k, std::uint64_t value) {
    key(k);
    json::write_json_u64(value, batch_.buffer());
    return *this;
}

FrameWriter& FrameWriter::value(std::string_view k, const json::Value& value) {
    key(k);
    json::serialize_json_value(value, batch_.buffer());
    return *this;
}

FrameWriter& FrameWriter::raw(std::string_view k, std::string_view json_text) {
    key(k);
    // Copied without escaping or checking, so the caller must pass one complete JSON value.
    batch_.buffer() += json_text;
    return *this;
}

void FrameWriter::finish() { end_frame(batch_); }

void write_responses_sse_event(ResponsesEncoder& encoder, std::string_view event_name, const json::Value& fields) {
    // When fields is not an object, members is null and the frame carries only its type and
    // sequence number.
    const json::Object* members = fields.if_object();
    const json::Value* type = members ? members->find("type") : nullptr;
    const json::Value* sequence = members ? members->find("sequence_number") : nullptr;
    std::string& out = encoder.frames.buffer();
    begin_frame(out, event_name);
    if (type) {
        json::serialize_json_value(*type, out);
    } else {
        json::write_json_string(event_name, out);
    }
    out += ",\"sequence_number\":";
    if (sequence) {
        json::serialize_json_value(*sequence, out);
    } else {
        json::write_json_u64(encoder.sequence_number, out);
    }
    // Advances by one even when fields supplied the number: with the counter at 7 and a given 3,
    // this frame shows 3 and the next default is 8.
    ++encoder.sequence_number;
    if (members) {
        for (const json::Member& member : *members) {
            // Both were written at the head of the frame, and repeating them would give the object
            // duplicate keys.
            if (member.key == "type" || member.key == "sequence_number") continue;
            out += ',';
            json::write_json_string(member.key, out);
            out += ':';
            json::serialize_json_value(member.value, out);
        }
    }
    end_frame(encoder.frames);
}

}  // namespace cvn::encode_responses
