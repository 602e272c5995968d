// A real loopback server on a multi-threaded runtime, driven by libcurl and by raw sockets.
#include "server.hpp"
#include "runtime.hpp"
#include "server/connection.hpp"
#include "support/loopback_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using cvn::server::BodyError;
using cvn::server::Request;
using cvn::server::Response;
using cvn::server::ResponseWriter;
using cvn::server::Server;
using cvn::server::ServerOptions;

struct Observed {
    std::atomic<int> body_closed{0};
    std::atomic<int> body_malformed{0};
    std::atomic<int> slow_started{0};
    std::atomic<int> whole_bodies{0};      // bodies read to their end by /echo or /count
    std::atomic<int> held{0};              // /hold handlers that have read their body and wait
    std::atomic<int> dropped{0};           // /hold handlers unwound before they answered
    std::atomic<std::size_t> streamed{0};  // bytes /stream producers had taken by their writer
    std::atomic<int> streams_ended{0};     // /stream producers that returned
};

// Counts a handler dropped before it got to answer.
struct DropWitness {
    Observed* seen;
    bool answered = false;
    ~DropWitness() {
        if (!answered) seen->dropped.fetch_add(1);
    }
};

std::size_t query_number(std::string_view query, std::string_view key, std::size_t fallback) {
    auto at = query.find(std::string(key) + "=");
    if (at == std::string_view::npos) return fallback;
    auto v = query.substr(at + key.size() + 1);
    std::size_t out = fallback;
    std::from_chars(v.data(), v.data() + v.size(), out);
    return out;
}

asio::awaitable<void> sleep_ms(std::size_t ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

// Until the next multiple of `ms` on the steady clock: streams that pause so write together.
asio::awaitable<void> sleep_to_multiple_ms(std::size_t ms) {
    const auto step = std::chrono::milliseconds(ms);
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    asio::steady_timer t(co_await asio::this_coro::executor,
                         std::chrono::steady_clock::time_point((now / step + 1) * step));
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> stream_chunks(Observed* seen, std::size_t count, std::size_t size, std::size_t pause_ms,
                                    bool cut, ResponseWriter& w, bool aligned = false) {
    for (std::size_t i = 0; i < count; ++i) {
        if (aligned) co_await sleep_to_multiple_ms(pause_ms);
        std::string chunk(size, static_cast<char>('a' + i % 26));
        const bool taken = co_await w.write(chunk);
        if (!taken) break;
        seen->streamed.fetch_add(size);
        if (pause_ms && !aligned) co_await sleep_ms(pause_ms);
    }
    if (cut) w.abort();
    seen->streams_ended.fetch_add(1);
}

// Routes of the test handler:
//   /echo    the whole request body back, with the method, query and x-test header echoed
//   /count   the number of body bytes, read piece by piece (after sleeping late=ms, with the
//            whole-body deadline paced at pace=bytes per second); a body that failed is
//            answered 413 (too large), 408 (timed out) or 400
//   /q       the query as body, after sleeping d ms
//   /stream  n chunks of s bytes, streamed (p ms apart, or with aligned=1 each at the next
//            multiple of p ms, so that streams write together); with abort=1 the body is then cut
//   /busy    a chunk, then the thread kept busy for ms milliseconds, then a second chunk
//   /hold    reads the body, then waits ten minutes (counting a drop before it answers)
//   /first   the size of the first body piece
//   /ignore  answers without reading the body
//   /throw   the handler throws
//   /answer  status s (200), the body "hello" (empty with e=1, streamed with stream=1), under
//            headers as a route may give them: a name repeated in any case, padded values, and
//            framing pairs the transport owns (with big=1 also a value over 64 KiB, with many=N
//            N more pairs under five names taking turns)
asio::awaitable<Response> test_handler(Observed* seen, Request& req) {
    Response res;
    auto path = req.path();
    if (path == "/echo" || path == "/count") {
        if (const std::size_t pace = query_number(req.query(), "pace", 0)) req.body->pace_body_deadline(pace);
        if (const std::size_t late = query_number(req.query(), "late", 0)) co_await sleep_ms(late);
        std::string body;
        std::size_t total = 0;
        for (;;) {
            auto piece = co_await req.body->next();
            if (!piece) {
                if (piece.error() == BodyError::closed) seen->body_closed.fetch_add(1);
                if (piece.error() == BodyError::malformed) seen->body_malformed.fetch_add(1);
                res.status = piece.error() == BodyError::too_large ? 413
                             : piece.error() == BodyError::timed_out ? 408
                                                                      : 400;
                res.body = "bad body";
                co_return res;
            }
            if (piece->empty()) {
                seen->whole_bodies.fetch_add(1);
                break;
            }
            total += piece->size();
            if (path == "/echo") body += *piece;
        }
        res.headers.push_back({"x-method", req.method});
        res.headers.push_back({"x-query", std::string(req.query())});
        res.headers.push_back({"x-test", std::string(req.headers.find("X-TEST").value_or("-"))});
        res.headers.push_back({"x-peer-loopback", req.peer.loopback ? "1" : "0"});
        res.headers.push_back({"x-bad", "split\r\ninjected: yes"});
        res.headers.push_back({"bad name", "dropped"});
        res.headers.push_back({"x-control", "control\x01dropped"});
        res.body = path == "/echo" ? body : std::to_string(total);
    } else if (path == "/q") {
        co_await sleep_ms(query_number(req.query(), "d", 0));
        res.body = std::string(req.query());
    } else if (path == "/stream") {
        if (query_number(req.query(), "slow", 0)) seen->slow_started.fetch_add(1);
        res.headers.push_back({"Content-Type", "text/event-stream"});
        res.stream = [n = query_number(req.query(), "n", 1), s = query_number(req.query(), "s", 16),
                      p = query_number(req.query(), "p", 0), cut = query_number(req.query(), "abort", 0) != 0,
                      aligned = query_number(req.query(), "aligned", 0) != 0,
                      seen](ResponseWriter& w) { return stream_chunks(seen, n, s, p, cut, w, aligned); };
    } else if (path == "/busy") {
        // One chunk, then the turn kept for ms milliseconds (the thread blocked), then another.
        res.headers.push_back({"Content-Type", "text/event-stream"});
        res.stream = [ms = query_number(req.query(), "ms", 0)](ResponseWriter& w) -> asio::awaitable<void> {
            (void)co_await w.write("first");
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            (void)co_await w.write("second");
        };
    } else if (path == "/hold") {
        // Reads the body, then waits far longer than any test: only a drop ends it early.
        DropWitness witness{seen};
        while (true) {
            auto piece = co_await req.body->next();
            if (!piece || piece->empty()) break;
        }
        seen->held.fetch_add(1);
        co_await sleep_ms(600'000);
        witness.answered = true;
        res.body = "held";
    } else if (path == "/first") {
        auto piece = co_await req.body->next();
        res.body = piece ? std::to_string(piece->size()) : "failed";
    } else if (path == "/ignore") {
        res.body = "ignored";
    } else if (path == "/throw") {
        throw std::runtime_error("handler fault");
    } else if (path == "/answer") {
        res.status = static_cast<std::uint16_t>(query_number(req.query(), "s", 200));
        res.headers = {{"X-A", "1"},         {"x-b", " \tpadded\t "},   {"x-a", "2"},
                       {"Content-Length", "99"}, {"connection", "upgrade"}, {"Transfer-Encoding", "gzip"},
                       {"X-A", "3"},         {"x-empty", ""},          {"x-c", "last"}};
        res.body = query_number(req.query(), "e", 0) ? "" : "hello";
        if (query_number(req.query(), "big", 0)) res.headers.push_back({"x-big", std::string(70'000, 'v')});
        for (std::size_t i = 0, many = query_number(req.query(), "many", 0); i < many; ++i)
            res.headers.push_back({"x-m" + std::to_string(i % 5), std::to_string(i)});
        if (query_number(req.query(), "stream", 0))
            res.stream = [seen](ResponseWriter& w) { return stream_chunks(seen, 1, 5, 0, false, w); };
    } else {
        res.status = 404;
    }
    co_return res;
}

class Loopback {
public:
    explicit Loopback(ServerOptions options = {}) {
        auto bound = Server::bind(
            ctx_.get_executor(), "127.0.0.1", 0, [this](Request& r) { return test_handler(&seen, r); }, options);
        if (!bound) throw std::runtime_error(bound.error());
        server_.emplace(std::move(*bound));
        done_ = asio::co_spawn(asio::make_strand(ctx_), server_->run(), asio::use_future);
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ctx_.run(); });
    }
    ~Loopback() {
        server_->abandon();
        if (done_.valid()) done_.wait_for(std::chrono::seconds(20));
        guard_.reset();
        ctx_.stop();
        for (auto& t : threads_) t.join();
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
    }
    std::uint16_t port() const { return server_->port(); }
    Server& server() { return *server_; }
    // The result of run(), waited for at most 20 s.
    std::optional<std::expected<void, std::string>> finished() {
        if (!done_.valid() || done_.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return std::nullopt;
        return done_.get();
    }

    Observed seen;

private:
    asio::io_context ctx_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{ctx_.get_executor()};
    std::optional<Server> server_;
    std::future<std::expected<void, std::string>> done_;
    std::vector<std::thread> threads_;
};

// The same server over the runtime's shards.
class ShardLoopback {
public:
    explicit ShardLoopback(unsigned count) : shards_(count) {
        auto bound = Server::bind(shards_.executors(), "127.0.0.1", 0, [this](Request& r) { return test_handler(&seen, r); });
        if (!bound) throw std::runtime_error(bound.error());
        server_.emplace(std::move(*bound));
        done_ = asio::co_spawn(shards_.executors().front(), server_->run(), asio::use_future);
    }
    ~ShardLoopback() {
        server_->abandon();
        if (done_.valid()) done_.wait_for(std::chrono::seconds(20));
        shards_.destroy();
    }
    std::uint16_t port() const { return server_->port(); }

    Observed seen;

private:
    cvn::runtime::Shards shards_;
    std::optional<Server> server_;
    std::future<std::expected<void, std::string>> done_;
};

// --- libcurl ---------------------------------------------------------------------------------

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
    long new_connections = 0;
    long version = 0;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

struct Upload {
    std::size_t remaining;
    char fill;
};

std::size_t feed(char* buf, std::size_t size, std::size_t n, void* user) {
    auto* up = static_cast<Upload*>(user);
    std::size_t k = std::min(size * n, up->remaining);
    std::memset(buf, up->fill, k);
    up->remaining -= k;
    return k;
}

class Curl {
public:
    Curl() : h_(curl_easy_init()) {}
    ~Curl() { curl_easy_cleanup(h_); }
    CURL* get() { return h_; }

    // `upload`: a body of that many bytes sent chunked from a read callback.
    Reply perform(const std::string& url, std::optional<std::string> body = std::nullopt,
                  std::optional<std::size_t> upload = std::nullopt, bool h2 = false,
                  std::vector<std::string> extra = {}) {
        Reply r;
        curl_easy_reset(h_);
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
        if (std::getenv("CVN_TEST_CURL_VERBOSE")) curl_easy_setopt(h_, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, collect);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
        curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
        // libcurl 7.88 fails a second prior-knowledge request on a reused connection before
        // sending anything; HTTP/2 requests here each take a connection of their own.
        if (h2) curl_easy_setopt(h_, CURLOPT_FRESH_CONNECT, 1L);
        curl_slist* list = nullptr;
        for (auto& e : extra) list = curl_slist_append(list, e.c_str());
        Upload up{upload.value_or(0), 'u'};
        if (body) {
            curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        } else if (upload) {
            curl_easy_setopt(h_, CURLOPT_POST, 1L);
            curl_easy_setopt(h_, CURLOPT_READFUNCTION, feed);
            curl_easy_setopt(h_, CURLOPT_READDATA, &up);
            if (!h2) list = curl_slist_append(list, "Transfer-Encoding: chunked");
        }
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
        r.code = curl_easy_perform(h_);
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.new_connections);
        curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &r.version);
        curl_slist_free_all(list);
        return r;
    }

private:
    CURL* h_;
};

// --- raw sockets -----------------------------------------------------------------------------

struct RawResult {
    std::string received;
    bool closed = false;  // the server ended the connection (EOF or reset) within the bound
};

int raw_connect(std::uint16_t port) {
    const int fd = cvn::test_support::connect_to_loopback(port);
    if (fd < 0) return -1;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

void raw_send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may close early; the reply is what is checked
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

RawResult raw_read_all(int fd) {
    RawResult r;
    char buf[65536];
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            r.received.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        r.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return r;
    }
}

RawResult raw_exchange(std::uint16_t port, std::string_view bytes, bool half_close = false) {
    int fd = raw_connect(port);
    if (fd < 0) return {};
    raw_send(fd, bytes);
    if (half_close) ::shutdown(fd, SHUT_WR);
    auto r = raw_read_all(fd);
    ::close(fd);
    return r;
}

// --- raw HTTP/2 -------------------------------------------------------------------------------

// An HPACK integer with an `prefix`-bit prefix; `flags` fills the bits above it.
std::string hpack_int(std::uint8_t flags, int prefix, std::size_t value) {
    std::string out;
    const std::size_t max = (1u << prefix) - 1;
    if (value < max) {
        out.push_back(static_cast<char>(flags | value));
        return out;
    }
    out.push_back(static_cast<char>(flags | max));
    value -= max;
    while (value >= 128) {
        out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

std::string hpack_string(std::string_view s) { return hpack_int(0, 7, s.size()) + std::string(s); }

// A literal field with a new name; `indexed` adds it to the dynamic table.
std::string hpack_literal(std::string_view name, std::string_view value, bool indexed) {
    return std::string(1, indexed ? '\x40' : '\x00') + hpack_string(name) + hpack_string(value);
}

// GET or POST `path` (static-table fields), authority "t".
std::string hpack_request(bool post, std::string_view path) {
    std::string out = post ? "\x83" : "\x82";           // :method
    out += "\x86";                                      // :scheme http
    out += hpack_int(0x00, 4, 4) + hpack_string(path);  // :path, literal without indexing
    out += hpack_int(0x00, 4, 1) + hpack_string("t");   // :authority
    return out;
}

enum : std::uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kContinuation = 9 };
enum : std::uint8_t { kEndStream = 0x1, kEndHeaders = 0x4 };

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(payload.size() >> 16));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size()));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(stream >> shift));
    out += payload;
    return out;
}

// The preface, an empty SETTINGS, and a header block on stream 1 split into HEADERS and
// CONTINUATION frames of at most 16 KiB.
std::string h2_open(std::string_view block, bool end_stream, std::string_view settings = "") {
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(kSettings, 0, 0, settings);
    constexpr std::size_t frame_max = 16384;
    std::size_t at = 0;
    for (bool first = true; first || at < block.size(); first = false) {
        auto part = block.substr(at, frame_max);
        at += part.size();
        std::uint8_t flags = at >= block.size() ? kEndHeaders : 0;
        if (first && end_stream) flags |= kEndStream;  // END_STREAM rides on HEADERS
        out += h2_frame(first ? kHeaders : kContinuation, flags, 1, part);
    }
    return out;
}

std::string h2_reset(std::uint32_t stream) { return h2_frame(kRstStream, 0, stream, std::string("\0\0\0\x08", 4)); }

// One frame as received; `status` is the :status of a HEADERS frame's block.
struct H2Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string_view payload;
    std::string status;
};

// Reads frames, decoding every header block in order, until `done` says so or the connection
// ends.
void h2_read_frames(int fd, const std::function<bool(const H2Frame&)>& done) {
    std::string in;
    nghttp2_hd_inflater* inflater = nullptr;
    nghttp2_hd_inflate_new(&inflater);
    char buf[65536];
    for (bool finished = false; !finished;) {
        while (!finished && in.size() >= 9) {
            std::size_t len = (std::size_t(std::uint8_t(in[0])) << 16) | (std::size_t(std::uint8_t(in[1])) << 8) |
                              std::uint8_t(in[2]);
            if (in.size() < 9 + len) break;
            H2Frame frame;
            frame.type = std::uint8_t(in[3]);
            frame.flags = std::uint8_t(in[4]);
            frame.stream = (std::uint32_t(std::uint8_t(in[5]) & 0x7f) << 24) |
                           (std::uint32_t(std::uint8_t(in[6])) << 16) | (std::uint32_t(std::uint8_t(in[7])) << 8) |
                           std::uint8_t(in[8]);
            frame.payload = std::string_view(in).substr(9, len);
            if (frame.type == kHeaders) {
                auto* payload = reinterpret_cast<std::uint8_t*>(in.data() + 9);
                std::size_t left = len;
                while (left > 0) {
                    nghttp2_nv nv;
                    int flags = 0;
                    auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, payload, left, 1);
                    if (used < 0) break;
                    payload += used;
                    left -= static_cast<std::size_t>(used);
                    if ((flags & NGHTTP2_HD_INFLATE_EMIT) &&
                        std::string_view(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status")
                        frame.status = std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
                    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
                }
                nghttp2_hd_inflate_end_headers(inflater);
            }
            finished = done(frame);
            in.erase(0, 9 + len);
        }
        if (finished) break;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    nghttp2_hd_inflate_del(inflater);
}

// Reads frames until stream 1 is answered: its :status, "reset" (RST_STREAM), or "closed".
// `until_reset`: a response head does not count; only RST_STREAM or the end of the connection.
std::string h2_read_answer(int fd, bool until_reset = false) {
    std::string answer = "closed";
    h2_read_frames(fd, [&](const H2Frame& f) {
        if (f.stream != 1) return false;
        if (f.type == kRstStream) {
            answer = "reset";
            return true;
        }
        if (f.type != kHeaders) return false;
        answer = f.status;
        return !until_reset;
    });
    return answer;
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Polls `value` until it reaches `want`, for at most 20 s.
bool reaches(const std::atomic<int>& value, int want) {
    for (int i = 0; i < 2000 && value.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return value.load() >= want;
}

// --- tests -----------------------------------------------------------------------------------

// Both transports behind the same handler.
class ServerBothTransports : public testing::TestWithParam<bool> {};

TEST_P(ServerBothTransports, WholeBodiesBothWaysWithHeadersAsReceived) {
    const bool h2 = GetParam();
    Loopback server;
    Curl curl;
    // libcurl 7.88 sometimes stalls sending a POSTFIELDS body larger than the HTTP/2 window
    // (nghttp2's own client does not); the 5 MiB streamed upload below covers flow control.
    std::string body(h2 ? 60'000 : 300'000, 'x');
    body[1] = '\xE9';
    auto r = curl.perform(server.url("/echo?a=1&b=2"), body, std::nullopt, h2, {"X-Test: caf\xE9"});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_NE(r.headers.find("x-method: POST"), std::string::npos);
    EXPECT_NE(r.headers.find("x-query: a=1&b=2"), std::string::npos);
    EXPECT_NE(r.headers.find("x-test: caf\xE9"), std::string::npos);  // Latin-1 bytes kept
    EXPECT_NE(r.headers.find("x-peer-loopback: 1"), std::string::npos);
    EXPECT_EQ(r.headers.find("injected"), std::string::npos);  // a CR/LF value is never sent
    EXPECT_EQ(r.headers.find("dropped"), std::string::npos);   // nor a bad name or a control byte
    // The same connection serves the next request.
    auto again = curl.perform(server.url("/q?next"), std::nullopt, std::nullopt, h2);
    ASSERT_EQ(again.code, CURLE_OK);
    EXPECT_EQ(again.body, "next");
    if (!h2) {
        EXPECT_EQ(again.new_connections, 0);
    }
}

TEST_P(ServerBothTransports, StreamedBodiesBothWays) {
    const bool h2 = GetParam();
    Loopback server;
    Curl curl;
    // Request body: 5 MiB from a read callback, pulled piece by piece (well past any window).
    auto up = curl.perform(server.url("/count"), std::nullopt, std::size_t{5 << 20}, h2);
    ASSERT_EQ(up.code, CURLE_OK);
    EXPECT_EQ(up.body, std::to_string(5 << 20));
    // Response body: 2000 chunks of 1000 bytes.
    auto down = curl.perform(server.url("/stream?n=2000&s=1000"), std::nullopt, std::nullopt, h2);
    ASSERT_EQ(down.code, CURLE_OK);
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.body.size(), 2'000'000u);
    EXPECT_EQ(down.body.substr(999, 2), "ab");
    if (!h2) {
        EXPECT_NE(down.headers.find("Transfer-Encoding: chunked"), std::string::npos);
    }
    std::string lowered = down.headers;
    for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lowered.find("content-type: text/event-stream"), std::string::npos);
}

TEST(Server, AbortedStreamArrivesCutNotWhole) {
    Loopback server;
    {
        SCOPED_TRACE("http/1.1: every chunk, then no final chunk");
        Curl curl;
        auto cut = curl.perform(server.url("/stream?n=3&s=1000&abort=1"), std::nullopt, std::nullopt, false);
        EXPECT_NE(cut.code, CURLE_OK);
        EXPECT_EQ(cut.body.size(), 3000u);
        auto next = curl.perform(server.url("/q?after"), std::nullopt, std::nullopt, false);
        ASSERT_EQ(next.code, CURLE_OK);
        EXPECT_EQ(next.body, "after");
    }
    {
        SCOPED_TRACE("http/2: every DATA frame, then a reset instead of the end of the stream");
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        raw_send(fd, h2_open(hpack_request(false, "/stream?n=3&s=1000&abort=1"), true));
        std::size_t data = 0;
        bool ended = false;
        std::string reset_code;
        h2_read_frames(fd, [&](const H2Frame& f) {
            if (f.stream != 1) return false;
            if (f.type == kData) {
                data += f.payload.size();
                ended = ended || (f.flags & 0x1) != 0;
            }
            if (f.type == kRstStream) reset_code = std::string(f.payload);
            return f.type == kRstStream || ended;
        });
        ::close(fd);
        EXPECT_EQ(data, 3000u);
        EXPECT_FALSE(ended);
        EXPECT_EQ(reset_code, std::string("\x00\x00\x00\x02", 4));  // INTERNAL_ERROR
    }
}

TEST_P(ServerBothTransports, HandlerFaultAnswers500) {
    Loopback server;
    Curl curl;
    auto r = curl.perform(server.url("/throw"), std::nullopt, std::nullopt, GetParam());
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 500);
}

TEST_P(ServerBothTransports, GracefulStopLetsAStreamFinish) {
    const bool h2 = GetParam();
    Loopback server;
    // An idle keep-alive connection, which the stop must close.
    int idle = raw_connect(server.port());
    ASSERT_GE(idle, 0);
    raw_send(idle, "GET /q?warm HTTP/1.1\r\nHost: t\r\n\r\n");
    char buf[4096];
    ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);

    std::promise<Reply> streamed;
    std::thread client([&] {
        Curl curl;
        streamed.set_value(curl.perform(server.url("/stream?n=40&s=100&p=20&slow=1"), std::nullopt, std::nullopt, h2));
    });
    for (int i = 0; i < 2000 && server.seen.slow_started.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.seen.slow_started.load(), 1);
    server.server().stop();

    auto reply = streamed.get_future().get();
    client.join();
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.body.size(), 4000u);

    auto rest = raw_read_all(idle);
    ::close(idle);
    EXPECT_TRUE(rest.closed);

    auto result = server.finished();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    int late = raw_connect(server.port());
    if (late >= 0) {
        EXPECT_TRUE(raw_read_all(late).closed);
        ::close(late);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerBothTransports, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "http2" : "http1"; });

TEST(Server, KeepAliveReusesTheConnection) {
    Loopback server;
    Curl curl;
    auto first = curl.perform(server.url("/q?x"));
    auto second = curl.perform(server.url("/echo"), std::string("again"));
    ASSERT_EQ(first.code, CURLE_OK);
    ASSERT_EQ(second.code, CURLE_OK);
    EXPECT_EQ(first.new_connections, 1);
    EXPECT_EQ(second.new_connections, 0);
    EXPECT_EQ(second.body, "again");
    // A body the handler left unread closes the connection after the answer.
    auto ignored = curl.perform(server.url("/ignore"), std::string(200'000, 'z'));
    ASSERT_EQ(ignored.code, CURLE_OK);
    EXPECT_EQ(ignored.body, "ignored");
    auto after = curl.perform(server.url("/q?y"));
    ASSERT_EQ(after.code, CURLE_OK);
    EXPECT_EQ(after.new_connections, 1);
}

// A kept connection gives up its read buffer between answers; the next head, of any size, is
// still read whole, and the request's headers outlive the parser's.
TEST(Server, KeptConnectionsReadEveryHeadSizeInTurn) {
    Loopback server;
    Curl curl;
    const std::size_t head_sizes[] = {20'000, 10, 3'000, 40'000, 600};
    for (std::size_t i = 0; i < std::size(head_sizes); ++i) {
        SCOPED_TRACE(head_sizes[i]);
        const std::string value(head_sizes[i], static_cast<char>('a' + i));
        const std::string body(100 * (i + 1), static_cast<char>('k' + i));
        auto r = curl.perform(server.url("/echo?n=" + std::to_string(i)), body, std::nullopt, false,
                              {"X-Test: " + value});
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.new_connections, i == 0 ? 1 : 0);
        EXPECT_EQ(r.body, body);
        EXPECT_NE(r.headers.find("x-test: " + value + "\r\n"), std::string::npos);
        EXPECT_NE(r.headers.find("x-query: n=" + std::to_string(i) + "\r\n"), std::string::npos);
    }
}

TEST(Server, PipelinedRequestsAnsweredInOrder) {
    Loopback server;
    // The first request is the slowest; answers must still come in request order.
    std::string wire =
        "GET /q?d=60&n=1 HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /q?d=0&n=2 HTTP/1.1\r\nHost: t\r\n\r\n"
        "POST /echo?n=3 HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"
        "GET /q?d=0&n=4 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    auto r = raw_exchange(server.port(), wire);
    EXPECT_TRUE(r.closed);
    auto p1 = r.received.find("d=60&n=1");
    auto p2 = r.received.find("d=0&n=2");
    auto p3 = r.received.find("x-query: n=3");
    auto p4 = r.received.find("d=0&n=4");
    ASSERT_NE(p1, std::string::npos);
    ASSERT_NE(p2, std::string::npos);
    ASSERT_NE(p3, std::string::npos);
    ASSERT_NE(p4, std::string::npos);
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, p3);
    EXPECT_LT(p3, p4);
}

TEST(Server, BadInputIsRefusedAndTheServerKeepsServing) {
    Loopback server;
    struct Case {
        const char* name;
        std::string wire;
        const char* status_line;  // expected start of the reply, or nullptr when none is due
    };
    std::string huge = "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
    std::vector<Case> cases = {
        {"garbage", std::string("\x01\x02\xff garbage\r\n\r\n"), "HTTP/1.1 400"},
        {"bad request line", "GET\r\n\r\n", "HTTP/1.1 400"},
        {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400"},
        {"bad chunk", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
        {"1 MiB header line", huge, "HTTP/1.1 431"},
        {"cut head", "GET /q HTT", nullptr},
        // HTTP/2 preface followed by bytes that are no frame: GOAWAY and close, no HTTP/1 reply.
        {"bad HTTP/2 frames", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xff'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = raw_exchange(server.port(), c.wire, true);
        EXPECT_TRUE(r.closed);
        if (c.status_line) EXPECT_EQ(r.received.substr(0, 12), c.status_line) << r.received.substr(0, 200);
        if (!c.status_line && std::string_view(c.name) == "cut head") {
            EXPECT_EQ(r.received, "");
        } else if (!c.status_line) {
            EXPECT_EQ(r.received.find("HTTP/1.1"), std::string::npos);  // SETTINGS and GOAWAY only
        }
    }
    EXPECT_EQ(server.seen.body_malformed.load(), 1);
    Curl curl;
    auto after = curl.perform(server.url("/q?alive"));
    ASSERT_EQ(after.code, CURLE_OK);
    EXPECT_EQ(after.body, "alive");
}

// A connection closed after an answer while request bytes are still coming must not be reset: the
// client is still sending, and a reset would cost it the answer it was sent.
TEST(Server, ClientStillSendingAfterTheAnswerIsNotReset) {
    Loopback server;
    struct Case {
        const char* name;
        std::string first;  // sent before the answer is read
        const char* status_line;
    };
    const std::vector<Case> cases = {
        {"body the handler left unread",
         "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n\r\n" + std::string(1000, 'z'),
         "HTTP/1.1 200"},
        {"head over the limit", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a'), "HTTP/1.1 431"},
        {"bad header", "POST /echo HTTP/1.1\r\nNo colon here\r\nContent-Length: 3000000\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        raw_send(fd, c.first);
        auto answer = raw_read_all(fd);  // the server ends its side after the answer
        EXPECT_TRUE(answer.closed);
        EXPECT_EQ(answer.received.substr(0, 12), c.status_line) << answer.received.substr(0, 200);
        // The rest, in pieces: a reset would fail a send once it arrives.
        const std::string piece(4096, 'y');
        std::size_t sent = 0;
        for (int i = 0; i < 500; ++i) {
            auto n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(sent, 500 * piece.size()) << "errno " << errno;
        ::shutdown(fd, SHUT_WR);
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "errno " << errno;
        ::close(fd);
    }
    Curl curl;
    for (int i = 0; i < 5; ++i) {
        auto ignored = curl.perform(server.url("/ignore"), std::string(1'000'000, 'z'));
        ASSERT_EQ(ignored.code, CURLE_OK) << i;
        EXPECT_EQ(ignored.body, "ignored");
    }
}

TEST(Server, ConnectionClosedMidBodyReachesTheHandler) {
    Loopback server;
    auto r = raw_exchange(server.port(), "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc", true);
    EXPECT_TRUE(r.closed);
    for (int i = 0; i < 2000 && server.seen.body_closed.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.seen.body_closed.load(), 1);
    Curl curl;
    EXPECT_EQ(curl.perform(server.url("/q?still")).body, "still");
}

TEST(Server, IdleConnectionsAreClosed) {
    ServerOptions options;
    options.idle_timeout = std::chrono::milliseconds(200);
    Loopback server(options);
    // Nothing sent at all, and a keep-alive connection left idle after one answer.
    int silent = raw_connect(server.port());
    ASSERT_GE(silent, 0);
    auto r = raw_read_all(silent);
    ::close(silent);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.received, "");

    int kept = raw_connect(server.port());
    ASSERT_GE(kept, 0);
    raw_send(kept, "GET /q?once HTTP/1.1\r\nHost: t\r\n\r\n");
    auto k = raw_read_all(kept);
    ::close(kept);
    EXPECT_TRUE(k.closed);
    EXPECT_NE(k.received.find("\r\n\r\nonce"), std::string::npos);
}

TEST(Server, AbandonEndsRunningStreams) {
    Loopback server;
    std::promise<Reply> streamed;
    std::thread client([&] {
        Curl curl;
        streamed.set_value(curl.perform(server.url("/stream?n=100000&s=100&p=10&slow=1")));
    });
    for (int i = 0; i < 2000 && server.seen.slow_started.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.server().stop();
    server.server().abandon();
    auto reply = streamed.get_future().get();
    client.join();
    EXPECT_NE(reply.code, CURLE_OK);
    auto result = server.finished();
    ASSERT_TRUE(result.has_value());
}

TEST(Server, BindFailures) {
    asio::io_context ctx;
    auto taken = Server::bind(ctx.get_executor(), "127.0.0.1", 0, {});
    ASSERT_TRUE(taken.has_value());
    auto again = Server::bind(ctx.get_executor(), "127.0.0.1", taken->port(), {});
    ASSERT_FALSE(again.has_value());
    EXPECT_FALSE(again.error().empty());
    auto nowhere = Server::bind(ctx.get_executor(), "no-such-host.invalid", 0, {});
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error(), "could not resolve to any address");
    taken->close();
}

}  // namespace

namespace {

TEST(Server, Http2HeaderListsAreBoundedAsTheyAreDecoded) {
    Loopback server;
    struct Case {
        const char* name;
        std::string fields;
    };
    // A dynamic-table entry referenced by one byte each: a few KiB on the wire, far more decoded.
    auto repeated = [](std::string_view value, int times) {
        return hpack_literal("x-rep", value, true) + std::string(static_cast<std::size_t>(times), '\xbe');
    };
    std::string distinct;
    for (int i = 0; i < 5000; ++i) distinct += hpack_literal("x-" + std::to_string(i), "v", false);
    std::vector<Case> cases = {
        {"one large entry referenced many times", repeated(std::string(4000, 'v'), 30'000)},  // ~120 MB decoded
        {"many small indexed fields", repeated("b", 30'000)},
        {"many distinct fields", distinct},
    };
    const long before = peak_rss_kib();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        raw_send(fd, h2_open(hpack_request(false, "/q?ran") + c.fields, true));
        auto answer = h2_read_answer(fd);
        EXPECT_TRUE(answer == "431" || answer == "reset") << answer;
        ::close(fd);
    }
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB more at the peak";
    // A list within the limit is still served.
    int fd = raw_connect(server.port());
    ASSERT_GE(fd, 0);
    raw_send(fd, h2_open(hpack_request(false, "/q") + repeated("b", 100), true));
    EXPECT_EQ(h2_read_answer(fd), "200");
    ::close(fd);
}

TEST(Server, Http2BodyCutByAResetIsNeverWhole) {
    struct Case {
        const char* name;
        std::string after_headers;  // DATA (and RST_STREAM) frames sent with the head in one write
        bool whole;
    };
    std::vector<Case> cases = {
        {"ended then reset", h2_frame(kData, kEndStream, 1, "{\"model\": \"normal\"}") + h2_reset(1), false},
        {"reset mid body", h2_frame(kData, 0, 1, "{\"model\": \"nor") + h2_reset(1), false},
        {"ended", h2_frame(kData, kEndStream, 1, "{\"model\": \"normal\"}"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback server;
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        raw_send(fd, h2_open(hpack_request(true, "/count"), false) + c.after_headers);
        if (c.whole) {
            EXPECT_EQ(h2_read_answer(fd), "200");
            EXPECT_EQ(server.seen.whole_bodies.load(), 1);
        } else {
            // The handler reads the body at once; what it may not see is a complete one.
            EXPECT_TRUE(reaches(server.seen.body_closed, 1));
            EXPECT_EQ(server.seen.whole_bodies.load(), 0);
        }
        ::close(fd);
    }
}

// Many streams opened at once on one connection, their handlers finishing in any order (some
// at once, some after a wait, some streaming): each stream gets its own whole answer. A DATA
// frame carries at most one of the producer's writes, however fast they come, and a streamed
// body ends on an empty frame (libcurl 7.88 can stall on an end that arrives otherwise).
TEST(Server, Http2StreamsOnOneConnectionEachGetTheirWholeAnswer) {
    struct Kind {
        const char* name;
        std::string (*path)(std::size_t i);
        std::string (*body)(std::size_t i);
        bool streamed = false;  // every non-empty DATA frame is one write of 1 + i bytes; an empty one ends
    };
    const std::vector<Kind> kinds = {
        {"answered at once", [](std::size_t i) { return "/q?i=" + std::to_string(i); },
         [](std::size_t i) { return "i=" + std::to_string(i); }},
        {"answered after a wait",
         [](std::size_t i) { return "/q?d=" + std::to_string(i % 7) + "&i=" + std::to_string(i); },
         [](std::size_t i) { return "d=" + std::to_string(i % 7) + "&i=" + std::to_string(i); }},
        {"streamed",
         [](std::size_t i) { return "/stream?n=4&s=" + std::to_string(1 + i) + "&p=" + std::to_string(i / 3 % 3); },
         [](std::size_t i) {
             std::string out;
             for (char ch : {'a', 'b', 'c', 'd'}) out += std::string(1 + i, ch);
             return out;
         },
         true},
    };
    constexpr std::size_t streams = 96;
    Loopback server;
    int fd = raw_connect(server.port());
    ASSERT_GE(fd, 0);
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(kSettings, 0, 0, "");
    for (std::size_t i = 0; i < streams; ++i)
        out += h2_frame(kHeaders, kEndHeaders | kEndStream, static_cast<std::uint32_t>(2 * i + 1),
                        hpack_request(false, kinds[i % kinds.size()].path(i)));
    raw_send(fd, out);
    struct Answer {
        std::string status;
        std::string body;
        bool ended = false;
        bool reset = false;
        std::vector<std::size_t> frames;  // non-empty DATA frame sizes
        std::size_t last_frame = 0;       // the size of the frame that ended the stream
    };
    std::map<std::uint32_t, Answer> answers;
    std::size_t finished = 0;
    h2_read_frames(fd, [&](const H2Frame& f) {
        if (f.stream == 0) return false;
        auto& a = answers[f.stream];
        if (f.type == kHeaders) a.status = f.status;
        if (f.type == kData) a.body += f.payload;
        if (f.type == kData && !f.payload.empty()) a.frames.push_back(f.payload.size());
        if (f.type == kRstStream) a.reset = true;
        bool ends = f.type == kRstStream || ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream));
        if (ends && !a.ended) {
            a.last_frame = f.payload.size();
            a.ended = true;
            ++finished;
        }
        return finished == streams;
    });
    ::close(fd);
    for (std::size_t i = 0; i < streams; ++i) {
        const auto& kind = kinds[i % kinds.size()];
        SCOPED_TRACE(std::string(kind.name) + ", stream " + std::to_string(2 * i + 1));
        const auto& a = answers[static_cast<std::uint32_t>(2 * i + 1)];
        EXPECT_TRUE(a.ended && !a.reset);
        EXPECT_EQ(a.status, "200");
        EXPECT_EQ(a.body, kind.body(i));
        if (kind.streamed) {
            EXPECT_EQ(a.frames, std::vector<std::size_t>(4, 1 + i));
            EXPECT_EQ(a.last_frame, 0u);
        }
    }
}

// A client that leaves while its handler waits drops the handler: its coroutine unwinds at the
// wait, with whatever it holds.
TEST(Server, AClientThatLeavesDropsItsHandler) {
    struct Case {
        const char* name;
        bool h2;
        bool with_body;
    };
    std::vector<Case> cases = {
        {"HTTP/1.1 close", false, false},
        {"HTTP/1.1 close after a body", false, true},
        {"HTTP/2 reset", true, false},
        {"HTTP/2 reset after a body", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback server;
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        if (c.h2) {
            raw_send(fd, h2_open(hpack_request(c.with_body, "/hold"), !c.with_body) +
                             (c.with_body ? h2_frame(kData, kEndStream, 1, "body") : ""));
        } else {
            raw_send(fd, c.with_body ? "POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"
                                     : "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
        }
        ASSERT_TRUE(reaches(server.seen.held, 1));
        EXPECT_EQ(server.seen.dropped.load(), 0);
        if (c.h2) {
            raw_send(fd, h2_reset(1));  // the connection stays; only the stream goes
            EXPECT_TRUE(reaches(server.seen.dropped, 1));
            ::close(fd);
        } else {
            ::close(fd);
            EXPECT_TRUE(reaches(server.seen.dropped, 1));
        }
    }
}

// One request's bytes and every byte the server answers before it closes the connection.
struct WireCase {
    const char* name;
    std::string request;
    std::string expected;
};

void expect_exchanges_on_the_wire(const std::vector<WireCase>& cases) {
    Loopback server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = raw_exchange(server.port(), c.request);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.received, c.expected);
    }
}

// A streamed HTTP/1.1 body is framed chunk by chunk (lowercase hex sizes, the last chunk at
// the end); an HTTP/1.0 client gets the raw bytes and the close.
TEST(Server, Http1StreamedBodiesOnTheWire) {
    using Case = WireCase;
    const std::string a300(300, 'a'), b300(300, 'b'), c300(300, 'c');
    const std::vector<Case> cases = {
        {"chunked", "GET /stream?n=3&s=300 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "12c\r\n" +
             a300 + "\r\n12c\r\n" + b300 + "\r\n12c\r\n" + c300 + "\r\n0\r\n\r\n"},
        {"chunked, then the next request on the connection",
         "GET /stream?n=2&s=1 HTTP/1.1\r\nHost: t\r\n\r\nGET /stream?n=1&s=17 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "11\r\n" +
             std::string(17, 'a') + "\r\n0\r\n\r\n"},
        {"HTTP/1.0", "GET /stream?n=2&s=3 HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\naaabbb"},
        // Each chunk finds the writer idle and is above the high water mark: the producer waits
        // until the bytes left, however they were sent.
        {"paced chunks above the high water mark",
         "GET /stream?n=2&s=100000&p=20 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "186a0\r\n" +
             std::string(100000, 'a') + "\r\n186a0\r\n" + std::string(100000, 'b') + "\r\n0\r\n\r\n"},
    };
    expect_exchanges_on_the_wire(cases);
}

// Paced streams on many connections of the runtime's shards at once: a shard's turn sends what
// it queued for all of them together, and each connection still gets every chunk as it is
// written (not when its stream ends), in order.
TEST(Server, Http1StreamsOnShardsEachGetTheirChunksAsWritten) {
    const std::string request =
        "GET /stream?n=3&s=5&p=400&aligned=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    const std::string first = head + "5\r\naaaaa\r\n";
    const std::string whole = first + "5\r\nbbbbb\r\n5\r\nccccc\r\n0\r\n\r\n";
    struct Seen {
        RawResult result;
        std::chrono::steady_clock::duration to_first{};
    };
    const auto exchange = [&](std::uint16_t port) {
        Seen seen;
        const int fd = raw_connect(port);
        if (fd < 0) return seen;
        const auto start = std::chrono::steady_clock::now();
        raw_send(fd, request);
        char buf[4096];
        bool first_seen = false;
        for (;;) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                seen.result.closed = true;
                break;
            }
            seen.result.received.append(buf, static_cast<std::size_t>(n));
            if (!first_seen && seen.result.received.size() >= first.size()) {
                first_seen = true;
                seen.to_first = std::chrono::steady_clock::now() - start;
            }
        }
        ::close(fd);
        return seen;
    };
    for (const unsigned count : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(count) + " shards");
        ShardLoopback server(count);
        std::vector<std::future<Seen>> clients;
        for (int i = 0; i < 16; ++i)
            clients.push_back(std::async(std::launch::async, [&] { return exchange(server.port()); }));
        for (auto& client : clients) {
            const Seen seen = client.get();
            EXPECT_TRUE(seen.result.closed);
            EXPECT_EQ(seen.result.received, whole);
            // The first chunk comes well before the next is written (at most 400 ms after it),
            // let alone the end.
            EXPECT_LT(seen.to_first, std::chrono::milliseconds(700));
        }
    }
}

// A client that reads nothing for a while: the socket stops taking bytes, the rest waits in the
// writer, and once the client reads, the whole body arrives as framed, followed by the answer to
// the next request on the connection.
TEST(Server, Http1StreamToAClientThatReadsLateArrivesWhole) {
    Loopback server;
    const int fd = raw_connect(server.port());
    ASSERT_GE(fd, 0);
    const int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    constexpr std::size_t kChunks = 128;
    constexpr std::size_t kSize = 64 * 1024;
    raw_send(fd, "GET /stream?n=" + std::to_string(kChunks) + "&s=" + std::to_string(kSize) +
                     " HTTP/1.1\r\nHost: t\r\n\r\nGET /stream?n=1&s=3 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const RawResult r = raw_read_all(fd);
    ::close(fd);
    std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t i = 0; i < kChunks; ++i) expected += "10000\r\n" + std::string(kSize, static_cast<char>('a' + i % 26)) + "\r\n";
    expected +=
        "0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n3\r\naaa\r\n0\r\n\r\n";
    EXPECT_TRUE(r.closed);
    ASSERT_EQ(r.received.size(), expected.size());
    EXPECT_TRUE(r.received == expected);
}

// A streamed answer's head and first chunk leave as soon as the first chunk is written, not
// when the producer's turn ends (an answer that came whole is relayed frame by frame in one turn).
TEST(Server, Http1FirstChunkLeavesBeforeTheTurnEnds) {
    ShardLoopback server(1);
    const int fd = raw_connect(server.port());
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    raw_send(fd, "GET /busy?ms=500 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::string received;
    std::optional<std::chrono::steady_clock::duration> to_first;
    char buf[4096];
    for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
        if (!to_first && received.find("5\r\nfirst\r\n") != std::string::npos)
            to_first = std::chrono::steady_clock::now() - start;
    }
    ::close(fd);
    EXPECT_TRUE(received.ends_with("5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n")) << received;
    ASSERT_TRUE(to_first.has_value());
    EXPECT_LT(*to_first, std::chrono::milliseconds(250));
}

// The answer's head on the wire: the status line, the route's headers in order with a repeated
// name kept together at its first place and values trimmed, the transport's own framing after
// them, then the body, for each way a request can ask (keep-alive or close, HTTP/1.0, HEAD).
TEST(Server, Http1AnswerHeadsOnTheWire) {
    const std::string close = "GET /q?end HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const std::string closed_end =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nend";
    const std::string fields = "X-A: 1\r\nx-a: 2\r\nX-A: 3\r\nx-b: padded\r\nx-empty: \r\nx-c: last\r\n";
    std::string many_fields;  // 40 pairs under x-m0..x-m4 in turn, each name's kept together
    for (int name = 0; name < 5; ++name)
        for (int i = name; i < 40; i += 5) many_fields += "x-m" + std::to_string(name) + ": " + std::to_string(i) + "\r\n";
    using Case = WireCase;
    const std::vector<Case> cases = {
        {"kept alive, then closed", "GET /answer HTTP/1.1\r\nHost: t\r\n\r\n" + close,
         "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 5\r\n\r\nhello" + closed_end},
        {"closed", "GET /answer?s=404 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\n" + fields + "Connection: close\r\nContent-Length: 5\r\n\r\nhello"},
        {"many pairs", "GET /answer?many=40 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + fields + many_fields + "Connection: close\r\nContent-Length: 5\r\n\r\nhello"},
        {"HTTP/1.0 kept alive, then closed",
         "GET /answer?s=201 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /answer?e=1 HTTP/1.0\r\n\r\n",
         "HTTP/1.0 201 Created\r\n" + fields + "Connection: keep-alive\r\nContent-Length: 5\r\n\r\nhello" +
             "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 0\r\n\r\n"},
        {"HEAD", "HEAD /answer HTTP/1.1\r\nHost: t\r\n\r\n" + close,
         "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 5\r\n\r\n" + closed_end},
        {"HEAD of a stream", "HEAD /answer?stream=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + fields + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
        {"stream", "GET /answer?stream=1&s=299 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 299 <unknown-status>\r\n" + fields +
             "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\naaaaa\r\n0\r\n\r\n"},
        // A status that carries no body goes without one and without its framing, whatever the
        // handler gave, streamed or not; the connection stays open for the next request.
        {"no content", "GET /answer?s=204&e=1 HTTP/1.1\r\nHost: t\r\n\r\n" + close,
         "HTTP/1.1 204 No Content\r\n" + fields + "\r\n" + closed_end},
        {"not modified with a body", "GET /answer?s=304 HTTP/1.1\r\nHost: t\r\n\r\n" + close,
         "HTTP/1.1 304 Not Modified\r\n" + fields + "\r\n" + closed_end},
        {"no content streamed", "GET /answer?s=204&stream=1 HTTP/1.1\r\nHost: t\r\n\r\n" + close,
         "HTTP/1.1 204 No Content\r\n" + fields + "\r\n" + closed_end},
        // Likewise a value too long for one field.
        {"a value over 64 KiB", "GET /answer?big=1 HTTP/1.1\r\nHost: t\r\n\r\n", ""},
    };
    expect_exchanges_on_the_wire(cases);
}

// A client that takes nothing holds its producer back until the io timeout ends the stream:
// what the producer gets to write stays near what the socket buffers hold, or, with the
// peer's window shut, near the high water mark; far below the body either way.
TEST(Server, ProducersWaitForAClientThatTakesNothing) {
    constexpr std::size_t total = 200u << 20;
    const std::string target = "/stream?n=" + std::to_string(total / 1000) + "&s=1000";
    const std::string zero_window("\x00\x04\x00\x00\x00\x00", 6);
    const std::string huge_window("\x00\x04\x7f\xff\xff\xff", 6);
    const std::string open_connection_window = h2_frame(8, 0, 0, std::string("\x7f\xfe\xff\xff", 4));
    struct Case {
        const char* name;
        std::string wire;
        std::size_t bound;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1, socket never read", "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n", std::size_t{64} << 20},
        {"HTTP/2, socket never read", h2_open(hpack_request(false, target), true, huge_window) + open_connection_window,
         std::size_t{64} << 20},
        {"HTTP/2, window held at zero", h2_open(hpack_request(false, target), true, zero_window), std::size_t{1} << 20},
    };
    ServerOptions options;
    options.io_timeout = std::chrono::milliseconds(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback server(options);
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        raw_send(fd, c.wire);
        EXPECT_TRUE(reaches(server.seen.streams_ended, 1));
        EXPECT_LT(server.seen.streamed.load(), c.bound);
        ::close(fd);
    }
}

// Pipelined requests are not mistaken for a departure, and still answered in order.
TEST(Server, PipelinedBytesWhileAHandlerWaitsAreKept) {
    Loopback server;
    int fd = raw_connect(server.port());
    ASSERT_GE(fd, 0);
    raw_send(fd, "GET /q?d=200&n=1 HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the first handler start waiting
    raw_send(fd, "GET /q?n=2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto r = raw_read_all(fd);
    ::close(fd);
    auto p1 = r.received.find("d=200&n=1");
    auto p2 = r.received.find("\r\n\r\nn=2");
    ASSERT_NE(p1, std::string::npos) << r.received;
    ASSERT_NE(p2, std::string::npos) << r.received;
    EXPECT_LT(p1, p2);
}

}  // namespace

namespace {

// One answer, then the connection closes: nothing after the head is read as another request.
TEST(Server, AmbiguousHttp1HeadsAreRefusedAndClosed) {
    Loopback server;
    struct Case {
        const char* name;
        std::string wire;
        const char* status_line;
    };
    const std::string smuggled = "0\r\n\r\nGET /q?smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
    std::vector<Case> cases = {
        {"chunked, identity",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled, "HTTP/1.1 400"},
        {"chunked twice",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
             smuggled,
         "HTTP/1.1 400"},
        {"chunked, then gzip in a second field",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
         "HTTP/1.1 400"},
        {"xchunked with a length",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\nContent-Length: 4\r\n\r\nbody",
         "HTTP/1.1 400"},
        {"gzip with a length",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nbody", "HTTP/1.1 400"},
        {"gzip alone", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nbody", "HTTP/1.1 400"},
        {"no Host", "GET /q?x HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"two Hosts", "GET /q?x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
        {"length over the body limit", "POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 68719476736\r\n\r\nxx",
         "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = raw_exchange(server.port(), c.wire);  // no half close: the server must end it
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.received.substr(0, 12), c.status_line) << r.received.substr(0, 200);
        std::size_t answers = 0;
        for (auto at = r.received.find("HTTP/1."); at != std::string::npos; at = r.received.find("HTTP/1.", at + 1))
            ++answers;
        EXPECT_EQ(answers, 1u);
    }
    // Sound heads still pass: an HTTP/1.0 request needs no Host, chunked may follow another coding.
    auto old = raw_exchange(server.port(), "GET /q?old HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.received.substr(0, 12), "HTTP/1.0 200");
    auto chunked = raw_exchange(
        server.port(),
        "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nbody\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.received.substr(0, 12), "HTTP/1.1 200");
}

}  // namespace

namespace {

TEST(Server, Http2StallsAreCutAfterTheIoTimeout) {
    ServerOptions options;
    options.io_timeout = std::chrono::milliseconds(300);
    const std::string zero_window("\x00\x04\x00\x00\x00\x00", 6);
    const std::string huge_window("\x00\x04\x7f\xff\xff\xff", 6);
    const std::string open_connection_window = h2_frame(8, 0, 0, std::string("\x7f\xfe\xff\xff", 4));  // WINDOW_UPDATE
    {
        SCOPED_TRACE("a body that never arrives");
        Loopback server(options);
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        raw_send(fd, h2_open(hpack_request(true, "/count"), false));
        // The handler answers the stalled read; the reset follows the answer.
        EXPECT_EQ(h2_read_answer(fd), "408");
        ::close(fd);
    }
    {
        SCOPED_TRACE("a window held at zero");
        Loopback server(options);
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        raw_send(fd, h2_open(hpack_request(false, "/stream?n=10&s=100"), true, zero_window));
        EXPECT_EQ(h2_read_answer(fd, true), "reset");
        ::close(fd);
    }
    {
        SCOPED_TRACE("a socket never read");
        Loopback server(options);
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        const std::size_t total = 200u << 20;
        raw_send(fd, h2_open(hpack_request(false, "/stream?n=" + std::to_string(total / 1000) + "&s=1000"), true,
                             huge_window) +
                         open_connection_window);
        // Not reading lets the socket fill; the server gives up on it well within this pause.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        auto rest = raw_read_all(fd);
        ::close(fd);
        EXPECT_TRUE(rest.closed);
        EXPECT_LT(rest.received.size(), total);
    }
}

}  // namespace

namespace {

// Sends a body of `length` bytes one byte every 100 ms after the head, until it is all sent or the server closes.
std::string trickle(std::uint16_t port, std::size_t length) {
    int fd = raw_connect(port);
    if (fd < 0) return {};
    raw_send(fd, "POST /count HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
                     "\r\n\r\n");
    std::string early;
    char buf[4096];
    for (std::size_t i = 0; i < length; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);  // answered (or closed) already: stop
        if (n > 0) early.append(buf, static_cast<std::size_t>(n));
        if (n >= 0) break;
        if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
    }
    auto r = raw_read_all(fd);
    ::close(fd);
    return early + r.received;
}

TEST(Server, Http1BodyReadsFollowProgress) {
    {
        SCOPED_TRACE("a read returns what has arrived");

        Loopback server;
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        raw_send(fd, "POST /first HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nabc");
        char buf[4096];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        ::close(fd);
        ASSERT_GT(n, 0);
        EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("\r\n\r\n3"), std::string::npos);
    }
    {
        SCOPED_TRACE("a slow body that keeps coming is not cut");
        ServerOptions options;
        options.io_timeout = std::chrono::milliseconds(2000);  // far above the 100 ms between bytes
        Loopback server(options);
        auto reply = trickle(server.port(), 30);
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
        EXPECT_NE(reply.find("\r\n\r\n30"), std::string::npos);
    }
    {
        SCOPED_TRACE("the whole body is bounded");
        ServerOptions options;
        options.body_timeout = std::chrono::milliseconds(1000);  // the trickle would take 20 s
        Loopback server(options);
        auto reply = trickle(server.port(), 200);
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 408");
        EXPECT_EQ(server.seen.whole_bodies.load(), 0);
    }
}

// Every head and body reads the same whether its bytes come at once (parsed from what the
// buffer holds) or one by one (each read from the socket): the same answers, byte for byte.
TEST(Server, Http1RequestsReadTheSameWholeOrInPieces) {
    ServerOptions options;
    options.max_header_bytes = 1024;
    Loopback server(options);
    struct Case {
        const char* name;
        std::string wire;   // the last request asks to close, or the client half-closes (`eof`)
        const char* expect;  // the start of what is received ("" for nothing at all)
        bool eof = false;
    };
    const std::string close = "Connection: close\r\n\r\n";
    const std::vector<Case> cases = {
        {"get", "GET /q?a HTTP/1.1\r\nHost: t\r\n" + close, "HTTP/1.1 200"},
        {"padded and repeated fields",
         "GET /echo HTTP/1.1\r\nHost: t\r\nX-Test: \t v1 \r\nx-test: v2\r\n" + close, "HTTP/1.1 200"},
        {"length body", "POST /echo?l HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n" + close + "hello",
         "HTTP/1.1 200"},
        {"chunked body",
         "POST /echo?c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n" + close +
             "4;ext=1\r\nwxyz\r\n1\r\n!\r\n0\r\nTrailer: t\r\n\r\n",
         "HTTP/1.1 200"},
        {"continue", "POST /echo?e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n" + close + "xyz",
         "HTTP/1.1 100"},
        {"pipelined",
         "POST /echo?1 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab"
         "GET /q?2 HTTP/1.1\r\nHost: t\r\n\r\nGET /q?3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
         "GET /q?4 HTTP/1.0\r\n\r\n",
         "HTTP/1.1 200"},
        {"bad field", "GET / HTTP/1.1\r\nHost: t\r\nNo colon\r\n\r\n", "HTTP/1.1 400", true},
        {"bad chunk", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400",
         true},
        // Beast would wait for the CR of a size line ended by a bare LF: answered at once, the
        // client still connected and waiting.
        {"chunk size ended by a bare LF",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello", "HTTP/1.1 400"},
        {"a later chunk size ended by a bare LF",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\nxy", "HTTP/1.1 400"},
        {"head over the limit", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431", true},
        {"head cut by the end", "GET /q HTTP/1.1\r\nHost: t\r\n", "", true},
    };
    const auto send_in_pieces = [&](std::string_view wire, std::size_t piece, bool eof) {
        int fd = raw_connect(server.port());
        if (fd < 0) return RawResult{};
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (std::size_t at = 0; at < wire.size(); at += piece) {
            raw_send(fd, wire.substr(at, piece));
            if (piece < wire.size()) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        if (eof) ::shutdown(fd, SHUT_WR);
        auto r = raw_read_all(fd);
        ::close(fd);
        return r;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal closes with the client's bytes perhaps unread, and the reset that follows may
        // swallow it: what arrived of it must be it. Every other answer matches byte for byte.
        const std::string_view expect = c.expect;
        const bool refused = expect.starts_with("HTTP/1.1 4");
        const RawResult whole = send_in_pieces(c.wire, c.wire.size(), c.eof);
        EXPECT_TRUE(whole.closed);
        if (!refused || !whole.received.empty())
            EXPECT_EQ(whole.received.substr(0, 12), expect) << whole.received.substr(0, 200);
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.wire.size() / 2 + 1}) {
            SCOPED_TRACE(piece);
            const RawResult pieces = send_in_pieces(c.wire, piece, c.eof);
            EXPECT_TRUE(pieces.closed);
            if (!refused) {
                EXPECT_EQ(pieces.received, whole.received);
            } else if (!pieces.received.empty()) {
                EXPECT_EQ(pieces.received.substr(0, 12), expect);
            }
        }
    }
}

// The head deadline counts from each head's own start: a kept connection is closed
// `idle_timeout` after its last answer, never earlier for an earlier head's deadline, and a head
// that trickles in is cut at its deadline.
TEST(Server, Http1HeadDeadlinesAreNeverEarly) {
    using Clock = std::chrono::steady_clock;
    ServerOptions options;
    options.idle_timeout = std::chrono::milliseconds(300);
    Loopback server(options);
    const auto read_answer = [](int fd, std::string_view ends_with) {
        std::string got;
        char buf[4096];
        while (got.size() < ends_with.size() || !got.ends_with(ends_with)) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    };
    {
        SCOPED_TRACE("kept connection");
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        raw_send(fd, "GET /q?one HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(read_answer(fd, "one"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto second = Clock::now();
        raw_send(fd, "GET /q?two HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(read_answer(fd, "two"));
        const auto r = raw_read_all(fd);
        const auto closed = Clock::now();
        ::close(fd);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.received, "");
        EXPECT_GE(closed - second, options.idle_timeout);
        EXPECT_LT(closed - second, std::chrono::seconds(5));
    }
    {
        SCOPED_TRACE("trickled head");
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        const auto start = Clock::now();
        const std::string head = "GET /q?slow HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(100, 's');
        std::optional<Clock::time_point> cut;
        for (char c : head) {
            char probe;
            const auto seen = ::send(fd, &c, 1, MSG_NOSIGNAL) == 1 ? ::recv(fd, &probe, 1, MSG_DONTWAIT) : 0;
            if (seen == 0 || (seen < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                cut = Clock::now();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
        ASSERT_TRUE(cut.has_value());
        EXPECT_GE(*cut - start, options.idle_timeout);
    }
}

}  // namespace

namespace {

enum : std::uint8_t { kGoAway = 7, kWindowUpdate = 8 };

std::uint32_t be32(std::string_view bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) v = (v << 8) | std::uint8_t(bytes[i]);
    return v;
}

// What one stream got: its :status, its body, whether it ended (END_STREAM) and its reset code,
// the connection's WINDOW_UPDATE increments meanwhile, and whether a GOAWAY came.
struct H2Stream {
    std::string status;
    std::string body;
    bool ended = false;
    std::optional<std::uint32_t> reset;
    std::uint64_t window_back = 0;
    std::size_t data_frames = 0;
    bool goaway = false;
    std::vector<std::uint32_t> other_resets;  // streams other than `id` reset meanwhile
};

// Reads frames until `done` holds for what stream `id` got, or the connection ends. `ack` sends
// the SETTINGS acknowledgement a well-behaved client sends.
H2Stream h2_collect(int fd, std::uint32_t id, const std::function<bool(const H2Stream&)>& done, bool ack = false) {
    H2Stream got;
    h2_read_frames(fd, [&](const H2Frame& f) {
        if (f.stream == 0) {
            if (f.type == kWindowUpdate) got.window_back += be32(f.payload) & 0x7fffffffu;
            if (f.type == kGoAway) got.goaway = true;
            if (ack && f.type == kSettings && !(f.flags & 0x1)) raw_send(fd, h2_frame(kSettings, 0x1, 0, ""));
        } else if (f.stream == id) {
            if (f.type == kHeaders && !f.status.empty()) got.status = f.status;
            if (f.type == kData) {
                got.body += f.payload;
                ++got.data_frames;
            }
            if ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream)) got.ended = true;
            if (f.type == kRstStream) got.reset = be32(f.payload);
        } else if (f.type == kRstStream) {
            got.other_resets.push_back(f.stream);
        }
        return done(got);
    });
    return got;
}

bool answered(const H2Stream& s) { return s.ended || s.reset.has_value(); }

std::string h2_data(std::uint32_t stream, std::size_t bytes, bool end) {
    std::string out;
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, 16384);
        left -= n;
        out += h2_frame(kData, left == 0 && end ? kEndStream : 0, stream, std::string(n, 'u'));
    }
    return out;
}

// An answer given while the client still uploads: the rest of the body is read and dropped, so
// a client that sends its whole body before it reads gets the answer, and one that stops sending
// gets RST_STREAM(NO_ERROR) after the lingering time. Either way the bytes nobody read give the
// connection's window back: the next upload on the connection goes through. Without that the
// client waits for a window that never opens.
TEST(Server, Http2AnswersBeforeTheBodyEndsFreeTheWindow) {
    struct Case {
        const char* name;
        std::size_t rest;  // body bytes the client sends after the answer (then it ends the body)
        bool reset;
    };
    const std::vector<Case> cases = {
        {"the client sends the rest of its body", 60000, false},
        {"the client sends no more", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback server;
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        // The connection's whole initial window, none of it read by the handler.
        raw_send(fd, h2_open(hpack_request(true, "/ignore"), false) + h2_data(1, 65535, false));
        auto first = h2_collect(fd, 1, [](const H2Stream& s) { return s.ended && s.window_back >= 65535; });
        EXPECT_EQ(first.status, "200");
        EXPECT_EQ(first.body, "ignored");
        EXPECT_GE(first.window_back, 65535u);
        if (c.rest > 0) raw_send(fd, h2_data(1, c.rest, true));
        // The next stream on the connection, sent once the first has ended one way or the other.
        if (c.reset) {
            first = h2_collect(fd, 1, [](const H2Stream& s) { return s.reset.has_value(); });
            EXPECT_EQ(first.reset, std::optional<std::uint32_t>(0));  // NO_ERROR
        }
        raw_send(fd, h2_frame(kHeaders, kEndHeaders, 3, hpack_request(true, "/count")) + h2_data(3, 60000, true));
        const auto second = h2_collect(fd, 3, answered);
        ::close(fd);
        EXPECT_EQ(second.status, "200");
        EXPECT_EQ(second.body, "60000");
        EXPECT_FALSE(second.reset.has_value());
        if (!c.reset) {
            EXPECT_TRUE(second.other_resets.empty());
        }
    }
}

// 204 and 304 go without a body on HTTP/2 too: the HEADERS frame ends the stream and no DATA
// frame follows, whatever body the handler gave.
TEST(Server, Http2BodilessStatusesEndOnTheirHeaders) {
    for (const std::string target : {"/answer?s=204&e=1", "/answer?s=304", "/answer?s=204&stream=1"}) {
        SCOPED_TRACE(target);
        Loopback server;
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        raw_send(fd, h2_open(hpack_request(false, target), true));
        const auto got = h2_collect(fd, 1, answered);
        ::close(fd);
        EXPECT_EQ(got.status, target.substr(10, 3));
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(got.data_frames, 0u);
        EXPECT_FALSE(got.reset.has_value());
    }
}

// A connection that has served its streams closes at the idle timeout, whether or not its client
// acknowledged the server's SETTINGS, after a plain answer, a stream, or a stream reset at the
// io timeout. The close starts with GOAWAY.
TEST(Server, Http2ConnectionsThatServedCloseAtTheIdleTimeout) {
    using Clock = std::chrono::steady_clock;
    ServerOptions options;
    options.idle_timeout = std::chrono::milliseconds(400);
    options.io_timeout = std::chrono::milliseconds(300);
    Loopback server(options);
    const std::string zero_window("\x00\x04\x00\x00\x00\x00", 6);
    struct Case {
        const char* name;
        std::string target;
        std::string settings;
        bool reset;  // the stream is reset rather than answered whole
    };
    const std::vector<Case> cases = {
        {"a GET", "/q?x", "", false},
        {"a stream", "/stream?n=3&s=10", "", false},
        {"a stream reset at the io timeout", "/stream?n=10&s=100", zero_window, true},
    };
    for (const auto& c : cases) {
        for (const bool ack : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ack ? ", settings acknowledged" : ", never acknowledged"));
            int fd = raw_connect(server.port());
            ASSERT_GE(fd, 0);
            raw_send(fd, h2_open(hpack_request(false, c.target), true, c.settings));
            const auto served = h2_collect(fd, 1, answered, ack);
            const auto end = Clock::now();
            EXPECT_EQ(served.reset.has_value(), c.reset);
            // Then nothing until the close.
            const auto rest = h2_collect(fd, 1, [](const H2Stream&) { return false; });
            const auto closed_after = Clock::now() - end;
            ::close(fd);
            EXPECT_TRUE(served.goaway || rest.goaway);
            EXPECT_GE(closed_after, options.idle_timeout / 2);
            EXPECT_LT(closed_after, std::chrono::seconds(10));  // the read gives up at 20 s
        }
    }
}

// HPACK for an extended CONNECT (or a plain one, without `protocol`), authority "t".
std::string hpack_connect(std::optional<std::string_view> protocol, std::string_view path, std::string_view extra = "") {
    std::string out = hpack_literal(":method", "CONNECT", false);
    if (protocol) {
        out += hpack_literal(":protocol", *protocol, false);
        out += "\x86";                                      // :scheme http
        out += hpack_int(0x00, 4, 4) + hpack_string(path);  // :path
    }
    out += hpack_int(0x00, 4, 1) + hpack_string("t");  // :authority
    return out + std::string(extra);
}

// Only a WebSocket is tunnelled: any other protocol, a plain CONNECT and a CONNECT that declares
// content are refused by the transport without calling the handler (/hold would never answer).
TEST(Server, Http2ConnectOpensOnlyWebSockets) {
    Loopback server;
    struct Case {
        const char* name;
        std::string block;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"websocketx", hpack_connect("websocketx", "/hold"), "501"},
        {"h2c", hpack_connect("h2c", "/hold"), "501"},
        {"connect-udp", hpack_connect("connect-udp", "/hold"), "501"},
        {"plain CONNECT", hpack_connect(std::nullopt, "/hold"), "501"},
        {"websocket with a content-length",
         hpack_connect("websocket", "/hold", hpack_literal("content-length", "0", false)), "400"},
        {"websocket", hpack_connect("websocket", "/q?ws"), "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        raw_send(fd, h2_open(c.block, false));
        const auto got = h2_collect(fd, 1, [](const H2Stream& s) { return !s.status.empty() || s.reset; });
        ::close(fd);
        EXPECT_EQ(got.status, c.answer);
    }
    EXPECT_EQ(server.seen.held.load(), 0);
}

// Sends the request head, then the body one byte every `gap`, until it is all sent or the answer
// comes; what stream 1 (HTTP/2) or the connection (HTTP/1.1) got.
std::string trickle_both(std::uint16_t port, bool h2, const std::string& target, std::size_t length,
                         std::chrono::milliseconds gap) {
    int fd = raw_connect(port);
    if (fd < 0) return "no connection";
    if (h2) {
        raw_send(fd, h2_open(hpack_request(true, target), false));
    } else {
        raw_send(fd, "POST " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(length) + "\r\n\r\n");
    }
    std::string early;
    char buf[4096];
    for (std::size_t i = 0; i < length; ++i) {
        std::this_thread::sleep_for(gap);
        // HTTP/1.1: an answer (or the close) ends the sending; HTTP/2 sends on into a reset stream.
        if (!h2 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK) >= 0) break;
        const std::string byte = h2 ? h2_frame(kData, i + 1 == length ? kEndStream : 0, 1, "x") : "x";
        if (::send(fd, byte.data(), byte.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(byte.size())) break;
    }
    std::string out;
    if (h2) {
        const auto got = h2_collect(fd, 1, answered);
        out = got.status + " " + got.body;
    } else {
        const auto r = raw_read_all(fd);
        const auto body = r.received.find("\r\n\r\n");
        out = r.received.substr(9, 3) + " " + (body == std::string::npos ? "" : r.received.substr(body + 4));
    }
    ::close(fd);
    return out;
}

// The whole-body deadline counts from the handler's first read, the same on both transports: a
// handler that reads late still gets a body that came in time; a trickle is answered as timed
// out (never reset, never "malformed"); a route that paces its deadline lets a slow but steady
// body finish.
TEST(Server, WholeBodyDeadlinesCountFromTheFirstReadOnBothTransports) {
    ServerOptions options;
    options.body_timeout = std::chrono::milliseconds(1500);
    Loopback server(options);
    struct Case {
        const char* name;
        std::string target;
        std::size_t length;
        std::chrono::milliseconds gap;
        const char* answer;
    };
    using std::chrono::milliseconds;
    const std::vector<Case> cases = {
        // Read 2 s after the head, past the deadline if it counted from there.
        {"read late, sent at once", "/count?late=2000", 3, milliseconds(1), "200 3"},
        {"a trickle", "/count", 30, milliseconds(100), "408 bad body"},
        // 30 bytes over 3 s: the deadline moves on a second for every 5, far ahead of the body.
        {"a paced trickle", "/count?pace=5", 30, milliseconds(100), "200 30"},
    };
    for (const bool h2 : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (h2 ? " over HTTP/2" : " over HTTP/1.1"));
            EXPECT_EQ(trickle_both(server.port(), h2, c.target, c.length, c.gap), c.answer);
        }
    }
}

}  // namespace

namespace {

// The whole-body deadline from the first read, moved on a second for every `pace` bytes; none for
// a limit the clock cannot hold, which then leaves each wait to the stall limit.
TEST(BodyDeadlineRule, CountsFromTheFirstReadAndSaturates) {
    using namespace std::chrono_literals;
    using cvn::server::BodyDeadline;
    BodyDeadline unread(1000ms);
    EXPECT_FALSE(unread.due().has_value());  // nothing read yet
    BodyDeadline paced(1000ms);
    paced.pace(10);
    paced.begin();
    const auto first = paced.due();
    ASSERT_TRUE(first.has_value());
    paced.received(25);
    EXPECT_EQ(*paced.due() - *first, 2s);
    EXPECT_LE(paced.wait_limit(500ms), 500ms);
    BodyDeadline beyond(std::chrono::milliseconds::max() / 2);
    beyond.begin();
    EXPECT_FALSE(beyond.due().has_value());
    EXPECT_EQ(beyond.wait_limit(5s), 5s);
    BodyDeadline none(0ms);
    none.begin();
    EXPECT_FALSE(none.due().has_value());
}

}  // namespace
