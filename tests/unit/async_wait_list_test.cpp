// The shared waiting machinery: waits that can finish when they start finish inline, and a
// loop of such waits still lets the other tasks of its thread run.
#include "async/bounded_channel.hpp"
#include "async/fifo_semaphore.hpp"
#include "async/one_shot.hpp"
#include "async/service_memo.hpp"
#include "async/wait_list.hpp"
#include "async/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cvn::async::BoundedChannel;
using cvn::async::Clock;
using cvn::async::FifoSemaphore;
using cvn::async::OneShot;
using cvn::async::Watch;
namespace detail = cvn::async::detail;

// Runs `body` on a single-threaded io_context on this thread, so the order in which queued
// handlers run is the order they were posted.
void run_single(asio::awaitable<void> body) {
    asio::io_context ctx(1);
    auto done = asio::co_spawn(ctx, std::move(body), asio::use_future);
    ctx.run();
    done.get();
}

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

struct Core final : detail::WaitCore {
    detail::WaitList list;
};

// A wait on the shared machinery whose attempt finishes at once.
bool always(int) { return true; }

asio::awaitable<void> ready_core_wait(std::optional<cvn::async::Deadline> deadline,
                                      std::optional<detail::WaitStatus> answer, detail::WaitStatus expected) {
    auto core = std::make_shared<Core>();
    auto waiter = std::make_shared<detail::Waiter>();
    auto attempt = [&]() -> std::optional<detail::WaitStatus> {
        if (!answer) core->list.push_back(waiter);
        return answer;
    };
    EXPECT_EQ(co_await detail::wait(*core, waiter, attempt, deadline), expected);
}

// Suspends once on a primitive, so the count of operations that did not suspend starts
// again. The value comes two posts later: the receive may first yield its turn (one post).
asio::awaitable<void> suspend_once() {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = OneShot<int>::make();
    asio::post(ex,
               [ex, s = std::move(sender)]() mutable { asio::post(ex, [s = std::move(s)]() mutable { s.send(1); }); });
    EXPECT_EQ((co_await receiver.receive()).value_or(0), 1);
}

// The primitives the cases below wait on; each case's operation can finish when it starts.
struct Ready {
    FifoSemaphore sem{1000};
    BoundedChannel<int>::Sender tx;
    BoundedChannel<int>::Receiver rx;
    BoundedChannel<int>::Sender closed_tx;
    BoundedChannel<int>::Receiver closed_rx;
    Watch<int>::Sender watch_tx;
    Watch<int>::Receiver watch_rx;

    Ready() {
        std::tie(tx, rx) = BoundedChannel<int>::make(1000);
        std::tie(closed_tx, closed_rx) = BoundedChannel<int>::make(1);
        closed_rx.close();
        std::tie(watch_tx, watch_rx) = Watch<int>::make(0);
    }
};

enum class Op {
    free_permit,
    free_permit_past_deadline,
    send_with_room,
    receive_buffered,
    close_watch_on_gone_receiver,
    one_shot_already_sent,
    watch_already_changed,
    watch_predicate_holds,
    attempt_finishes,
    attempt_finishes_past_deadline,
    deadline_passed,
};

constexpr Op kAllOps[] = {Op::free_permit,
                          Op::free_permit_past_deadline,
                          Op::send_with_room,
                          Op::receive_buffered,
                          Op::close_watch_on_gone_receiver,
                          Op::one_shot_already_sent,
                          Op::watch_already_changed,
                          Op::watch_predicate_holds,
                          Op::attempt_finishes,
                          Op::attempt_finishes_past_deadline,
                          Op::deadline_passed};

// One operation that can finish when it starts; for the send and receive cases the channel
// keeps the same number of items.
asio::awaitable<void> run_op(Op op, Ready& r) {
    switch (op) {
        case Op::free_permit: EXPECT_TRUE((co_await r.sem.acquire()).has_value()); break;
        case Op::free_permit_past_deadline:
            EXPECT_TRUE((co_await r.sem.acquire_until(Clock::now() - 1s)).has_value());
            break;
        case Op::send_with_room:
            EXPECT_TRUE((co_await r.tx.send(1)).has_value());
            EXPECT_TRUE(r.rx.try_receive().has_value());
            break;
        case Op::receive_buffered:
            EXPECT_TRUE(r.tx.try_send(7).has_value());
            EXPECT_EQ((co_await r.rx.receive()).value_or(0), 7);
            break;
        case Op::close_watch_on_gone_receiver: EXPECT_TRUE((co_await r.closed_tx.wait_closed()).has_value()); break;
        case Op::one_shot_already_sent: {
            auto [sender, receiver] = OneShot<int>::make();
            sender.send(3);
            EXPECT_EQ((co_await receiver.receive()).value_or(0), 3);
            break;
        }
        case Op::watch_already_changed:
            r.watch_tx.send(r.watch_tx.get() + 1);
            EXPECT_TRUE((co_await r.watch_rx.changed()).has_value());
            break;
        case Op::watch_predicate_holds: EXPECT_TRUE((co_await r.watch_rx.wait_for(always)).has_value()); break;
        case Op::attempt_finishes:
            co_await ready_core_wait(std::nullopt, detail::WaitStatus::woken, detail::WaitStatus::woken);
            break;
        case Op::attempt_finishes_past_deadline:
            co_await ready_core_wait(Clock::now() - 1s, detail::WaitStatus::closed, detail::WaitStatus::closed);
            break;
        case Op::deadline_passed:
            co_await ready_core_wait(Clock::now() - 1s, std::nullopt, detail::WaitStatus::timed_out);
            break;
    }
}

// Each ready operation completes before a handler queued ahead of it runs: it did not post.
asio::awaitable<void> ready_waits_body() {
    auto ex = co_await asio::this_coro::executor;
    Ready ready;
    for (Op op : kAllOps) {
        co_await suspend_once();
        bool queued_ran = false;
        asio::post(ex, [&queued_ran] { queued_ran = true; });
        co_await run_op(op, ready);
        EXPECT_FALSE(queued_ran) << "case " << static_cast<int>(op) << " completed through the queue";
        co_await yield_once();
        EXPECT_TRUE(queued_ran);
    }
}

TEST(WaitList, ReadyWaitCompletesWithoutPosting) { run_single(ready_waits_body()); }

// A loop of operations that never need to wait, on one thread, lets a task queued behind it run
// long before it ends.
asio::awaitable<void> ready_loop_body(Op op) {
    constexpr int rounds = 20 * static_cast<int>(detail::kTurnsBeforeYield);
    Ready ready;
    bool other_ran = false;
    asio::post(co_await asio::this_coro::executor, [&other_ran] { other_ran = true; });
    int round = 0;
    for (; round < rounds && !other_ran; ++round) co_await run_op(op, ready);
    EXPECT_TRUE(other_ran) << "case " << static_cast<int>(op) << ": " << rounds
                           << " ready operations never let the other task run";
    EXPECT_LE(round, static_cast<int>(detail::kTurnsBeforeYield) + 1) << "case " << static_cast<int>(op);
}

TEST(WaitList, ReadyLoopLetsOtherTasksRun) {
    for (Op op : kAllOps) run_single(ready_loop_body(op));
}

asio::awaitable<void> finish_at_once() { co_return; }

// After a real suspension, the kTurnsBeforeYield-th operation in a row yields before it runs. A
// receive that yields and loses a race meanwhile leaves the item in the channel: the race
// discards the loser's result.
asio::awaitable<void> yield_race_body() {
    using namespace asio::experimental::awaitable_operators;
    Ready ready;
    EXPECT_TRUE(ready.tx.try_send(42).has_value());
    co_await suspend_once();
    for (unsigned i = 1; i < detail::kTurnsBeforeYield; ++i) co_await run_op(Op::free_permit, ready);
    // The left side finishes first; the receive yields its turn and is cancelled meanwhile.
    auto result = co_await (finish_at_once() || ready.rx.receive());
    EXPECT_EQ(result.index(), 0u);
    EXPECT_EQ(ready.rx.try_receive().value_or(-1), 42) << "the item of the lost race vanished";
}

TEST(WaitList, ReceiveThatYieldsAndLosesARaceKeepsTheItem) { run_single(yield_race_body()); }

// --- parking as an operation --------------------------------------------------------------

enum class ParkCase {
    settled_later,       // the attempt links; another task settles the waiter
    finishes_at_park,    // the state moved since the caller's check: the attempt's answer
    deadline_passed,     // linked, but the deadline has already passed
    cancelled_while_parked,
};

asio::awaitable<void> park_into(Core& core, std::shared_ptr<detail::Waiter> waiter, detail::Attempt attempt,
                                detail::WaitStatus& status) {
    status = co_await detail::park(core, std::move(waiter), attempt, std::nullopt);
}

// One park per case; the waiter is never left linked.
asio::awaitable<void> park_case_body(ParkCase c) {
    auto ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<Core>();
    auto waiter = detail::make_waiter<detail::Waiter>();
    auto attempt = [&]() -> std::optional<detail::WaitStatus> {
        if (c == ParkCase::finishes_at_park) return detail::WaitStatus::closed;
        core->list.push_back(waiter);
        return std::nullopt;
    };
    std::optional<cvn::async::Deadline> deadline;
    if (c == ParkCase::deadline_passed) deadline = Clock::now() - 1ms;
    detail::WaitStatus status = detail::WaitStatus::pending;
    if (c == ParkCase::cancelled_while_parked) {
        using namespace asio::experimental::awaitable_operators;
        co_await (park_into(*core, waiter, attempt, status) || yield_once());
    } else {
        if (c == ParkCase::settled_later) {
            asio::post(ex, [&] {
                std::lock_guard lock(core->mutex);
                detail::WaitList::settle(*waiter, detail::WaitStatus::woken);
            });
        }
        status = co_await detail::park(*core, waiter, attempt, deadline);
    }
    const detail::WaitStatus expected[] = {detail::WaitStatus::woken, detail::WaitStatus::closed,
                                           detail::WaitStatus::timed_out, detail::WaitStatus::cancelled};
    EXPECT_EQ(status, expected[static_cast<int>(c)]) << static_cast<int>(c);
    std::lock_guard lock(core->mutex);
    EXPECT_TRUE(core->list.empty()) << static_cast<int>(c);
}

TEST(WaitList, ParkAnswersEachOutcomeAndLeavesNothingLinked) {
    for (ParkCase c : {ParkCase::settled_later, ParkCase::finishes_at_park, ParkCase::deadline_passed,
                       ParkCase::cancelled_while_parked})
        run_single(park_case_body(c));
}

// A task cancelled already does not park: the attempt's answer when it finishes at once, else
// cancelled with the waiter withdrawn from the list it linked.
TEST(WaitList, AttemptCancelledTakesWhatIsThereOrWithdraws) {
    for (bool ready : {true, false}) {
        Core core;
        auto waiter = std::make_shared<detail::Waiter>();
        auto attempt = [&]() -> std::optional<detail::WaitStatus> {
            if (ready) return detail::WaitStatus::woken;
            core.list.push_back(waiter);
            return std::nullopt;
        };
        // Core is owned by a shared_ptr in every primitive; the lock is all this needs.
        EXPECT_EQ(detail::attempt_cancelled(core, *waiter, attempt),
                  ready ? detail::WaitStatus::woken : detail::WaitStatus::cancelled);
        EXPECT_TRUE(core.list.empty());
    }
}

// --- resumption on the settling thread ------------------------------------------------------

asio::awaitable<void> park_on(Core& core, std::shared_ptr<detail::Waiter> waiter, std::vector<int>& ran, int id) {
    auto attempt = [&]() -> std::optional<detail::WaitStatus> {
        core.list.push_back(waiter);
        return std::nullopt;
    };
    const detail::WaitStatus status = co_await detail::wait(core, waiter, attempt, std::nullopt);
    EXPECT_EQ(status, detail::WaitStatus::woken);
    ran.push_back(id);
}

// Waiters settled inside a scope on their own thread run when it ends, in the order settled,
// none under the lock; those past the scope's room go through the queue, behind a handler
// queued before them.
asio::awaitable<void> held_resumptions_body() {
    auto ex = co_await asio::this_coro::executor;
    constexpr int parked = static_cast<int>(detail::ResumeHere::kHeld) + 2;
    // The thread's count of turns in a row starts here: left high by earlier work on this thread
    // (other tests in the process), it made the first waiter yield before it parked, last.
    detail::turns_reset();
    auto core = std::make_shared<Core>();
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    std::vector<int> ran;
    for (int i = 0; i < parked; ++i) {
        waiters.push_back(std::make_shared<detail::Waiter>());
        asio::co_spawn(ex, park_on(*core, waiters.back(), ran, i), asio::detached);
    }
    co_await yield_once();
    EXPECT_EQ(core->list.size(), static_cast<std::size_t>(parked));
    bool queued_ran = false;
    std::vector<int> ran_before_queued;
    asio::post(ex, [&] {
        queued_ran = true;
        ran_before_queued = ran;
    });
    {
        detail::ResumeHere here;
        std::lock_guard lock(core->mutex);
        core->list.settle_all(detail::WaitStatus::woken);
        EXPECT_TRUE(ran.empty()) << "a waiter ran under the settling lock";
    }
    std::vector<int> held(detail::ResumeHere::kHeld);
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = static_cast<int>(i);
    EXPECT_EQ(ran, held);
    EXPECT_FALSE(queued_ran);
    for (int i = 0; i < 3 && ran.size() < static_cast<std::size_t>(parked); ++i) co_await yield_once();
    EXPECT_TRUE(queued_ran);
    EXPECT_EQ(ran_before_queued, held) << "a waiter past the room overtook a handler queued before it";
    EXPECT_EQ(ran.size(), static_cast<std::size_t>(parked));
}

TEST(WaitList, ScopeRunsWhatItSettledWhenItEnds) { run_single(held_resumptions_body()); }

asio::awaitable<void> count_frames(BoundedChannel<int>::Receiver rx, std::vector<int>& got) {
    for (;;) {
        auto item = co_await rx.receive();
        if (!item) co_return;
        got.push_back(*item);
    }
}

// A receiver parked on the sender's thread has its item before try_send returns, and a sender
// that always finds it parked still lets the thread's other tasks run: the receiver's
// suspensions do not restart the sender's count of turns.
asio::awaitable<void> parked_receiver_body() {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = BoundedChannel<int>::make(4);
    std::vector<int> got;
    asio::co_spawn(ex, count_frames(std::move(rx), got), asio::detached);
    co_await yield_once();
    bool other_ran = false;
    asio::post(ex, [&other_ran] { other_ran = true; });
    constexpr int rounds = 4 * static_cast<int>(detail::kTurnsBeforeYield);
    int round = 0;
    int ran_at_once = 0;  // all but the sends that find the receiver yielding its own turn
    for (; round < rounds && !other_ran; ++round) {
        if (detail::turn_due()) co_await detail::yield_turn();
        const std::size_t before = got.size();
        EXPECT_TRUE(tx.try_send(static_cast<int>(round)).has_value());
        if (got.size() == before + 1) ++ran_at_once;
    }
    EXPECT_GT(ran_at_once, round / 2) << "the parked receiver did not run before try_send returned";
    EXPECT_TRUE(other_ran) << rounds << " sends to a parked receiver never let the other task run";
    EXPECT_LE(round, 2 * static_cast<int>(detail::kTurnsBeforeYield));
    tx.close();
    co_await yield_once();
}

TEST(WaitList, SendToParkedReceiverRunsItAndStillYields) { run_single(parked_receiver_body()); }

// From a thread that does not run the receiver's context the receiver is resumed on its own.
TEST(WaitList, SendFromAnotherThreadResumesTheReceiverOnItsOwn) {
    asio::io_context ctx(1);
    auto [tx, rx] = BoundedChannel<int>::make(1);
    std::thread::id ran_on;
    auto receive = [](BoundedChannel<int>::Receiver r, std::thread::id& on) -> asio::awaitable<void> {
        auto item = co_await r.receive();
        EXPECT_EQ(item.value_or(0), 7);
        on = std::this_thread::get_id();
    };
    asio::co_spawn(ctx, receive(std::move(rx), ran_on), asio::detached);
    ctx.poll();
    std::thread sender([&tx] { EXPECT_TRUE(tx.try_send(7).has_value()); });
    sender.join();
    EXPECT_EQ(ran_on, std::thread::id()) << "the receiver ran on the sending thread";
    ctx.run();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Contexts made one after another in the same storage: each one's parked task still ends with
// that context, never with (or in) the one destroyed before it at that address.
TEST(WaitList, AContextWhereADestroyedOneWasEndsItsOwnParkedTasks) {
    std::optional<asio::io_context> ctx;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ctx.emplace(1);
        auto [tx, rx] = BoundedChannel<int>::make(1);
        auto alive = std::make_shared<int>(0);
        auto park = [](BoundedChannel<int>::Receiver r,
                       [[maybe_unused]] std::shared_ptr<int> keep) -> asio::awaitable<void> {
            (void)co_await r.receive();
            ADD_FAILURE() << "a parked task resumed";
        };
        asio::co_spawn(*ctx, park(std::move(rx), alive), asio::detached);
        ctx->poll();
        EXPECT_EQ(alive.use_count(), 2) << "the task did not park";
        ctx.reset();
        EXPECT_EQ(alive.use_count(), 1) << "the parked task outlived its context";
    }
}

// A thread remembers the service it last asked a context for; a context made where a destroyed
// one lay (the same storage, so the same address) gets its own service, never the freed one.
struct MemoProbe final : asio::execution_context::service {
    static inline asio::execution_context::id id;
    static inline int made = 0;
    explicit MemoProbe(asio::execution_context& context) : service(context), serial(++made) {}
    ~MemoProbe() override { detail::ServiceMemo<MemoProbe>::note_destroyed(); }
    void shutdown() override {}
    const int serial;
};

TEST(ServiceMemo, AContextAtADestroyedOnesAddressGetsItsOwnService) {
    std::optional<asio::io_context> context;
    context.emplace();
    MemoProbe& first = detail::ServiceMemo<MemoProbe>::of(*context);
    EXPECT_EQ(&first, &asio::use_service<MemoProbe>(*context));
    EXPECT_EQ(&first, &detail::ServiceMemo<MemoProbe>::of(*context));
    const int first_serial = first.serial;
    const void* const where = &*context;
    context.reset();
    context.emplace();
    ASSERT_EQ(where, static_cast<const void*>(&*context));
    MemoProbe& second = detail::ServiceMemo<MemoProbe>::of(*context);
    EXPECT_NE(second.serial, first_serial);
    EXPECT_EQ(&second, &asio::use_service<MemoProbe>(*context));
}

}  // namespace
