// What a finished Responses output leaves for the control plane's `remember`: the record folded
// from the output's canonical events (its text, message items, tool calls, reasoning items with
// their encrypted content and hosted tool items), the payload written from it, and the call.
// The record also keeps the events that reasoning sealing reads, and two marks that make the
// call a no-op: refusal text was seen, or the output outgrew the record's byte budget.
//
// Owns: per response, one RetainedOutput, held by the task or buffered finish that serves it;
// never shared, so no lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane.hpp"
#include "events.hpp"
#include "json/value.hpp"
#include "respond.hpp"

namespace cvn::responses_retention {

inline constexpr std::string_view kRememberMethod = control_plane_method("remember");
// Past this many estimated event bytes the record drops its content and stays empty.
inline constexpr std::uint64_t kRetainedOutputLimit = 67'108'864;

using ItemStatus = events::ProviderItemStatus;
using MessagePhase = events::MessagePhase;

struct RetainedMessageOutput {
    std::string item_id;
    std::string text;
    bool done = false;
    std::optional<MessagePhase> phase;
    std::optional<ItemStatus> status;
};

struct RetainedReasoningItem {
    std::string item_id;
    std::string encrypted_content;
    bool done = false;
    std::optional<ItemStatus> status;
};

struct RetainedToolCall {
    events::CompletedToolCall call;  // its status is the resolved one
    std::uint32_t index = 0;
    bool known_output_index = false;  // the index was announced as a call item
};

struct RetainedOutput {
    std::string text;
    std::vector<RetainedToolCall> tool_calls;
    std::vector<events::ProviderEvent> continuation_events;  // what reasoning sealing reads
    std::map<std::uint32_t, RetainedMessageOutput> message_outputs;
    std::set<std::uint32_t> started_call_outputs;
    std::set<std::uint32_t> completed_call_outputs;
    std::map<std::uint32_t, ItemStatus> call_status;
    std::map<std::uint32_t, RetainedReasoningItem> reasoning_items;
    std::map<std::uint32_t, std::string> hosted_items;  // item JSON text
    std::uint64_t observed_bytes = 0;
    bool refusal = false;
    bool oversized = false;
};

// Folds one event into the record; a terminal event closes it. Never fails.
void observe_retained_event(RetainedOutput& record, const events::ProviderEvent& event);

// Closes open items with `status` (completed or incomplete) and settles the calls' statuses.
void finish_retained_output(RetainedOutput& record, ItemStatus status);

// The compact JSON argument of `remember`.
[[nodiscard]] std::string build_remember_payload(std::string_view request_id, const RetainedOutput& record,
                                                 const std::optional<std::string>& carrier);

// Sends `remember` unless the record saw refusal text or is oversized (success without a call).
// The reply's text is not read.
[[nodiscard]] boost::asio::awaitable<std::expected<void, PublicError>> remember_response(
    ControlPlane& control_plane, std::string_view request_id, const RetainedOutput& record,
    const std::optional<std::string>& carrier);

}  // namespace cvn::responses_retention
