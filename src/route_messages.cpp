// The Messages routes. See route_messages.hpp.
#include "route_messages.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "encode_messages/terminal.hpp"
#include "json/writer.hpp"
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

}  // namespace cvn::route_messages
