// The Messages routes. See route_messages.hpp.
#include "route_messages.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "bridge.hpp"
#include "encode_messages/terminal.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model_route.hpp"
#include "server/helpers.hpp"

namespace cvn::route_messages {

namespace asio = boost::asio;
using events::ProviderEvent;
using server::Response;

Response build_messages_error_response(const PublicError& error) {
    Response r;
    r.status = server::final_status(error.status_code);
    r.headers.push_back({"Content-Type", "application/json"});
    if (error.retry_after_seconds) r.headers.push_back({"Retry-After", std::to_string(*error.retry_after_seconds)});
    json::serialize_json_value(encode_messages::build_messages_error_object(error), r.body);
    return r;
}

bool is_empty_messages_turn(std::span<const ProviderEvent> events, const encode::BodyResult& body,
                            const std::optional<events::TokenUsage>& usage) {
    auto terminal = std::find_if(events.rbegin(), events.rend(), [](const ProviderEvent& e) { return e.is_terminal(); });
    if (terminal == events.rend() || terminal->kind() != events::EventKind::completed) return false;
    const json::Object* message = body.body.if_object();
    const json::Value* content = message != nullptr ? message->find("content") : nullptr;
    if (content == nullptr || !content->is_array() || !content->as_array().empty()) return false;
    const auto& reported = body.usage ? body.usage : usage;
    if (!reported) return true;
    return reported->output_tokens.value_or(0) > 0 || reported->reasoning_tokens.value_or(0) > 0;
}

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Token counting: the control plane counts; the gateway authenticates and passes its answer on.

asio::awaitable<Response> handle_count_tokens(server::GatewayState state, server::Request& request,
                                              server::PathParams /*params*/) {
    auto authenticated = co_await model_route::authenticate_request(state, request, &server::extract_messages_api_key);
    if (!authenticated) co_return build_messages_error_response(authenticated.error());
    json::Object count;
    count.insert("raw_key", json::Value(std::move(authenticated->key)));
    count.insert("body", json::Value(std::move(authenticated->body_text)));
    count.insert("anthropic_beta", optional_text(server::join_header_values(request.headers, "anthropic-beta")));
    auto reply =
        co_await call_control_plane(state.bridge, "count_tokens", json::serialize_json_value(json::Value(std::move(count))));
    if (!reply) co_return build_messages_error_response(reply.error());
    auto value = json::parse_json_value(*reply);
    if (!value) co_return build_messages_error_response(build_internal_public_error());
    co_return server::build_json_response(200, *value);
}

}  // namespace cvn::route_messages
