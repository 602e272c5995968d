// The process-wide metrics registry of the data plane: plain counters, the active-request gauge
// and four latency histograms, recorded lock-free from any thread and never reset. It holds no
// request data. Nothing here touches Python; the module function that returns the snapshot lives
// in src/python/metrics_functions.cpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/value.hpp"

namespace cvn::metrics {

using Counter = std::atomic<std::uint64_t>;

// Upper bounds of the first fifteen buckets in milliseconds (a bound includes its own value);
// the sixteenth bucket has no bound.
inline constexpr std::array<std::uint64_t, 15> kBucketBoundsMs = {1,   2,    5,    10,   25,    50,    100,  250,
                                                                  500, 1000, 2500, 5000, 10000, 30000, 60000};
inline constexpr std::size_t kBucketCount = kBucketBoundsMs.size() + 1;

// Non-cumulative buckets, an observation count and the sum of observations in microseconds.
struct LatencyHistogram {
    std::array<Counter, kBucketCount> counts{};
    Counter count{0};
    Counter sum_us{0};

    // One observation of the time from `start` to now (zero when the clock reads earlier).
    void record(std::chrono::steady_clock::time_point start) noexcept;
    // One observation of `elapsed` (a negative duration counts as zero).
    void record_elapsed(std::chrono::nanoseconds elapsed) noexcept;

    // The bucket of an observation of `ms` whole milliseconds.
    [[nodiscard]] static std::size_t bucket_index(std::uint64_t ms) noexcept;
};

struct RequestOutcomeCounters {
    Counter completed{0};
    Counter incomplete{0};
    Counter failed{0};
    Counter cancelled{0};
};

struct EscalationCounters {
    Counter project_alias{0};
    Counter deployment_pool{0};
    Counter provider_dialect{0};
    Counter host_policy{0};
    Counter other{0};
};

struct GatewayMetrics {
    RequestOutcomeCounters requests;
    Counter served_requests{0};
    EscalationCounters escalated_requests;
    Counter open_retries{0};
    Counter encrypted_reasoning_stripped{0};
    Counter encrypted_reasoning_stripped_proactive{0};
    Counter settlement_retries{0};
    Counter settlement_give_ups{0};
    Counter active_requests{0};  // gauge, wraps like the counters
    LatencyHistogram time_to_first_byte_ms;
    LatencyHistogram request_duration_ms;
    LatencyHistogram permit_wait_ms;
    LatencyHistogram bridge_call_ms;
};

// The one registry of the process (static storage: zero before any code runs).
[[nodiscard]] GatewayMetrics& gateway_metrics() noexcept;

// One atomic addition; nothing reads an order between members, so relaxed suffices.
inline void increment(Counter& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }
inline void decrement(Counter& c) noexcept { c.fetch_sub(1, std::memory_order_relaxed); }

enum class RequestOutcome : std::uint8_t { completed, incomplete, failed, cancelled };
// Index order of the escalation buckets: 0 project_alias ... 4 other.
enum class EscalationBucket : std::uint8_t { project_alias, deployment_pool, provider_dialect, host_policy, other };

// A route handler opened its request guard: served_requests and the gauge go up by one.
void record_request_opened(GatewayMetrics& m = gateway_metrics()) noexcept;
// A request's outcome is counted: the outcome counter, then request_duration_ms from
// `opened_at`, then the gauge goes down by one.
void record_request_finished(RequestOutcome outcome, std::chrono::steady_clock::time_point opened_at,
                             GatewayMetrics& m = gateway_metrics()) noexcept;
void record_escalation(EscalationBucket bucket, GatewayMetrics& m = gateway_metrics()) noexcept;
void record_open_retry(GatewayMetrics& m = gateway_metrics()) noexcept;
void record_encrypted_reasoning_stripped(GatewayMetrics& m = gateway_metrics()) noexcept;
void record_encrypted_reasoning_stripped_proactive(GatewayMetrics& m = gateway_metrics()) noexcept;
void record_settlement_retry(GatewayMetrics& m = gateway_metrics()) noexcept;
void record_settlement_give_up(GatewayMetrics& m = gateway_metrics()) noexcept;
// The histograms are recorded directly: gateway_metrics().permit_wait_ms.record(start).

// {"count":…,"sum_ms":…,"buckets":[{"le_ms":1,"count":…},…,{"le_ms":null,"count":…}]}
[[nodiscard]] json::Value write_histogram_json(const LatencyHistogram& h);
// The whole registry as one JSON object, each member read once with a plain atomic load.
[[nodiscard]] json::Value metrics_snapshot_value(const GatewayMetrics& m = gateway_metrics());
// Its compact text.
[[nodiscard]] std::string metrics_snapshot_text(const GatewayMetrics& m = gateway_metrics());

}  // namespace cvn::metrics
