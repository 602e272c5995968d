// The per-request dispatch block that a route handler lends to the attempt waterfall, and the
// three outside services the waterfall reaches through it: the control plane, the provider
// transport and the clock it sleeps on. Each service is a small interface so that the loop can
// be driven by scripted stand-ins; production fills them from the bridge, the upstream client
// and the steady clock.
//
// Owns: nothing beyond its fields; the handler builds it once and nobody changes it afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "boxed.hpp"
#include "control_plane.hpp"
#include "guardrails/detector.hpp"
#include "records/admission.hpp"
#include "records/backoff.hpp"
#include "records/deployment.hpp"
#include "records/failure.hpp"
#include "records/hosted_tools.hpp"
#include "records/output_plan.hpp"
#include "relay.hpp"
#include "settlement.hpp"
#include "upstream.hpp"

namespace cvn::waterfall {

class CacheTransport;

using Instant = std::chrono::steady_clock::time_point;
using std::chrono::nanoseconds;

// The bridge and the upstream client end a wait cut short by a drop with an error value. A
// caller must not take that for an answer (store, disarm, meter or settle on it): this throws
// operation_aborted when the running coroutine has been cancelled, so the caller unwinds.
[[nodiscard]] boost::asio::awaitable<void> stop_if_dropped();

// A 2xx provider response as the attempt reads it.
struct ProviderResponse {
    std::uint16_t status = 0;
    server::Headers headers;
    std::unique_ptr<relay::BodySource> body;
};
using SendOutcome = std::expected<ProviderResponse, records::Failure>;

// Sends one provider request and waits for its head (a non-2xx head is its classified failure).
class ProviderTransport {
public:
    virtual ~ProviderTransport() = default;
    [[nodiscard]] virtual boost::asio::awaitable<SendOutcome> send(upstream::UpstreamRequest request) = 0;
    // The clock the relay of a response runs on.
    [[nodiscard]] virtual std::shared_ptr<const relay::RelayClock> relay_clock() const = 0;
};

// send_upstream_request over the request's client.
[[nodiscard]] std::shared_ptr<ProviderTransport> upstream_transport();

// The clock the waterfall reads deadlines against and sleeps on.
class WaterfallClock {
public:
    virtual ~WaterfallClock() = default;
    [[nodiscard]] virtual Instant now() const = 0;
    [[nodiscard]] virtual boost::asio::awaitable<void> sleep_for(nanoseconds delay) = 0;
};

// steady_clock and an asio timer.
[[nodiscard]] std::shared_ptr<WaterfallClock> steady_waterfall_clock();

enum class HostedResultForm : std::uint8_t { blocks, items, none };

struct WaterfallRequest {
    std::optional<records::ThrottleRedial> throttle_redial;
    std::optional<records::Backoff> backoff;
    std::optional<std::uint32_t> physical_route_cap;
    std::uint32_t maximum_total_attempts = 0;
    std::uint32_t maximum_same_deployment_attempts = 0;
    bool refusal_failover = false;
    std::optional<std::uint64_t> maximum_output_tokens;
    Instant request_deadline{};
    nanoseconds time_to_first_byte{0};
    nanoseconds time_to_first_token{0};
    std::optional<Instant> first_byte_deadline;
    std::shared_ptr<ControlPlane> control_plane;  // none: every call answers the internal error
    std::shared_ptr<upstream::UpstreamClient> upstream_client;
    std::string request_id;
    std::string raw_key;
    records::Route route;
    std::optional<std::string> caller_scope;
    double seconds_per_million_input_tokens = 0.0;
    double estimated_input_tokens = 0.0;
    std::optional<records::ToolSearchAdmission> tool_search;
    bool chat_route = false;
    bool streamed = false;  // the client asked for a stream
    bool capture_logprobs_mark = false;
    std::optional<records::WebSearchAdmission> web_search;
    // How the output stage shows hosted results: none when no output guardrail applies.
    HostedResultForm hosted_result_form = HostedResultForm::none;
    // The admission's native plan, which then checks held answers alone, with these detectors.
    Boxed<records::OutputPlan> output_plan;
    std::shared_ptr<const guardrails::DetectorMap> detectors;
    std::optional<std::string> remember_payload;

    // Services; left empty they are the production ones.
    std::shared_ptr<ProviderTransport> transport;
    std::shared_ptr<WaterfallClock> clock;
    std::shared_ptr<CacheTransport> cache_transport;  // the explicit cache's provider requests

    [[nodiscard]] ControlPlane& control_plane_caller() const noexcept {
        return control_plane_or_unavailable(control_plane);
    }
    [[nodiscard]] ProviderTransport& provider_transport() const;
    [[nodiscard]] WaterfallClock& waterfall_clock() const;
    // The earlier of request_deadline and first_byte_deadline.
    [[nodiscard]] Instant effective_deadline() const noexcept;

    // The fields an admission decides (ladder, limits, hosted tools, request id), with its route
    // given apart so a caller can move it in rather than copy every rung's body; the route adds
    // the key, the deadlines and budgets, the services and the route's own marks.
    [[nodiscard]] static WaterfallRequest from_admission(const records::Admission& admission, records::Route route);
};

// The request body length times 0.25.
[[nodiscard]] constexpr double estimate_input_tokens(std::size_t body_bytes) noexcept {
    return static_cast<double>(body_bytes) * 0.25;
}

}  // namespace cvn::waterfall
