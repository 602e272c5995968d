// The server's WebSocket reader fed a client's arbitrary bytes in arbitrary pieces after the
// upgrade: it never crashes and always reaches an end; a text message is UTF-8 and no message is
// over the limit; the tunnel sees at most one read and one write at a time; and the frame gate
// trips where the first frame that announces more than the frame limit has its header, however
// the bytes are cut: no byte past that header is ever asked of the tunnel.
// The first input byte chooses the piece sizes (low four bits), whether each message is answered
// while a read is outstanding (as a session relays an answer) and whether the server closes after
// the first message.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "server/websocket.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using cvn::server::WsKind;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Where the header of the first frame that announces more than the frame limit ends, walking
// the frames of the whole input at once.
std::optional<std::size_t> oversized_header_end(std::string_view in) {
    std::size_t at = 0;
    while (in.size() - at >= 2) {
        const auto second = static_cast<unsigned char>(in[at + 1]);
        const unsigned len7 = second & 0x7fU;
        const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        const std::size_t head = 2 + ext + ((second & 0x80U) != 0 ? 4 : 0);
        if (in.size() - at < head) return std::nullopt;
        std::uint64_t length = len7;
        if (ext > 0) {
            length = 0;
            for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | static_cast<unsigned char>(in[at + 2 + i]);
        }
        if (length > cvn::server::kWsMaxFrameBytes) return at + head;
        if (length > in.size() - at - head) return std::nullopt;
        at += head + static_cast<std::size_t>(length);
    }
    return std::nullopt;
}

// What the tunnel shares with the completions it posted: they may run after it is gone.
struct Wire {
    std::string_view input;
    std::size_t offset = 0;
    std::uint8_t pattern = 0;
    std::size_t step = 0;
    std::optional<std::size_t> trip;
    bool aborted = false;
    bool reading = false;
    bool writing = false;
};

class FakeTunnel final : public cvn::server::Tunnel {
public:
    FakeTunnel(asio::any_io_executor ex, std::shared_ptr<Wire> wire) : ex_(std::move(ex)), wire_(std::move(wire)) {}
    ~FakeTunnel() override { wire_->aborted = true; }

    asio::any_io_executor executor() const override { return ex_; }

    void read_some(asio::mutable_buffer buffer, Completion done) override {
        check(!wire_->reading);
        // The gate has refused the stream: nothing more is read for it.
        check(!wire_->trip || wire_->offset < *wire_->trip);
        wire_->reading = true;
        asio::post(ex_, [wire = wire_, buffer, h = std::move(done)]() mutable {
            wire->reading = false;
            if (wire->aborted) return std::move(h)(asio::error::operation_aborted, 0);
            if (wire->offset == wire->input.size()) return std::move(h)(asio::error::eof, 0);
            // Piece sizes cycle through 1 to 16 bytes, starting and stepping by the pattern.
            const std::size_t piece = ((wire->pattern + wire->step * (wire->pattern | 1U)) % 16U) + 1;
            ++wire->step;
            const std::size_t n = std::min({piece, buffer.size(), wire->input.size() - wire->offset});
            std::memcpy(buffer.data(), wire->input.data() + wire->offset, n);
            wire->offset += n;
            std::move(h)(error_code(), n);
        });
    }

    void write_some(asio::const_buffer buffer, Completion done) override {
        check(!wire_->writing);
        wire_->writing = true;
        asio::post(ex_, [wire = wire_, n = buffer.size(), h = std::move(done)]() mutable {
            wire->writing = false;
            if (wire->aborted) return std::move(h)(asio::error::operation_aborted, 0);
            std::move(h)(error_code(), n);
        });
    }

    void abort() override { wire_->aborted = true; }
    void on_graceful_stop(std::function<void()> notify) override { stop_ = std::move(notify); }
    std::chrono::milliseconds io_timeout() const override { return std::chrono::seconds(60); }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<Wire> wire_;
    std::function<void()> stop_;
};

struct Options {
    bool answer_while_reading = false;
    bool close_after_first = false;
};

// A deadline that a send parked inside Beast reaches soon: the session must still end.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); }

asio::awaitable<void> session(std::unique_ptr<FakeTunnel> tunnel, Options options, bool& finished) {
    auto ws = co_await cvn::server::WebSocket::open(std::move(tunnel));
    check(ws != nullptr);
    for (;;) {
        ws->start_read();
        while (!ws->has_message()) co_await ws->events().wait();
        cvn::server::WsMessage message = ws->take_message();
        if (message.kind == WsKind::close || message.kind == WsKind::ended) {
            check(message.payload.empty());
            // An ended stream answers every later read at once.
            ws->start_read();
            check(ws->has_message() && ws->take_message().kind == WsKind::ended);
            break;
        }
        check(message.payload.size() <= cvn::server::kWsMaxMessageBytes);
        if (message.kind == WsKind::text) check(cvn::json::is_valid_utf8(message.payload));
        if (options.answer_while_reading) {
            ws->start_read();
            const std::string_view reply(message.payload.data(), std::min<std::size_t>(message.payload.size(), 300));
            const bool sent = co_await ws->send_text(reply, soon());
            (void)sent;
        }
        if (options.close_after_first) {
            const bool closed = co_await ws->send_close(1009, "Pending request limit exceeded", soon());
            (void)closed;
        }
    }
    finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    auto wire = std::make_shared<Wire>();
    wire->input = input;
    wire->pattern = data[0] & 0x0fU;
    wire->trip = oversized_header_end(input);
    const Options options{(data[0] & 0x10U) != 0, (data[0] & 0x20U) != 0};

    bool finished = false;
    {
        asio::io_context io;
        asio::co_spawn(io, session(std::make_unique<FakeTunnel>(io.get_executor(), wire), options, finished),
                       [](const std::exception_ptr& e) { check(!e); });
        io.run();
    }
    check(finished);
    check(!wire->reading && !wire->writing);
    return 0;
}
