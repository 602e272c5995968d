// Stop reasons, the message_delta "delta", the Anthropic-shape error object and their frames.
#include "encode_messages/terminal.hpp"

#include <stdexcept>
#include <utility>

#include "json/writer.hpp"

namespace cvn::encode_messages {

// Starts a frame in the list's own buffer and returns that buffer, so the payload is appended
// without a temporary string. The payload must stay on one line, and end_event_frame must follow
// before another frame begins.
std::string& begin_event_frame(FrameList& out, std::string_view event_name) {
    std::string& s = out.buffer();
    s += "event: ";
    s += event_name;
    s += "\ndata: ";
    return s;
}

// The blank line is what ends an SSE event; it is added before close_frame so that it belongs to
// this frame.
void end_event_frame(FrameList& out) {
    out.buffer() += "\n\n";
    out.close_frame();
}

void format_sse_event(std::string_view name, const json::Value& value, FrameList& out) {
    json::serialize_json_value(value, begin_event_frame(out, name));
    end_event_frame(out);
}

std::string format_sse_event(std::string_view name, const json::Value& value) {
    FrameList frames;
    format_sse_event(name, value, frames);
    // Copied into a string because the list is destroyed on return.
    return std::string(frames.text());
}

namespace {

// The status decides first; error_type matters only for statuses not listed. A 429 gives
// rate_limit_error whatever its type, a 400 with "invalid_request_error" keeps that type, and a
// 500 of another type becomes api_error.
std::string_view messages_error_type(const PublicError& error) noexcept {
    switch (error.status_code) {
        case 401: return "authentication_error";
        case 403: return "permission_error";
        case 404: return "not_found_error";
        case 413: return "request_too_large";
        case 429: return "rate_limit_error";
        case 503: return "overloaded_error";
        default: return error.error_type == "invalid_request_error" ? "invalid_request_error" : "api_error";
    }
}

}  // namespace

json::Value build_messages_error_object(const PublicError& error) {
    json::Object inner;
    inner.reserve(3);
    inner.insert_new("type", json::Value(messages_error_type(error)));
    // An empty param counts as absent. Otherwise "bad value" with param "model" reads "bad value
    // (param: model)"; the 10 extra bytes reserved are the nine of " (param: " and the closing
    // parenthesis.
    if (error.param && !error.param->empty()) {
        std::string message;
        message.reserve(error.message.size() + error.param->size() + 10);
        message += error.message;
        message += " (param: ";
        message += *error.param;
        message += ')';
        inner.insert_new("message", json::Value(std::move(message)));
    } else {
        inner.insert_new("message", json::Value(error.message));
    }
    if (error.refusal_reason) inner.insert_new("refusal_reason", json::Value(records::name_of(*error.refusal_reason)));
    json::Object outer;
    outer.reserve(2);
    outer.insert_new("type", json::Value("error"));
    outer.insert_new("error", json::Value(std::move(inner)));
    return json::Value(std::move(outer));
}

// The failure is first mapped to its public error, so the stream shows the same type and message
// as an error object built from that mapping.
void format_messages_error_event(const records::Failure& failure, FrameList& out) {
    format_sse_event("error", build_messages_error_object(map_failure_to_public_error(failure)), out);
}

std::string format_messages_error_event(const records::Failure& failure) {
    FrameList frames;
    format_messages_error_event(failure, frames);
    return std::string(frames.text());
}

// How the turn ended outranks tool use: an incomplete turn reports max_tokens even if a tool was
// called. The flag chooses only between tool_use and end_turn for the remaining kinds.
std::string_view messages_stop_reason(const events::ProviderEvent& terminal, bool tool_use) noexcept {
    switch (terminal.kind()) {
        case events::EventKind::incomplete: return "max_tokens";
        case events::EventKind::completed_at_stop_sequence: return "stop_sequence";
        case events::EventKind::paused_turn: return "pause_turn";
        default: return tool_use ? "tool_use" : "end_turn";
    }
}

// Null for every terminal other than a stop-sequence completion, so the stop_sequence key is still
// present in the delta.
json::Value messages_stop_sequence(const events::ProviderEvent& terminal) {
    if (const auto* stop = terminal.get_if<events::CompletedAtStopSequence>()) {
        return json::Value(stop->matched_stop_sequence);
    }
    return json::Value();
}

json::Value build_messages_delta(const events::ProviderEvent& terminal, bool tool_use,
                                 const json::Value* safeguard_results) {
    json::Object delta;
    delta.reserve(3);
    delta.insert_new("stop_reason", json::Value(messages_stop_reason(terminal, tool_use)));
    delta.insert_new("stop_sequence", messages_stop_sequence(terminal));
    // A null pointer leaves the key out, while a pointer to a JSON null still writes it.
    if (safeguard_results) delta.insert_new("safeguard_results", *safeguard_results);
    return json::Value(std::move(delta));
}

// With no names the value is untouched, whatever its type. With names it must be an object;
// anything else is a caller's error and throws.
void add_ignored_parameters_member(json::Value& value, const std::vector<std::string>& names) {
    if (names.empty()) return;
    json::Object* object = value.if_object();
    if (!object) throw std::logic_error("Anthropic message is an object");
    json::Array list;
    list.reserve(names.size());
    for (const auto& name : names) list.emplace_back(name);
    object->insert("x-corvane-ignored-parameters", json::Value(std::move(list)));
}

}  // namespace cvn::encode_messages
