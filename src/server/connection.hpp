// Internals shared by the listener and the two protocol files: the server's state, one accepted
// connection, the strand wake-up, and the handler run both protocols use. Private to the
// transport; its public face is server.hpp.
//
// Everything here is touched on the connection's shard (a single-threaded executor) except the
// fields of `Server::Impl` guarded by its mutex or atomic.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/watch.hpp"
#include "server.hpp"
#include "server/websocket.hpp"

namespace cvn::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The transport's operations are awaited at once, with their errors as values. A deferred
// operation is awaited as one (the handler resumes the coroutine straight): use_awaitable made
// a coroutine frame for each initiation, a read and a watch per request.
inline constexpr auto use_tuple = asio::as_tuple(asio::deferred);

// Pairs the transport refuses to send: framing headers it owns, and anything that could split
// the head.
bool sendable(const Header& h);

// Wakes the one coroutine waiting on it, by a post to its executor (no timer); a wake that
// finds nobody waiting is kept for the next wait, so none is lost between a check and the wait.
// Waiters re-check what they wait for.
using Wake = Signal;

// Bytes a streamed response may queue before its producer waits for the client to take them.
inline constexpr std::size_t write_high_water = 64 * 1024;

// The read buffer a connection keeps while it waits or answers; the sniff, a large head or a
// burst of frames grow it past this, and it is given back once nothing unread is left in it.
inline constexpr std::size_t kept_read_buffer_bytes = 512;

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
    Connection(std::shared_ptr<Server::Impl> s, tcp::socket sock) : server(std::move(s)), stream(std::move(sock)) {}

    std::shared_ptr<Server::Impl> server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::list<std::weak_ptr<Connection>>::iterator registry_entry;
    std::size_t shard = 0;
    // State touched only on the connection's shard.
    bool idle = true;                 // waiting for the next request head
    bool stop_asked = false;          // graceful stop seen: finish the current exchange, then close
    bool reset_on_close = false;      // an unfinished body is signalled by a reset: no lingering close
    std::function<void()> stop_hook;  // set by HTTP/2: send GOAWAY instead of closing

    // With nothing unread in it, a read buffer grown past `keep` bytes is given back.
    void release_read_buffer(std::size_t keep = kept_read_buffer_bytes) noexcept {
        if (buffer.size() == 0 && buffer.capacity() > keep) buffer.shrink_to_fit();
    }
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

// How long, and how much, of a request body is still read and dropped once its answer has gone
// out (the closing HTTP/1.1 connection, the HTTP/2 stream before its reset): a client that sends
// its whole body before it reads the answer still gets it, and one that never stops is cut.
constexpr auto lingering_close_time = std::chrono::seconds(2);
constexpr std::size_t lingering_close_bytes = 8u << 20;

// Statuses that never carry a body (RFC 9110 §15.2, §15.3.5, §15.4.5): sent without one and
// without Content-Length or Transfer-Encoding, whatever the handler gave.
constexpr bool sends_no_body(unsigned status) noexcept { return status / 100 == 1 || status == 204 || status == 304; }

// The whole-body deadline of one request body, the same on both transports: `whole` from the
// handler's first read, moved one second later for every `pace` bytes received when the route
// asked for that (an upload whose own rules set no deadline: only a trickle is cut).
class BodyDeadline {
public:
    using Clock = std::chrono::steady_clock;
    explicit BodyDeadline(std::chrono::milliseconds whole) noexcept : whole_(whole) {}
    void pace(std::uint64_t bytes_per_second) noexcept { pace_ = bytes_per_second; }
    // The first read starts the clock.
    void begin() noexcept {
        if (!start_) start_ = Clock::now();
    }
    void received(std::size_t n) noexcept { received_ += n; }
    // None without a whole-body limit, or with one past what the clock can hold.
    [[nodiscard]] std::optional<Clock::time_point> due() const noexcept {
        if (!start_ || whole_ <= std::chrono::milliseconds::zero()) return std::nullopt;
        auto after = whole_;
        if (pace_ != 0) after += std::chrono::seconds(received_ / pace_);
        if (after >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - *start_))
            return std::nullopt;
        return *start_ + after;
    }
    // How long a wait for more bytes may last: `stall` (no progress), cut to the deadline; zero
    // once the deadline has passed.
    [[nodiscard]] std::chrono::milliseconds wait_limit(std::chrono::milliseconds stall) const noexcept {
        const auto at = due();
        if (!at) return stall;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now());
        return std::max(std::chrono::milliseconds::zero(), std::min(stall, left));
    }

private:
    std::chrono::milliseconds whole_;
    std::uint64_t pace_ = 0;
    std::optional<Clock::time_point> start_;
    std::uint64_t received_ = 0;
};

// HEAD responses carry no body: the producer is told at once that nobody reads it.
class DiscardWriter final : public ResponseWriter {
public:
    asio::awaitable<bool> write(std::string_view) override { co_return false; }
};

// The handler, run as a child coroutine that a departing client can cancel. Its coroutine then
// unwinds at the wait it is in, releasing whatever it holds; the caller still waits for the end,
// since the handler holds the request.
struct HandlerRun {
    // Shared with the spawned handler's completion: its coroutine clears its slot in the signal
    // after `done`, when this run may already be gone.
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
    std::optional<Response> response;
    bool done = false;
    bool dropped = false;
    std::function<void()> on_done;  // wakes the caller's wait

    void drop() {
        if (dropped || done) return;
        dropped = true;
        cancel->emit(asio::cancellation_type::terminal);
    }
};

// The transport's own plain-text answers (500 for a handler fault, 431 for an oversized header
// list): `reason` is the status's reason phrase.
Response plain_text_response(std::uint16_t status, std::string_view reason);

// Spawns the handler on the connection's executor, cancellable through `run.cancel`; an
// exception is answered 500 (and reported unless the handler was dropped).
void start_handler(Connection& conn, Request& request, HandlerRun& run);

// One connection each, after the listener has told the protocol from its first bytes (already
// in `conn->buffer`).
asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, Peer peer);
asio::awaitable<void> serve_http2(std::shared_ptr<Connection> conn, Peer peer);

}  // namespace cvn::server
