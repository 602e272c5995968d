// Tool-call assembly: the table of calls a response has opened, the argument scan that notices
// where the top-level JSON value closes, and the completion, drop and close steps that turn each
// call into one completed event. The table belongs to one stream's state; nothing is shared.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"

namespace cvn::events {

using EventList = std::vector<ProviderEvent>;

struct OpenToolCall {
    std::string call_id;
    std::string name;
    std::string arguments;  // argument text received so far
    std::string tail;       // text after the top-level value closed; never forwarded
    std::optional<std::string> namespace_;
    std::optional<std::string> item_id;
    std::optional<json::Value> caller;
    std::uint32_t depth = 0;
    bool in_string = false;
    bool escape = false;
    bool closed = false;
    bool done = false;
    bool custom = false;
    bool server = false;
    bool started = false;
    bool call_id_synthesized = false;
    std::optional<ProviderItemStatus> status;
};

// Keyed by the call's index; iteration is in ascending index order.
using ToolCallTable = std::map<std::uint32_t, OpenToolCall>;

// Appends one argument piece with closing-value tracking; returns the text to forward (possibly
// empty), or none when the whole piece went to the tail.
[[nodiscard]] std::optional<std::string> append_tool_arguments(OpenToolCall& call, std::string_view piece);

// Ok, or "streamed tool arguments are not valid JSON: …" / "… must decode to an object".
[[nodiscard]] std::expected<void, std::string> parse_tool_arguments_object(std::string_view text);

// Validates the call (tail handling, JSON object, bounds) and builds its record.
[[nodiscard]] std::expected<CompletedToolCall, std::string> finish_tool_call(OpenToolCall& call);

// Completes one call, appending its events; a phantom call is dropped without events.
[[nodiscard]] std::expected<void, records::Failure> complete_tool_call(std::uint32_t index, OpenToolCall& call,
                                                                       EventList& events);

// Drops a call whose JSON object was cut off mid-fragment; true when it did.
[[nodiscard]] bool drop_if_cut_mid_fragment(OpenToolCall& call, std::string_view declared);

struct ClosedToolCalls {
    EventList events;
    bool any_cut = false;
};

// The end of a response with a declared reason: cut calls are dropped, the rest completed.
[[nodiscard]] std::expected<ClosedToolCalls, records::Failure> close_open_tool_calls(ToolCallTable& table,
                                                                                     std::string_view declared);
// One call whose item the provider reported done; true when it was cut and dropped.
[[nodiscard]] std::expected<bool, records::Failure> finish_completed_tool_call(std::uint32_t index, OpenToolCall& call,
                                                                               EventList& events);
[[nodiscard]] std::expected<EventList, records::Failure> complete_all_open_tool_calls(ToolCallTable& table);
// An incomplete end: calls whose arguments are not an object disappear silently.
[[nodiscard]] std::expected<EventList, records::Failure> close_tool_calls_at_incomplete(ToolCallTable& table);
[[nodiscard]] std::expected<void, records::Failure> complete_tool_call_if_valid(std::uint32_t index, OpenToolCall& call,
                                                                                EventList& events);

}  // namespace cvn::events
