/*
 * Checks how a serving configuration turns into durations and limits, then runs the real gateway
 * on loopback ports. run_gateway() starts the serving coroutine with its runtimes and blocks until
 * it ends, so tests steer it through the callbacks and the stop flag set in the context
 * beforehand. Successful start-up passes through on_listening, then serving, then the stop
 * request, then drain_capture. The failure cases end before serving, at the callback or at the
 * bind.
 */
#include "server/gateway.hpp"
#include "runtime.hpp"
#include "support/loopback_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cvn::ServeConfig;
using namespace cvn::server;

TEST(GatewayConfig, DerivedDurationsAndCounts) {
    struct Case {
        const char* what;
        ServeConfig config;
        std::chrono::nanoseconds first_token, first_byte, connect, graceful;
        std::optional<std::chrono::nanoseconds> pre_first_byte;
        double per_million;
        std::size_t permits;
    };
    // Applies one change to a fresh default configuration, so each row states just what differs
    // from the defaults.
    auto with = [](auto change) {
        ServeConfig c;
        c.host = "127.0.0.1";
        change(c);
        return c;
    };
    // The first-token wait is limited to three quarters of the request timeout: 10 s allows 7.5 s,
    // below the usual 90 s. A zero request timeout would make it zero, so the 1 ms floor applies.
    // Other floors are 100 ms for the graceful timeout, one permit, and 0 for the per-million
    // rate. A pre-first-byte budget of zero or less means no budget instead of a tiny one. In the
    // last row 1000000000.6 ns rounds up to 1000000001.
    const Case cases[] = {
        {"defaults", with([](ServeConfig&) {}), 90s, 15s, 5s, 10s, 90s, 240.0, 64},
        {"first token capped by the request timeout", with([](ServeConfig& c) { c.request_timeout_seconds = 10; }),
         7500ms, 15s, 5s, 10s, 90s, 240.0, 64},
        {"zero request timeout", with([](ServeConfig& c) { c.request_timeout_seconds = 0; }), 1ms, 15s, 5s, 10s, 90s,
         240.0, 64},
        {"floors", with([](ServeConfig& c) {
             c.time_to_first_byte_seconds = 0;
             c.connect_timeout_seconds = -3;
             c.graceful_timeout_seconds = 0;
             c.pre_first_byte_budget_seconds = 0;
             c.time_to_first_byte_seconds_per_million_input_tokens = -1;
             c.max_active_requests = 0;
             c.time_to_first_token_seconds = -5;
         }),
         1ms, 1ms, 1ms, 100ms, std::nullopt, 0.0, 1},
        {"negative budget means none", with([](ServeConfig& c) { c.pre_first_byte_budget_seconds = -1; }), 90s, 15s, 5s,
         10s, std::nullopt, 240.0, 64},
        {"nanosecond rounding", with([](ServeConfig& c) { c.time_to_first_byte_seconds = 1.0000000006; }), 90s,
         1000000001ns, 5s, 10s, 90s, 240.0, 64},
    };
    for (const auto& c : cases) {
        const auto d = derive_deadlines(c.config);
        EXPECT_EQ(d.time_to_first_token, c.first_token) << c.what;
        EXPECT_EQ(d.time_to_first_byte, c.first_byte) << c.what;
        EXPECT_EQ(d.request_timeout, cvn::server::seconds_to_duration(c.config.request_timeout_seconds)) << c.what;
        EXPECT_EQ(d.pre_first_byte_budget, c.pre_first_byte) << c.what;
        EXPECT_EQ(d.time_to_first_byte_seconds_per_million_input_tokens, c.per_million) << c.what;
        // The connect timeout is not among the deadlines; it is worked out with the upstream
        // client's settings, so it is read from there.
        EXPECT_EQ(cvn::upstream::client_settings_from(c.config.connect_timeout_seconds, c.config.public_upstreams_only)
                      .connect_timeout,
                  c.connect)
            << c.what;
        EXPECT_EQ(graceful_timeout(c.config), c.graceful) << c.what;
        EXPECT_EQ(admission_permits(c.config), c.permits) << c.what;
    }
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick an unused one.
    // getsockname() then reports the choice, and the socket is closed so that the gateway can bind
    // the same port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Whether nothing listens on the port (connections left in TIME_WAIT do not count).
bool port_is_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // With this option a bind succeeds over old connections in TIME_WAIT but still fails while a
    // socket is listening, which is the difference the caller needs.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// One raw HTTP/1.1 exchange on a fresh connection; the whole answer.
std::string http_get(std::uint16_t port, std::string_view path) {
    const int fd = cvn::test_support::connect_to_loopback(port);
    // A failed connection gives an empty answer, so the caller's text searches fail and no receive
    // is tried on a bad descriptor.
    if (fd < 0) return {};
    // Asking the server to close the connection is what ends the receive loop below, which reads
    // until end of stream and does not look at the content length.
    const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), 0);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// serve_gateway on this thread's executor, with a two-shard runtime beside it, as serve runs it.
std::expected<void, std::string> run_gateway(ServeContext context) {
    cvn::runtime::Shards runtime(2);
    asio::thread_pool blocking(1);
    asio::io_context serve_thread(1);
    // Keeps run() from returning while the coroutine waits for work on other executors and this
    // context has nothing queued.
    auto keep = asio::make_work_guard(serve_thread);
    // The outer optional is empty until the coroutine completes; the expected inside it is the
    // gateway's own outcome.
    std::optional<std::expected<void, std::string>> result;
    asio::co_spawn(serve_thread,
                   serve_gateway(std::move(context), GatewayRuntime{runtime.executors(), blocking.get_executor()}),
                   [&](std::exception_ptr fault, std::expected<void, std::string> r) {
                       // An exception from the coroutine leaves through serve_thread.run() and
                       // fails the calling test.
                       if (fault) std::rethrow_exception(fault);
                       result = std::move(r);
                       // The work guard would otherwise hold run() forever. The result is stored
                       // first, because it is read once run() has returned.
                       serve_thread.stop();
                   });
    serve_thread.run();
    // The shards and the blocking pool are used by the coroutine, so they are shut down after it
    // has finished.
    runtime.stop();
    blocking.join();
    return std::move(*result);
}

ServeContext context_on(std::uint16_t port) {
    ServeContext context;
    context.config.host = "127.0.0.1";
    context.config.port = port;
    // A fifth of a second keeps the tests short yet stays above the 100 ms floor, so the deadline
    // check can rely on 200 ms.
    context.config.graceful_timeout_seconds = 0.2;
    // With signals off, a run here ends through the stop flag or a start-up failure.
    context.listen_for_signals = false;
    return context;
}

TEST(ServeGateway, ServesUntilTheStopFlagThenDrainsCaptureByTheDeadline) {
    const auto port = free_port();
    auto [sender, receiver] = cvn::make_stop_flag();
    auto context = context_on(port);
    context.stop = std::move(receiver);
    std::string live, unknown;
    int listening_calls = 0;
    // Declared outside the callback so that the test can join it; destroying a thread that is
    // still joinable terminates the process.
    std::thread client;
    context.on_listening = [&]() -> std::expected<void, std::string> {
        ++listening_calls;
        // Nothing is accepted before this returns; ask from another thread once it has.
        client = std::thread([&, port] {
            live = http_get(port, "/health/live");
            unknown = http_get(port, "/nowhere");
            // Requested after both answers have been read, so the shutdown cannot cut off either
            // exchange.
            sender.request_stop();
        });
        return {};
    };
    std::optional<std::chrono::steady_clock::time_point> drain_deadline;
    // Returning false reports that the capture was not fully delivered in time, which must produce
    // the line on stderr but still leave the gateway's result a success.
    context.drain_capture = [&](std::chrono::steady_clock::time_point deadline) {
        drain_deadline = deadline;
        return false;
    };
    testing::internal::CaptureStderr();
    const auto before = std::chrono::steady_clock::now();
    const auto result = run_gateway(std::move(context));
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    // The client thread writes live and unknown, so it has to be joined before they are read.
    client.join();

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(listening_calls, 1);
    EXPECT_NE(live.find("200 OK"), std::string::npos) << live;
    EXPECT_NE(live.find("{\"status\":\"live\"}"), std::string::npos) << live;
    EXPECT_NE(unknown.find("404"), std::string::npos) << unknown;
    EXPECT_NE(unknown.find("\"code\":\"unknown_route\""), std::string::npos) << unknown;
    ASSERT_TRUE(drain_deadline.has_value());
    EXPECT_GT(*drain_deadline, before + 200ms);  // the graceful timeout after the race was decided
    EXPECT_EQ(stderr_text, "capture delivery exceeded the graceful shutdown deadline\n");
    EXPECT_TRUE(port_is_free(port));
}

// A stop that is already pending does not skip the start-up or shutdown steps: on_listening is
// still called and the capture is still drained.
TEST(ServeGateway, StopRequestedBeforeServingStopsAtOnceAfterOnListening) {
    auto [sender, receiver] = cvn::make_stop_flag();
    sender.request_stop();
    auto context = context_on(free_port());
    context.stop = std::move(receiver);
    bool listened = false;
    context.on_listening = [&]() -> std::expected<void, std::string> {
        listened = true;
        return {};
    };
    bool drained = false;
    // The assignment's value is returned, so this both records the call and reports a complete
    // drain, which keeps stderr empty.
    context.drain_capture = [&](std::chrono::steady_clock::time_point) { return drained = true; };
    testing::internal::CaptureStderr();
    const auto result = run_gateway(std::move(context));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(result.has_value());
    EXPECT_TRUE(listened);
    EXPECT_TRUE(drained);
}

TEST(ServeGateway, StartUpFailuresEndWithTheirTexts) {
    {
        const auto port = free_port();
        auto context = context_on(port);
        // The callback's text must reach the caller behind a fixed prefix, and the port, already
        // bound at that point, must be free again afterwards.
        context.on_listening = []() -> std::expected<void, std::string> { return std::unexpected("ValueError: no"); };
        const auto result = run_gateway(std::move(context));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "on_listening callback failed: ValueError: no");
        EXPECT_TRUE(port_is_free(port));
    }
    {
        // This socket listens on a port of the kernel's choice and stays open during the run, so
        // the gateway's bind to that port has to fail.
        const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::listen(holder, 1);
        socklen_t len = sizeof addr;
        ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
        const auto port = ntohs(addr.sin_port);
        bool listened = false;
        auto context = context_on(port);
        context.on_listening = [&]() -> std::expected<void, std::string> {
            listened = true;
            return {};
        };
        const auto result = run_gateway(std::move(context));
        ::close(holder);
        ASSERT_FALSE(result.has_value());
        // The text after the prefix comes from the system, so the checks ask that the error start
        // with the prefix and that something follow it.
        const std::string prefix = "failed to bind 127.0.0.1:" + std::to_string(port) + ": ";
        EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
        EXPECT_GT(result.error().size(), prefix.size());
        // on_listening comes after a successful bind, so it must not have been called here.
        EXPECT_FALSE(listened);
    }
}

}  // namespace
