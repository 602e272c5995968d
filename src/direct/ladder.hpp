// The direct attempt ladder of the routes that answer one whole provider reply (images,
// embeddings, decisions, audio): start_attempt names each rung, the route's exchange runs one
// attempt on it, a failed attempt is settled and the control plane asked again at once (no
// backoff, no Retry-After wait), until a reply passes or no further attempt may take the
// failure. No waterfall, no relay, no sign_dispatch.
//
// Owns: the loop state of one dispatch (attempt counts, the previous depth and failure); the
// exchange owns its request, its response and the reply it keeps on success.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control_plane.hpp"
#include "events.hpp"
#include "json/value.hpp"
#include "records/attempt_reply.hpp"
#include "records/deployment.hpp"
#include "records/failure.hpp"
#include "respond.hpp"
#include "settlement.hpp"
#include "upstream.hpp"

namespace cvn::direct {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kStartAttemptMethod = control_plane_method("start_attempt");
inline constexpr std::size_t kMaxResponseBytes = 67'108'864;
inline constexpr std::string_view kOutputTooLargeMessage = "provider output exceeded the gateway response limit";

// What a dispatcher of a JSON route hands its handler: the usage to settle, the public reply
// and the rung that answered.
struct DirectDispatchResult {
    events::TokenUsage usage;
    json::Value body;
    std::uint64_t route_depth = 0;
};

// The admission's part the ladder reads (borrowed from the admission).
struct Ladder {
    std::string_view request_id;
    const records::Route& route;
    std::uint32_t maximum_total_attempts = 0;  // 0 counts as 1
    std::uint32_t maximum_same_deployment_attempts = 0;
};

// Where the route families differ in the ladder itself.
struct LadderRules {
    // The safe message of the internal failure of a broken attempt contract.
    std::string_view contract_message = records::kAttemptContractFailed;
    // The failure object of start_attempt also carries customer_owned and retry_after_seconds.
    bool full_failure = false;
    // An exhausted ladder without a failure of its own ends with the previous attempt's.
    bool exhausted_takes_previous = true;
    // An attempt granted past the total or the rung budget is a broken contract.
    bool budgets_bind_grants = false;
};

// One granted attempt, as the exchange gets it.
struct Attempt {
    const records::DeploymentWire& rung;
    std::size_t route_depth = 0;
    std::chrono::nanoseconds timeout{0};         // the rung's, at least 1 ms: bounds each wait
    std::chrono::nanoseconds header_timeout{0};  // min(timeout, time left before the deadline)
    Instant deadline;
    std::uint32_t rung_attempts = 0;  // attempts started on this rung, this one included
    std::uint32_t rung_budget = 1;
    settlement::RequestGuard& guard;
};

struct AttemptFailure {
    records::Failure failure;
    bool answered = false;  // the provider had answered 2xx when the failure arose
};
using AttemptOutcome = std::expected<void, AttemptFailure>;

// A route's attempt. A passing attempt keeps its reply in the exchange for the caller.
class Exchange {
public:
    virtual ~Exchange() = default;
    [[nodiscard]] virtual boost::asio::awaitable<AttemptOutcome> run_attempt(const Attempt& attempt) = 0;
    // The failure as the ladder judges it, settles it and tells the next start_attempt.
    [[nodiscard]] virtual records::Failure adjust_failure(records::Failure failure, const Attempt& /*attempt*/) {
        return failure;
    }
};

// The route depth of the attempt that passed, the guard still armed and holding its attempt id;
// or the error the client sees, the request having been settled, abandoned or disarmed: a
// failed start_attempt call and an exhausted ladder disarm; an unreadable or incomplete grant
// abandons; a grant past the route (or, with budgets_bind_grants, past a budget) settles
// "failed" finally; each failed attempt is settled "failed", finally when none may follow. A
// settlement that gives up ends the ladder with the internal error.
[[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, PublicError>> run_ladder(
    const Ladder& ladder, std::string_view raw_key, settlement::RequestGuard& guard, Instant deadline,
    const LadderRules& rules, Exchange& exchange);

// The start_attempt argument: {"request_id","raw_key","attempt_ordinal","current_depth",
// "failure"}, the failure (or null) with failure_class, safe_message, retryable_same_deployment,
// failover_eligible, rejected_parameter, provider_detail, and with `full` also customer_owned and
// retry_after_seconds.
[[nodiscard]] std::string write_start_attempt(std::string_view request_id, std::string_view raw_key,
                                              std::uint32_t attempt_ordinal,
                                              std::optional<std::uint64_t> current_depth,
                                              const std::optional<records::Failure>& failure, bool full = false);

// The error a client sees for the ladder's last failure: 502 "provider_output_too_large" for
// the response limit (judged before sanitizing replaces its message), else the mapped
// sanitized failure.
[[nodiscard]] PublicError final_failure_error(const records::Failure& unsanitized);

// The POST of a rung: its URL, headers and idempotency key, its prepared payload as the body
// (JSON null when it has none), sent as openai_compatible.
[[nodiscard]] upstream::UpstreamRequest build_rung_request(const records::DeploymentWire& rung,
                                                           std::chrono::nanoseconds header_wait,
                                                           std::shared_ptr<upstream::UpstreamClient> client);

// min(timeout, time left before the deadline), zero once it has passed.
[[nodiscard]] std::chrono::nanoseconds time_left_within(std::chrono::nanoseconds timeout, Instant deadline);

// The whole body, pulled piece by piece: each wait is bounded by `per_read` and by `deadline`;
// a body over 64 MiB (announced by Content-Length or counted) fails without retry or failover.
// `noun` names the reply in the timeout ("provider did not finish the {noun} response in time")
// and transport ("provider connection failed while sending the {noun} response") failures.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, records::Failure>> read_response_body(
    upstream::UpstreamResponse& response, Instant deadline, std::chrono::nanoseconds per_read, std::string_view noun);

}  // namespace cvn::direct
