/*
 * Builds admissions with hand-made routes and checks the response header list for a serving
 * outcome. Order counts as much as content, since the lists are compared whole or by index. The
 * first test sets every optional header; the second leaves them out and steps past the end of the
 * route.
 */
#include "server/gateway_headers.hpp"

#include <gtest/gtest.h>

namespace {

using cvn::server::build_gateway_response_headers;
using cvn::server::HeaderPairs;
using cvn::server::ServingOutcome;

// The admission's own model, "model-a", differs from the one the second rung carries below, so a
// test can tell which source was used.
cvn::records::Admission admission_with(std::vector<cvn::records::DeploymentWire> route) {
    cvn::records::Admission a;
    a.request_id = "req_1";
    a.alias = "fast";
    a.alias_revision_id = "rev_9";
    a.exact_model_id = "model-a";
    a.route_reason = "primary";
    a.route = std::move(route);
    return a;
}

cvn::records::DeploymentWire rung(std::string provider, std::string id, std::string model, bool zdr) {
    cvn::records::DeploymentWire w;
    w.provider = std::move(provider);
    w.deployment_id = std::move(id);
    w.exact_model_id = std::move(model);
    w.zdr_constrained = zdr;
    return w;
}

TEST(GatewayHeaders, ServingRungNamesItselfInOrder) {
    auto a = admission_with({rung("p0", "d0", "", false), rung("p1", "d1", "model-b", true)});
    // Depth 1 picks the second rung, so provider, deployment, model and the zdr flag must all come
    // from it.
    const HeaderPairs got = build_gateway_response_headers(a, std::string("client-7"), {1, true, true});
    const HeaderPairs want = {
        {"x-request-id", "req_1"},
        {"x-gateway-alias", "fast"},
        {"x-gateway-alias-revision", "rev_9"},
        {"x-client-request-id", "client-7"},
        {"x-gateway-canonical-model", "model-b"},
        {"x-gateway-provider", "p1"},
        {"x-gateway-deployment", "d1"},
        {"x-gateway-route-depth", "1"},
        {"x-gateway-route-reason", "primary"},
        {"x-gateway-zdr-constrained", "true"},
        {"x-gateway-replay-repair", "encrypted_reasoning_stripped"},
        {"x-gateway-warning", "empty_completion"},
    };
    EXPECT_EQ(got, want);
}

TEST(GatewayHeaders, EdgesOfTheRouteAndTheClientId) {
    auto a = admission_with({rung("p0", "d0", "", true)});
    // Depth 0 with an empty rung model falls back to the admission's model.
    auto h = build_gateway_response_headers(a, std::nullopt, {});
    // Twelve headers less the client id, replay repair and warning leave nine.
    ASSERT_EQ(h.size(), 9u);
    EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"x-gateway-canonical-model", "model-a"}));
    EXPECT_EQ(h[6].second, "0");
    EXPECT_EQ(h[8].first, "x-gateway-zdr-constrained");

    // Past the route: the eight fixed headers, empty provider and deployment, no zdr flag.
    h = build_gateway_response_headers(a, std::string(), {5, false, false});
    // Still nine: the client id, present though empty, moves later entries down one place, and the
    // zdr header is gone.
    ASSERT_EQ(h.size(), 9u);
    EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"x-client-request-id", ""}));
    EXPECT_EQ(h[4].second, "model-a");
    EXPECT_EQ(h[5].second, "");
    EXPECT_EQ(h[6].second, "");
    EXPECT_EQ(h[7].second, "5");
    EXPECT_EQ(h[8].first, "x-gateway-route-reason");
}

}  // namespace
