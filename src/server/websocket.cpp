// Owns: the Beast websocket stream over a tunnel, the frame-size gate on what the client sends,
// the outstanding read and the sends raced against their deadlines.
#include "server/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <optional>

#include "json/reader.hpp"

namespace cvn::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// Whether text Beast has validated ends on a whole sequence: it checked every byte as it came, so
// only the last sequence (its lead byte at most three continuation bytes back) can be cut short.
bool ends_whole(std::string_view text) noexcept {
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0U) == 0x80U)
        --start;
    if (start > 0) --start;
    return json::is_valid_utf8(text.substr(start));
}

}  // namespace

asio::awaitable<void> Signal::wait() {
    auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

std::string websocket_accept_key(std::string_view client_key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string joined(client_key);
    joined.append(guid);
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
    std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> out{};
    const int n = EVP_EncodeBlock(out.data(), digest.data(), SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

namespace {

// Beast's own writes (a Pong, the reply to a Close) have no deadline of their own: each write
// to the tunnel gets this one, the send deadline's five seconds.
constexpr std::chrono::seconds kWriteBound{5};

// Close codes from 5000 up are in no registered range; Beast echoes any code from 3000 up.
constexpr unsigned kFirstUnregisteredCloseCode = 5000;

// The head of one frame, taken a byte at a time.
struct FrameHead {
    std::array<unsigned char, 14> bytes{};
    std::size_t have = 0;
    std::size_t need = 2;

    // True once the head is whole.
    bool take(unsigned char c) noexcept {
        bytes[have++] = c;
        if (have == 2) {
            const unsigned len7 = bytes[1] & 0x7fu;
            need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked() ? 4 : 0);
        }
        return have >= 2 && have == need;
    }
    void reset() noexcept {
        have = 0;
        need = 2;
    }
    [[nodiscard]] unsigned opcode() const noexcept { return bytes[0] & 0x0fu; }
    [[nodiscard]] bool fin() const noexcept { return (bytes[0] & 0x80u) != 0; }
    [[nodiscard]] bool masked() const noexcept { return (bytes[1] & 0x80u) != 0; }
    [[nodiscard]] std::uint64_t length() const noexcept {
        std::uint64_t length = bytes[1] & 0x7fu;
        const std::size_t ext = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (ext > 0) {
            length = 0;
            for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | bytes[2 + i];
        }
        return length;
    }
    // The mask byte over payload byte i (0 for an unmasked frame).
    [[nodiscard]] unsigned char key(std::uint64_t i) const noexcept {
        return masked() ? bytes[need - 4 + static_cast<std::size_t>(i % 4)] : 0;
    }
};

constexpr unsigned kCloseOpcode = 0x8;

// Follows the frames in the client's bytes. A frame that announces more than the frame limit
// fails the read before its payload is taken in (Beast bounds only whole messages). A Close
// whose code is in no registered range is given code 0, which Beast refuses with Close 1002 as
// it does the reserved codes. And it tells whether a frame or a fragmented message is under
// way, for the message deadline.
class ReadGate {
public:
    // Takes p[0, n) and answers how many of them Beast may see now: with `hold`, a Close's first
    // code byte that ends the bytes waits for the second (so at most one byte is held back).
    std::size_t feed(unsigned char* p, std::size_t n, bool hold) noexcept {
        std::size_t i = 0;
        while (i < n && !failed_) {
            if (left_ > 0) {
                if (frame_.opcode() == kCloseOpcode && at_ == 0 && left_ >= 2) {
                    if (i + 1 == n && hold) return i;
                    if (i + 1 < n) {
                        const unsigned code = (static_cast<unsigned>(p[i] ^ frame_.key(0)) << 8) |
                                              static_cast<unsigned>(p[i + 1] ^ frame_.key(1));
                        if (code >= kFirstUnregisteredCloseCode) {
                            p[i] = frame_.key(0);
                            p[i + 1] = frame_.key(1);
                        }
                    }
                }
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - i));
                left_ -= k;
                at_ += k;
                i += k;
                if (left_ == 0) end_frame();
                continue;
            }
            if (!head_.take(p[i++])) continue;
            if (head_.length() > kWsMaxFrameBytes) {
                failed_ = true;
                break;
            }
            frame_ = head_;
            head_.reset();
            left_ = frame_.length();
            at_ = 0;
            if (left_ == 0) end_frame();
        }
        return n;
    }
    [[nodiscard]] bool failed() const noexcept { return failed_; }
    // Inside a frame, or between the frames of a fragmented message.
    [[nodiscard]] bool busy() const noexcept { return head_.have > 0 || left_ > 0 || in_message_; }

private:
    void end_frame() noexcept {
        if (frame_.opcode() < kCloseOpcode) in_message_ = !frame_.fin();
    }

    FrameHead head_;
    FrameHead frame_;  // the frame whose payload is under way
    std::uint64_t left_ = 0;
    std::uint64_t at_ = 0;
    bool in_message_ = false;
    bool failed_ = false;
};

// Follows the frames the server writes, to tell when a Close has gone out whole.
class WriteGate {
public:
    // True when these bytes end a Close frame.
    bool feed(const unsigned char* p, std::size_t n) noexcept {
        bool closed = false;
        std::size_t i = 0;
        while (i < n) {
            if (left_ > 0) {
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - i));
                left_ -= k;
                i += k;
                closed = closed || (left_ == 0 && close_);
                continue;
            }
            if (!head_.take(p[i++])) continue;
            close_ = head_.opcode() == kCloseOpcode;
            left_ = head_.length();
            head_.reset();
            closed = closed || (left_ == 0 && close_);
        }
        return closed;
    }

private:
    FrameHead head_;
    std::uint64_t left_ = 0;
    bool close_ = false;
};

// What the stream, its completions and its timers share. Timers and completions hold it weakly
// or until they run, so none of them touches a stream that is gone.
struct TunnelState {
    explicit TunnelState(std::unique_ptr<Tunnel> t)
        : tunnel(std::move(t)), io_timeout(tunnel->io_timeout()), write_timer(tunnel->executor()),
          message_timer(tunnel->executor()) {}

    std::unique_ptr<Tunnel> tunnel;
    std::chrono::milliseconds io_timeout;
    ReadGate read_gate;
    WriteGate write_gate;
    std::optional<unsigned char> held;  // a Close's first code byte, waiting for the second
    bool reading = false;               // a read of the tunnel is outstanding
    asio::steady_timer write_timer;
    std::uint64_t write_generation = 0;
    // A message under way must be in whole within the io timeout of its first byte; the clock
    // only counts against the client while its bytes are awaited.
    asio::steady_timer message_timer;
    std::uint64_t message_generation = 0;
    bool message_armed = false;
    bool message_due = false;  // the deadline passed while nothing read: one more io timeout once reading
    bool end_after_close = false;
    bool close_written = false;
    std::function<void()> on_close_written;
};

void arm_message_deadline(const std::shared_ptr<TunnelState>& s) {
    s->message_armed = true;
    s->message_due = false;
    const std::uint64_t generation = ++s->message_generation;
    s->message_timer.expires_after(s->io_timeout);
    s->message_timer.async_wait([weak = std::weak_ptr<TunnelState>(s), generation](const error_code& ec) {
        const auto s = weak.lock();
        if (ec || !s || s->message_generation != generation) return;
        if (s->reading) {
            // Cut: the read fails, and the message it was gathering goes with it.
            s->tunnel->abort();
        } else {
            s->message_due = true;
        }
    });
}

void watch_message(const std::shared_ptr<TunnelState>& s) {
    if (s->read_gate.busy()) {
        if (!s->message_armed) arm_message_deadline(s);
        return;
    }
    if (s->message_armed) {
        s->message_armed = false;
        s->message_due = false;
        ++s->message_generation;
        s->message_timer.cancel();
    }
}

template <class Handler>
void read_gated(std::shared_ptr<TunnelState> s, asio::mutable_buffer first, Handler handler) {
    auto* p = static_cast<unsigned char*>(first.data());
    std::size_t pre = 0;
    if (s->held) {
        p[0] = *s->held;
        s->held.reset();
        pre = 1;
    }
    if (s->message_due) arm_message_deadline(s);
    s->reading = true;
    // Held weakly: a read the tunnel still holds must not keep the tunnel, its owner, alive.
    s->tunnel->read_some(asio::mutable_buffer(p + pre, first.size() - pre),
                     [weak = std::weak_ptr<TunnelState>(s), first, pre, h = std::move(handler)](error_code ec,
                                                                                               std::size_t n) mutable {
                         auto s = weak.lock();
                         if (!s) return std::move(h)(make_error_code(asio::error::operation_aborted), std::size_t{0});
                         s->reading = false;
                         if (ec) return std::move(h)(ec, std::size_t{0});
                         auto* bytes = static_cast<unsigned char*>(first.data());
                         const std::size_t total = pre + n;
                         // A buffer of one byte cannot take the held byte and its follower.
                         const std::size_t passed = s->read_gate.feed(bytes, total, first.size() > 1);
                         if (s->read_gate.failed())
                             return std::move(h)(make_error_code(websocket::error::message_too_big), std::size_t{0});
                         watch_message(s);
                         if (passed < total) s->held = bytes[passed];
                         if (passed == 0) return read_gated(std::move(s), first, std::move(h));
                         std::move(h)(ec, passed);
                     });
}

// Beast's next layer: the tunnel, with the gates on reads and writes, a bound on each write, and
// until the stream is open, writes swallowed (Beast's own handshake answer: the transport
// already sent the real one).
class TunnelStream {
public:
    using executor_type = asio::any_io_executor;

    explicit TunnelStream(std::unique_ptr<Tunnel> tunnel) : state_(std::make_shared<TunnelState>(std::move(tunnel))) {}
    TunnelStream(TunnelStream&&) = default;

    executor_type get_executor() const { return state_->tunnel->executor(); }
    void abort() { state_->tunnel->abort(); }
    void stop_swallowing() noexcept { swallow_ = false; }
    // Once a Close has gone out whole, the stream is cut (the client's reply is not awaited)
    // and `written` runs, posted.
    void end_after_close(std::function<void()> written) {
        state_->end_after_close = true;
        state_->on_close_written = std::move(written);
    }
    [[nodiscard]] bool close_written() const noexcept { return state_->close_written; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [s = state_](auto handler, const MutableBuffers& bufs) {
                asio::mutable_buffer first;
                for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
                    if (asio::mutable_buffer(*it).size() > 0) {
                        first = *it;
                        break;
                    }
                }
                if (s->read_gate.failed()) {
                    asio::post(s->tunnel->executor(), [h = std::move(handler)]() mutable {
                        std::move(h)(make_error_code(websocket::error::message_too_big), 0);
                    });
                    return;
                }
                read_gated(s, first, std::move(handler));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& bufs) {
                asio::const_buffer first;
                std::size_t total = 0;
                for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
                    const asio::const_buffer b(*it);
                    total += b.size();
                    if (first.size() == 0 && b.size() > 0) first = b;
                }
                if (swallow_) {
                    asio::post(get_executor(), [h = std::move(handler), total]() mutable { std::move(h)(error_code(), total); });
                    return;
                }
                const auto& s = state_;
                const std::uint64_t generation = ++s->write_generation;
                s->write_timer.expires_after(kWriteBound);
                s->write_timer.async_wait([weak = std::weak_ptr<TunnelState>(s), generation](const error_code& ec) {
                    const auto s = weak.lock();
                    if (!ec && s && s->write_generation == generation) s->tunnel->abort();
                });
                s->tunnel->write_some(first, [weak = std::weak_ptr<TunnelState>(s), first, generation,
                                              h = std::move(handler)](error_code ec, std::size_t n) mutable {
                    const auto s = weak.lock();
                    if (!s) return std::move(h)(make_error_code(asio::error::operation_aborted), std::size_t{0});
                    if (s->write_generation == generation) s->write_timer.cancel();
                    if (!ec && s->write_gate.feed(static_cast<const unsigned char*>(first.data()), n)) {
                        s->close_written = true;
                        if (s->end_after_close) {
                            s->tunnel->abort();
                            if (s->on_close_written) asio::post(s->tunnel->executor(), std::move(s->on_close_written));
                        }
                    }
                    std::move(h)(ec, n);
                });
            },
            token, buffers);
    }

private:
    std::shared_ptr<TunnelState> state_;
    bool swallow_ = true;
};

// Beast tears a closed stream down through these: the tunnel's end is its owner's business.
[[maybe_unused]] void teardown(beast::role_type, TunnelStream&, error_code& ec) { ec = {}; }

template <class Handler>
void async_teardown(beast::role_type, TunnelStream& stream, Handler&& handler) {
    asio::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code()); });
}

[[maybe_unused]] void beast_close_socket(TunnelStream& stream) { stream.abort(); }

struct ReadState {
    beast::flat_buffer buffer;
};

}  // namespace

struct WebSocket::Impl {
    explicit Impl(std::unique_ptr<Tunnel> tunnel) : ws(std::move(tunnel)) {}
    websocket::stream<TunnelStream> ws;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), events_(impl_->ws.get_executor()), alive_(std::make_shared<bool>(true)) {}

WebSocket::~WebSocket() {
    *alive_ = false;
    // An outstanding read keeps Beast's state alive until the tunnel fails it.
    if (reading_) impl_->ws.next_layer().abort();
}

asio::any_io_executor WebSocket::executor() const { return impl_->ws.get_executor(); }

asio::awaitable<std::unique_ptr<WebSocket>> WebSocket::open(std::unique_ptr<Tunnel> tunnel) {
    auto impl = std::make_unique<Impl>(std::move(tunnel));
    auto& ws = impl->ws;
    ws.read_message_max(kWsMaxMessageBytes);
    ws.write_buffer_bytes(128 * 1024);
    ws.auto_fragment(false);
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws.set_option(none);
    // The handshake already happened over HTTP; a well-formed request lets Beast open the stream,
    // and its answer is swallowed.
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/", 11};
    req.set(beast::http::field::host, "gateway");
    req.set(beast::http::field::connection, "upgrade");
    req.set(beast::http::field::upgrade, "websocket");
    req.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(beast::http::field::sec_websocket_version, "13");
    auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return nullptr;
    ws.next_layer().stop_swallowing();
    co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::start_read() {
    if (reading_ || ready_ || failed_) {
        if (failed_ && !ready_) {
            ready_ = WsMessage{};
            events_.notify();
        }
        return;
    }
    reading_ = true;
    auto state = std::make_shared<ReadState>();
    auto& buffer = state->buffer;
    impl_->ws.async_read(buffer, [this, state, alive = alive_](error_code ec, std::size_t) {
        if (!*alive) return;
        reading_ = false;
        WsMessage message;
        if (ec == websocket::error::closed) {
            message.kind = WsKind::close;
            failed_ = true;
        } else if (ec) {
            failed_ = true;
        } else {
            message.kind = impl_->ws.got_text() ? WsKind::text : WsKind::binary;
            message.payload = beast::buffers_to_string(state->buffer.data());
            // Beast checks a text message's last sequence only when its final frame carries bytes:
            // one cut short before an empty final continuation gets through. Such a message fails
            // the connection, as one Beast catches does.
            if (message.kind == WsKind::text && !ends_whole(message.payload)) {
                failed_ = true;
                message = WsMessage{};
                impl_->ws.next_layer().abort();
            }
        }
        ready_ = std::move(message);
        events_.notify();
    });
}

WsMessage WebSocket::take_message() {
    WsMessage out = ready_ ? std::move(*ready_) : WsMessage{};
    ready_.reset();
    return out;
}

void WebSocket::abort() {
    failed_ = true;
    impl_->ws.next_layer().abort();
}

asio::awaitable<bool> WebSocket::send_text(std::string_view payload, Deadline deadline) {
    co_return co_await finish_send(deadline, false, 0, payload);
}

asio::awaitable<bool> WebSocket::send_close(std::uint16_t code, std::string_view reason, Deadline deadline) {
    co_return co_await finish_send(deadline, true, code, reason);
}

asio::awaitable<bool> WebSocket::finish_send(Deadline deadline, bool close, std::uint16_t code,
                                             std::string_view payload) {
    if (failed_) co_return false;
    if (std::chrono::steady_clock::now() >= deadline) {
        abort();
        co_return false;
    }
    struct SendState {
        explicit SendState(const asio::any_io_executor& ex) : done_signal(ex), timer(ex) {}
        bool done = false;
        bool expired = false;
        error_code ec;
        Signal done_signal;
        asio::steady_timer timer;
        asio::cancellation_signal cancel;
    };
    auto state = std::make_shared<SendState>(executor());
    state->timer.expires_at(deadline);
    state->timer.async_wait([state, alive = alive_, stream = &impl_->ws.next_layer()](const error_code& e) {
        if (e || state->done || !*alive) return;
        state->expired = true;
        stream->abort();
        // The abort fails what waits on the tunnel, not an operation parked inside Beast: a close
        // holds the write lock while it waits for the read lock, and a read that met a protocol
        // error holds the read lock while it waits for the write lock.
        state->cancel.emit(asio::cancellation_type::terminal);
    });
    auto finished = [state](error_code ec, std::size_t = 0) {
        state->done = true;
        state->ec = ec;
        state->done_signal.notify();
    };
    if (close) {
        // The stream ends once the Close is out: the client's reply is not awaited. A close that
        // Beast parked (behind a read that wants the write lock) is let go at once.
        impl_->ws.next_layer().end_after_close([state] {
            if (!state->done) state->cancel.emit(asio::cancellation_type::terminal);
        });
        websocket::close_reason reason(static_cast<websocket::close_code>(code), beast::string_view(payload.data(), payload.size()));
        impl_->ws.async_close(reason, asio::bind_cancellation_slot(
                                          state->cancel.slot(), [finished](error_code ec) mutable { finished(ec); }));
    } else {
        impl_->ws.text(true);
        impl_->ws.async_write(asio::buffer(payload.data(), payload.size()),
                              asio::bind_cancellation_slot(state->cancel.slot(), finished));
    }
    while (!state->done) co_await state->done_signal.wait();
    state->timer.cancel();
    if (state->expired) failed_ = true;
    const bool sent = close ? impl_->ws.next_layer().close_written() : !state->expired && !state->ec;
    // After a Close the stream is over, sent or not (Beast may leave a read parked behind it).
    if (close || !sent) failed_ = true;
    co_return sent;
}

}  // namespace cvn::server
