// Small pieces of the attempt waterfall: the keyed jitter of retry delays, the first batch of
// events a started attempt hands on, and the fixed failures of the loop and the attempt.
//
// Owns: per thread, the two jitter keys (drawn once from the system random source).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "records/failure.hpp"

namespace cvn::waterfall {

// A number in [0, 1) from SipHash-1-3 of the text, 0xFF and the number (four bytes, little
// endian) under this thread's keys; every draw moves the thread's first key on by one.
[[nodiscard]] double draw_backoff_jitter(std::string_view text, std::uint32_t number);

// SipHash with `c` compression and `d` finalisation rounds of `bytes` under (k0, k1); the
// jitter uses 1 and 3. Exposed so that the reference vectors can check it.
[[nodiscard]] std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, int c, int d) noexcept;

// The held event (taken), the queued events (taken), a usage event when the current event is
// terminal and usage is known, then the current event.
[[nodiscard]] std::vector<events::ProviderEvent> collect_started_attempt_events(
    std::optional<events::ProviderEvent>& held, std::vector<events::ProviderEvent>& queued,
    events::ProviderEvent current, const std::optional<events::TokenUsage>& usage);

// The same order, under the name the attempt uses.
[[nodiscard]] inline std::vector<events::ProviderEvent> assemble_first_events(
    std::optional<events::ProviderEvent>& pending, std::vector<events::ProviderEvent>& held,
    events::ProviderEvent committing, const std::optional<events::TokenUsage>& usage) {
    return collect_started_attempt_events(pending, held, std::move(committing), usage);
}

[[nodiscard]] std::vector<events::ProviderEvent> new_event_pair_list();

inline constexpr std::string_view kToolSearchBudgetMessage = "gateway tool search round budget exhausted";
inline constexpr std::string_view kToolSearchBoundMessage = "gateway tool search calls exceeded the per-dial bound";
inline constexpr std::string_view kEmptyTurnMessage =
    "the model ended its turn without producing any output; adjust the request (for example, end the conversation "
    "on a user turn or ask for a text answer) and resend";

[[nodiscard]] records::Failure build_tool_search_budget_failure();
[[nodiscard]] records::Failure build_tool_search_bound_failure();
// Retryable on the same deployment and eligible for failover unless `no_retry`.
[[nodiscard]] records::Failure build_empty_turn_failure(bool no_retry);

}  // namespace cvn::waterfall
