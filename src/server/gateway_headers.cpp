// Owns the order and the conditions of the gateway response headers.
#include "server/gateway_headers.hpp"

namespace cvn::server {

HeaderPairs build_gateway_response_headers(const records::Admission& admission,
                                           const std::optional<std::string>& client_request_id,
                                           const ServingOutcome& outcome) {
    // A depth at or past the end of the route, such as 0 on an empty route, leaves this null. The
    // provider and deployment headers then go out with empty values instead of being left out, and
    // the depth is still written as given.
    const records::DeploymentWire* serving =
        outcome.route_depth < admission.route.size() ? &admission.route[outcome.route_depth] : nullptr;
    HeaderPairs h;
    // Room for the most pairs one call can add: eight unconditional ones and four that depend on a
    // condition.
    h.reserve(12);
    h.emplace_back("x-request-id", admission.request_id);
    h.emplace_back("x-gateway-alias", admission.alias);
    h.emplace_back("x-gateway-alias-revision", admission.alias_revision_id);
    if (client_request_id) h.emplace_back("x-client-request-id", *client_request_id);
    // The serving rung's own model id wins; the admission's id stands in when there is no such
    // rung or its id is empty.
    h.emplace_back("x-gateway-canonical-model",
                   serving && !serving->exact_model_id.empty() ? serving->exact_model_id : admission.exact_model_id);
    h.emplace_back("x-gateway-provider", serving ? serving->provider : std::string());
    h.emplace_back("x-gateway-deployment", serving ? serving->deployment_id : std::string());
    h.emplace_back("x-gateway-route-depth", std::to_string(outcome.route_depth));
    h.emplace_back("x-gateway-route-reason", admission.route_reason);
    if (serving && serving->zdr_constrained) h.emplace_back("x-gateway-zdr-constrained", "true");
    if (outcome.replay_repair) h.emplace_back("x-gateway-replay-repair", "encrypted_reasoning_stripped");
    if (outcome.empty_completion) h.emplace_back("x-gateway-warning", "empty_completion");
    return h;
}

}  // namespace cvn::server
