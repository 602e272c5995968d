// The reply of prepare_explicit_cache: how the explicit-cache step treats the provider's cache
// for one attempt, in one of four states. Pure reader, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "records/explicit_cache.hpp"
#include "records/reading.hpp"

namespace cvn::records {

struct PreparationDisabled {
    friend bool operator==(const PreparationDisabled&, const PreparationDisabled&) = default;
};

struct PreparationUnavailable {
    friend bool operator==(const PreparationUnavailable&, const PreparationUnavailable&) = default;
};

// A cache entry that already exists.
struct PreparationReady {
    std::string resource_name;
    std::string resource_prefix;
    json::Value payload;
    double expires_at = 0.0;  // Unix seconds
    std::optional<RenewGrant> renew;
    friend bool operator==(const PreparationReady&, const PreparationReady&) = default;
};

// A cache entry the step is to create at the provider.
struct PreparationCreate {
    std::string operation_id;
    std::string resource_prefix;
    std::string url;
    json::Value payload;
    double expires_at = 0.0;  // Unix seconds
    bool measure_tokens = false;
    std::uint64_t minimum_tokens = 0;
    friend bool operator==(const PreparationCreate&, const PreparationCreate&) = default;
};

// Alternatives in the order of PreparationState.
using Preparation = std::variant<PreparationDisabled, PreparationUnavailable, PreparationReady, PreparationCreate>;

[[nodiscard]] inline PreparationState state_of(const Preparation& p) noexcept {
    return static_cast<PreparationState>(p.index());
}

// The reply text; only whitespace may follow the value, and containers nest at most 127 deep.
[[nodiscard]] Result<Preparation> read_preparation(std::string_view text);

}  // namespace cvn::records
