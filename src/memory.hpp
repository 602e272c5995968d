// The idle-memory task: every few seconds, when the gateway is idle and some request
// activity happened since the last run, releases the shards' spares and then runs the
// idle-memory job on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/fifo_semaphore.hpp"

namespace cvn {

// Frees what the calling thread keeps for reuse: JSON member blocks, frame texts, bridge jobs,
// the allocator's own per-thread cache and, within a TopTrimWindow, the top of its arena.
void release_thread_spares() noexcept;
// The same for a thread whose arena holds little, a bridge worker's: its allocator cache stays
// (settling it would take fresh chunks off the arena's top and keep them there).
void release_worker_thread_spares() noexcept;

struct MemoryTaskInputs {
    std::shared_ptr<async::FifoSemaphore> admission;
    std::shared_ptr<std::atomic<std::uint64_t>> activity;
    std::shared_ptr<std::atomic<std::uint64_t>> in_flight;
    std::size_t permits = 1;  // the admission semaphore's total
    // Lets go of what the shards keep for the next requests, before each job; none when empty.
    std::function<boost::asio::awaitable<void>()> release_spares;
    // Once the gateway has stayed idle for `pool_quiet_periods` more periods after a job, with no
    // activity: closes the pooled upstream connections, and the job runs again. A pause between
    // bursts keeps them; a gateway left idle gives their memory back. None when empty.
    std::function<boost::asio::awaitable<void>()> release_pool;
    std::size_t pool_quiet_periods = 6;
    // Each runs `release_here` on its own thread before each job.
    std::vector<boost::asio::any_io_executor> shards;
    std::function<void()> release_here = release_thread_spares;
    // Runs on the blocking pool after the shards' releases: the same for the bridge's workers.
    // None when empty.
    std::function<void()> release_workers;
};

// While one lives, glibc keeps no pad above an arena's top and trims it on the next large free,
// so that release_thread_spares on a thread hands back the top of that thread's arena as well
// (malloc_trim never trims a thread arena's top). Only where fix_allocator_thresholds set the
// thresholds and the environment names no top pad; the defaults come back when it ends. For
// the idle gateway's release: meanwhile a large free anywhere trims at once.
class TopTrimWindow {
public:
    TopTrimWindow() noexcept;
    ~TopTrimWindow();
    TopTrimWindow(const TopTrimWindow&) = delete;
    TopTrimWindow& operator=(const TopTrimWindow&) = delete;

private:
    bool open_ = false;
};

// One check: idle (every permit free, nothing in flight) and activity moved since last_seen.
[[nodiscard]] bool idle_job_due(std::size_t available, std::size_t permits, std::uint64_t in_flight,
                                std::uint64_t activity, std::uint64_t last_seen) noexcept;

// The hook itself: hands the allocator's free pages back to the system, so the memory a
// burst of connections took does not stay with an idle gateway.
void run_idle_memory_job() noexcept;

// Fixes glibc's trim and mmap thresholds at its own defaults (128 KiB), unless the environment
// sets either. glibc otherwise raises them after a large block is freed (the trim threshold to
// twice that block, up to 64 MiB); the top of a thread's arena then keeps every page a burst
// reached, since malloc_trim trims only the main arena's top. Called once, as serving starts.
void fix_allocator_thresholds() noexcept;

// Never completes by itself; started detached. `blocking` runs the job off the runtime threads.
// After each job the task counts the idle periods with no activity; the `pool_quiet_periods`-th
// runs `release_pool`, the shards' releases and the job once more, once per quiet spell.
boost::asio::awaitable<void> run_memory_task(MemoryTaskInputs inputs, boost::asio::any_io_executor blocking,
                                             std::chrono::steady_clock::duration period = std::chrono::seconds(5),
                                             std::function<void()> job = run_idle_memory_job);

}  // namespace cvn
