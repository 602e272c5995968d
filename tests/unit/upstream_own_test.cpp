// The client's own cleartext connections against libcurl's on the same inputs: the bytes each
// sends for a request, and what each makes of a response (head, body, every fault and its
// text), from a loopback server that answers scripted bytes; and the response reader alone,
// fed whole and a byte at a time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http.hpp"
#include "support/loopback_socket.hpp"
#include "upstream.hpp"
#include "upstream/http1.hpp"

namespace {

namespace asio = boost::asio;
using namespace cvn::upstream;
using namespace std::chrono_literals;
using cvn::test_support::Runtime;

// What a server does once it has read a request.
enum class After : std::uint8_t { keep, close, reset };

// Answers each request with the scripted bytes, each connection on a thread of its own; records
// each request's bytes as they arrived.
class RawServer {
public:
    // The socket listens and port_ is filled in before the acceptor starts, so url() is usable as
    // soon as construction ends, and a client may connect before accept() has been reached. The
    // thread starts in the body, when all members already exist.
    RawServer(std::string reply, After after) : reply_(std::move(reply)), after_(after) {
        fd_ = cvn::test_support::listen_on_loopback(16, port_);
        threads_.emplace_back([this] { accept_all(); });
    }
    // The order matters: waking and joining the acceptor first means threads_ and open_ gain no
    // more entries, then the connection threads are woken and joined, and the listening descriptor
    // is closed last, when no thread uses it.
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        threads_.front().join();  // no connection is taken after this
        {
            // The lock is held only for this walk. Each serve() takes the same mutex on its way
            // out, so joining under it would deadlock.
            std::lock_guard lock(mutex_);
            // Shutting down makes a blocked recv() in serve() return, so the thread leaves its
            // loop. Closing the descriptor is left to that thread.
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
        }
        // Starts at 1 because entry 0 is the acceptor, joined above.
        for (std::size_t i = 1; i < threads_.size(); ++i) threads_[i].join();
        ::close(fd_);
    }
    std::string url(std::string_view path = "/v1/x?alt=sse") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Returns a copy, in order of arrival over all connections. serve() records a request before
    // it sends the reply, so a client that has seen any reply finds its request here.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void accept_all() {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // The descriptor is listed and its thread started under one lock. serve() needs the
            // same lock to take it off the list, so it can't do so before it was added.
            std::lock_guard lock(mutex_);
            open_.push_back(c);
            threads_.emplace_back([this, c] { serve(c); });
        }
    }
    // Collects bytes until a whole request is there, records it, replies, and goes on with what is
    // left over. It ends when the peer closes, when the destructor shuts the socket down, or after
    // one reply unless after_ is keep.
    void serve(int c) {
        std::string got;
        char buf[8192];
        bool open = true;
        const std::regex length_header("\r\ncontent-length: *([0-9]+)", std::regex::icase);
        while (open) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            // One recv() can bring part of a request or more than one, so this takes out complete
            // requests until the remainder is too short.
            for (;;) {
                const auto end = got.find("\r\n\r\n");
                if (end == std::string::npos) break;
                std::size_t length = 0;
                std::smatch m;
                // Two bytes past `end` keep the last header's line end in the head. The pattern
                // wants a line end before the name, so it matches a header line but not the
                // request line.
                const std::string head = got.substr(0, end + 2);
                if (std::regex_search(head, m, length_header)) length = std::stoul(m[1]);
                // The four bytes are the blank line's. With `end` at 100 and a length of 13, 117
                // bytes must be there; with fewer, got is kept and the outer loop reads on.
                // Without a length header the request ends at the blank line.
                if (got.size() < end + 4 + length) break;
                {
                    // A scope of its own, so that the lock is released before the send, which may
                    // block.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(got.substr(0, end + 4 + length));
                }
                got.erase(0, end + 4 + length);
                ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                // The break leaves only the inner loop; clearing `open` ends the outer one as
                // well, so bytes of a further request are not answered.
                if (after_ != After::keep) {
                    open = false;
                    break;
                }
            }
        }
        // Lingering switched on with a time of zero makes the close below send a reset in place of
        // an orderly end.
        if (after_ == After::reset) {
            ::linger lg{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        } else if (after_ == After::close) {
            // Holds the orderly close back a little after the reply, so that the client normally
            // gets the bytes before it sees the end.
            std::this_thread::sleep_for(5ms);
        }
        // Unlisting and closing happen under one lock. Otherwise the destructor could shut down a
        // descriptor number already closed and given to something else.
        std::lock_guard lock(mutex_);
        std::erase(open_, c);
        ::close(c);
    }

    std::string reply_;
    After after_;
    std::uint16_t port_ = 0;
    int fd_ = -1;
    // Guards open_ and requests_ between the threads; mutable so that the const requests() can
    // take it.
    mutable std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;  // the acceptor's first
    std::vector<std::string> requests_;
};

// "after 3 ms" and "after 12 milliseconds" read alike: the time is the run's.
std::string without_times(std::string text) {
    // Only the digits are replaced. "after 3 ms" becomes "after N ms", so a different unit or
    // wording between the two clients still shows as a difference.
    return std::regex_replace(text, std::regex("after [0-9]+ m"), "after N m");
}

// Two of these are compared field by field through the defaulted operator. Fields an exchange
// doesn't get to keep their defaults, so an early failure on both sides compares equal only if all
// the rest agrees.
struct Seen {
    bool head = false;
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The fault, as the failure's detail shows it; empty for none.
    std::string error;
    bool timeout = false, connect = false;
    // Means something only while `head` is false; once a head has come it stays at this default.
    HeadError::Kind head_error = HeadError::Kind::transport;
    bool operator==(const Seen&) const = default;
};

// Used for the text of a failed comparison. The timeout, connect and head_error fields take part
// in the comparison but are not printed.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << "head " << s.head << " status " << s.status << " body [" << s.body << "] error [" << s.error << "]";
    for (const auto& [n, v] : s.headers) os << " " << n << "=" << v;
    return os;
}

// Runs one request to its end and flattens the result into a Seen. Client and request are taken by
// value, so the coroutine holds them itself while it is suspended.
asio::awaitable<Seen> exchange_once(std::shared_ptr<UpstreamClient> client, HttpRequest request) {
    Seen seen;
    auto response = co_await client->exchange(std::move(request), std::chrono::steady_clock::now() + 10s);
    // No head came: the detail text and its flags are the whole result, with status, headers and
    // body left empty.
    if (!response) {
        seen.head_error = response.error().kind;
        seen.error = without_times(describe_transport_error("open", response.error().transport));
        seen.timeout = response.error().transport.timeout;
        seen.connect = response.error().transport.connect;
        co_return seen;
    }
    seen.head = true;
    seen.status = response->status;
    // Copied in order with repeats kept, so the two X-A lines of the first response case must come
    // out as two entries in the same order for both clients.
    for (const auto& h : response->headers.items()) seen.headers.emplace_back(h.name, h.value);
    for (;;) {
        // Every piece gets a fresh ten seconds, apart from the deadline of the exchange above. On
        // a fault, the body gathered so far stays in `seen` and is compared too.
        auto piece = co_await response->body.next(std::chrono::steady_clock::now() + 10s);
        if (!piece) {
            seen.error = without_times(describe_transport_error("stream", piece.error().transport));
            break;
        }
        // An empty piece is the end of the body, not a pause.
        if (piece->empty()) break;
        seen.body += *piece;
    }
    co_return seen;
}

// Differs from the default settings in this one switch; the tests use a client with default
// settings as the libcurl side.
ClientSettings own_settings() {
    ClientSettings s;
    s.own_cleartext_connections = true;
    return s;
}

// The method is left at the request's default. The body is 13 bytes long.
HttpRequest post(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
    r.body = R"({"model":"m"})";
    return r;
}

// `n` header lines of `size` bytes each.
std::string many_lines(int n, std::size_t size) {
    // `size` counts the value alone; name, colon, space and line end come on top. With 40 and 9000
    // the first line is 9007 bytes and the total 360310, so it is the sum that is large, not a
    // single line.
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
    return out;
}

TEST(OwnConnections, ReadEveryResponseAsLibcurlDoes) {
    struct Case {
        const char* name;
        std::string reply;
        After after;
    };
    // No expected result is listed, since libcurl's own reading is the expectation. A reply whose
    // end is marked only by the connection's end needs After::close, or the exchange would wait
    // for its deadline.
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  spaced \r\nX-A: again\r\n\r\nhello", After::keep},
        {"chunked, an extension and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nfirst\r\n6\r\nsecond\r\n0\r\nT: v\r\n\r\n",
         After::keep},
        {"informational heads first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
                                      "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         After::keep},
        {"bare line ends", "HTTP/1.1 200 OK\nContent-Length: 2\nX-B: c\n\nok", After::keep},
        {"HTTP/1.0 to the close", "HTTP/1.0 200 OK\r\nX-C: d\r\n\r\nten bytes.", After::close},
        {"no length: to the close", "HTTP/1.1 200 OK\r\n\r\nuntil close", After::close},
        {"no body", "HTTP/1.1 204 No Content\r\nX-D: e\r\n\r\n", After::keep},
        {"an error status", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\nRetry-After: 1\r\n\r\nbusy", After::keep},
        {"a line without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\nContent-Length: 1\r\n\r\nx", After::keep},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok", After::close},
        {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", After::close},
        {"a chunk size that is not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
         After::close},
        {"bytes after a chunk's data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n",
         After::close},
        {"an empty reply", "", After::close},
        {"a reset mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok", After::reset},
        {"a reset mid-head", "HTTP/1.1 200 OK\r\nContent-Le", After::reset},
        {"a head cut after its status line", "HTTP/1.1 200 OK\r\nContent-Le", After::close},
        {"not HTTP", "hello there\r\n\r\n", After::close},
        {"a status that is no number", "HTTP/1.1 abc OK\r\n\r\n", After::close},
        {"a version beyond 1.1", "HTTP/1.2 200 OK\r\n\r\n", After::close},
        {"a four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", After::close},
        {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nuntil close", After::close},
        {"a header line too large", "HTTP/1.1 200 OK\r\nA: " + std::string(110 * 1024, 'a') + "\r\n\r\n", After::close},
        {"a head too large", "HTTP/1.1 200 OK\r\n" + many_lines(40, 9000) + "\r\n", After::close},
    };
    Runtime rt;
    auto curl = rt.client();
    auto own = rt.client(own_settings());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.reply, c.after);
        // The clients run one after the other, libcurl first, so sent[0] below is its request and
        // sent[1] the other's.
        const Seen by_curl = rt.run(exchange_once(curl, post(server.url())));
        const Seen by_own = rt.run(exchange_once(own, post(server.url())));
        EXPECT_EQ(by_own, by_curl);
        const auto sent = server.requests();
        // Exactly two also means that neither client sent its request again after a broken reply.
        // The assertion guards the indexing that follows.
        ASSERT_EQ(sent.size(), 2U);
        EXPECT_EQ(sent[1], sent[0]);
    }
}

TEST(OwnConnections, SendEveryRequestAsLibcurlDoes) {
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::vector<cvn::server::Header> headers;
        std::string body;
    };
    // These vary what a client may add or rewrite by itself: default headers the caller already
    // gave, an empty header value, empty bodies, and dot segments, where "/v1/./a/../b" reduces to
    // "/v1/b". The last body is 1048583 bytes, which the server can only collect over many reads.
    const std::vector<Case> cases = {
        {"a post with headers, one of them empty", "POST", "/v1/chat?alt=sse&k=1",
         {{"Authorization", "Bearer x"}, {"X-Empty", ""}, {"Idempotency-Key", "k"}, {"Content-Type", "text/plain"}},
         "{\"a\":1}"},
        {"its own host, accept and length",
         "POST",
         "/",
         {{"Host", "other"}, {"Accept", "text/plain"}, {"Content-Length", "2"}},
         "{}"},
        {"an empty post", "POST", "/v1/x", {}, ""},
        {"a get", "GET", "/v1/models", {{"A", "b"}}, ""},
        {"a delete", "DELETE", "/v1/files/f-1", {}, ""},
        {"a put with a body", "PUT", "/v1/x", {}, "xy"},
        {"a path libcurl normalises", "POST", "/v1/./a/../b", {}, "z"},
        {"a body past a mebibyte", "POST", "/v1/big", {{"content-type", "text/plain"}},
         std::string(1024 * 1024 + 7, 'b')},
    };
    Runtime rt;
    auto curl = rt.client();
    auto own = rt.client(own_settings());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both clients talk to the same server, because the port is part of the URL and so of a
        // default Host header; with two servers the recorded bytes would differ.
        RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", After::keep);
        for (const auto& client : {curl, own}) {
            HttpRequest r;
            r.method = c.method;
            r.url = server.url(c.path);
            r.headers = c.headers;
            r.body = c.body;
            const Seen seen = rt.run(exchange_once(client, std::move(r)));
            EXPECT_EQ(seen.body, "ok");
        }
        const auto sent = server.requests();
        ASSERT_EQ(sent.size(), 2U);
        // Compares the raw bytes, so the order, spelling and spacing of header lines count as well
        // as their values.
        EXPECT_EQ(sent[1], sent[0]);
    }
}

TEST(OwnConnections, ARefusedConnectionFailsAsLibcurlSaysIt) {
    std::uint16_t port = 0;
    // Listening and closing again yields a port number that was just free, so a connection to it
    // is refused.
    const int fd = cvn::test_support::listen_on_loopback(1, port);
    ::close(fd);
    Runtime rt;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/x";
    const Seen by_curl = rt.run(exchange_once(rt.client(), post(url)));
    const Seen by_own = rt.run(exchange_once(rt.client(own_settings()), post(url)));
    EXPECT_EQ(by_own, by_curl);
    // Equality would also hold if both clients had failed in some other way; these two checks pin
    // the failure to the connect step.
    EXPECT_TRUE(by_own.connect);
    EXPECT_TRUE(by_own.error.starts_with("open connect failed")) << by_own.error;
}

// What the reader makes of a response: the head's lines, the body, the end or the fault.
struct Read {
    std::vector<std::string> lines;
    bool head_end = false;
    std::string body;
    std::string outcome;
    bool reusable = false;
    bool operator==(const Read&) const = default;
};

// GoogleTest finds this by its name and uses it to show a Read when a comparison fails.
void PrintTo(const Read& r, std::ostream* os) {
    *os << r.outcome << " reusable " << r.reusable << " body [" << r.body << "] head end " << r.head_end;
    for (const auto& line : r.lines) *os << " [" << line << "]";
}

// Takes every body piece, or with `refusing` turns each one away once before taking it (a
// consumer that is always behind).
struct Collect final : http1::ResponseSink {
    // Not owned: the Read must outlive the sink.
    Read* read;
    bool refusing = false;
    bool refused = false;
    explicit Collect(Read* r, bool refuse = false) : read(r), refusing(refuse) {}
    void head_line(std::string_view line) override { read->lines.emplace_back(line); }
    void head_end() override { read->head_end = true; }
    // Returning false pauses the reader, and nothing is appended, so the same bytes have to be
    // offered again. When refusing, "hello" is turned away once, taken on the second offer, and
    // the flag is cleared so that the next piece is turned away in its turn.
    bool body(std::string_view bytes) override {
        if (refusing && !refused) {
            refused = true;
            return false;
        }
        refused = false;
        read->body.append(bytes);
        return true;
    }
};

// Fed `piece` bytes at a time; a paused feed is fed again from where it stopped.
Read read_in_pieces(std::string_view bytes, std::size_t piece, bool then_close, bool refusing = false) {
    // Drives one reader over the input and reduces all it reported to a Read, so that runs with
    // different cuts can be compared with a single equality.
    Read read;
    Collect sink(&read, refusing);
    http1::ResponseReader reader;
    auto step = http1::ResponseReader::Step::more;
    // Past the end too: bytes after a response mark its connection spent.
    for (std::size_t at = 0; at < bytes.size() && step != http1::ResponseReader::Step::fault;) {
        const std::string_view fed = bytes.substr(at, piece);
        step = reader.feed(fed, sink);
        // A paused feed has used only part of its bytes. If 55 of 60 were consumed, the next feed
        // starts 55 further on; skipping all 60 would lose body bytes, and repeating all 60 would
        // deliver some twice.
        at += step == http1::ResponseReader::Step::paused ? reader.consumed() : fed.size();
    }
    // The end of input matters only to a response still open. Empty input never enters the loop,
    // so it gets here as `more`, which is how the "nothing" case gets its fault.
    if (step == http1::ResponseReader::Step::more && then_close) step = reader.end_of_input(sink);
    // After a fault `reusable` keeps its default of false; the reader is not asked.
    if (step == http1::ResponseReader::Step::fault) {
        read.outcome = std::to_string(reader.fault().code) + " " + reader.fault().text;
    } else {
        read.outcome = step == http1::ResponseReader::Step::done ? "done" : "more";
        read.reusable = reader.reusable();
    }
    return read;
}

TEST(OwnConnections, TheReaderReadsAResponseInAnyPiecesAsItReadsItWhole) {
    struct Case {
        const char* name;
        std::string bytes;
        bool then_close;
        std::string outcome;
        bool reusable;
    };
    // Outcomes are the fault's code and text, or "done". In "cut in the body" 2 of 5 bytes came,
    // hence "3 bytes remaining". The size that is too long has 17 digits and is rejected for its
    // length, though its value is only 1.
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nA: b\r\n\r\nhello", false, "done", true},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;e\r\nfirst\r\n0\r\nT: v\r\n\r\n", false,
         "done", true},
        {"chunks as providers send them",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nfirst\r\n6\r\nsecond\r\nA\r\n0123456789\r\n0\r\n\r\n",
         false, "done", true},
        {"a chunk's end that is not CRLF",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", false,
         "56 Malformed encoding found in chunked-encoding", false},
        {"a bare LF after a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\n0\n\n", false, "done",
         true},
        {"chunked wins over a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                                       "2\r\nab\r\n0\r\n\r\n",
         false, "done", true},
        {"a close asked for", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false, "done",
         false},
        {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false,
         "done", true},
        {"bytes past the end", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxy", false, "done", false},
        {"to the close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, "done", false},
        {"informational first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false,
         "done", true},
        {"a chunk size too long", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000001\r\n", false,
         "56 Too long hexadecimal number in chunked-encoding", false},
        {"cut in the chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
         "18 transfer closed with outstanding read data remaining", false},
        {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true,
         "18 transfer closed with 3 bytes remaining to read", false},
        {"nothing", "", true, "52 Empty reply from server", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A piece longer than the input, which substr() clamps, so one feed carries everything.
        // This run is checked against the table and then serves as the reference for the others.
        const Read whole = read_in_pieces(c.bytes, c.bytes.size() + 1, c.then_close);
        EXPECT_EQ(whole.outcome, c.outcome);
        EXPECT_EQ(whole.reusable, c.reusable);
        // A consumer always behind gets the same bytes, each piece once.
        EXPECT_EQ(read_in_pieces(c.bytes, c.bytes.size() + 1, c.then_close, true), whole);
        if (c.bytes.size() > 4096) continue;
        // A piece of 1 cuts at every byte boundary, so inside line ends, chunk sizes and header
        // names; sizes up to 7 mix such cuts with feeds that cross from one part into the next.
        for (std::size_t piece = 1; piece < 8; ++piece) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(read_in_pieces(c.bytes, piece, c.then_close), whole);
            EXPECT_EQ(read_in_pieces(c.bytes, piece, c.then_close, true), whole);
        }
    }
}

}  // namespace
