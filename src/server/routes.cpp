// Owns the route table and the matching of method and path.
#include "server/routes.hpp"

#include <algorithm>

#include "json/reader.hpp"
#include "responses_ws.hpp"
#include "route_audio.hpp"
#include "route_batches.hpp"
#include "route_chat.hpp"
#include "route_direct.hpp"
#include "route_decisions.hpp"
#include "route_messages.hpp"
#include "route_responses.hpp"
#include "server/control_routes.hpp"
#include "server/helpers.hpp"

namespace cvn::server {

namespace asio = boost::asio;

namespace {

// Registration order. A route file joins with one line in its place of the table; model
// routes not listed here reach the unknown-route fallback.
constexpr RouteEntry kRoutes[] = {
    {"GET", "/v1/models", &handle_models},
    {"GET", "/v1/models/{model_id}", &handle_model_detail},
    {"GET", "/health/live", &handle_health_live},
    {"GET", "/health/ready", &handle_health_ready},
    {"GET", "/metrics.json", &handle_metrics_json},
    {"GET", "/metrics", &handle_metrics_text},
    {"GET", "/usage.json", &handle_usage_json, RouteCondition::native_usage},
    {"GET", "/usage", &handle_usage_page, RouteCondition::native_usage},
    {"POST", "/v1/chat/completions", &route_chat::handle_chat_completions},
    {"POST", "/v1/messages", &route_messages::handle_messages},
    {"POST", "/v1/messages/count_tokens", &route_messages::handle_count_tokens},
    {"POST", "/v1/responses", &route_responses::handle_responses},
    {"GET", "/v1/responses", &responses_ws::upgrade_responses_ws},
    {"CONNECT", "/v1/responses", &responses_ws::upgrade_responses_ws},  // HTTP/2 extended CONNECT
    {"POST", "/v1/audio/transcriptions", &route_audio::handle_audio_transcriptions},
    {"POST", "/v1/audio/speech", &route_audio::handle_audio_speech},
    {"GET", "/v1/batches", &route_batches::handle_batch_list},
    {"POST", "/v1/batches", &route_batches::handle_batch_create},
    {"GET", "/v1/batches/{batch_id}", &route_batches::handle_batch_retrieve, RouteCondition::always, true},
    {"POST", "/v1/batches/{batch_id}/cancel", &route_batches::handle_batch_cancel, RouteCondition::always, true},
    {"POST", "/v1/files", &route_batches::handle_file_create},
    {"GET", "/v1/files/{file_id}", &route_batches::handle_file_retrieve, RouteCondition::always, true},
    {"GET", "/v1/files/{file_id}/content", &route_batches::handle_file_content, RouteCondition::always, true},
    {"POST", "/v1/images/generations", &route_direct::handle_images_generations},
    {"POST", "/v1/embeddings", &route_direct::handle_embeddings},
    {"POST", "/v1/decisions", &route_decisions::handle_decisions},
    {"POST", "/v1/halvorn", &route_decisions::handle_halvorn},
};

// A path's segments are what lies between its slashes after the leading one ("/a/b": "a",
// "b"); they are walked in place, since every request is matched.
bool has_segments(std::string_view path) noexcept { return !path.empty() && path.front() == '/'; }

std::size_t segment_count(std::string_view path) noexcept {
    return 1 + static_cast<std::size_t>(std::count(path.begin() + 1, path.end(), '/'));
}

// Takes the next segment off `rest` (which starts after a slash).
std::string_view take_segment(std::string_view& rest) noexcept {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return segment;
}

bool is_parameter(std::string_view segment) noexcept {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

enum class Outcome { no_match, matched, undecodable };

// Every literal of the pattern matches and every parameter has a non-empty segment; `path` is a
// path with segments and `count` of them.
bool literals_match(const RouteEntry& route, std::string_view path, std::size_t count) noexcept {
    const std::string_view pattern = route.pattern;
    if (!has_segments(pattern) || segment_count(pattern) != count) return false;
    std::string_view wanted = pattern.substr(1);
    std::string_view given = path.substr(1);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view want = take_segment(wanted);
        const std::string_view have = take_segment(given);
        if (is_parameter(want) ? have.empty() : want != have) return false;
    }
    return true;
}

// `undecodable` names the first parameter that did not decode.
Outcome match_pattern(const RouteEntry& route, std::string_view path, std::size_t count, PathParams& params,
                      std::string_view& undecodable_name) {
    // Literals first: a parameter is decoded only for a route whose every literal matched.
    if (!literals_match(route, path, count)) return Outcome::no_match;
    const std::string_view pattern = route.pattern;
    params.clear();
    bool undecodable = false;
    std::string_view wanted = pattern.substr(1);
    std::string_view given = path.substr(1);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view want = take_segment(wanted);
        const std::string_view have = take_segment(given);
        if (!is_parameter(want)) continue;
        auto decoded = decode_path_segment(have, route.refuse_undecodable);
        if (!decoded) {
            if (!undecodable) undecodable_name = want.substr(1, want.size() - 2);
            undecodable = true;
            continue;
        }
        params.push_back(std::move(*decoded));
    }
    return undecodable ? Outcome::undecodable : Outcome::matched;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A plain forward, not a coroutine: a frame here would stay allocated under the handler's for
// the whole request.
asio::awaitable<Response> dispatch(const Router& router, const GatewayState& state, Request& request) {
    auto found = router.match(request.method, request.path());
    return found.handler(state, request, std::move(found.params));
}

}  // namespace

std::span<const RouteEntry> gateway_routes() noexcept { return kRoutes; }

asio::awaitable<Response> handle_undecodable_path(GatewayState, Request&, PathParams params) {
    Response r;
    r.status = 400;
    r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    r.body = "Invalid URL: Invalid UTF-8 in `" + (params.empty() ? std::string() : params.front()) + "`";
    co_return r;
}

asio::awaitable<Response> handle_method_not_allowed(GatewayState, Request&, PathParams params) {
    const std::string allow = params.empty() ? std::string() : std::move(params.front());
    Response r = build_error_response(build_public_error(
        405, "method_not_allowed", "This path does not take the request's method. It takes " + allow + ".",
        "invalid_request_error"));
    r.headers.push_back({"Allow", allow});
    co_return r;
}

std::optional<std::string> decode_path_segment(std::string_view segment, bool lenient) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out.push_back(segment[i]);
            continue;
        }
        const int hi = i + 2 < segment.size() ? hex_value(segment[i + 1]) : -1;
        const int lo = i + 2 < segment.size() ? hex_value(segment[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            if (!lenient) return std::nullopt;
            out.push_back('%');
            continue;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!json::is_valid_utf8(out)) return std::nullopt;
    return out;
}

Router::Router(std::span<const RouteEntry> routes, bool native_usage_enabled, RouteHandler fallback)
    : fallback_(fallback) {
    for (const auto& route : routes) {
        if (route.condition == RouteCondition::native_usage && !native_usage_enabled) continue;
        routes_.push_back(route);
    }
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    if (has_segments(path)) {
        const std::size_t count = segment_count(path);
        // HEAD is answered as GET; the transport leaves the body out.
        const std::string_view served = method == "HEAD" ? std::string_view("GET") : method;
        PathParams params;
        bool method_served = false;  // a route of this method took the path's shape
        for (const auto& route : routes_) {
            if (route.method != served) continue;
            std::string_view undecodable;
            const Outcome outcome = match_pattern(route, path, count, params, undecodable);
            if (outcome == Outcome::matched) return {route.handler, std::move(params)};
            if (outcome == Outcome::undecodable && route.refuse_undecodable) {
                return {&handle_undecodable_path, {std::string(undecodable)}};
            }
            method_served = method_served || outcome == Outcome::undecodable;
        }
        if (method_served) return {fallback_, {}};
        // A path that is served, but not for this method: 405 with the methods it takes.
        std::string allow;
        for (const auto& route : routes_) {
            if (!literals_match(route, path, count)) continue;
            for (const std::string_view m : {route.method, route.method == "GET" ? std::string_view("HEAD") : ""}) {
                if (m.empty()) continue;
                if (!allow.empty()) allow += ", ";
                allow += m;
            }
        }
        if (!allow.empty()) return {&handle_method_not_allowed, {std::move(allow)}};
    }
    return {fallback_, {}};
}

std::shared_ptr<const Router> build_gateway_router(bool native_usage_enabled) {
    return std::make_shared<const Router>(gateway_routes(), native_usage_enabled, &handle_unknown_route);
}

Handler make_gateway_handler(std::shared_ptr<const Router> router, GatewayState state) {
    return [router = std::move(router), state = std::move(state)](Request& request) {
        return dispatch(*router, state, request);
    };
}

}  // namespace cvn::server
