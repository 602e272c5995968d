// The production services of the waterfall.
#include "waterfall/request.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace cvn::waterfall {
namespace asio = boost::asio;

asio::awaitable<void> stop_if_dropped() {
    // Reads the state of the coroutine chain that awaits this one, so a cancellation that arrived
    // during the caller's previous wait shows up here.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

namespace {

class UpstreamTransport final : public ProviderTransport {
public:
    asio::awaitable<SendOutcome> send(upstream::UpstreamRequest request) override {
        upstream::UpstreamOutcome outcome = co_await upstream::send_upstream_request(std::move(request));
        // The upstream failure is passed on as it came; only a successful head is turned into a
        // ProviderResponse.
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        ProviderResponse response;
        response.status = outcome->status;
        response.headers = std::move(outcome->headers);
        // The body is wrapped, not read: the attempt pulls it later through the source.
        response.body = relay::make_upstream_body_source(std::move(outcome->body));
        co_return response;
    }
    std::shared_ptr<const relay::RelayClock> relay_clock() const override { return relay::system_relay_clock(); }
};

class SteadyClock final : public WaterfallClock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep_for(nanoseconds delay) override {
        // A zero or negative delay returns without arming a timer or suspending.
        if (delay <= nanoseconds(0)) co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        // Cancelling this wait makes it throw operation_aborted, so a sleeping waterfall unwinds
        // without calling stop_if_dropped.
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<ProviderTransport> upstream_transport() {
    // One stateless instance serves all requests.
    static const auto transport = std::make_shared<UpstreamTransport>();
    return transport;
}

std::shared_ptr<WaterfallClock> steady_waterfall_clock() {
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

ProviderTransport& WaterfallRequest::provider_transport() const {
    // Dereferencing the returned temporary pointer is sound only because the static inside
    // upstream_transport keeps the object alive. waterfall_clock relies on the same.
    return transport ? *transport : *upstream_transport();
}

WaterfallClock& WaterfallRequest::waterfall_clock() const { return clock ? *clock : *steady_waterfall_clock(); }

Instant WaterfallRequest::effective_deadline() const noexcept {
    // With a request deadline 30 s away and a first-byte deadline 10 s away, the result is the 10
    // s one; a later or unset one changes nothing.
    if (first_byte_deadline && *first_byte_deadline < request_deadline) return *first_byte_deadline;
    return request_deadline;
}

// `request_deadline` stays at the clock's epoch and `hosted_result_form` at none, so the caller
// must set both: the first would count as long past, and the second skips the output guardrails
// even though the plan is copied here.
WaterfallRequest WaterfallRequest::from_admission(const records::Admission& admission, records::Route route) {
    WaterfallRequest request;
    request.throttle_redial = admission.throttle_redial;
    request.backoff = admission.backoff;
    request.maximum_total_attempts = admission.maximum_total_attempts;
    request.maximum_same_deployment_attempts = admission.maximum_same_deployment_attempts;
    request.physical_route_cap = admission.physical_route_cap;
    request.refusal_failover = admission.refusal_failover;
    request.maximum_output_tokens = admission.maximum_output_tokens;
    request.request_id = admission.request_id;
    request.route = std::move(route);
    request.caller_scope = admission.caller_scope;
    request.web_search = admission.web_search;
    request.tool_search = admission.tool_search;
    request.output_plan = admission.guardrail_output_plan;
    return request;
}

}  // namespace cvn::waterfall
