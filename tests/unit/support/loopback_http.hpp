// A plain HTTP/1.1 server on loopback that answers each request with a scripted coroutine and
// records what it read, and a multi-threaded runtime for the upstream client that talks to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "upstream.hpp"

namespace cvn::test_support {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

// Compares ASCII case-insensitively, since HTTP header names ignore case; the size check first
// keeps b[i] in range.
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 0x7f can
    // be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// One request as the server read it.
struct Recorded {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Returns the values of a repeated header in arrival order, so a test can tell one sent twice
    // from one sent once; empty when it is absent.
    std::vector<std::string> values(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers)
            if (iequals(n, name)) out.push_back(v);
        return out;
    }
};

// Reads one request from `s`. `buffer` must be the same string for every call on a connection,
// because one read may bring in bytes beyond the current request. Returns nullopt when the stream
// ends or fails before the request is complete.
template <typename Stream>
asio::awaitable<std::optional<Recorded>> read_request(Stream& s, std::string& buffer) {
    Recorded r;
    boost::system::error_code ec;
    const std::size_t head_end = co_await asio::async_read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    std::string head = buffer.substr(0, head_end);
    // async_read_until may have read past the blank line; head_end counts only up to and including
    // it, so what stays in `buffer` is the start of the body.
    buffer.erase(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    r.method = request_line.substr(0, request_line.find(' '));
    // The target lies between the first and the last space: in "GET /a HTTP/1.1" those are at 3
    // and 6, so this takes 6 - 3 - 1 = 2 characters from index 4, "/a".
    r.target = request_line.substr(r.method.size() + 1, request_line.rfind(' ') - r.method.size() - 1);
    std::size_t pos = line_end + 2;
    // Stays 0 without a content-length header, and the body is then taken as empty.
    std::size_t length = 0;
    while (pos < head.size()) {
        const std::size_t end = head.find("\r\n", pos);
        // An empty line, where the next CRLF sits at `pos` itself, ends the headers.
        if (end == pos) break;
        std::string line = head.substr(pos, end - pos);
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (iequals(name, "content-length")) length = std::stoul(value);
        r.headers.emplace_back(std::move(name), std::move(value));
        pos = end + 2;
    }
    // Only the missing part is read: with a length of 10 and 4 bytes already buffered, exactly 6
    // more. Asking for all 10 would wait for bytes the client never sends.
    if (buffer.size() < length) {
        co_await asio::async_read(s, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
    }
    r.body = buffer.substr(0, length);
    // Bytes after the body belong to the next request on this connection and stay for the next
    // call.
    buffer.erase(0, length);
    co_return r;
}

// Writes all of `data` and reports a failure as false instead of throwing. The bytes are not
// copied, so they must outlive the await.
template <typename Stream>
asio::awaitable<bool> write_all(Stream& s, std::string_view data) {
    boost::system::error_code ec;
    co_await asio::async_write(s, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// What the server does with a request; answers whether the connection stays open.
using Script = std::function<asio::awaitable<bool>(tcp::socket&, const Recorded&)>;

// One thread runs the accept loop and a coroutine per connection, so scripts interleave only where
// they suspend. Test threads read what was recorded through the atomic counter and the mutex.
class TestServer {
public:
    // Port 0 lets the system pick a free port. The acceptor already listens once constructed, so a
    // client may connect before the thread gets to its first accept.
    explicit TestServer(Script script)
        : script_(std::move(script)), acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(ctx_, accept_loop(this), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~TestServer() {
        asio::post(ctx_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            for (auto* s : open_) s->close(ec);
        });
        guard_.reset();
        // Makes run() return even while coroutines are still suspended, so the join does not wait
        // for a script that never finishes.
        ctx_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url(std::string_view path = "/v1/x") const {
        return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
    }
    // Counts connections, not requests: two requests over one kept-open connection give 1 here and
    // two entries in requests().
    int accepts() const { return accepts_.load(); }
    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    static asio::awaitable<void> accept_loop(TestServer* self) {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            self->accepts_.fetch_add(1);
            asio::co_spawn(self->ctx_, serve(self, std::move(socket)), asio::detached);
        }
    }
    // Serves one connection until the client ends it or the script answers false.
    static asio::awaitable<void> serve(TestServer* self, tcp::socket socket) {
        self->open_.push_back(&socket);
        std::string buffer;
        for (;;) {
            auto request = co_await read_request(socket, buffer);
            if (!request) break;
            {
                // Recorded before the script runs, so a test that has its response also finds the
                // request here. The block releases the lock before the script is awaited.
                std::lock_guard lock(self->mutex_);
                self->requests_.push_back(*request);
            }
            if (!co_await self->script_(socket, *request)) break;
        }
        // The pointer refers to this coroutine's own socket, so it must leave open_ before the
        // frame goes away.
        std::erase(self->open_, &socket);
        boost::system::error_code ec;
        socket.close(ec);
    }

    Script script_;
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<int> accepts_{0};
    mutable std::mutex mutex_;
    std::vector<Recorded> requests_;
    std::vector<tcp::socket*> open_;  // touched on the server thread only
};

// Each line in `extra_headers` must end in CRLF itself, as in "a: b\r\n", because the blank line
// that closes the head follows directly.
inline std::string response(int status, std::string_view body, std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra_headers) + "\r\n" + std::string(body);
}

// The client under test on a runtime of its own (several threads, so the strand matters).
class Runtime {
public:
    Runtime() {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ctx_.run(); });
    }
    ~Runtime() {
        // Without a client nothing may keep the runtime busy: idle connections close with it.
        clients_.clear();
        // There is no stop() here: the threads leave run() only when the outstanding work is done,
        // so the joins wait for it.
        guard_.reset();
        for (auto& t : threads_) t.join();
    }
    // The runtime keeps a reference of its own, so the client lives at least until the destructor
    // clears the list.
    std::shared_ptr<upstream::UpstreamClient> client(upstream::ClientSettings settings = {}) {
        auto c = upstream::UpstreamClient::create(ctx_.get_executor(), std::move(settings));
        EXPECT_TRUE(c.has_value());
        clients_.push_back(*c);
        return *c;
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        // The strand keeps the task's steps from running on two threads at once. get() blocks the
        // caller and rethrows what the task threw, so call this from a test thread, not from one
        // of the runtime's.
        return asio::co_spawn(asio::make_strand(ctx_), std::move(task), asio::use_future).get();
    }
    asio::io_context& context() { return ctx_; }

private:
    // Declared first so that it is destroyed last, after the guard and the clients that use its
    // executor.
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<upstream::UpstreamClient>> clients_;
};

}  // namespace cvn::test_support
