// The Messages stream's failure ending: the "error" event goes out only while the stream is
// open, and a closed or expired channel takes nothing; and the task's share of the in-flight count.
#include "messages_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "respond.hpp"
#include "support/run_awaitable.hpp"

namespace cvn::messages_stream {
namespace {

using test_support::run;
using namespace std::chrono_literals;

std::vector<std::string> drain(const delivery::BodyChannel::Receiver& receiver) {
    std::vector<std::string> frames;
    while (auto frame = receiver.try_receive()) frames.push_back(std::move(*frame));
    return frames;
}

TEST(MessagesFailureEvent, SentOnceWhileTheMessageIsOpen) {
    const auto failure = build_failure(records::FailureClass::provider_internal, "provider fell over");
    const std::string expected =
        "event: error\ndata: " +
        json::serialize_json_value(encode_messages::build_messages_error_object(map_failure_to_public_error(failure))) +
        "\n\n";
    struct Case {
        const char* name;
        bool ended;    // the encoder already emitted its terminal
        bool expired;  // the deadline has passed
        bool gone;     // the client closed the body
        bool sent;
    };
    const std::vector<Case> cases = {
        {"open", false, false, false, true},
        {"already ended", true, false, false, false},
        {"deadline passed", false, true, false, false},
        {"client gone", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoder = encode_messages::new_messages_encoder("req-1", "gw-alias", {});
        encode::FrameList start;
        ASSERT_TRUE(encoder.start(start));
        if (c.ended) {
            encode::FrameList end;
            ASSERT_TRUE(encoder.encode(events::ProviderEvent(events::Completed{}), end));
        }
        auto [sender, receiver] = delivery::BodyChannel::make(16);
        if (c.gone) receiver.close();
        const auto deadline = c.expired ? async::Clock::now() - 1s : async::Clock::now() + 1h;
        run(deliver_messages_failure(deadline, sender, encoder, failure));
        const auto frames = c.gone ? std::vector<std::string>{} : drain(receiver);
        if (!c.sent) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_EQ(frames, std::vector<std::string>{expected});
        EXPECT_TRUE(encoder.terminal());
        // The error ended the message: a second failure adds nothing.
        run(deliver_messages_failure(async::Clock::now() + 1h, sender, encoder, failure));
        EXPECT_TRUE(drain(receiver).empty());
    }
}

// The Messages task is the shared core's own: built, it holds one count; its frame destroyed unrun
// gives it back exactly once.
TEST(MessagesStreamTask, HoldsOneInFlightCountUntilItsFrameIsGone) {
    const auto counter = std::make_shared<std::atomic<std::uint64_t>>(2);
    stream_task::StreamTask task(counter);
    EXPECT_EQ(counter->load(), 3u);
    auto ctx = std::make_unique<boost::asio::io_context>();
    boost::asio::co_spawn(*ctx, run_messages_stream(std::move(task)), boost::asio::detached);
    EXPECT_EQ(counter->load(), 3u);
    ctx.reset();
    EXPECT_EQ(counter->load(), 2u);
}

}  // namespace
}  // namespace cvn::messages_stream
