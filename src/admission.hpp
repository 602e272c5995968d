// The admission queue: a model request runs only while it holds an execution permit of the
// process-wide admission semaphore. Here are the wait for that permit under the request's
// deadline (with the refusals a client gets when none comes), the answer to an admission reply
// that cannot be read, and the test of whether a stream's output is guarded segment by segment.
//
// Owns: nothing beyond one wait. The semaphore belongs to the server; a granted permit belongs
// to the request, which gives it back by dropping it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>

#include "async/fifo_semaphore.hpp"
#include "control_plane.hpp"
#include "json/value.hpp"
#include "metrics.hpp"
#include "records/admission.hpp"
#include "records/failure.hpp"
#include "respond.hpp"
#include "server.hpp"
#include "settlement.hpp"

namespace cvn::admission {

inline constexpr std::string_view kQueueDeadlineMessage = "gateway execution queue deadline exceeded";
inline constexpr std::string_view kDrainingMessage = "gateway is draining and is not accepting new requests";
inline constexpr std::string_view kAdmissionWireMessage = "gateway admission wire contract failed";

// Why no permit came: the failure the control plane is told and the error the client gets.
struct PermitRefusal {
    records::Failure failure;
    PublicError error;
    // The waiting task itself was cancelled: its guard, not this wait, ends the request.
    bool cancelled = false;
};

// The wait alone. The acquisition is tried first, so a permit free when the deadline passes (or
// has passed) is still taken; a grant records the wait in permit_wait_ms. Refusals: the deadline
// (timeout, 503 "deadline_exceeded", Retry-After 2) and a closed semaphore (cancelled, 503
// "gateway_draining", Retry-After 10). A cancelled wait leaves the queue and is refused like a
// closed semaphore, marked cancelled.
[[nodiscard]] boost::asio::awaitable<std::expected<async::Permit, PermitRefusal>> wait_for_execution_permit(
    async::Deadline deadline, async::FifoSemaphore& semaphore,
    metrics::GatewayMetrics& metrics = metrics::gateway_metrics());

// The permit, or the error response to return. Before a refusal is answered the request has been
// abandoned through its guard with the refusal's failure (and that call has ended); a cancelled
// wait makes no call, since the task is going away and its guard settles from its release.
[[nodiscard]] boost::asio::awaitable<std::expected<async::Permit, server::Response>> acquire_execution_permit(
    async::Deadline deadline, async::FifoSemaphore& semaphore, settlement::RequestGuard& guard);

// What becomes of an admit reply that came after its caller stopped waiting (the client left):
// the request it names, when it names one as the wire failure below reads it, is opened and
// abandoned as cancelled from a detached task, so no admitted request is left unsettled.
[[nodiscard]] LateReply abandon_late_admission(settlement::SettlementLink bridge, settlement::InFlightCounter in_flight,
                                               settlement::MonotonicTime started_at,
                                               boost::asio::any_io_executor executor);

// Always the 500 internal error. When the reply names a request (an object whose `request_id`
// is a non-empty string) that request is opened and abandoned with the internal failure "gateway
// admission wire contract failed" first, so the control plane does not wait for it.
// The abandon alone, for a route that answers in its own error shape.
[[nodiscard]] boost::asio::awaitable<void> abandon_admission_wire_failure(const json::Value& reply,
                                                                          settlement::SettlementLink bridge,
                                                                          settlement::InFlightCounter in_flight,
                                                                          settlement::MonotonicTime started_at,
                                                                          boost::asio::any_io_executor executor);
[[nodiscard]] boost::asio::awaitable<server::Response> reject_admission_wire_failure(
    const json::Value& reply, settlement::SettlementLink bridge, settlement::InFlightCounter in_flight,
    settlement::MonotonicTime started_at, boost::asio::any_io_executor executor);

// A streamed request whose output guardrail works segment by segment: stream on, guardrail mode
// "stream", no hosted web or tool search (and no tool-search round recorded), and the rung about
// to be dispatched (when there is one) not billed to the customer's own account.
[[nodiscard]] bool is_segment_guarded_stream(const records::Admission& admission, std::size_t rung_index) noexcept;

}  // namespace cvn::admission
