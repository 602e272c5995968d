// The key of one keyed (idempotent) operation, as claim_scope returns it: the record, its
// reader, equality, the seeded hash of the replay window and the conflict test. Keys are plain
// values; every function is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "records/reading.hpp"

namespace cvn::records {

struct ReplayKey {
    std::string organization_id;
    std::string identity_id;
    std::string alias_revision_id;
    std::string surface;
    std::string caller_operation_sha256;
    std::string canonical_request_sha256;
    std::optional<std::string> guardrail_revision;  // echoed to admit as "claimed_guardrail_revision"

    // All seven fields, byte for byte; an absent guardrail revision never equals a present one.
    friend bool operator==(const ReplayKey&, const ReplayKey&) = default;
};

// Object or array form ("struct ReplayKey with 7 elements"); the array needs all seven.
[[nodiscard]] Result<ReplayKey> read_replay_key(Input in);
[[nodiscard]] Result<ReplayKey> read_replay_key(const json::Value& value);

// Consistent with ==: the six strings in order, then the presence of the guardrail revision,
// then its text. Fields are length-prefixed, so moving bytes between fields changes the hash.
[[nodiscard]] std::uint64_t hash_replay_key(const ReplayKey& key, std::uint64_t seed) noexcept;

// Hasher for the replay window's map; default-constructed with a random seed.
class ReplayKeyHash {
public:
    ReplayKeyHash();
    explicit ReplayKeyHash(std::uint64_t seed) noexcept : seed_(seed) {}
    std::size_t operator()(const ReplayKey& key) const noexcept {
        return static_cast<std::size_t>(hash_replay_key(key, seed_));
    }

private:
    std::uint64_t seed_;
};

// The same keyed operation: the first five fields equal (the request digest and the guardrail
// revision play no part).
[[nodiscard]] bool same_keyed_operation(const ReplayKey& a, const ReplayKey& b) noexcept;
// The same keyed operation with other request content: answered 409 "idempotency_conflict".
[[nodiscard]] bool is_replay_conflict(const ReplayKey& stored, const ReplayKey& fresh) noexcept;

}  // namespace cvn::records
