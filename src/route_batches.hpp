// The batch and file routes under /v1/batches and /v1/files. They do no upstream work: each takes
// an execution slot of the admission semaphore (the one the model routes use), names the caller
// by the Bearer key, forwards one operation to the control plane as one JSON payload and answers
// the status and body the control plane's reply names. No request guard, no settlement, no
// request metrics; nothing outlives a request but what the control plane keeps.
//
// Owns: per request, its execution slot (from the first step until the response exists) and,
// for an upload, the file's bytes until their Base64 text exists.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "async/fifo_semaphore.hpp"
#include "json/value.hpp"
#include "respond.hpp"
#include "server.hpp"
#include "server/gateway.hpp"
#include "server/routes.hpp"

namespace cvn::route_batches {

// The upload route's own body limit (110 MiB over the whole multipart body).
inline constexpr std::size_t kFileUploadBodyLimit = 115'343'360;
inline constexpr std::string_view kDefaultUploadFilename = "batch.jsonl";

// GET /v1/batches; the query is read before any slot is taken.
[[nodiscard]] boost::asio::awaitable<server::Response> handle_batch_list(server::GatewayState state,
                                                                         server::Request& request,
                                                                         server::PathParams params);
// POST /v1/batches: the key is checked with `authenticate` before the body is read.
[[nodiscard]] boost::asio::awaitable<server::Response> handle_batch_create(server::GatewayState state,
                                                                           server::Request& request,
                                                                           server::PathParams params);
// params[0] is the batch id.
[[nodiscard]] boost::asio::awaitable<server::Response> handle_batch_retrieve(server::GatewayState state,
                                                                             server::Request& request,
                                                                             server::PathParams params);
[[nodiscard]] boost::asio::awaitable<server::Response> handle_batch_cancel(server::GatewayState state,
                                                                           server::Request& request,
                                                                           server::PathParams params);
// POST /v1/files: a multipart upload, read only after `authenticate` accepted the key.
[[nodiscard]] boost::asio::awaitable<server::Response> handle_file_create(server::GatewayState state,
                                                                          server::Request& request,
                                                                          server::PathParams params);
// params[0] is the file id.
[[nodiscard]] boost::asio::awaitable<server::Response> handle_file_retrieve(server::GatewayState state,
                                                                            server::Request& request,
                                                                            server::PathParams params);
// The file's bytes (application/jsonl) from a 200 reply's body.content_b64.
[[nodiscard]] boost::asio::awaitable<server::Response> handle_file_content(server::GatewayState state,
                                                                           server::Request& request,
                                                                           server::PathParams params);

// One execution slot, waiting at most the request timeout: 429 "unavailable_route" (no
// Retry-After) when none came, 503 "gateway_draining" when the semaphore is closed.
[[nodiscard]] boost::asio::awaitable<std::expected<async::Permit, PublicError>> acquire_batch_permit(
    const server::GatewayState& state);

struct BatchListQuery {
    std::optional<std::uint32_t> limit;
    std::optional<std::string> after;
};
// The URL-encoded query of GET /v1/batches ("+" a space, escapes decoded); the error is the
// reason that follows "Failed to deserialize query string: ".
[[nodiscard]] std::expected<BatchListQuery, std::string> parse_batch_list_query(std::string_view query);

// The control plane's {"status", "body"} as the response: status 200..599 as an integer (else
// 500, as every builder's), body copied (null when absent); not an object: 500 with null; not
// JSON: the internal error.
[[nodiscard]] server::Response respond_with_control_plane_reply(std::string_view reply);

// A text part's bytes as text: the part's charset (WHATWG labels; UTF-8 when it names none or
// one not known here), overridden by a UTF-8 or UTF-16 byte-order mark; malformed sequences
// become U+FFFD, so this never fails.
[[nodiscard]] std::string decode_part_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace cvn::route_batches
