#include "async/watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cvn::async::WaitError;

using cvn::test_support::error_of;
using cvn::test_support::eventually;
using cvn::test_support::run_on_pool;

using Stage = cvn::async::Watch<int>;

asio::awaitable<void> wait_for_stage(Stage::Receiver receiver, int wanted, std::atomic<int>& satisfied) {
    auto got = co_await receiver.wait_for([wanted](int v) { return v >= wanted; });
    EXPECT_GE(got.value_or(-1), wanted);
    ++satisfied;
}

// The shutdown signal and the replay window's in-flight twins: many tasks wait for one settled
// value that a thread outside the runtime publishes in steps.
asio::awaitable<void> many_waiters_body() {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = Stage::make(0);
    std::atomic<int> satisfied = 0;
    constexpr int waiters = 24;
    std::atomic<int> finished = 0;
    for (int i = 0; i < waiters; ++i) {
        asio::co_spawn(ex, wait_for_stage(i % 2 ? sender.subscribe() : receiver, 1 + i % 3, satisfied),
                       [&](std::exception_ptr) { ++finished; });
    }
    std::thread publisher([&] {
        for (int v = 1; v <= 3; ++v) sender.send(v);
    });
    publisher.join();
    EXPECT_TRUE(co_await eventually([&] { return finished == waiters; }));
    EXPECT_EQ(satisfied.load(), waiters);
}

TEST(Watch, ManyWaitersSeeTheSettledValue) { run_on_pool(many_waiters_body()); }

asio::awaitable<void> changed_body() {
    auto [sender, receiver] = Stage::make(1);
    // A fresh receiver has seen the current value.
    auto late = sender.subscribe();
    sender.send(2);
    EXPECT_TRUE((co_await receiver.changed()).has_value());
    EXPECT_EQ(receiver.get(), 2);
    EXPECT_TRUE((co_await late.changed()).has_value());
    auto fresh = sender.subscribe();

    // Two sends before a look: one change, the last value.
    sender.send(3);
    sender.send(4);
    EXPECT_TRUE((co_await receiver.changed()).has_value());
    EXPECT_EQ(receiver.get(), 4);

    // Closing wakes with `closed` once nothing new is left; the last value stays readable.
    sender.send(5);
    sender.close();
    EXPECT_TRUE((co_await receiver.changed()).has_value());
    EXPECT_EQ(error_of(co_await receiver.changed()), WaitError::closed);
    EXPECT_EQ(receiver.get(), 5);
    EXPECT_TRUE(receiver.is_closed());

    // wait_for after the close: the last value if it qualifies, else `closed` (a stop signal
    // whose handle went away without a request never fires).
    EXPECT_EQ((co_await fresh.wait_for([](int v) { return v == 5; })).value_or(-1), 5);
    EXPECT_EQ(error_of(co_await fresh.wait_for([](int v) { return v == 6; })), WaitError::closed);
}

TEST(Watch, ChangedTracksVersionsAndClose) { run_on_pool(changed_body()); }

asio::awaitable<void> wait_changed(Stage::Receiver& receiver, std::expected<void, WaitError>& out) {
    out = co_await receiver.changed();
}

asio::awaitable<void> cancelled_wait_body() {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = Stage::make(0);
    asio::cancellation_signal signal;
    std::expected<void, WaitError> result;
    std::atomic<bool> finished = false;
    asio::co_spawn(ex, wait_changed(receiver, result),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { finished = true; }));
    co_await asio::post(ex, asio::use_awaitable);  // one runtime thread: the waiter has suspended
    signal.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return finished.load(); }));
    EXPECT_EQ(error_of(result), WaitError::cancelled);
    // The change after the cancelled wait is still seen.
    sender.send(1);
    EXPECT_TRUE((co_await receiver.changed()).has_value());
}

TEST(Watch, CancelledWaitEndsAsCancelled) { run_on_pool(cancelled_wait_body(), 1); }

}  // namespace
