// Owns the idle-memory task's loop and its last-seen activity value.
#include "memory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/spawn.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace cvn {

namespace asio = boost::asio;

bool idle_job_due(std::size_t available, std::size_t permits, std::uint64_t in_flight, std::uint64_t activity,
                  std::uint64_t last_seen) noexcept {
    return available == permits && in_flight == 0 && activity != last_seen;
}

void run_idle_memory_job() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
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

}  // namespace

asio::awaitable<void> run_memory_task(MemoryTaskInputs in, asio::any_io_executor blocking,
                                      std::chrono::steady_clock::duration period, std::function<void()> job) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    std::uint64_t last_seen = in.activity->load();
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
        const std::uint64_t activity = in.activity->load();
        if (!idle_job_due(in.admission->available(), in.permits, in.in_flight->load(), activity, last_seen)) {
            continue;
        }
        // The spares first: the trim can hand back only pages they no longer pin.
        if (in.release_spares) co_await in.release_spares();
        co_await asio::co_spawn(blocking, run_job(job), asio::use_awaitable);
        last_seen = activity;
    }
}

}  // namespace cvn
