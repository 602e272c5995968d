// HTTP/2 connections, cleartext with prior knowledge (nghttp2 server sessions).
//
// One nghttp2 server session per connection, driven from the connection's strand: a read loop
// feeds received bytes to the session, `flush` writes what the session has to send (one writer
// at a time), and each stream's handler runs as its own coroutine on the same strand. Request
// bodies are flow-controlled by hand: a DATA frame's window is given back only when the handler
// has pulled the bytes. Response bodies go through a data source that defers while the
// producer has nothing queued.
//
// Owns: per connection the session, its streams and their timers, on the connection's shard.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "async/spawn.hpp"
#include "server/connection.hpp"
#include "server/websocket.hpp"

namespace cvn::server {

namespace {

struct H2Conn;

struct H2Stream {
    H2Stream(std::int32_t id_, const asio::any_io_executor& ex)
        : id(id_), body_wake(ex), answer_wake(ex), room_wake(ex) {}
    std::int32_t id;
    Request request;
    std::deque<std::string> body_in;  // received, not yet pulled
    bool body_ended = false;
    bool body_lost = false;        // the stream closed with received bytes nobody pulled
    std::size_t header_bytes = 0;  // counted as the peer's SETTINGS_MAX_HEADER_LIST_SIZE counts
    bool headers_too_large = false;
    std::uint16_t refused = 0;  // answered by the transport with this status, the handler never called
    // Answered while its body still comes: what arrives is dropped, within the lingering bounds.
    bool discarding = false;
    std::size_t discarded = 0;
    std::unique_ptr<asio::steady_timer> discard_timer;
    bool closed = false;  // the stream has gone (reset or finished)
    // Response side.
    std::string out;  // bytes queued for DATA frames, from out_offset on
    std::size_t out_offset = 0;
    // The sizes of the producer's writes still queued (the first one less what was taken): a
    // DATA frame never spans two, and a streamed body ends on an empty one, so the frames are
    // what they were when each write waited (libcurl 7.88 can stall on an end that arrives on
    // a frame it had to pause).
    std::deque<std::size_t> out_pieces;
    bool end_alone = false;
    bool out_done = false;  // no more bytes will be queued
    bool out_cut = false;   // once the queued bytes are out, the stream is reset instead of ended
    bool deferred = false;  // the data source said "nothing yet": resume it on new bytes
    bool response_submitted = false;
    std::function<void()> on_stop;  // an upgraded stream's graceful-stop notice
    // The producer waits until at most `room_limit` bytes are queued.
    bool producer_waiting = false;
    std::size_t room_limit = 0;
    Wake body_wake;    // the body reader: bytes, the end, or the stream's close
    Wake answer_wake;  // h2_answer: the handler's end or the stream's close
    Wake room_wake;    // the producer: bytes taken by the session, or the stream's close

    std::size_t queued() const noexcept { return out.size() - out_offset; }
    void wake_all() {
        body_wake.notify();
        answer_wake.notify();
        room_wake.notify();
    }
};

struct H2Conn {
    H2Conn(std::shared_ptr<Connection> c, Peer p)
        : conn(std::move(c)), peer(std::move(p)), write_kick(conn->stream.get_executor()),
          writer_ended(conn->stream.get_executor()), idle_timer(conn->stream.get_executor()) {}
    ~H2Conn() {
        if (session) nghttp2_session_del(session);
    }
    std::shared_ptr<Connection> conn;
    Peer peer;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
    bool writing = false;
    bool dead = false;
    Wake write_kick;              // the writer: the session may have something to send
    bool writer_waiting = false;  // otherwise it calls the session again before it waits
    bool writer_done = false;
    Wake writer_ended;  // the read loop, once it has nothing left to read
    std::size_t running_handlers = 0;
    std::shared_ptr<H2Conn>* self_ref = nullptr;
    // Armed while no stream is open: bytes the peer sends (PING, SETTINGS, an acknowledgement it
    // may never send) do not hold the connection open.
    asio::steady_timer idle_timer;
    bool idle_armed = false;
};

void h2_kick(H2Conn& c) {
    if (c.writer_waiting) c.write_kick.notify();
}

// Arms the idle timer when the connection has no stream and no handler left, and disarms it
// when one opens. At the timeout the session ends with GOAWAY; the writer closes the socket
// once that is out.
void h2_watch_idle(H2Conn& c) {
    if (c.dead) return;
    const bool idle = c.streams.empty() && c.running_handlers == 0;
    if (idle == c.idle_armed) return;
    c.idle_armed = idle;
    if (!idle) {
        c.idle_timer.cancel();
        return;
    }
    c.idle_timer.expires_after(c.conn->server->options.idle_timeout);
    c.idle_timer.async_wait([weak = std::weak_ptr<H2Conn>(*c.self_ref)](const boost::system::error_code& ec) {
        auto conn = weak.lock();
        if (ec || !conn || conn->dead || !conn->idle_armed) return;
        nghttp2_session_terminate_session(conn->session, NGHTTP2_NO_ERROR);
        h2_kick(*conn);
    });
}

// Wakes one of a stream's waiters once `timeout` passes without progress (re-armed at each).
class StallTimer {
public:
    StallTimer(const std::shared_ptr<H2Stream>& s, Wake H2Stream::* wake, std::chrono::milliseconds timeout,
               const asio::any_io_executor& ex)
        : timer_(ex), stream_(s), wake_(wake), timeout_(timeout), state_(std::make_shared<State>()) {
        arm();
    }
    ~StallTimer() { timer_.cancel(); }
    void arm() {
        ++state_->generation;
        state_->expired = false;
        timer_.expires_after(timeout_);
        timer_.async_wait([weak = std::weak_ptr<H2Stream>(stream_), wake = wake_, state = state_,
                           gen = state_->generation](const boost::system::error_code& ec) {
            if (ec || gen != state->generation) return;
            state->expired = true;
            if (auto s = weak.lock()) ((*s).*wake).notify();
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
    Wake H2Stream::* wake_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<State> state_;
};

// A stream that made no progress within the io timeout is reset.
void h2_reset_stalled(H2Conn& c, H2Stream& s) {
    if (c.dead || s.closed) return;
    nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    h2_kick(c);
}

// A body that stalls or misses its deadline fails timed_out without a reset: the handler's answer
// goes out first, and what still comes of the body is dropped as after any early answer.
class H2Body final : public BodyStream {
public:
    H2Body(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s)
        : conn_(std::move(c)), stream_(std::move(s)), deadline_(conn_->conn->server->options.body_timeout) {}
    void pace_body_deadline(std::uint64_t bytes_per_second) noexcept override { deadline_.pace(bytes_per_second); }
    asio::awaitable<std::expected<std::string, BodyError>> next() override {
        deadline_.begin();
        std::optional<StallTimer> stall;
        for (;;) {
            if (timed_out_) co_return std::unexpected(BodyError::timed_out);
            if (!stream_->body_in.empty()) {
                std::string piece = std::move(stream_->body_in.front());
                stream_->body_in.pop_front();
                deadline_.received(piece.size());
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
            if (!stall) {
                const auto limit = deadline_.wait_limit(conn_->conn->server->options.io_timeout);
                if (limit <= std::chrono::milliseconds::zero()) {
                    timed_out_ = true;
                    continue;
                }
                stall.emplace(stream_, &H2Stream::body_wake, limit, conn_->conn->stream.get_executor());
            }
            co_await stream_->body_wake.wait();
            if (stall->expired() && stream_->body_in.empty()) timed_out_ = true;
        }
    }

private:
    std::shared_ptr<H2Conn> conn_;
    std::shared_ptr<H2Stream> stream_;
    BodyDeadline deadline_;
    bool timed_out_ = false;
};

// Waits until at most `limit` bytes of the stream's body wait for the session. A peer whose
// window stays shut for the io timeout has the stream reset. Whether the stream still carries
// the body.
asio::awaitable<bool> h2_wait_for_room(H2Conn& c, const std::shared_ptr<H2Stream>& s, std::size_t limit) {
    if (s->queued() > limit && !s->closed && !c.dead) {
        StallTimer stall(s, &H2Stream::room_wake, c.conn->server->options.io_timeout, c.conn->stream.get_executor());
        while (s->queued() > limit && !s->closed && !c.dead) {
            const std::size_t before = s->queued();
            s->room_limit = limit;
            s->producer_waiting = true;
            co_await s->room_wake.wait();
            s->producer_waiting = false;
            if (s->queued() != before) {
                stall.arm();
            } else if (stall.expired()) {
                h2_reset_stalled(c, *s);
                co_return false;
            }
        }
    }
    co_return !s->closed && !c.dead;
}

// The data source was deferred for want of bytes: new ones (or the end) resume it.
void h2_resume(H2Conn& c, H2Stream& s) {
    if (!s.deferred || s.closed || c.dead) return;
    s.deferred = false;
    nghttp2_session_resume_data(c.session, s.id);
    h2_kick(c);
}

// Appends to the stream's pending data; the producer waits only above the high water mark.
class H2Writer final : public ResponseWriter {
public:
    H2Writer(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s) : conn_(std::move(c)), stream_(std::move(s)) {}
    asio::awaitable<bool> write(std::string_view chunk) override {
        if (failed_ || stream_->closed || conn_->dead) co_return false;
        if (chunk.empty()) co_return true;
        stream_->out.append(chunk);
        stream_->out_pieces.push_back(chunk.size());
        h2_resume(*conn_, *stream_);
        if (stream_->queued() <= write_high_water) co_return true;
        const bool room = co_await h2_wait_for_room(*conn_, stream_, write_high_water);
        failed_ = !room;
        co_return room;
    }
    bool try_write(std::string_view chunk) override {
        if (failed_ || stream_->closed || conn_->dead) return false;
        if (chunk.empty()) return true;
        // Where write() would wait for room, leave the chunk to it.
        if (stream_->queued() + chunk.size() > write_high_water) return false;
        stream_->out.append(chunk);
        stream_->out_pieces.push_back(chunk.size());
        h2_resume(*conn_, *stream_);
        return true;
    }
    void abort() noexcept override { aborted_ = true; }
    [[nodiscard]] bool aborted() const noexcept { return aborted_; }

private:
    std::shared_ptr<H2Conn> conn_;
    std::shared_ptr<H2Stream> stream_;
    bool failed_ = false;
    bool aborted_ = false;
};

ssize_t h2_read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                     nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    std::size_t avail = s->out.size() - s->out_offset;
    if (avail == 0) {
        // The session resets the stream (INTERNAL_ERROR) after the DATA frames already sent.
        if (s->out_cut) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (s->out_done) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(avail, length);
    if (!s->out_pieces.empty()) {
        n = std::min(n, s->out_pieces.front());
        if ((s->out_pieces.front() -= n) == 0) s->out_pieces.pop_front();
    }
    std::memcpy(buf, s->out.data() + s->out_offset, n);
    s->out_offset += n;
    if (s->out_offset == s->out.size()) {
        s->out.clear();
        s->out_offset = 0;
        if (s->out_done && !s->end_alone) *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (s->out_offset >= write_high_water && s->out_offset >= s->queued()) {
        s->out.erase(0, s->out_offset);  // a producer that keeps up never lets it drain
        s->out_offset = 0;
    }
    if (s->producer_waiting && s->queued() <= s->room_limit) s->room_wake.notify();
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

// An upgraded stream (extended CONNECT): reads take the DATA frames the peer sends, giving their
// window back as they are taken; writes join the stream's pending data like a streamed body's.
class H2Tunnel final : public Tunnel {
public:
    H2Tunnel(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s) : conn_(std::move(c)), stream_(std::move(s)) {}

    asio::any_io_executor executor() const override { return conn_->conn->stream.get_executor(); }
    void read_some(asio::mutable_buffer buffer, Completion done) override {
        asio::co_spawn(executor(), read(conn_, stream_, aborted_, buffer, std::move(done)),
                       async::report_fault("h2_tunnel"));
    }
    void write_some(asio::const_buffer buffer, Completion done) override {
        asio::co_spawn(executor(), write(conn_, stream_, aborted_, buffer, std::move(done)),
                       async::report_fault("h2_tunnel"));
    }
    void abort() override {
        if (!*aborted_) h2_reset_stalled(*conn_, *stream_);
        *aborted_ = true;
        stream_->wake_all();
    }
    void on_graceful_stop(std::function<void()> notify) override {
        if (conn_->conn->stop_asked) {
            asio::post(executor(), std::move(notify));
            return;
        }
        stream_->on_stop = std::move(notify);
    }
    std::chrono::milliseconds io_timeout() const override { return conn_->conn->server->options.io_timeout; }

private:
    // Completions are posted: the coroutine may have started inside the initiating call.
    static void complete(H2Conn& c, Completion done, boost::system::error_code ec, std::size_t n) {
        asio::post(c.conn->stream.get_executor(), [d = std::move(done), ec, n]() mutable { std::move(d)(ec, n); });
    }
    static asio::awaitable<void> read(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s,
                                      std::shared_ptr<bool> aborted, asio::mutable_buffer buffer, Completion done) {
        for (;;) {
            if (!s->body_in.empty()) {
                auto& front = s->body_in.front();
                const std::size_t n = std::min(front.size(), buffer.size());
                std::memcpy(buffer.data(), front.data(), n);
                front.erase(0, n);
                if (front.empty()) s->body_in.pop_front();
                if (!c->dead) {
                    nghttp2_session_consume(c->session, s->id, n);
                    h2_kick(*c);
                }
                complete(*c, std::move(done), boost::system::error_code(), n);
                co_return;
            }
            if (*aborted) {
                complete(*c, std::move(done), make_error_code(asio::error::operation_aborted), 0);
                co_return;
            }
            if (s->body_ended || s->closed || c->dead) {
                complete(*c, std::move(done), make_error_code(asio::error::eof), 0);
                co_return;
            }
            co_await s->body_wake.wait();
        }
    }
    static asio::awaitable<void> write(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s,
                                       std::shared_ptr<bool> aborted, asio::const_buffer buffer, Completion done) {
        if (*aborted || s->closed || c->dead) {
            complete(*c, std::move(done), make_error_code(asio::error::broken_pipe), 0);
            co_return;
        }
        s->out.append(static_cast<const char*>(buffer.data()), buffer.size());
        s->out_pieces.push_back(buffer.size());
        h2_resume(*c, *s);
        const bool room = co_await h2_wait_for_room(*c, s, write_high_water);
        if (!room || *aborted) {
            complete(*c, std::move(done), make_error_code(asio::error::broken_pipe), 0);
            co_return;
        }
        complete(*c, std::move(done), boost::system::error_code(), buffer.size());
    }

    std::shared_ptr<H2Conn> conn_;
    std::shared_ptr<H2Stream> stream_;
    std::shared_ptr<bool> aborted_ = std::make_shared<bool>(false);
};

// The handler's answer, or nothing when the stream was reset or the connection ended first.
asio::awaitable<std::optional<Response>> h2_answer(H2Conn& c, H2Stream& s) {
    if (s.headers_too_large) co_return plain_text_response(431, "Request Header Fields Too Large");
    if (s.refused == 400) co_return plain_text_response(400, "Bad Request");
    if (s.refused == 501) co_return plain_text_response(501, "Not Implemented");
    HandlerRun run;
    run.on_done = [&] { s.answer_wake.notify(); };
    start_handler(*c.conn, s.request, run);
    while (!run.done) {
        if (s.closed || c.dead) run.drop();
        co_await s.answer_wake.wait();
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
        h2_watch_idle(*c);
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
    const bool bodiless = sends_no_body(response.status);
    const bool head_request = s->request.method == "HEAD" || bodiless;
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = h2_read_body;
    if (!response.stream) {
        s->out = head_request ? std::string() : std::move(response.body);
        s->out_done = true;
    }
    const bool upgrade = response.upgrade && s->request.upgradable && response.status / 100 == 2;
    if (upgrade) s->out_done = false;
    s->end_alone = static_cast<bool>(response.stream) || upgrade;
    // A bodiless status ends the stream on its HEADERS: no DATA frame at all.
    nghttp2_submit_response(c->session, s->id, nva.data(), nva.size(),
                            bodiless && !upgrade ? nullptr : &provider);
    s->response_submitted = true;
    h2_kick(*c);
    if (upgrade) {
        UpgradeHandler run = std::move(response.upgrade);
        co_await run(std::make_unique<H2Tunnel>(c, s));
        s->on_stop = nullptr;
        s->out_done = true;
        h2_resume(*c, *s);
        (void)co_await h2_wait_for_room(*c, s, 0);
    } else if (response.stream) {
        s->request.headers = Headers();  // the handler has ended: nothing reads the head again
        if (head_request) {
            DiscardWriter discard;
            co_await response.stream(discard);
        } else {
            H2Writer writer(c, s);
            co_await response.stream(writer);
            s->out_cut = writer.aborted();
        }
        s->out_done = true;
        h2_resume(*c, *s);
        // The body's last bytes wait for the peer's window like the others did.
        (void)co_await h2_wait_for_room(*c, s, 0);
    }
    s->request.body.reset();  // it holds the connection
    --c->running_handlers;
    h2_watch_idle(*c);
    h2_kick(*c);
}

H2Conn& h2_of(void* user) { return *static_cast<H2Conn*>(user); }

// RST_STREAM(NO_ERROR): the client may stop sending its body, the answer stands (RFC 9113 §8.1).
void h2_end_discard(H2Conn& c, H2Stream& s) {
    if (c.dead || s.closed || !s.discarding) return;
    s.discarding = false;
    nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
    h2_kick(c);
}

// Drops body bytes nobody will read, giving their window back at once.
void h2_discard(H2Conn& c, H2Stream& s, std::size_t n) {
    nghttp2_session_consume(c.session, s.id, n);
    s.discarded += n;
    if (s.discarded > lingering_close_bytes) h2_end_discard(c, s);
}

int h2_on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = h2_of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<H2Stream>(frame->hd.stream_id, c.conn->stream.get_executor());
    s->request.peer = c.peer;
    s->request.version = 20;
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
    else if (n == ":protocol")
        req.protocol = std::string(v);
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
        // nghttp2 has checked the extended CONNECT's pseudo-headers (RFC 8441). Only a WebSocket
        // is tunnelled; a CONNECT carries no content (RFC 9110 §9.3.6).
        if (s->request.method == "CONNECT") {
            if (s->request.headers.find("content-length"))
                s->refused = 400;
            else if (!ascii_iequals(s->request.protocol, "websocket"))
                s->refused = 501;
        }
        s->request.upgradable = s->request.method == "CONNECT" && s->refused == 0 && !s->body_ended;
        ++c.running_handlers;
        // Posted: co_spawn would otherwise start the handler inside this nghttp2 callback.
        asio::post(c.conn->stream.get_executor(), [conn = *c.self_ref, s] {
            asio::co_spawn(conn->conn->stream.get_executor(), h2_handle(conn, s), async::report_fault("h2_stream"));
        });
    } else if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        s->body_ended = true;
        s->body_wake.notify();
    } else if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        s->body_ended = true;  // trailers
        s->body_wake.notify();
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
    if (it->second->discarding) {
        h2_discard(c, *it->second, len);
        return 0;
    }
    it->second->body_in.emplace_back(reinterpret_cast<const char*>(data), len);
    it->second->body_wake.notify();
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
    if (s.discard_timer) s.discard_timer->cancel();
    s.closed = true;
    s.wake_all();
    c.streams.erase(it);
    h2_watch_idle(c);
    return 0;
}

// An answer has ended its stream while the request body has not: the rest of the body is read
// and dropped, as a closing HTTP/1.1 connection does, so a client that sends its whole body
// before it reads (as most do) gets the answer; past the lingering bounds the stream is reset.
// Either way the unread bytes give the connection's window back.
int h2_on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        return 0;
    auto& c = h2_of(user);
    auto it = c.streams.find(frame->hd.stream_id);
    if (it == c.streams.end() || it->second->body_ended) return 0;
    auto& s = *it->second;
    s.discarding = true;
    std::size_t unread = 0;
    for (const auto& piece : s.body_in) unread += piece.size();
    s.body_in.clear();
    h2_discard(c, s, unread);
    if (!s.discarding) return 0;
    s.discard_timer = std::make_unique<asio::steady_timer>(c.conn->stream.get_executor(), lingering_close_time);
    s.discard_timer->async_wait([conn = std::weak_ptr<H2Conn>(*c.self_ref), stream = std::weak_ptr<H2Stream>(it->second)](
                                    const boost::system::error_code& ec) {
        auto c2 = conn.lock();
        auto s2 = stream.lock();
        if (!ec && c2 && s2) h2_end_discard(*c2, *s2);
    });
    return 0;
}

// Writes whatever the session wants to send, until the connection ends.
asio::awaitable<void> h2_write_until_done(H2Conn* c) {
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
        c->writer_waiting = true;
        co_await c->write_kick.wait();
        c->writer_waiting = false;
    }
}

asio::awaitable<void> h2_writer(std::shared_ptr<H2Conn> c) {
    co_await h2_write_until_done(c.get());
    c->writer_done = true;
    c->writer_ended.notify();
}

}  // namespace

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
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, h2_on_frame_send);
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
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},  // WebSocket over extended CONNECT
    };
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    conn->stop_hook = [weak = std::weak_ptr<H2Conn>(c)] {
        if (auto c2 = weak.lock(); c2 && !c2->dead) {
            nghttp2_submit_goaway(c2->session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(c2->session),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            h2_kick(*c2);
            for (auto& [id, s] : c2->streams)
                if (s->on_stop) asio::post(c2->conn->stream.get_executor(), std::exchange(s->on_stop, nullptr));
        }
    };
    asio::co_spawn(conn->stream.get_executor(), h2_writer(c), async::report_fault("h2_writer"));
    if (conn->stop_asked) conn->stop_hook();
    h2_watch_idle(*c);

    // The idle timer is the session's own: no read of the socket has a deadline.
    conn->stream.expires_never();
    // A read that fills its room likely left more behind, so the next one takes more; a short
    // one sizes the next to what it got, and the buffer shrinks with it before the next wait: a
    // connection holds a large read buffer only while large reads keep coming.
    constexpr std::size_t largest_read = 64 * 1024;
    std::size_t read_size = kept_read_buffer_bytes;
    // Bytes already read while sniffing the preface go first.
    for (;;) {
        auto data = conn->buffer.data();
        if (data.size() > 0) {
            auto n = nghttp2_session_mem_recv(c->session, static_cast<const std::uint8_t*>(data.data()), data.size());
            if (n < 0) break;
            conn->buffer.consume(static_cast<std::size_t>(n));
            h2_watch_idle(*c);
            h2_kick(*c);
        }
        conn->release_read_buffer(read_size);
        if (c->dead) break;
        if (!nghttp2_session_want_read(c->session)) {
            // GOAWAY sent and nothing left to read: let the writer finish, then end.
            while (!c->writer_done) co_await c->writer_ended.wait();
            break;
        }
        auto [ec, n] = co_await conn->stream.async_read_some(conn->buffer.prepare(read_size), use_tuple);
        if (ec) break;
        conn->buffer.commit(n);
        read_size = n == read_size ? std::min(read_size * 4, largest_read)
                                   : std::max(kept_read_buffer_bytes, std::bit_ceil(n));
    }
    c->dead = true;
    c->idle_timer.cancel();
    for (auto& [id, s] : c->streams) {
        s->closed = true;
        s->wake_all();
    }
    h2_kick(*c);
    conn->shut();
    // Streams hold their body readers, which hold `c`: drop them to break the cycle. Handlers
    // still running keep their own references; they see `dead` and end.
    c->streams.clear();
    c->self_ref = nullptr;
}

}  // namespace cvn::server
