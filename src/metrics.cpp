// Owns the process-wide GatewayMetrics instance and its JSON snapshot.
#include "metrics.hpp"

#include "json/writer.hpp"

namespace cvn::metrics {

namespace {

// Counts requests, retries and latencies in one statically allocated registry of relaxed atomics
// and renders it as JSON on demand. The recording functions take the registry as a parameter, so
// they work on a separate instance too. Both ways of timing a step end in record_elapsed_ns, which
// picks the bucket and updates the totals. Opening a request raises the active gauge and finishing
// it lowers the gauge, so the two calls must pair up. A snapshot loads one member after another
// while writers go on, so its totals may disagree slightly under load.
GatewayMetrics g_metrics;

// Rounds up to whole milliseconds for the bucket but down to whole microseconds for the sum:
// 1,000,001 ns counts as 2 ms, lands in bucket 1 and adds 1,000 to sum_us. The three additions are
// independent, so a concurrent snapshot may see one without the others.
void record_elapsed_ns(LatencyHistogram& h, std::uint64_t ns) noexcept {
    // Quotient plus remainder test, since adding 999,999 before dividing could wrap for a very
    // large ns. Exactly 1,000,000 ns stays at 1 ms, inside the first bucket's inclusive bound.
    const std::uint64_t ms = ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0);
    h.counts[LatencyHistogram::bucket_index(ms)].fetch_add(1, std::memory_order_relaxed);
    h.count.fetch_add(1, std::memory_order_relaxed);
    h.sum_us.fetch_add(ns / 1000, std::memory_order_relaxed);
}

std::uint64_t load(const Counter& c) noexcept { return c.load(std::memory_order_relaxed); }

}  // namespace

GatewayMetrics& gateway_metrics() noexcept { return g_metrics; }

std::size_t LatencyHistogram::bucket_index(std::uint64_t ms) noexcept {
    // Walks up to the first bound not below ms: 0 and 1 give 0, 60000 gives 14, and 60001 runs off
    // the end to 15, the unbounded bucket. The result is therefore always a valid index into
    // counts.
    std::size_t i = 0;
    while (i < kBucketBoundsMs.size() && ms > kBucketBoundsMs[i]) ++i;
    return i;
}

void LatencyHistogram::record_elapsed(std::chrono::nanoseconds elapsed) noexcept {
    const auto ns = elapsed.count();
    // Clamped before the cast: a negative count made unsigned would turn into a huge duration in
    // the last bucket.
    record_elapsed_ns(*this, ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
}

void LatencyHistogram::record(std::chrono::steady_clock::time_point start) noexcept {
    const auto now = std::chrono::steady_clock::now();
    // This also keeps the unsigned subtraction below from wrapping. The zero still counts as an
    // observation.
    if (now <= start) {
        record_elapsed_ns(*this, 0);
        return;
    }
    // Unsigned difference of the raw ticks: cannot overflow even for a start far in the past.
    const auto ticks = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                       static_cast<std::uint64_t>(start.time_since_epoch().count());
    using period = std::chrono::steady_clock::period;
    // The ticks go on as nanoseconds without a conversion, so a clock with another period must
    // fail to build.
    static_assert(period::num == 1 && period::den == 1'000'000'000, "steady_clock counts nanoseconds");
    record_elapsed_ns(*this, ticks);
}

void record_request_opened(GatewayMetrics& m) noexcept {
    increment(m.served_requests);
    increment(m.active_requests);
}

void record_request_finished(RequestOutcome outcome, std::chrono::steady_clock::time_point opened_at,
                             GatewayMetrics& m) noexcept {
    switch (outcome) {
        case RequestOutcome::completed: increment(m.requests.completed); break;
        case RequestOutcome::incomplete: increment(m.requests.incomplete); break;
        case RequestOutcome::failed: increment(m.requests.failed); break;
        case RequestOutcome::cancelled: increment(m.requests.cancelled); break;
    }
    m.request_duration_ms.record(opened_at);
    // Undoes the addition in record_request_opened; a finish without an open would wrap the gauge
    // to the largest 64-bit value.
    decrement(m.active_requests);
}

void record_escalation(EscalationBucket bucket, GatewayMetrics& m) noexcept {
    switch (bucket) {
        case EscalationBucket::project_alias: increment(m.escalated_requests.project_alias); break;
        case EscalationBucket::deployment_pool: increment(m.escalated_requests.deployment_pool); break;
        case EscalationBucket::provider_dialect: increment(m.escalated_requests.provider_dialect); break;
        case EscalationBucket::host_policy: increment(m.escalated_requests.host_policy); break;
        case EscalationBucket::other: increment(m.escalated_requests.other); break;
    }
}

void record_open_retry(GatewayMetrics& m) noexcept { increment(m.open_retries); }
void record_encrypted_reasoning_stripped(GatewayMetrics& m) noexcept { increment(m.encrypted_reasoning_stripped); }
void record_encrypted_reasoning_stripped_proactive(GatewayMetrics& m) noexcept {
    increment(m.encrypted_reasoning_stripped_proactive);
}
void record_settlement_retry(GatewayMetrics& m) noexcept { increment(m.settlement_retries); }
void record_settlement_give_up(GatewayMetrics& m) noexcept { increment(m.settlement_give_ups); }

json::Value write_histogram_json(const LatencyHistogram& h) {
    json::Object out;
    out.insert_new("count", load(h.count));
    // Microseconds become fractional milliseconds here: 1500 is written as 1.5.
    out.insert_new("sum_ms", static_cast<double>(load(h.sum_us)) / 1000.0);
    json::Array buckets;
    buckets.reserve(kBucketCount);
    for (std::size_t i = 0; i < kBucketCount; ++i) {
        json::Object bucket;
        // The last index has no entry in kBucketBoundsMs, so its bound is written as null.
        bucket.insert_new("le_ms", i < kBucketBoundsMs.size() ? json::Value(kBucketBoundsMs[i]) : json::Value());
        bucket.insert_new("count", load(h.counts[i]));
        buckets.emplace_back(std::move(bucket));
    }
    out.insert_new("buckets", std::move(buckets));
    return out;
}

// The members are listed by hand, so a counter added to GatewayMetrics appears in the snapshot
// only once it is inserted here too.
json::Value metrics_snapshot_value(const GatewayMetrics& m) {
    json::Object out;
    out.insert_new("requests", json::Object{
                                   {"completed", load(m.requests.completed)},
                                   {"incomplete", load(m.requests.incomplete)},
                                   {"failed", load(m.requests.failed)},
                                   {"cancelled", load(m.requests.cancelled)},
                               });
    out.insert_new("served_requests", load(m.served_requests));
    out.insert_new("escalated_requests", json::Object{
                                             {"project_alias", load(m.escalated_requests.project_alias)},
                                             {"deployment_pool", load(m.escalated_requests.deployment_pool)},
                                             {"provider_dialect", load(m.escalated_requests.provider_dialect)},
                                             {"host_policy", load(m.escalated_requests.host_policy)},
                                             {"other", load(m.escalated_requests.other)},
                                         });
    out.insert_new("open_retries", load(m.open_retries));
    out.insert_new("encrypted_reasoning_stripped", load(m.encrypted_reasoning_stripped));
    out.insert_new("encrypted_reasoning_stripped_proactive", load(m.encrypted_reasoning_stripped_proactive));
    out.insert_new("settlement_retries", load(m.settlement_retries));
    out.insert_new("settlement_give_ups", load(m.settlement_give_ups));
    out.insert_new("active_requests", load(m.active_requests));
    out.insert_new("time_to_first_byte_ms", write_histogram_json(m.time_to_first_byte_ms));
    out.insert_new("request_duration_ms", write_histogram_json(m.request_duration_ms));
    out.insert_new("permit_wait_ms", write_histogram_json(m.permit_wait_ms));
    out.insert_new("bridge_call_ms", write_histogram_json(m.bridge_call_ms));
    return out;
}

std::string metrics_snapshot_text(const GatewayMetrics& m) {
    return json::serialize_json_value(metrics_snapshot_value(m));
}

}  // namespace cvn::metrics
