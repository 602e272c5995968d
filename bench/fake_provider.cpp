// A fast OpenAI-compatible provider for load runs: POST /v1/chat/completions answers with a fixed
// JSON completion, or, when the body asks for "stream": true, with server-sent events (role
// chunk, N content deltas, a finish chunk, a usage chunk, "data: [DONE]") over chunked HTTP/1.1
// with keep-alive. Optional pacing spaces the deltas with a timer, so thousands of slow streams
// cost only timers, not threads.
// GET /stats answers {"connections":N,"requests":N,"open":N}: connections that carried a request
// (a proxy's new upstream connections), requests served and connections still open. The same
// totals are printed on SIGTERM or SIGINT.
// Usage: fake_provider [--port 9200] [--threads 2] [--deltas 16] [--delta-ms 0]
#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Options {
    unsigned short port = 9200;
    int threads = 2;
    int deltas = 16;
    int delta_ms = 0;
};

// One set per thread, so counting costs no shared cache line at hundreds of thousands of requests/s.
struct alignas(64) Counters {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> closed{0};
    std::atomic<std::uint64_t> requests{0};
};

std::string stats_json(const std::vector<std::unique_ptr<Counters>>& all) {
    std::uint64_t connections = 0, closed = 0, requests = 0;
    for (const auto& c : all) {
        connections += c->connections.load(std::memory_order_relaxed);
        closed += c->closed.load(std::memory_order_relaxed);
        requests += c->requests.load(std::memory_order_relaxed);
    }
    return "{\"connections\":" + std::to_string(connections) + ",\"requests\":" + std::to_string(requests) +
           ",\"open\":" + std::to_string(connections - closed) + "}";
}

std::string chunk(std::string_view payload) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    std::string out(size);
    out.append(payload);
    out.append("\r\n");
    return out;
}

std::string event(std::string_view json) {
    std::string s = "data: ";
    s.append(json);
    s.append("\n\n");
    return chunk(s);
}

// Every reply is built once; a request only picks which bytes to write.
struct Replies {
    std::string json_response;
    std::string stream_head;  // status line, headers and the role chunk
    std::string delta;        // one content delta as a chunk
    std::string tail;         // finish, usage, [DONE] and the last chunk

    explicit Replies(int deltas) {
        const std::string body =
            R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"bench-model",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the bench provider."},)"
            R"("finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11}})";
        json_response =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        const std::string pre = R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
                                R"("model":"bench-model","choices":[)";
        stream_head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
            event(pre + R"({"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})");
        delta = event(pre + R"({"index":0,"delta":{"content":"tok "},"finish_reason":null}]})");
        tail = event(pre + R"({"index":0,"delta":{},"finish_reason":"stop"}]})") +
               event(pre + R"(],"usage":{"prompt_tokens":5,"completion_tokens":)" + std::to_string(deltas) +
                     R"(,"total_tokens":)" + std::to_string(deltas + 5) + "}}") +
               event("[DONE]") + "0\r\n\r\n";
    }
};

bool iequals_prefix(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    }
    return true;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, const Options& options, const Replies& replies, Counters& counters,
               const std::vector<std::unique_ptr<Counters>>& all)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), options_(options), replies_(replies),
          counters_(counters), all_counters_(all) {
        socket_.set_option(tcp::no_delay(true));
    }
    ~Connection() {
        if (counted_) counters_.closed.fetch_add(1, std::memory_order_relaxed);
    }

    void start() { read_more(); }

private:
    void read_more() {
        if (buffer_.size() - filled_ < 4096) buffer_.resize(buffer_.size() + 16384);
        socket_.async_read_some(asio::buffer(buffer_.data() + filled_, buffer_.size() - filled_),
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                    if (ec) return;
                                    self->filled_ += n;
                                    self->parse();
                                });
    }

    // Handles one request when its head and body are in; otherwise reads on.
    void parse() {
        const std::string_view data(buffer_.data(), filled_);
        const auto head_end = data.find("\r\n\r\n");
        if (head_end == std::string_view::npos) return read_more();
        const std::string_view head = data.substr(0, head_end + 2);
        std::size_t length = 0;
        bool expect_continue = false;
        for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
            const auto eol = head.find("\r\n", pos);
            const std::string_view line = head.substr(pos, eol - pos);
            if (iequals_prefix(line, "content-length:")) length = std::strtoul(line.data() + 15, nullptr, 10);
            if (iequals_prefix(line, "expect:")) expect_continue = true;
            pos = eol + 2;
        }
        const std::size_t total = head_end + 4 + length;
        if (filled_ < total) {
            if (expect_continue && !continued_) {
                continued_ = true;
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                asio::async_write(socket_, asio::buffer(kContinue),
                                  [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                      if (!ec) self->read_more();
                                  });
                return;
            }
            return read_more();
        }
        continued_ = false;
        const std::string_view body = data.substr(head_end + 4, length);
        const bool stream = body.find(R"("stream":true)") != std::string_view::npos ||
                            body.find(R"("stream": true)") != std::string_view::npos;
        const bool stats = head.starts_with("GET /stats ");
        // Keep any pipelined bytes for the next request.
        std::memmove(buffer_.data(), buffer_.data() + total, filled_ - total);
        filled_ -= total;
        if (stats) {
            const std::string json = stats_json(all_counters_);
            out_ =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                "\r\n\r\n" + json;
            return write_owned(&Connection::after_reply);
        }
        // Counted only once a connection carries a request, so a stats probe is no upstream connection.
        if (!counted_) {
            counted_ = true;
            counters_.connections.fetch_add(1, std::memory_order_relaxed);
        }
        counters_.requests.fetch_add(1, std::memory_order_relaxed);
        if (!stream) return write(replies_.json_response, &Connection::after_reply);
        if (options_.delta_ms <= 0) {
            out_ = replies_.stream_head;
            for (int i = 0; i < options_.deltas; ++i) out_ += replies_.delta;
            out_ += replies_.tail;
            return write_owned(&Connection::after_reply);
        }
        sent_deltas_ = 0;
        write(replies_.stream_head, &Connection::next_delta);
    }

    void after_reply() {
        if (filled_ > 0) return parse();
        read_more();
    }

    void next_delta() {
        // Absolute deadlines: a slow write must not push every later delta back.
        if (sent_deltas_ == 0) due_ = std::chrono::steady_clock::now();
        due_ += std::chrono::milliseconds(options_.delta_ms);
        timer_.expires_at(due_);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (++self->sent_deltas_ < self->options_.deltas) {
                return self->write(self->replies_.delta, &Connection::next_delta);
            }
            self->out_ = self->replies_.delta + self->replies_.tail;
            self->write_owned(&Connection::after_reply);
        });
    }

    void write(std::string_view bytes, void (Connection::*then)()) {
        asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                          [self = shared_from_this(), then](boost::system::error_code ec, std::size_t) {
                              if (!ec) ((*self).*then)();
                          });
    }
    void write_owned(void (Connection::*then)()) { write(out_, then); }

    tcp::socket socket_;
    asio::steady_timer timer_;
    const Options& options_;
    const Replies& replies_;
    Counters& counters_;
    const std::vector<std::unique_ptr<Counters>>& all_counters_;
    bool counted_ = false;
    std::vector<char> buffer_;
    std::size_t filled_ = 0;
    bool continued_ = false;
    int sent_deltas_ = 0;
    std::chrono::steady_clock::time_point due_;
    std::string out_;
};

void accept_loop(tcp::acceptor& acceptor, const Options& options, const Replies& replies, Counters& counters,
                 const std::vector<std::unique_ptr<Counters>>& all) {
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
        if (!ec) std::make_shared<Connection>(std::move(socket), options, replies, counters, all)->start();
        accept_loop(acceptor, options, replies, counters, all);
    });
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (flag == "--port")
            options.port = static_cast<unsigned short>(value);
        else if (flag == "--threads")
            options.threads = std::max(1, value);
        else if (flag == "--deltas")
            options.deltas = std::max(1, value);
        else if (flag == "--delta-ms")
            options.delta_ms = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const Replies replies(options.deltas);
    // One io_context per thread, each with its own SO_REUSEPORT acceptor: no cross-thread handoff.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::unique_ptr<Counters>> counters;
    for (int t = 0; t < options.threads; ++t) counters.push_back(std::make_unique<Counters>());
    for (int t = 0; t < options.threads; ++t) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        auto acceptor = std::make_unique<tcp::acceptor>(*contexts.back());
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
        acceptor->open(endpoint.protocol());
        acceptor->set_option(asio::socket_base::reuse_address(true));
        int one = 1;
        ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        acceptor->bind(endpoint);
        acceptor->listen(4096);
        accept_loop(*acceptor, options, replies, *counters[t], counters);
        acceptors.push_back(std::move(acceptor));
    }
    std::printf("fake_provider listening on 127.0.0.1:%u (%d threads, %d deltas, %d ms pacing)\n", options.port,
                options.threads, options.deltas, options.delta_ms);
    std::fflush(stdout);
    asio::signal_set signals(*contexts[0], SIGTERM, SIGINT);
    signals.async_wait([&](boost::system::error_code ec, int) {
        if (ec) return;
        std::printf("fake_provider totals %s\n", stats_json(counters).c_str());
        std::fflush(stdout);
        for (auto& c : contexts) c->stop();
    });
    std::vector<std::thread> threads;
    for (int t = 1; t < options.threads; ++t) threads.emplace_back([&, t] { contexts[t]->run(); });
    contexts[0]->run();
    for (auto& t : threads) t.join();
    // Connections still open at the stop need no orderly teardown.
    std::_Exit(0);
}
