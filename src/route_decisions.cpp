// The decision routes. See route_decisions.hpp.
#include "route_decisions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <variant>

#include "control_plane.hpp"
#include "control_requests.hpp"
#include "decisions/exchange.hpp"
#include "expected_try.hpp"
#include "json/reader.hpp"
#include "records/route_admissions.hpp"
#include "route_direct.hpp"
#include "server/helpers.hpp"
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

// The direct routes' frame; only the body is read against the request deadline.
class DecisionsRequest : public route_direct::DirectRequest {
public:
    using DirectRequest::DirectRequest;

    // The body raced against the deadline (a late one is refused before the key is looked at),
    // then the Bearer key, the control plane's word on it and the body as UTF-8 text.
    asio::awaitable<Step> authenticate_in_time();
};

asio::awaitable<DecisionsRequest::Step> DecisionsRequest::authenticate_in_time() {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline_);
    auto raced = co_await (delivery::read_request_bytes(*request_.body) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The transport's body deadline (the request timeout from this first read) may cut it first.
    const bool late = raced.index() == 1 ||
                      (!std::get<0>(raced) && std::get<0>(raced).error() == server::BodyError::timed_out);
    if (late) {
        co_return refuse(map_failure_to_public_error(build_failure(records::FailureClass::timeout,
                                                                   std::string(kBodyTimedOut))));
    }
    auto& body = std::get<0>(raced);
    if (!body) co_return refuse(build_request_too_large_error());
    auto key = server::extract_bearer_key(request_.headers);
    if (!key) co_return refuse(key.error());
    auto reply = co_await control_plane_or_unavailable(state_.control_plane)
                     .call(control_requests::kAuthenticateMethod, control_requests::write_authenticate(*key));
    if (!reply) co_return refuse(reply.error());
    if (!json::is_valid_utf8(*body)) {
        co_return refuse(build_public_error(400, "invalid_json",
                                            "Request body must contain valid JSON. Re-encode the payload and resend.",
                                            "invalid_request_error"));
    }
    key_ = std::move(*key);
    body_text_ = std::move(*body);
    co_return Step{};
}

asio::awaitable<Response> run_decisions(server::GatewayState state, server::Request& request,
                                        std::string_view method, records::DecisionsDialect wire) {
    DecisionsRequest decision(std::move(state), request);
    CVN_CO_TRY(co_await decision.authenticate_in_time());
    CVN_CO_TRY(co_await decision.admit(method, /*with_client_ip=*/true));
    auto admission = records::read_decisions_admission(decision.admit_reply());
    // A wire other than the route's is a broken contract with the control plane, not the
    // client's fault.
    if (!admission || admission->wire != wire) co_return co_await decision.reject_admission();
    const route_direct::AdmissionIdentity identity = route_direct::identity_of(*admission);
    CVN_CO_TRY(co_await decision.enter(identity));
    auto result = co_await decisions::dispatch_decisions(decision.dispatch(), *admission);
    co_return co_await decision.answer(std::move(result), identity);
}

}  // namespace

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
