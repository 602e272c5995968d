// Listener, HTTP/1.1 connections (Beast) and HTTP/2 connections (nghttp2 server sessions).
//
// Owns: the acceptor (on the first shard), the registry of live connections, and per connection
// its socket, read buffer and parser (all on the connection's shard, a single-threaded
// executor; the handler's coroutine runs there too, so the socket is only ever touched there).
#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nghttp2/nghttp2.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <exception>
#include <list>
#include <mutex>

#include "async/watch.hpp"
#include "async/spawn.hpp"

namespace cvn::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t body_piece_bytes = 64 * 1024;
constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Pairs the transport refuses to send: framing headers it owns, and anything that could split
// the head.
bool sendable(const Header& h) {
    if (!is_token(h.name) || !is_header_value(h.value)) return false;
    return !(ascii_iequals(h.name, "content-length") || ascii_iequals(h.name, "transfer-encoding") ||
             ascii_iequals(h.name, "connection"));
}

// A wake-up on the strand: waiters park on a timer that never expires; notify cancels it.
struct Signal {
    explicit Signal(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    // The expiry stays at "never": cancel() wakes every parked waiter and changes nothing else.
    asio::awaitable<void> wait() { co_await timer.async_wait(use_tuple); }
    void notify() { timer.cancel(); }
};

class EmptyBody final : public BodyStream {
public:
    asio::awaitable<std::expected<std::string, BodyError>> next() override { co_return std::string(); }
};

}  // namespace

std::string_view Request::path() const noexcept {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const noexcept {
    std::string_view t = target;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// ---------------------------------------------------------------------------------------------

struct Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(std::vector<asio::any_io_executor> ex, Handler h, ServerOptions o)
        : shards(std::move(ex)), acceptor(shards.front()), handler(std::move(h)), options(o),
          shard_live(shards.size()) {
        auto [sender, receiver] = async::Watch<std::size_t>::make(0);
        live_sender = std::move(sender);
        live_receiver = std::move(receiver);
    }

    // The acceptor and its loop live on the first shard.
    std::vector<asio::any_io_executor> shards;
    tcp::acceptor acceptor;
    Handler handler;
    ServerOptions options;
    std::uint16_t bound_port = 0;

    std::atomic<bool> stopping{false};
    std::atomic<bool> abandoned{false};
    std::mutex mutex;  // guards `connections`, the live counts and the live watch
    std::list<std::weak_ptr<Connection>> connections;
    std::size_t live = 0;
    std::vector<std::size_t> shard_live;
    // `live` as of its last crossing of zero, so run() waits for the last connection without polling.
    async::Watch<std::size_t>::Sender live_sender;
    async::Watch<std::size_t>::Receiver live_receiver;

    // The shard with the fewest live connections (the first of equals).
    std::size_t least_loaded_shard() {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::min_element(shard_live.begin(), shard_live.end()) - shard_live.begin());
    }

    void close_acceptor() {
        asio::post(acceptor.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor.close(ec);
        });
    }
    void for_each_connection(void (*action)(const std::shared_ptr<Connection>&));
};

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(std::shared_ptr<Server::Impl> s, tcp::socket sock)
        : server(std::move(s)), stream(std::move(sock)) {}

    std::shared_ptr<Server::Impl> server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::list<std::weak_ptr<Connection>>::iterator registry_entry;
    std::size_t shard = 0;
    // State touched only on the connection's shard.
    bool idle = true;        // waiting for the next request head
    bool stop_asked = false; // graceful stop seen: finish the current exchange, then close
    std::function<void()> stop_hook;  // set by HTTP/2: send GOAWAY instead of closing

    void shut() {
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
    }
    // Both run on the connection's shard.
    void on_stop() {
        stop_asked = true;
        if (stop_hook)
            stop_hook();
        else if (idle)
            shut();
    }
    void on_abandon() {
        stop_asked = true;
        shut();
    }
};

void Server::Impl::for_each_connection(void (*action)(const std::shared_ptr<Connection>&)) {
    std::lock_guard lock(mutex);
    for (auto& weak : connections)
        if (auto c = weak.lock()) asio::post(c->stream.get_executor(), [c, action] { action(c); });
}

namespace {

// Holds the registry entry and the live counts from the accept until the connection's coroutine
// ends (or is destroyed unrun, when the runtime goes first).
struct Registration {
    std::shared_ptr<Connection> conn;
    Registration(std::shared_ptr<Connection> c, std::size_t shard) : conn(std::move(c)) {
        auto& s = *conn->server;
        std::lock_guard lock(s.mutex);
        s.connections.push_front(conn);
        conn->registry_entry = s.connections.begin();
        conn->shard = shard;
        ++s.shard_live[shard];
        if (s.live++ == 0) s.live_sender.send(1);
    }
    ~Registration() {
        conn->shut();
        auto& s = *conn->server;
        std::lock_guard lock(s.mutex);
        s.connections.erase(conn->registry_entry);
        --s.shard_live[conn->shard];
        if (--s.live == 0) s.live_sender.send(0);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
};

// --- HTTP/1.1 --------------------------------------------------------------------------------

using RequestParser = http::request_parser<http::buffer_body>;

class Http1Body final : public BodyStream {
public:
    Http1Body(Connection& c, RequestParser& p, bool expect_continue, unsigned version, Signal& progress)
        : conn_(c), parser_(p), expect_continue_(expect_continue), version_(version), progress_(progress) {
        if (auto whole = c.server->options.body_timeout; whole > std::chrono::milliseconds::zero())
            deadline_ = std::chrono::steady_clock::now() + whole;
        if (auto length = p.content_length(); length && *length > c.server->options.max_body_bytes) {
            failed_ = true;  // refused from the head: not a byte of it is read (nor 100 Continue sent)
            error_ = BodyError::too_large;
        }
    }

    bool failed() const noexcept { return failed_; }
    BodyError error() const noexcept { return error_; }

    asio::awaitable<std::expected<std::string, BodyError>> next() override {
        auto piece = co_await read();
        if (!piece || piece->empty()) progress_.notify();  // the socket is free for the departure watch
        co_return piece;
    }

private:
    asio::awaitable<std::expected<std::string, BodyError>> read() {
        if (failed_) co_return std::unexpected(error_);
        if (parser_.is_done()) co_return std::string();
        if (expect_continue_) {
            expect_continue_ = false;
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            if (version_ >= 11) {
                conn_.stream.expires_after(conn_.server->options.io_timeout);
                auto [ec, n] = co_await asio::async_write(conn_.stream, asio::buffer(cont.data(), cont.size()), use_tuple);
                (void)n;
                if (ec) co_return fail(ec);
            }
        }
        for (;;) {
            // No progress within the io timeout, or the whole body past its deadline, ends it.
            auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(conn_.server->options.io_timeout);
            if (deadline_) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
                if (left <= std::chrono::milliseconds::zero()) co_return fail(beast::error::timeout);
                timeout = std::min(timeout, left);
            }
            // Bytes first, then a piece sized to what has arrived: a slow client holds no piece
            // while it waits, and each read returns what is there.
            if (conn_.buffer.size() == 0) {
                auto ec = co_await wait_readable(timeout);
                if (ec) co_return fail(ec);
            }
            boost::system::error_code aec;
            std::size_t arrived = conn_.buffer.size() + conn_.stream.socket().available(aec);
            std::string piece(std::clamp<std::size_t>(arrived, 1, body_piece_bytes), '\0');
            parser_.get().body().data = piece.data();
            parser_.get().body().size = piece.size();
            conn_.stream.expires_after(timeout);
            auto [ec, n] = co_await http::async_read_some(conn_.stream, conn_.buffer, parser_, use_tuple);
            (void)n;
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return fail(ec);
            std::size_t got = piece.size() - parser_.get().body().size;
            if (got > 0) {
                piece.resize(got);
                co_return piece;
            }
            if (parser_.is_done()) co_return std::string();
        }
    }

    // Waits until the socket is readable; beast's timeout error when `timeout` passes first.
    asio::awaitable<boost::system::error_code> wait_readable(std::chrono::milliseconds timeout) {
        struct State {
            bool done = false;
            bool expired = false;
        };
        auto state = std::make_shared<State>();
        auto& socket = conn_.stream.socket();
        asio::steady_timer timer(conn_.stream.get_executor(), timeout);
        timer.async_wait([state, &socket](const boost::system::error_code& e) {
            if (e || state->done) return;
            state->expired = true;
            boost::system::error_code ignored;
            socket.cancel(ignored);
        });
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        state->done = true;
        timer.cancel();
        if (state->expired) co_return make_error_code(beast::error::timeout);
        co_return ec;
    }

    std::unexpected<BodyError> fail(const boost::system::error_code& ec) {
        failed_ = true;
        if (ec == beast::error::timeout)
            error_ = BodyError::timed_out;
        else if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message)
            error_ = BodyError::malformed;
        else
            error_ = BodyError::closed;
        return std::unexpected(error_);
    }

    Connection& conn_;
    RequestParser& parser_;
    bool expect_continue_;
    unsigned version_;
    Signal& progress_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // for the whole body
    bool failed_ = false;
    BodyError error_ = BodyError::closed;
};

class Http1Writer final : public ResponseWriter {
public:
    Http1Writer(Connection& c, bool chunked) : conn_(c), chunked_(chunked) {}
    bool alive() const noexcept { return alive_; }

    asio::awaitable<bool> write(std::string_view chunk) override {
        if (!alive_) co_return false;
        if (chunk.empty()) co_return true;  // an empty chunk would end the body
        conn_.stream.expires_after(conn_.server->options.io_timeout);
        boost::system::error_code ec;
        if (chunked_) {
            auto [e, n] = co_await asio::async_write(conn_.stream, http::make_chunk(asio::buffer(chunk.data(), chunk.size())), use_tuple);
            (void)n;
            ec = e;
        } else {
            auto [e, n] = co_await asio::async_write(conn_.stream, asio::buffer(chunk.data(), chunk.size()), use_tuple);
            (void)n;
            ec = e;
        }
        if (ec) alive_ = false;
        co_return alive_;
    }

    asio::awaitable<bool> finish() {
        if (!alive_ || !chunked_) co_return alive_;
        conn_.stream.expires_after(conn_.server->options.io_timeout);
        auto [ec, n] = co_await asio::async_write(conn_.stream, http::make_chunk_last(), use_tuple);
        (void)n;
        if (ec) alive_ = false;
        co_return alive_;
    }

private:
    Connection& conn_;
    bool chunked_;
    bool alive_ = true;
};

// HEAD responses carry no body: the producer is told at once that nobody reads it.
class DiscardWriter final : public ResponseWriter {
public:
    asio::awaitable<bool> write(std::string_view) override { co_return false; }
};

template <typename Message>
void add_headers(Message& msg, const std::vector<Header>& headers) {
    for (const auto& h : headers)
        if (sendable(h)) msg.insert(h.name, h.value);
}

// A fixed answer to a request that could not be read; the connection closes after it.
asio::awaitable<void> write_refusal(Connection& conn, http::status status) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    conn.stream.expires_after(conn.server->options.io_timeout);
    auto [ec, n] = co_await http::async_write(conn.stream, res, use_tuple);
    (void)ec;
    (void)n;
}

Response internal_error_response() {
    Response r;
    r.status = 500;
    r.headers.push_back({"Content-Type", "text/plain"});
    r.body = "Internal Server Error\n";
    return r;
}

asio::awaitable<Response> call_handler(Connection& conn, Request& request) {
    std::exception_ptr fault;
    try {
        co_return co_await conn.server->handler(request);
    } catch (const std::exception&) {
        fault = std::current_exception();
    }
    // A handler dropped for a client that left unwinds by an exception; only other faults are news.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) async::report_exception("request_handler", fault);
    co_return internal_error_response();
}

// The handler, run as a child coroutine that a departing client can cancel. Its coroutine then
// unwinds at the wait it is in, releasing whatever it holds; the caller still waits for the end,
// since the handler holds the request.
struct HandlerRun {
    asio::cancellation_signal cancel;
    std::optional<Response> response;
    bool done = false;
    bool dropped = false;
    std::function<void()> on_done;  // wakes the caller's wait

    void drop() {
        if (dropped || done) return;
        dropped = true;
        cancel.emit(asio::cancellation_type::terminal);
    }
};

asio::awaitable<void> run_handler(Connection& conn, Request& request, HandlerRun& run) {
    Response response = co_await call_handler(conn, request);
    run.response = std::move(response);
    run.done = true;
    run.on_done();
}

void start_handler(Connection& conn, Request& request, HandlerRun& run) {
    asio::co_spawn(conn.stream.get_executor(), run_handler(conn, request, run),
                   asio::bind_cancellation_slot(run.cancel.slot(), async::report_fault("request_handler")));
}

// Runs the HTTP/1.1 handler while watching for the client's departure (end of stream or an
// error on the socket). The socket is watched only once the request body has been read (until
// then it belongs to the body reader); bytes of pipelined requests are kept in the connection's
// buffer, up to the head limit. Nothing is answered when the client left.
asio::awaitable<std::optional<Response>> http1_answer(Connection& conn, Request& request, RequestParser& parser,
                                                      Http1Body* body, Signal& progress) {
    auto& socket = conn.stream.socket();
    HandlerRun run;
    run.on_done = [&] {
        progress.notify();
        boost::system::error_code ignored;
        socket.cancel(ignored);  // ends the watch; no other operation is pending then
    };
    start_handler(conn, request, run);
    while (!run.done) {
        if (run.dropped) {
            co_await progress.wait();
            continue;
        }
        if (body && body->failed()) {
            if (body->error() == BodyError::closed) run.drop();
            else co_await progress.wait();
            continue;
        }
        if (!parser.is_done() || conn.buffer.size() >= conn.server->options.max_header_bytes) {
            co_await progress.wait();
            continue;
        }
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        if (run.done) break;
        if (ec) {
            run.drop();
            continue;
        }
        // A wake-up may be spurious: only a peek that sees the end of the stream (or an error)
        // is a departure.
        char probe;
        auto peeked = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (peeked <= 0) {
            run.drop();
            continue;
        }
        boost::system::error_code aec;
        std::size_t avail = socket.available(aec);
        if (!aec && avail > 0) {
            auto n = socket.read_some(conn.buffer.prepare(std::min<std::size_t>(avail, body_piece_bytes)), aec);
            if (!aec) conn.buffer.commit(n);
        }
        if (aec) run.drop();
    }
    if (run.dropped) co_return std::nullopt;
    co_return std::move(run.response);
}

// Writes one response; answers whether the connection may carry another request.
asio::awaitable<bool> write_response(Connection& conn, Response& response, bool head_request,
                                     unsigned version, bool keep_alive) {
    auto status = static_cast<http::status>(response.status);
    if (!response.stream) {
        boost::system::error_code ec;
        if (head_request) {
            http::response<http::empty_body> res{status, version};
            add_headers(res, response.headers);
            res.content_length(response.body.size());
            res.keep_alive(keep_alive);
            conn.stream.expires_after(conn.server->options.io_timeout);
            auto [e, n] = co_await http::async_write(conn.stream, res, use_tuple);
            (void)n;
            ec = e;
        } else {
            http::response<http::string_body> res{status, version};
            add_headers(res, response.headers);
            res.body() = std::move(response.body);
            res.keep_alive(keep_alive);
            res.prepare_payload();
            conn.stream.expires_after(conn.server->options.io_timeout);
            auto [e, n] = co_await http::async_write(conn.stream, res, use_tuple);
            (void)n;
            ec = e;
        }
        co_return !ec && keep_alive;
    }

    // Streamed: head first, then chunks as the producer writes them. An HTTP/1.0 client gets
    // the raw bytes and the end of the connection marks the end of the body.
    bool chunked = version >= 11 && !head_request;
    if (!chunked) keep_alive = keep_alive && head_request;
    http::response<http::empty_body> res{status, version};
    add_headers(res, response.headers);
    if (chunked) res.chunked(true);
    if (head_request) res.set(http::field::transfer_encoding, "chunked");
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{res};
    conn.stream.expires_after(conn.server->options.io_timeout);
    auto [ec, n] = co_await http::async_write_header(conn.stream, sr, use_tuple);
    (void)n;
    if (ec) {
        DiscardWriter gone;
        co_await response.stream(gone);
        co_return false;
    }
    if (head_request) {
        DiscardWriter discard;
        co_await response.stream(discard);
        co_return keep_alive;
    }
    Http1Writer writer(conn, chunked);
    co_await response.stream(writer);
    bool ok = co_await writer.finish();
    co_return ok && keep_alive;
}

Request make_request(const http::request<http::buffer_body>& head, Connection& conn, const Peer& peer) {
    Request r;
    r.method = std::string(head.method_string());
    r.target = std::string(head.target());
    std::vector<Header> headers;
    headers.reserve(16);
    for (const auto& f : head) headers.push_back({std::string(f.name_string()), std::string(f.value())});
    r.headers = Headers(std::move(headers));
    r.peer = peer;
    (void)conn;
    return r;
}

// Heads whose framing or target host is ambiguous: a front proxy may read them otherwise.
std::optional<http::status> refuse_head(const RequestParser& parser) {
    const auto& head = parser.get();
    if (head.version() >= 11 && head.count(http::field::host) != 1) return http::status::bad_request;
    std::vector<std::string> codings;
    for (auto it = head.find(http::field::transfer_encoding); it != head.end() && it->name() == http::field::transfer_encoding; ++it) {
        std::string_view list = it->value();
        while (!list.empty()) {
            auto comma = list.find(',');
            auto item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) codings.emplace_back(item);
        }
    }
    if (!codings.empty()) {
        for (std::size_t i = 0; i < codings.size(); ++i)
            if (ascii_iequals(codings[i], "chunked") != (i + 1 == codings.size())) return http::status::bad_request;
    }
    return std::nullopt;
}

asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, Peer peer) {
    auto& options = conn->server->options;
    for (;;) {
        conn->idle = true;
        if (conn->stop_asked) co_return;
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
        parser.body_limit(boost::none);
        conn->stream.expires_after(options.idle_timeout);
        auto [ec, n] = co_await http::async_read_header(conn->stream, conn->buffer, parser, use_tuple);
        (void)n;
        if (ec) {
            if (ec == http::error::header_limit) {
                co_await write_refusal(*conn, http::status::request_header_fields_too_large);
            } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message &&
                       ec != http::error::need_buffer) {
                co_await write_refusal(*conn, http::status::bad_request);
            }
            co_return;  // closed, timed out or refused
        }
        conn->idle = false;
        if (auto refusal = refuse_head(parser)) {
            co_await write_refusal(*conn, *refusal);
            co_return;
        }

        auto& head = parser.get();
        unsigned version = head.version();
        bool head_request = head.method() == http::verb::head;
        bool expect_continue = false;
        if (auto it = head.find(http::field::expect); it != head.end())
            expect_continue = ascii_iequals(it->value(), "100-continue");
        bool keep_alive = head.keep_alive();

        Request request = make_request(head, *conn, peer);
        Http1Body* body = nullptr;
        Signal body_progress(conn->stream.get_executor());
        if (parser.is_done()) {
            request.body = std::make_unique<EmptyBody>();
        } else {
            auto b = std::make_unique<Http1Body>(*conn, parser, expect_continue, version, body_progress);
            body = b.get();
            request.body = std::move(b);
        }

        auto answer = co_await http1_answer(*conn, request, parser, body, body_progress);
        if (!answer) co_return;  // the client left: nothing to write
        Response& response = *answer;

        // An unread or broken body leaves the stream in an unknown place: close after answering.
        if (!parser.is_done() || (body && body->failed())) keep_alive = false;
        if (conn->stop_asked) keep_alive = false;
        bool again = co_await write_response(*conn, response, head_request, version, keep_alive);
        if (!again || conn->stop_asked) co_return;
    }
}

// --- HTTP/2 ----------------------------------------------------------------------------------
//
// One nghttp2 server session per connection, driven from the connection's strand: a read loop
// feeds received bytes to the session, `flush` writes what the session has to send (one writer
// at a time), and each stream's handler runs as its own coroutine on the same strand. Request
// bodies are flow-controlled by hand: a DATA frame's window is given back only when the handler
// has pulled the bytes. Response bodies go through a data source that defers while the
// producer has nothing queued.

struct H2Conn;

struct H2Stream {
    H2Stream(std::int32_t id_, asio::any_io_executor ex) : id(id_), signal(ex) {}
    std::int32_t id;
    Request request;
    std::deque<std::string> body_in;  // received, not yet pulled
    bool body_ended = false;
    bool body_lost = false;      // the stream closed with received bytes nobody pulled
    std::size_t header_bytes = 0;  // counted as the peer's SETTINGS_MAX_HEADER_LIST_SIZE counts
    bool headers_too_large = false;
    bool closed = false;  // the stream has gone (reset or finished)
    // Response side.
    std::string out;            // bytes queued for DATA frames
    std::size_t out_offset = 0;
    bool out_done = false;      // no more bytes will be queued
    bool response_submitted = false;
    Signal signal;
};

struct H2Conn {
    H2Conn(std::shared_ptr<Connection> c, Peer p) : conn(std::move(c)), peer(std::move(p)), write_signal(conn->stream.get_executor()) {}
    ~H2Conn() {
        if (session) nghttp2_session_del(session);
    }
    std::shared_ptr<Connection> conn;
    Peer peer;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
    bool writing = false;
    bool dead = false;
    Signal write_signal;  // wakes the flush loop
    std::size_t running_handlers = 0;
    std::shared_ptr<H2Conn>* self_ref = nullptr;
};

void h2_kick(H2Conn& c) { c.write_signal.notify(); }

// Wakes a stream's waiters once `timeout` passes without progress (re-armed at each).
class StallTimer {
public:
    StallTimer(const std::shared_ptr<H2Stream>& s, std::chrono::milliseconds timeout)
        : timer_(s->signal.timer.get_executor()), stream_(s), timeout_(timeout), state_(std::make_shared<State>()) {
        arm();
    }
    ~StallTimer() { timer_.cancel(); }
    void arm() {
        ++state_->generation;
        state_->expired = false;
        timer_.expires_after(timeout_);
        timer_.async_wait([weak = std::weak_ptr<H2Stream>(stream_), state = state_, gen = state_->generation](
                              const boost::system::error_code& ec) {
            if (ec || gen != state->generation) return;
            state->expired = true;
            if (auto s = weak.lock()) s->signal.notify();
        });
    }
    bool expired() const noexcept { return state_->expired; }

private:
    struct State {
        std::uint64_t generation = 0;
        bool expired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<H2Stream> stream_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<State> state_;
};

// A stream that made no progress within the io timeout is reset.
void h2_reset_stalled(H2Conn& c, H2Stream& s) {
    if (c.dead || s.closed) return;
    nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    h2_kick(c);
}

class H2Body final : public BodyStream {
public:
    H2Body(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s) : conn_(std::move(c)), stream_(std::move(s)) {}
    asio::awaitable<std::expected<std::string, BodyError>> next() override {
        std::optional<StallTimer> stall;
        for (;;) {
            if (!stream_->body_in.empty()) {
                std::string piece = std::move(stream_->body_in.front());
                stream_->body_in.pop_front();
                if (!conn_->dead) {
                    nghttp2_session_consume(conn_->session, stream_->id, piece.size());
                    h2_kick(*conn_);
                }
                co_return piece;
            }
            // Whole only if every byte was pulled: a reset after the last DATA frame loses the rest.
            if (stream_->body_lost) co_return std::unexpected(BodyError::closed);
            if (stream_->body_ended) co_return std::string();
            if (stream_->closed || conn_->dead) co_return std::unexpected(BodyError::closed);
            if (!stall) stall.emplace(stream_, conn_->conn->server->options.io_timeout);
            co_await stream_->signal.wait();
            if (stall->expired() && stream_->body_in.empty()) {
                h2_reset_stalled(*conn_, *stream_);
                co_return std::unexpected(BodyError::timed_out);
            }
        }
    }

private:
    std::shared_ptr<H2Conn> conn_;
    std::shared_ptr<H2Stream> stream_;
};

class H2Writer final : public ResponseWriter {
public:
    H2Writer(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s) : conn_(std::move(c)), stream_(std::move(s)) {}
    asio::awaitable<bool> write(std::string_view chunk) override {
        if (failed_ || stream_->closed || conn_->dead) co_return false;
        if (chunk.empty()) co_return true;
        stream_->out.append(chunk);
        nghttp2_session_resume_data(conn_->session, stream_->id);
        h2_kick(*conn_);
        // Wait until the session has taken the bytes (flow control permitting), giving up when
        // the peer's window stays shut for the io timeout.
        StallTimer stall(stream_, conn_->conn->server->options.io_timeout);
        while (stream_->out_offset < stream_->out.size() && !stream_->closed && !conn_->dead) {
            std::size_t before = stream_->out.size() - stream_->out_offset;
            co_await stream_->signal.wait();
            if (stream_->out.size() - stream_->out_offset != before) {
                stall.arm();
            } else if (stall.expired()) {
                failed_ = true;
                h2_reset_stalled(*conn_, *stream_);
                co_return false;
            }
        }
        co_return !failed_ && !stream_->closed && !conn_->dead;
    }

private:
    std::shared_ptr<H2Conn> conn_;
    std::shared_ptr<H2Stream> stream_;
    bool failed_ = false;
};

ssize_t h2_read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                     nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    std::size_t avail = s->out.size() - s->out_offset;
    if (avail == 0) {
        if (s->out_done) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(avail, length);
    std::memcpy(buf, s->out.data() + s->out_offset, n);
    s->out_offset += n;
    if (s->out_offset == s->out.size()) {
        s->out.clear();
        s->out_offset = 0;
        s->signal.notify();
        if (s->out_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
}

Response header_list_too_large_response() {
    Response r;
    r.status = 431;
    r.headers.push_back({"Content-Type", "text/plain"});
    r.body = "Request Header Fields Too Large\n";
    return r;
}

// The handler's answer, or nothing when the stream was reset or the connection ended first.
asio::awaitable<std::optional<Response>> h2_answer(H2Conn& c, H2Stream& s) {
    if (s.headers_too_large) co_return header_list_too_large_response();
    HandlerRun run;
    run.on_done = [&] { s.signal.notify(); };
    start_handler(*c.conn, s.request, run);
    while (!run.done) {
        if (s.closed || c.dead) run.drop();
        co_await s.signal.wait();
    }
    if (run.dropped) co_return std::nullopt;
    co_return std::move(run.response);
}

asio::awaitable<void> h2_handle(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s) {
    s->request.body = std::make_unique<H2Body>(c, s);
    std::optional<Response> answer = co_await h2_answer(*c, *s);
    if (!answer || s->closed || c->dead) {
        if (answer && answer->stream) {
            DiscardWriter gone;
            co_await answer->stream(gone);
        }
        s->request.body.reset();
        --c->running_handlers;
        h2_kick(*c);
        co_return;
    }
    Response& response = *answer;
    std::string status = std::to_string(response.status);
    std::vector<std::string> names;
    names.reserve(response.headers.size());
    std::vector<nghttp2_nv> nva;
    nva.push_back(make_nv(":status", status));
    for (const auto& h : response.headers) {
        if (!sendable(h)) continue;
        names.push_back(lower(h.name));
    }
    std::size_t k = 0;
    for (const auto& h : response.headers) {
        if (!sendable(h)) continue;
        nva.push_back(make_nv(names[k++], h.value));
    }
    bool head_request = s->request.method == "HEAD";
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = h2_read_body;
    if (!response.stream) {
        s->out = head_request ? std::string() : std::move(response.body);
        s->out_done = true;
    }
    nghttp2_submit_response(c->session, s->id, nva.data(), nva.size(), &provider);
    s->response_submitted = true;
    h2_kick(*c);
    if (response.stream) {
        if (head_request) {
            DiscardWriter discard;
            co_await response.stream(discard);
        } else {
            H2Writer writer(c, s);
            co_await response.stream(writer);
        }
        s->out_done = true;
        if (!s->closed && !c->dead) nghttp2_session_resume_data(c->session, s->id);
        h2_kick(*c);
    }
    s->request.body.reset();  // it holds the connection
    --c->running_handlers;
    h2_kick(*c);
}

H2Conn& h2_of(void* user) { return *static_cast<H2Conn*>(user); }

int h2_on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = h2_of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<H2Stream>(frame->hd.stream_id, c.conn->stream.get_executor());
    s->request.peer = c.peer;
    c.streams[frame->hd.stream_id] = std::move(s);
    return 0;
}

int h2_on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                 const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& c = h2_of(user);
    // Trailers are not passed on: the handler already holds the request's headers.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto it = c.streams.find(frame->hd.stream_id);
    if (it == c.streams.end()) return 0;
    auto& stream = *it->second;
    // Counted as decoded, so an indexed field repeated many times (a few bytes on the wire
    // each) never piles up past the limit. An oversized list is answered 431.
    stream.header_bytes += namelen + valuelen + 32;
    if (stream.headers_too_large || stream.header_bytes > c.conn->server->options.max_header_bytes) {
        if (!stream.headers_too_large) stream.request.headers = Headers();
        stream.headers_too_large = true;
        return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = stream.request;
    if (n == ":method")
        req.method = std::string(v);
    else if (n == ":path")
        req.target = std::string(v);
    else if (n == ":authority")
        req.headers.add("host", std::string(v));
    else if (!n.empty() && n[0] != ':')
        req.headers.add(std::string(n), std::string(v));
    return 0;
}

int h2_on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = h2_of(user);
    auto it = c.streams.find(frame->hd.stream_id);
    if (it == c.streams.end()) return 0;
    auto s = it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->body_ended = true;
        ++c.running_handlers;
        // Posted: co_spawn would otherwise start the handler inside this nghttp2 callback.
        asio::post(c.conn->stream.get_executor(), [conn = *c.self_ref, s] {
            asio::co_spawn(conn->conn->stream.get_executor(), h2_handle(conn, s), async::report_fault("h2_stream"));
        });
    } else if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        s->body_ended = true;
        s->signal.notify();
    } else if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        s->body_ended = true;  // trailers
        s->signal.notify();
    }
    return 0;
}

int h2_on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
               void* user) {
    auto& c = h2_of(user);
    auto it = c.streams.find(stream_id);
    if (it == c.streams.end()) {
        nghttp2_session_consume_connection(c.session, len);
        return 0;
    }
    it->second->body_in.emplace_back(reinterpret_cast<const char*>(data), len);
    it->second->signal.notify();
    return 0;
}

int h2_on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& c = h2_of(user);
    auto it = c.streams.find(stream_id);
    if (it == c.streams.end()) return 0;
    auto& s = *it->second;
    // Bytes nobody will pull any more still count against the connection window.
    std::size_t unpulled = 0;
    for (const auto& piece : s.body_in) unpulled += piece.size();
    s.body_in.clear();
    s.body_lost = unpulled > 0;
    if (unpulled) nghttp2_session_consume_connection(c.session, unpulled);
    s.closed = true;
    s.signal.notify();
    c.streams.erase(it);
    return 0;
}

// Writes whatever the session wants to send, until the connection ends.
asio::awaitable<void> h2_writer(std::shared_ptr<H2Conn> c) {
    for (;;) {
        if (c->dead) co_return;
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(c->session, &data);
        if (n < 0) {
            c->dead = true;
            c->conn->shut();
            co_return;
        }
        if (n > 0) {
            // Copy: the session's buffer is only valid until the next mem_send.
            std::string out(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            for (;;) {
                auto more = nghttp2_session_mem_send(c->session, &data);
                if (more <= 0 || out.size() > 256 * 1024) {
                    if (more > 0) out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(more));
                    break;
                }
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(more));
            }
            // A peer that stops reading is cut after the io timeout.
            asio::steady_timer deadline(c->conn->stream.get_executor(), c->conn->server->options.io_timeout);
            deadline.async_wait([conn = c->conn](const boost::system::error_code& e) {
                if (!e) conn->shut();
            });
            auto [ec, w] = co_await asio::async_write(c->conn->stream.socket(), asio::buffer(out), use_tuple);
            (void)w;
            deadline.cancel();
            if (ec) {
                c->dead = true;
                c->conn->shut();
                co_return;
            }
            continue;
        }
        if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session) &&
            c->running_handlers == 0) {
            c->dead = true;
            c->conn->shut();
            co_return;
        }
        co_await c->write_signal.wait();
    }
}

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> conn, Peer peer) {
    auto c = std::make_shared<H2Conn>(conn, std::move(peer));
    c->self_ref = &c;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, h2_on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, h2_on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, h2_on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, h2_on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, h2_on_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    int rv = nghttp2_session_server_new2(&c->session, cbs, c.get(), opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) co_return;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 256 * 1024},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(conn->server->options.max_header_bytes)},
    };
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    conn->stop_hook = [weak = std::weak_ptr<H2Conn>(c)] {
        if (auto c2 = weak.lock(); c2 && !c2->dead) {
            nghttp2_submit_goaway(c2->session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(c2->session),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            c2->write_signal.notify();
        }
    };
    asio::co_spawn(conn->stream.get_executor(), h2_writer(c), async::report_fault("h2_writer"));
    if (conn->stop_asked) conn->stop_hook();

    auto& options = conn->server->options;
    // Bytes already read while sniffing the preface go first.
    for (;;) {
        auto data = conn->buffer.data();
        if (data.size() > 0) {
            auto n = nghttp2_session_mem_recv(c->session, static_cast<const std::uint8_t*>(data.data()), data.size());
            if (n < 0) break;
            conn->buffer.consume(static_cast<std::size_t>(n));
            h2_kick(*c);
        }
        if (c->dead) break;
        if (!nghttp2_session_want_read(c->session)) {
            // GOAWAY sent and nothing left to read: let the writer finish, then end.
            while (!c->dead) co_await c->write_signal.wait();
            break;
        }
        if (c->streams.empty() && c->running_handlers == 0)
            conn->stream.expires_after(options.idle_timeout);
        else
            conn->stream.expires_never();
        auto [ec, n] = co_await conn->stream.async_read_some(conn->buffer.prepare(64 * 1024), use_tuple);
        if (ec) break;
        conn->buffer.commit(n);
    }
    c->dead = true;
    for (auto& [id, s] : c->streams) {
        s->closed = true;
        s->signal.notify();
    }
    c->write_signal.notify();
    conn->shut();
    // Streams hold their body readers, which hold `c`: drop them to break the cycle. Handlers
    // still running keep their own references; they see `dead` and end.
    c->streams.clear();
    c->self_ref = nullptr;
}

// --- connection entry ------------------------------------------------------------------------

// Reads until the bytes received either begin the HTTP/2 preface or cannot.
asio::awaitable<std::optional<bool>> sniff_h2(Connection& conn) {
    conn.stream.expires_after(conn.server->options.idle_timeout);
    for (;;) {
        auto data = conn.buffer.data();
        std::string_view seen(static_cast<const char*>(data.data()), data.size());
        std::size_t k = std::min(seen.size(), h2_preface.size());
        if (seen.substr(0, k) != h2_preface.substr(0, k)) co_return false;
        if (k == h2_preface.size()) co_return true;
        auto [ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(4096), use_tuple);
        if (ec) co_return std::nullopt;
        conn.buffer.commit(n);
    }
}

asio::awaitable<void> serve_connection(std::unique_ptr<Registration> registration, Peer peer) {
    auto conn = registration->conn;
    if (conn->stop_asked || conn->server->stopping.load()) co_return;
    auto h2 = co_await sniff_h2(*conn);
    if (!h2) co_return;
    conn->idle = false;
    if (*h2) {
        co_await serve_http2(conn, std::move(peer));
        co_return;
    }
    co_await serve_http1(conn, std::move(peer));
}

asio::awaitable<std::expected<void, std::string>> accept_loop(std::shared_ptr<Server::Impl> self) {
    std::string failure;
    while (!self->stopping.load()) {
        // The socket is registered with its shard's reactor from the start: no hand-over.
        const std::size_t shard = self->least_loaded_shard();
        auto [ec, socket] = co_await self->acceptor.async_accept(self->shards[shard], use_tuple);
        if (self->stopping.load()) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
                // Out of descriptors or a client that left during the handshake: keep serving.
                asio::steady_timer pause(self->acceptor.get_executor(), std::chrono::milliseconds(20));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            failure = ec.message();
            break;
        }
        boost::system::error_code opt;
        socket.set_option(tcp::no_delay(true), opt);  // a failure here only costs latency
        Peer peer;
        auto remote = socket.remote_endpoint(opt);
        if (!opt) {
            peer.address = remote.address().to_string();
            peer.port = remote.port();
            peer.loopback = remote.address().is_loopback() ||
                            (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped() &&
                             asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()).is_loopback());
        }
        auto conn = std::make_shared<Connection>(self, std::move(socket));
        auto registration = std::make_unique<Registration>(conn, shard);
        asio::co_spawn(self->shards[shard], serve_connection(std::move(registration), std::move(peer)),
                       async::report_fault("connection"));
    }
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    if (!failure.empty()) co_return std::unexpected(failure);
    co_return std::expected<void, std::string>{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->bound_port; }

std::expected<Server, std::string> Server::bind(asio::any_io_executor executor, const std::string& host,
                                                std::uint16_t port, Handler handler, ServerOptions options) {
    // The executor may run on several threads: one strand keeps each connection to one at a time.
    return bind(std::vector<asio::any_io_executor>{asio::make_strand(executor)}, host, port, std::move(handler),
                options);
}

std::expected<Server, std::string> Server::bind(std::vector<asio::any_io_executor> shards, const std::string& host,
                                                std::uint16_t port, Handler handler, ServerOptions options) {
    if (shards.empty()) return std::unexpected(std::string("no executor to serve on"));
    const asio::any_io_executor executor = shards.front();
    auto impl = std::make_shared<Impl>(std::move(shards), std::move(handler), options);
    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(executor);
        auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
        if (!ec)
            for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) return std::unexpected(std::string("could not resolve to any address"));

    std::string last_error;
    for (const auto& ep : endpoints) {
        boost::system::error_code e;
        tcp::acceptor& a = impl->acceptor;
        if (a.is_open()) a.close(e);
        a.open(ep.protocol(), e);
        if (!e) a.set_option(tcp::acceptor::reuse_address(true), e);
        if (!e) a.bind(ep, e);
        if (!e) a.listen(options.listen_backlog, e);
        if (!e) {
            impl->bound_port = a.local_endpoint(e).port();
            if (!e) return Server(std::move(impl));
        }
        last_error = e.message();
        a.close(e);
    }
    return std::unexpected(last_error);
}

asio::awaitable<std::expected<void, std::string>> Server::run() {
    auto self = impl_;
    auto result = co_await asio::co_spawn(self->acceptor.get_executor(), accept_loop(self), asio::use_awaitable);
    // Wait for the connections; abandon() makes them end promptly.
    (void)co_await self->live_receiver.wait_for([](std::size_t live) { return live == 0; });
    co_return result;
}

void Server::stop() {
    if (impl_->stopping.exchange(true)) {
        // Repeated stops only repeat the request to idle connections.
    }
    impl_->close_acceptor();
    impl_->for_each_connection([](const std::shared_ptr<Connection>& c) { c->on_stop(); });
}

void Server::abandon() {
    impl_->stopping.store(true);
    impl_->abandoned.store(true);
    impl_->close_acceptor();
    impl_->for_each_connection([](const std::shared_ptr<Connection>& c) { c->on_abandon(); });
}

void Server::close() {
    impl_->stopping.store(true);
    impl_->close_acceptor();
}

}  // namespace cvn::server
