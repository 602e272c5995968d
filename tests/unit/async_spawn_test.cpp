/*
 * Checks what reaches standard error when a detached task throws or ends normally, and when a
 * caught exception is reported directly. run_detached runs one task to its end on its own
 * io_context, with report_fault as the completion handler, and returns the text captured
 * meanwhile. The tests compare that text whole, so an extra line or a changed escape fails them.
 */
#include "async/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

namespace asio = boost::asio;

asio::awaitable<void> finishes() { co_return; }
asio::awaitable<int> finishes_with_value() { co_return 7; }
asio::awaitable<void> throws_runtime_error() {
    throw std::runtime_error("lost \"socket\"");
    // Never reached, but it makes the function a coroutine, so the throw happens when the task
    // runs and not in the call that creates it.
    co_return;
}
asio::awaitable<int> throws_non_standard() {
    throw 42;
    co_return 0;
}

// What one detached task leaves on standard error once it has run.
template <typename T>
std::string run_detached(asio::awaitable<T> (*task)()) {
    asio::io_context io;
    testing::internal::CaptureStderr();
    asio::co_spawn(io, task(), cvn::async::report_fault("probe"));
    io.run();
    return testing::internal::GetCapturedStderr();
}

TEST(AsyncSpawn, AFaultingDetachedTaskWritesOneLineNamingTaskAndException) {
    EXPECT_EQ(run_detached(throws_runtime_error),
              "cvn-gateway-native: {\"event\":\"task_fault\",\"task\":\"probe\",\"what\":\"lost \\\"socket\\\"\"}\n");
    // A task with a result is reported the same way; what it threw need not be a std::exception.
    EXPECT_EQ(run_detached(throws_non_standard),
              "cvn-gateway-native: {\"event\":\"task_fault\",\"task\":\"probe\",\"what\":\"unknown exception\"}\n");
}

TEST(AsyncSpawn, ATaskThatEndsNormallyWritesNothing) {
    EXPECT_EQ(run_detached(finishes), "");
    EXPECT_EQ(run_detached(finishes_with_value), "");
}

TEST(AsyncSpawn, ACaughtFaultIsReportedAndNoFaultIsNot) {
    testing::internal::CaptureStderr();
    try {
        throw std::logic_error("bad state");
    } catch (...) {
        cvn::async::report_exception("bridge_worker", std::current_exception());
    }
    // The capture is still open here, so a line written for the null pointer would break the
    // comparison below.
    cvn::async::report_exception("bridge_worker", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cvn-gateway-native: {\"event\":\"task_fault\",\"task\":\"bridge_worker\",\"what\":\"bad state\"}\n");
}

}  // namespace
