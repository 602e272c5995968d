// WebSocket over the server's own connections: the byte stream a handler receives once its
// upgrade answer went out (`Tunnel`), and the server-side message socket on top of it
// (`WebSocket`, Beast's websocket stream over the tunnel).
//
// Owns: per WebSocket the Beast stream, the tunnel under it, the one outstanding read and the
// message it completed. Everything runs on the executor of the connection that was upgraded
// (its shard): no locks, no strands.
//
// Protocol rules (Beast's, configured here): messages up to 64 MiB, frames up to 16 MiB (a
// larger one fails the read), unmasked client frames refused, no extension, no sub-protocol; a
// Close whose code is in no registered range (5000 and up) is answered with Close 1002.
// Beast answers a Ping with a Pong and a client's Close with its Close reply from inside the read
// that met them, so keeping a read outstanding is what answers pings and closes.
//
// Deadlines: none between messages (a session may idle for hours), but once a frame or a
// message has begun, the rest of the message must arrive within the transport's io timeout of its
// first byte while it is being read, or the stream is cut and the message dropped; every write to
// the tunnel (a Pong or a Close reply Beast sends by itself included) must finish within five
// seconds, or the stream is cut.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_headers.hpp"

namespace cvn::server {

// The raw byte stream of an upgraded request: the TCP connection over HTTP/1.1, the DATA frames
// of the request's stream over HTTP/2. At most one read and one write are outstanding at a time;
// completions are never called inline. Destroying it ends the stream (the connection closes,
// or the HTTP/2 stream ends).
class Tunnel {
public:
    using Completion = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    virtual ~Tunnel() = default;
    [[nodiscard]] virtual boost::asio::any_io_executor executor() const = 0;
    virtual void read_some(boost::asio::mutable_buffer buffer, Completion done) = 0;
    virtual void write_some(boost::asio::const_buffer buffer, Completion done) = 0;
    // Fails the outstanding operations and every later one (the connection is cut, or the
    // HTTP/2 stream reset).
    virtual void abort() = 0;
    // The server's graceful stop: `notify` runs once on the executor when it is asked (at once,
    // posted, when it already was). The owner ends the stream once its work in progress is done.
    virtual void on_graceful_stop(std::function<void()> notify) = 0;
    // How long a read or write of the transport may go without progress.
    [[nodiscard]] virtual std::chrono::milliseconds io_timeout() const = 0;
};

namespace detail {

// The overflow list of a channel that holds at most one message, which never uses it (Asio keeps
// the first message inline). Its default, a std::deque, allocates 576 bytes as it is made, and a
// connection makes several signals per request.
template <typename T>
class OneSlot {
public:
    [[nodiscard]] bool empty() const noexcept { return !value_; }
    [[nodiscard]] std::size_t size() const noexcept { return value_ ? 1 : 0; }
    void push_back(T value) { value_.emplace(std::move(value)); }
    T& front() noexcept { return *value_; }
    T& back() noexcept { return *value_; }
    void pop_front() noexcept { value_.reset(); }
    void clear() noexcept { value_.reset(); }

private:
    std::optional<T> value_;
};

struct SignalTraits : boost::asio::experimental::channel_traits<void(boost::system::error_code)> {
    template <typename... NewSignatures>
    struct rebind {
        using other = SignalTraits;
    };
    template <typename Element>
    struct container {
        using type = OneSlot<Element>;
    };
};

}  // namespace detail

// Wakes the one coroutine waiting on it; a wake that finds nobody waiting is kept for the next
// wait. Waiters re-check what they wait for.
class Signal {
public:
    explicit Signal(boost::asio::any_io_executor ex) : channel_(std::move(ex), 1) {}
    void notify() { (void)channel_.try_send(boost::system::error_code()); }
    boost::asio::awaitable<void> wait();

private:
    boost::asio::experimental::basic_channel<boost::asio::any_io_executor, detail::SignalTraits,
                                             void(boost::system::error_code)>
        channel_;
};

// The "sec-websocket-accept" value for a client key (RFC 6455: Base64 of SHA-1 of key + GUID).
[[nodiscard]] std::string websocket_accept_key(std::string_view client_key);

inline constexpr std::size_t kWsMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kWsMaxFrameBytes = 16 * 1024 * 1024;

enum class WsKind : std::uint8_t {
    text,
    binary,
    close,  // the client's Close (Beast has already sent the reply)
    ended,  // end of the stream, a protocol violation or an I/O error
};

struct WsMessage {
    WsKind kind = WsKind::ended;
    std::string payload;  // text and binary only
};

class WebSocket {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Server side over an upgraded tunnel; the HTTP answer already was the handshake, so no
    // byte is exchanged here. Null when the stream cannot be opened.
    static boost::asio::awaitable<std::unique_ptr<WebSocket>> open(std::unique_ptr<Tunnel> tunnel);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Reading: at most one read is outstanding; the message it completes waits until taken.
    // Starting is a no-op while a read is outstanding or a message waits.
    void start_read();
    [[nodiscard]] bool has_message() const noexcept { return ready_.has_value(); }
    WsMessage take_message();

    // Notified when a read completes; callers may notify it for their own events too.
    Signal& events() noexcept { return events_; }
    [[nodiscard]] boost::asio::any_io_executor executor() const;

    // One message, whole, by `deadline`; false on an error or when the deadline passed first
    // (the stream is then aborted: a half-written frame cannot be taken back).
    boost::asio::awaitable<bool> send_text(std::string_view payload, Deadline deadline);
    // Sends a Close with its code and reason by `deadline`, then cuts the stream: the client's
    // reply is not awaited. True when the Close went out whole.
    boost::asio::awaitable<bool> send_close(std::uint16_t code, std::string_view reason, Deadline deadline);

    // Cuts the stream: outstanding operations fail.
    void abort();

    struct Impl;

private:
    explicit WebSocket(std::unique_ptr<Impl> impl);
    boost::asio::awaitable<bool> finish_send(Deadline deadline, bool close, std::uint16_t code,
                                             std::string_view payload);

    std::unique_ptr<Impl> impl_;
    Signal events_;
    bool reading_ = false;
    bool failed_ = false;
    std::optional<WsMessage> ready_;
    std::shared_ptr<bool> alive_;  // read completions outlive nothing they touch
};

}  // namespace cvn::server
