#include "memory.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <future>
#include <mutex>
#include <vector>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(IdleMemory, JobDueOnlyWhenIdleAndActivityMoved) {
    struct Case {
        std::size_t available, permits;
        std::uint64_t in_flight, activity, last_seen;
        bool due;
    };
    const Case cases[] = {
        {4, 4, 0, 1, 0, true},   // idle, one request since
        {4, 4, 0, 5, 5, false},  // nothing since the last job
        {3, 4, 0, 1, 0, false},  // a request holds a slot
        {1, 1, 2, 1, 0, false},  // a stream is still delivered
        {0, 1, 0, 9, 0, false},  // one permit, held
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cvn::idle_job_due(c.available, c.permits, c.in_flight, c.activity, c.last_seen), c.due)
            << c.available << "/" << c.permits << " in_flight " << c.in_flight;
    }
}

// Returns once `ctx` has run a handler posted now: a task spawned on it before has started, and
// read the activity it starts from (a count bumped before that would be its starting point).
void wait_until_running(asio::io_context& ctx) {
    std::promise<void> started;
    asio::post(ctx, [&] { started.set_value(); });
    started.get_future().wait();
}

bool wait_until(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
    return cond();
}

TEST(IdleMemory, RunsOnceAfterActivityOffTheRuntimeThreads) {
    asio::io_context ctx;
    asio::thread_pool blocking(1);
    std::atomic<int> releases{0};
    cvn::MemoryTaskInputs in{std::make_shared<cvn::async::FifoSemaphore>(1),
                             std::make_shared<std::atomic<std::uint64_t>>(0),
                             std::make_shared<std::atomic<std::uint64_t>>(0), 1,
                             [&]() -> asio::awaitable<void> {
                                 ++releases;
                                 co_return;
                             }};
    std::atomic<int> runs{0};
    std::atomic<bool> on_runtime{false};
    std::atomic<bool> released_first{true};
    std::thread::id runtime_thread;
    auto job = [&] {
        if (std::this_thread::get_id() == runtime_thread) on_runtime = true;
        // The spares go before every trim, so the trim can hand their pages back.
        if (releases != runs + 1) released_first = false;
        ++runs;
    };
    asio::co_spawn(ctx, cvn::run_memory_task(in, blocking.get_executor(), 2ms, job), asio::detached);
    std::thread runner([&] {
        runtime_thread = std::this_thread::get_id();
        ctx.run();
    });
    wait_until_running(ctx);

    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs, 0) << "no activity yet";
    in.activity->fetch_add(1);
    ASSERT_TRUE(wait_until([&] { return runs == 1; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs, 1) << "activity has not moved since";

    // A held slot keeps the job back however long it is held.
    auto permit = in.admission->try_acquire();
    ASSERT_TRUE(permit);
    in.activity->fetch_add(1);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs, 1);
    permit->release();
    ASSERT_TRUE(wait_until([&] { return runs == 2; }));
    EXPECT_FALSE(on_runtime);
    EXPECT_TRUE(released_first);
    EXPECT_EQ(releases, 2);

    ctx.stop();
    runner.join();
    blocking.join();
}

TEST(IdleMemory, ThePoolGoesOnceAfterAQuietSpellThatWorkInProgressStartsAgain) {
    asio::io_context ctx;
    asio::thread_pool blocking(1);
    std::atomic<int> pools{0};
    std::atomic<int> runs{0};
    std::atomic<int> runs_at_pool{-1};
    cvn::MemoryTaskInputs in{std::make_shared<cvn::async::FifoSemaphore>(1),
                             std::make_shared<std::atomic<std::uint64_t>>(0),
                             std::make_shared<std::atomic<std::uint64_t>>(0), 1, {}};
    in.release_pool = [&]() -> asio::awaitable<void> {
        runs_at_pool = runs.load();
        ++pools;
        co_return;
    };
    in.pool_quiet_periods = 50;  // 100 ms of 2 ms periods: the permit below is taken well within
    auto job = [&] { ++runs; };
    asio::co_spawn(ctx, cvn::run_memory_task(in, blocking.get_executor(), 2ms, job), asio::detached);
    std::thread runner([&] { ctx.run(); });
    wait_until_running(ctx);

    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(pools, 0) << "no job has run: there is no spell to count";
    in.activity->fetch_add(1);
    ASSERT_TRUE(wait_until([&] { return runs == 1; }));
    // A slot held through the spell keeps the pool, however long it is held.
    auto permit = in.admission->try_acquire();
    ASSERT_TRUE(permit);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pools, 0);
    permit->release();
    ASSERT_TRUE(wait_until([&] { return pools == 1; }));
    // The trim follows the pool's release, and nothing more happens until the next activity.
    ASSERT_TRUE(wait_until([&] { return runs == 2; }));
    EXPECT_EQ(runs_at_pool, 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pools, 1);
    EXPECT_EQ(runs, 2);

    ctx.stop();
    runner.join();
    blocking.join();
}

TEST(IdleMemory, EachShardReleasesItsOwnSparesOnItsThreadBeforeTheJob) {
    // The per-thread spares can be freed only by their own thread: a release run anywhere else
    // would free the wrong thread's cache and leave the shards' in place.
    asio::io_context home, other;
    auto home_work = asio::make_work_guard(home);
    auto other_work = asio::make_work_guard(other);
    asio::thread_pool blocking(1);
    std::mutex mutex;
    std::vector<std::thread::id> released_on;
    std::vector<std::size_t> released_before_job;
    cvn::MemoryTaskInputs in{std::make_shared<cvn::async::FifoSemaphore>(1),
                             std::make_shared<std::atomic<std::uint64_t>>(0),
                             std::make_shared<std::atomic<std::uint64_t>>(0), 1, {}};
    in.shards = {home.get_executor(), other.get_executor()};
    in.release_here = [&] {
        std::lock_guard lock(mutex);
        released_on.push_back(std::this_thread::get_id());
    };
    std::vector<std::size_t> workers_after;
    in.release_workers = [&] {
        std::lock_guard lock(mutex);
        workers_after.push_back(released_on.size());
    };
    auto job = [&] {
        std::lock_guard lock(mutex);
        released_before_job.push_back(released_on.size() + workers_after.size());
    };
    std::thread home_thread([&] { home.run(); });
    std::thread other_thread([&] { other.run(); });
    asio::co_spawn(home, cvn::run_memory_task(in, blocking.get_executor(), 2ms, job), asio::detached);
    wait_until_running(home);

    in.activity->fetch_add(1);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return released_before_job.size() == 1;
    }));
    const std::vector<std::thread::id> shard_threads{home_thread.get_id(), other_thread.get_id()};
    home.stop();
    other.stop();
    home_thread.join();
    other_thread.join();
    blocking.join();
    EXPECT_EQ(released_on, shard_threads);
    EXPECT_EQ(workers_after, std::vector<std::size_t>{2});  // after both shards
    EXPECT_EQ(released_before_job, std::vector<std::size_t>{3});
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A thread arena's top keeps glibc's pad and whatever lies under its trim threshold, and
// malloc_trim never trims it: only a release inside the window hands it back.
TEST(IdleMemory, AReleaseInTheWindowHandsBackTheTopOfTheThreadsArena) {
    cvn::fix_allocator_thresholds();
    std::size_t outside = 0, inside = 0;
    std::thread([&] {
        // Grows this thread's arena by some 2 MiB of small blocks, then frees them all: they merge
        // into the top, which a free trims down to the pad and the threshold only.
        auto grow_and_free = [] {
            std::vector<void*> blocks;
            for (int i = 0; i < 512; ++i) blocks.push_back(std::malloc(4000));
            for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
        };
        grow_and_free();
        const std::size_t before = mallinfo2().arena;
        cvn::release_worker_thread_spares();
        outside = before - mallinfo2().arena;
        grow_and_free();
        const std::size_t grown = mallinfo2().arena;
        {
            const cvn::TopTrimWindow window;
            cvn::release_worker_thread_spares();
        }
        inside = grown - mallinfo2().arena;
    }).join();
    EXPECT_EQ(outside, 0u);
    EXPECT_GE(inside, 128u * 1024);
}
#endif

}  // namespace
