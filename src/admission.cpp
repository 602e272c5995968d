// Admission queue: the permit wait and its refusals, the admission wire failure, the
// segment-guarded stream test.
#include "admission.hpp"

#include <string>
#include <utility>

#include "json/reader.hpp"
#include "server/helpers.hpp"

namespace asio = boost::asio;

namespace cvn::admission {

namespace {

// Turns each way an admission can fail into a failure for settlement and an error for the client.
// The permit wait yields either a permit or a refusal carrying both; its caller spends the failure
// on abandoning the request through the guard, then answers with the error. Replies that arrive
// late or break the wire contract go through one lookup of the request id, and a guard is opened
// only when that finds one. The stream test at the end stands apart and shares no state with the
// rest.
PermitRefusal queue_deadline_refusal() {
    records::Failure failure = build_failure(records::FailureClass::timeout, std::string(kQueueDeadlineMessage));
    PublicError error = map_failure_to_public_error(failure);
    // The error was mapped from the failure before this move; swapping the two would map a
    // moved-from failure.
    return PermitRefusal{std::move(failure), std::move(error)};
}

// Builds the error directly instead of mapping it from the failure, whose class here is cancelled.
PermitRefusal draining_refusal() {
    return PermitRefusal{build_failure(records::FailureClass::cancelled, std::string(kDrainingMessage)),
                         build_gateway_draining_error()};
}

}  // namespace

asio::awaitable<std::expected<async::Permit, PermitRefusal>> wait_for_execution_permit(
    async::Deadline deadline, async::FifoSemaphore& semaphore, metrics::GatewayMetrics& metrics) {
    // Taken before the acquisition so that a grant records its whole time in the queue; refusals
    // record nothing.
    const auto start = async::Clock::now();
    auto permit = co_await semaphore.acquire_until(deadline);
    if (permit) {
        metrics.permit_wait_ms.record(start);
        co_return std::move(*permit);
    }
    // Only a timeout leaves here. A closed semaphore and a cancelled wait both go on to the
    // draining refusal and differ only in the flag set below.
    if (permit.error() == async::WaitError::timed_out) co_return std::unexpected(queue_deadline_refusal());
    PermitRefusal refusal = draining_refusal();
    refusal.cancelled = permit.error() == async::WaitError::cancelled;
    co_return std::unexpected(std::move(refusal));
}

asio::awaitable<std::expected<async::Permit, server::Response>> acquire_execution_permit(
    async::Deadline deadline, async::FifoSemaphore& semaphore, settlement::RequestGuard& guard) {
    auto permit = co_await wait_for_execution_permit(deadline, semaphore, guard.bridge.registry());
    if (permit) co_return std::move(*permit);
    // Held in this frame because the two halves part ways: the failure is moved into the abandon
    // call, while the error must survive that suspension to build the response.
    PermitRefusal refusal = std::move(permit.error());
    if (refusal.cancelled) co_return std::unexpected(server::build_error_response(refusal.error));
    // The client's answer does not depend on whether the control plane took the abandonment.
    (void)co_await settlement::abandon_request(guard, std::move(refusal.failure));
    co_return std::unexpected(server::build_error_response(refusal.error));
}

namespace {

// The request an admit reply names: its `request_id` when that is a non-empty string.
const std::string* named_request(const json::Value& reply) {
    // The result points into `reply`, so it is valid only while that value lives and stays
    // unmodified. Null covers a reply that is no object, a missing key, a non-string and an empty
    // string alike.
    const json::Value* request_id = reply.is_object() ? reply.as_object().find("request_id") : nullptr;
    if (request_id == nullptr || !request_id->is_string() || request_id->as_string().empty()) return nullptr;
    return &request_id->as_string();
}

}  // namespace

LateReply abandon_late_admission(settlement::SettlementLink bridge, settlement::InFlightCounter in_flight,
                                 settlement::MonotonicTime started_at, asio::any_io_executor executor) {
    // The callback owns all it needs because it runs after the caller has gone. It is mutable
    // since a reply that names a request moves the captures out, which makes it good for one such
    // call.
    return [bridge = std::move(bridge), in_flight = std::move(in_flight), started_at,
            executor = std::move(executor)](std::string reply) mutable {
        // `value` must stay in scope until the guard is opened, as `request_id` points into it.
        // Text that does not parse ends as a null id, like a reply without one.
        const auto value = json::parse_json_value(reply);
        const std::string* request_id = value ? named_request(*value) : nullptr;
        if (request_id == nullptr) return;
        // Dropped at once, still armed: the guard abandons the request as cancelled.
        const settlement::RequestGuard guard = settlement::open_request_guard(
            std::move(bridge), std::move(in_flight), *request_id, started_at, std::move(executor));
    };
}

// `reply` is held by reference and the body runs only once awaited, so the caller must keep the
// value alive until then. With no request named, nothing is opened and the coroutine just
// completes.
asio::awaitable<void> abandon_admission_wire_failure(const json::Value& reply, settlement::SettlementLink bridge,
                                                     settlement::InFlightCounter in_flight,
                                                     settlement::MonotonicTime started_at,
                                                     asio::any_io_executor executor) {
    if (const std::string* request_id = named_request(reply)) {
        settlement::RequestGuard guard = settlement::open_request_guard(std::move(bridge), std::move(in_flight),
                                                                        *request_id, started_at, std::move(executor));
        (void)co_await settlement::abandon_request(
            guard, build_failure(records::FailureClass::internal, std::string(kAdmissionWireMessage)));
    }
}

asio::awaitable<server::Response> reject_admission_wire_failure(const json::Value& reply,
                                                                settlement::SettlementLink bridge,
                                                                settlement::InFlightCounter in_flight,
                                                                settlement::MonotonicTime started_at,
                                                                asio::any_io_executor executor) {
    // Awaited rather than detached, so the abandon has ended before the client gets its error.
    co_await abandon_admission_wire_failure(reply, std::move(bridge), std::move(in_flight), started_at,
                                            std::move(executor));
    co_return server::build_error_response(build_internal_public_error());
}

bool is_segment_guarded_stream(const records::Admission& admission, std::size_t rung_index) noexcept {
    if (!admission.stream) return false;
    if (admission.output_guardrail != records::OutputGuardrailMode::stream) return false;
    if (admission.web_search || admission.tool_search) return false;
    if (!admission.tool_search_rounds.empty()) return false;
    // The bounds test comes first and shields the indexing. With two rungs, index 2 gives true
    // without reading the route, while index 1 depends on the second rung's billing; an empty
    // route gives true for any index.
    return rung_index >= admission.route.size() || !admission.route[rung_index].billing_customer_managed;
}

}  // namespace cvn::admission
