// `/v1/responses` over a WebSocket: the upgrade (GET over HTTP/1.1, extended CONNECT over
// HTTP/2), the session that takes one "response.create" message at a time, the queue of client
// messages that arrive meanwhile, the frame rules (prewarm, refusals) and the relay of each
// answer as text messages.
//
// Owns: per session the WebSocket, the kept upgrade headers and the pending queue, all on the
// upgraded connection's shard; the process-wide prewarm counter. Each generation message is
// served as an internal POST of /v1/responses by `route_responses::handle_responses`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "respond.hpp"
#include "server.hpp"
#include "server/gateway.hpp"
#include "server/routes.hpp"
#include "server/websocket.hpp"

namespace cvn::responses_ws {

using Deadline = std::chrono::steady_clock::time_point;
using server::Header;
using server::Headers;

inline constexpr std::size_t kMaxPendingMessages = 8;
inline constexpr std::uint64_t kMaxPendingBytes = 64ull * 1024 * 1024;

// Client messages that arrived while a request was served, oldest first.
struct PendingFrames {
    std::deque<server::WsMessage> messages;
    std::uint64_t queued_bytes = 0;
    bool overflowed = false;

    // Queues a text or binary message; past 8 messages or 64 MiB of payload it is dropped and
    // `overflowed` set (the session then closes with 1009). False when dropped.
    bool offer(server::WsMessage message);
    std::optional<server::WsMessage> take();
};

// GET (HTTP/1.x) or extended CONNECT (HTTP/2) with the WebSocket headers, on a request the
// transport can hand over.
[[nodiscard]] bool is_websocket_upgrade(const server::Request& request);
// The upgrade's headers less the hop-by-hop, handshake and idempotency ones.
[[nodiscard]] Headers kept_upgrade_headers(const Headers& headers);

// What one text message asks for.
struct Prewarm {
    json::Object object;  // without "type" and "generate"
};
struct Generation {
    std::string body;  // the internal request's body
};
using PreparedFrame = std::variant<PublicError, Prewarm, Generation>;
[[nodiscard]] PreparedFrame prepare_ws_request_frame(std::string_view text);

// The text messages of a prewarm's empty Responses stream, or the error to send instead.
[[nodiscard]] std::expected<std::vector<std::string>, PublicError> render_prewarm(const json::Object& object,
                                                                                 std::int64_t created_at,
                                                                                 std::uint64_t counter);

// The JSON of an event-stream frame ("event: …\ndata: {json}\n\n"), or nothing for another form.
[[nodiscard]] std::optional<std::string_view> sse_frame_payload(std::string_view frame);

// {"type":"error","error":…,"status":N} with "headers":{"retry-after":…} when a retry text is given.
[[nodiscard]] std::string build_ws_error_event(const json::Value& error, std::uint16_t status,
                                               std::optional<std::string_view> retry_after);

// The internal request of a generation message: POST /v1/responses with the kept headers and
// the upgrade's peer (the client address follows it).
[[nodiscard]] server::Request build_responses_ws_request(std::string body, const Headers& kept,
                                                         const server::Peer& peer);

// The route handler of GET and CONNECT /v1/responses.
boost::asio::awaitable<server::Response> upgrade_responses_ws(server::GatewayState state, server::Request& request,
                                                              server::PathParams params);

// The same with the handler that serves each generation message given.
boost::asio::awaitable<server::Response> upgrade_to_responses_ws(server::GatewayState state, server::Request& request,
                                                                 server::RouteHandler responses);

// Everything a session keeps for its life.
struct SessionContext {
    server::GatewayState state;
    Headers kept_headers;
    server::Peer peer;
    server::RouteHandler responses = nullptr;  // serves each internal POST /v1/responses
};

// Serves one upgraded connection until the client or the connection ends it.
boost::asio::awaitable<void> run_responses_ws_session(SessionContext context, std::unique_ptr<server::Tunnel> tunnel);

}  // namespace cvn::responses_ws
