// The decision routes. See route_decisions.hpp.
#include "route_decisions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "admission.hpp"
#include "control_plane.hpp"
#include "control_requests.hpp"
#include "decisions/exchange.hpp"
#include "expected_try.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model_route.hpp"
#include "records/route_admissions.hpp"
#include "server/helpers.hpp"
#include "settlement.hpp"
#include "stream_delivery.hpp"

namespace cvn::route_decisions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using server::Response;

namespace {

constexpr std::string_view kBodyTimedOut = "provider did not finish the decision response in time";

std::unexpected<Response> refuse(const PublicError& error) {
    return std::unexpected(server::build_error_response(error));
}

// One decision request from its first byte to its answer. The members end in reverse order: the
// permit first, then the guard, then the admission and its reply.
class DecisionsRequest : model_route::RouteRequest {
public:
    using Step = std::expected<void, Response>;

    DecisionsRequest(server::GatewayState state, server::Request& request, std::string_view method,
                     records::DecisionsDialect wire)
        : RouteRequest(std::move(state), request), method_(method), wire_(wire) {}

    asio::awaitable<Step> read_body();
    asio::awaitable<Step> authenticate();
    asio::awaitable<Step> admit();
    asio::awaitable<Step> acquire_permit();
    asio::awaitable<Response> answer();

private:
    std::string_view method_;  // static text
    records::DecisionsDialect wire_;
    std::string body_;
    std::optional<std::string> client_request_id_;
    json::Value admit_reply_;
    records::DecisionsAdmission admission_;
    settlement::RequestGuard guard_;
    async::Permit permit_;
};

// The body races the request deadline; a body that is late is refused before anything else is
// looked at.
asio::awaitable<DecisionsRequest::Step> DecisionsRequest::read_body() {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline_);
    auto raced = co_await (delivery::read_request_body(*request_.body) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
        co_return refuse(map_failure_to_public_error(build_failure(records::FailureClass::timeout,
                                                                   std::string(kBodyTimedOut))));
    }
    auto& body = std::get<0>(raced);
    if (!body) co_return refuse(body.error());
    body_ = std::move(*body);
    co_return Step{};
}

asio::awaitable<DecisionsRequest::Step> DecisionsRequest::authenticate() {
    auto key = server::extract_bearer_key(request_.headers);
    if (!key) co_return refuse(key.error());
    auto reply = co_await control_plane_or_unavailable(state_.control_plane)
                     .call(control_requests::kAuthenticateMethod, control_requests::write_authenticate(*key));
    if (!reply) co_return refuse(reply.error());
    if (!json::is_valid_utf8(body_)) {
        co_return refuse(build_public_error(400, "invalid_json",
                                            "Request body must contain valid JSON. Re-encode the payload and resend.",
                                            "invalid_request_error"));
    }
    key_ = std::move(*key);
    body_text_ = std::move(body_);
    co_return Step{};
}

asio::awaitable<DecisionsRequest::Step> DecisionsRequest::admit() {
    client_request_id_ = server::read_header_text(request_.headers, "x-client-request-id");
    auto reply = co_await model_route::call_admit(state_, method_,
                                                  build_decisions_admit_payload(key_, body_text_, request_));
    if (!reply) co_return refuse(reply.error());
    admit_reply_ = std::move(*reply);

    const auto executor = co_await asio::this_coro::executor;
    auto admission = records::read_decisions_admission(admit_reply_);
    // A wire other than the route's is a broken contract with the control plane, not the
    // client's fault.
    if (!admission || admission->wire != wire_) {
        co_return std::unexpected(co_await admission::reject_admission_wire_failure(
            admit_reply_, settlement::SettlementLink(state_.control_plane), state_.in_flight, start_, executor));
    }
    admission_ = std::move(*admission);
    guard_ = settlement::open_request_guard(settlement::SettlementLink(state_.control_plane), state_.in_flight,
                                            admission_.request_id, start_, executor);
    co_return Step{};
}

asio::awaitable<DecisionsRequest::Step> DecisionsRequest::acquire_permit() {
    auto permit = co_await admission::acquire_execution_permit(deadline_, *state_.admission, guard_);
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    permit_ = std::move(*permit);
    co_return Step{};
}

asio::awaitable<Response> DecisionsRequest::answer() {
    auto result = co_await decisions::dispatch_decisions(
        decisions::DecisionDispatch{deadline_, state_.upstream, admission_, key_, guard_});
    if (!result) co_return server::build_error_response(result.error());
    const bool settled = co_await settlement::settle_request(guard_, settlement::SettleOutcome::completed,
                                                             std::nullopt, result->usage, {},
                                                             settlement::Finality::final);
    if (!settled) co_return server::build_error_response(build_internal_public_error());

    const std::size_t depth = static_cast<std::size_t>(
        std::min<std::uint64_t>(result->route_depth, std::numeric_limits<std::size_t>::max()));
    const records::DeploymentWire* rung = depth < admission_.route.size() ? &admission_.route[depth] : nullptr;
    server::HeaderPairs headers;
    headers.emplace_back("x-request-id", admission_.request_id);
    headers.emplace_back("x-gateway-alias", admission_.alias);
    headers.emplace_back("x-gateway-alias-revision", admission_.alias_revision_id);
    headers.emplace_back("x-gateway-canonical-model", admission_.exact_model_id);
    headers.emplace_back("x-gateway-provider", rung != nullptr ? rung->provider : std::string());
    headers.emplace_back("x-gateway-deployment", rung != nullptr ? rung->deployment_id : std::string());
    headers.emplace_back("x-gateway-route-depth", std::to_string(result->route_depth));
    headers.emplace_back("x-gateway-route-reason", admission_.route_reason);
    if (client_request_id_) headers.emplace_back("x-client-request-id", *client_request_id_);
    co_return server::build_json_response(200, result->body, headers);
}

asio::awaitable<Response> run_decisions(server::GatewayState state, server::Request& request,
                                        std::string_view method, records::DecisionsDialect wire) {
    DecisionsRequest decision(std::move(state), request, method, wire);
    CVN_CO_TRY(co_await decision.read_body());
    CVN_CO_TRY(co_await decision.authenticate());
    CVN_CO_TRY(co_await decision.admit());
    CVN_CO_TRY(co_await decision.acquire_permit());
    co_return co_await decision.answer();
}

}  // namespace

std::string build_decisions_admit_payload(std::string_view raw_key, std::string_view body,
                                          const server::Request& request) {
    json::Object payload;
    payload.reserve(7);
    payload.insert_new("raw_key", json::Value(raw_key));
    payload.insert_new("body", json::Value(body));
    const auto client_ip = server::read_client_ip(request.headers, request.peer);
    payload.insert_new("client_ip", client_ip ? json::Value(*client_ip) : json::Value());
    json::Value argument(std::move(payload));
    server::insert_app_attribution(argument, request.headers);
    return json::serialize_json_value(argument);
}

asio::awaitable<Response> handle_decisions(server::GatewayState state, server::Request& request,
                                           server::PathParams /*params*/) {
    co_return co_await run_decisions(std::move(state), request, kAdmitOpenaiDecisionsMethod,
                                     records::DecisionsDialect::openai);
}

asio::awaitable<Response> handle_halvorn(server::GatewayState state, server::Request& request,
                                         server::PathParams /*params*/) {
    co_return co_await run_decisions(std::move(state), request, kAdmitDecisionsMethod,
                                     records::DecisionsDialect::halvorn);
}

}  // namespace cvn::route_decisions
