// The control-plane routes: each asks one question through the bridge and relays the answer.
#include "server/control_routes.hpp"

#include <string>

#include "control_plane.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/helpers.hpp"

namespace cvn::server {

namespace asio = boost::asio;

namespace {

json::Value status_body(std::string_view status) { return json::Object{{"status", json::Value(status)}}; }

// Arguments are built as a json::Value and turned into text here, so a key or model id taken from
// the request is never spliced into JSON by hand.
std::string compact(const json::Value& value) {
    std::string out;
    json::serialize_json_value(value, out);
    return out;
}

// The control plane is absent only in tests that build a state without one.
asio::awaitable<ControlPlaneReply> ask(const GatewayState& state, std::string_view method, std::string argument) {
    // `state` is a reference and `method` a view, so both must outlive the suspension. The
    // handlers ensure this by awaiting the call at once, with `state` held in their own coroutine
    // frame.
    co_return co_await control_plane_or_unavailable(state.control_plane).call(method, std::move(argument));
}

}  // namespace

Response answer_readiness(const ControlPlaneReply& reply) {
    // The match is on the exact text: `true` gives 200, while `false`, `{"ready":true}` or an
    // error reply all give 503. The error's own detail is not passed on.
    if (reply && *reply == "true") return build_json_response(200, status_body("ready"));
    return build_json_response(503, status_body("not_ready"));
}

// An error reply keeps its own public error. A successful reply is parsed before it is sent, so
// text that is not JSON becomes an internal error instead of a 200 with a broken body.
Response relay_json_reply(const ControlPlaneReply& reply) {
    if (!reply) return build_error_response(reply.error());
    auto value = json::parse_json_value(*reply);
    if (!value) return build_error_response(build_internal_public_error());
    return build_json_response(200, *value);
}

Response relay_text_member(const ControlPlaneReply& reply, std::string_view member, std::string_view content_type) {
    if (!reply) return build_error_response(reply.error());
    auto value = json::parse_json_value(*reply);
    // Unparsable text, a missing member and a member that is not a string all end as a null
    // `body`, and so share one internal error. Both pointers look into `value`, which must stay
    // alive until the body is copied below.
    const json::Value* text = value ? value->find(member) : nullptr;
    const std::string* body = text ? text->if_string() : nullptr;
    if (body == nullptr) return build_error_response(build_internal_public_error());
    Response r;
    r.status = 200;
    r.headers.push_back({"Content-Type", std::string(content_type)});
    r.body = *body;
    return r;
}

// Answers without asking the control plane, so it stays 200 while readiness reports 503.
asio::awaitable<Response> handle_health_live(GatewayState, Request&, PathParams) {
    co_return build_json_response(200, status_body("live"));
}

asio::awaitable<Response> handle_health_ready(GatewayState state, Request&, PathParams) {
    co_return answer_readiness(co_await ask(state, control_plane_method("readiness"), "{}"));
}

asio::awaitable<Response> handle_metrics_json(GatewayState state, Request&, PathParams) {
    co_return relay_json_reply(co_await ask(state, control_plane_method("metrics_json"), "{}"));
}

asio::awaitable<Response> handle_metrics_text(GatewayState state, Request&, PathParams) {
    co_return relay_text_member(co_await ask(state, control_plane_method("metrics_text"), "{}"), "text",
                                "text/plain; version=0.0.4; charset=utf-8");
}

asio::awaitable<Response> handle_usage_json(GatewayState state, Request& request, PathParams) {
    auto argument = build_usage_request(request.headers);
    // A request whose headers yield no usage argument is answered here, before the control plane
    // is asked.
    if (!argument) co_return build_error_response(argument.error());
    co_return relay_json_reply(co_await ask(state, control_plane_method("usage_json"), std::move(*argument)));
}

asio::awaitable<Response> handle_usage_page(GatewayState state, Request& request, PathParams) {
    auto argument = build_usage_request(request.headers);
    if (!argument) co_return build_error_response(argument.error());
    co_return relay_text_member(co_await ask(state, control_plane_method("usage_page"), std::move(*argument)), "html",
                                "text/html; charset=utf-8");
}

asio::awaitable<Response> handle_models(GatewayState state, Request& request, PathParams) {
    auto key = extract_bearer_key(request.headers);
    if (!key) co_return build_error_response(key.error());
    const json::Value argument = json::Object{{"raw_key", json::Value(std::move(*key))}};
    co_return relay_json_reply(co_await ask(state, control_plane_method("models"), compact(argument)));
}

asio::awaitable<Response> handle_model_detail(GatewayState state, Request& request, PathParams params) {
    auto key = extract_bearer_key(request.headers);
    if (!key) co_return build_error_response(key.error());
    // Without a path parameter the id is the empty string, which avoids reading past the end of
    // `params`; the control plane is still asked.
    std::string model_id = params.empty() ? std::string() : std::move(params[0]);
    const json::Value argument =
        json::Object{{"raw_key", json::Value(std::move(*key))}, {"model_id", json::Value(std::move(model_id))}};
    co_return relay_json_reply(co_await ask(state, control_plane_method("model_detail"), compact(argument)));
}

asio::awaitable<Response> handle_unknown_route(GatewayState state, Request&, PathParams) {
    // The counter may be absent, hence the check. serve_gateway hands the same counter to the
    // idle-memory task, so requests to unknown paths show up there too.
    if (state.activity) state.activity->fetch_add(1);
    co_return build_error_response(
        build_public_error(404, "unknown_route", kUnknownRouteMessage, "invalid_request_error"));
}

}  // namespace cvn::server
