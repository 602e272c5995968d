/*
 * Checks the text of diagnostic lines and that they reach standard error whole. The first test
 * compares the formatter with literal lines, without touching a stream. The second captures
 * standard error around both emitters. The third lets eight threads emit at once and uses the
 * formatter to recognise their lines, so its verdict rests on the formatting that the first test
 * pins down.
 */
#include "diagnostics.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using cvn::json::Object;

TEST(Diagnostics, EventLineHasPrefixEventFirstAndLineFeed) {
    struct Case {
        Object fields;
        std::string line;
    };
    const Case cases[] = {
        {{}, "cvn-gateway-native: {\"event\":\"idle\"}\n"},
        {{{"status", 200}, {"bytes", 12}, {"note", "a\"b\n"}},
         "cvn-gateway-native: {\"event\":\"idle\",\"status\":200,\"bytes\":12,\"note\":\"a\\\"b\\n\"}\n"},
        // The event name owns the key; a field of the same name cannot displace it.
        {{{"event", "other"}, {"x", nullptr}}, "cvn-gateway-native: {\"event\":\"idle\",\"x\":null}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(cvn::diagnostics::format_event_line("idle", c.fields), c.line);
}

TEST(Diagnostics, WritesEventsAndSentencesToStandardError) {
    testing::internal::CaptureStderr();
    cvn::diagnostics::emit_event("stream_delivery_end", {{"frames", 3}});
    // A sentence goes out bare: the text and a line feed, with no prefix and no JSON.
    cvn::diagnostics::emit_sentence("capture delivery exceeded the graceful shutdown deadline");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cvn-gateway-native: {\"event\":\"stream_delivery_end\",\"frames\":3}\n"
              "capture delivery exceeded the graceful shutdown deadline\n");
}

TEST(Diagnostics, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string payload(3000, 'x');  // long lines make torn writes likely without the lock
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) cvn::diagnostics::emit_event("tick", {{"thread", t}, {"p", payload}});
        });
    // Joining first means no thread can still be writing when the capture is closed and read.
    for (auto& th : threads) th.join();
    const std::string out = testing::internal::GetCapturedStderr();

    std::vector<int> per_thread(kThreads, 0);
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        bool matched = false;
        for (int t = 0; t < kThreads; ++t) {
            // getline takes the line feed off, so it is put back before comparing with the full
            // formatted line.
            if (line + "\n" == cvn::diagnostics::format_event_line("tick", {{"thread", t}, {"p", payload}})) {
                ++per_thread[t];
                matched = true;
            }
        }
        ASSERT_TRUE(matched) << "torn line of " << line.size() << " bytes";
    }
    // 8 threads times 200 lines is 1600. The counts per thread also catch a lost line hidden by a
    // doubled one.
    EXPECT_EQ(count, kThreads * kLines);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines);
}

}  // namespace
