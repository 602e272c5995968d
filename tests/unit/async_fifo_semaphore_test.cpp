#include "async/fifo_semaphore.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cvn::async::Clock;
using cvn::async::FifoSemaphore;
using cvn::async::Permit;
using cvn::async::TryError;
using cvn::async::WaitError;

using cvn::test_support::error_of;
using cvn::test_support::eventually;
using cvn::test_support::run_on_pool;

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

struct Counter {
    std::atomic<int> value{0};
    auto on_done() {
        return [this](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    ADD_FAILURE() << "task threw: " << ex.what();
                }
            }
            ++value;
        };
    }
};

// --- arrival order ---------------------------------------------------------------------------

asio::awaitable<void> record_acquisition(FifoSemaphore& sem, int id, std::vector<int>& order, std::mutex& m) {
    auto permit = co_await sem.acquire();
    EXPECT_TRUE(permit.has_value());
    {
        std::lock_guard lock(m);
        order.push_back(id);
    }
    co_await yield_once();  // still holding: the next waiter must not get in meanwhile
}

asio::awaitable<void> fifo_order_body() {
    auto ex = co_await asio::this_coro::executor;
    FifoSemaphore sem(1);
    auto held = sem.try_acquire();
    EXPECT_TRUE(held.has_value());
    std::vector<int> order;
    std::mutex m;
    Counter finished;
    constexpr int n = 40;
    for (int i = 0; i < n; ++i) {
        asio::co_spawn(ex, record_acquisition(sem, i, order, m), finished.on_done());
        EXPECT_TRUE(co_await eventually([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); }));
        // A free-riding try_acquire never overtakes the queue.
        EXPECT_EQ(error_of(sem.try_acquire()), TryError::would_block);
    }
    held->release();
    EXPECT_TRUE(co_await eventually([&] { return finished.value == n; }));
    std::vector<int> expected(n);
    for (int i = 0; i < n; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
}

TEST(FifoSemaphore, ServesWaitersInArrivalOrder) { run_on_pool(fifo_order_body()); }

// --- contention with deadlines and cancellation ----------------------------------------------

struct Holders {
    std::atomic<int> now{0};
    std::atomic<int> max{0};
    void enter() {
        const int n = ++now;
        int seen = max.load();
        while (n > seen && !max.compare_exchange_weak(seen, n)) {
        }
    }
    void leave() { --now; }
};

asio::awaitable<void> contend(FifoSemaphore& sem, Holders& holders, unsigned seed) {
    using namespace asio::experimental::awaitable_operators;
    std::minstd_rand rng(seed);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 150; ++i) {
        Permit permit;
        switch (rng() % 4) {
            case 0:
                if (auto p = co_await sem.acquire()) permit = std::move(*p);
                break;
            case 1:
                if (auto p = co_await sem.acquire_until(Clock::now() + std::chrono::microseconds(rng() % 300))) {
                    permit = std::move(*p);
                }
                break;
            case 2: {
                // The losing side of a race is cancelled: it must leave the queue, and a permit it
                // was handed anyway is given back with its discarded result.
                asio::steady_timer timer(ex, std::chrono::microseconds(rng() % 300));
                auto won = co_await (sem.acquire() || timer.async_wait(asio::use_awaitable));
                if (won.index() == 0 && std::get<0>(won)) permit = std::move(*std::get<0>(won));
                break;
            }
            default:
                if (auto p = sem.try_acquire()) permit = std::move(*p);
                break;
        }
        if (permit) {
            holders.enter();
            co_await yield_once();
            holders.leave();
        }
    }
}

asio::awaitable<void> contention_body() {
    auto ex = co_await asio::this_coro::executor;
    constexpr std::size_t permits = 3;
    constexpr int tasks = 16;
    FifoSemaphore sem(permits);
    Holders holders;
    Counter finished;
    // Each task on its own strand, as request tasks run: Asio's awaitable operators are only
    // safe within a strand on a multi-threaded runtime.
    for (int i = 0; i < tasks; ++i) {
        asio::co_spawn(asio::make_strand(ex), contend(sem, holders, 1234u + i), finished.on_done());
    }
    EXPECT_TRUE(co_await eventually([&] { return finished.value == tasks; }));
    EXPECT_LE(holders.max.load(), static_cast<int>(permits));
    EXPECT_GE(holders.max.load(), 1);
    // Every permit came back: none leaked by a timeout or a cancelled race.
    EXPECT_EQ(sem.available(), permits);
    EXPECT_EQ(sem.waiting(), 0u);
}

TEST(FifoSemaphore, ContentionWithDeadlinesAndRacesLeaksNoPermit) { run_on_pool(contention_body()); }

// --- deadlines -------------------------------------------------------------------------------

asio::awaitable<void> acquire_into(FifoSemaphore& sem, std::optional<Clock::time_point> deadline,
                                   std::expected<Permit, WaitError>& out) {
    // Not a conditional expression: g++ 12 mis-assembles co_await inside ?:.
    if (deadline)
        out = co_await sem.acquire_until(*deadline);
    else
        out = co_await sem.acquire();
}

asio::awaitable<void> deadline_body() {
    auto ex = co_await asio::this_coro::executor;
    FifoSemaphore sem(1);

    // A deadline already past still takes a free permit: acquisition is tried first.
    auto first = co_await sem.acquire_until(Clock::now() - 1s);
    EXPECT_TRUE(first.has_value());

    // With no permit free it fails at once and leaves nothing queued.
    auto second = co_await sem.acquire_until(Clock::now() - 1s);
    EXPECT_EQ(error_of(second), WaitError::timed_out);
    EXPECT_EQ(sem.waiting(), 0u);

    // A waiter that times out leaves the queue; the one behind it gets the next permit.
    std::expected<Permit, WaitError> early = std::unexpected(WaitError::closed);
    std::expected<Permit, WaitError> patient = std::unexpected(WaitError::closed);
    Counter finished;
    // Long enough that a loaded machine still sees it queued before it times out.
    asio::co_spawn(ex, acquire_into(sem, Clock::now() + 250ms, early), finished.on_done());
    EXPECT_TRUE(co_await eventually([&] { return sem.waiting() == 1; }));
    asio::co_spawn(ex, acquire_into(sem, std::nullopt, patient), finished.on_done());
    EXPECT_TRUE(co_await eventually([&] { return finished.value == 1; }));
    EXPECT_EQ(error_of(early), WaitError::timed_out);
    EXPECT_EQ(sem.waiting(), 1u);
    first->release();
    EXPECT_TRUE(co_await eventually([&] { return finished.value == 2; }));
    EXPECT_TRUE(patient.has_value());
    patient = std::unexpected(WaitError::closed);  // drops the permit
    EXPECT_EQ(sem.available(), 1u);
}

TEST(FifoSemaphore, DeadlineIsCheckedAfterTheAcquisition) { run_on_pool(deadline_body()); }

// --- cancellation ----------------------------------------------------------------------------

asio::awaitable<void> lose_race(FifoSemaphore& sem) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    auto won = co_await (sem.acquire() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(won.index(), 1u);
}

asio::awaitable<void> cancellation_body() {
    auto ex = co_await asio::this_coro::executor;
    FifoSemaphore sem(1);
    auto held = sem.try_acquire();

    // Cancelled through a bound cancellation slot.
    asio::cancellation_signal signal;
    std::expected<Permit, WaitError> result = Permit();
    Counter finished;
    asio::co_spawn(ex, acquire_into(sem, std::nullopt, result),
                   asio::bind_cancellation_slot(signal.slot(), finished.on_done()));
    EXPECT_TRUE(co_await eventually([&] { return sem.waiting() == 1; }));
    signal.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return finished.value == 1; }));
    EXPECT_EQ(error_of(result), WaitError::cancelled);
    EXPECT_EQ(sem.waiting(), 0u);

    // Cancelled as the losing side of a race (on a strand, as request tasks run).
    co_await asio::co_spawn(asio::make_strand(ex), lose_race(sem), asio::use_awaitable);
    EXPECT_EQ(sem.waiting(), 0u);

    // The permit goes back to the semaphore, not to a withdrawn waiter.
    held->release();
    EXPECT_EQ(sem.available(), 1u);
}

TEST(FifoSemaphore, CancelledWaiterLeavesTheQueue) { run_on_pool(cancellation_body()); }

// --- several permits at once ------------------------------------------------------------------

asio::awaitable<void> acquire_n_into(FifoSemaphore& sem, std::size_t n, std::expected<Permit, WaitError>& out) {
    out = co_await sem.acquire(n);
}

asio::awaitable<void> many_body() {
    auto ex = co_await asio::this_coro::executor;
    FifoSemaphore sem(100);
    auto held = sem.try_acquire(60);
    EXPECT_TRUE(held);
    if (!held) co_return;
    EXPECT_EQ(held->count(), 60u);
    asio::cancellation_signal signal;
    std::expected<Permit, WaitError> big = Permit();
    std::expected<Permit, WaitError> small = Permit();
    Counter finished;
    asio::co_spawn(ex, acquire_n_into(sem, 80, big), asio::bind_cancellation_slot(signal.slot(), finished.on_done()));
    EXPECT_TRUE(co_await eventually([&] { return sem.waiting() == 1; }));
    asio::co_spawn(ex, acquire_n_into(sem, 30, small), finished.on_done());
    EXPECT_TRUE(co_await eventually([&] { return sem.waiting() == 2; }));
    // The front needs more than is free: the 30 behind it wait although 40 are free, and a
    // free-riding try_acquire does not overtake them.
    EXPECT_EQ(error_of(sem.try_acquire(10)), TryError::would_block);
    held->shrink_to(50);
    co_await yield_once();
    EXPECT_EQ(sem.waiting(), 2u);
    EXPECT_EQ(sem.available(), 50u);
    // The front leaves: what is free serves the one behind it.
    signal.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return finished.value == 2; }));
    EXPECT_EQ(error_of(big), WaitError::cancelled);
    EXPECT_TRUE(small);
    if (!small) co_return;
    EXPECT_EQ(small->count(), 30u);
    EXPECT_EQ(sem.available(), 20u);
    // Every permit of a hold goes back with it.
    held->release();
    small = std::unexpected(WaitError::closed);
    EXPECT_EQ(sem.available(), 100u);
}

TEST(FifoSemaphore, SeveralPermitsAtOnceKeepTheQueueOrder) { run_on_pool(many_body()); }

// --- close -----------------------------------------------------------------------------------

asio::awaitable<void> close_body() {
    auto ex = co_await asio::this_coro::executor;
    auto sem = std::make_unique<FifoSemaphore>(1);
    auto held = sem->try_acquire();
    constexpr int n = 3;
    std::vector<std::expected<Permit, WaitError>> results;
    for (int i = 0; i < n; ++i) results.emplace_back(Permit());
    Counter finished;
    for (int i = 0; i < n; ++i) asio::co_spawn(ex, acquire_into(*sem, std::nullopt, results[i]), finished.on_done());
    EXPECT_TRUE(co_await eventually([&] { return sem->waiting() == n; }));

    sem->close();
    EXPECT_TRUE(co_await eventually([&] { return finished.value == n; }));
    for (auto& r : results) EXPECT_EQ(error_of(r), WaitError::closed);
    EXPECT_TRUE(sem->is_closed());
    EXPECT_EQ(error_of(sem->try_acquire()), TryError::closed);
    auto late = co_await sem->acquire();
    EXPECT_EQ(error_of(late), WaitError::closed);
    auto late_deadline = co_await sem->acquire_until(Clock::now() + 1s);
    EXPECT_EQ(error_of(late_deadline), WaitError::closed);

    // A permit held across the close still gives itself back, after the semaphore is gone.
    sem.reset();
    held->release();
    EXPECT_FALSE(held->held());
}

TEST(FifoSemaphore, CloseRefusesWaitersAndLaterAcquirers) { run_on_pool(close_body()); }

asio::awaitable<void> destroy_body() {
    auto ex = co_await asio::this_coro::executor;
    auto sem = std::make_unique<FifoSemaphore>(0);
    std::expected<Permit, WaitError> result = Permit();
    Counter finished;
    asio::co_spawn(ex, acquire_into(*sem, std::nullopt, result), finished.on_done());
    EXPECT_TRUE(co_await eventually([&] { return sem->waiting() == 1; }));
    sem.reset();
    EXPECT_TRUE(co_await eventually([&] { return finished.value == 1; }));
    EXPECT_EQ(error_of(result), WaitError::closed);
}

TEST(FifoSemaphore, DestroyingTheSemaphoreClosesIt) { run_on_pool(destroy_body()); }

// --- runtime ends while a task waits --------------------------------------------------------

asio::awaitable<void> acquire_and_hold(FifoSemaphore& sem, bool with_deadline = false) {
    std::expected<Permit, WaitError> permit = std::unexpected(WaitError::closed);
    if (with_deadline)
        permit = co_await sem.acquire_until(Clock::now() + 1h);
    else
        permit = co_await sem.acquire();
    ADD_FAILURE() << "a task of a stopped runtime resumed";
}

TEST(FifoSemaphore, PermitHandedToATaskOfADestroyedRuntimeComesBack) {
    FifoSemaphore sem(1);
    auto held = sem.try_acquire();
    {
        asio::io_context ctx;
        asio::co_spawn(ctx, acquire_and_hold(sem), asio::detached);
        ctx.poll();  // runs the task until it queues
        ASSERT_EQ(sem.waiting(), 1u);
        held->release();  // handed over; the resumption is posted but never runs
        EXPECT_EQ(sem.available(), 0u);
    }
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
}

// With a deadline the suspended wait also holds an armed timer, which goes with it.
TEST(FifoSemaphore, WaiterOfADestroyedRuntimeIsWithdrawn) {
    for (const bool with_deadline : {false, true}) {
        SCOPED_TRACE(with_deadline ? "with a deadline" : "without a deadline");
        FifoSemaphore sem(1);
        auto held = sem.try_acquire();
        {
            asio::io_context ctx;
            asio::co_spawn(ctx, acquire_and_hold(sem, with_deadline), asio::detached);
            ctx.poll();
            ASSERT_EQ(sem.waiting(), 1u);
        }
        EXPECT_EQ(sem.waiting(), 0u);
        held->release();  // must not post into the destroyed runtime
        EXPECT_EQ(sem.available(), 1u);
    }
}

}  // namespace
