// The model routes that answer one checked JSON body after a direct attempt ladder: POST
// /v1/images/generations and POST /v1/embeddings, and the request frame they share with the
// other direct routes: body and key, the admit call with the body as text, the guard, the
// execution permit, the dispatcher, the completed settlement and the answer with the gateway's
// headers. Nothing is streamed, replayed or captured here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "async/fifo_semaphore.hpp"
#include "direct/json_reply.hpp"
#include "json/value.hpp"
#include "model_route.hpp"
#include "records/deployment.hpp"
#include "server.hpp"
#include "server/gateway.hpp"
#include "server/gateway_headers.hpp"
#include "server/routes.hpp"
#include "settlement.hpp"

namespace cvn::route_direct {

// What the gateway headers of an answer name, borrowed from an admission.
struct AdmissionIdentity {
    std::string_view request_id;
    std::string_view alias;
    std::string_view alias_revision_id;
    std::string_view exact_model_id;
    std::string_view route_reason;
    const records::Route& route;
};
template <class Admission>
[[nodiscard]] AdmissionIdentity identity_of(const Admission& a) {
    return {a.request_id, a.alias, a.alias_revision_id, a.exact_model_id, a.route_reason, a.route};
}

// Whether every gateway header the answer could carry (any rung's provider and deployment)
// can go out byte for byte.
[[nodiscard]] bool admission_headers_usable(const AdmissionIdentity& admission);

// x-request-id, x-gateway-alias, -alias-revision, -canonical-model, -provider, -deployment
// (empty past the route), -route-depth, -route-reason, then x-client-request-id when sent.
[[nodiscard]] server::HeaderPairs build_direct_headers(const AdmissionIdentity& admission, std::uint64_t route_depth,
                                                       const std::optional<std::string>& client_request_id);

// One direct request from its first byte to its answer. Each step gives the response that ends
// the request, or nothing to go on. The members end in reverse order: the permit first, then
// the guard, then the reply.
class DirectRequest : protected model_route::RouteRequest {
public:
    using Step = std::expected<void, server::Response>;

    DirectRequest(server::GatewayState state, server::Request& request);

    // The body within its limit, the Bearer key, the control plane's word on it, UTF-8 text.
    [[nodiscard]] boost::asio::awaitable<Step> authenticate();
    // {"raw_key", "body" (the text, unparsed), ["client_ip",] the app attribution} to `method`
    // (static storage); the reply must be JSON and not an escalation.
    [[nodiscard]] boost::asio::awaitable<Step> admit(std::string_view method, bool with_client_ip = false);
    [[nodiscard]] const json::Value& admit_reply() const noexcept { return admit_reply_; }
    // The answer to an admission that cannot be read: the 500, after abandoning a named request.
    [[nodiscard]] boost::asio::awaitable<server::Response> reject_admission();
    // Opens the guard for the admission, refuses (abandoned) an admission whose headers could
    // not be sent, then waits for the execution permit until the deadline.
    [[nodiscard]] boost::asio::awaitable<Step> enter(const AdmissionIdentity& admission);
    // What the dispatcher is handed; valid while this request lives.
    [[nodiscard]] direct::DirectDispatch dispatch() noexcept;
    // The dispatcher's error, or the completed settlement and the 200 with the gateway headers.
    [[nodiscard]] boost::asio::awaitable<server::Response> answer(
        std::expected<direct::DirectDispatchResult, PublicError> result, const AdmissionIdentity& admission);

protected:
    std::optional<std::string> client_request_id_;
    json::Value admit_reply_;
    settlement::RequestGuard guard_;
    async::Permit permit_;
};

[[nodiscard]] boost::asio::awaitable<server::Response> handle_images_generations(server::GatewayState state,
                                                                                 server::Request& request,
                                                                                 server::PathParams params);
[[nodiscard]] boost::asio::awaitable<server::Response> handle_embeddings(server::GatewayState state,
                                                                         server::Request& request,
                                                                         server::PathParams params);

}  // namespace cvn::route_direct
