// OpenAI usage reading: strict counters, consistency checks, the running merge and where the
// reasoning tokens sit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialects/openai.hpp"
#include "json/reader.hpp"

namespace cvn::dialects {
namespace {

// The object is returned by value because the parsed value is a local that ends with this call.
// The text must be a JSON object; the streamed text names the offending input when it is not.
json::Object object_of(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v && v->is_object()) << text;
    return v->as_object();
}

// The state is passed by reference, so several calls with one state act as successive reports of
// the same response and merge. With chat set, the tests use the prompt_tokens and
// completion_tokens names; otherwise input_tokens and output_tokens.
std::expected<events::TokenUsage, std::string> read(UsageState& state, std::string_view text, bool chat = false) {
    return read_openai_usage(state, object_of(text), chat);
}

// The total decides where reasoning tokens sit. 100 + 50 = 150 means the 20 are already inside the
// output, which stays 50. 100 + 50 + 20 = 170 means they were counted apart, so the returned
// output becomes 70.
TEST(ReadOpenAIUsage, ReasoningPlacementFromTheTotal) {
    struct Case {
        const char* usage;
        std::uint64_t output;
        ReasoningPlacement placement;
        // True only for the rows that carry a total; without one the placement stays open for a
        // later report.
        bool settled;
    };
    // The last two rows have no total. 20 reasoning tokens cannot fit inside an output of 10, so
    // they are added to give 30, while an output of 50 can hold them and is returned as it is.
    // Both leave the placement unknown, because neither is proof.
    const Case cases[] = {
        {R"({"input_tokens":100,"output_tokens":50,"output_tokens_details":{"reasoning_tokens":20},"total_tokens":150})",
         50, ReasoningPlacement::inside_output, true},
        {R"({"input_tokens":100,"output_tokens":50,"output_tokens_details":{"reasoning_tokens":20},"total_tokens":170})",
         70, ReasoningPlacement::apart_from_output, true},
        {R"({"input_tokens":1,"output_tokens":10,"output_tokens_details":{"reasoning_tokens":20}})", 30,
         ReasoningPlacement::unknown, false},
        {R"({"input_tokens":1,"output_tokens":50,"output_tokens_details":{"reasoning_tokens":20}})", 50,
         ReasoningPlacement::unknown, false},
    };
    for (const Case& c : cases) {
        // Each row needs a fresh state, since reports merge and an earlier row would change the
        // result.
        UsageState state;
        auto usage = read(state, c.usage);
        ASSERT_TRUE(usage) << c.usage << ": " << usage.error();
        EXPECT_EQ(usage->output_tokens, c.output) << c.usage;
        EXPECT_EQ(usage->reasoning_tokens, 20u);
        EXPECT_EQ(state.placement, c.placement) << c.usage;
        EXPECT_EQ(state.reasoning_placement_settled, c.settled) << c.usage;
        // The state keeps what the provider sent, not the adjusted output.
        EXPECT_NE(state.usage.output_tokens, std::nullopt);
    }
}

// Each report breaks one rule, and the error text is compared exactly, so rewording a message
// breaks this test.
TEST(ReadOpenAIUsage, RefusedReports) {
    struct Case {
        const char* usage;
        const char* message;
    };
    // A few rows sit right at a limit. 1.0 is refused although its value is whole, because the
    // number must be written as an integer. 9223372036854775808 is one more than a signed 64-bit
    // integer can hold. 80 read plus 30 written makes 110, more than the 100 input tokens. In the
    // last two rows each count is valid alone and only the sum overflows.
    const Case cases[] = {
        {R"({"input_tokens":1.0})", "OpenAI usage.input_tokens must be a non-negative integer"},
        {R"({"input_tokens":-1})", "OpenAI usage.input_tokens must be a non-negative integer"},
        {R"({"output_tokens":9223372036854775808})", "OpenAI usage.output_tokens must be a non-negative integer"},
        {R"({"unreported_token_details":null})", "unreported_token_details must be an array"},
        {R"({"unreported_token_details":[1]})", "unreported_token_details entries must be strings"},
        {R"({"unreported_token_details":["total_tokens"]})", "unreported_token_details contains an unknown field"},
        {R"({"unreported_token_details":["cached_tokens","cached_tokens"]})",
         "unreported_token_details contains a duplicate field"},
        {R"({"unreported_token_details":["cached_tokens"],"input_tokens_details":{"cached_tokens":5}})",
         "an unreported token detail cannot contain a positive count"},
        {R"({"input_tokens_details":[]})", "cached_tokens details must be an object"},
        {R"({"output_tokens_details":{"reasoning_tokens":"x"}})",
         "OpenAI reasoning_tokens must be a non-negative integer"},
        {R"({"input_tokens":100,"input_tokens_details":{"cached_tokens":80,"cache_write_tokens":30}})",
         "cache read and write tokens exceed total input tokens"},
        {R"({"input_tokens_details":{"cache_write_tokens":30,"cache_write_1h_tokens":40}})",
         "one-hour cache writes exceed total cache writes"},
        {R"({"output_tokens":5,"output_tokens_details":{"reasoning_tokens":9223372036854775807}})",
         "OpenAI output token total overflows a persistable count"},
        {R"({"input_tokens_details":{"cached_tokens":9223372036854775807,"cache_write_tokens":1}})",
         "cache subsets token total overflows a persistable count"},
    };
    for (const Case& c : cases) {
        UsageState state;
        auto usage = read(state, c.usage);
        ASSERT_FALSE(usage) << c.usage;
        EXPECT_EQ(usage.error(), c.message) << c.usage;
    }
}

// Listing a counter as unreported turns a zero sent for it into an absent value, so a reader can
// tell "not measured" from "none used". A positive count for a listed counter is refused instead,
// as the table above shows.
TEST(ReadOpenAIUsage, UnreportedCountersAreAbsentEvenWhenZero) {
    UsageState state;
    auto usage = read(state, R"({"input_tokens":5,"unreported_token_details":["cached_tokens","reasoning_tokens"],
        "input_tokens_details":{"cached_tokens":0},"output_tokens_details":{"reasoning_tokens":0}})");
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->cached_input_tokens, std::nullopt);
    EXPECT_EQ(usage->reasoning_tokens, std::nullopt);
    EXPECT_EQ(usage->input_tokens, 5u);
}

// The same report is read under both settings. Counted apart, 80 + 30 = 110 exceeds the 100 prompt
// tokens and the report fails. Counted within, the 30 writes are part of the 80 reads, so the
// report fits and the returned read count is 80 - 30 = 50.
TEST(ReadOpenAIUsage, CacheWritesWithinReads) {
    UsageState apart;
    EXPECT_FALSE(read(
        apart, R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":80,"cache_write_tokens":30}})", true));
    UsageState within;
    // The setting lives on the state, so it has to be in place before the report is read.
    within.cache_writes_within_reads = true;
    auto usage = read(
        within, R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":80,"cache_write_tokens":30}})", true);
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->cached_input_tokens, 50u);
    EXPECT_EQ(usage->cache_creation_input_tokens, 30u);
    EXPECT_TRUE(usage->cache_creation_counted_as_cached);
    EXPECT_EQ(within.usage.cached_input_tokens, 80u);  // the state keeps the provider's count
    UsageState over;
    over.cache_writes_within_reads = true;
    // With writes inside reads, the reads alone are held against the input: 80 is more than 70.
    // The message therefore names only the reads.
    auto refused = read(over, R"({"prompt_tokens":70,"prompt_tokens_details":{"cached_tokens":80}})", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cache read tokens exceed total input tokens");
}

// A one-hour count is a part of the cache-write total, so it cannot be checked or returned before
// that total is known. The 10 waits in the state and is cleared from there once it has been handed
// out.
TEST(ReadOpenAIUsage, OneHourWritesWaitForATotal) {
    UsageState state;
    auto first = read(state, R"({"input_tokens":100,"input_tokens_details":{"cache_write_1h_tokens":10}})");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->cache_creation_1h_input_tokens, std::nullopt);
    EXPECT_EQ(state.pending_cache_write_1h, 10u);
    // This report does not repeat the one-hour count, so the 10 returned below can only come from
    // the state.
    auto second = read(state, R"({"input_tokens":100,"input_tokens_details":{"cache_write_tokens":20}})");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->cache_creation_input_tokens, 20u);
    EXPECT_EQ(second->cache_creation_1h_input_tokens, 10u);
    EXPECT_EQ(state.pending_cache_write_1h, std::nullopt);
}

TEST(ReadOpenAIUsage, ReportsMergeAndChangesAreTracked) {
    UsageState state;
    ASSERT_TRUE(read(state, R"({"prompt_tokens":10,"completion_tokens":2,"total_tokens":12})", true));
    EXPECT_EQ(state.first_total_tokens, 12u);
    auto second = read(state, R"({"prompt_tokens":8,"completion_tokens":3})", true);
    ASSERT_TRUE(second);
    // The later, lower prompt count of 8 does not replace 10, yet it still marks the input as
    // changed. The output does move from 2 to 3, and the first total of 12 is dropped because it
    // no longer matches the counters.
    EXPECT_EQ(second->input_tokens, 10u);
    EXPECT_EQ(second->output_tokens, 3u);
    EXPECT_TRUE(state.input_changed);
    EXPECT_TRUE(state.counters_changed);
    EXPECT_EQ(state.first_total_tokens, std::nullopt);
    // A failed report leaves the state as it was.
    UsageState before = state;
    EXPECT_FALSE(read(state, R"({"prompt_tokens":-3})", true));
    EXPECT_EQ(state.usage, before.usage);
    // Chat names read a top-level reasoning count when the details have none.
    auto third = read(state, R"({"completion_tokens":3,"reasoning_tokens":5})", true);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->reasoning_tokens, 5u);
    // 5 reasoning tokens cannot be inside an output of 3, so they are added: 3 + 5 = 8.
    EXPECT_EQ(third->output_tokens, 8u);
}

// A missing field and a JSON null both succeed with no usage, while a value of another type is an
// error. Callers must therefore check for failure first and for an empty result second.
TEST(ReadResponsesUsage, AbsentNullAndNonObjects) {
    UsageState state;
    EXPECT_EQ(read_responses_usage(state, nullptr), std::nullopt);
    json::Value null_value;
    EXPECT_EQ(read_responses_usage(state, &null_value), std::nullopt);
    json::Value number(5);
    auto refused = read_responses_usage(state, &number);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "OpenAI usage must be an object");
}

}  // namespace
}  // namespace cvn::dialects
