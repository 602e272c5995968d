// The route table: method and path to handler, with path parameters, and the unknown-route
// fallback. Built once at start-up; every request gets its own copy of GatewayState.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server.hpp"
#include "server/gateway.hpp"

namespace cvn::server {

// Path parameters in pattern order ({model_id}, {batch_id}, {file_id}), percent-decoded.
using PathParams = std::vector<std::string>;

using RouteHandler = boost::asio::awaitable<Response> (*)(GatewayState state, Request& request, PathParams params);

enum class RouteCondition : unsigned char {
    always,
    native_usage,  // only when native_usage_enabled
};

struct RouteEntry {
    std::string_view method;   // "GET" or "POST"
    std::string_view pattern;  // "/v1/models/{model_id}": a {name} matches one non-empty segment
    RouteHandler handler;
    RouteCondition condition = RouteCondition::always;
    // A parameter is decoded leniently, and one that does not decode to UTF-8 is answered 400 in
    // plain text naming it, rather than falling through to the unknown route.
    bool refuse_undecodable = false;
};

// The routes this build serves, in registration order.
std::span<const RouteEntry> gateway_routes() noexcept;

class Router {
public:
    Router(std::span<const RouteEntry> routes, bool native_usage_enabled, RouteHandler fallback);

    struct Match {
        RouteHandler handler;
        PathParams params;
    };
    // The first route whose method and path match (HEAD matching GET's); when the path is served
    // but not for this method, the 405 handler with the Allow list as its one parameter; the
    // fallback (no parameters) otherwise, also when a parameter does not decode to UTF-8 text
    // (unless the route refuses that itself: then the refusal's handler, with the parameter's
    // name as its one parameter).
    [[nodiscard]] Match match(std::string_view method, std::string_view path) const;
    [[nodiscard]] std::size_t size() const noexcept { return routes_.size(); }

private:
    std::vector<RouteEntry> routes_;
    RouteHandler fallback_;
};

// The router of one server: the gateway's routes and the unknown-route fallback.
std::shared_ptr<const Router> build_gateway_router(bool native_usage_enabled);

// The transport's handler: routes each request and hands the handler its copy of `state`.
Handler make_gateway_handler(std::shared_ptr<const Router> router, GatewayState state);

// 405 "method_not_allowed" with `Allow: params[0]` (the methods the path takes, GET routes
// listing HEAD too).
boost::asio::awaitable<Response> handle_method_not_allowed(GatewayState state, Request& request, PathParams params);

// 400 in plain text: "Invalid URL: Invalid UTF-8 in `name`", params[0] being the name.
boost::asio::awaitable<Response> handle_undecodable_path(GatewayState state, Request& request, PathParams params);

// "%2F" and the like decoded; nothing when an escape is malformed or the result is not UTF-8.
// `lenient`: a malformed escape stands as written, so only a result that is not UTF-8 fails.
std::optional<std::string> decode_path_segment(std::string_view segment, bool lenient = false);

}  // namespace cvn::server
