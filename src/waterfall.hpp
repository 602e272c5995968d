// The attempt waterfall of one chat, messages or responses request: asks the control plane
// which rung to try before every attempt, checks the answer against the retry policy and the
// attempt budgets, runs the attempt and acts on how it ended (a stream to deliver, events to
// answer with, another attempt, or the client's error).
//
// Owns: the loop state of one run_waterfall call (per-rung counters, repaired bodies and
// overrides, the failure to report next, the pending flags and the tool-search rounds).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "control_plane.hpp"
#include "records/failure.hpp"
#include "respond.hpp"
#include "settlement.hpp"
#include "waterfall/attempt.hpp"
#include "waterfall/request.hpp"

namespace cvn::waterfall {

inline constexpr std::string_view kStartAttemptMethod = control_plane_method("start_attempt");
inline constexpr std::string_view kRetryPolicyContractFailed = "gateway retry policy contract failed";
inline constexpr std::string_view kFailoverOnlyContractFailed =
    "gateway attempt wire contract failed: failover-only rung reserved outside its rules";
inline constexpr std::string_view kReservedBeyondBudget = "gateway reserved beyond the request attempt budget";
inline constexpr std::string_view kAttemptLimitsMessage =
    "The request exhausted gateway.retry attempt limits before producing an answer. Increase the limits and resend.";

struct WaterfallStarted {
    std::unique_ptr<StartedAttempt> attempt;
};
struct WaterfallCollected {
    CollectedResponse response;
};
struct WaterfallError {
    PublicError error;
};
using WaterfallOutcome = std::variant<WaterfallStarted, WaterfallCollected, WaterfallError>;

// The given failure, else provider_internal "all exact-model deployments are unavailable".
[[nodiscard]] records::Failure or_exact_models_unavailable_failure(std::optional<records::Failure> failure);

// The retry policy's bounds (attempt counts, route cap, exponential backoff).
[[nodiscard]] bool retry_policy_in_range(const WaterfallRequest& request) noexcept;

// The start_attempt argument text.
struct StartAttemptFields {
    std::string_view request_id;
    std::string_view raw_key;
    std::uint32_t attempt_ordinal = 0;
    std::optional<std::uint64_t> current_depth;
    bool throttle_backoff = false;
    bool tool_search_round = false;
    bool reasoning_repair = false;
    const records::Failure* failure = nullptr;
};
[[nodiscard]] std::string build_start_attempt_request(const StartAttemptFields& fields);

// Runs the attempts; both arguments are borrowed for the whole call. Dropping it drops the
// current wait and leaves the guard to decide what the control plane hears.
[[nodiscard]] boost::asio::awaitable<WaterfallOutcome> run_waterfall(const WaterfallRequest& request,
                                                                     settlement::RequestGuard& guard);

}  // namespace cvn::waterfall
