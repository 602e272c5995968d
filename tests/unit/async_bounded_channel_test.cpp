#include "async/bounded_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cvn::async::Clock;
using cvn::async::TryError;
using cvn::async::WaitError;

using cvn::test_support::error_of;
using cvn::test_support::eventually;
using cvn::test_support::run_on_pool;

using Frames = cvn::async::BoundedChannel<std::string>;
using Numbers = cvn::async::BoundedChannel<int>;
using SendResult = std::expected<void, WaitError>;

struct Done {
    std::atomic<int> count{0};
    auto handler() {
        return [this](std::exception_ptr e) {
            if (e) ADD_FAILURE() << "task threw";
            ++count;
        };
    }
};

asio::awaitable<void> send_into(Frames::Sender sender, std::string frame, SendResult& out) {
    out = co_await sender.send(std::move(frame));
}

asio::awaitable<void> send_until_into(Frames::Sender sender, std::string frame, Clock::time_point deadline,
                                      SendResult& out) {
    out = co_await sender.send_until(std::move(frame), deadline);
}

// --- backpressure and sender order -----------------------------------------------------------

asio::awaitable<void> backpressure_body() {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = Frames::make(2);
    EXPECT_TRUE(sender.try_send("a").has_value());
    EXPECT_TRUE(sender.try_send("b").has_value());
    std::string refused = "c";
    EXPECT_EQ(error_of(sender.try_send(std::move(refused))), TryError::would_block);
    EXPECT_EQ(refused, "c");  // a refused try_send leaves the value with the caller

    // Senders beyond the capacity wait, in arrival order.
    SendResult third = std::unexpected(WaitError::closed);
    SendResult fourth = std::unexpected(WaitError::closed);
    Done done;
    asio::co_spawn(ex, send_into(sender, "c", third), done.handler());
    EXPECT_TRUE(co_await eventually([&] { return receiver.waiting_senders() == 1; }));
    asio::co_spawn(ex, send_into(sender, "d", fourth), done.handler());
    EXPECT_TRUE(co_await eventually([&] { return receiver.waiting_senders() == 2; }));
    EXPECT_EQ(done.count.load(), 0);
    std::string late = "e";
    EXPECT_EQ(error_of(sender.try_send(std::move(late))), TryError::would_block);  // no overtaking

    // Each receive makes room for exactly the next waiting sender.
    EXPECT_EQ((co_await receiver.receive()).value_or(""), "a");
    EXPECT_EQ(receiver.size(), 2u);
    EXPECT_EQ(receiver.waiting_senders(), 1u);
    std::vector<std::string> rest;
    for (int i = 0; i < 3; ++i) rest.push_back((co_await receiver.receive()).value_or(""));
    EXPECT_EQ(rest, (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_TRUE(co_await eventually([&] { return done.count == 2; }));
    EXPECT_TRUE(third.has_value());
    EXPECT_TRUE(fourth.has_value());
}

TEST(BoundedChannel, FullChannelMakesSendersWaitInOrder) { run_on_pool(backpressure_body()); }

// The buffer takes items up to the capacity exactly and gives them back in order while its
// storage grows and its head wraps round (capacities below, at and past its first room).
TEST(BoundedChannel, BufferKeepsOrderAsItGrowsAndWraps) {
    for (std::size_t capacity : {1u, 3u, 4u, 5u, 11u}) {
        SCOPED_TRACE(capacity);
        auto [sender, receiver] = Frames::make(capacity);
        int next_in = 0;
        int next_out = 0;
        auto take = [&](std::size_t n) {
            for (std::size_t i = 0; i < n && receiver.size() > 0; ++i) {
                EXPECT_EQ(receiver.try_receive().value_or("none"), std::to_string(next_out++));
            }
        };
        // Two and a half in for each one out, so the buffer fills while its head moves.
        for (std::size_t round = 0; round < 4 * capacity + 4; ++round) {
            for (std::size_t i = 0; i <= round % 4; ++i) {
                const bool room = receiver.size() < capacity;
                std::string frame = std::to_string(next_in);
                const bool sent = sender.try_send(std::move(frame)).has_value();
                EXPECT_EQ(sent, room) << "round " << round;
                if (sent) ++next_in;
            }
            take(round % 3);
        }
        while (receiver.size() < capacity) {
            std::string frame = std::to_string(next_in++);
            EXPECT_TRUE(sender.try_send(std::move(frame)).has_value());
        }
        std::string refused = "past the capacity";
        EXPECT_EQ(error_of(sender.try_send(std::move(refused))), TryError::would_block);
        take(capacity);
        EXPECT_EQ(next_out, next_in);
        EXPECT_EQ(error_of(receiver.try_receive()), TryError::would_block);
    }
}

// --- many producers across threads -----------------------------------------------------------

constexpr int kPerProducer = 400;
constexpr std::size_t kCapacity = 4;

struct Tally {
    std::atomic<int> sent{0};
};

asio::awaitable<void> produce(Numbers::Sender sender, int producer, Tally& tally) {
    for (int i = 0; i < kPerProducer; ++i) {
        // Alternate the waiting send and a try_send that falls back to it.
        int item = producer * kPerProducer + i;
        if (i % 2 == 0 || !sender.try_send(std::move(item)).has_value()) {
            EXPECT_TRUE((co_await sender.send(item)).has_value());
        }
        ++tally.sent;
    }
}

asio::awaitable<void> producers_body() {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = Numbers::make(kCapacity);
    constexpr int runtime_producers = 3;
    constexpr int thread_producers = 2;
    Tally tally;
    Done done;
    for (int p = 0; p < runtime_producers; ++p) asio::co_spawn(ex, produce(sender, p, tally), done.handler());
    std::vector<std::thread> threads;
    for (int p = runtime_producers; p < runtime_producers + thread_producers; ++p) {
        threads.emplace_back([s = sender, p, &tally] {
            for (int i = 0; i < kPerProducer; ++i) {
                EXPECT_TRUE(s.send_blocking(p * kPerProducer + i).has_value());
                ++tally.sent;
            }
        });
    }
    sender.close();  // the producers hold their own copies

    std::vector<int> next(runtime_producers + thread_producers, 0);
    int received = 0;
    for (;;) {
        auto item = co_await receiver.receive();
        if (!item) {
            EXPECT_EQ(item.error(), WaitError::closed);
            break;
        }
        ++received;
        // Backpressure: what was sent but not yet received fits in the buffer.
        EXPECT_LE(tally.sent.load(), received + static_cast<int>(kCapacity));
        const int producer = *item / kPerProducer;
        EXPECT_EQ(*item % kPerProducer, next[producer]) << "producer " << producer << " out of order";
        next[producer] = *item % kPerProducer + 1;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, kPerProducer * (runtime_producers + thread_producers));
    EXPECT_TRUE(co_await eventually([&] { return done.count == runtime_producers; }));
}

TEST(BoundedChannel, ProducersOnAndOffTheRuntimeKeepTheirOrder) { run_on_pool(producers_body()); }

// --- close in both directions ----------------------------------------------------------------

asio::awaitable<void> wait_closed_into(Frames::Sender sender, std::atomic<bool>& seen) {
    EXPECT_TRUE((co_await sender.wait_closed()).has_value());
    seen = true;
}

// The client goes away: the HTTP layer drops the receiver while the stream task writes.
asio::awaitable<void> receiver_gone_body() {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = Frames::make(1);
    EXPECT_TRUE(sender.try_send("buffered").has_value());
    SendResult blocked = SendResult();
    std::atomic<bool> watcher_saw_close = false;
    Done done;
    asio::co_spawn(ex, send_into(sender, "blocked", blocked), done.handler());
    asio::co_spawn(ex, wait_closed_into(sender, watcher_saw_close), done.handler());
    EXPECT_TRUE(co_await eventually([&] { return receiver.waiting_senders() == 1; }));
    EXPECT_FALSE(sender.is_closed());

    {
        auto gone = std::move(receiver);
    }
    EXPECT_TRUE(co_await eventually([&] { return done.count == 2; }));
    EXPECT_EQ(error_of(blocked), WaitError::closed);
    EXPECT_TRUE(watcher_saw_close.load());
    EXPECT_TRUE(sender.is_closed());
    EXPECT_EQ(error_of(co_await sender.send("after")), WaitError::closed);
    std::string frame = "after";
    EXPECT_EQ(error_of(sender.try_send(std::move(frame))), TryError::closed);
    EXPECT_EQ(error_of(sender.send_blocking("after")), WaitError::closed);
    EXPECT_TRUE((co_await sender.wait_closed()).has_value());
}

TEST(BoundedChannel, GoneReceiverClosesEverySend) { run_on_pool(receiver_gone_body()); }

asio::awaitable<void> receiver_close_body() {
    auto [sender, receiver] = Frames::make(4);
    EXPECT_TRUE(sender.try_send("one").has_value());
    EXPECT_TRUE(sender.try_send("two").has_value());
    receiver.close();
    EXPECT_EQ(error_of(co_await sender.send("three")), WaitError::closed);
    // What was buffered before the close can still be taken.
    EXPECT_EQ((co_await receiver.receive()).value_or(""), "one");
    EXPECT_EQ(receiver.try_receive().value_or(""), "two");
    EXPECT_EQ(error_of(co_await receiver.receive()), WaitError::closed);
}

TEST(BoundedChannel, ClosedReceiverDrainsWhatWasBuffered) { run_on_pool(receiver_close_body()); }

asio::awaitable<void> receive_into(Frames::Receiver& receiver, std::expected<std::string, WaitError>& out) {
    out = co_await receiver.receive();
}

// The producer side ends: the consumer takes what is buffered, then learns the end.
asio::awaitable<void> senders_gone_body() {
    auto ex = co_await asio::this_coro::executor;
    {
        auto [sender, receiver] = Frames::make(4);
        auto copy = sender;
        EXPECT_TRUE(sender.try_send("x").has_value());
        sender.close();
        EXPECT_FALSE(receiver.is_closed());  // the copy still sends
        EXPECT_TRUE(copy.try_send("y").has_value());
        {
            auto gone = std::move(copy);
        }
        EXPECT_TRUE(receiver.is_closed());
        EXPECT_EQ((co_await receiver.receive()).value_or(""), "x");
        EXPECT_EQ((co_await receiver.receive()).value_or(""), "y");
        EXPECT_EQ(error_of(co_await receiver.receive()), WaitError::closed);
        EXPECT_EQ(error_of(receiver.try_receive()), TryError::closed);
    }
    {
        // A receiver already waiting is woken by the last sender's departure.
        auto [sender, receiver] = Frames::make(4);
        std::expected<std::string, WaitError> got = "untouched";
        Done done;
        asio::co_spawn(ex, receive_into(receiver, got), done.handler());
        co_await asio::post(ex, asio::use_awaitable);
        std::thread dropper([s = std::move(sender)]() mutable { s.close(); });
        dropper.join();
        EXPECT_TRUE(co_await eventually([&] { return done.count == 1; }));
        EXPECT_EQ(error_of(got), WaitError::closed);
    }
}

TEST(BoundedChannel, GoneSendersEndTheStreamAfterTheBuffer) { run_on_pool(senders_gone_body()); }

// --- deadlines and cancellation --------------------------------------------------------------

asio::awaitable<void> send_deadline_body() {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = Frames::make(1);

    // Room that exists at a passed deadline is still used; without room it fails at once.
    EXPECT_TRUE((co_await sender.send_until("first", Clock::now() - 1s)).has_value());
    EXPECT_EQ(error_of(co_await sender.send_until("dropped", Clock::now() - 1s)), WaitError::timed_out);
    EXPECT_EQ(receiver.waiting_senders(), 0u);

    // A sender that times out leaves the queue; the one behind it is served in its place.
    SendResult expired = SendResult();
    SendResult patient = std::unexpected(WaitError::closed);
    Done done;
    asio::co_spawn(ex, send_until_into(sender, "expired", Clock::now() + 20ms, expired), done.handler());
    EXPECT_TRUE(co_await eventually([&] { return receiver.waiting_senders() == 1; }));
    asio::co_spawn(ex, send_into(sender, "patient", patient), done.handler());
    EXPECT_TRUE(co_await eventually([&] { return done.count == 1; }));
    EXPECT_EQ(error_of(expired), WaitError::timed_out);
    EXPECT_EQ(receiver.waiting_senders(), 1u);
    EXPECT_EQ((co_await receiver.receive()).value_or(""), "first");
    EXPECT_EQ((co_await receiver.receive()).value_or(""), "patient");
    EXPECT_TRUE(co_await eventually([&] { return done.count == 2; }));
    EXPECT_TRUE(patient.has_value());
}

TEST(BoundedChannel, SendDeadlineWithdrawsTheSender) { run_on_pool(send_deadline_body()); }

asio::awaitable<void> receive_deadline_body() {
    auto [sender, receiver] = Frames::make(1);
    // Nothing arrives: the receive ends at its deadline, and a later item is not lost.
    EXPECT_EQ(error_of(co_await receiver.receive_until(Clock::now() + 10ms)), WaitError::timed_out);
    EXPECT_TRUE(sender.try_send("later").has_value());
    EXPECT_EQ((co_await receiver.receive_until(Clock::now() + 10s)).value_or(""), "later");
}

TEST(BoundedChannel, ReceiveDeadlineWithdrawsTheReceiver) { run_on_pool(receive_deadline_body()); }

asio::awaitable<void> cancelled_send_body() {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = Frames::make(1);
    EXPECT_TRUE(sender.try_send("kept").has_value());
    asio::cancellation_signal signal;
    SendResult cancelled = SendResult();
    Done done;
    asio::co_spawn(ex, send_into(sender, "withdrawn", cancelled),
                   asio::bind_cancellation_slot(signal.slot(), done.handler()));
    EXPECT_TRUE(co_await eventually([&] { return receiver.waiting_senders() == 1; }));
    signal.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return done.count == 1; }));
    EXPECT_EQ(error_of(cancelled), WaitError::cancelled);
    EXPECT_EQ(receiver.waiting_senders(), 0u);
    EXPECT_EQ(error_of(sender.try_send("after")), TryError::would_block);  // still full with "kept"
    EXPECT_EQ((co_await receiver.receive()).value_or(""), "kept");
    EXPECT_TRUE(sender.try_send("after").has_value());
    EXPECT_EQ((co_await receiver.receive()).value_or(""), "after");
}

TEST(BoundedChannel, CancelledSendIsNotDelivered) { run_on_pool(cancelled_send_body()); }

asio::awaitable<void> receive_into(const Frames::Receiver& receiver, std::expected<std::string, WaitError>& out) {
    out = co_await receiver.receive();
}

// The receiver keeps its waiter from one wait to the next: each wait must start clean, whatever
// the previous one ended with (an item, a cancellation, a deadline).
asio::awaitable<void> waiting_receives_body() {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = Frames::make(1);
    using Received = std::expected<std::string, WaitError>;
    const std::vector<std::string> frames = {"one", "two", std::string(64, 'x')};
    for (const std::string& frame : frames) {
        Received got = std::unexpected(WaitError::closed);
        Done done;
        asio::co_spawn(ex, receive_into(receiver, got), done.handler());
        asio::steady_timer pause(ex, 5ms);
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_EQ(done.count.load(), 0);
        EXPECT_TRUE(sender.try_send(std::string(frame)).has_value());
        EXPECT_TRUE(co_await eventually([&] { return done.count == 1; }));
        EXPECT_EQ(got.value_or(""), frame);
    }

    // A cancelled wait takes nothing; the next waits see only what was sent after it.
    asio::cancellation_signal signal;
    Received cancelled = std::string("stale");
    Done done;
    asio::co_spawn(ex, receive_into(receiver, cancelled), asio::bind_cancellation_slot(signal.slot(), done.handler()));
    asio::steady_timer pause(ex, 5ms);
    co_await pause.async_wait(asio::use_awaitable);
    signal.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return done.count == 1; }));
    EXPECT_EQ(error_of(cancelled), WaitError::cancelled);
    EXPECT_EQ(error_of(co_await receiver.receive_until(Clock::now() + 10ms)), WaitError::timed_out);

    Received after = std::unexpected(WaitError::closed);
    asio::co_spawn(ex, receive_into(receiver, after), done.handler());
    pause.expires_after(20ms);  // past the timed-out wait's deadline
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(done.count.load(), 1);
    EXPECT_TRUE(sender.try_send("after").has_value());
    EXPECT_TRUE(co_await eventually([&] { return done.count == 2; }));
    EXPECT_EQ(after.value_or(""), "after");

    // The senders going away ends a waiting receive, and every one after it.
    Received ended = std::string("stale");
    asio::co_spawn(ex, receive_into(receiver, ended), done.handler());
    pause.expires_after(5ms);
    co_await pause.async_wait(asio::use_awaitable);
    sender.close();
    EXPECT_TRUE(co_await eventually([&] { return done.count == 3; }));
    EXPECT_EQ(error_of(ended), WaitError::closed);
    EXPECT_EQ(error_of(co_await receiver.receive()), WaitError::closed);
}

TEST(BoundedChannel, WaitingReceivesStartClean) { run_on_pool(waiting_receives_body()); }

// --- the bridge pattern: runtime senders, a worker thread receiving --------------------------

asio::awaitable<void> feed(Numbers::Sender sender, int count) {
    for (int i = 0; i < count; ++i) EXPECT_TRUE((co_await sender.send(i)).has_value());
}

asio::awaitable<void> blocking_receiver_body() {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = Numbers::make(2);
    constexpr int count = 500;
    std::vector<int> got;
    std::atomic<bool> ready = false;
    std::thread worker([&got, &ready, r = std::move(receiver)] {
        EXPECT_EQ(error_of(r.receive_blocking(Clock::now() + 5ms)), WaitError::timed_out);
        ready = true;
        for (;;) {
            auto item = r.receive_blocking();
            if (!item) {
                EXPECT_EQ(item.error(), WaitError::closed);
                return;
            }
            got.push_back(*item);
        }
    });
    EXPECT_TRUE(co_await eventually([&] { return ready.load(); }));
    co_await feed(std::move(sender), count);
    worker.join();
    EXPECT_EQ(got.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < static_cast<int>(got.size()); ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedChannel, ThreadOutsideTheRuntimeReceivesBlocking) { run_on_pool(blocking_receiver_body()); }

// --- a consumer that takes items at once ---------------------------------------------------

// The receiver names a consumer (as the HTTP/1.1 writer is named): items sent on the receiver's
// own io_context thread while it waits with nothing buffered go to the consumer, refused or
// buffered ones to the receive, and the order of the two together is the order sent.
TEST(BoundedChannel, AConsumerTakesItemsAtOnceOnlyWhileTheReceiverWaitsOnItsThread) {
    asio::io_context ctx;
    auto [sender, receiver] = Frames::make(4);
    std::vector<std::string> log;
    bool accept = true;
    int foreign_calls = 0;
    const auto io_thread = std::this_thread::get_id();
    receiver.set_direct(ctx.get_executor(), [&](std::string_view item) {
        if (std::this_thread::get_id() != io_thread) ++foreign_calls;
        if (!accept || item == "slow") return false;  // as a writer with no room
        log.push_back(std::string("direct ").append(item));
        return true;
    });
    bool busy = false;  // the receive loop is "writing" (as a writer waiting for room)
    asio::steady_timer hold(ctx);
    auto loop = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto item = co_await receiver.receive();
            if (!item) break;
            log.push_back("received " + *item);
            if (*item == "slow") {
                busy = true;
                hold.expires_after(std::chrono::hours(1));
                const auto [ec] = co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
                (void)ec;
                busy = false;
            }
        }
    };
    const auto guard = asio::make_work_guard(ctx);
    asio::co_spawn(ctx, loop(), asio::detached);
    auto step = [&] { ctx.poll(); };
    // Sent from a handler of the receiver's io_context, as the stream task sends.
    // `copy`: by try_send_copy, which makes the item only when it is queued.
    auto send = [&](std::string item, bool copy = false) {
        asio::post(ctx, [&sender, item, copy]() mutable {
            EXPECT_TRUE((copy ? sender.try_send_copy(item) : sender.try_send(std::move(item))).has_value());
        });
        step();
    };
    step();
    send("a");  // taken at once
    accept = false;
    send("b");  // refused: received
    accept = true;
    send("slow");  // refused, received, and the receiver stays busy with it
    ASSERT_TRUE(busy);
    // The receiver is busy: these wait in the buffer and are received before anything sent later.
    send("c");
    send("d", true);
    hold.cancel();
    step();
    ASSERT_FALSE(busy);
    send("e", true);  // parked again with nothing buffered
    // Another thread's send never runs the consumer, nor does one outside the io_context's run.
    std::thread other([&] { EXPECT_TRUE(sender.try_send("f").has_value()); });
    other.join();
    step();
    EXPECT_TRUE(sender.try_send("g").has_value());
    step();
    receiver.clear_direct();
    send("h");
    sender.close();
    step();
    EXPECT_EQ(foreign_calls, 0);
    const std::vector<std::string> expected = {"direct a",   "received b", "received slow", "received c",
                                               "received d", "direct e",   "received f",    "received g",
                                               "received h"};
    EXPECT_EQ(log, expected);
}

}  // namespace
