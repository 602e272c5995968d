// The server WebSocket over a tunnel whose reads and writes complete only when the test says,
// so Beast's operations can be made to meet in a chosen order.
#include "server/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace cvn;

// Client frames are masked; a zero key leaves the payload as it is.
std::string masked_frame(unsigned char opcode, std::string_view payload) {
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    out += static_cast<char>(0x80 | payload.size());  // short payloads only
    out.append(4, '\0');
    out += payload;
    return out;
}

struct Held {
    std::optional<std::pair<asio::mutable_buffer, server::Tunnel::Completion>> read;
    std::optional<std::pair<asio::const_buffer, server::Tunnel::Completion>> write;
    std::string written;  // the bytes of the writes accepted
    bool aborted = false;
    std::chrono::milliseconds io_timeout{60'000};
};

class HeldTunnel final : public server::Tunnel {
public:
    HeldTunnel(asio::any_io_executor ex, Held& held) : ex_(std::move(ex)), held_(held) {}
    asio::any_io_executor executor() const override { return ex_; }
    void read_some(asio::mutable_buffer buffer, Completion done) override {
        if (held_.aborted) return fail(std::move(done));
        held_.read.emplace(buffer, std::move(done));
    }
    void write_some(asio::const_buffer buffer, Completion done) override {
        if (held_.aborted) return fail(std::move(done));
        held_.write.emplace(buffer, std::move(done));
    }
    void abort() override {
        held_.aborted = true;
        if (held_.read) fail(std::move(std::exchange(held_.read, std::nullopt)->second));
        if (held_.write) fail(std::move(std::exchange(held_.write, std::nullopt)->second));
    }
    void on_graceful_stop(std::function<void()>) override {}
    std::chrono::milliseconds io_timeout() const override { return held_.io_timeout; }

private:
    void fail(Completion done) {
        asio::post(ex_, [h = std::move(done)]() mutable { std::move(h)(asio::error::operation_aborted, 0); });
    }
    asio::any_io_executor ex_;
    Held& held_;
};

// Runs what is ready; the context stops whenever it runs out of work.
void poll(asio::io_context& io) {
    io.restart();
    io.poll();
}

void deliver(asio::io_context& io, Held& held, std::string_view bytes) {
    auto [buffer, done] = std::move(*std::exchange(held.read, std::nullopt));
    ASSERT_GE(buffer.size(), bytes.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    asio::post(io, [h = std::move(done), n = bytes.size()]() mutable { std::move(h)(error_code(), n); });
    poll(io);
}

void accept_write(asio::io_context& io, Held& held) {
    auto [buffer, done] = std::move(*std::exchange(held.write, std::nullopt));
    held.written.append(static_cast<const char*>(buffer.data()), buffer.size());
    asio::post(io, [h = std::move(done), size = buffer.size()]() mutable { std::move(h)(error_code(), size); });
    poll(io);
}

// Runs the context for up to `limit`, or until `done` holds.
template <class Done>
void run_until(asio::io_context& io, std::chrono::milliseconds limit, Done done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(10));
    }
}

// Frames with the FIN bit as the caller gives it.
std::string masked_fragment(bool fin, unsigned char opcode, std::string_view payload) {
    std::string out = masked_frame(opcode, payload);
    if (!fin) out[0] = static_cast<char>(opcode);
    return out;
}

std::unique_ptr<server::WebSocket> open_over(asio::io_context& io, Held& held) {
    std::unique_ptr<server::WebSocket> ws;
    asio::co_spawn(io, server::WebSocket::open(std::make_unique<HeldTunnel>(io.get_executor(), held)),
                   [&](std::exception_ptr, std::unique_ptr<server::WebSocket> opened) { ws = std::move(opened); });
    poll(io);
    return ws;
}

// A server WebSocket over a held tunnel, its first read outstanding.
struct Reading {
    explicit Reading(std::chrono::milliseconds io_timeout = std::chrono::seconds(60)) {
        held.io_timeout = io_timeout;
        ws = open_over(io, held);
        if (ws) {
            ws->start_read();
            poll(io);
        }
    }
    // The kind of the next message once one comes (a failed stream reports its end at once).
    std::optional<server::WsKind> next_kind() {
        ws->start_read();
        run_until(io, std::chrono::milliseconds(1000), [&] { return ws->has_message(); });
        if (!ws->has_message()) return std::nullopt;
        return ws->take_message().kind;
    }

    asio::io_context io;
    Held held;
    std::unique_ptr<server::WebSocket> ws;
};

// A text message is delivered only whole and UTF-8, however its frames cut its sequences; one cut
// short at its end fails the connection even when the final frame carries no byte.
TEST(WebSocketRead, TextMessagesAreWholeUtf8OrEndTheStream) {
    struct Case {
        const char* name;
        std::string wire;
        server::WsKind kind;
        std::string payload;
    };
    const Case cases[] = {
        {"sequence across frames", masked_fragment(false, 0x1, "a\xc3") + masked_fragment(true, 0x0, "\xa9"),
         server::WsKind::text, "a\xc3\xa9"},
        {"empty final frame", masked_fragment(false, 0x1, "\xc3\xa9") + masked_fragment(true, 0x0, ""),
         server::WsKind::text, "\xc3\xa9"},
        {"cut short before an empty final frame", masked_fragment(false, 0x1, "ab\xe2\x82") + masked_fragment(true, 0x0, ""),
         server::WsKind::ended, ""},
        {"cut short in one frame", masked_frame(0x1, "ab\xe2\x82"), server::WsKind::ended, ""},
        {"binary is not text", masked_frame(0x2, "\xe2\x82"), server::WsKind::binary, "\xe2\x82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading r;
        ASSERT_NE(r.ws, nullptr);
        // Beast may ask for the bytes in several reads; give each what is left.
        std::string_view left = c.wire;
        for (int i = 0; i < 8 && !r.ws->has_message() && r.held.read; ++i) {
            const std::size_t n = std::min(left.size(), r.held.read->first.size());
            deliver(r.io, r.held, left.substr(0, n));
            left.remove_prefix(n);
        }
        // A failed stream may still be writing its Close: let it go out.
        for (int i = 0; i < 4 && !r.ws->has_message() && r.held.write; ++i) accept_write(r.io, r.held);
        for (int i = 0; i < 50 && !r.ws->has_message(); ++i) {
            r.io.restart();
            r.io.run_one_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(r.ws->has_message());
        const server::WsMessage message = r.ws->take_message();
        EXPECT_EQ(message.kind, c.kind);
        EXPECT_EQ(message.payload, c.payload);
        if (c.kind == server::WsKind::ended) EXPECT_EQ(r.next_kind(), server::WsKind::ended);
    }
}

// The server's Close ends the stream once it is out, without waiting for the client's reply,
// also when a read that met a protocol error is parked behind it wanting the write lock (while
// the close holds it and would wait for the read lock). A Close that never goes out ends at its
// deadline.
TEST(WebSocketSend, ACloseEndsTheStreamOnceWrittenOrAtItsDeadline) {
    struct Case {
        const char* name;
        bool read_fails_first;
        bool written;
    };
    const Case cases[] = {
        {"written", false, true},
        {"written with a failed read parked behind it", true, true},
        {"never written", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading r;
        ASSERT_NE(r.ws, nullptr);
        ASSERT_TRUE(r.held.read);
        std::optional<bool> closed;
        asio::co_spawn(
            r.io,
            [&]() -> asio::awaitable<void> {
                closed = co_await r.ws->send_close(1009, "Pending request limit exceeded",
                                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            },
            asio::detached);
        poll(r.io);
        ASSERT_TRUE(r.held.write);  // the Close frame is on its way
        if (c.read_fails_first) deliver(r.io, r.held, masked_frame(0x1, "\xc3\x28"));
        if (c.written) {
            accept_write(r.io, r.held);
            // Nothing more from the client: the send is over at once.
            for (int i = 0; i < 8 && !closed; ++i) poll(r.io);
        } else {
            for (int i = 0; i < 200 && !closed; ++i) {
                r.io.restart();
                r.io.run_one_for(std::chrono::milliseconds(50));
            }
        }
        ASSERT_TRUE(closed.has_value());
        EXPECT_EQ(*closed, c.written);
        EXPECT_TRUE(r.held.aborted);
        EXPECT_EQ(r.next_kind(), server::WsKind::ended);
    }
}

// A Close from the client under a real mask key, its code `code`.
std::string masked_close(unsigned code) {
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    const unsigned char payload[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
    std::string out = {static_cast<char>(0x88), static_cast<char>(0x82)};
    out.append(reinterpret_cast<const char*>(key), 4);
    for (int i = 0; i < 2; ++i) out += static_cast<char>(payload[i] ^ key[i]);
    return out;
}

// The code of the Close the server wrote (unmasked, code first), or 0.
unsigned close_code_written(const std::string& written) {
    if (written.size() < 4 || static_cast<unsigned char>(written[0]) != 0x88) return 0;
    return (static_cast<unsigned char>(written[2]) << 8) | static_cast<unsigned char>(written[3]);
}

// A registered code is echoed; one past the registered ranges is a protocol error (1002), also
// when the code's two bytes come in two reads.
TEST(WebSocketRead, ACloseCodeOutsideTheRegisteredRangesIsAnsweredWith1002) {
    struct Case {
        unsigned code;
        std::size_t split;  // deliver the frame in two reads, the first this long (0: one read)
        unsigned reply;
    };
    const Case cases[] = {
        {1000, 0, 1000}, {3000, 0, 3000}, {4999, 0, 4999}, {5000, 0, 1002},
        {65535, 0, 1002}, {1005, 0, 1002}, {5000, 7, 1002}, {4999, 7, 4999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " split " + std::to_string(c.split));
        Reading r;
        ASSERT_NE(r.ws, nullptr);
        const std::string frame = masked_close(c.code);
        if (c.split == 0) {
            deliver(r.io, r.held, frame);
        } else {
            deliver(r.io, r.held, std::string_view(frame).substr(0, c.split));
            ASSERT_TRUE(r.held.read);
            deliver(r.io, r.held, std::string_view(frame).substr(c.split));
        }
        run_until(r.io, std::chrono::milliseconds(2000), [&] { return r.held.write.has_value(); });
        ASSERT_TRUE(r.held.write);
        accept_write(r.io, r.held);
        EXPECT_EQ(close_code_written(r.held.written), c.reply);
    }
}

// Between messages nothing is timed; once a frame or a message has begun, the rest must come
// within the io timeout while it is being read, or the stream is cut. Bytes read ahead while
// nobody reads start their clock only once reading resumes.
TEST(WebSocketRead, AMessageBegunMustEndWithinTheIoTimeout) {
    struct Case {
        const char* name;
        std::string wire;
        bool cut;
    };
    const std::string text = masked_frame(0x1, "hello");
    const Case cases[] = {
        {"nothing", "", false},
        {"half a frame head", text.substr(0, 1), true},
        {"half a payload", text.substr(0, text.size() - 2), true},
        {"an unfinished fragmented message", masked_fragment(false, 0x1, "he"), true},
        {"a whole ping", masked_frame(0x9, "p"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading r(std::chrono::milliseconds(50));
        ASSERT_NE(r.ws, nullptr);
        if (!c.wire.empty()) deliver(r.io, r.held, c.wire);
        run_until(r.io, std::chrono::milliseconds(c.cut ? 3000 : 400), [&] {
            if (r.held.write) accept_write(r.io, r.held);  // the Pong
            return r.held.aborted;
        });
        EXPECT_EQ(r.held.aborted, c.cut);
        if (c.cut) EXPECT_EQ(r.next_kind(), server::WsKind::ended);
    }

    // A whole message and the start of the next in one read, then nobody reads for a while.
    Reading r(std::chrono::milliseconds(50));
    ASSERT_NE(r.ws, nullptr);
    deliver(r.io, r.held, text + text.substr(0, 3));
    run_until(r.io, std::chrono::milliseconds(1000), [&] { return r.ws->has_message(); });
    ASSERT_TRUE(r.ws->has_message());
    EXPECT_EQ(r.ws->take_message().payload, "hello");
    run_until(r.io, std::chrono::milliseconds(300), [&] { return r.held.aborted; });
    EXPECT_FALSE(r.held.aborted);
    r.ws->start_read();
    run_until(r.io, std::chrono::milliseconds(3000), [&] { return r.held.aborted; });
    EXPECT_TRUE(r.held.aborted);
}

// Beast writes a Pong by itself; a client that never takes it costs the stream at most the send
// deadline's five seconds, whatever deadline the session has.
TEST(WebSocketWrite, APongTheClientNeverTakesCutsTheStream) {
    Reading r;
    ASSERT_NE(r.ws, nullptr);
    deliver(r.io, r.held, masked_frame(0x9, "ping"));
    ASSERT_TRUE(r.held.write);  // the Pong, never accepted
    run_until(r.io, std::chrono::milliseconds(20'000), [&] { return r.held.aborted; });
    EXPECT_TRUE(r.held.aborted);
    EXPECT_EQ(r.next_kind(), server::WsKind::ended);
}

}  // namespace

namespace {

// Counts the wakes a waiter takes, one wait after another, until told to stop.
asio::awaitable<void> count_wakes(server::Signal& signal, int& wakes, const bool& stop) {
    while (!stop) {
        co_await signal.wait();
        ++wakes;
    }
}

TEST(Signal, KeepsOneWakeForTheNextWaitAndWakesAWaiterOnce) {
    struct Case {
        const char* name;
        int notifies_before;  // before the waiter starts
        int notifies_after;   // once it waits
        int wakes;
    };
    const Case cases[] = {
        {"nothing", 0, 0, 0},
        {"a wake nobody waited for is kept", 1, 0, 1},
        {"wakes nobody waited for are kept as one", 3, 0, 1},
        {"a waiting waiter is woken", 0, 1, 1},
        {"a kept wake, then one while waiting", 2, 1, 2},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        server::Signal signal(ctx.get_executor());
        int wakes = 0;
        bool stop = false;
        for (int i = 0; i < c.notifies_before; ++i) signal.notify();
        asio::co_spawn(ctx, count_wakes(signal, wakes, stop), asio::detached);
        ctx.poll();
        for (int i = 0; i < c.notifies_after; ++i) {
            signal.notify();
            ctx.poll();
        }
        EXPECT_EQ(wakes, c.wakes) << c.name;
        stop = true;
        signal.notify();
        ctx.poll();
    }
}

}  // namespace
