/*
 * Checks how two retry rules, a tagged backoff and a throttle redial, are read from JSON and then
 * turned into waits in milliseconds. Helpers parse a text into a value or into buffered content
 * and hand it to the reader; tables compare the resulting record or the exact error message. The
 * readers let through odd numbers, such as a negative multiplier or a maximum below the base, so
 * the delay tests in the second half check that the arithmetic clamps and saturates. The tests
 * share constants but no changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "records/backoff.hpp"

namespace cvn::records {
namespace {

// Callers pass well-formed JSON, so an error they get back comes from read_backoff and not from
// the parser. The result has two layers: the outer one tells whether reading worked, the inner one
// is empty when the text was `null`.
Result<std::optional<Backoff>> backoff(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v) << text;
    return read_backoff(Input::value(*v));
}

Result<std::optional<ThrottleRedial>> redial_value(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v) << text;
    return read_throttle_redial(Input::value(*v));
}

// Buffered content goes through its own reader, whose result has no optional layer, so there is no
// empty answer for `null` as in redial_value.
Result<ThrottleRedial> redial_buffered(std::string_view text) {
    auto c = json::parse_buffered_content(text);
    EXPECT_TRUE(c) << text;
    return read_buffered_throttle_redial(Input::buffered(*c));
}

// The tag `type` is not in this list: the message for an unknown key names just the members of the
// exponential variant.
constexpr std::string_view kExpKeys = "one of `base_delay_ms`, `max_delay_ms`, `multiplier`";

TEST(BackoffRecord, Reads) {
    struct Case {
        const char* json;
        std::optional<Backoff> expected;
    };
    // The tag may come first, last or as the first array element. The "none" variant ignores
    // whatever other members the object has, even a `base_delay_ms` of the wrong type. Ranges are
    // not checked while reading: base 5 with maximum 1 and multiplier -3 come through unchanged,
    // and exponential_backoff_delay_ms has to cope with them.
    const Case cases[] = {
        {"null", std::nullopt},
        {R"({"type": "none"})", Backoff(NoBackoff{})},
        {R"(["none"])", Backoff(NoBackoff{})},
        {R"({"type": "none", "base_delay_ms": "x", "extra": [1]})", Backoff(NoBackoff{})},
        {R"({"type": "exponential", "base_delay_ms": 100, "max_delay_ms": 2000, "multiplier": 2})",
         Backoff(ExponentialBackoff{100, 2000, 2.0})},
        {R"(["exponential", 100, 2000, 2])", Backoff(ExponentialBackoff{100, 2000, 2.0})},
        {R"({"base_delay_ms": 100, "max_delay_ms": 2000, "multiplier": 2, "type": "exponential"})",
         Backoff(ExponentialBackoff{100, 2000, 2.0})},
        {R"({"type": "exponential", "base_delay_ms": 0, "max_delay_ms": 0, "multiplier": 1.5})",
         Backoff(ExponentialBackoff{0, 0, 1.5})},
        {R"({"type": "exponential", "base_delay_ms": 5, "max_delay_ms": 1, "multiplier": -3})",
         Backoff(ExponentialBackoff{5, 1, -3.0})},
    };
    for (const auto& c : cases) {
        auto r = backoff(c.json);
        ASSERT_TRUE(r) << c.json << ": " << r.error().message;
        EXPECT_EQ(*r, c.expected) << c.json;
    }
}

TEST(BackoffRecord, Refused) {
    struct Case {
        const char* json;
        std::string error;
    };
    // Lengths in the array form are counted after the tag, so `["none", 5]` has length 1 and
    // `["exponential", 100, 2000]` length 2. Missing members are reported in declaration order:
    // with both the base and the multiplier absent, the base is named. For a u64, `100.0` is a
    // wrong type while `-1` is a wrong value, and the two messages differ.
    const Case cases[] = {
        {R"(["none", 5])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"type": "exponential", "base_delay_ms": 100, "max_delay_ms": 2000, "multiplier": 2, "x": true})",
         "unknown field `x`, expected " + std::string(kExpKeys)},
        {R"({"type": "exponential", "max_delay_ms": 2000})", "missing field `base_delay_ms`"},
        {R"({"type": "exponential", "base_delay_ms": 1, "max_delay_ms": 2})", "missing field `multiplier`"},
        {R"(["exponential", 100, 2000])",
         "invalid length 2, expected struct variant Backoff::Exponential with 3 elements"},
        {R"(["exponential", 100, 2000, 2, 9])", "invalid length 4, expected 3 elements in sequence"},
        {R"({"base_delay_ms": 100})", "missing field `type`"},
        {R"([])", "missing field `type`"},
        {R"({"type": "Exponential"})", "unknown variant `Exponential`, expected `none` or `exponential`"},
        {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
        {R"("none")", "invalid type: string \"none\", expected internally tagged enum Backoff"},
        {R"(3)", "invalid type: integer `3`, expected internally tagged enum Backoff"},
        {R"({"type": "exponential", "base_delay_ms": 100.0, "max_delay_ms": 2000, "multiplier": 2})",
         "invalid type: floating point `100.0`, expected u64"},
        {R"({"type": "exponential", "base_delay_ms": -1, "max_delay_ms": 2000, "multiplier": 2})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type": "exponential", "base_delay_ms": 1, "max_delay_ms": 2000, "multiplier": "2"})",
         "invalid type: string \"2\", expected f64"},
    };
    for (const auto& c : cases) {
        auto r = backoff(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message, c.error) << c.json;
    }
}

// The same reader runs over a parsed value and directly over text. In both cases a bare string is
// enough, and `message` holds the error without a position, even for text input.
TEST(BackoffRecord, TypeReader) {
    auto v = json::parse_json_value(R"("exponential")");
    EXPECT_EQ(*read_backoff_type(Input::value(*v)), BackoffType::exponential);
    EXPECT_EQ(*read_text(R"("none")", read_backoff_type), BackoffType::none);
    auto bad = read_text("[]", read_backoff_type);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid type: sequence, expected variant identifier");
}

TEST(ThrottleRedialRecord, ReadsInValueAndBufferedForms) {
    const ThrottleRedial expected{3, 250, 4000};
    // The third text puts the keys in reverse order and adds an unknown one. Unlike the
    // exponential backoff, this record skips unknown keys, in the value form and in the buffered
    // form alike.
    for (const char* json : {"[3, 250, 4000]", R"({"max_attempts": 3, "base_delay_ms": 250, "max_delay_ms": 4000})",
                             R"({"extra": null, "max_delay_ms": 4000, "base_delay_ms": 250, "max_attempts": 3})"}) {
        auto v = redial_value(json);
        ASSERT_TRUE(v) << json << ": " << v.error().message;
        EXPECT_EQ(*v, expected);
        auto b = redial_buffered(json);
        ASSERT_TRUE(b) << json << ": " << b.error().message;
        EXPECT_EQ(*b, expected);
    }
    // `null` is a successful read of an empty optional, so the outer result has to be true while
    // the inner one is false.
    auto none = redial_value("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(ThrottleRedialRecord, Refused) {
    struct Case {
        const char* json;
        // Null here means that the value form accepts the text. The buffered form must refuse each
        // row, so its error is never null.
        const char* value_error;
        const char* buffered_error;
    };
    // 4294967296 is 2^32, one more than a u32 can hold. One array element too many is refused by
    // both forms but worded differently, which is why a row carries two messages.
    const Case cases[] = {
        {"{}", "missing field `max_attempts`", "missing field `max_attempts`"},
        {R"({"max_attempts": 2})", "missing field `base_delay_ms`", "missing field `base_delay_ms`"},
        {R"({"max_attempts": 2, "base_delay_ms": 10})", "missing field `max_delay_ms`", "missing field `max_delay_ms`"},
        {R"({"max_attempts": 4294967296, "base_delay_ms": 10, "max_delay_ms": 100})",
         "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
        {"[3, 250]", "invalid length 2, expected struct ThrottleRedial with 3 elements",
         "invalid length 2, expected struct ThrottleRedial with 3 elements"},
        {"[3, 250, 4000, 1]", "invalid length 4, expected fewer elements in array",
         "invalid length 4, expected 3 elements in sequence"},
        {R"("x")", "invalid type: string \"x\", expected struct ThrottleRedial",
         "invalid type: string \"x\", expected struct ThrottleRedial"},
        // The value form never sees a repeated key; buffered content keeps both.
        {R"({"max_attempts": 1, "max_attempts": 2, "base_delay_ms": 10, "max_delay_ms": 100})", nullptr,
         "duplicate field `max_attempts`"},
    };
    for (const auto& c : cases) {
        auto v = redial_value(c.json);
        if (c.value_error) {
            ASSERT_FALSE(v) << c.json;
            EXPECT_EQ(v.error().message, c.value_error) << c.json;
        } else {
            ASSERT_TRUE(v) << c.json;
            // The later of two equal keys wins in the value form: 1 followed by 2 leaves 2. The
            // star unwraps the result and the arrow unwraps the optional inside it.
            EXPECT_EQ((*v)->max_attempts, 2u);
        }
        auto b = redial_buffered(c.json);
        ASSERT_FALSE(b) << c.json;
        EXPECT_EQ(b.error().message, c.buffered_error) << c.json;
    }
}

// ---------------------------------------------------------------------------------------------
// Delays: any reply must give a finite delay within [0, max_delay_ms].

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(BackoffDelay, Exponential) {
    struct Case {
        ExponentialBackoff rule;
        std::uint32_t n;
        std::uint64_t expected;
    };
    // The delay is base * multiplier^n, cut to the range from 0 to the maximum. With base 100 and
    // multiplier 2, n = 4 gives 1600, while n = 5 gives 3200 and is cut to 2000. With -3 the sign
    // alternates: n = 1 gives -300 and so 0, n = 2 gives 900. A double cannot hold 2^64 - 1
    // exactly, so the rows that expect kMax64 need the integer maximum itself, not a product
    // converted back.
    const Case cases[] = {
        {{100, 2000, 2.0}, 0, 100},
        {{100, 2000, 2.0}, 1, 200},
        {{100, 2000, 2.0}, 4, 1600},
        {{100, 2000, 2.0}, 5, 2000},
        {{100, 2000, 0.5}, 2, 25},
        {{100, 2000, 0.0}, 0, 100},  // 0^0 = 1: the first retry waits the base
        {{100, 2000, 0.0}, 3, 0},
        {{100, 2000, -3.0}, 1, 0},  // a negative wait is no wait
        {{100, 2000, -3.0}, 2, 900},
        {{100, 2000, 1e308}, 4000000000u, 2000},
        {{0, 2000, 1e308}, 10, 0},  // 0 * inf is not a number
        {{kMax64, kMax64, 2.0}, 100, kMax64},
        {{kMax64, 5, 1.0}, 0, 5},
        {{5, 1, 1.0}, 0, 1},  // base above the maximum
    };
    for (const auto& c : cases)
        EXPECT_EQ(exponential_backoff_delay_ms(c.rule, c.n), c.expected)
            << c.rule.base_delay_ms << " " << c.rule.multiplier << " " << c.n;
}

TEST(BackoffDelay, ThrottleRedial) {
    struct Case {
        ThrottleRedial shape;
        std::uint32_t n;
        std::uint64_t expected;
    };
    // The wait doubles with n: 250 * 2^4 is exactly the maximum of 4000. Counts of 64 and more
    // matter because shifting a 64-bit number that far is undefined in C++, so they must be caught
    // before a shift; a base of 0 still gives 0 there. `max_attempts` is 3 throughout and does not
    // limit n, so stopping in time is left to the caller.
    const Case cases[] = {
        {{3, 250, 4000}, 0, 250},   {{3, 250, 4000}, 1, 500},         {{3, 250, 4000}, 4, 4000},
        {{3, 250, 4000}, 63, 4000}, {{3, 250, 4000}, 64, 4000},       {{3, 250, 4000}, 4000000000u, 4000},
        {{3, 0, 4000}, 70, 0},      {{3, kMax64, kMax64}, 1, kMax64}, {{3, 1, kMax64}, 63, std::uint64_t{1} << 63},
    };
    for (const auto& c : cases)
        EXPECT_EQ(throttle_redial_delay_ms(c.shape, c.n), c.expected) << c.shape.base_delay_ms << " " << c.n;
}

// A factor from 0 to 1 shrinks the delay. A factor above 1, below 0 or not a number leaves it as
// it was, so a bad factor can neither lengthen a wait nor remove it.
TEST(BackoffDelay, ScaleAndConvert) {
    EXPECT_EQ(scale_delay_ms(1000, 0.5), 500u);
    EXPECT_EQ(scale_delay_ms(1000, 1.0), 1000u);
    EXPECT_EQ(scale_delay_ms(1000, 0.0), 0u);
    EXPECT_EQ(scale_delay_ms(1000, 2.0), 1000u);
    EXPECT_EQ(scale_delay_ms(1000, -1.0), 1000u);
    EXPECT_EQ(scale_delay_ms(1000, std::numeric_limits<double>::quiet_NaN()), 1000u);
    EXPECT_LE(scale_delay_ms(kMax64, 0.9999999999), kMax64);
    // A factor of 1 must return the delay bit for bit, which a round trip through double would not
    // do for 2^64 - 1.
    EXPECT_EQ(scale_delay_ms(kMax64, 1.0), kMax64);

    EXPECT_EQ(saturating_milliseconds(1500), std::chrono::milliseconds(1500));
    const auto huge = saturating_milliseconds(kMax64);
    // A signed 64-bit count of nanoseconds reaches about 292 years. The saturated value must
    // therefore lie between 200 years, so that it still works as a practically endless wait, and
    // that limit.
    EXPECT_GT(huge, std::chrono::hours(24 * 365 * 200));
    // Still converts to the clocks' unit without overflow.
    EXPECT_LE(huge.count(), std::chrono::nanoseconds::max().count() / 1'000'000);
}

}  // namespace
}  // namespace cvn::records
