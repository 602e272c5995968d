/*
 * Checks how counts and text are read out of provider JSON and how counts are added up. Each call
 * under test yields either a value or an error text built from the label the caller passes in, and
 * the tests compare that text whole, so rewording a message breaks them. Numbers go in as JSON
 * text because the way they are written matters: 2.0 and 5e0 are refused though both are whole.
 */
#include "dialects/fields.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "json/reader.hpp"

namespace cvn::dialects {
namespace {

json::Object object_of(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v->as_object();
}

TEST(CountedFieldReaders, AcceptOnlyPersistableNonNegativeIntegers) {
    struct Case {
        std::string_view value;
        std::optional<std::uint64_t> count;  // none: refused
    };
    const Case cases[] = {
        {"0", 0},
        {"5", 5},
        {"9223372036854775807", 9223372036854775807ULL},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"-1", std::nullopt},
        {"2.0", std::nullopt},
        {"5e0", std::nullopt},
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        // One literal stands under both keys, so a single table drives the required index reader
        // and the optional count reader.
        const auto obj = object_of("{\"index\":" + std::string(c.value) + ",\"n\":" + std::string(c.value) + "}");
        auto index = read_block_index(obj, "Anthropic content_block_start");
        auto count = read_optional_count(obj, "n", "Bedrock usage");
        if (c.count) {
            EXPECT_EQ(index, *c.count) << c.value;
            ASSERT_TRUE(count.has_value()) << c.value;
            // The count has two layers, success outside and presence inside, so this compares the
            // inner optional with the expected one.
            EXPECT_EQ(*count, c.count) << c.value;
        } else {
            EXPECT_EQ(index.error(), "Anthropic content_block_start must be a non-negative integer") << c.value;
            EXPECT_EQ(count.error(), "Bedrock usage.n must be a non-negative integer") << c.value;
        }
    }
}

TEST(CountedFieldReaders, AbsentAndNullMembers) {
    const auto obj = object_of(R"({"n":null,"text":null,"empty":"","s":"hi","num":1})");
    for (std::string_view key : {"n", "missing"}) {
        auto count = read_optional_count(obj, key, "u");
        ASSERT_TRUE(count.has_value()) << key;
        EXPECT_FALSE(count->has_value()) << key;
    }
    // The object has no index member, and unlike the optional count that is an error.
    EXPECT_EQ(read_block_index(obj, "block").error(), "block must be a non-negative integer");

    EXPECT_EQ(read_required_text(obj, "empty", "delta.text"), "");
    EXPECT_EQ(read_required_text(obj, "s", "delta.text"), "hi");
    for (std::string_view key : {"text", "missing", "num"}) {
        EXPECT_EQ(read_required_text(obj, key, "delta.text").error(), "delta.text must be text") << key;
    }
}

TEST(SumPersistableCounts, FailsPastTheLargestPersistableCount) {
    constexpr std::uint64_t max = kMaxPersistableCount;
    constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    const std::string error = "Gemini usage token total overflows a persistable count";
    EXPECT_EQ(sum_persistable_counts(max, 0, "Gemini usage"), max);
    EXPECT_EQ(sum_persistable_counts(2, 3, "Gemini usage"), 5U);
    EXPECT_EQ(sum_persistable_counts(max, 1, "Gemini usage").error(), error);
    // all + 1 wraps to 0, which would pass a comparison with the limit made after the addition.
    EXPECT_EQ(sum_persistable_counts(all, 1, "Gemini usage").error(), error);
    EXPECT_EQ(sum_persistable_counts(1, 2, 3, "Gemini usage"), 6U);
    EXPECT_EQ(sum_persistable_counts(max - 1, 0, 1, "Gemini usage"), max);
    EXPECT_EQ(sum_persistable_counts(max, 0, 1, "Gemini usage").error(), error);
    EXPECT_EQ(sum_persistable_counts(1, 1, all - 1, "Gemini usage").error(), error);
    // The true sum is 2 to the 65th, which also wraps to 0 in 64 bits.
    EXPECT_EQ(sum_persistable_counts(all, all, 2, "Gemini usage").error(), error);
}

}  // namespace
}  // namespace cvn::dialects
