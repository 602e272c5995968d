// The stream task's share of the in-flight count that shutdown waits for.
#include "chat_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace cvn::chat_stream {
namespace {

namespace asio = boost::asio;

TEST(ChatStreamTask, HoldsOneInFlightCountUntilTheLastOwnerIsGone) {
    using Counter = settlement::InFlightCounter;
    struct Case {
        const char* name;
        // Takes the built task and returns the count seen while its owner still lives.
        std::function<std::uint64_t(ChatStreamTask, const Counter&)> own;
    };
    const Case cases[] = {
        {"dropped as built", [](ChatStreamTask, const Counter& c) { return c->load(); }},
        {"moved on to another owner",
         [](ChatStreamTask task, const Counter& c) {
             std::optional<ChatStreamTask> next(std::move(task));
             {
                 ChatStreamTask moved_from = std::move(task);
             }  // owns nothing any more
             return c->load();
         }},
        {"spawned and dropped unrun",
         [](ChatStreamTask task, const Counter& c) {
             auto ctx = std::make_unique<asio::io_context>();
             asio::co_spawn(*ctx, run_chat_stream(std::move(task)), asio::detached);
             const std::uint64_t pending = c->load();
             ctx.reset();  // destroys the task's frame without running it
             return pending;
         }},
    };
    for (const auto& c : cases) {
        const Counter counter = std::make_shared<std::atomic<std::uint64_t>>(3);
        ChatStreamTask task(counter);
        EXPECT_EQ(counter->load(), 4u) << c.name;
        EXPECT_EQ(c.own(std::move(task), counter), 4u) << c.name;
        EXPECT_EQ(counter->load(), 3u) << c.name;
    }
}

}  // namespace
}  // namespace cvn::chat_stream
