#include "per_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using cvn::PerThread;

std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};

struct Counted {
    Counted() noexcept { g_made.fetch_add(1); }
    ~Counted() { g_destroyed.fetch_add(1); }
    int value = 0;
};

// Each thread has its own object, made on first use and destroyed when the thread exits.
TEST(PerThread, EachThreadHasItsOwnObjectUntilItExits) {
    g_made = 0;
    g_destroyed = 0;
    Counted* first = nullptr;
    std::thread a([&] {
        EXPECT_EQ(PerThread<Counted>::peek(), nullptr);
        first = PerThread<Counted>::get();
        ASSERT_NE(first, nullptr);
        first->value = 7;
        EXPECT_EQ(PerThread<Counted>::get(), first);
        EXPECT_EQ(PerThread<Counted>::peek(), first);
    });
    a.join();
    EXPECT_EQ(g_made.load(), 1);
    EXPECT_EQ(g_destroyed.load(), 1);

    std::thread b([&] {
        Counted* mine = PerThread<Counted>::get();
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(mine->value, 0);
    });
    b.join();
    EXPECT_EQ(g_made.load(), 2);
    EXPECT_EQ(g_destroyed.load(), 2);
}

std::atomic<bool> g_late_saw_null{false};

struct Late {};

// Destroyed after the thread's PerThread<Late> object (made before it): asking then must neither
// reach the destroyed object nor make another that nobody would free.
struct LateUser {
    ~LateUser() { g_late_saw_null = PerThread<Late>::get() == nullptr && PerThread<Late>::peek() == nullptr; }
};

TEST(PerThread, AnObjectDestroyedLaterInTheThreadsExitGetsNone) {
    g_late_saw_null = false;
    std::thread t([] {
        thread_local LateUser user;
        (void)&user;
        ASSERT_NE(PerThread<Late>::get(), nullptr);
    });
    t.join();
    EXPECT_TRUE(g_late_saw_null.load());
}

}  // namespace
