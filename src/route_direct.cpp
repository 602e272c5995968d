// The direct routes' frame and the images and embeddings handlers. See route_direct.hpp.
#include "route_direct.hpp"

#include <boost/asio/this_coro.hpp>

#include <limits>
#include <utility>

#include "admission.hpp"
#include "control_requests.hpp"
#include "direct/embeddings.hpp"
#include "direct/images.hpp"
#include "expected_try.hpp"
#include "json/writer.hpp"
#include "records/route_admissions.hpp"
#include "server/helpers.hpp"

namespace cvn::route_direct {

namespace asio = boost::asio;
using server::Response;

namespace {

// Carries one images or embeddings call from its raw body to a single JSON answer. serve runs a
// fixed chain on one DirectRequest: authenticate, admit, the reading of the stored admit reply,
// enter, the dispatcher, and answer. A step that fails yields the response that ends the request,
// so later steps can rely on the key, reply, guard and permit that earlier ones left in the
// members. Settlement comes before the 200 is built, so a result is delivered only once it is
// accounted for.
std::unexpected<Response> refuse(const PublicError& error) {
    return std::unexpected(server::build_error_response(error));
}

// A value the response builders keep: its Latin-1 bytes ("?" for a character beyond U+00FF, as
// every builder sends it) pass the header byte rule. Only a control character fails.
bool usable_header_value(std::string_view text) { return server::is_header_value(server::encode_latin1(text)); }

// The two handlers differ only in the admit method, the reader and the dispatcher they pass in.
// request is held by reference across every suspension, so the caller must keep it alive until
// this coroutine ends.
template <class Admission, class Read, class Dispatch>
asio::awaitable<Response> serve(server::GatewayState state, server::Request& request, std::string_view method,
                                Read read, Dispatch dispatch) {
    DirectRequest direct(std::move(state), request);
    CVN_CO_TRY(co_await direct.authenticate());
    CVN_CO_TRY(co_await direct.admit(method));
    auto admission = read(direct.admit_reply());
    if (!admission) co_return co_await direct.reject_admission();
    // Borrows strings and the route from admission, which therefore has to stay unmoved in this
    // frame until answer has built the headers.
    const AdmissionIdentity identity = identity_of(*admission);
    CVN_CO_TRY(co_await direct.enter(identity));
    // Taken only after enter, because the hand-over includes the guard that enter opened.
    const direct::DirectDispatch handed = direct.dispatch();
    auto result = co_await dispatch(handed, *admission);
    co_return co_await direct.answer(std::move(result), identity);
}

}  // namespace

// Which rung will answer is unknown before dispatch, so all are checked: a route of three rungs
// has up to eleven values tested, five from the admission and two per rung. One bad value refuses
// the request even if its rung would not have been reached.
bool admission_headers_usable(const AdmissionIdentity& a) {
    for (const std::string_view v : {a.request_id, a.alias, a.alias_revision_id, a.exact_model_id, a.route_reason}) {
        if (!usable_header_value(v)) return false;
    }
    for (const auto& rung : a.route) {
        if (!usable_header_value(rung.provider) || !usable_header_value(rung.deployment_id)) return false;
    }
    return true;
}

server::HeaderPairs build_direct_headers(const AdmissionIdentity& a, std::uint64_t route_depth,
                                         const std::optional<std::string>& client_request_id) {
    // With two rungs, depth 1 names the second; depth 2 leaves rung null, so provider and
    // deployment go out empty while x-gateway-route-depth still says 2.
    const records::DeploymentWire* rung = route_depth < a.route.size() ? &a.route[route_depth] : nullptr;
    server::HeaderPairs headers;
    // Eight headers are unconditional; the ninth is the client's own request id.
    headers.reserve(9);
    headers.emplace_back("x-request-id", a.request_id);
    headers.emplace_back("x-gateway-alias", a.alias);
    headers.emplace_back("x-gateway-alias-revision", a.alias_revision_id);
    headers.emplace_back("x-gateway-canonical-model", a.exact_model_id);
    headers.emplace_back("x-gateway-provider", rung != nullptr ? rung->provider : std::string());
    headers.emplace_back("x-gateway-deployment", rung != nullptr ? rung->deployment_id : std::string());
    headers.emplace_back("x-gateway-route-depth", std::to_string(route_depth));
    headers.emplace_back("x-gateway-route-reason", a.route_reason);
    if (client_request_id) headers.emplace_back("x-client-request-id", *client_request_id);
    return headers;
}

DirectRequest::DirectRequest(server::GatewayState state, server::Request& request)
    : RouteRequest(std::move(state), request) {}

asio::awaitable<DirectRequest::Step> DirectRequest::authenticate() {
    auto authenticated = co_await authenticate_with(&server::extract_bearer_key);
    if (!authenticated) co_return refuse(authenticated.error());
    co_return Step{};
}

asio::awaitable<DirectRequest::Step> DirectRequest::admit(std::string_view method, bool with_client_ip) {
    // Kept in a member because it plays no part in the admit payload and is needed again only when
    // answer builds the headers.
    client_request_id_ = server::read_header_text(request_.headers, "x-client-request-id");
    json::Object payload;
    payload.insert_new("raw_key", json::Value(key_));
    // The body travels as a JSON string inside the payload: {"n":1} arrives as text with its
    // quotes escaped, not as a nested object.
    payload.insert_new("body", json::Value(body_text_));
    if (with_client_ip) {
        const auto client_ip = server::read_client_ip(request_.headers, request_.peer);
        // When the address was asked for but cannot be determined, the key is present with null;
        // without the flag the key is left out altogether.
        payload.insert_new("client_ip", client_ip ? json::Value(*client_ip) : json::Value());
    }
    json::Value argument(std::move(payload));
    server::insert_app_attribution(argument, request_.headers);
    auto reply = co_await model_route::call_admit(state_, method, json::serialize_json_value(argument));
    if (!reply) co_return refuse(reply.error());
    admit_reply_ = std::move(*reply);
    co_return Step{};
}

// Runs before enter has opened guard_, so it passes the control plane link, the in-flight state
// and the start time itself. It works from the stored raw reply, since no readable admission
// exists at this point.
asio::awaitable<Response> DirectRequest::reject_admission() {
    co_return co_await admission::reject_admission_wire_failure(
        admit_reply_, settlement::SettlementLink(state_.control_plane), state_.in_flight, start_,
        co_await asio::this_coro::executor);
}

asio::awaitable<DirectRequest::Step> DirectRequest::enter(const AdmissionIdentity& admission) {
    // The guard opens ahead of both checks below so that a refusal has an open request to abandon
    // or settle.
    guard_ = settlement::open_request_guard(settlement::SettlementLink(state_.control_plane), state_.in_flight,
                                            std::string(admission.request_id), start_,
                                            co_await asio::this_coro::executor);
    // The answer could not carry these: refused before any provider is paid or anything billed.
    if (!admission_headers_usable(admission)) {
        (void)co_await settlement::abandon_request(
            guard_, build_failure(records::FailureClass::internal, "gateway response headers are not valid"));
        // The client gets the general internal error; the reason about headers goes only into the
        // abandoned request's failure.
        co_return refuse(build_internal_public_error());
    }
    // The error is already a finished Response, so it is returned without refuse. On success the
    // permit sits in the member, and the slot stays taken through dispatch and settlement.
    auto permit = co_await admission::acquire_execution_permit(deadline_, *state_.admission, guard_);
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    permit_ = std::move(*permit);
    co_return Step{};
}

direct::DirectDispatch DirectRequest::dispatch() noexcept {
    return direct::DirectDispatch{deadline_, state_.upstream, key_, guard_};
}

asio::awaitable<Response> DirectRequest::answer(std::expected<direct::DirectDispatchResult, PublicError> result,
                                                const AdmissionIdentity& admission) {
    // No settle call is made here for a dispatch error: the dispatcher was handed the guard, and
    // the error holds only what the client is to see.
    if (!result) co_return server::build_error_response(result.error());
    const bool settled = co_await settlement::settle_request(guard_, settlement::SettleOutcome::completed,
                                                             std::nullopt, result->usage, {},
                                                             settlement::Finality::final);
    // If the settlement is not accepted, the provider's finished body is dropped and the client
    // gets a 500.
    if (!settled) co_return server::build_error_response(build_internal_public_error());
    co_return server::build_json_response(200, result->body,
                                          build_direct_headers(admission, result->route_depth, client_request_id_));
}

asio::awaitable<Response> handle_images_generations(server::GatewayState state, server::Request& request,
                                                    server::PathParams /*params*/) {
    co_return co_await serve<records::ImagesAdmission>(
        std::move(state), request, control_requests::kAdmitImagesMethod,
        [](const json::Value& reply) { return records::read_images_admission(reply); }, &direct::dispatch_images);
}

// As with images, serve leaves with_client_ip at its default, so no client_ip key reaches the
// control plane.
asio::awaitable<Response> handle_embeddings(server::GatewayState state, server::Request& request,
                                            server::PathParams /*params*/) {
    co_return co_await serve<records::EmbeddingsAdmission>(
        std::move(state), request, control_requests::kAdmitEmbeddingsMethod,
        [](const json::Value& reply) { return records::read_embeddings_admission(reply); },
        &direct::dispatch_embeddings);
}

}  // namespace cvn::route_direct
