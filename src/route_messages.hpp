// The Messages routes: POST /v1/messages (authentication, admission, the waterfall and the
// delivery of its outcome as a Messages body or event stream) and POST
// /v1/messages/count_tokens; and the Messages face they share: the key rule, the Anthropic error
// shape, the empty-turn test.
//
// Owns: per request, the working set of one handler call (admission, guard, permit) until it
// hands them to the answer that ends the request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>

#include "encode/chat.hpp"
#include "events.hpp"
#include "respond.hpp"
#include "server.hpp"
#include "server/routes.hpp"

namespace cvn::route_messages {

// The error in the Anthropic shape: status kept when it is a final HTTP status (else 500),
// Retry-After when set, no gateway header.
[[nodiscard]] server::Response build_messages_error_response(const PublicError& error);

// A completed turn that showed nothing although the model produced output (or did not report
// what it produced): the last terminal is a plain completion, the body's content is empty, and
// the usage (the body's, else `usage`) is absent or reports output or reasoning tokens.
[[nodiscard]] bool is_empty_messages_turn(std::span<const events::ProviderEvent> events, const encode::BodyResult& body,
                                          const std::optional<events::TokenUsage>& usage);

boost::asio::awaitable<server::Response> handle_messages(server::GatewayState state, server::Request& request,
                                                         server::PathParams params);
boost::asio::awaitable<server::Response> handle_count_tokens(server::GatewayState state, server::Request& request,
                                                             server::PathParams params);

}  // namespace cvn::route_messages
