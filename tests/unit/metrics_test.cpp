/*
 * Checks the latency histogram first on its own and then inside the gateway's metrics registry. A
 * duration, given directly or measured from a start time, adds to a count, a sum in whole
 * microseconds and a single bucket; the JSON writers then turn those numbers into text, which the
 * tests compare character by character, so member order and number format count too. Opening a
 * request raises the served and active counters, and finishing it lowers only the active one. The
 * last test drives one registry from several threads and reads the totals after joining them.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.hpp"

namespace {

using namespace std::chrono_literals;
using cvn::metrics::GatewayMetrics;
using cvn::metrics::LatencyHistogram;

// Gives a bucket's own count, not a running total over lower bounds. The index is not checked
// here, so it must stay below kBucketCount.
std::uint64_t at(const LatencyHistogram& h, std::size_t i) { return h.counts[i].load(); }

TEST(LatencyHistogram, RoundsUpToWholeMillisecondsAndPicksTheFirstBoundNotBelow) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        std::size_t bucket;
    };
    // Bucket 14 is the last with a bound, 60000 ms, and 15 takes whatever is longer. 1 ms + 1 ns
    // rounds up to 2 ms, and the first bound not below 2 is at index 1. A negative duration lands
    // in bucket 0.
    const Case cases[] = {
        {0ns, 0}, {1ns, 0},  {1ms, 0},      {1ms + 1ns, 1},      {2ms, 1},  {2ms + 1ns, 2},
        {5ms, 2}, {10ms, 3}, {60000ms, 14}, {60000ms + 1ns, 15}, {-5ms, 0}, {24h, 15},
    };
    for (const auto& c : cases) {
        // A new histogram per case lets the loop below demand a one in the expected bucket and
        // zeros in the other fifteen.
        LatencyHistogram h;
        h.record_elapsed(c.elapsed);
        for (std::size_t i = 0; i < cvn::metrics::kBucketCount; ++i)
            EXPECT_EQ(at(h, i), i == c.bucket ? 1u : 0u) << c.elapsed.count() << " ns, bucket " << i;
        EXPECT_EQ(h.count.load(), 1u);
    }
}

TEST(LatencyHistogram, SumsWholeMicrosecondsAndKeepsBucketsNonCumulative) {
    LatencyHistogram h;
    // The rounding up to 2 ms picks bucket 1 but does not reach the sum, which grows by 1500 us a
    // time.
    for (int i = 0; i < 3; ++i) h.record_elapsed(1500us);
    h.record_elapsed(400us + 999ns);  // truncated to 400 us, one count at bound 1
    h.record_elapsed(7ms);
    EXPECT_EQ(h.count.load(), 5u);
    // 4500 + 400 + 7000 = 11900 us; the 999 ns are dropped before adding.
    EXPECT_EQ(h.sum_us.load(), 3 * 1500u + 400u + 7000u);
    EXPECT_EQ(at(h, 0), 1u);
    EXPECT_EQ(at(h, 1), 3u);
    EXPECT_EQ(at(h, 2), 0u);  // 7 ms is not counted again in the bounds below it
    EXPECT_EQ(at(h, 3), 1u);
}

TEST(LatencyHistogram, StartInTheFutureCountsAsZero) {
    LatencyHistogram h;
    // A start one hour ahead gives a negative elapsed time. It must be held at zero before it
    // reaches the unsigned sum, where it would wrap to a huge number.
    h.record(std::chrono::steady_clock::now() + 1h);
    EXPECT_EQ(at(h, 0), 1u);
    EXPECT_EQ(h.sum_us.load(), 0u);
}

TEST(LatencyHistogram, WritesCountSumAndSixteenBuckets) {
    LatencyHistogram h;
    for (int i = 0; i < 3; ++i) h.record_elapsed(1500us);
    h.record_elapsed(90s);
    // The sum is written in milliseconds with its fraction: 3 * 1.5 + 90000 = 90004.5. The 90 s
    // lie above the last bound, so they show up in the entry whose le_ms is null.
    EXPECT_EQ(cvn::json::serialize_json_value(cvn::metrics::write_histogram_json(h)),
              "{\"count\":4,\"sum_ms\":90004.5,\"buckets\":[{\"le_ms\":1,\"count\":0},{\"le_ms\":2,\"count\":3},"
              "{\"le_ms\":5,\"count\":0},{\"le_ms\":10,\"count\":0},{\"le_ms\":25,\"count\":0},"
              "{\"le_ms\":50,\"count\":0},{\"le_ms\":100,\"count\":0},{\"le_ms\":250,\"count\":0},"
              "{\"le_ms\":500,\"count\":0},{\"le_ms\":1000,\"count\":0},{\"le_ms\":2500,\"count\":0},"
              "{\"le_ms\":5000,\"count\":0},{\"le_ms\":10000,\"count\":0},{\"le_ms\":30000,\"count\":0},"
              "{\"le_ms\":60000,\"count\":0},{\"le_ms\":null,\"count\":1}]}");
}

// Builds the expected text from the same bounds table the histogram uses. Every bound may end in a
// comma because the null entry always follows. The sum is a floating-point value, hence 0.0 and
// not 0.
std::string zero_histogram() {
    std::string s = "{\"count\":0,\"sum_ms\":0.0,\"buckets\":[";
    for (auto bound : cvn::metrics::kBucketBoundsMs) s += "{\"le_ms\":" + std::to_string(bound) + ",\"count\":0},";
    return s + "{\"le_ms\":null,\"count\":0}]}";
}

TEST(GatewayMetrics, FreshRegistrySnapshotIsAllZeroInFixedOrder) {
    GatewayMetrics m;
    const std::string h = zero_histogram();
    EXPECT_EQ(cvn::metrics::metrics_snapshot_text(m),
              "{\"requests\":{\"completed\":0,\"incomplete\":0,\"failed\":0,\"cancelled\":0},"
              "\"served_requests\":0,"
              "\"escalated_requests\":{\"project_alias\":0,\"deployment_pool\":0,\"provider_dialect\":0,"
              "\"host_policy\":0,\"other\":0},"
              "\"open_retries\":0,\"encrypted_reasoning_stripped\":0,\"encrypted_reasoning_stripped_proactive\":0,"
              "\"settlement_retries\":0,\"settlement_give_ups\":0,\"active_requests\":0,"
              "\"time_to_first_byte_ms\":" +
                  h + ",\"request_duration_ms\":" + h + ",\"permit_wait_ms\":" + h + ",\"bridge_call_ms\":" + h + "}");
}

TEST(GatewayMetrics, RecordingFunctionsMoveTheirOwnMembers) {
    GatewayMetrics m;
    const auto opened = std::chrono::steady_clock::now();
    cvn::metrics::record_request_opened(m);
    cvn::metrics::record_request_opened(m);
    // One call moves three things: the incomplete outcome, the active count (2 opened, 1 left) and
    // the request duration histogram. The served count stays at 2.
    cvn::metrics::record_request_finished(cvn::metrics::RequestOutcome::incomplete, opened, m);
    cvn::metrics::record_escalation(cvn::metrics::EscalationBucket::provider_dialect, m);
    cvn::metrics::record_open_retry(m);
    cvn::metrics::record_encrypted_reasoning_stripped_proactive(m);
    cvn::metrics::record_settlement_retry(m);
    cvn::metrics::record_settlement_retry(m);
    cvn::metrics::record_settlement_give_up(m);
    m.permit_wait_ms.record_elapsed(3ms);

    const auto snapshot = cvn::metrics::metrics_snapshot_value(m);
    const auto& o = snapshot.as_object();
    EXPECT_EQ(cvn::json::serialize_json_value(*o.find("requests")),
              "{\"completed\":0,\"incomplete\":1,\"failed\":0,\"cancelled\":0}");
    EXPECT_EQ(o.find("served_requests")->as_u64(), 2u);
    EXPECT_EQ(o.find("active_requests")->as_u64(), 1u);
    EXPECT_EQ(cvn::json::serialize_json_value(*o.find("escalated_requests")),
              "{\"project_alias\":0,\"deployment_pool\":0,\"provider_dialect\":1,\"host_policy\":0,\"other\":0}");
    EXPECT_EQ(o.find("open_retries")->as_u64(), 1u);
    EXPECT_EQ(o.find("encrypted_reasoning_stripped")->as_u64(), 0u);
    EXPECT_EQ(o.find("encrypted_reasoning_stripped_proactive")->as_u64(), 1u);
    EXPECT_EQ(o.find("settlement_retries")->as_u64(), 2u);
    EXPECT_EQ(o.find("settlement_give_ups")->as_u64(), 1u);
    EXPECT_EQ(o.find("request_duration_ms")->find("count")->as_u64(), 1u);
    EXPECT_EQ(o.find("permit_wait_ms")->find("count")->as_u64(), 1u);
    EXPECT_EQ(o.find("bridge_call_ms")->find("count")->as_u64(), 0u);
}

TEST(GatewayMetrics, ConcurrentRecordingLosesNothing) {
    GatewayMetrics m;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                cvn::metrics::record_request_opened(m);
                // Exactly 2 ms needs no rounding, so all 160000 records fall in bucket 1 and add
                // 2000 us apiece.
                m.bridge_call_ms.record_elapsed(2ms);
                // Pairs with the open above, so the active count ends at zero whatever the
                // interleaving, while served requests keep the full total.
                cvn::metrics::decrement(m.active_requests);
            }
        });
    // The joins must come before the loads below: until then a thread may still be counting, and
    // the lambdas use m by reference.
    for (auto& t : threads) t.join();
    constexpr std::uint64_t total = kThreads * kPerThread;
    EXPECT_EQ(m.served_requests.load(), total);
    EXPECT_EQ(m.active_requests.load(), 0u);
    EXPECT_EQ(m.bridge_call_ms.count.load(), total);
    EXPECT_EQ(at(m.bridge_call_ms, 1), total);
    EXPECT_EQ(m.bridge_call_ms.sum_us.load(), total * 2000);
}

}  // namespace
