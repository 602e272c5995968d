// The streamed output guardrail: a guarded stream holds its text back segment by segment and
// lets out only what the control plane's enforce_output_segment releases, possibly rewritten.
// Reasoning (thinking, reasoning summaries and content, reasoning text, redacted thinking, the
// text of a Gemini thought part) arrives whether or not the client is shown it, so it is held
// and released like the answer text: it reaches the check before the client or the seal.
//
// Owns: per guarded stream, the held text of the open segment, its owner and the settled count.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane.hpp"
#include "events.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"

namespace cvn::guardrails {

inline constexpr std::string_view kEnforceOutputSegmentMethod = control_plane_method("enforce_output_segment");

// Whose text a segment holds: the event kind, and where it belongs: the output index and item
// of the provider kinds (and of a summary, with its part), the block index of thinking, the
// route digest of reasoning content (in item_id).
struct SegmentOwner {
    events::EventKind kind{};
    std::uint32_t output_index = 0;
    std::string item_id;
    std::uint32_t part_index = 0;
    friend bool operator==(const SegmentOwner&, const SegmentOwner&) = default;
};

struct StreamGuardState {
    explicit StreamGuardState(std::string id) : request_id(std::move(id)) {}

    std::string request_id;
    std::string pending;  // held text the control plane has not released yet
    std::optional<SegmentOwner> owner;
    std::uint64_t settled_bytes = 0;
    // The Gemini thought part whose text is being decided.
    std::shared_ptr<const json::Value> thought_part;
};

// The reply of enforce_output_segment: an object (any order, unknown members ignored, a repeated
// member refused) or the array [action, release, pending, failure]; none when unreadable.
struct SegmentDecision {
    std::string action;
    std::string release;
    std::string pending;
    std::optional<records::Failure> failure;
};
[[nodiscard]] std::optional<SegmentDecision> read_segment_decision(std::string_view reply);

using ReleasedEvents = std::expected<std::vector<events::ProviderEvent>, records::Failure>;

// The events to encode now for `event`, in order, or the failure that ends the stream. Without a
// state the event comes back alone. Kinds the guard cannot hold back (images, log
// probabilities, tool calls, hosted results, annotations) fail the stream without a call.
[[nodiscard]] boost::asio::awaitable<ReleasedEvents> guard_output_stream(events::ProviderEvent event,
                                                                         StreamGuardState* state,
                                                                         ControlPlane& control_plane, bool terminal);

// The final decision of the open segment: at most one event (its released text); no call
// without an open segment.
[[nodiscard]] boost::asio::awaitable<ReleasedEvents> request_segment_decision(StreamGuardState& state,
                                                                              ControlPlane& control_plane);

}  // namespace cvn::guardrails
