// The per-event stage between the relay's pending and ready queues: the connected-credential
// rewrite of failures, the open provider-run tools and Anthropic tool calls that the deadline
// rules read, progress and the first-token disarm, the interception of one gateway-run tool,
// the single-tool-call lock, native tool names, and last the stop sequences.
// Owns nothing: every table it keeps is a member of the RelayState.
#pragma once

#include <cstdint>
#include <expected>

#include "relay.hpp"

namespace cvn::relay {

inline constexpr std::string_view kTranslatedCustomToolMessage =
    "translated custom tool requires an object with a string input";

// Moves one pending event through the stage into the ready queue (whatever becomes of it):
// true when an event was consumed, false when nothing was pending.
[[nodiscard]] std::expected<bool, Failure> apply_stop_sequences(RelayState& state);

enum class StageStep : std::uint8_t {
    idle,      // nothing was pending
    consumed,  // the pending front went through the stage (into the ready queue, or dropped)
    passes,    // the pending front goes on unchanged: it is left at the front for the caller
};
// As apply_stop_sequences, except that an event that passes unchanged is left where it is, so a
// caller with an empty ready queue hands it out without moving it through that queue.
[[nodiscard]] std::expected<StageStep, Failure> stage_pending_front(RelayState& state);

// Whether an event counts as progress for the deadline rules.
[[nodiscard]] bool is_progress_event(const ProviderEvent& event) noexcept;

}  // namespace cvn::relay
