// Reading the backoff rule and the throttle redial shape, and the clamped delay arithmetic.
#include "records/backoff.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

namespace cvn::records {

namespace {

// Reads the backoff rule and the throttle redial shape from whichever form the input takes, and
// computes the delays they describe. The backoff rule takes two steps: its tag is resolved first,
// then the members kept beside the tag go through the exponential table. The redial shape goes
// straight through a table of its own. Values are stored as sent, so the limits apply when a delay
// is computed, not when a record is read. The names below must stay in the order of BackoffType,
// because a position in this list is cast to the enum.
constexpr std::array<std::string_view, 2> kBackoffVariants = {"none", "exponential"};
constexpr TaggedDesc kBackoffTag{"internally tagged enum Backoff", "type", kBackoffVariants};

constexpr auto kExponentialBackoff =
    record<ExponentialBackoff>(
        "struct variant Backoff::Exponential", field<&ExponentialBackoff::base_delay_ms>("base_delay_ms"),
        field<&ExponentialBackoff::max_delay_ms>("max_delay_ms"), field<&ExponentialBackoff::multiplier>("multiplier"))
        .refuse_unknown_keys();

constexpr auto kThrottleRedial = record<ThrottleRedial>(
    "struct ThrottleRedial", field<&ThrottleRedial::max_attempts>("max_attempts"),
    field<&ThrottleRedial::base_delay_ms>("base_delay_ms"), field<&ThrottleRedial::max_delay_ms>("max_delay_ms"));

// Shared by the value tree and buffered content. The caller builds found, since the two forms
// describe an unexpected node in different ways.
template <class Node>
Result<BackoffType> backoff_type_of(const Node& n, const json::Found& found) {
    const std::string* s = n.if_string();
    if (!s) return std::unexpected(json::invalid_type(found, "variant identifier"));
    // "exponential" matches at i = 1, which casts to BackoffType::exponential. The comparison is
    // exact, so a different letter case is an unknown variant.
    for (std::size_t i = 0; i < kBackoffVariants.size(); ++i)
        if (*s == kBackoffVariants[i]) return static_cast<BackoffType>(i);
    return std::unexpected(json::unknown_variant(*s, kBackoffVariants));
}

Result<Backoff> read_backoff_record(Input in) {
    auto tagged = read_tagged(in, kBackoffTag);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    if (static_cast<BackoffType>(tagged->variant) == BackoffType::none) {
        // A unit variant ignores kept members but takes no elements after the tag.
        if (const auto* rest = tagged->kept.if_array(); rest && !rest->empty())
            return std::unexpected(json::invalid_length(rest->size(), "0 elements in sequence"));
        return Backoff(NoBackoff{});
    }
    // The exponential table has no "type" field and refuses unknown keys, so this step depends on
    // the tag being left out of the kept members.
    auto e = read_record(tagged->input(), kExponentialBackoff);
    if (!e) return std::unexpected(std::move(e.error()));
    return Backoff(*e);
}

}  // namespace

Result<BackoffType> read_backoff_type(Input in) {
    if (json::TextReader* r = in.text_reader()) {
        const int c = r->peek_ws();
        if (c < 0) return std::unexpected(r->peek_error(json::Syntax::eof_while_parsing_value));
        if (c != '"') return std::unexpected(r->invalid_type_here("variant identifier"));
        // parse_string starts after the opening quote, so the quote is consumed here first.
        r->eat();
        auto s = r->parse_string();
        if (!s) return std::unexpected(std::move(s.error()));
        for (std::size_t i = 0; i < kBackoffVariants.size(); ++i)
            if (*s == kBackoffVariants[i]) return static_cast<BackoffType>(i);
        return std::unexpected(r->fixed(json::unknown_variant(*s, kBackoffVariants)));
    }
    if (const json::Value* v = in.value_node()) return backoff_type_of(*v, json::Found::of(*v));
    // An input that is neither text nor a value node holds buffered content, which is why this
    // form comes last without a test.
    const json::Content& c = *in.content_node();
    return backoff_type_of(c, json::found_of(c));
}

Result<std::optional<Backoff>> read_backoff(Input in) { return read_optional(in, read_backoff_record); }

Status read_into(Input in, Backoff& out) {
    auto b = read_backoff_record(in);
    if (!b) return std::unexpected(std::move(b.error()));
    // Assigned after the error check, so a failed read leaves out as it was.
    out = *b;
    return {};
}

Result<std::optional<ThrottleRedial>> read_throttle_redial(Input in) {
    return read_optional(in, [](Input i) { return read_record(i, kThrottleRedial); });
}

Result<ThrottleRedial> read_buffered_throttle_redial(Input in) { return read_record(in, kThrottleRedial); }

Status read_into(Input in, ThrottleRedial& out) { return read_record_into(in, kThrottleRedial, out); }

// ---------------------------------------------------------------------------------------------
// Delays. Computed in double and compared against the maximum before any conversion back to an
// integer, so a huge or negative multiplier, a zero base or a large retry count stays defined.

std::uint64_t exponential_backoff_delay_ms(const ExponentialBackoff& rule, std::uint32_t n) noexcept {
    // With base 500, multiplier 2 and n = 3 this gives 4000; n = 0 gives the base itself, as
    // pow(x, 0) is 1.
    const double d = static_cast<double>(rule.base_delay_ms) * std::pow(rule.multiplier, static_cast<double>(n));
    if (!(d > 0.0)) return 0;  // zero, negative or not a number
    // An infinite product also ends here, which keeps it away from the integer cast below.
    if (d >= static_cast<double>(rule.max_delay_ms)) return rule.max_delay_ms;
    return static_cast<std::uint64_t>(d);  // d < max_delay_ms <= 2^64
}

std::uint64_t throttle_redial_delay_ms(const ThrottleRedial& shape, std::uint32_t n) noexcept {
    // Must come before the range test below, which would turn a zero base with n >= 64 into the
    // maximum.
    if (shape.base_delay_ms == 0) return 0;
    // Shifting a 64-bit value by 64 or more is undefined, so n is tested before it is used as a
    // shift. The second test finds a base whose doubled value would lose high bits: at n = 63 the
    // limit is 1, so a base of 2 yields the maximum.
    if (n >= 64 || shape.base_delay_ms > (std::numeric_limits<std::uint64_t>::max() >> n)) return shape.max_delay_ms;
    const std::uint64_t d = shape.base_delay_ms << n;
    return d < shape.max_delay_ms ? d : shape.max_delay_ms;
}

std::uint64_t scale_delay_ms(std::uint64_t delay_ms, double factor) noexcept {
    // Written as a negated range so that not-a-number, which fails both comparisons, takes this
    // exit too.
    if (!(factor >= 0.0 && factor <= 1.0)) return delay_ms;
    const double d = static_cast<double>(delay_ms) * factor;
    // A delay near the top of the range can round up to 2^64 as a double, which no longer fits the
    // integer; returning here avoids that cast.
    if (d >= static_cast<double>(delay_ms)) return delay_ms;
    const auto scaled = static_cast<std::uint64_t>(d);
    return scaled < delay_ms ? scaled : delay_ms;
}

std::chrono::milliseconds saturating_milliseconds(std::uint64_t ms) noexcept {
    // The ceiling still converts to nanoseconds (the clocks' unit) without overflow.
    constexpr auto ceiling = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
    // Compared while still unsigned, so a value above the signed range cannot turn negative in the
    // cast below.
    if (ms >= static_cast<std::uint64_t>(ceiling.count())) return ceiling;
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace cvn::records
