/*
 * Strips encrypted reasoning items from a payload's `input`, either before sending, when a memo
 * recalls their digests, or after the provider refused them. An attempt first calls
 * prepare_reasoning_strip, which reuses a repaired body or builds one from the memo; a failure
 * then goes to repair_replayed_input_items, which stores a fresh body in the same slot and teaches
 * the memo the refused contents. ReasoningStripRecord carries the flags and counts between these
 * steps, and its destructor writes the log line. Contents are remembered only as digests salted
 * with the caller scope, so one caller's refusals do not affect another's.
 */
#include "waterfall/replay_repair.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "diagnostics.hpp"
#include "rejection_shapes.hpp"

namespace cvn::waterfall {
namespace {

// Null covers both an absent member and one that is not a string, so callers need a single check.
const std::string* string_member(const json::Object& item, std::string_view key) {
    const json::Value* v = item.find(key);
    return v ? v->if_string() : nullptr;
}

// A reasoning item without a string `encrypted_content` gives null and is therefore never dropped.
// An empty string still gives a pointer and counts as content.
const std::string* encrypted_reasoning_of(const json::Object& item) {
    const std::string* type = string_member(item, "type");
    if (!type || *type != "reasoning") return nullptr;
    return string_member(item, "encrypted_content");
}

// Items that belong to the assistant turn a dropped reasoning item opened: their ids point at
// output the provider no longer has.
bool same_assistant_turn(const json::Object& item) {
    // An item with no `type` is judged by its role, like a message. Tool outputs and user messages
    // are not part of the turn, so they end it.
    const std::string* type = string_member(item, "type");
    if (type && (*type == "reasoning" || *type == "function_call" || *type == "custom_tool_call")) return true;
    if (type && *type != "message") return false;
    const std::string* role = string_member(item, "role");
    return role && *role == "assistant";
}

// One pass over `input`: drops the encrypted reasoning items `drop` picks and strips the ids of
// the items of their turn. False (nothing changed) when no item was dropped.
template <typename Drop>
bool strip_input_items(json::Value& payload, Drop&& drop) {
    json::Value* input = payload.find("input");
    json::Array* items = input ? input->if_array() : nullptr;
    if (!items) return false;
    json::Array kept;
    kept.reserve(items->size());
    // Set by a dropped item and kept through the items of its turn. For a dropped reasoning item,
    // an assistant message, a function_call, a user message and another assistant message, the
    // first message and the call lose their ids; the user message clears the flag, so the last
    // message keeps its own.
    bool after_drop = false;
    bool dropped = false;
    for (json::Value& item : *items) {
        json::Object* object = item.if_object();
        if (!object) {
            after_drop = false;
        } else if (const std::string* content = encrypted_reasoning_of(*object); content && drop(*content)) {
            after_drop = true;
            dropped = true;
            // Skips the push below, which is what removes the item. The remaining branches all
            // fall through to it and keep theirs.
            continue;
        } else if (after_drop && same_assistant_turn(*object)) {
            // Only the id goes; the item's content is still sent. A reasoning item that `drop` did
            // not pick also lands here when it follows a dropped one.
            object->remove("id");
        } else {
            after_drop = false;
        }
        kept.push_back(std::move(item));
    }
    if (!dropped) return false;
    *items = std::move(kept);
    return true;
}

// Compares how many encrypted reasoning items each payload has: 5 before and 3 after gives 2. The
// guard keeps the unsigned subtraction from wrapping if `after` has more.
std::uint64_t count_difference(const json::Value& before, const json::Value& after) {
    const std::size_t a = collect_input_encrypted_reasoning(before).size();
    const std::size_t b = collect_input_encrypted_reasoning(after).size();
    return a > b ? a - b : 0;
}

// The wording that must surround the named content in the provider's detail. If either part is
// missing, no fragment is found and all contents count as refused.
constexpr std::string_view kRefusedOpening = "The encrypted content ";
constexpr std::string_view kRefusedClosing = " could not be verified";

// The contents the provider named (it may elide the middle with "..."), else all of them.
std::vector<std::string_view> refused_contents(const std::optional<std::string>& detail,
                                               const std::vector<std::string_view>& contents) {
    std::string_view fragment;
    if (detail) {
        const std::string_view text = *detail;
        if (std::size_t open = text.find(kRefusedOpening); open != std::string_view::npos) {
            const std::size_t start = open + kRefusedOpening.size();
            if (std::size_t close = text.find(kRefusedClosing, start); close != std::string_view::npos) {
                // Still a view into `detail`, so nothing is copied and `detail` must outlive the
                // matching below.
                fragment = rejection_shapes::trim_unicode(text.substr(start, close - start));
            }
        }
    }
    if (fragment.empty()) return contents;
    std::string_view prefix = fragment;
    std::string_view suffix = fragment;
    // A fragment "AB12...yz" splits into prefix "AB12" and suffix "yz", which matches "AB1234yz"
    // but not "AB1234yq". Without dots both stay the whole fragment.
    if (std::size_t dots = fragment.find("..."); dots != std::string_view::npos) {
        prefix = fragment.substr(0, dots);
        suffix = fragment.substr(dots + 3);
    }
    std::vector<std::string_view> matching;
    for (std::string_view c : contents) {
        if (c.size() >= std::max(prefix.size(), suffix.size()) && c.starts_with(prefix) && c.ends_with(suffix)) {
            matching.push_back(c);
        }
    }
    // When the named fragment fits none of the contents, all of them are taken as refused, so a
    // repair still teaches the memo something.
    return matching.empty() ? contents : matching;
}

}  // namespace

ReasoningDigest hash_pair_sha256(std::string_view first, std::string_view second) {
    ReasoningDigest out{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The zero byte marks where `first` ends: without it ("ab", "c") and ("a", "bc") would feed
    // the same bytes and share a digest.
    const unsigned char zero = 0;
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), &zero, 1) != 1 ||
        EVP_DigestUpdate(ctx.get(), second.data(), second.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1) {
        // Any failing OpenSSL step throws, so a partly filled digest is never returned or
        // remembered.
        throw std::bad_alloc();
    }
    return out;
}

// The views point into `payload`; they must not be used after it is changed or destroyed.
std::vector<std::string_view> collect_input_encrypted_reasoning(const json::Value& payload) {
    std::vector<std::string_view> out;
    const json::Value* input = payload.find("input");
    const json::Array* items = input ? input->if_array() : nullptr;
    if (!items) return out;
    for (const json::Value& item : *items) {
        const json::Object* object = item.if_object();
        if (!object) continue;
        if (const std::string* content = encrypted_reasoning_of(*object)) out.emplace_back(*content);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The memo

std::size_t RejectedReasoningMemo::DigestHash::operator()(const ReasoningDigest& d) const noexcept {
    // Takes the first sizeof(size_t) bytes as the bucket hash. Map equality still compares all 32
    // bytes, so a shared prefix costs time but never mixes up entries.
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);  // already uniform: a SHA-256 prefix
    return h;
}

// Needs the lock held and a non-empty queue. The pair is copied out before the pop destroys it.
void RejectedReasoningMemo::pop_oldest() {
    const auto [digest, sequence] = queue_.front();
    queue_.pop_front();
    auto it = entries_.find(digest);
    // The sequence tells a live pair from a stale one. Say a digest was queued with 5, expired in
    // recall and was remembered again with 9: popping the pair with 5 must leave the newer entry
    // alone.
    if (it != entries_.end() && it->second.sequence == sequence) entries_.erase(it);
}

void RejectedReasoningMemo::remember(std::span<const ReasoningDigest> digests, MemoInstant now) {
    std::lock_guard hold(lock_);
    for (const ReasoningDigest& d : digests) {
        // On a known digest try_emplace changes nothing, so the entry keeps its old sequence and
        // only its time is refreshed. No second pair is queued, which keeps one live pair for each
        // entry.
        auto [it, added] = entries_.try_emplace(d, Entry{next_sequence_, now});
        if (!added) {
            it->second.seen = now;
            continue;
        }
        // The queue can outgrow the map, because recall erases entries but leaves their pairs
        // behind. That is why the queue has a limit of its own beside the one on entries.
        queue_.emplace_back(d, next_sequence_);
        next_sequence_ += 1;
    }
    while (entries_.size() > kRejectedDigestLimit && !queue_.empty()) pop_oldest();
    while (queue_.size() > kRejectedQueueLimit) pop_oldest();
}

bool RejectedReasoningMemo::recall(const ReasoningDigest& digest, MemoInstant now) {
    std::lock_guard hold(lock_);
    auto it = entries_.find(digest);
    if (it == entries_.end()) return false;
    // An entry aged exactly 1800 seconds still counts. The window slides: each hit restarts it, so
    // content that keeps being replayed stays remembered until evicted.
    if (now - it->second.seen > kRejectedReasoningWindow) {
        entries_.erase(it);
        return false;
    }
    it->second.seen = now;
    return true;
}

std::size_t RejectedReasoningMemo::digest_count() const {
    std::lock_guard hold(lock_);
    return entries_.size();
}

std::size_t RejectedReasoningMemo::queue_length() const {
    std::lock_guard hold(lock_);
    return queue_.size();
}

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
RejectedReasoningMemo& rejected_reasoning_memo() {
    static RejectedReasoningMemo memo;
    return memo;
}

// ---------------------------------------------------------------------------------------------
// The attempt's record

ReasoningStripRecord::~ReasoningStripRecord() {
    // An exception leaving a destructor would end the process. The logging reads `deployment`
    // through a raw pointer, so the rung must outlive the record.
    try {
        log_encrypted_reasoning_stripped(*this);
    } catch (...) {
        // A diagnostic never changes what the attempt does.
    }
}

void prepare_reasoning_strip(ReasoningStripRecord& record, bool reasoning_repair, MemoInstant now) {
    const records::DeploymentWire& rung = *record.deployment;
    std::optional<json::Value>& slot = *record.payload_slot;
    // A filled slot means an earlier repair or strip already made a body, so the memo is not asked
    // again.
    if (slot) {
        record.stripped = true;
    } else if (record.memo_key && !rung.upstream_body) {
        // Works on a copy, because the rung's own payload stays the baseline for the counts. A
        // rung with an `upstream_body` is never stripped.
        json::Value copy = rung.upstream_payload.get();
        RejectedReasoningMemo& memo = record.memo_in_use();
        const std::string& scope = *record.memo_key;
        const bool dropped = strip_input_items(
            copy, [&](std::string_view content) { return memo.recall(hash_pair_sha256(scope, content), now); });
        if (dropped) {
            record.proactive_strips = count_difference(rung.upstream_payload, copy);
            // Filled only when something was dropped; otherwise the slot stays empty and the copy
            // is discarded.
            slot = std::move(copy);
            record.stripped = true;
            record.proactive = true;
        }
    }
    if (reasoning_repair) {
        // Marks a repeat as already repaired, so a further refusal cannot trigger another repair.
        // With an empty slot the payload is compared with itself and the count is 0.
        record.reactive = true;
        record.reactive_strips = count_difference(rung.upstream_payload, slot ? *slot : rung.upstream_payload.get());
    }
}

bool repair_replayed_input_items(ReasoningStripRecord& record, const records::Failure& failure, MemoInstant now) {
    const records::DeploymentWire& rung = *record.deployment;
    // One repair per record, only for the failure flagged as unverified content, and only when the
    // payload rather than a ready `upstream_body` is what gets sent.
    if (record.reactive || !failure.encrypted_content_unverified || rung.upstream_body) return false;
    std::optional<json::Value>& slot = *record.payload_slot;
    const json::Value& payload = slot ? *slot : rung.upstream_payload.get();
    if (!payload.is_object()) return false;
    json::Value copy = payload;
    // Unlike the proactive strip this drops all encrypted reasoning, not just the contents the
    // provider named. With nothing to drop a repeat would send the same input, so the failure
    // stands.
    if (!strip_input_items(copy, [](std::string_view) { return true; })) return false;

    const std::vector<std::string_view> contents = collect_input_encrypted_reasoning(payload);
    if (record.memo_key) {
        std::vector<ReasoningDigest> digests;
        // Only the refused contents are remembered, though all were dropped, so later requests may
        // still replay the others.
        for (std::string_view c : refused_contents(failure.provider_detail, contents)) {
            digests.push_back(hash_pair_sha256(*record.memo_key, c));
        }
        record.memo_in_use().remember(digests, now);
    }
    // All of them were dropped, so the number of contents is the number of strips.
    record.reactive_strips = contents.size();
    slot = std::move(copy);  // `payload` and `contents` may view the old slot: used up above
    record.stripped = true;
    record.reactive = true;
    // The repeat reports this repair; an answer already received here must not report it too.
    record.responded = false;
    return true;
}

void log_encrypted_reasoning_stripped(const ReasoningStripRecord& record) {
    // Without an answer to the stripped body there is nothing to report; a repair clears
    // `responded` for this reason.
    if (!record.stripped || !record.responded || !record.deployment) return;
    metrics::GatewayMetrics& registry = record.registry ? *record.registry : metrics::gateway_metrics();
    // A reactive strip outranks a proactive one, so at most one counter moves for each record.
    // "remembered" is a kept body sent again without a repair in this attempt, and moves none.
    std::string_view mode = "remembered";
    if (record.reactive) {
        mode = "reactive";
        metrics::record_encrypted_reasoning_stripped(registry);
    } else if (record.proactive) {
        mode = "proactive";
        metrics::record_encrypted_reasoning_stripped_proactive(registry);
    }
    json::Object fields;
    fields.insert_new("mode", json::Value(mode));
    fields.insert_new("proactive_strips", json::Value(record.proactive_strips));
    fields.insert_new("reactive_strips", json::Value(record.reactive_strips));
    fields.insert_new("request_id", json::Value(record.request_id));
    fields.insert_new("provider", json::Value(record.deployment->provider));
    fields.insert_new("deployment_id", json::Value(record.deployment->deployment_id));
    diagnostics::emit_event("encrypted_reasoning_stripped", fields);
}

}  // namespace cvn::waterfall
