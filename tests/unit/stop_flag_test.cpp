/*
 * Checks the stop flag pair from make_stop_flag: a request made on the sender shows on the
 * receiver and on the standard stop tokens taken from it. The tests cover a waiter blocked on
 * another thread, late and repeated requests, and either end being destroyed first.
 */
#include "python/stop_flag.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace {

TEST(StopFlag, RequestWakesAWaiterOnAnotherThread) {
    auto [sender, receiver] = cvn::make_stop_flag();
    EXPECT_FALSE(receiver.stop_requested());
    std::mutex m;
    std::condition_variable_any cv;
    bool woke = false;
    std::thread waiter([&, token = receiver.token()] {
        std::unique_lock lock(m);
        // The predicate stays false, so the wait can end only through the token; wait then returns
        // the predicate's value, false. This holds whether the request comes before or during the
        // wait.
        woke = cv.wait(lock, token, [] { return false; }) == false && token.stop_requested();
    });
    sender.request_stop();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(receiver.stop_requested());
    EXPECT_EQ(receiver.version(), 1u);
}

TEST(StopFlag, CallbackRegisteredAfterTheStopRunsAtOnce) {
    auto [sender, receiver] = cvn::make_stop_flag();
    sender.request_stop();
    bool ran = false;
    std::stop_callback callback(receiver.token(), [&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(StopFlag, WithoutAWaitingSideARequestChangesNothing) {
    auto [sender, receiver] = cvn::make_stop_flag();
    auto token = receiver.token();
    {
        // The moved-to receiver dies at the end of this block, while the token taken earlier lives
        // on.
        auto gone = std::move(receiver);
    }  // the server that took it has returned
    sender.request_stop();
    EXPECT_FALSE(token.stop_requested());
}

TEST(StopFlag, ClosedWhenTheSenderGoesWithoutStopping) {
    auto pair = cvn::make_stop_flag();
    cvn::StopReceiver receiver = std::move(pair.receiver);
    EXPECT_FALSE(receiver.closed());
    {
        auto gone = std::move(pair.sender);
    }
    EXPECT_TRUE(receiver.closed());
    EXPECT_FALSE(receiver.stop_requested());
}

TEST(StopFlag, RepeatedRequestsKeepTheFlagSet) {
    auto [sender, receiver] = cvn::make_stop_flag();
    int calls = 0;
    std::stop_callback callback(receiver.token(), [&] { ++calls; });
    sender.request_stop();
    sender.request_stop();
    EXPECT_TRUE(receiver.stop_requested());
    EXPECT_EQ(calls, 1);  // waiters see one change: false to true
}

}  // namespace
