// Owns the field table of ReplayKey and its hash.
#include "records/replay_key.hpp"

#include <cstring>
#include <random>
#include <string_view>

namespace cvn::records {

namespace {

using K = ReplayKey;

// Only guardrail_revision may be absent or null, and both read as none. The other six keys must be
// present, and unknown keys are ignored.
constexpr auto kReplayKey =
    record<K>("struct ReplayKey", field<&K::organization_id>("organization_id"), field<&K::identity_id>("identity_id"),
              field<&K::alias_revision_id>("alias_revision_id"), field<&K::surface>("surface"),
              field<&K::caller_operation_sha256>("caller_operation_sha256"),
              field<&K::canonical_request_sha256>("canonical_request_sha256"),
              field<&K::guardrail_revision>("guardrail_revision", Presence::optional));

// A 64-bit finalizer (splitmix64): every input bit affects every output bit.
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::uint64_t absorb(std::uint64_t h, std::string_view s) noexcept {
    // Mixing the length in first keeps field boundaries distinct: "ab" then "c" starts with 2, "a"
    // then "bc" with 1.
    h = mix(h ^ s.size());
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        // memcpy allows any alignment, but the word takes the host's byte order, so hashes can
        // differ between platforms.
        std::memcpy(&w, s.data() + i, 8);
        h = mix(h ^ w);
    }
    if (i < s.size()) {
        // An 11-byte string leaves 3 bytes here; the other five stay zero, and the length absorbed
        // earlier tells this padding from real zero bytes.
        std::uint64_t w = 0;
        std::memcpy(&w, s.data() + i, s.size() - i);
        h = mix(h ^ w);
    }
    return h;
}

}  // namespace

Result<ReplayKey> read_replay_key(Input in) { return read_record(in, kReplayKey); }
Result<ReplayKey> read_replay_key(const json::Value& value) { return read_replay_key(Input::value(value)); }

std::uint64_t hash_replay_key(const ReplayKey& key, std::uint64_t seed) noexcept {
    std::uint64_t h = mix(seed);
    h = absorb(h, key.organization_id);
    h = absorb(h, key.identity_id);
    h = absorb(h, key.alias_revision_id);
    h = absorb(h, key.surface);
    h = absorb(h, key.caller_operation_sha256);
    h = absorb(h, key.canonical_request_sha256);
    // The presence bit separates none from an empty string, which mixes in 1 and then a length of
    // 0.
    h = mix(h ^ (key.guardrail_revision ? 1u : 0u));
    if (key.guardrail_revision) h = absorb(h, *key.guardrail_revision);
    return h;
}

ReplayKeyHash::ReplayKeyHash() {
    std::random_device rd;
    // Two draws fill the high and low halves, so hashes from separately constructed hashers are
    // not comparable.
    seed_ = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// Ignores the request hash and guardrail revision, though hash_replay_key covers both, so keys
// that match here can hash differently.
bool same_keyed_operation(const ReplayKey& a, const ReplayKey& b) noexcept {
    return a.organization_id == b.organization_id && a.identity_id == b.identity_id &&
           a.alias_revision_id == b.alias_revision_id && a.surface == b.surface &&
           a.caller_operation_sha256 == b.caller_operation_sha256;
}

// A differing guardrail revision alone is no conflict.
bool is_replay_conflict(const ReplayKey& stored, const ReplayKey& fresh) noexcept {
    return same_keyed_operation(stored, fresh) && stored.canonical_request_sha256 != fresh.canonical_request_sha256;
}

}  // namespace cvn::records
