// Owns the route table and the matching of method and path.
#include "server/routes.hpp"

#include "json/reader.hpp"
#include "responses_ws.hpp"
#include "route_audio.hpp"
#include "route_chat.hpp"
#include "route_direct.hpp"
#include "route_decisions.hpp"
#include "route_messages.hpp"
#include "route_responses.hpp"
#include "server/control_routes.hpp"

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
    {"POST", "/v1/images/generations", &route_direct::handle_images_generations},
    {"POST", "/v1/embeddings", &route_direct::handle_embeddings},
    {"POST", "/v1/decisions", &route_decisions::handle_decisions},
    {"POST", "/v1/halvorn", &route_decisions::handle_halvorn},
};

// Splits "/a/b" into "a", "b"; a path that does not start with '/' has no segments.
std::optional<std::vector<std::string_view>> segments_of(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::vector<std::string_view> out;
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool is_parameter(std::string_view segment) noexcept {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

enum class Outcome { no_match, matched, undecodable };

Outcome match_pattern(std::string_view pattern, const std::vector<std::string_view>& path, PathParams& params) {
    auto wanted = segments_of(pattern);
    if (!wanted || wanted->size() != path.size()) return Outcome::no_match;
    params.clear();
    bool undecodable = false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const std::string_view want = (*wanted)[i];
        if (is_parameter(want)) {
            if (path[i].empty()) return Outcome::no_match;
            auto decoded = decode_path_segment(path[i]);
            if (!decoded) {
                undecodable = true;
                continue;
            }
            params.push_back(std::move(*decoded));
        } else if (want != path[i]) {
            return Outcome::no_match;
        }
    }
    return undecodable ? Outcome::undecodable : Outcome::matched;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

asio::awaitable<Response> dispatch(std::shared_ptr<const Router> router, GatewayState state, Request& request) {
    auto found = router->match(request.method, request.path());
    co_return co_await found.handler(std::move(state), request, std::move(found.params));
}

}  // namespace

std::span<const RouteEntry> gateway_routes() noexcept { return kRoutes; }

std::optional<std::string> decode_path_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out.push_back(segment[i]);
            continue;
        }
        if (i + 2 >= segment.size()) return std::nullopt;
        const int hi = hex_value(segment[i + 1]);
        const int lo = hex_value(segment[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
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
    auto segments = segments_of(path);
    if (segments) {
        PathParams params;
        for (const auto& route : routes_) {
            if (route.method != method) continue;
            if (match_pattern(route.pattern, *segments, params) == Outcome::matched) {
                return {route.handler, std::move(params)};
            }
        }
    }
    return {fallback_, {}};
}

std::shared_ptr<const Router> build_gateway_router(bool native_usage_enabled) {
    return std::make_shared<const Router>(gateway_routes(), native_usage_enabled, &handle_unknown_route);
}

Handler make_gateway_handler(std::shared_ptr<const Router> router, GatewayState state) {
    return [router = std::move(router), state = std::move(state)](Request& request) {
        return dispatch(router, state, request);
    };
}

}  // namespace cvn::server
