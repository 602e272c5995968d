// Owns the idle-memory task's loop and its last-seen activity value.
#include "memory.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/frame_allocator.hpp"
#include "async/reactor_spares.hpp"
#include "async/spawn.hpp"
#include "bridge.hpp"
#include "encode/chat.hpp"
#include "events/event_queue.hpp"
#include "json/value.hpp"
#include "server.hpp"
#include "sse.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace cvn {

namespace asio = boost::asio;

namespace {

// No execution slot taken, no detached request work running.
bool gateway_idle(std::size_t available, std::size_t permits, std::uint64_t in_flight) noexcept {
    return available == permits && in_flight == 0;
}

}  // namespace

bool idle_job_due(std::size_t available, std::size_t permits, std::uint64_t in_flight, std::uint64_t activity,
                  std::uint64_t last_seen) noexcept {
    return gateway_idle(available, permits, in_flight) && activity != last_seen;
}

namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// glibc keeps up to 7 freed chunks of each size up to 1,032 bytes per thread, which neither
// free nor malloc_trim hands back: after a burst they lie scattered through the shard's arena,
// each pinning its page. Taking them out and freeing them while the cache is full of chunks
// taken after them gives them back to the arena, where the trim merges them with their
// neighbours. Called through volatile pointers so that no pair is optimised away.
void (*volatile g_free)(void*) = std::free;
void* (*volatile g_malloc)(std::size_t) = std::malloc;

void settle_thread_cache() noexcept {
    constexpr std::size_t kSizes = 64;   // glibc's tcache bins: chunks of 32 to 1,040 bytes
    constexpr std::size_t kPerSize = 7;  // its default count per bin
    std::array<void*, kPerSize> cached{};
    std::array<void*, kPerSize> fresh{};
    for (std::size_t bin = 0; bin < kSizes; ++bin) {
        const std::size_t request = 24 + 16 * bin;  // the largest request of the bin's chunk size
        for (auto& p : cached) p = g_malloc(request);
        for (auto& p : fresh) p = g_malloc(request);
        for (void* p : fresh) g_free(p);
        for (void* p : cached) g_free(p);
    }
}
// glibc trims a thread arena's top only on a free of at least 64 KiB (its consolidation
// threshold) and then keeps its top pad, and malloc_trim madvises a thread arena's free bins
// but never its top. Such a free, while TopTrimWindow has the pad and the threshold down, hands
// back the top's touched pages too. Below the mmap threshold, so it comes from the arena.
void trim_arena_top() noexcept {
    constexpr std::size_t kProbe = 96 * 1024;
    g_free(g_malloc(kProbe));
}

// True once fix_allocator_thresholds set glibc's thresholds itself and nothing in the
// environment names the top pad: only then may a window move them and put them back.
std::atomic<bool> g_thresholds_ours{false};
constexpr int kDefaultThreshold = 128 * 1024;  // glibc's trim, mmap and top-pad defaults

bool environment_sets(const char* variable, const char* tunable) noexcept {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return std::getenv(variable) != nullptr || (tunables != nullptr && std::strstr(tunables, tunable) != nullptr);
}
#else
void settle_thread_cache() noexcept {}
void trim_arena_top() noexcept {}
#endif

}  // namespace

TopTrimWindow::TopTrimWindow() noexcept {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    open_ = g_thresholds_ours.load(std::memory_order_acquire);
    if (!open_) return;
    mallopt(M_TOP_PAD, 0);
    mallopt(M_TRIM_THRESHOLD, 0);
#endif
}

TopTrimWindow::~TopTrimWindow() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (!open_) return;
    mallopt(M_TRIM_THRESHOLD, kDefaultThreshold);
    mallopt(M_TOP_PAD, kDefaultThreshold);
#endif
}

namespace {

void release_kept_blocks() noexcept {
    json::detail::release_member_blocks();
    framing::SseDecoder::release_kept_texts();
    events::EventQueue::release_spare_room();
    server::release_send_buffers();
    encode::FrameList::release_spare_room();
    release_bridge_job_blocks();
    async::detail::release_frame_blocks();
}

}  // namespace

void release_thread_spares() noexcept {
    release_kept_blocks();
    settle_thread_cache();
    trim_arena_top();
}

void release_worker_thread_spares() noexcept {
    release_kept_blocks();
    trim_arena_top();
}

void run_idle_memory_job() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void fix_allocator_thresholds() noexcept {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (environment_sets("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold") ||
        environment_sets("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"))
        return;
    mallopt(M_MMAP_THRESHOLD, kDefaultThreshold);
    mallopt(M_TRIM_THRESHOLD, kDefaultThreshold);
    g_thresholds_ours.store(!environment_sets("MALLOC_TOP_PAD_", "glibc.malloc.top_pad"), std::memory_order_release);
#endif
}

namespace {

// Spawned on the blocking executor, so the job never runs on a runtime thread; a failure
// inside the job is reported and the task goes on.
asio::awaitable<void> run_job(std::function<void()> job) {
    try {
        job();
    } catch (...) {
        async::report_exception("idle_memory_job", std::current_exception());
    }
    co_return;
}

asio::awaitable<void> run_here(const std::function<void()>& release) {
    co_await async::release_reactor_spares();
    release();
}

// What goes first, then the shards' own caches (the reactor's states of closed sockets among
// them) and the bridge workers', then the job: the trim can hand back only pages nothing pins
// any more. The threads release within a TopTrimWindow, so their arenas' tops go back too; the
// job runs after it closes.
asio::awaitable<void> release_then_run(const std::function<asio::awaitable<void>()>& first,
                                       const MemoryTaskInputs& in, const asio::any_io_executor& blocking,
                                       const std::function<void()>& job) {
    if (first) co_await first();
    {
        const TopTrimWindow window;
        for (const auto& shard : in.shards) {
            co_await asio::co_spawn(shard, run_here(in.release_here), asio::use_awaitable);
        }
        if (in.release_workers) co_await asio::co_spawn(blocking, run_job(in.release_workers), asio::use_awaitable);
    }
    co_await asio::co_spawn(blocking, run_job(job), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_memory_task(MemoryTaskInputs in, asio::any_io_executor blocking,
                                      std::chrono::steady_clock::duration period, std::function<void()> job) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    std::uint64_t last_seen = in.activity->load();
    // Idle periods with no activity since the last job; none counted once the pool went.
    std::optional<std::size_t> quiet;
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
        const std::uint64_t activity = in.activity->load();
        const std::size_t available = in.admission->available();
        const std::uint64_t in_flight = in.in_flight->load();
        if (idle_job_due(available, in.permits, in_flight, activity, last_seen)) {
            co_await release_then_run(in.release_spares, in, blocking, job);
            last_seen = activity;
            if (in.release_pool) quiet = 0;
            continue;
        }
        if (!quiet) continue;
        // Work in progress is use: the spell starts again once it is done.
        if (!gateway_idle(available, in.permits, in_flight)) {
            quiet = 0;
            continue;
        }
        if (++*quiet < in.pool_quiet_periods) continue;
        quiet.reset();
        co_await release_then_run(in.release_pool, in, blocking, job);
    }
}

}  // namespace cvn
