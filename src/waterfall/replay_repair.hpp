// Replayed encrypted reasoning: the repair of a payload after the provider refused replayed
// reasoning it could not verify, the proactive strip of contents refused recently, the
// per-attempt record of what was stripped, and the process-wide memo of refused contents.
//
// Owns: the memo (digests only, so memory per entry is constant), behind its own lock, held for
// one lookup or one batch of updates and never across a wait.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/value.hpp"
#include "metrics.hpp"
#include "records/deployment.hpp"
#include "records/failure.hpp"

namespace cvn::waterfall {

using ReasoningDigest = std::array<unsigned char, 32>;
using MemoInstant = std::chrono::steady_clock::time_point;

// SHA-256 of `first`, one zero byte, then `second`.
[[nodiscard]] ReasoningDigest hash_pair_sha256(std::string_view first, std::string_view second);

// The string `encrypted_content` of every `reasoning` object of the payload's `input` array, in
// order; empty when there is no such array.
[[nodiscard]] std::vector<std::string_view> collect_input_encrypted_reasoning(const json::Value& payload);

inline constexpr std::size_t kRejectedDigestLimit = 100'000;
inline constexpr std::size_t kRejectedQueueLimit = 200'000;
inline constexpr std::chrono::seconds kRejectedReasoningWindow{1800};

class RejectedReasoningMemo {
public:
    // Refreshes known digests in place (their eviction order stays); appends new ones, then
    // evicts oldest-first down to the limits.
    void remember(std::span<const ReasoningDigest> digests, MemoInstant now);
    // True, refreshing the entry, when it was seen at most the window ago; an older entry leaves.
    [[nodiscard]] bool recall(const ReasoningDigest& digest, MemoInstant now);
    [[nodiscard]] std::size_t digest_count() const;
    [[nodiscard]] std::size_t queue_length() const;

private:
    struct DigestHash {
        std::size_t operator()(const ReasoningDigest& d) const noexcept;
    };
    struct Entry {
        std::uint64_t sequence = 0;
        MemoInstant seen{};
    };
    void pop_oldest();

    mutable std::mutex lock_;
    std::unordered_map<ReasoningDigest, Entry, DigestHash> entries_;
    std::deque<std::pair<ReasoningDigest, std::uint64_t>> queue_;
    std::uint64_t next_sequence_ = 0;
};

// The one memo of the process.
[[nodiscard]] RejectedReasoningMemo& rejected_reasoning_memo();

// What one attempt stripped from the payload it sends; writes the strip line when released.
struct ReasoningStripRecord {
    std::optional<std::string> memo_key;  // the caller scope; without it nothing is remembered
    std::string request_id;
    std::uint64_t proactive_strips = 0;
    std::uint64_t reactive_strips = 0;
    const records::DeploymentWire* deployment = nullptr;  // the effective rung
    std::optional<json::Value>* payload_slot = nullptr;   // the rung's repaired body
    bool stripped = false;
    bool proactive = false;
    bool reactive = false;
    bool responded = false;
    RejectedReasoningMemo* memo = nullptr;       // none: the process memo
    metrics::GatewayMetrics* registry = nullptr;  // none: the process metrics

    ReasoningStripRecord() = default;
    ReasoningStripRecord(const ReasoningStripRecord&) = delete;
    ReasoningStripRecord& operator=(const ReasoningStripRecord&) = delete;
    ~ReasoningStripRecord();

    [[nodiscard]] RejectedReasoningMemo& memo_in_use() const noexcept {
        return memo ? *memo : rejected_reasoning_memo();
    }
};

// The attempt's set-up of its record: a kept repaired body is sent again ("remembered"),
// otherwise contents refused recently for this caller scope are dropped before sending; a
// repeat after a repair counts what its body lacks against the rung's payload.
void prepare_reasoning_strip(ReasoningStripRecord& record, bool reasoning_repair, MemoInstant now);

// After a failed attempt: true when the payload was repaired (the rung is to be repeated); the
// attempt then writes no strip line of its own, since its repeat reports the repair.
[[nodiscard]] bool repair_replayed_input_items(ReasoningStripRecord& record, const records::Failure& failure,
                                               MemoInstant now);

// The `encrypted_reasoning_stripped` line and its counter, once the stripped payload was answered.
void log_encrypted_reasoning_stripped(const ReasoningStripRecord& record);

}  // namespace cvn::waterfall
