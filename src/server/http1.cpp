// HTTP/1.1 connections (Beast): the head checks, the request body reader, the response writer,
// and the watch for a client that leaves while its handler runs.
//
// Owns: per connection its parser (the socket and read buffer are the connection's), all on the
// connection's shard, a single-threaded executor; the handler's coroutine runs there too, so
// the socket is only ever touched there.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "async/spawn.hpp"
#include "per_thread.hpp"
#include "runtime.hpp"
#include "server/connection.hpp"
#include "server/http1_head.hpp"
#include "server/websocket.hpp"
#include "spare_buffers.hpp"

namespace cvn::server {

namespace http = beast::http;

namespace {

constexpr std::size_t body_piece_bytes = 64 * 1024;

class EmptyBody final : public BodyStream {
public:
    asio::awaitable<std::expected<std::string, BodyError>> next() override { co_return std::string(); }
};

using RequestParser = Http1RequestParser;

class Http1Body final : public BodyStream {
public:
    Http1Body(Connection& c, RequestParser& p, bool expect_continue, unsigned version, Wake& progress)
        : conn_(c), parser_(p), expect_continue_(expect_continue), version_(version), progress_(progress),
          deadline_(c.server->options.body_timeout) {
        if (auto length = p.content_length(); length && *length > c.server->options.max_body_bytes) {
            failed_ = true;  // refused from the head: not a byte of it is read (nor 100 Continue sent)
            error_ = BodyError::too_large;
            refused_length_ = *length;
        }
    }

    void allow_body_bytes(std::uint64_t limit) noexcept override {
        if (refused_length_ && *refused_length_ <= limit) {
            failed_ = false;
            refused_length_.reset();
        }
    }
    void pace_body_deadline(std::uint64_t bytes_per_second) noexcept override { deadline_.pace(bytes_per_second); }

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
        deadline_.begin();
        if (expect_continue_) {
            expect_continue_ = false;
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            if (version_ >= 11) {
                conn_.stream.expires_after(conn_.server->options.io_timeout);
                auto [ec, n] =
                    co_await asio::async_write(conn_.stream, asio::buffer(cont.data(), cont.size()), use_tuple);
                (void)n;
                if (ec) co_return fail(ec);
            }
        }
        for (;;) {
            // Bytes first, then a piece sized to what has arrived: a slow client holds no piece
            // while it waits, and each read returns what is there.
            if (conn_.buffer.size() == 0) {
                const auto timeout = wait_limit();
                if (timeout <= std::chrono::milliseconds::zero()) co_return fail(beast::error::timeout);
                auto ec = co_await wait_readable(timeout);
                if (ec) co_return fail(ec);
            }
            // The socket is asked only when the buffer may not hold the rest of the body.
            std::size_t arrived = conn_.buffer.size();
            if (const auto remaining = parser_.content_length_remaining(); !remaining || *remaining > arrived) {
                boost::system::error_code aec;
                arrived += conn_.stream.socket().available(aec);
            }
            std::string piece(std::clamp<std::size_t>(arrived, 1, body_piece_bytes), '\0');
            parser_.body_room(piece.data(), piece.size());
            // What the buffer holds is parsed here, as Beast's read does before it asks the socket
            // (a body that came with its head costs no operation); only a parse that needs more
            // bytes goes to the socket.
            boost::system::error_code ec = http::error::need_more;
            if (conn_.buffer.size() != 0) {
                const std::size_t used = parser_.put(conn_.buffer.data(), ec);
                conn_.buffer.consume(used);
            }
            // One read of the socket, parsed at once; a parse that still needs more goes round.
            // A chunk-size line ended by a bare LF would wait for a CR that never comes.
            if (ec == http::error::need_more) {
                if (parser_.chunk_line_ends_in_bare_lf(buffered())) co_return fail(http::error::bad_chunk);
                const auto timeout = wait_limit();
                if (timeout <= std::chrono::milliseconds::zero()) co_return fail(beast::error::timeout);
                conn_.stream.expires_after(timeout);
                auto [read_ec, n] =
                    co_await conn_.stream.async_read_some(conn_.buffer.prepare(beast::read_size(conn_.buffer, 65536)),
                                                          use_tuple);
                conn_.buffer.commit(n);
                if (read_ec == asio::error::eof) co_return fail(http::error::partial_message);
                if (read_ec) co_return fail(read_ec);
                const std::size_t used = parser_.put(conn_.buffer.data(), ec);
                conn_.buffer.consume(used);
                if (ec == http::error::need_more) ec = {};
            }
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return fail(ec);
            std::size_t got = piece.size() - parser_.body_room_left();
            if (got > 0) {
                piece.resize(got);
                deadline_.received(got);
                co_return piece;
            }
            if (parser_.is_done()) co_return std::string();
        }
    }

    // No progress within the io timeout, or the whole body past its deadline, ends a wait.
    [[nodiscard]] std::chrono::milliseconds wait_limit() const noexcept {
        return deadline_.wait_limit(std::chrono::duration_cast<std::chrono::milliseconds>(conn_.server->options.io_timeout));
    }
    [[nodiscard]] std::string_view buffered() const noexcept {
        const auto data = conn_.buffer.data();
        return {static_cast<const char*>(data.data()), data.size()};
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
    Wake& progress_;
    BodyDeadline deadline_;
    bool failed_ = false;
    BodyError error_ = BodyError::closed;
    std::optional<std::uint64_t> refused_length_;  // a declared length over the server's limit
};

// What the socket takes of `first` then `second` without waiting; an errno for a failure other
// than a full send buffer.
std::expected<std::size_t, int> send_now(Connection& conn, std::string_view first, std::string_view second) {
    iovec iov[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
    iovec* at = iov;
    std::size_t left = 2;
    const std::size_t total = first.size() + second.size();
    std::size_t sent = 0;
    while (sent < total) {
        while (at->iov_len == 0) ++at, --left;
        msghdr msg{};
        msg.msg_iov = at;
        msg.msg_iovlen = left;
        const ssize_t n = ::sendmsg(conn.stream.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return std::unexpected(n < 0 ? errno : EPIPE);
        sent += static_cast<std::size_t>(n);
        for (std::size_t k = static_cast<std::size_t>(n); k > 0;) {
            const std::size_t t = std::min(k, at->iov_len);
            at->iov_base = static_cast<char*>(at->iov_base) + t;
            at->iov_len -= t;
            k -= t;
            if (at->iov_len == 0 && left > 1) ++at, --left;
        }
    }
    return sent;
}

// Sends `first` then `second`: at once when the socket takes them (the usual case, costing no
// operation, deadline or resumption), the rest under the I/O deadline. False when the write
// failed.
asio::awaitable<bool> send_all(Connection& conn, std::string_view first, std::string_view second) {
    const auto sent = send_now(conn, first, second);
    if (!sent) co_return false;
    std::size_t done = *sent;
    if (done >= first.size() + second.size()) co_return true;
    std::array<asio::const_buffer, 2> rest{};
    if (done < first.size()) {
        rest[0] = asio::buffer(first.data() + done, first.size() - done);
        rest[1] = asio::buffer(second.data(), second.size());
    } else {
        done -= first.size();
        rest[0] = asio::buffer(second.data() + done, second.size() - done);
    }
    conn.stream.expires_after(conn.server->options.io_timeout);
    auto [ec, n] = co_await asio::async_write(conn.stream, rest, use_tuple);
    (void)n;
    co_return !ec;
}

class Http1Writer;

// The writers of this shard with bytes queued behind the current turn, all sent by one handler
// once the turn's other work is done: a pass over many paced streams costs one queued handler
// (and wakes each client thread once for the frames of the pass), not one per frame. Only on a
// runtime shard's own thread, which runs that shard alone; elsewhere each writer posts its own.
// A paced stream's batch is one frame, a few hundred bytes: a spare keeps no more room.
constexpr std::size_t kKeptBatchCapacity = 1024;

struct PendingSends {
    std::vector<std::shared_ptr<Http1Writer*>> writers;
    bool posted = false;
};

// Buffers this thread's writers emptied, for the next writer with bytes to queue: a stream whose
// client keeps up holds none between two frames.
struct SendRoom : SpareBuffers {
    SendRoom() noexcept : SpareBuffers(kKeptBatchCapacity, 64) {}
};

// Queues what the producer writes, framed, and sends it at once from a plain handler queued behind
// the turn (the frames written meanwhile join it). Only bytes the socket would not take start the
// flush loop, which then sends whatever was queued while a write was out in the next one, so a
// producer faster than the socket costs one write per batch rather than one per frame; a stream
// whose client keeps up never has a loop (nor its frames). The producer waits only while more than
// the high water mark is queued. The head is queued first and leaves with the first chunk, as
// soon as it is written.
class Http1Writer final : public ResponseWriter {
public:
    Http1Writer(Connection& c, bool chunked, std::string head)
        : conn_(c), chunked_(chunked), queued_(std::move(head)), work_(c.stream.get_executor()),
          progress_(c.stream.get_executor()), self_(std::make_shared<Http1Writer*>(this)) {}
    Http1Writer(const Http1Writer&) = delete;
    Http1Writer& operator=(const Http1Writer&) = delete;
    ~Http1Writer() override {
        *self_ = nullptr;
        give_back(queued_);
        give_back(sending_);
    }

    asio::awaitable<bool> write(std::string_view chunk) override {
        if (!alive_) co_return false;
        if (chunk.empty()) co_return true;  // an empty chunk would end the body
        enqueue(chunk);
        while (alive_ && queued_.size() > write_high_water) co_await wait_progress();
        co_return alive_;
    }

    bool try_write(std::string_view chunk) override {
        if (!alive_) return false;
        if (chunk.empty()) return true;
        // Where write() might wait, leave the chunk to it.
        if (queued_.size() + chunk.size() + (chunked_ ? kChunkFraming : 0) > write_high_water) return false;
        enqueue(chunk);
        return true;
    }

    void abort() noexcept override { aborted_ = true; }
    [[nodiscard]] bool aborted() const noexcept { return aborted_; }

    // Waits until everything is sent (or the connection failed); `whole` ends the body, otherwise
    // the client is left to see it cut. The producer has ended: without a loop, the rest goes from
    // here.
    asio::awaitable<bool> finish(bool whole) {
        if (whole && alive_ && chunked_) queued_.append("0\r\n\r\n");
        finishing_ = true;
        if (!loop_running_) {
            if (alive_ && !queued_.empty()) {
                // Out of the queue first: a send handler still queued finds nothing to send.
                sending_.swap(queued_);
                const std::string_view none;
                if (!co_await send_all(conn_, sending_, none)) alive_ = false;
            }
            co_return alive_;
        }
        wake_loop();
        while (!flushed_) co_await wait_progress();
        co_return alive_;
    }

private:
    // Runs until finish() or a failed write; finish() waits for it, so it never outlives the writer.
    asio::awaitable<void> flush_loop() {
        while (alive_) {
            if (queued_.empty()) {
                if (finishing_) break;
                loop_waiting_ = true;
                co_await work_.wait();
                loop_waiting_ = false;
                continue;
            }
            sending_.swap(queued_);
            if (producer_waiting_) progress_.notify();
            // A batch almost always fits the socket's send buffer: written at once it costs no
            // operation, deadline or resumption. Only what the socket would not take waits, under
            // the I/O deadline.
            const std::string_view none;
            const bool sent = co_await send_all(conn_, sending_, none);
            give_back(sending_);
            if (!sent) alive_ = false;
        }
        flushed_ = true;
        if (producer_waiting_) progress_.notify();
    }

    // A chunk's framing at its longest: the size in hex and two line ends.
    static constexpr std::size_t kChunkFraming = 2 * sizeof(std::size_t) + 4;
    // A buffer's room goes to the thread's spares, or is freed; what it held is dropped.
    static void give_back(std::string& buffer) noexcept { ThreadSpares<SendRoom>::give_back(buffer); }

    // The chunk as Beast frames it (the size in lowercase hex, no extensions), in one append.
    void append_chunk(std::string_view chunk) {
        char digits[2 * sizeof(std::size_t)];
        const auto end = std::to_chars(digits, digits + sizeof digits, chunk.size(), 16).ptr;
        const auto size_digits = static_cast<std::size_t>(end - digits);
        const std::size_t at = queued_.size();
        const std::size_t size = at + size_digits + chunk.size() + 4;
        // The size is returned as computed: libstdc++ 12 hands the operation the grown capacity.
        queued_.resize_and_overwrite(size, [&](char* p, std::size_t) noexcept {
            p += at;
            std::memcpy(p, digits, size_digits);
            p += size_digits;
            *p++ = '\r';
            *p++ = '\n';
            std::memcpy(p, chunk.data(), chunk.size());
            p += chunk.size();
            *p++ = '\r';
            *p = '\n';
            return size;
        });
    }
    // No loop yet, or one waiting for bytes: what is queued may be sent from a handler.
    [[nodiscard]] bool loop_idle() const noexcept { return !loop_running_ || loop_waiting_; }
    // The loop is started on the first bytes the socket would not take.
    void wake_loop() {
        if (!loop_running_) {
            loop_running_ = true;
            asio::co_spawn(conn_.stream.get_executor(), flush_loop(), async::report_fault("http1_flush"));
        } else if (loop_waiting_) {
            work_.notify();
        }
    }
    void enqueue(std::string_view chunk) {
        // With the loop idle, the bytes go out from a plain handler queued behind this turn (the
        // frames written meanwhile join them) rather than by resuming the loop.
        const bool direct = loop_idle() && queued_.empty() && !send_posted_;
        ThreadSpares<SendRoom>::take(queued_, chunk.size() + kChunkFraming);
        if (chunked_)
            append_chunk(chunk);
        else
            queued_.append(chunk);
        if (first_) {
            // The head and the first frame leave at once: an answer that arrives whole is relayed
            // frame by frame within one turn, and its first byte would wait for the last frame.
            first_ = false;
            if (send_queued_now() && !queued_.empty()) wake_loop();
            return;
        }
        if (direct) {
            send_posted_ = true;
            queue_send();
        } else if (!send_posted_) {
            wake_loop();
        }
    }
    void queue_send() {
        auto executor = conn_.stream.get_executor();
        PendingSends* pending = runtime::on_own_shard(executor) ? PerThread<PendingSends>::get() : nullptr;
        if (pending == nullptr) {
            asio::post(executor, [self = self_] {
                if (*self != nullptr) (*self)->send_posted();
            });
            return;
        }
        pending->writers.push_back(self_);
        if (pending->posted) return;
        pending->posted = true;
        asio::post(executor, &send_pending);
    }
    static void send_pending() {
        PendingSends* made = PerThread<PendingSends>::peek();
        if (made == nullptr) return;
        PendingSends& pending = *made;
        pending.posted = false;
        std::vector<std::shared_ptr<Http1Writer*>> writers;
        writers.swap(pending.writers);
        for (const auto& self : writers) {
            if (*self != nullptr) (*self)->send_posted();
        }
        // The list's room is kept for the next turn unless a writer queued meanwhile.
        writers.clear();
        if (pending.writers.empty()) pending.writers.swap(writers);
    }
    // What the socket takes of the queue at once, while the loop still waits (once it runs, the
    // queue is its own); the rest, or a failure, goes to the loop, which writes under the I/O
    // deadline or ends.
    void send_posted() {
        send_posted_ = false;
        if (!loop_idle() || queued_.empty()) return;
        const bool sent = send_queued_now();
        if (producer_waiting_) progress_.notify();
        if (sent && !queued_.empty()) wake_loop();
    }
    // What the socket takes of the queue now leaves it; false (the writer dead) on a failure.
    bool send_queued_now() {
        const auto sent = send_now(conn_, queued_, std::string_view());
        if (!sent) {
            alive_ = false;
            return false;
        }
        queued_.erase(0, *sent);
        if (queued_.empty()) give_back(queued_);
        return true;
    }
    asio::awaitable<void> wait_progress() {
        producer_waiting_ = true;
        co_await progress_.wait();
        producer_waiting_ = false;
    }

    Connection& conn_;
    bool chunked_;
    std::string queued_;   // framed bytes not yet handed to the socket
    std::string sending_;  // the batch being written
    bool alive_ = true;
    bool aborted_ = false;
    bool finishing_ = false;
    bool flushed_ = false;
    bool loop_running_ = false;
    bool loop_waiting_ = false;
    bool producer_waiting_ = false;
    bool send_posted_ = false;  // a send_posted handler is queued
    bool first_ = true;         // no body bytes yet: the head waits in queued_ for the first chunk
    Wake work_;      // the loop, once started, waits for bytes
    Wake progress_;  // the producer waits for room or the end
    std::shared_ptr<Http1Writer*> self_;  // what a queued handler finds of the writer
};

// The connection after a 101 answer: bytes the departure watch already read come first, then the
// socket. The connection's own timeouts no longer apply; the WebSocket above keeps its own.
class Http1Tunnel final : public Tunnel {
public:
    explicit Http1Tunnel(std::shared_ptr<Connection> c) : conn_(std::move(c)) { conn_->stream.expires_never(); }
    ~Http1Tunnel() override {
        conn_->stop_hook = nullptr;
        conn_->shut();
    }

    asio::any_io_executor executor() const override { return conn_->stream.get_executor(); }

    void read_some(asio::mutable_buffer buffer, Completion done) override {
        if (conn_->buffer.size() > 0) {
            const std::size_t n = asio::buffer_copy(buffer, conn_->buffer.data());
            conn_->buffer.consume(n);
            asio::post(executor(), [d = std::move(done), n]() mutable { std::move(d)(boost::system::error_code(), n); });
            return;
        }
        conn_->stream.socket().async_read_some(buffer, std::move(done));
    }
    void write_some(asio::const_buffer buffer, Completion done) override {
        conn_->stream.socket().async_write_some(buffer, std::move(done));
    }
    void abort() override { conn_->shut(); }
    void on_graceful_stop(std::function<void()> notify) override {
        if (conn_->stop_asked) {
            asio::post(executor(), std::move(notify));
            return;
        }
        conn_->stop_hook = std::move(notify);  // the connection is never idle while upgraded
    }
    std::chrono::milliseconds io_timeout() const override { return conn_->server->options.io_timeout; }

private:
    std::shared_ptr<Connection> conn_;
};

// A pair the transport adds after the route's; one with an empty value is left out.
struct Framing {
    std::string_view name;
    std::string_view value;
};

std::string_view trim_blanks(std::string_view v) noexcept {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

char* put(char* at, std::string_view bytes) noexcept {
    std::memcpy(at, bytes.data(), bytes.size());
    return at + bytes.size();
}

char* put_field(char* at, std::string_view name, std::string_view value) noexcept {
    at = put(at, name);
    at = put(at, ": ");
    at = put(at, trim_blanks(value));
    return put(at, "\r\n");
}

// The head, written straight from the route's pairs, with the bytes Beast's serializer wrote for
// a message built pair by pair: the status line with the standard reason; the sendable pairs in
// order, a repeated name (in any case) kept together at its first place, values trimmed of
// blanks; then the transport's framing pairs in the order given.
std::string serialize_head(unsigned status, unsigned version, const std::vector<Header>& headers,
                           std::initializer_list<Framing> framing) {
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    std::size_t size = 13 + reason.size() + 2 + 2;
    // Each pair judged once: 0 not sendable, 1 to send, 2 sent already with the first pair of its
    // name. A head of up to 32 pairs keeps the verdicts on the stack.
    std::array<std::uint8_t, 32> few{};
    std::vector<std::uint8_t> many;
    std::uint8_t* state = few.data();
    if (headers.size() > few.size()) {
        many.assign(headers.size(), 0);
        state = many.data();
    }
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const Header& h = headers[i];
        size += h.name.size() + h.value.size() + 4;
        state[i] = sendable(h) ? 1 : 0;
        // Beast's field store refused these; the answer fails as it did.
        if ((h.name.size() + 2 > UINT16_MAX || h.value.size() + 2 > UINT16_MAX) && state[i] != 0)
            throw std::length_error(h.name.size() + 2 > UINT16_MAX ? "field name too large" : "field value too large");
    }
    for (const auto& f : framing) size += f.name.size() + f.value.size() + 4;
    std::string out;
    out.resize_and_overwrite(size, [&](char* const begin, std::size_t) noexcept {
        char line[] = "HTTP/x.x ### ";
        line[5] = static_cast<char>('0' + version / 10);
        line[7] = static_cast<char>('0' + version % 10);
        line[9] = static_cast<char>('0' + status / 100);
        line[10] = static_cast<char>('0' + (status / 10) % 10);
        line[11] = static_cast<char>('0' + status % 10);
        char* at = put(begin, std::string_view(line, sizeof line - 1));
        at = put(at, reason);
        at = put(at, "\r\n");
        for (std::size_t i = 0; i < headers.size(); ++i) {
            if (state[i] != 1) continue;
            const Header& h = headers[i];
            at = put_field(at, h.name, h.value);
            for (std::size_t j = i + 1; j < headers.size(); ++j) {
                const std::string& name = headers[j].name;
                if (state[j] != 1 || name.size() != h.name.size() || !ascii_iequals(name, h.name)) continue;
                at = put_field(at, name, headers[j].value);
                state[j] = 2;
            }
        }
        for (const auto& f : framing)
            if (!f.value.empty()) at = put_field(at, f.name, f.value);
        at = put(at, "\r\n");
        return static_cast<std::size_t>(at - begin);
    });
    return out;
}

// What the Connection pair says for an answer whose connection stays open or not.
std::string_view connection_value(unsigned version, bool keep_alive) noexcept {
    if (version < 11) return keep_alive ? "keep-alive" : "";
    return keep_alive ? "" : "close";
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

// Runs the HTTP/1.1 handler while watching for the client's departure (end of stream or an
// error on the socket). The socket is watched only once the request body has been read (until
// then it belongs to the body reader); bytes of pipelined requests are kept in the connection's
// buffer, up to the head limit. Nothing is answered when the client left.
asio::awaitable<std::optional<Response>> http1_answer(Connection& conn, Request& request, RequestParser& parser,
                                                      Http1Body* body, Wake& progress) {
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
            if (body->error() == BodyError::closed)
                run.drop();
            else
                co_await progress.wait();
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

// A response with its whole body: head and body in one send.
asio::awaitable<bool> write_buffered_response(Connection& conn, Response& response, bool head_request,
                                              unsigned version, bool keep_alive) {
    const unsigned status = response.status;
    char digits[24];
    const std::string_view length(digits, std::to_chars(digits, digits + sizeof digits, response.body.size()).ptr);
    const std::string_view connection = connection_value(version, keep_alive);
    std::string head;
    std::string_view body;
    if (sends_no_body(status)) {
        head = serialize_head(status, version, response.headers, {{"Connection", connection}});
    } else if (head_request) {
        head = serialize_head(status, version, response.headers, {{"Content-Length", length}, {"Connection", connection}});
    } else {
        head = serialize_head(status, version, response.headers, {{"Connection", connection}, {"Content-Length", length}});
        body = response.body;
    }
    const bool sent = co_await send_all(conn, head, body);
    co_return sent && keep_alive;
}

// A streamed response to a HEAD request: the head, and the producer's bytes dropped.
asio::awaitable<bool> write_streamed_head(Connection& conn, Response& response, std::string head, bool keep_alive) {
    const bool sent = co_await send_all(conn, head, std::string_view());
    DiscardWriter discard;
    co_await response.stream(discard);
    co_return sent && keep_alive;
}

// A streamed response: the head leaves with the first chunks, then chunks as the producer writes
// them. Its own coroutine, so that a stream's frame, held for the stream's whole length, holds
// only what streaming needs.
asio::awaitable<bool> write_streamed_body(Connection& conn, Response& response, std::string head, bool chunked,
                                          bool keep_alive) {
    // Only the bytes are needed while the body streams.
    std::vector<Header>().swap(response.headers);
    Http1Writer writer(conn, chunked, std::move(head));
    std::exception_ptr fault;
    try {
        co_await response.stream(writer);
    } catch (...) {
        fault = std::current_exception();  // rethrown once the flush loop no longer uses the writer
    }
    bool ok = co_await writer.finish(!fault && !writer.aborted());
    if (fault) std::rethrow_exception(fault);
    if (writer.aborted()) {
        // Without chunks only a reset tells the client that the body is not whole.
        if (!chunked) {
            boost::system::error_code ec;
            conn.stream.socket().set_option(asio::socket_base::linger(true, 0), ec);
            conn.reset_on_close = true;
        }
        co_return false;
    }
    co_return (ok && keep_alive);
}

// Writes one response; answers whether the connection may carry another request.
asio::awaitable<bool> write_response(Connection& conn, Response& response, bool head_request, unsigned version,
                                     bool keep_alive) {
    if (!response.stream) return write_buffered_response(conn, response, head_request, version, keep_alive);
    if (sends_no_body(response.status)) {
        // The producer runs with nobody reading, as for HEAD, under a head without framing.
        std::string head = serialize_head(response.status, version, response.headers,
                                          {{"Connection", connection_value(version, keep_alive)}});
        return write_streamed_head(conn, response, std::move(head), keep_alive);
    }
    // An HTTP/1.0 client gets the raw bytes and the end of the connection marks the end of the body.
    const bool chunked = version >= 11 && !head_request;
    if (!chunked) keep_alive = keep_alive && head_request;
    std::string head = serialize_head(response.status, version, response.headers,
                                      {{"Transfer-Encoding", chunked || head_request ? "chunked" : ""},
                                       {"Connection", connection_value(version, keep_alive)}});
    if (head_request) return write_streamed_head(conn, response, std::move(head), keep_alive);
    return write_streamed_body(conn, response, std::move(head), chunked, keep_alive);
}

// Closing with request bytes still unread makes the kernel reset the connection, and a client
// that is still sending can then lose the answer it was already sent. So the send side is shut
// first (the client sees the end of the answer) and whatever still arrives is dropped until the
// client closes or a bound passes.
asio::awaitable<void> lingering_close(Connection& conn) {
    if (conn.reset_on_close) co_return;
    boost::system::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    conn.idle = true;  // nothing left to finish: a stop closes it at once
    conn.buffer.clear();
    conn.release_read_buffer(0);
    const auto until = std::chrono::steady_clock::now() + lingering_close_time;
    std::array<char, 16384> scratch;
    std::size_t dropped = 0;
    while (dropped < lingering_close_bytes) {
        conn.stream.expires_at(until);
        auto [rec, n] = co_await conn.stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (rec) break;
        dropped += n;
    }
}

// The 101 head, then the connection goes to the upgrade handler.
asio::awaitable<void> write_upgrade(const std::shared_ptr<Connection>& conn, Response& response, unsigned version) {
    const std::string head = serialize_head(101, version, response.headers, {{"Connection", "upgrade"}});
    conn->stream.expires_after(conn->server->options.io_timeout);
    auto [ec, n] = co_await asio::async_write(conn->stream, asio::buffer(head), use_tuple);
    (void)n;
    if (ec) co_return;
    UpgradeHandler run = std::move(response.upgrade);
    co_await run(std::make_unique<Http1Tunnel>(conn));
}

// The head's parts move into the request: the parser kept them in its form.
Request make_request(RequestParser& parser, const Peer& peer) {
    Request r;
    r.method = parser.take_method();
    r.target = parser.take_target();
    r.headers = Headers(parser.take_fields());
    r.peer = peer;
    r.version = parser.version();
    return r;
}

// Heads whose framing or target host is ambiguous: a front proxy may read them otherwise.
std::optional<http::status> refuse_head(const RequestParser& parser) {
    if (parser.version() >= 11 && parser.host_count() != 1) return http::status::bad_request;
    std::vector<std::string> codings;
    for (std::string_view list : parser.transfer_encodings()) {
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

// The deadline of the connection's head reads: one timer for the connection, armed for the first
// head and, when it fires before the head then read is due, moved on to that one's deadline, so
// a request costs no timer operation. A read ends only once its own deadline has passed.
class HeadDeadline : public std::enable_shared_from_this<HeadDeadline> {
public:
    using Clock = std::chrono::steady_clock;
    explicit HeadDeadline(Connection& c) : socket_(c.stream.socket()), timer_(c.stream.get_executor()) {}

    // The socket's reads from now until stop() end at `at`.
    void start(Clock::time_point at) {
        due_ = at;
        expired_ = false;
        if (at < armed_) arm(at);
    }
    void stop() noexcept { due_ = Clock::time_point::max(); }
    [[nodiscard]] bool expired() const noexcept { return expired_; }

private:
    void arm(Clock::time_point at) {
        armed_ = at;
        timer_.expires_at(at);
        timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->fired();
        });
    }
    void fired() {
        armed_ = Clock::time_point::max();
        if (due_ == Clock::time_point::max()) return;
        if (Clock::now() < due_) {
            arm(due_);
            return;
        }
        expired_ = true;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }

    tcp::socket& socket_;
    asio::steady_timer timer_;
    Clock::time_point due_ = Clock::time_point::max();    // the running read's deadline
    Clock::time_point armed_ = Clock::time_point::max();  // the timer's, while it waits
    bool expired_ = false;
};

// Reads a request head as Beast's async_read_header does (the same parse, reads of the same
// size, the same errors, beast's timeout when the deadline passes), straight from the socket:
// no stream timer armed and cancelled per read, no composed operation.
asio::awaitable<boost::system::error_code> read_head(Connection& conn, RequestParser& parser,
                                                     HeadDeadline& deadline) {
    parser.eager(false);
    auto& buffer = conn.buffer;
    boost::system::error_code ec;
    while (!parser.is_header_done()) {
        if (buffer.size() != 0) {
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec != http::error::need_more) {
                if (ec) co_return ec;
                continue;
            }
            ec = {};
        }
        const std::size_t size = beast::read_size(buffer, 65536);
        if (size == 0) co_return http::error::buffer_overflow;
        asio::mutable_buffer room;
        try {
            room = buffer.prepare(size);
        } catch (const std::length_error&) {
            co_return http::error::buffer_overflow;
        }
        auto [read_ec, n] = co_await conn.stream.socket().async_read_some(room, use_tuple);
        buffer.commit(n);
        if (deadline.expired()) co_return beast::error::timeout;
        if (read_ec == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            parser.put_eof(ec);
            co_return ec;
        }
        if (read_ec) co_return read_ec;
    }
    co_return ec;
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, Peer peer) {
    auto& options = conn->server->options;
    // One for the connection: a wake left over from the last request only makes the next
    // request's watch look again.
    Wake body_progress(conn->stream.get_executor());
    const auto head_deadline = std::make_shared<HeadDeadline>(*conn);
    for (;;) {
        conn->idle = true;
        if (conn->stop_asked) co_return;
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
        parser.body_limit(boost::none);
        head_deadline->start(HeadDeadline::Clock::now() + options.idle_timeout);
        const auto ec = co_await read_head(*conn, parser, *head_deadline);
        head_deadline->stop();
        if (ec) {
            if (ec == http::error::header_limit) {
                co_await write_refusal(*conn, http::status::request_header_fields_too_large);
                co_await lingering_close(*conn);
            } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message &&
                       ec != http::error::need_buffer) {
                co_await write_refusal(*conn, http::status::bad_request);
                co_await lingering_close(*conn);
            }
            co_return;  // closed, timed out or refused
        }
        conn->idle = false;
        if (auto refusal = refuse_head(parser)) {
            co_await write_refusal(*conn, *refusal);
            co_await lingering_close(*conn);
            co_return;
        }

        unsigned version = parser.version();
        bool head_request = parser.method() == http::verb::head;
        bool expect_continue = false;
        if (auto expect = parser.expect()) expect_continue = ascii_iequals(*expect, "100-continue");
        bool keep_alive = parser.message_keep_alive();

        // The request owns the head now; a streamed answer can hold the connection for minutes.
        Request request = make_request(parser, peer);
        Http1Body* body = nullptr;
        if (parser.is_done()) {
            request.upgradable = !head_request;
            request.body = std::make_unique<EmptyBody>();
        } else {
            auto b = std::make_unique<Http1Body>(*conn, parser, expect_continue, version, body_progress);
            body = b.get();
            request.body = std::move(b);
        }

        auto answer = co_await http1_answer(*conn, request, parser, body, body_progress);
        if (!answer) co_return;  // the client left: nothing to write
        Response& response = *answer;

        if (response.upgrade && request.upgradable && response.status == 101) {
            co_await write_upgrade(conn, response, version);
            co_return;  // the connection belonged to the upgrade handler, which has ended
        }
        // An unread or broken body leaves the stream in an unknown place: close after answering.
        if (!parser.is_done() || (body && body->failed())) keep_alive = false;
        if (conn->stop_asked) keep_alive = false;
        // A streamed answer can last minutes, and only watches the socket meanwhile: the next
        // head's read makes the buffer again.
        conn->release_read_buffer(response.stream ? 0 : kept_read_buffer_bytes);
        request.headers = Headers();  // the handler has ended: nothing reads the head again
        bool again = co_await write_response(*conn, response, head_request, version, keep_alive);
        if (!again || conn->stop_asked) {
            if (!parser.is_done() || conn->buffer.size() > 0) co_await lingering_close(*conn);
            co_return;
        }
    }
}

void release_send_buffers() noexcept { ThreadSpares<SendRoom>::release(); }

}  // namespace cvn::server
