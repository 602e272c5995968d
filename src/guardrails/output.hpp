// What every output guardrail shares, whoever decides: the output folded for inspection, the
// enforce_output payload, the guardrail failures, the rewrite to a replacement text, and the
// buffered check through the control plane's enforce_output.
//
// Owns: nothing; every call works on the events it is given.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane.hpp"
#include "events.hpp"
#include "records/failure.hpp"

namespace cvn::guardrails {

inline constexpr std::string_view kEnforceOutputMethod = control_plane_method("enforce_output");
inline constexpr std::string_view kBlockedMessage = "The request was blocked by a gateway guardrail.";
inline constexpr std::string_view kIncompleteMessage = "A gateway guardrail could not complete this request.";

struct OutputToolCall {
    std::string call_id;
    std::string name;
    std::string arguments;
};

// The output as the guardrails inspect it.
struct OutputContent {
    std::string text;  // text and provider text deltas, in order
    bool refusal = false;
    std::vector<OutputToolCall> tool_calls;
    // Hosted results, annotations and citations in event order, then the refusal text, then the
    // reasoning text (each only when not empty).
    std::vector<std::string> content;
};

[[nodiscard]] OutputContent collect_output_content(std::span<const events::ProviderEvent> events);

// {"text","refusal","tool_calls":[{"call_id","name","arguments"}],"content"}, with "request_id"
// first when one is given.
[[nodiscard]] std::string render_output_content(const OutputContent& content,
                                                std::optional<std::string_view> request_id);
// The enforce_output argument; equal event lists give equal texts.
[[nodiscard]] std::string build_enforce_output_payload(std::string_view request_id,
                                                       std::span<const events::ProviderEvent> events);

// Class guardrail with the fixed texts; every other field at its default.
[[nodiscard]] records::Failure build_guardrail_blocked_failure();
[[nodiscard]] records::Failure build_guardrail_incomplete_failure();
// The decision's own failure; else blocked for exactly "block"; else incomplete.
[[nodiscard]] records::Failure build_guardrail_failure(std::string_view action,
                                                       const std::optional<records::Failure>& failure);

// The events with their text replaced by one text delta, emitted once: at the first text delta,
// else before the terminal. Inspected-only kinds (reasoning, hosted results, annotations) drop.
[[nodiscard]] std::vector<events::ProviderEvent> apply_replacement_text(std::span<const events::ProviderEvent> events,
                                                                        std::string_view replacement);

// The reply of enforce_output: an object (any order, unknown members ignored, a repeated member
// refused) or the array [action, replacement_text, failure]; none when unreadable.
struct OutputDecision {
    std::string action;
    std::optional<std::string> replacement_text;
    std::optional<records::Failure> failure;
};
[[nodiscard]] std::optional<OutputDecision> read_output_decision(std::string_view reply);

using GuardedEvents = std::expected<std::vector<events::ProviderEvent>, records::Failure>;

// One enforce_output call over the whole output (none for an output with an image); the events
// back, possibly rewritten, or the guardrail's failure. A failed call is the incomplete failure.
[[nodiscard]] boost::asio::awaitable<GuardedEvents> enforce_buffered_output(std::vector<events::ProviderEvent> events,
                                                                            ControlPlane& control_plane,
                                                                            std::string request_id);

}  // namespace cvn::guardrails
