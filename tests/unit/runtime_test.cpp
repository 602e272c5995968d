// The sharded runtime: where work runs, what crosses shards, and the teardown order.
#include "runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics.hpp"
#include "server.hpp"
#include "settlement.hpp"

namespace {

namespace asio = boost::asio;
using cvn::runtime::Shards;
using cvn::runtime::shard_here;

// Runs `f` on shard `i` and waits for its answer.
template <typename F>
auto on_shard(Shards& shards, std::size_t i, F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto answer = task.get_future();
    asio::post(shards.executors()[i], [&task] { task(); });
    return answer.get();
}

TEST(Shards, EachShardKnowsItselfAndItsSiblings) {
    Shards shards(3);
    ASSERT_EQ(shards.size(), 3u);
    EXPECT_FALSE(shard_here(shards.executors()).has_value());  // the test's own thread
    EXPECT_FALSE(cvn::runtime::sibling_shard_running(shards.executors()[0]));
    asio::io_context foreign;
    for (std::size_t i = 0; i < shards.size(); ++i) {
        EXPECT_EQ(on_shard(shards, i, [&] { return shard_here(shards.executors()); }), i);
        const std::size_t other = (i + 1) % shards.size();
        EXPECT_TRUE(on_shard(shards, i, [&] { return cvn::runtime::sibling_shard_running(shards.executors()[other]); }));
        EXPECT_FALSE(on_shard(shards, i, [&] { return cvn::runtime::sibling_shard_running(foreign.get_executor()); }));
    }
}

// Posts to the other shard when destroyed, as a resume or a clean-up does.
struct PostsOnDestruction {
    asio::any_io_executor other;
    std::shared_ptr<std::atomic<int>> destroyed;
    PostsOnDestruction(asio::any_io_executor o, std::shared_ptr<std::atomic<int>> d) : other(std::move(o)), destroyed(std::move(d)) {}
    PostsOnDestruction(PostsOnDestruction&&) = default;
    ~PostsOnDestruction() {
        if (!destroyed) return;
        // The handler posted here is destroyed unrun by the teardown, never leaked.
        asio::post(other, [d = destroyed, keep = std::make_shared<int>(0)] { d->fetch_add(100); });
        destroyed->fetch_add(1);
    }
};

asio::awaitable<void> hold_forever(PostsOnDestruction held) {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    (void)held;
}

TEST(Shards, TeardownEndsEveryShardsWorkEvenWhenDestroyingItPostsToASibling) {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    {
        Shards shards(2);
        const auto& ex = shards.executors();
        // Each shard holds a suspended task whose frame posts to the other shard as it goes.
        asio::co_spawn(ex[0], hold_forever(PostsOnDestruction(ex[1], destroyed)), asio::detached);
        asio::co_spawn(ex[1], hold_forever(PostsOnDestruction(ex[0], destroyed)), asio::detached);
        on_shard(shards, 0, [] { return 0; });
        on_shard(shards, 1, [] { return 0; });
    }
    // Both frames were destroyed, and neither post ran on a context that had stopped.
    EXPECT_EQ(destroyed->load(), 2);
}

// --- connections on shards -----------------------------------------------------------------

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One keep-alive request on an open connection; the response body (its length is known: the
// handler answers one digit).
std::string ask(int fd) {
    const std::string request = "GET /where HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return {};
    std::string answer;
    char buffer[1024];
    for (;;) {
        const auto end = answer.find("\r\n\r\n");
        if (end != std::string::npos && answer.size() >= end + 5) return answer.substr(end + 4, 1);
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return {};
        answer.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(ShardedServer, ConnectionsGoToTheLeastLoadedShardAndStayThere) {
    Shards shards(2);
    const auto executors = shards.executors();
    auto handler = [executors](cvn::server::Request&) -> asio::awaitable<cvn::server::Response> {
        cvn::server::Response response;
        const auto here = shard_here(executors);
        response.body = here ? std::to_string(*here) : std::string("-");
        co_return response;
    };
    auto bound = cvn::server::Server::bind(executors, "127.0.0.1", 0, handler);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    cvn::server::Server server = std::move(*bound);
    auto done = asio::co_spawn(executors[0], server.run(), asio::use_future);

    // While the first connection is open, the second goes to the other shard; a third, once
    // the first has gone, to the shard the first left.
    const int first = connect_to(server.port());
    ASSERT_GE(first, 0);
    const std::string first_shard = ask(first);
    const int second = connect_to(server.port());
    ASSERT_GE(second, 0);
    const std::string second_shard = ask(second);
    EXPECT_EQ(first_shard, "0");
    EXPECT_EQ(second_shard, "1");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ask(first), first_shard);
        EXPECT_EQ(ask(second), second_shard);
    }
    ::close(first);

    server.stop();
    ::close(second);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
}

// --- settlements across shards --------------------------------------------------------------

// Records on which shard each call runs.
class ShardRecordingPlane final : public cvn::settlement::ControlPlaneCaller {
public:
    explicit ShardRecordingPlane(std::vector<asio::any_io_executor> shards) : shards_(std::move(shards)) {}
    asio::awaitable<cvn::ControlPlaneReply> call(std::string_view method, std::string) override {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(std::string(method), shard_here(shards_));
        co_return std::string("{}");
    }
    std::vector<std::pair<std::string, std::optional<std::size_t>>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::vector<asio::any_io_executor> shards_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::optional<std::size_t>>> calls_;
};

TEST(ShardedSettlement, AGuardDroppedOnAnotherShardSettlesOnItsOwn) {
    cvn::metrics::GatewayMetrics registry{};
    auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    Shards shards(2);
    auto plane = std::make_shared<ShardRecordingPlane>(shards.executors());
    cvn::settlement::SettlementLink link;
    link.stand_in = plane;
    link.metrics = &registry;
    std::optional<cvn::settlement::RequestGuard> guard = cvn::settlement::open_request_guard(
        link, in_flight, "req-x", std::chrono::steady_clock::now(), shards.executors()[0]);
    // Released on shard 1: it must not be delivered there (inline), but posted to shard 0.
    const bool delivered_inline = on_shard(shards, 1, [&] {
        guard.reset();
        return !plane->calls().empty() && plane->calls().front().second == std::optional<std::size_t>(1);
    });
    EXPECT_FALSE(delivered_inline);
    while (in_flight->load() != 0) std::this_thread::yield();
    shards.destroy();
    const auto calls = plane->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "abandon");
    EXPECT_EQ(calls[0].second, std::optional<std::size_t>(0));
}

}  // namespace
