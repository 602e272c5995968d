#include "async/one_shot.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cvn::async::TryError;
using cvn::async::WaitError;
using Slot = cvn::async::OneShot<std::string>;

using cvn::test_support::error_of;
using cvn::test_support::eventually;
using cvn::test_support::run_on_pool;

// The bridge's pattern: a worker thread outside the runtime completes the slot while the
// caller awaits it on the runtime. Many rounds, so both orders (sent before and after the
// receiver suspends) are exercised.
asio::awaitable<void> cross_thread_body() {
    for (int round = 0; round < 300; ++round) {
        auto [sender, receiver] = Slot::make();
        std::thread worker(
            [s = std::move(sender), round]() mutable { EXPECT_TRUE(s.send("reply " + std::to_string(round))); });
        auto got = co_await receiver.receive();
        worker.join();
        EXPECT_EQ(got.value_or("<none>"), "reply " + std::to_string(round));
    }
}

TEST(OneShot, CompletedFromAThreadOutsideTheRuntime) { run_on_pool(cross_thread_body()); }

// A sender dropped without sending (a job discarded unrun, a worker that died) must wake the
// receiver with `closed`, whether it is dropped before or while the receiver waits, and on
// whichever thread.
asio::awaitable<void> dropped_sender_body() {
    {
        auto [sender, receiver] = Slot::make();
        {
            auto gone = std::move(sender);
        }
        EXPECT_EQ(error_of(co_await receiver.receive()), WaitError::closed);
        EXPECT_EQ(error_of(receiver.try_receive()), TryError::closed);
    }
    for (int round = 0; round < 100; ++round) {
        auto [sender, receiver] = Slot::make();
        std::thread worker([s = std::move(sender)]() mutable { auto gone = std::move(s); });
        auto got = co_await receiver.receive();
        worker.join();
        EXPECT_EQ(error_of(got), WaitError::closed);
    }
}

TEST(OneShot, DroppedSenderClosesTheReceiver) { run_on_pool(dropped_sender_body()); }

TEST(OneShot, SendToAGoneReceiverIsDiscarded) {
    auto [sender, receiver] = Slot::make();
    EXPECT_FALSE(sender.is_closed());
    {
        auto gone = std::move(receiver);
    }
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.send("late"));
    EXPECT_TRUE(sender.empty());
}

TEST(OneShot, ValueIsTakenOnce) {
    auto [sender, receiver] = Slot::make();
    EXPECT_EQ(error_of(receiver.try_receive()), TryError::would_block);
    EXPECT_TRUE(sender.send("once"));
    EXPECT_EQ(receiver.try_receive().value_or(""), "once");
    EXPECT_EQ(error_of(receiver.try_receive()), TryError::closed);
}

asio::awaitable<void> receive_into(Slot::Receiver& receiver, std::expected<std::string, WaitError>& out,
                                   std::atomic<bool>& started) {
    started = true;
    out = co_await receiver.receive();
}

// A caller whose wait is cancelled (its timer fired) leaves the slot; the reply that arrives
// afterwards is not lost to a later receive.
asio::awaitable<void> cancelled_receive_body() {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = Slot::make();
    asio::cancellation_signal signal;
    std::expected<std::string, WaitError> result = "untouched";
    std::atomic<bool> started = false;
    std::atomic<bool> finished = false;
    asio::co_spawn(ex, receive_into(receiver, result, started),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { finished = true; }));
    // One runtime thread: once this yield returns, the receiver has suspended.
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(started.load());
    signal.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return finished.load(); }));
    EXPECT_EQ(error_of(result), WaitError::cancelled);
    EXPECT_TRUE(sender.send("late reply"));
    EXPECT_EQ((co_await receiver.receive()).value_or(""), "late reply");
}

TEST(OneShot, CancelledReceiveLeavesTheValueForLater) { run_on_pool(cancelled_receive_body(), 1); }

asio::awaitable<void> await_forever(Slot::Receiver receiver) {
    auto got = co_await receiver.receive();
    ADD_FAILURE() << "a task of a destroyed runtime resumed";
}

// At the end of serve the runtime goes first and a bridge worker may still answer a job whose
// caller is gone: the send must neither resume nor post into the destroyed runtime.
TEST(OneShot, SendAfterTheReceiversRuntimeIsDestroyed) {
    auto [sender, receiver] = Slot::make();
    {
        asio::io_context ctx;
        asio::co_spawn(ctx, await_forever(std::move(receiver)), asio::detached);
        ctx.poll();
    }
    EXPECT_TRUE(sender.is_closed());
    std::thread worker([&] { EXPECT_FALSE(sender.send("too late")); });
    worker.join();
}

}  // namespace
