#include "async/frame_allocator.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

namespace asio = boost::asio;
using cvn::async::detail::allocate_frame;
using cvn::async::detail::deallocate_frame;

TEST(FrameAllocator, AReusedBlockHoldsEveryByteOfTheLargerFrameItServesNext) {
    // Each size frees its block before the next size asks, so within a size class the block
    // a smaller frame gave back serves the larger one.
    for (std::size_t bytes = 1; bytes <= 9000; ++bytes) {
        void* block = allocate_frame(bytes);
        ASSERT_NE(block, nullptr);
        ASSERT_GE(malloc_usable_size(block), bytes) << bytes;
        std::memset(block, 0xA5, bytes);
        deallocate_frame(block, bytes);
    }
    for (std::size_t bytes = 9000; bytes >= 1; --bytes) {
        void* block = allocate_frame(bytes);
        ASSERT_GE(malloc_usable_size(block), bytes) << bytes;
        deallocate_frame(block, bytes);
    }
}

// A coroutine whose frame holds `N` bytes of its own across its suspensions.
template <std::size_t N>
asio::awaitable<bool> keeps_its_bytes(unsigned char id, int turns) {
    std::array<unsigned char, N> mine;
    mine.fill(id);
    for (int i = 0; i < turns; ++i) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        for (unsigned char b : mine) {
            if (b != id) co_return false;
        }
    }
    co_return true;
}

asio::awaitable<bool> nested(unsigned char id) {
    // Frames of several classes live at once, ended and made again in between.
    const bool small = co_await keeps_its_bytes<200>(id, 3);
    const bool large = co_await keeps_its_bytes<3000>(id, 2);
    const bool huge = co_await keeps_its_bytes<12000>(id, 1);
    co_return small && large && huge && co_await keeps_its_bytes<1500>(id, 2);
}

TEST(FrameAllocator, ConcurrentCoroutinesNeverShareAFrame) {
    asio::io_context io;
    constexpr int kTasks = 96;
    std::vector<int> results(kTasks, -1);
    for (int round = 0; round < 3; ++round) {
        for (int t = 0; t < kTasks; ++t) {
            asio::co_spawn(io, nested(static_cast<unsigned char>(t + 1)),
                           [&results, t](std::exception_ptr fault, bool ok) { results[t] = !fault && ok; });
        }
        io.restart();
        io.run();
        for (int t = 0; t < kTasks; ++t) EXPECT_EQ(results[t], 1) << "round " << round << " task " << t;
    }
}

}  // namespace
