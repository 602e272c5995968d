// The cancel-at-every-await harness: every fake that suspends asks one shared counter first, and
// the await numbered `hang_at` never finishes, so a test can cut a task off at each of its
// await points in turn and check what the cut leaves behind.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace cvn::test_support {

// Counts every await the fakes serve; the one numbered `hang_at` never finishes.
struct AwaitCounter {
    int count = 0;
    int hang_at = -1;
    bool next_hangs() { return count++ == hang_at; }
};

// Waits until cancelled, which ends it with operation_aborted.
inline boost::asio::awaitable<void> hang_forever() {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
}

// Waits until cancelled and then returns instead of throwing, as the bridge's call does.
inline boost::asio::awaitable<void> wait_until_dropped() {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max());
    boost::system::error_code ignored;
    co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

}  // namespace cvn::test_support
