// The sharded runtime: where work runs, what crosses shards, and the teardown order.
#include "runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics.hpp"
#include "server.hpp"
#include "settlement.hpp"
#include "support/loopback_socket.hpp"
#include "upstream.hpp"

namespace {

namespace asio = boost::asio;
using cvn::runtime::shard_here;
using cvn::runtime::Shards;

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
        EXPECT_TRUE(
            on_shard(shards, i, [&] { return cvn::runtime::sibling_shard_running(shards.executors()[other]); }));
        EXPECT_FALSE(on_shard(shards, i, [&] { return cvn::runtime::sibling_shard_running(foreign.get_executor()); }));
    }
}

// Posts to the other shard when destroyed, as a resume or a clean-up does.
struct PostsOnDestruction {
    asio::any_io_executor other;
    std::shared_ptr<std::atomic<int>> destroyed;
    PostsOnDestruction(asio::any_io_executor o, std::shared_ptr<std::atomic<int>> d)
        : other(std::move(o)), destroyed(std::move(d)) {}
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

int connect_to(std::uint16_t port);

// Holds a reply that never comes, as a call to a control plane that never answers does.
asio::awaitable<void> await_forever() {
    const auto due = cvn::runtime::AwaitedReply::here();
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

// A shard with a reply due polls instead of sleeping: it must count each reply once however
// its handle moves, still run posts, timers and sockets, and tear down with the reply never
// come (its handler then ends the wait on the tearing-down thread).
TEST(Shards, ARepliesDueIsCountedOnceAndNeitherHoldsUpWorkNorTeardown) {
    Shards shards(2);
    const auto& ex = shards.executors();
    EXPECT_EQ(shards.replies_due(0), 0u);
    {
        auto off_shard = cvn::runtime::AwaitedReply::here();  // the test's thread: no shard
        EXPECT_EQ(shards.replies_due(0) + shards.replies_due(1), 0u);
    }
    const auto counted = on_shard(shards, 0, [&] {
        std::vector<std::size_t> seen;
        auto first = cvn::runtime::AwaitedReply::here();
        seen.push_back(shards.replies_due(0));
        auto moved = std::move(first);
        cvn::runtime::AwaitedReply assigned;
        assigned = std::move(moved);
        seen.push_back(shards.replies_due(0));
        auto second = cvn::runtime::AwaitedReply::here();
        assigned = std::move(second);  // the first one ends here
        seen.push_back(shards.replies_due(0));
        assigned.arrived();
        assigned.arrived();
        seen.push_back(shards.replies_due(0));
        return seen;
    });
    EXPECT_EQ(counted, (std::vector<std::size_t>{1, 1, 1, 0}));

    asio::co_spawn(ex[0], await_forever(), asio::detached);
    EXPECT_EQ(on_shard(shards, 0, [&] { return shards.replies_due(0); }), 1u);
    EXPECT_EQ(shards.replies_due(1), 0u);
    // Work of every kind still runs on the waiting shard, over and over as its spin comes and
    // goes.
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(on_shard(shards, 0, [&] { return shard_here(shards.executors()); }), 0u);
        asio::steady_timer soon(ex[0], std::chrono::microseconds(round * 10));
        soon.async_wait(asio::use_future).get();
    }
    {
        asio::ip::tcp::acceptor acceptor(ex[0], {asio::ip::address_v4::loopback(), 0});
        auto accepted = acceptor.async_accept(asio::use_future);
        const int client = connect_to(acceptor.local_endpoint().port());
        ASSERT_GE(client, 0);
        EXPECT_TRUE(accepted.get().is_open());
        ::close(client);
    }
    EXPECT_EQ(shards.replies_due(0), 1u);
    shards.destroy();
}

// Replies from another thread reach a waiting shard exactly once and on its own thread, whether
// the shard takes them from its inbox while it spins or by a post after its spin ran out (the
// delays straddle the spin's budget, so both paths and the race at the spin's end are taken).
TEST(Shards, RepliesFromAnotherThreadRunOnceOnTheWaitingShard) {
    Shards shards(2);
    const auto ex = shards.executors()[0];
    struct Handoff {
        cvn::runtime::ReplyInbox* inbox;
        cvn::runtime::AwaitedReply awaited;
        asio::steady_timer* wake;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Handoff> queue;
    bool done = false;
    std::atomic<int> ran{0}, off_shard{0};
    constexpr int kRounds = 400;

    std::thread answerer([&] {
        unsigned seed = 12345;
        for (int i = 0; i < kRounds; ++i) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return !queue.empty() || done; });
            if (queue.empty()) return;
            Handoff h = std::move(queue.front());
            queue.erase(queue.begin());
            lock.unlock();
            seed = seed * 1103515245u + 12345u;
            // Mostly within the spin's budget, now and then past it.
            const unsigned r = seed >> 16;
            if (r % 8 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(40 + r % 160));
            } else {
                for (unsigned spin = r % 2000; spin > 0; --spin) cvn::runtime::cpu_relax();
            }
            std::move_only_function<void()> reply = [&, aw = std::move(h.awaited), wake = h.wake]() mutable {
                if (shard_here(shards.executors()) != std::optional<std::size_t>(0)) ++off_shard;
                ++ran;
                aw.arrived();
                wake->cancel();
            };
            if (!cvn::runtime::deliver_reply(h.inbox, reply)) asio::post(ex, std::move(reply));
        }
    });

    auto rounds = asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<int> {
            int inboxes = 0;
            for (int i = 0; i < kRounds; ++i) {
                asio::steady_timer wake(ex, std::chrono::steady_clock::time_point::max());
                Handoff h{cvn::runtime::reply_inbox_for(ex), cvn::runtime::AwaitedReply::here(), &wake};
                if (h.inbox != nullptr) ++inboxes;
                {
                    std::lock_guard lock(m);
                    queue.push_back(std::move(h));
                }
                cv.notify_one();
                auto [ec] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
                (void)ec;
            }
            co_return inboxes;
        },
        asio::use_future);
    EXPECT_EQ(rounds.get(), kRounds);  // every call started on the shard found its inbox
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    answerer.join();
    EXPECT_EQ(ran.load(), kRounds);
    EXPECT_EQ(off_shard.load(), 0);
    EXPECT_EQ(shards.replies_due(0), 0u);
    // Off a shard, and for another shard's executor, there is no inbox: replies are posted.
    EXPECT_EQ(cvn::runtime::reply_inbox_for(ex), nullptr);
    EXPECT_EQ(on_shard(shards, 1, [&] { return cvn::runtime::reply_inbox_for(ex); }), nullptr);
    shards.destroy();
}

// After its last reply a shard lingers, still taking replies from its inbox, for the next
// work (a keep-alive client's next request); a lingering shard gives its spin slot to a shard
// that awaits a reply. With two CPUs there is one slot for the two shards.
TEST(Shards, AShardLingersAfterItsLastReplyAndGivesWayToOneAwaitingAReply) {
    cpu_set_t all, two;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "no spin on one CPU";
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
        if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++kept;
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);  // the shards' threads inherit it
    std::optional<Shards> shards(std::in_place, 2);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    const auto ex = shards->executors();
    auto* inbox0 = on_shard(*shards, 0, [&] { return cvn::runtime::reply_inbox_for(ex[0]); });
    auto* inbox1 = on_shard(*shards, 1, [&] { return cvn::runtime::reply_inbox_for(ex[1]); });
    ASSERT_NE(inbox0, nullptr);
    ASSERT_NE(inbox1, nullptr);

    // The spin's next turn, after the reply, finds nothing due.
    std::promise<bool> open_after;
    asio::post(ex[0], [&] {
        cvn::runtime::AwaitedReply::here().arrived();
        asio::post(ex[0], [&] { open_after.set_value(cvn::runtime::inbox_open(inbox0)); });
    });
    EXPECT_TRUE(open_after.get_future().get());

    // Work after the last reply (a stream's tail) that keeps the shard busy past a turn: the
    // linger goes on from there rather than ending (a preempted linger may run out, so a few
    // rounds are tried).
    int kept = 0;
    // On a loaded machine most rounds are preempted, so many are allowed; one kept ends it.
    for (int round = 0; round < 200 && kept == 0; ++round) {
        std::promise<bool> open_after_busy;
        asio::post(ex[0], [&] {
            cvn::runtime::AwaitedReply::here().arrived();
            asio::post(ex[0], [&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(120);
                while (std::chrono::steady_clock::now() < until) cvn::runtime::cpu_relax();
                asio::post(ex[0], [&] { open_after_busy.set_value(cvn::runtime::inbox_open(inbox0)); });
            });
        });
        if (open_after_busy.get_future().get()) ++kept;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the linger runs out
    }
    EXPECT_GT(kept, 0);

    // Whether shard 1's wait finds the slot while shard 0 still lingers (a preempted linger may
    // have run out first: that round shows nothing, so a few are tried). Each round first has
    // work come while shard 0 lingers, which gives its linger the whole budget again.
    int shown = 0;
    for (int round = 0; round < 500 && shown < 3; ++round) {
        std::promise<std::pair<bool, bool>> seen;  // shard 0 lingering, shard 1 spinning
        cvn::runtime::AwaitedReply due0;           // shard 0's thread only
        auto check_on_1 = [&] {
            const bool lingering = cvn::runtime::inbox_open(inbox0);
            auto due = cvn::runtime::AwaitedReply::here();
            seen.set_value({lingering, cvn::runtime::inbox_open(inbox1)});
        };
        // Every step is posted behind the spin's next turn.
        asio::post(ex[0], [&] {
            due0 = cvn::runtime::AwaitedReply::here();
            asio::post(ex[0], [&] {
                due0.arrived();
                asio::post(ex[0], [&] {
                    due0 = cvn::runtime::AwaitedReply::here();
                    asio::post(ex[0], [&] {
                        due0.arrived();
                        asio::post(ex[0], [&] { asio::post(ex[1], check_on_1); });
                    });
                });
            });
        });
        const auto [lingering, spinning] = seen.get_future().get();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // both spins run out
        if (!lingering) continue;
        ++shown;
        EXPECT_TRUE(spinning) << "round " << round;
    }
    EXPECT_GT(shown, 0);
    shards->destroy();
}

// --- connections on shards -----------------------------------------------------------------

int connect_to(std::uint16_t port) { return cvn::test_support::connect_to_loopback(port); }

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
class ShardRecordingPlane final : public cvn::ControlPlane {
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
    link.control_plane = plane;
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

// --- the upstream pool under live transfers -------------------------------------------------

// An HTTP/1.1 provider on loopback: "/hold" sends its head, then its body once released;
// anything else answers at once;
// every connection is kept alive until the client closes it. Counts what it sees.
class CountingProvider {
public:
    CountingProvider() {
        listen_ = cvn::test_support::listen_on_loopback(64, port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~CountingProvider() {
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        for (auto& t : connections_) t.join();
        ::close(listen_);
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Waits (at most 20 s, a guard against a hang) until `pred` holds; answers whether it did.
    template <typename Pred>
    bool wait_until(Pred pred) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(*this); });
    }
    // Lets `n` held answers go.
    void release(int n) {
        std::lock_guard lock(mutex_);
        released_ += n;
        changed_.notify_all();
    }
    int accepted() {
        std::lock_guard lock(mutex_);
        return accepts;
    }
    // Read under wait_until's lock.
    int accepts = 0;
    int closes = 0;
    int holding = 0;

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            ++accepts;
            fds_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
            changed_.notify_all();
        }
    }
    void serve(int fd) {
        std::string in;
        char buffer[4096];
        for (;;) {
            const auto end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                in.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            const bool hold = in.starts_with("GET /hold ");
            in.erase(0, end + 4);
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
            if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) break;
            if (hold) {
                std::unique_lock lock(mutex_);
                ++holding;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_ > 0 || stopping_; });
                if (released_ > 0) --released_;
                --holding;
            }
            if (::send(fd, "ok", 2, MSG_NOSIGNAL) < 0) break;
        }
        std::lock_guard lock(mutex_);
        ++closes;
        changed_.notify_all();
    }

    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int released_ = 0;
    bool stopping_ = false;
    std::vector<int> fds_;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

asio::awaitable<std::string> fetch(std::shared_ptr<cvn::upstream::UpstreamClient> client, std::string url,
                                   std::shared_ptr<std::atomic<int>> done = nullptr) {
    struct Count {
        std::shared_ptr<std::atomic<int>> done;
        ~Count() {
            if (done) done->fetch_add(1);
        }
    } count{std::move(done)};
    cvn::upstream::HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    auto response = co_await client->exchange(std::move(request), std::nullopt);
    if (!response) co_return std::string("no head");
    std::string body;
    for (;;) {
        auto piece = co_await response->body.next();
        if (!piece) co_return std::string("body failed");
        if (piece->empty()) co_return body;
        body += *piece;
    }
}

TEST(ShardedUpstream, LiveTransfersNeitherCountAgainstTheIdleBoundNorCloseReturnedConnections) {
    CountingProvider provider;
    Shards shards(1);
    cvn::upstream::ClientSettings settings;
    settings.max_idle_connections = 2;
    auto created = cvn::upstream::UpstreamClient::create(shards.executors(), settings);
    ASSERT_TRUE(created.has_value());
    auto client = *created;
    const auto shard = shards.executors()[0];
    using Answer = std::future<std::string>;

    // A first exchange tells libcurl the provider speaks HTTP/1.1, so the next ones do not wait
    // to multiplex on its connection.
    EXPECT_EQ(asio::co_spawn(shard, fetch(client, provider.url("/quick")), asio::use_future).get(), "ok");
    // Five live transfers, each on its own connection.
    auto done = std::make_shared<std::atomic<int>>(0);
    std::vector<Answer> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(asio::co_spawn(shard, fetch(client, provider.url("/hold"), done), asio::use_future));
    }
    ASSERT_TRUE(provider.wait_until([&](auto& p) { return p.holding == 5; }));
    // Short exchanges beside them reuse one connection, which each hands back to the pool.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(asio::co_spawn(shard, fetch(client, provider.url("/quick")), asio::use_future).get(), "ok");
    EXPECT_EQ(provider.accepted(), 6);
    // One at a time, so each handed-back connection meets the pool on its own.
    for (int i = 1; i <= 5; ++i) {
        provider.release(1);
        while (done->load() < i) std::this_thread::yield();
    }
    for (auto& answer : held) EXPECT_EQ(answer.get(), "ok");
    // Six connections, all idle now: the pool keeps two and closes the rest.
    ASSERT_TRUE(provider.wait_until([&](auto& p) { return p.closes == 4; }));
    // Two live transfers again take the two kept connections without dialling.
    held.clear();
    for (int i = 0; i < 2; ++i)
        held.push_back(asio::co_spawn(shard, fetch(client, provider.url("/hold")), asio::use_future));
    ASSERT_TRUE(provider.wait_until([&](auto& p) { return p.holding == 2; }));
    provider.release(2);
    for (auto& answer : held) EXPECT_EQ(answer.get(), "ok");
    EXPECT_EQ(provider.accepted(), 6);
    shards.stop();
    client.reset();
}

}  // namespace
