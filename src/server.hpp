// The HTTP server's transport: one listener serving HTTP/1.1 (Beast) and cleartext HTTP/2 with
// prior knowledge (nghttp2), told apart by the connection preface, behind a protocol-independent
// handler interface. Handlers see a `Request` and answer a `Response`; they never learn which
// transport carried them. A response may take the connection over (a WebSocket upgrade): the
// transport then hands its handler the connection's byte stream once the head went out.
//
// Owns: the listening socket, every accepted connection and its timers. The handler is shared
// by all connections and called concurrently from the runtime's threads, each call on the
// executor of its connection.
//
// Request lifetime: the `Request` handed to the handler (its body stream included) stays valid
// until the response has been written completely, streamed body included; a handler must not
// keep references to it past that point.
//
// Connection rules:
// - keep-alive by default; pipelined requests are answered one at a time, in order;
// - a request head larger than `max_header_bytes` is answered 431 and the connection closes;
//   a malformed head is answered 400 and the connection closes, as is an HTTP/1.1 head without
//   exactly one Host or whose Transfer-Encoding does not end in chunked (applied once); with a
//   Content-Length over `max_body_bytes` the first body read fails at once (too_large), so the
//   handler answers before any of the body is read;
// - a connection that sends no complete head within `idle_timeout` is closed; a response write
//   that makes no progress within `io_timeout` closes the connection;
// - a body read that makes no progress within `io_timeout`, or a body not whole `body_timeout`
//   after the handler's first read, fails `timed_out`, on both transports alike: the handler
//   answers it (HTTP/1.1 then closes the connection; HTTP/2 drops what still comes, as below);
// - 1xx, 204 and 304 answers go without a body, Content-Length or Transfer-Encoding;
// - a request body the handler did not read to its end closes the connection after the
//   response (the unread rest is never drained);
// - a client that leaves while its handler runs drops the handler: its coroutine is cancelled
//   (terminal cancellation) and nothing is answered. HTTP/1.1 notices the end of the connection
//   once the request body has been read; HTTP/2 notices a reset stream or the connection's end;
// - HTTP/2 header lists are counted as decoded (name + value + 32 per field, as
//   SETTINGS_MAX_HEADER_LIST_SIZE counts) and one over `max_header_bytes` is answered 431
//   without calling the handler; trailers are not passed on;
// - HTTP/2: streams of one connection are served concurrently; a request body's flow-control
//   window is given back only as the handler pulls it; a streamed response waits for the
//   peer's window; graceful stop sends GOAWAY and lets open streams finish; a connection with
//   no stream open for `idle_timeout` is closed (GOAWAY, then the socket), whatever the peer
//   still owes; after an answer that ends while the request body has not, the rest of the
//   body is dropped as it comes (its window given back) within the lingering bounds of a
//   closing HTTP/1.1 connection, then the stream is reset with NO_ERROR; a
//   response write that makes no progress within `io_timeout` resets its stream, and a socket
//   write that takes longer closes the connection; extended CONNECT opens a tunnel only for the
//   `websocket` protocol (any other CONNECT is answered 501, one with a content-length 400);
// - a response with `upgrade` set on an upgradable request takes the connection (HTTP/1.x, after
//   its 101 head) or the stream (HTTP/2 extended CONNECT, after its 2xx HEADERS) over; a graceful
//   stop is passed to its handler through the tunnel, which ends the session when it is idle;
// - the transport owns framing: `Content-Length`, `Transfer-Encoding` and `Connection` in a
//   response's headers are ignored, as is any pair whose name is not a token or whose value breaks
//   the header byte rule (`is_token`, `is_header_value`).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_headers.hpp"

namespace cvn::server {

enum class BodyError {
    closed,     // the client went away before the body ended
    malformed,  // bad framing (chunk syntax and the like)
    timed_out,  // no progress within the io timeout, or the whole-body deadline passed
    too_large,  // the declared length is over the body limit: nothing is read
};

// The request body, pulled by the handler. Bytes are read from the client only when pulled, so
// a handler that reads slowly slows the client down (TCP flow control), and memory stays
// bounded by one piece.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next piece of the body (at most 64 KiB), or an empty string at its end (and on every
    // later call). One call at a time.
    virtual boost::asio::awaitable<std::expected<std::string, BodyError>> next() = 0;
    // A route whose own body limit is above the server's: a declared length up to `limit` is
    // then read rather than refused from the head. Call before the first next().
    virtual void allow_body_bytes(std::uint64_t limit) noexcept { (void)limit; }
    // A route whose rules set no deadline on its body: the whole-body deadline moves one second
    // later for every `bytes_per_second` received, so a body arriving at least that fast always
    // finishes and a trickle is still cut. Call before the first next().
    virtual void pace_body_deadline(std::uint64_t bytes_per_second) noexcept { (void)bytes_per_second; }
};

// A body given whole, in one piece (an internal request's).
class WholeBody final : public BodyStream {
public:
    explicit WholeBody(std::string text) : text_(std::move(text)) {}
    boost::asio::awaitable<std::expected<std::string, BodyError>> next() override {
        co_return std::exchange(text_, std::string());
    }

private:
    std::string text_;
};

// Writes a streamed response body. `write` returns when the chunk has been handed to the
// client's connection (so a slow client slows the producer down), and answers false once the
// client has gone or the write timed out; every later write answers false at once.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual boost::asio::awaitable<bool> write(std::string_view chunk) = 0;
    // Takes `chunk` now when write() would not have to wait, queued as write() queues it; false
    // leaves it to write() (which also answers for a failed connection).
    virtual bool try_write(std::string_view /*chunk*/) { return false; }
    // Ends the body as broken once the producer returns: what was written still goes out, then
    // the client sees the body cut (no final chunk, a reset stream) rather than complete.
    virtual void abort() noexcept {}
};

// Produces a streamed body; the server calls it once, after the head went out, and ends the
// body when it returns. Write coroutines as named functions (g++ 12) and bind their arguments.
using StreamProducer = std::function<boost::asio::awaitable<void>(ResponseWriter&)>;

class Tunnel;  // server/websocket.hpp
// Runs an upgraded connection; the server calls it once, after the head went out (status 101
// over HTTP/1.x, 2xx over HTTP/2), and the connection or stream ends when it returns. It is
// dropped uncalled when the head could not be written.
using UpgradeHandler = std::function<boost::asio::awaitable<void>(std::unique_ptr<Tunnel>)>;

struct Response {
    std::uint16_t status = 200;
    std::vector<Header> headers;  // sent in this order; a name given twice is sent twice
    std::string body;             // the whole body when `stream` is empty
    StreamProducer stream;        // when set, the body is streamed and `body` is ignored
    UpgradeHandler upgrade;       // when set (on an upgradable request), no body: the connection is taken over
};

struct Peer {
    std::string address;  // IP literal without brackets
    std::uint16_t port = 0;
    bool loopback = false;
};

struct Request {
    std::string method;
    std::string target;  // path and query as received
    Headers headers;
    std::unique_ptr<BodyStream> body;  // never null; empty when the request has no body
    Peer peer;
    unsigned version = 11;  // 10, 11 or 20
    std::string protocol;   // HTTP/2 extended CONNECT: the `:protocol` pseudo-header
    // The transport can hand this request's connection over: an HTTP/1.x request without a body,
    // or an HTTP/2 extended CONNECT.
    bool upgradable = false;

    // The target up to '?', and the text after it ("" when there is none).
    [[nodiscard]] std::string_view path() const noexcept;
    [[nodiscard]] std::string_view query() const noexcept;
};

// Called for every request, concurrently. It should not throw; an exception is answered 500.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

struct ServerOptions {
    std::size_t max_header_bytes = 64 * 1024;
    std::size_t max_body_bytes = 64 * 1024 * 1024;   // a larger Content-Length fails the body read at once
    std::chrono::milliseconds idle_timeout{75'000};  // waiting for (and reading) a request head
    std::chrono::milliseconds io_timeout{60'000};    // one body read or response write without progress
    std::chrono::milliseconds body_timeout{0};       // a whole request body, from the handler's first read (0: none)
    int listen_backlog = 1024;
};

// A bound listener and the connections it accepts. Cheap to move; the state is shared with the
// connections and freed after the last one has ended.
class Server {
public:
    // Binds `host`:`port` (an IP literal or a name; every address the name resolves to is
    // tried in order, the first that binds is kept) and listens. Nothing is accepted before
    // run(). The error is the text of the last failed attempt, or "could not resolve to any
    // address". `executor` may run on several threads: the server then runs on one strand of it.
    static std::expected<Server, std::string> bind(boost::asio::any_io_executor executor, const std::string& host,
                                                   std::uint16_t port, Handler handler, ServerOptions options = {});
    // The same over several shards (single-threaded executors): the listener lives on the
    // first, and each accepted connection goes to the shard with the fewest live connections,
    // where it, its requests and its handlers stay.
    static std::expected<Server, std::string> bind(std::vector<boost::asio::any_io_executor> shards,
                                                   const std::string& host, std::uint16_t port, Handler handler,
                                                   ServerOptions options = {});

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    // The port actually bound (useful with port 0).
    [[nodiscard]] std::uint16_t port() const;

    // Accepts and serves until stop(); then completes when every connection has closed (or at
    // once after abandon()). The error is a failure of the listener itself. Call once.
    boost::asio::awaitable<std::expected<void, std::string>> run();

    // Graceful stop, from any thread, idempotent: stop accepting, close idle connections,
    // let each request in progress complete (its response carries `Connection: close`) and
    // close its connection after it.
    void stop();

    // Hard stop, from any thread: close the listener and every connection now; run()
    // completes once they have noticed.
    void abandon();

    // Closes the listener without serving (used when start-up fails after the bind).
    void close();

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Frees the send buffers this thread's HTTP/1.1 writers gave back (the gateway at idle).
void release_send_buffers() noexcept;

}  // namespace cvn::server
