// The retry spacing records of the admission reply and of a route rung: the backoff rule
// (`Backoff`) and the throttle redial shape (`ThrottleRedial`), their readers, and the delay
// arithmetic the attempt waterfall applies to them. Owns no state; every function is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/reading.hpp"

namespace cvn::records {

// The "none" variant: retries follow at once.
struct NoBackoff {
    friend bool operator==(const NoBackoff&, const NoBackoff&) = default;
};

// The "exponential" variant. Values are kept as sent; the delay helpers below clamp them.
struct ExponentialBackoff {
    std::uint64_t base_delay_ms = 0;
    std::uint64_t max_delay_ms = 0;
    double multiplier = 0.0;
    friend bool operator==(const ExponentialBackoff&, const ExponentialBackoff&) = default;
};

// Chosen by the tag member "type": "none" or "exponential".
using Backoff = std::variant<NoBackoff, ExponentialBackoff>;

enum class BackoffType : std::uint8_t { none, exponential };

struct ThrottleRedial {
    std::uint32_t max_attempts = 0;
    std::uint64_t base_delay_ms = 0;
    std::uint64_t max_delay_ms = 0;
    friend bool operator==(const ThrottleRedial&, const ThrottleRedial&) = default;
};

// Readers take any input form (records/reading.hpp); the Parts read the admission's members in
// the value form and a rung's shape inside a tool_search_round reply in the buffered form.

// null reads as none; otherwise an object or array tagged by "type"
// ("internally tagged enum Backoff").
[[nodiscard]] Result<std::optional<Backoff>> read_backoff(Input in);
// The tag: a string naming a variant, else "variant identifier" / unknown-variant errors.
[[nodiscard]] Result<BackoffType> read_backoff_type(Input in);
// null reads as none; unknown keys ignored ("struct ThrottleRedial").
[[nodiscard]] Result<std::optional<ThrottleRedial>> read_throttle_redial(Input in);
// The same record without the null case (the caller reads null as none first). In the buffered
// form a key the reply text repeats fails with the duplicate-field error.
[[nodiscard]] Result<ThrottleRedial> read_buffered_throttle_redial(Input in);

// Field readers for records that hold these (a null is refused; optional<> members read null
// as none through the engine).
Status read_into(Input in, Backoff& out);
Status read_into(Input in, ThrottleRedial& out);

// Delay arithmetic, before the random factor. Every input a reply can send (any multiplier,
// zero or huge delays, any retry count) gives a finite result in [0, max_delay_ms]; nothing
// overflows, so the result converts to a duration with saturating_milliseconds below.
//
// Same-rung retry n (0 for the first retry): min(base_delay_ms * multiplier^n, max_delay_ms).
[[nodiscard]] std::uint64_t exponential_backoff_delay_ms(const ExponentialBackoff& rule, std::uint32_t n) noexcept;
// Throttle redial n (redials already made on the rung): min(base_delay_ms * 2^n, max_delay_ms).
[[nodiscard]] std::uint64_t throttle_redial_delay_ms(const ThrottleRedial& shape, std::uint32_t n) noexcept;
// delay_ms scaled by factor (the waterfall draws it from [0.5, 1]); a factor outside [0, 1] or
// not a number is taken as 1, so the result never exceeds delay_ms.
[[nodiscard]] std::uint64_t scale_delay_ms(std::uint64_t delay_ms, double factor) noexcept;
// Milliseconds as a duration, saturating at about 292 years so that the result still converts to
// nanoseconds without overflow.
[[nodiscard]] std::chrono::milliseconds saturating_milliseconds(std::uint64_t ms) noexcept;

}  // namespace cvn::records
