// The public-address test, the endpoint check, the resolver's answer check, and the guard in use:
// a host name that resolves to loopback is refused before any byte is sent.
#include "upstream/network.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "upstream.hpp"

namespace {

namespace asio = boost::asio;
using cvn::records::FailureClass;
using namespace cvn::upstream;
using namespace std::chrono_literals;

TEST(PublicProviderIp, AddressTable) {
    struct Case {
        const char* address;
        bool is_public;
    };
    const Case cases[] = {
        {"11.1.2.3", true},
        {"8.8.8.8", true},
        {"0.1.2.3", false},
        {"10.1.2.3", false},
        {"127.0.0.1", false},
        {"169.254.1.1", false},
        {"169.253.1.1", true},
        {"100.63.255.255", true},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"100.128.0.0", true},
        {"172.15.0.1", true},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.0.0.8", false},
        {"192.0.1.1", true},
        {"192.0.2.1", false},
        {"192.0.3.1", true},
        {"192.88.98.1", true},
        {"192.88.99.1", false},
        {"192.168.0.1", false},
        {"198.17.255.255", true},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.20.0.1", true},
        {"198.51.100.1", false},
        {"203.0.113.1", false},
        {"203.0.114.1", true},
        {"223.255.255.255", true},
        {"224.0.0.1", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"2a00:1::1", true},
        {"2001:abcd::1", true},
        {"2001:200::1", true},
        {"2606:4700::1", true},
        {"::", false},
        {"::1", false},
        {"::ffff:11.1.2.3", false},
        {"::ffff:8.8.8.8", false},
        {"::11.1.2.3", false},
        {"64:ff9b::8.8.8.8", false},
        {"fc00::1", false},
        {"fd12::1", false},
        {"fe80::1", false},
        {"ff02::1", false},
        {"2001::1", false},
        {"2001:1ff::1", false},
        {"2001:db8::1", false},
        {"2002::1", false},
        {"3fff::1", false},
        {"3fff:fff::1", false},
        {"3fff:1000::1", true},
        {"4000::1", false},
    };
    for (const Case& c : cases) {
        // make_address throws on a malformed literal, so a mistyped row ends the test instead of
        // passing as "not public".
        EXPECT_EQ(is_public_provider_ip(boost::asio::ip::make_address(c.address)), c.is_public) << c.address;
    }
}

TEST(PublicHttpsEndpoint, RefusesWhatIsNotAPublicHttpsUrl) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://api.provider.example/v1/chat", true},
        {"https://api.provider.example:8443/v1", true},
        {"https://8.8.8.8/v1", true},
        {"https://192.0.1.1/", true},
        {"https://192.88.98.1/", true},
        {"https://100.128.0.1/", true},
        {"https://[2001:200::1]/", true},
        {"https://[2606:4700::1]:443/", true},
        {"https://internal.corp/", true},  // names are checked when resolved
        {"http://api.provider.example/v1", false},
        {"https://user@api.provider.example/", false},
        {"https://user:pw@api.provider.example/", false},
        {"https://:pw@api.provider.example/", false},
        {"https://api.provider.example/#", false},
        {"https://api.provider.example/v1#frag", false},
        {"https://api.provider.example:0/", false},
        {"https://10.1.2.3/", false},
        {"https://127.0.0.1/", false},
        {"https://169.254.1.1/", false},
        {"https://100.64.0.1/", false},
        {"https://192.0.2.10/", false},
        {"https://198.19.255.255/", false},
        {"https://240.0.0.1/", false},
        {"https://0x7f.1/", false},  // numeric forms are normalised before the test
        {"https://2130706433/", false},
        {"https://[::1]/", false},
        {"https://[fc00::1]/", false},
        {"https://[fe80::1]/", false},
        {"https://[::ffff:8.8.8.8]/", false},
        {"https://[2001:db8::1]/", false},
        {"https://[2002::1]/", false},
        {"https://[3fff::1]/", false},
    };
    for (const Case& c : cases) {
        auto parsed = parse_absolute_url(c.url);
        // A refused row may fail in the parser or in the check, and either counts. An allowed row
        // has to get through both.
        if (!parsed) {
            EXPECT_FALSE(c.allowed) << c.url << " did not parse";
            continue;
        }
        auto refused = check_public_https_endpoint(*parsed);
        // The check returns a failure or nothing, so an empty result means the endpoint is
        // allowed.
        EXPECT_EQ(!refused.has_value(), c.allowed) << c.url;
        if (refused) {
            EXPECT_EQ(*refused, build_endpoint_not_allowed_failure());
        }
    }
    // The failure sends the request to another deployment but not back to the same one, where an
    // unchanged URL would meet the same check again.
    const auto f = build_endpoint_not_allowed_failure();
    EXPECT_EQ(f.failure_class, FailureClass::transport);
    EXPECT_EQ(f.safe_message, "provider endpoint is not allowed; configure a public HTTPS endpoint");
    EXPECT_TRUE(f.failover_eligible);
    EXPECT_FALSE(f.retryable_same_deployment);
}

TEST(PublicResolver, OneNonPublicAddressRefusesTheWholeAnswer) {
    using A = std::vector<boost::asio::ip::address>;
    auto ip = [](const char* s) { return boost::asio::ip::make_address(s); };
    EXPECT_EQ(check_resolved_addresses(A{ip("11.1.2.3")}).value(), A{ip("11.1.2.3")});
    // A fully public answer comes back whole and in order. The extra parentheses around the
    // expected list stop the preprocessor from splitting it at the comma between the braces.
    EXPECT_EQ(check_resolved_addresses(A{ip("11.1.2.3"), ip("2a00:1::1")}).value(),
              (A{ip("11.1.2.3"), ip("2a00:1::1")}));
    // One private address spoils a list that also holds a public one, and an empty list is refused
    // with the same message rather than passing because nothing in it is private.
    for (const A& refused : {A{ip("11.1.2.3"), ip("10.1.2.3")}, A{}, A{ip("::1")}}) {
        auto answer = check_resolved_addresses(refused);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "provider DNS must resolve only to public addresses");
    }
    // This call starts from a name instead of a ready list, so it covers the lookup and the
    // address check together. It relies on the machine resolving localhost to loopback.
    auto local = resolve_public_addresses("localhost");
    ASSERT_FALSE(local.has_value());
    EXPECT_EQ(local.error(), "provider DNS must resolve only to public addresses");
}

// Two threads run the context while the test thread blocks in send(). The context is declared
// before the guard and the client, so it is destroyed after them.
class GuardedClient : public ::testing::Test {
protected:
    void SetUp() override {
        // The work guard already exists as a member, so run() does not return for lack of work
        // before the first request is spawned.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
        auto c = UpstreamClient::create(ctx_.get_executor(), client_settings_from(5.0, true));
        ASSERT_TRUE(c.has_value());
        client_ = *c;
    }
    // The guard has to go before the join, since run() would otherwise never return and the join
    // would block. GoogleTest calls this even after a failed assertion in SetUp, so the threads
    // are joined then too.
    void TearDown() override {
        client_.reset();
        guard_.reset();
        for (auto& t : threads_) t.join();
    }
    UpstreamOutcome send(std::string url) {
        UpstreamRequest r;
        r.header_wait = std::chrono::seconds(10);
        r.client = client_;
        r.url = std::move(url);
        r.idempotency_key = "k";
        r.json_body = cvn::json::Object{};
        // The strand keeps the handlers of one request from running on both threads at once. get()
        // blocks the calling thread, so call this from the test thread and not from a handler on
        // ctx_.
        return asio::co_spawn(asio::make_strand(ctx_), send_upstream_request(std::move(r)), asio::use_future).get();
    }
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<UpstreamClient> client_;
};

// A listener that counts connections without accepting them through a runtime.
struct Listener {
    asio::io_context ctx;
    // Port 0 lets the system pick a free port, which port() reads back. The acceptor listens from
    // construction, so the kernel completes and queues connections although this context is never
    // run.
    asio::ip::tcp::acceptor acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    // With the acceptor non-blocking, an empty queue gives an error at once and the answer is
    // false. A connection found is taken off the queue and closed on return, so it is reported
    // once.
    bool connected() {
        acceptor.non_blocking(true);
        boost::system::error_code ec;
        asio::ip::tcp::socket s(ctx);
        acceptor.accept(s, ec);
        return !ec;
    }
};

// The endpoint check lets localhost through because it is a name, not an address literal, and the
// refusal comes at resolution. That makes it a connect failure, retryable on the same deployment,
// unlike the endpoint check's own failure.
TEST_F(GuardedClient, ANameResolvingToLoopbackIsRefusedBeforeAnyByteIsSent) {
    Listener listener;
    auto outcome = send("https://localhost:" + std::to_string(listener.port()) + "/v1");
    ASSERT_FALSE(outcome.has_value());
    const auto& f = outcome.error();
    EXPECT_EQ(f.failure_class, FailureClass::transport);
    EXPECT_EQ(f.safe_message, "provider transport failed; retry the request");
    EXPECT_TRUE(f.retryable_same_deployment);
    EXPECT_TRUE(f.failover_eligible);
    // The resolver's reason appears only in the detail; the safe message stays general.
    EXPECT_EQ(f.provider_detail, "open connect failed: provider DNS must resolve only to public addresses");
    // The outcome is in by now, so a connection made by the request would already be waiting in
    // the listener's queue.
    EXPECT_FALSE(listener.connected());
}

TEST_F(GuardedClient, UrlsRefusedByTheEndpointCheckMakeNoConnection) {
    Listener listener;
    const std::string port = std::to_string(listener.port());
    // Most of these aim at the open listener port, so a connection attempt that slipped through
    // would be seen. The rest cover a private address, port zero and text that is no URL.
    const std::string urls[] = {
        "http://127.0.0.1:" + port + "/",
        "https://127.0.0.1:" + port + "/",
        "https://[::1]:" + port + "/",
        "https://u@localhost:" + port + "/",
        "https://localhost:" + port + "/a b",
        "https://localhost:" + port + "/a\\b",
        "https://localhost:" + port + "/\x01",
        "https://10.0.0.1/",
        "https://localhost:0/",
        "not a url",
    };
    for (const auto& url : urls) {
        auto outcome = send(url);
        ASSERT_FALSE(outcome.has_value()) << url;
        // Comparing the whole failure tells a refusal by the endpoint check from one at
        // resolution, which has another message and is retryable.
        EXPECT_EQ(outcome.error(), build_endpoint_not_allowed_failure()) << url;
    }
    EXPECT_FALSE(listener.connected());
}

// A name lookup that answers at once for "fast.example" and never on its own for the others:
// they stay blocked until the test releases them at its end.
struct StallingLookup {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    // The flag is set under the mutex and the waiters test it, so a lookup that starts waiting
    // after the release returns at once. Several lookups may be blocked, hence notify_all.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        released_cv.notify_all();
    }
};

TEST(GuardedClientLookup, AStalledLookupEndsAtTheHeaderDeadlineAndHoldsUpNobody) {
    auto stall = std::make_shared<StallingLookup>();
    ClientSettings settings = client_settings_from(5.0, true);
    // The lambda holds its own reference to the stall state, which therefore lives as long as any
    // copy of the lookup does.
    settings.address_lookup = [stall](const std::string& host) -> ResolvedAddresses {
        if (host == "fast.example") return std::unexpected(std::string("no answer for fast.example"));
        std::unique_lock lock(stall->mutex);
        stall->released_cv.wait(lock, [&] { return stall->released; });
        return std::unexpected(std::string("released"));
    };
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ctx.run(); });
    // Runs on every way out, including the early return of a failed ASSERT, where destroying
    // joinable threads would terminate the process. It is declared after the context, guard and
    // threads, so they still exist when it runs.
    struct Finish {
        std::function<void()> run;
        ~Finish() { run(); }
    } finish{[&] {
        // Blocked lookups are let go first, then the guard, and the join comes last because it
        // waits for run() to return.
        stall->release();
        work.reset();
        for (auto& t : threads) t.join();
    }};

    auto client = UpstreamClient::create(ctx.get_executor(), settings);
    ASSERT_TRUE(client.has_value());
    // Unlike the fixture's send, this returns the future without waiting, so that the requests
    // overlap.
    auto send = [&](std::string host, std::chrono::nanoseconds header_wait) {
        UpstreamRequest r;
        r.header_wait = header_wait;
        r.client = *client;
        r.url = "https://" + host + "/v1";
        r.idempotency_key = "k";
        r.json_body = cvn::json::Object{};
        return asio::co_spawn(asio::make_strand(ctx), send_upstream_request(std::move(r)), asio::use_future);
    };

    // More stalled lookups than a small pool of resolver threads would have.
    std::vector<std::future<UpstreamOutcome>> stalled;
    for (int i = 0; i < 4; ++i) stalled.push_back(send("stalled-" + std::to_string(i) + ".example", 200ms));
    // Started after the stalled requests, so a lookup queue they had filled would hold it up. Its
    // long header wait means a prompt transport failure comes from the lookup's answer and not
    // from a deadline.
    auto fast = send("fast.example", 60s);
    ASSERT_EQ(fast.wait_for(60s), std::future_status::ready);
    UpstreamOutcome answered = fast.get();
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().failure_class, FailureClass::transport);
    EXPECT_EQ(answered.error().provider_detail, "open connect failed: no answer for fast.example");

    // Nothing has released the lookups yet, so a finished request here was ended by its 200 ms
    // header wait. Had its lookup returned, the failure would be a transport one instead of a
    // timeout.
    for (auto& f : stalled) {
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
        UpstreamOutcome outcome = f.get();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().failure_class, FailureClass::timeout);
        EXPECT_EQ(outcome.error().safe_message, "provider did not send response headers in time");
    }
    // Drops the test's reference to the client while the context threads still run, before the
    // Finish object joins them.
    client->reset();
}

}  // namespace
