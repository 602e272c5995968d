// The upstream client: the server's one HTTP client towards providers (libcurl's multi interface
// driven by the Asio runtime, one multi handle per shard), and the request, header wait and
// failure reading built on it.
//
// Owns: the multi handles, their sockets and timers, every transfer in flight, and the buffered
// part of each response body (bounded: a consumer that falls behind pauses its transfer).
//
// Client settings: HTTP/1.1 and HTTP/2 by ALPN with multiplexing and connection reuse, TLS 1.2
// and 1.3 (the system CA bundle, or the file named by SSL_CERT_FILE, or `ca_file`), redirects
// never followed, no retries, no overall timeout (callers bound every exchange), the default
// header "accept: */*". With `public_upstreams_only` the client speaks https only, ignores proxy
// variables, resolves host names off the runtime threads and refuses an answer that holds any
// non-public address, and checks every address it dials. Otherwise proxies come from the
// environment (libcurl's reading, plus the upper-case HTTP_PROXY) and names go through libcurl's
// own asynchronous resolver (or a lookup thread, for the client's own cleartext connections:
// see ClientSettings).
//
// Lifetime: the client and every response body it handed out must be dropped before the
// io_context they run on is destroyed; dropping them cleans up on the transfer's shard (posted
// there from any other thread).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/wait_list.hpp"
#include "events.hpp"
#include "http_headers.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"
#include "upstream/network.hpp"

namespace cvn::upstream {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

struct ClientSettings {
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
    bool public_upstreams_only = false;
    // Idle connections kept open for reuse, all hosts and shards together (live transfers do
    // not count against it).
    long max_idle_connections = 64;
    // A shard spreads its live transfers over several libcurl multi handles, opening another
    // once each has this many: libcurl walks every connection of a handle to start a transfer
    // and again to end one, so the walks stay this short however many streams are live.
    std::size_t transfers_per_handle = 64;
    // CA bundle; when empty, SSL_CERT_FILE when set, else the system bundle.
    std::string ca_file;
    // A transfer pauses once this many body bytes wait for the consumer, and resumes when the
    // consumer has taken them down to half.
    std::size_t body_buffer_limit = 256 * 1024;
    // The blocking name lookup of public-upstream mode; resolve_public_addresses when empty.
    AddressLookup address_lookup;
    // Cleartext HTTP/1.1 to a provider that no proxy variable applies to goes over connections of
    // the client's own rather than libcurl's: the same request bytes, the response read as
    // libcurl reads it, the same pool bound, for a fraction of the work. TLS (and with it HTTP/2),
    // proxies, HEAD and requests with a chunked body or an expectation stay with libcurl. Off in
    // settings made with these defaults; the server's client (client_settings_from) has it on.
    bool own_cleartext_connections = false;
};

// connect timeout max(seconds, 0.001 s); a non-finite or huge value is clamped to one day; the
// client's own cleartext connections on.
[[nodiscard]] ClientSettings client_settings_from(double connect_timeout_seconds, bool public_upstreams_only);

// A fault of the HTTP client. `kind` says what the client was doing.
enum class TransportErrorKind : std::uint8_t { builder, request, redirect, status, body, decode, other };

struct TransportError {
    TransportErrorKind kind = TransportErrorKind::other;
    bool timeout = false;  // the client's own timeout (connect timeout)
    bool connect = false;  // the connection could not be established (resolution, TCP, TLS, address guard)
    std::string cause;     // the innermost cause's text; empty when there is none
};

// "{stage} {label}[: {cause, whitespace collapsed, redacted, first 120 characters}]".
// Stage "open" before the response head, "stream" while the body is read.
[[nodiscard]] std::string describe_transport_error(std::string_view stage, const TransportError& error);

// One HTTP exchange as the client sends it. Header pairs are sent in order; a name that repeats
// one before it in another letter case replaces it in place. A name that is not an HTTP token
// or a value holding CR, LF or NUL fails the exchange (builder error) before anything is sent.
struct HttpRequest {
    std::string method = "POST";
    std::string url;
    std::vector<server::Header> headers;
    std::string body;
    // The answer is asked for as a stream: its transfer reads with a smaller buffer.
    bool streamed = false;
};

struct BodyError {
    enum class Kind : std::uint8_t { transport, timed_out, cancelled };
    Kind kind = Kind::transport;
    TransportError transport;  // for Kind::transport
};

namespace detail {
struct Exchange;
}

// The body of a response, pulled by its one consumer. Dropping it ends the transfer (and closes
// or returns the connection as libcurl decides).
class ResponseBody {
public:
    ResponseBody() noexcept = default;
    ResponseBody(ResponseBody&&) noexcept = default;
    ResponseBody& operator=(ResponseBody&&) noexcept;
    ~ResponseBody();

    // The next piece of the body, or an empty string at its end (and on every later call).
    // Waits until `deadline` (none: unbounded); a cancelled wait answers `cancelled`.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, BodyError>> next(
        std::optional<Deadline> deadline = std::nullopt);

    // The same without waiting: nothing when no piece and no end has arrived yet.
    [[nodiscard]] std::optional<std::expected<std::string, BodyError>> try_next();
    // Settled when a piece or the end arrives, for a wait over several sources; none once the
    // body is gone.
    [[nodiscard]] std::optional<async::WatchPoint> ready_point() const;
    // Takes back a piece the consumer is done with, so the bytes that arrive next are buffered
    // in its storage rather than in a new allocation; a large one is let go.
    void recycle(std::string piece);

    // Observability: the transfer is paused because the consumer is behind, and the bytes
    // waiting in the buffer.
    [[nodiscard]] bool paused() const;
    [[nodiscard]] std::size_t buffered_bytes() const;

private:
    friend class UpstreamClient;
    explicit ResponseBody(std::shared_ptr<detail::Exchange> exchange) noexcept : exchange_(std::move(exchange)) {}
    std::shared_ptr<detail::Exchange> exchange_;
};

struct UpstreamResponse {
    std::uint16_t status = 0;
    server::Headers headers;  // the final response's headers, names as received
    ResponseBody body;
};

struct HeadError {
    enum class Kind : std::uint8_t { transport, timed_out, cancelled };
    Kind kind = Kind::transport;
    TransportError transport;  // for Kind::transport
};

class UpstreamClient : public std::enable_shared_from_this<UpstreamClient> {
public:
    // Fails with libcurl's error text when the multi handle cannot be set up.
    // `executor` may run on several threads (the transfers then run on one strand of it).
    [[nodiscard]] static std::expected<std::shared_ptr<UpstreamClient>, std::string> create(
        boost::asio::any_io_executor executor, ClientSettings settings);
    // One multi handle per shard (single-threaded executors): an exchange runs on the shard of
    // the coroutine that starts it, or on the shards in turn for a caller on none of them.
    [[nodiscard]] static std::expected<std::shared_ptr<UpstreamClient>, std::string> create(
        std::vector<boost::asio::any_io_executor> shards, ClientSettings settings);
    ~UpstreamClient();

    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    [[nodiscard]] bool public_upstreams_only() const noexcept;
    [[nodiscard]] const ClientSettings& settings() const noexcept;

    // Sends the request and waits for the final response head until `head_deadline` (none:
    // unbounded). The deadline passing, or the waiting coroutine being cancelled, drops the
    // exchange. Safe to call from any thread, concurrently.
    [[nodiscard]] boost::asio::awaitable<std::expected<UpstreamResponse, HeadError>> exchange(
        HttpRequest request, std::optional<Deadline> head_deadline);

    // Frees the easy handles the shards keep for their next transfers, on each shard's own
    // thread, and makes anew the multi handles that hold nothing in use; answers how many easy
    // handles went. For an idle gateway, before the allocator is trimmed: a spare pins its
    // chunks, and the holes between them, long after the load.
    [[nodiscard]] boost::asio::awaitable<std::size_t> release_spares();
    // Closes the connections the shards keep for reuse, with the handles that held them made
    // anew; connections in use are not touched. Answers how many idle HTTP/1 connections went
    // (multiplexed ones are libcurl's to count). For a gateway that has stayed idle: the pool of
    // a burst pins its pages as its spares did, and the next request dials again.
    [[nodiscard]] boost::asio::awaitable<std::size_t> release_pooled_connections();

    struct Impl;

private:
    explicit UpstreamClient(std::shared_ptr<Impl> impl) noexcept;
    std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Provider requests

// One prepared provider call. `headers` are the rung's headers plus the signed dispatch headers.
struct UpstreamRequest {
    std::chrono::nanoseconds header_wait{0};
    std::shared_ptr<UpstreamClient> client;
    std::string url;
    std::vector<server::Header> headers;
    std::string idempotency_key;
    json::Value json_body;
    std::optional<std::string> raw_body;
    events::ProviderDialect dialect = events::ProviderDialect::openai_responses;
    // A decision request: a rejection (400, 401, 403, 404, 422) is marked
    // decision_provider_rejected, never retried on the same rung, failed over only for 401.
    bool decision_request = false;
    // The client asked for a stream, and so does this request.
    bool streamed = false;
};

using UpstreamOutcome = std::expected<UpstreamResponse, records::Failure>;

// A POST for the URL, headers and body still to add. With public upstreams the URL text must
// hold no byte at or below 0x20, no backslash and no DEL, must parse, and must pass
// check_public_https_endpoint; otherwise the endpoint failure.
[[nodiscard]] std::expected<HttpRequest, records::Failure> build_provider_request(const UpstreamClient& client,
                                                                                  std::string_view url);

// The rung's headers (any idempotency-key dropped; moved out of `upstream`), then
// "Idempotency-Key" unless the dialect is typesafe_halvorn, then the body: raw bytes as given
// (moved out of `upstream`), or the JSON body with content-type application/json unless the
// headers set one; and whether the answer streams.
void add_request_headers_and_body(HttpRequest& request, UpstreamRequest& upstream);

// Builds, sends and waits for the head; a non-2xx response becomes its classified failure.
[[nodiscard]] boost::asio::awaitable<UpstreamOutcome> build_upstream_request(UpstreamRequest request);
[[nodiscard]] boost::asio::awaitable<UpstreamOutcome> send_upstream_request(UpstreamRequest request);

// Hands the request to the client and waits for the head within header_wait. The native
// decisions dialect's rejections are marked as a decision request's are.
[[nodiscard]] boost::asio::awaitable<UpstreamOutcome> await_upstream_response(UpstreamClient& client,
                                                                              HttpRequest request,
                                                                              std::chrono::nanoseconds header_wait,
                                                                              const json::Value& json_body,
                                                                              events::ProviderDialect dialect,
                                                                              bool decision_request = false);

// The failure for a response whose status is not 2xx: reads at most 16384 bytes of the error
// body within a short budget (never past header_wait after `start`) when the status lets the
// body change the verdict, then classifies.
[[nodiscard]] boost::asio::awaitable<records::Failure> read_upstream_failure(
    UpstreamResponse response, std::chrono::nanoseconds header_wait, Deadline start, const json::Value& json_body,
    std::uint16_t status, events::ProviderDialect dialect);

}  // namespace cvn::upstream
