// The explicit-cache replies of the control plane: the reply of finish_explicit_cache
// (`Completion`), the renewal grant a ready preparation may carry (`RenewGrant`), and the pieces
// the preparation reader is built from (its state tag, the key table of its create variant, the
// array-form step of minimum_tokens). Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/enums.hpp"
#include "records/reading.hpp"

namespace cvn::records {

struct RenewGrant {
    std::string operation_id;
    double expires_at = 0.0;  // Unix seconds after the renewal
    std::string expire_time;  // the provider's timestamp text, passed on as received
    friend bool operator==(const RenewGrant&, const RenewGrant&) = default;
};

struct CompletionReady {
    json::Value payload;      // null is a value
    double expires_at = 0.0;  // Unix seconds
    friend bool operator==(const CompletionReady&, const CompletionReady&) = default;
};

struct CompletionUnavailable {
    friend bool operator==(const CompletionUnavailable&, const CompletionUnavailable&) = default;
};

// Chosen by the tag member "state": "ready" or "unavailable".
using Completion = std::variant<CompletionReady, CompletionUnavailable>;

enum class CompletionState : std::uint8_t { ready, unavailable };
inline constexpr std::array<std::string_view, 2> kCompletionStateNames = {"ready", "unavailable"};

// The reply text of finish_explicit_cache; only whitespace may follow the value.
[[nodiscard]] Result<Completion> read_completion(std::string_view text);

// The state tag in JSON text, at the value of "state" or the array form's first element:
// a string naming a state; errors carry positions.
[[nodiscard]] Result<CompletionState> read_completion_state(json::TextReader& reader);
[[nodiscard]] Result<PreparationState> read_preparation_state(json::TextReader& reader);

// Keys of the preparation's create variant, in declaration order.
inline constexpr std::array<std::string_view, 7> kCreatePreparationFields = {
    "operation_id", "resource_prefix", "url", "payload", "expires_at", "measure_tokens", "minimum_tokens"};

// A member key of the create variant: its position 0 to 6, or none (an ignored member).
[[nodiscard]] constexpr std::optional<std::size_t> identify_preparation_create_field(std::string_view key) noexcept {
    for (std::size_t i = 0; i < kCreatePreparationFields.size(); ++i)
        if (kCreatePreparationFields[i] == key) return i;
    return std::nullopt;
}

// Array-form step over kept elements: none when no element is left at `next`, else the element
// by the unsigned 64-bit rule (advancing `next`).
[[nodiscard]] Result<std::optional<std::uint64_t>> next_buffered_u64(const json::ContentArray& elements,
                                                                     std::size_t& next);

// Buffered form (the caller has read null as none): object or array form, unknown keys ignored,
// a key the reply text repeats refused.
[[nodiscard]] Result<RenewGrant> read_buffered_renew_grant(Input in);

}  // namespace cvn::records
