// The small routes the gateway answers by asking the control plane one question and relaying
// the answer: health, readiness, metrics, usage, the model catalogue, and the unknown-route
// fallback. No state of their own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "server.hpp"
#include "server/gateway.hpp"
#include "server/routes.hpp"

namespace cvn::server {

boost::asio::awaitable<Response> handle_health_live(GatewayState state, Request& request, PathParams params);
boost::asio::awaitable<Response> handle_health_ready(GatewayState state, Request& request, PathParams params);
boost::asio::awaitable<Response> handle_metrics_json(GatewayState state, Request& request, PathParams params);
boost::asio::awaitable<Response> handle_metrics_text(GatewayState state, Request& request, PathParams params);
boost::asio::awaitable<Response> handle_usage_json(GatewayState state, Request& request, PathParams params);
boost::asio::awaitable<Response> handle_usage_page(GatewayState state, Request& request, PathParams params);
boost::asio::awaitable<Response> handle_models(GatewayState state, Request& request, PathParams params);
// params[0] is the model id.
boost::asio::awaitable<Response> handle_model_detail(GatewayState state, Request& request, PathParams params);
// Counts as activity.
boost::asio::awaitable<Response> handle_unknown_route(GatewayState state, Request& request, PathParams params);

inline constexpr std::string_view kUnknownRouteMessage =
    "Unknown route. The gateway serves /v1/models, /v1/chat/completions, /v1/responses, /v1/messages, "
    "/v1/messages/count_tokens, /health/live, /health/ready, /metrics, /metrics.json, /usage, and /usage.json.";

// The answers once the control plane has replied (pure; the handlers above call these).
Response answer_readiness(const ControlPlaneReply& reply);
Response relay_json_reply(const ControlPlaneReply& reply);
// `member` is "text" or "html"; `content_type` the answer's Content-Type.
Response relay_text_member(const ControlPlaneReply& reply, std::string_view member, std::string_view content_type);

}  // namespace cvn::server
