// The end-of-turn pieces of the Messages dialect shared by the event encoder and the body
// aggregator: the stop reason, the "delta" object of "message_delta", the Anthropic-shape error
// object, and the server-sent-event frames they travel in (appended to the shared frame list).
// Pure; no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "encode/chat.hpp"
#include "events.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"
#include "respond.hpp"

namespace cvn::encode_messages {

// The frame list of every encoder: complete frames back to back in one reused buffer.
using encode::FrameList;

// Writes "event: {name}\ndata: " and hands out the buffer for the JSON text; end_event_frame
// closes the frame with the blank line.
std::string& begin_event_frame(FrameList& out, std::string_view event_name);
void end_event_frame(FrameList& out);

// "event: {name}\ndata: {compact JSON}\n\n".
void format_sse_event(std::string_view name, const json::Value& value, FrameList& out);
[[nodiscard]] std::string format_sse_event(std::string_view name, const json::Value& value);

// {"type":"error","error":{"type","message"[,"refusal_reason"]}}; the inner type follows the
// HTTP status, and a parameter is named at the end of the message.
[[nodiscard]] json::Value build_messages_error_object(const PublicError& error);
// The "error" frame of a provider failure, through the public failure table.
void format_messages_error_event(const records::Failure& failure, FrameList& out);
[[nodiscard]] std::string format_messages_error_event(const records::Failure& failure);

// "max_tokens", "stop_sequence", "pause_turn", else "tool_use" or "end_turn" by the flag.
[[nodiscard]] std::string_view messages_stop_reason(const events::ProviderEvent& terminal, bool tool_use) noexcept;
// The matched text of a stop-sequence terminal, else null.
[[nodiscard]] json::Value messages_stop_sequence(const events::ProviderEvent& terminal);
// {"stop_reason","stop_sequence"[,"safeguard_results"]}.
[[nodiscard]] json::Value build_messages_delta(const events::ProviderEvent& terminal, bool tool_use,
                                               const json::Value* safeguard_results);

// Appends "x-corvane-ignored-parameters" (the names in order) as the last member; nothing for an
// empty list. The target is always an object the caller built.
void add_ignored_parameters_member(json::Value& value, const std::vector<std::string>& names);

}  // namespace cvn::encode_messages
