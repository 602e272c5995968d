// One wait over several watch points and a deadline: the first source ends it, and whatever way
// it ends, nothing stays linked on any source.
#include "async/first_of.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cvn::async::Clock;
using cvn::async::FirstOf;
using cvn::async::WatchPoint;
namespace detail = cvn::async::detail;

// A condition that holds once raised.
struct Flag final : detail::WaitCore {
    bool raised = false;
    detail::WaitList watchers;
};

bool link_flag(detail::WaitCore& core, const std::shared_ptr<detail::Waiter>& waiter, std::int64_t) {
    auto& flag = static_cast<Flag&>(core);
    if (flag.raised) return true;
    flag.watchers.push_back(waiter);
    return false;
}

struct Flags {
    std::array<std::shared_ptr<Flag>, 3> flags{std::make_shared<Flag>(), std::make_shared<Flag>(),
                                               std::make_shared<Flag>()};
    std::array<WatchPoint, 3> points{WatchPoint{flags[0], &link_flag, 0}, WatchPoint{flags[1], &link_flag, 0},
                                     WatchPoint{flags[2], &link_flag, 0}};

    void raise(std::size_t i) const {
        std::lock_guard lock(flags[i]->mutex);
        flags[i]->raised = true;
        flags[i]->watchers.settle_all(detail::WaitStatus::woken);
    }
    // Settles whoever watches flag i without raising it: a condition that comes and goes.
    void pulse(std::size_t i) const {
        std::lock_guard lock(flags[i]->mutex);
        flags[i]->watchers.settle_all(detail::WaitStatus::woken);
    }
    [[nodiscard]] std::size_t linked() const {
        std::size_t n = 0;
        for (const auto& flag : flags) {
            std::lock_guard lock(flag->mutex);
            n += flag->watchers.size();
        }
        return n;
    }
};

// Answers as told, one answer per call, and counts the calls; `on_call` runs first.
struct Continuation final : cvn::async::InlineContinuation {
    std::vector<bool> answers;
    std::size_t calls = 0;
    std::function<void()> on_call;
    bool continue_inline() noexcept override {
        if (on_call) on_call();
        const bool go_on = calls < answers.size() && answers[calls];
        ++calls;
        return go_on;
    }
};

// A task waiting on the first two points of `f`, with `continuation` for the first of them.
struct InlineWait {
    asio::io_context ctx;
    Flags f;
    Continuation continuation;
    asio::cancellation_signal stop;
    std::optional<FirstOf::Woken> woken;

    void start(Clock::duration deadline_in) {
        asio::co_spawn(
            ctx,
            [this, deadline_in]() -> asio::awaitable<void> {
                FirstOf waits(co_await asio::this_coro::executor);
                const std::span<const WatchPoint> points(f.points.data(), 2);
                woken = co_await waits.wait(points, Clock::now() + deadline_in, &continuation, 0);
            },
            asio::bind_cancellation_slot(stop.slot(), asio::detached));
        ctx.poll();
    }
};

template <typename T>
T run(asio::io_context& ctx, asio::awaitable<T> body) {
    auto done = asio::co_spawn(ctx, std::move(body), asio::use_future);
    ctx.restart();
    ctx.run();
    return done.get();
}

TEST(FirstOf, EndsWithTheFirstSourceInOrderAndLeavesNothingLinked) {
    struct Case {
        const char* name;
        std::vector<std::size_t> raised_before;
        std::optional<std::size_t> raised_later;  // by another task, once the wait is suspended
        std::optional<Clock::duration> deadline_from_now;
        unsigned sources;
        bool deadline;
    };
    const std::vector<Case> cases = {
        {"raised later", {}, 1, std::nullopt, 0b010, false},
        {"two hold at the start: the first of them", {2, 1}, std::nullopt, std::nullopt, 0b010, false},
        {"a source holds although the deadline has passed", {2}, std::nullopt, -1ms, 0b100, false},
        {"the deadline has passed", {}, std::nullopt, -1ms, 0, true},
        {"raised before a distant deadline", {}, 0, 1h, 0b001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        Flags f;
        for (std::size_t i : c.raised_before) f.raise(i);
        if (c.raised_later) asio::post(ctx, [&f, i = *c.raised_later] { asio::post([&f, i] { f.raise(i); }); });
        std::optional<cvn::async::Deadline> deadline;
        if (c.deadline_from_now) deadline = Clock::now() + *c.deadline_from_now;
        const auto woken = run(ctx, [&]() -> asio::awaitable<FirstOf::Woken> {
            FirstOf waits(co_await asio::this_coro::executor);
            co_return co_await waits.wait(f.points, deadline);
        }());
        EXPECT_EQ(woken.sources, c.sources);
        EXPECT_EQ(woken.deadline, c.deadline);
        EXPECT_FALSE(woken.cancelled);
        EXPECT_EQ(f.linked(), 0u);
    }
}

// One FirstOf across waits of different widths: a source first watched by a later, wider wait
// reports its own bit, and no wait leaves anything linked.
TEST(FirstOf, WiderLaterWaitsReportEachSourceByItsOwnBit) {
    struct Step {
        std::size_t width;
        std::size_t raised;
    };
    static constexpr std::array<Step, 5> kSteps{{{1, 0}, {3, 2}, {2, 1}, {3, 1}, {3, 0}}};
    asio::io_context ctx;
    run(ctx, [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        FirstOf waits(ex);
        for (const Step& step : kSteps) {
            Flags f;
            asio::post(ex, [&f, i = step.raised] { f.raise(i); });
            const std::span<const WatchPoint> points(f.points.data(), step.width);
            const std::optional<cvn::async::Deadline> none;
            const auto woken = co_await waits.wait(points, none);
            EXPECT_EQ(woken.sources, 1u << step.raised) << step.width << " sources";
            EXPECT_EQ(f.linked(), 0u);
        }
    }());
}

// The timer stays where it is for a later deadline and moves for an earlier one.
TEST(FirstOf, TimerMovesOnlyForAnEarlierDeadline) {
    asio::io_context ctx;
    Flags f;
    run(ctx, [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        FirstOf waits(ex);
        const auto only = [&f](std::size_t i) { return std::span<const WatchPoint>(&f.points[i], 1); };
        // Suspends with the timer at one hour and ends by its source: the timer stays there.
        asio::post(ex, [&f] { f.raise(0); });
        auto woken = co_await waits.wait(only(0), Clock::now() + 1h);
        EXPECT_EQ(woken.sources, 0b001u);
        // An earlier deadline moves it (the second source is a guard against a wait of an hour).
        asio::steady_timer guard(ex, 20s);
        guard.async_wait([&f](const boost::system::error_code& ec) {
            if (!ec) f.raise(1);
        });
        woken = co_await waits.wait(only(1), Clock::now() + 10ms);
        EXPECT_TRUE(woken.deadline);
        EXPECT_EQ(woken.sources, 0u);
        guard.cancel();
        // Left at 50 ms by a wait its source ended, the timer ends a later wait early and says so.
        asio::post(ex, [&f] { f.raise(2); });
        woken = co_await waits.wait(only(2), Clock::now() + 50ms);
        EXPECT_EQ(woken.sources, 0b001u);
        const auto later = Clock::now() + 1h;
        woken = co_await waits.wait(only(1), later);
        EXPECT_TRUE(woken.deadline);
        EXPECT_LT(Clock::now(), later);
    }());
    EXPECT_EQ(f.linked(), 0u);
}

TEST(FirstOf, CancelledWaitEndsAtOnceAndUnlinks) {
    asio::io_context ctx;
    Flags f;
    asio::cancellation_signal stop;
    std::optional<FirstOf::Woken> woken;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            FirstOf waits(co_await asio::this_coro::executor);
            woken = co_await waits.wait(f.points, Clock::now() + 1h);
        },
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
    ctx.poll();
    ASSERT_EQ(f.linked(), 3u);
    stop.emit(asio::cancellation_type::terminal);
    ctx.poll();
    ASSERT_TRUE(woken.has_value());
    EXPECT_TRUE(woken->cancelled);
    EXPECT_EQ(f.linked(), 0u);
}

// The context goes away with the task suspended; the FirstOf may be the task's own or one
// destroyed before the task (an owner outside the task frame).
TEST(FirstOf, ContextDestroyedWhileSuspendedUnlinks) {
    for (const bool owned_by_task : {true, false}) {
        SCOPED_TRACE(owned_by_task ? "owned by the task" : "destroyed before the task");
        Flags f;
        {
            asio::io_context ctx;
            std::optional<FirstOf> outside;
            if (!owned_by_task) outside.emplace(ctx.get_executor());
            asio::co_spawn(
                ctx,
                [&f, &outside]() -> asio::awaitable<void> {
                    std::optional<FirstOf> own;
                    if (!outside) own.emplace(co_await asio::this_coro::executor);
                    FirstOf& waits = outside ? *outside : *own;
                    (void)co_await waits.wait(f.points, Clock::now() + 1h);
                    ADD_FAILURE() << "resumed";
                },
                asio::detached);
            ctx.poll();
            ASSERT_EQ(f.linked(), 3u);
        }
        EXPECT_EQ(f.linked(), 0u);
    }
}

// Sources settled on another thread while the waiting task runs: every wait ends with its source.
TEST(FirstOf, SourcesSettledFromAnotherThread) {
    constexpr int kRounds = 500;
    asio::io_context ctx;
    std::vector<Flags> rounds(kRounds);
    std::atomic<int> armed{-1};
    std::thread raiser([&] {
        for (int i = 0; i < kRounds; ++i) {
            while (armed.load(std::memory_order_acquire) < i) std::this_thread::yield();
            rounds[static_cast<std::size_t>(i)].raise(static_cast<std::size_t>(i % 3));
        }
    });
    const int ended = run(ctx, [&]() -> asio::awaitable<int> {
        FirstOf waits(co_await asio::this_coro::executor);
        int count = 0;
        for (int i = 0; i < kRounds; ++i) {
            armed.store(i, std::memory_order_release);
            const auto woken = co_await waits.wait(rounds[static_cast<std::size_t>(i)].points, Clock::now() + 1h);
            if (woken.sources == (1u << (i % 3))) ++count;
        }
        co_return count;
    }());
    raiser.join();
    EXPECT_EQ(ended, kRounds);
    for (const Flags& f : rounds) EXPECT_EQ(f.linked(), 0u);
}

// The chosen point settled inside a ResumeHere scope on the wait's own thread runs the
// continuation once the scope ends, with the task still suspended; a true answer keeps the wait
// (the point linked again), a false one ends it as that point's firing. Elsewhere, or for another
// point, the wait ends as it always did.
TEST(FirstOf, ContinuationRunsInPlaceOfTheResumption) {
    struct Case {
        const char* name;
        std::vector<bool> answers;
        // Per settle: the point settled, and whether inside a ResumeHere scope.
        std::vector<std::pair<std::size_t, bool>> settles;
        std::size_t calls;
        unsigned sources;
    };
    const std::vector<Case> cases = {
        {"kept twice, then ended", {true, true, false}, {{0, true}, {0, true}, {0, true}}, 3, 0b01},
        {"ended at once", {false}, {{0, true}}, 1, 0b01},
        {"no scope: resumed as before", {true}, {{0, false}}, 0, 0b01},
        {"another point: resumed as before", {true}, {{1, true}}, 0, 0b10},
        {"kept, then another point", {true}, {{0, true}, {1, true}}, 1, 0b10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InlineWait w;
        w.continuation.answers = c.answers;
        w.start(1h);
        ASSERT_EQ(w.f.linked(), 2u);
        for (const auto& [at, scoped] : c.settles) {
            ASSERT_FALSE(w.woken.has_value());
            // From a handler of the context, as the upstream's pass settles its readers.
            asio::post(w.ctx, [&w, at = at, scoped = scoped] {
                if (!scoped) {
                    w.f.pulse(at);
                    return;
                }
                detail::ResumeHere here;
                w.f.pulse(at);
            });
            w.ctx.poll();
        }
        ASSERT_TRUE(w.woken.has_value());
        EXPECT_EQ(w.woken->sources, c.sources);
        EXPECT_FALSE(w.woken->cancelled);
        EXPECT_EQ(w.continuation.calls, c.calls);
        EXPECT_EQ(w.f.linked(), 0u);
    }
}

// What happens between the settle and the scope's end, or during the continuation, wins over
// keeping the wait: a cancellation (the continuation never runs), another point settled in the
// same scope, the point holding again when linked anew, the FirstOf's own timer.
TEST(FirstOf, ContinuationGivesWayToWhatEndsTheWait) {
    enum class Then { cancel, other_point, holds_again, deadline };
    struct Case {
        const char* name;
        Then then;
        std::size_t calls;
        unsigned sources;
        bool cancelled;
        bool deadline;
    };
    const std::vector<Case> cases = {
        {"cancelled before the scope ends", Then::cancel, 0, 0b01, true, false},
        {"another point in the same scope", Then::other_point, 0, 0b11, false, false},
        {"holds again when linked anew", Then::holds_again, 1, 0b01, false, false},
        {"the deadline passes meanwhile", Then::deadline, 1, 0b00, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InlineWait w;
        w.continuation.answers = {true};
        if (c.then == Then::holds_again) w.continuation.on_call = [&w] { w.f.flags[0]->raised = true; };
        if (c.then == Then::deadline) w.continuation.on_call = [] { std::this_thread::sleep_for(30ms); };
        w.start(c.then == Then::deadline ? Clock::duration(20ms) : Clock::duration(1h));
        asio::post(w.ctx, [&] {
            detail::ResumeHere here;
            w.f.pulse(0);
            if (c.then == Then::cancel) w.stop.emit(asio::cancellation_type::terminal);
            if (c.then == Then::other_point) w.f.pulse(1);
        });
        // A deadline that passed during the continuation ends the wait by its timer.
        for (int i = 0; i < 100 && !w.woken; ++i) {
            w.ctx.poll();
            if (!w.woken) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(w.woken.has_value());
        EXPECT_EQ(w.continuation.calls, c.calls);
        EXPECT_EQ(w.woken->sources, c.sources);
        EXPECT_EQ(w.woken->cancelled, c.cancelled);
        EXPECT_EQ(w.woken->deadline, c.deadline);
    }
}

}  // namespace
