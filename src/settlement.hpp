// The request guard and the calls that end a request with the control plane: `settle` with a
// settlement when an attempt was made, `abandon` otherwise, each delivered with a fixed schedule
// of retries. The guard moves the process-wide request metrics once per request, and its release
// is the lifecycle's safety net: a request still owed to the control plane when its route task
// goes away is settled or abandoned from a detached task, or, when no runtime is left to run
// that task, synchronously before the bridge can close.
//
// Owns: per guard, the duty to settle (the `armed` flag) and the texts of calls under way; per
// detached settlement, its text until delivered or given up.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control_plane.hpp"
#include "events.hpp"
#include "json/value.hpp"
#include "metrics.hpp"
#include "records/failure.hpp"
#include "respond.hpp"
#include "server.hpp"
#include "server/helpers.hpp"
#include "settlement/meter.hpp"
#include "settlement/record.hpp"

namespace cvn::settlement {

// The server's count of detached work that shutdown waits for.
using InFlightCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

inline constexpr std::string_view kSettleMethod = control_plane_method("settle");
inline constexpr std::string_view kAbandonMethod = control_plane_method("abandon");

// Waits before tries 1 to 4.
using RetryWaits = std::array<std::chrono::milliseconds, 4>;
inline constexpr RetryWaits kSettlementRetryWaits = {std::chrono::milliseconds(0), std::chrono::milliseconds(100),
                                                     std::chrono::milliseconds(500), std::chrono::milliseconds(2000)};

// How settlement calls and request counts reach the outside. The server builds it from its
// control plane alone; tests put in a scripted control plane, short waits and their own registry.
// A detached settlement holds its link, so the control plane outlives the request's task.
struct SettlementLink {
    std::shared_ptr<ControlPlane> control_plane;
    RetryWaits retry_waits = kSettlementRetryWaits;
    metrics::GatewayMetrics* metrics = &metrics::gateway_metrics();

    SettlementLink() = default;
    SettlementLink(std::shared_ptr<ControlPlane> c) : control_plane(std::move(c)) {}
    [[nodiscard]] metrics::GatewayMetrics& registry() const noexcept { return *metrics; }
    // The control plane; without one, every call answers the internal error.
    [[nodiscard]] ControlPlane& caller() const noexcept { return control_plane_or_unavailable(control_plane); }
};

// Up to four tries after the link's waits (each non-zero wait counts a settlement retry); on
// the fourth failure counts a give-up and writes the settlement_give_up line. The reply text is
// not read. `method` must refer to static storage (kSettleMethod or kAbandonMethod).
[[nodiscard]] boost::asio::awaitable<bool> send_settlement_call(SettlementLink link, std::string_view method,
                                                                std::string text);

// ---------------------------------------------------------------------------------------------
// The input-guardrail verdict a settlement waits for.

struct InputGuardrailPassed {};
struct InputGuardrailUnavailable {};
using InputGuardrailVerdict = std::variant<InputGuardrailPassed, records::Failure, InputGuardrailUnavailable>;

// The shared status of a request whose input verdict may still be pending; the guardrail side
// implements it.
class InputGuardrailStatus {
public:
    virtual ~InputGuardrailStatus() = default;
    // Asks until the verdict is final (bounded by the request deadline).
    // `control_plane` asks where the status has none of its own.
    [[nodiscard]] virtual boost::asio::awaitable<InputGuardrailVerdict> await_final(
        std::shared_ptr<ControlPlane> control_plane) = 0;
};

inline constexpr std::string_view kInspectionUnavailableMessage = "Content inspection is unavailable. Retry later.";
inline constexpr std::string_view kCancelledBeforeInputApprovalMessage = "Generation cancelled before input approval.";

// ---------------------------------------------------------------------------------------------
// The request guard

// What became of a settlement call whose caller stopped waiting (settlement.cpp).
struct SettlementCallFate;

// One per admitted request, owned by its route task (move-only, never shared). The fields are
// written by the waterfall and the attempt as the comments say; `armed` and the texts only by
// the operations below.
class RequestGuard {
public:
    std::string request_id;
    std::optional<std::string> attempt_id;           // the current attempt
    std::optional<std::string> prepared_settlement;  // a settle text under way or undelivered
    std::optional<json::Object> rate_limit_headers;  // the current attempt's, stored by the attempt
    std::optional<std::string> upstream_provider;
    MonotonicTime started_at{};
    SettlementLink bridge;
    InFlightCounter in_flight;
    std::shared_ptr<StreamMeter> meter;  // the current attempt's
    std::shared_ptr<InputGuardrailStatus> input_guardrail_status;
    std::optional<WallTime> first_token_at;
    std::uint32_t web_search_requests = 0;
    std::uint32_t tool_search_requests = 0;
    bool armed = false;
    bool metrics_finished = false;
    bool opened = false;
    bool dispatched = false;
    // The abandon text of an abandonment under way: a task dropped during that call hands it on.
    std::optional<std::string> prepared_abandonment;
    // A final settlement was sent: a later abandonment of the same request sends nothing.
    bool final_settlement_sent = false;
    // The call carrying the prepared text, while it is under way: a release follows it rather
    // than send the text again.
    std::shared_ptr<SettlementCallFate> call_under_way;
    // Where the detached settlement runs; a release on a thread not running it delivers inline.
    boost::asio::any_io_executor executor;

    RequestGuard() = default;
    RequestGuard(RequestGuard&& other) noexcept;
    RequestGuard& operator=(RequestGuard&& other) noexcept;
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;
    // drop_request_guard.
    ~RequestGuard();

    // What the request's own calls go through.
    [[nodiscard]] ControlPlane& control_plane() const noexcept { return bridge.caller(); }

private:
    void take(RequestGuard& other) noexcept;
};

// Counts the request as served and active; the guard starts armed with a fresh meter.
[[nodiscard]] RequestGuard open_request_guard(SettlementLink bridge, InFlightCounter in_flight, std::string request_id,
                                              MonotonicTime started_at, boost::asio::any_io_executor executor);

// A new attempt: fresh meter, the attempt's facts cleared; armed, metrics and counters kept.
void start_guard_attempt(RequestGuard& guard, std::string attempt_id);

// Counts the outcome once per guard (cancelled when `cancelled`), then the duration and the
// active gauge.
void finish_guard_metrics(RequestGuard& guard, SettleOutcome outcome, bool cancelled);

// Counts failed unless counted, then disarms and clears the attempt and the prepared text.
void disarm_request_guard(RequestGuard& guard);

// The stream_meter_at_cancel line.
void log_stream_meter_at_cancel(std::string_view request_id, const std::optional<std::string>& attempt_id,
                                const StreamMeterSnapshot& snapshot);
inline void log_stream_meter_at_cancel(const RequestGuard& guard, const StreamMeterSnapshot& snapshot) {
    log_stream_meter_at_cancel(guard.request_id, guard.attempt_id, snapshot);
}

// The release of a guard, also run by its destructor; the guard is empty afterwards.
void drop_request_guard(RequestGuard& guard) noexcept;

// Adds 1 to `in_flight` and delivers `text` with `method` from a detached task on `executor`,
// which subtracts 1 when the call ends. When this thread is not running that executor's
// runtime (shutdown, a foreign thread), it is delivered here and now instead. A detached task
// that its runtime destroys unrun still delivers its text the same way; one destroyed during
// a call whose fate is unknown writes a settlement_interrupted line naming the request.
void run_background_settlement(SettlementLink bridge, InFlightCounter in_flight, std::string_view method,
                               std::string text, boost::asio::any_io_executor executor);

// ---------------------------------------------------------------------------------------------
// Settlement operations. Each runs in the calling task; the guard must outlive the call.

// Settles the current attempt: waits for the input verdict first (a failing or unavailable
// verdict makes it a final failed settlement), sends nothing without an attempt, counts the
// outcome when final, and keeps the text in `prepared_settlement` while the call is under way.
[[nodiscard]] boost::asio::awaitable<bool> settle_request(RequestGuard& guard, SettleOutcome outcome,
                                                          std::optional<records::Failure> failure,
                                                          std::optional<events::TokenUsage> usage,
                                                          std::vector<std::string> tool_names, Finality finality);

// Counts the outcome unless counted (cancelled for a cancelled failure, else failed), disarms
// and sends `abandon`. A request whose final settlement was sent is not also abandoned.
[[nodiscard]] boost::asio::awaitable<bool> abandon_request(RequestGuard& guard, records::Failure failure);

// The client went away: settles the attempt from its meter, or abandons without one.
[[nodiscard]] boost::asio::awaitable<bool> settle_cancelled_request(RequestGuard& guard,
                                                                    std::vector<std::string> fallback_tool_names,
                                                                    std::optional<events::TokenUsage> fallback_usage);

// How a route shapes its error answer.
using ErrorAnswer = server::Response (*)(const PublicError& error);

// A route's failed ending after admission: a final failed settlement with the turn's usage and
// tool names, then `error` as the answer (in the route's shape), whether or not the settlement
// got through.
[[nodiscard]] boost::asio::awaitable<server::Response> settle_failed_request(
    RequestGuard& guard, records::Failure failure, std::optional<events::TokenUsage> usage,
    std::vector<std::string> tool_names, PublicError error, ErrorAnswer answer = &server::build_error_response);

}  // namespace cvn::settlement
