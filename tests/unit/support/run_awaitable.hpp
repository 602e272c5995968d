// Running a coroutine to its end from a test: on a context of the test's own, on a fresh one, or
// on a small pool of threads; and polling a condition from inside one.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace cvn::test_support {

// Runs `task` on `ctx` until the context has no work left; rethrows what the task threw.
template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
    auto done = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    ctx.restart();
    ctx.run();
    return done.get();
}

template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context ctx;
    return run(ctx, std::move(task));
}

// Runs `body` on a multi-threaded io_context; a body that does not finish within a generous
// bound fails the test instead of hanging it.
inline void run_on_pool(boost::asio::awaitable<void> body, int threads = 4) {
    boost::asio::io_context ctx(threads);
    auto done = boost::asio::co_spawn(ctx, std::move(body), boost::asio::use_future);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
    const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ctx.stop();
    for (auto& t : pool) t.join();
    ASSERT_TRUE(finished) << "test body did not finish";
    done.get();
}

// Polls `ready` between short sleeps; false if it never became true within the bound.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> ready) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 20000; ++i) {
        if (ready()) co_return true;
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return ready();
}

// The error of a result, or nullopt when it holds a value.
template <typename T, typename E>
std::optional<E> error_of(const std::expected<T, E>& result) {
    if (result) return std::nullopt;
    return result.error();
}

}  // namespace cvn::test_support
