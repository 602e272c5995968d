/*
 * Runs responses through tee_response_to_capture and checks two results side by side: the bytes
 * the client got and the record delivered for the request. A test begins a request on a Fixture,
 * builds a response with streamed() or whole(), tees it and plays it into a ClientWriter on an
 * io_context. It then drains the core before it looks at records or at the final memory totals,
 * because both settle only once the core has finished its work. Request and response are tied
 * together by the id given to begin() and to the tee. The last test drives ResponseMemory alone,
 * without a core.
 */
#include "capture/tee.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/response_memory.hpp"
#include "json/reader.hpp"
#include "records/capture_config.hpp"
#include "support/record_sink_collector.hpp"

namespace cvn::capture {
namespace {

namespace asio = boost::asio;

// The first argument bounds the kept part of one response, the second the bytes held for all
// pending records. Tests pick the pair to decide whether a body is cut at its own limit or runs
// short of shared memory.
records::Configuration configuration(std::uint64_t response_bytes, std::uint64_t pending_bytes) {
    records::Configuration c;
    c.delivery = {4, 6 * (1 << 20) + 256, 1 << 20};
    c.maximum_pending_records = 8;
    c.maximum_pending_bytes = pending_bytes;
    c.maximum_request_bytes = 4096;
    c.maximum_response_bytes = response_bytes;
    c.ttl_seconds = 60;
    c.settlement_required = false;
    return c;
}

struct Fixture : test_support::RecordSinkCollector {
    explicit Fixture(const records::Configuration& c) : RecordSinkCollector(c) {}
    // Waits up to 10 seconds for the core to drain, then copies the "response" member out under
    // the lock. The checks are EXPECT, since ASSERT cannot be used in a function that returns a
    // value; a missing record therefore gives a default json::Value instead of an index past the
    // end.
    json::Value response_of(std::size_t index) {
        EXPECT_TRUE(core->drain(Clock::now() + std::chrono::seconds(10)));
        std::lock_guard lock(delivered->mutex);
        EXPECT_GT(delivered->records.size(), index);
        return delivered->records.size() > index ? *delivered->records[index].find("response") : json::Value();
    }
};

// What the client received, and whether the body was cut.
class ClientWriter final : public server::ResponseWriter {
public:
    // Reports success for each chunk, so this client never looks disconnected to the code that
    // writes to it.
    asio::awaitable<bool> write(std::string_view chunk) override {
        received += chunk;
        co_return true;
    }
    void abort() noexcept override { aborted = true; }
    std::string received;
    bool aborted = false;
};

// The hook `between` runs after a write has completed, so it sees the state the tee reached with
// that chunk. The chunks live in the lambda stored in r.stream, not in the coroutine frame, so the
// response must outlive the running stream.
server::Response streamed(std::vector<std::string> chunks, std::function<void()> between = {}) {
    server::Response r;
    r.headers = {{"content-type", "text/event-stream"}};
    r.stream = [chunks = std::move(chunks), between](server::ResponseWriter& w) -> asio::awaitable<void> {
        for (const auto& c : chunks) {
            (void)co_await w.write(c);
            if (between) between();
        }
    };
    return r;
}

server::Response whole(std::string body) {
    server::Response r;
    r.headers = {{"content-type", "application/json"}};
    r.body = std::move(body);
    return r;
}

// Sends a response as the server does: a whole body at once, a streamed one through the writer.
void send(asio::io_context& ctx, server::Response response, ClientWriter& client) {
    // This tests the response after the tee, which may have turned a whole body into a streamed
    // one. In that case the body goes through the writer below and can be aborted.
    if (!response.stream) {
        client.received = response.body;
        return;
    }
    // With detached, an exception from the stream is dropped, so a failed send shows only in what
    // the client recorded.
    asio::co_spawn(ctx, response.stream(client), asio::detached);
    // An earlier run() that ran out of work leaves the context stopped; restart() lets the next
    // run() execute handlers again.
    ctx.restart();
    ctx.run();
}

TEST(CaptureTee, BufferGrowsBySlackWithinTheResponseLimit) {
    constexpr std::uint64_t kLimit = 1 << 16;
    // 4 MiB of pending bytes is far above the 65536-byte response limit, so only that limit can
    // stop the growth here.
    Fixture f(configuration(kLimit, 4 << 20));
    f.begin("r1");
    std::vector<std::uint64_t> reserved;
    const auto& memory = f.core->response_memory();
    // 11000 chunks of 10 bytes make 110000 bytes, well past the limit of 65536.
    std::vector<std::string> chunks(110'000 / 10, std::string("data: 12\n\n"));
    auto response = tee_response_to_capture(f.core, "r1",
                                            streamed(chunks, [&] { reserved.push_back(memory->reserved()); }));
    asio::io_context ctx;
    ClientWriter client;
    send(ctx, std::move(response), client);
    // The fixed indexes below need one sample per chunk, so a mismatch ends the test here.
    ASSERT_EQ(reserved.size(), chunks.size());
    // First growth: the need plus the slack; then each overflow grows to its need plus the slack.
    EXPECT_EQ(reserved[0], 10u + 4095);
    // After 410 chunks 4100 bytes are kept, which still fits in the 4105 reserved at the start.
    // The 411th chunk needs 4110, so the reservation grows to 4110 + 4095 = 8205.
    EXPECT_EQ(reserved[409], 4105u);
    EXPECT_EQ(reserved[410], 4110u + 4095);
    for (std::size_t i = 0; i < reserved.size(); ++i) {
        // Bytes sent so far, which equals the bytes kept until the limit. Past it, from the 6554th
        // chunk (65540 bytes), both bounds collapse to the limit, so the reservation must be
        // exactly 65536.
        const std::uint64_t kept = 10 * (i + 1);
        ASSERT_GE(reserved[i], std::min<std::uint64_t>(kept, kLimit)) << i;
        ASSERT_LE(reserved[i], std::min<std::uint64_t>(kept + 4095, kLimit)) << i;
    }
    EXPECT_EQ(reserved.back(), kLimit);
    // What is kept is the client's bytes up to the limit; the rest is cut, not failed.
    EXPECT_FALSE(client.aborted);
    EXPECT_EQ(client.received.size(), 110'000u);
    const json::Value r = f.response_of(0);
    EXPECT_TRUE(r.find("truncated")->as_bool());
    // Checked after response_of(), whose drain lets the core finish the record and give its memory
    // back.
    EXPECT_EQ(memory->reserved(), 0u);
    EXPECT_EQ(memory->available(), 4u << 20);
}

TEST(CaptureTee, LostCaptureCutsTheClientBody) {
    // A pending byte bound that holds the request but not the response as well.
    struct Case {
        const char* name;
        bool stream;
        std::uint64_t response_bytes;
        bool discarded;
        bool aborted;
    };
    const Case cases[] = {
        {"whole, kept", false, 512, false, false},
        {"whole, lost", false, 6000, false, true},
        {"streamed, kept", true, 512, false, false},
        {"streamed, lost", true, 6000, false, true},
        {"streamed, discarded", true, 6000, true, false},
    };
    for (const Case& c : cases) {
        // Both limits are 8192, so a 6000-byte payload is below the response limit and a lost case
        // is not merely a truncated one.
        records::Configuration config = configuration(8192, 8192);
        // Records now wait for settle(), which lets the test discard one capture early and release
        // the kept ones itself.
        config.settlement_required = true;
        Fixture f(config);
        f.begin("r1");
        const std::string payload(c.response_bytes, 'x');
        // The streamed form sends a small event of 108 bytes first and the full payload second, so
        // the loss happens after the client already has data. The whole form adds quotes to make
        // the payload a JSON string.
        server::Response response = c.stream ? streamed({"data: " + payload.substr(0, 100) + "\n\n", payload})
                                             : whole("\"" + payload + "\"");
        asio::io_context ctx;
        ClientWriter client;
        server::Response teed = tee_response_to_capture(f.core, "r1", std::move(response));
        // The host drops the capture after the tee claimed it: losing it is no fault then.
        if (c.discarded) f.core->settle("r1", false, false);
        send(ctx, std::move(teed), client);
        EXPECT_EQ(client.aborted, c.aborted) << c.name;
        // A streamed body still gets every chunk; a lost whole body gets none of it.
        const bool whole_lost = !c.stream && c.aborted;
        EXPECT_EQ(client.received.empty(), whole_lost) << c.name;
        // Only these cases have a record to read, and it must be settled before response_of()
        // drains the core.
        if (!c.aborted && !c.discarded) {
            f.core->settle("r1", true, true);
            EXPECT_EQ(f.response_of(0).find("status")->as_u64(), 200u) << c.name;
        }
        // The lost and discarded cases skip response_of(), so they need this drain before the
        // memory totals are compared.
        EXPECT_TRUE(f.core->drain(Clock::now() + std::chrono::seconds(10)));
        EXPECT_EQ(f.core->response_memory()->available(), 8192u) << c.name;
        EXPECT_EQ(f.core->response_memory()->reserved(), 0u) << c.name;
    }
}

TEST(CaptureTee, BodyWaitsForResponseMemoryHeldByAnother) {
    // Room for one streaming body at a time; a finished one keeps only what it holds.
    constexpr std::uint64_t kLimit = 1 << 16;
    // 69736 bytes in all: one response at its limit of 65536 leaves at most 4200, too little for a
    // second one.
    constexpr std::uint64_t kPending = kLimit + 4200;
    Fixture f(configuration(kLimit, kPending));
    f.begin("a");
    f.begin("b");
    f.begin("c");
    asio::io_context ctx;
    // Without the guard, a moment with no outstanding work would stop the context, and later
    // poll() and run_one_for() calls would return at once, as nothing here calls restart().
    auto guard = asio::make_work_guard(ctx);
    // The hour is never meant to pass; cancelling the timer is what lets a go on.
    asio::steady_timer gate(ctx, std::chrono::hours(1));
    bool a_sent = false;
    server::Response a;
    a.headers = {{"content-type", "text/event-stream"}};
    a.stream = [&](server::ResponseWriter& w) -> asio::awaitable<void> {
        (void)co_await w.write("data: 1\n\n");
        a_sent = true;
        boost::system::error_code ec;
        // redirect_error puts the cancellation into ec. Without it the wait would throw and a's
        // second event would never be sent.
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        (void)co_await w.write("data: 2\n\n");
    };
    bool b_started = false;
    server::Response b = streamed({"data: b\n\n"});
    // This wrapper is a plain function, not a coroutine, so b_started is set the moment the stream
    // is called. False therefore means that b's producer has not been called at all, not just that
    // it has written nothing.
    b.stream = [inner = b.stream, &b_started](server::ResponseWriter& w) {
        b_started = true;
        return inner(w);
    };
    ClientWriter ca, cb, cc;
    auto ta = tee_response_to_capture(f.core, "a", std::move(a));
    auto tb = tee_response_to_capture(f.core, "b", std::move(b));
    asio::co_spawn(ctx, ta.stream(ca), asio::detached);
    asio::co_spawn(ctx, tb.stream(cb), asio::detached);
    // Runs handlers until none is ready, without blocking on the timer. Now a is suspended at the
    // gate and b is waiting for memory.
    while (ctx.poll() > 0) {
    }
    EXPECT_TRUE(a_sent);
    EXPECT_FALSE(b_started);
    EXPECT_EQ(f.core->response_memory()->waiting(), 1u);
    // A whole body that finds no memory free waits too: it becomes a streamed one.
    auto tc = tee_response_to_capture(f.core, "c", whole("{\"c\":1}"));
    // Calling an empty stream function would throw, so the test stops here if the body stayed
    // whole.
    ASSERT_TRUE(tc.stream);
    asio::co_spawn(ctx, tc.stream(cc), asio::detached);
    while (ctx.poll() > 0) {
    }
    EXPECT_TRUE(cc.received.empty());

    gate.cancel();
    // a's end gives back what it did not keep, so b goes on; c waits for the worker to prepare
    // a's or b's record, which gives back what they kept.
    for (int i = 0; i < 20000 && (cb.received.empty() || cc.received.empty()); ++i) {
        // c depends on the worker, so there may be no ready handler for a while. Each pass waits
        // at most 1 ms, which bounds an idle loop at about 20 seconds.
        ctx.run_one_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ca.received, "data: 1\n\ndata: 2\n\n");
    EXPECT_EQ(cb.received, "data: b\n\n");
    EXPECT_EQ(cc.received, "{\"c\":1}");
    EXPECT_FALSE(ca.aborted || cb.aborted || cc.aborted);
    guard.reset();
    // b could not start until a had ended, so record 0 is a's and its two events give two frames.
    EXPECT_EQ(f.response_of(0).find("frames")->as_array().size(), 2u);
    EXPECT_EQ(f.delivered->size(), 3u);
    EXPECT_EQ(f.core->response_memory()->available(), kPending);
}

TEST(CaptureTee, DroppedBodyCompletesOnceAsDisconnected) {
    Fixture f(configuration(4096, 8192));
    f.begin("r1");
    {
        // Neither response is sent. Leaving this scope destroys the streamed one unrun, and that
        // alone must complete the capture.
        auto response = tee_response_to_capture(f.core, "r1", streamed({"data: 1\n\n"}));
        // A second tee of the same request leaves its response alone.
        auto again = tee_response_to_capture(f.core, "r1", whole("{}"));
        EXPECT_FALSE(again.stream);
        EXPECT_EQ(again.body, "{}");
    }
    const json::Value r = f.response_of(0);
    EXPECT_TRUE(r.find("client_disconnected")->as_bool());
    // One record shows that neither the second tee nor its destruction completed the request
    // again.
    EXPECT_EQ(f.delivered->size(), 1u);
    EXPECT_EQ(f.core->response_memory()->available(), 8192u);
}

TEST(CaptureTee, HeadersAreReadOnlyWhenEveryByteIsVisibleAsciiOrTab) {
    struct Case {
        const char* name;
        std::string content_type;
        std::string deployment;
        const char* kind;
        std::optional<std::string> deployment_id;
    };
    const Case cases[] = {
        {"a stream with parameters", "text/event-stream; charset=utf-8", "dep-1", "sse", "dep-1"},
        {"upper case is another type", "Text/event-stream", "dep\t1", "json", "dep\t1"},
        {"a control byte hides the type", std::string("text/event-stream\x01"), "dep-1", "json", "dep-1"},
        {"a byte past ASCII hides the deployment", "application/json", "d\xc3\xa9p", "json", std::nullopt},
        {"so does DEL", "application/json", "dep\x7f", "json", std::nullopt},
    };
    for (const Case& c : cases) {
        Fixture f(configuration(4096, 1 << 20));
        f.begin("r1");
        server::Response r = whole("{\"a\":1}");
        // Header names are in mixed case here and lower case in the helpers, and the tee has to
        // find both. The body is whole in every case, so "sse" can come only from the content
        // type.
        r.headers = {{"Content-Type", c.content_type}, {"x-request-id", "r1"}, {"X-Gateway-Deployment", c.deployment}};
        (void)tee_response_to_capture(f.core, "r1", std::move(r));
        EXPECT_EQ(f.response_of(0).find("kind")->as_string(), c.kind) << c.name;
        // response_of() takes this same mutex and has released it by now; locking before that call
        // would block on it.
        std::lock_guard lock(f.delivered->mutex);
        const json::Value* deployment = f.delivered->records.at(0).find("deployment_id");
        if (c.deployment_id) {
            EXPECT_EQ(deployment->as_string(), *c.deployment_id) << c.name;
        } else {
            EXPECT_TRUE(deployment->is_null()) << c.name;
        }
    }
}

// Runs what is ready; suspended waiters keep the context's work alive, so run() would not return.
void settle(asio::io_context& ctx) {
    // Once served waiters have finished, the context can be out of work and stopped, so coroutines
    // spawned later need the restart.
    ctx.restart();
    while (ctx.poll() > 0) {
    }
}

TEST(ResponseMemory, WaitersAreServedInArrivalOrder) {
    auto memory = ResponseMemory::make(100);
    // Leaves 40 of the 100 free: enough for b's 10, not for a's 80.
    async::Permit first = memory->try_acquire(60);
    EXPECT_EQ(first.count(), 60u);
    asio::io_context ctx;
    std::vector<std::pair<char, std::uint64_t>> served;
    std::vector<async::Permit> held;
    auto take = [&](char who, std::uint64_t n) -> asio::awaitable<void> {
        async::Permit taken = co_await memory->acquire(n);
        served.emplace_back(who, taken.count());
        // Keeps the permits taken after the coroutine ends, so available() still counts them and
        // held[0] can be shrunk later.
        held.push_back(std::move(taken));
    };
    asio::co_spawn(ctx, take('a', 80), asio::detached);
    asio::co_spawn(ctx, take('b', 10), asio::detached);
    settle(ctx);
    // b's 10 are free, but a came first.
    EXPECT_TRUE(served.empty());
    // Even a direct attempt for 10 must fail with 40 free, or it would overtake the waiters.
    EXPECT_FALSE(memory->try_acquire(10));
    // All 100 are free again: a takes 80, then b takes 10, and 10 remain.
    first.release();
    settle(ctx);
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[0], std::make_pair('a', std::uint64_t{80}));
    EXPECT_EQ(served[1], std::make_pair('b', std::uint64_t{10}));
    EXPECT_EQ(memory->available(), 10u);
    // Part of a hold given back serves the next waiter it covers.
    asio::co_spawn(ctx, take('d', 50), asio::detached);
    settle(ctx);
    EXPECT_EQ(served.size(), 2u);
    // a's hold drops from 80 to 40, which with the 10 left over makes exactly the 50 that d waits
    // for.
    held[0].shrink_to(40);
    settle(ctx);
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[2], std::make_pair('d', std::uint64_t{50}));
    EXPECT_EQ(memory->available(), 0u);

    // Closing lets a waiter go on without permits.
    asio::co_spawn(ctx, take('c', 50), asio::detached);
    settle(ctx);
    memory->close();
    settle(ctx);
    ASSERT_EQ(served.size(), 4u);
    // The count of 0 is how a waiter tells a closed memory from a grant of the 50 it asked for.
    EXPECT_EQ(served[3].second, 0u);
}

}  // namespace
}  // namespace cvn::capture
