// One attempt of the waterfall: dispatch, send, and the first events until the attempt commits
// or ends; and the decisions taken after a failed attempt (throttle redial, same-deployment
// backoff, whether to ask again).
//
// Owns, per attempt: the header map, the effective rung copy, the relay state until commit, the
// held events and the usage slot. Everything not moved into the outcome is released at its end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events.hpp"
#include "records/deployment.hpp"
#include "records/failure.hpp"
#include "records/hosted_tools.hpp"
#include "relay.hpp"
#include "respond.hpp"
#include "settlement.hpp"
#include "waterfall/request.hpp"

namespace cvn::waterfall {

// At most this many events, of this estimated size, wait before the attempt commits.
inline constexpr std::size_t kMaxHeldEvents = 256;
inline constexpr std::uint64_t kMaxHeldBytes = 65'536;
inline constexpr std::string_view kRefusedMessage = "provider refused the request";

struct StartedAttempt {
    relay::RelayState relay;
    std::optional<events::TokenUsage> usage;
    std::vector<events::ProviderEvent> first_events;  // delivered before any further relay event
    std::vector<std::string> tool_names;
    std::vector<records::ToolSearchRound> tool_search_rounds;  // filled by the waterfall
    std::size_t route_depth = 0;
    bool refusal_seen = false;
    bool reasoning_stripped = false;
    bool tool_search_pending = false;
    // The relay's poll inputs for the rest of the stream.
    nanoseconds progress_window{0};
};

struct AttemptFailed {
    std::optional<events::TokenUsage> usage;
    records::Failure failure;
    std::vector<events::ProviderEvent> held_events;
    std::vector<std::string> tool_names;
    bool refusal_failover_requested = false;
    bool stream_phase = false;
    bool reasoning_stripped = false;
};

// Try the same rung again with the reasoning repair flag.
struct AttemptRepeat {
    records::Failure failure;
    std::optional<events::TokenUsage> usage;
    std::vector<std::string> tool_names;
};

struct AttemptToolSearchRound {
    std::optional<events::TokenUsage> usage;
    std::vector<relay::InterceptedToolCall> calls;
    std::vector<std::string> tool_names;
};

// Events to answer with when no stream is delivered.
struct CollectedResponse {
    std::vector<events::ProviderEvent> events;
    std::vector<records::ToolSearchRound> tool_search_rounds;
    std::size_t route_depth = 0;
    bool reasoning_stripped = false;
    bool synthesized_empty = false;
};

// The outcomes of the empty-output stage.
struct EmptyOutputCollected {
    CollectedResponse response;
};
struct EmptyOutputError {
    PublicError error;
};
struct EmptyOutputInternal {
    records::Failure failure;
};

using AttemptOutcome =
    std::variant<std::unique_ptr<StartedAttempt>, AttemptFailed, AttemptRepeat, AttemptToolSearchRound,
                 EmptyOutputCollected, EmptyOutputError, EmptyOutputInternal>;

// Runs one attempt on `rung` (the route's rung at `route_depth`, or its replacement).
[[nodiscard]] boost::asio::awaitable<AttemptOutcome> run_attempt(
    const WaterfallRequest& request, settlement::RequestGuard& guard, const records::DeploymentWire& rung,
    std::optional<json::Value>& repaired_body, std::size_t route_depth, bool reasoning_repair,
    const std::vector<records::ToolSearchRound>& tool_search_rounds);

// ---------------------------------------------------------------------------------------------
// After a failed attempt

// The loop's counters for the failed attempt's rung, already counting its reservation.
struct RetryCounters {
    std::uint32_t attempt_ordinal = 0;
    std::uint32_t same_deployment_attempts = 0;
    std::uint32_t reserved_attempts = 0;
    std::uint32_t throttle_redials = 0;
};

enum class SameDeployment : std::uint8_t { not_applicable, no_retry, delay };

struct RetryDecision {
    std::optional<nanoseconds> redial_delay;
    SameDeployment same_deployment = SameDeployment::not_applicable;
    nanoseconds same_deployment_delay{0};  // for SameDeployment::delay
    bool continue_waterfall = false;
};

using JitterSource = double (*)(std::string_view request_id, std::uint32_t key);

// attempt_ordinal < min(maximum_total_attempts, 8) and, with a physical route cap, the rung's
// reserved attempts < min(cap, 4).
[[nodiscard]] bool attempt_budget_holds(const WaterfallRequest& request, const RetryCounters& counters) noexcept;

// The three decisions; clears `carried.retryable_same_deployment` when the backoff does not fit.
[[nodiscard]] RetryDecision decide_retry(const WaterfallRequest& request, std::size_t route_depth,
                                         records::Failure& carried, bool refusal_failover_requested,
                                         const RetryCounters& counters, Instant now, JitterSource jitter);
[[nodiscard]] RetryDecision decide_retry(const WaterfallRequest& request, std::size_t route_depth,
                                         records::Failure& carried, bool refusal_failover_requested,
                                         const RetryCounters& counters, Instant now);

}  // namespace cvn::waterfall
