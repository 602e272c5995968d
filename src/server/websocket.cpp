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

// Follows the frame headers in the client's bytes, so a frame that declares more than the frame
// limit fails the read before its payload is taken in (Beast bounds only whole messages).
class FrameGate {
public:
    // False once a frame over the limit was announced.
    bool feed(const unsigned char* p, std::size_t n) noexcept {
        while (n > 0) {
            if (skip_ > 0) {
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
                skip_ -= k;
                p += k;
                n -= k;
                continue;
            }
            head_[have_++] = *p++;
            --n;
            if (have_ == 2) {
                const unsigned len7 = head_[1] & 0x7fu;
                need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80u) ? 4 : 0);
            }
            if (have_ >= 2 && have_ == need_) {
                std::uint64_t length = head_[1] & 0x7fu;
                const std::size_t ext = length == 126 ? 2 : length == 127 ? 8 : 0;
                if (ext > 0) {
                    length = 0;
                    for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | head_[2 + i];
                }
                if (length > kWsMaxFrameBytes) return false;
                skip_ = length;
                have_ = 0;
                need_ = 2;
            }
        }
        return true;
    }

private:
    std::array<unsigned char, 14> head_{};
    std::size_t have_ = 0;
    std::size_t need_ = 2;
    std::uint64_t skip_ = 0;
};

// Beast's next layer: the tunnel, with the frame gate on reads and, until the stream is open,
// writes swallowed (Beast's own handshake answer: the transport already sent the real one).
class TunnelStream {
public:
    using executor_type = asio::any_io_executor;

    explicit TunnelStream(std::unique_ptr<Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}
    TunnelStream(TunnelStream&&) = default;

    executor_type get_executor() const { return tunnel_->executor(); }
    void abort() { tunnel_->abort(); }
    void stop_swallowing() noexcept { swallow_ = false; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& bufs) {
                asio::mutable_buffer first;
                for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
                    if (asio::mutable_buffer(*it).size() > 0) {
                        first = *it;
                        break;
                    }
                }
                if (gate_failed_) {
                    asio::post(get_executor(), [h = std::move(handler)]() mutable {
                        std::move(h)(make_error_code(websocket::error::message_too_big), 0);
                    });
                    return;
                }
                tunnel_->read_some(first, [this, first, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                    if (!ec && !gate_.feed(static_cast<const unsigned char*>(first.data()), n)) {
                        gate_failed_ = true;
                        ec = make_error_code(websocket::error::message_too_big);
                        n = 0;
                    }
                    std::move(h)(ec, n);
                });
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
                tunnel_->write_some(first, std::move(handler));
            },
            token, buffers);
    }

private:
    std::unique_ptr<Tunnel> tunnel_;
    FrameGate gate_;
    bool gate_failed_ = false;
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
    const bool sent = !state->expired && (!state->ec || (close && state->ec == websocket::error::closed));
    if (!sent) failed_ = true;
    co_return sent;
}

}  // namespace cvn::server
