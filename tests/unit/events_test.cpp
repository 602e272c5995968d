/*
 * Checks how usage reports are merged, how provider events are tagged, compared and copied, and
 * how dialect names are parsed. The merge tests fill a target and a report, let merge_usage_max
 * change the target in place, then compare the target's fields. Most cases sit in tables whose
 * rows build their own values, so one row cannot affect the next.
 */
#include "events.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace cvn::events {
namespace {

using U = std::optional<std::uint64_t>;
// Absent is a state of its own, distinct from a count of 0.
constexpr U none = std::nullopt;

// Sets only the two cache creation counters, leaving the other fields at their defaults so that
// they play no part in the pair's cases.
TokenUsage cache_pair(U total, U one_hour) {
    TokenUsage u;
    u.cache_creation_input_tokens = total;
    u.cache_creation_1h_input_tokens = one_hour;
    return u;
}

TEST(MergeUsageMax, CountersKeepTheLargerAndAbsentCountsLowest) {
    struct Case {
        U target, report, expected;
    };
    // An absent count ranks below 0, so merging none with 0 gives 0 in either direction and a
    // reported zero is not lost. The pairs 7, 5 and 5, 7 both give 7, which shows that the order
    // of arrival does not matter.
    const Case cases[] = {
        {none, none, none}, {none, 5, 5}, {7, none, 7}, {7, 5, 7}, {5, 7, 7}, {0, none, 0}, {none, 0, 0},
    };
    for (const auto& c : cases) {
        TokenUsage target;
        // All four counters get the row's value, so each row tests the same rule on every one of
        // them.
        target.input_tokens = c.target;
        target.output_tokens = c.target;
        target.cached_input_tokens = c.target;
        target.reasoning_tokens = c.target;
        TokenUsage report;
        report.input_tokens = c.report;
        report.output_tokens = c.report;
        report.cached_input_tokens = c.report;
        report.reasoning_tokens = c.report;
        merge_usage_max(target, report);
        EXPECT_EQ(target.input_tokens, c.expected);
        EXPECT_EQ(target.output_tokens, c.expected);
        EXPECT_EQ(target.cached_input_tokens, c.expected);
        EXPECT_EQ(target.reasoning_tokens, c.expected);
    }
}

// The one-hour count is a part of the total, so it may not exceed the total it is stored with, and
// it is replaced along with that total rather than merged alone.
TEST(MergeUsageMax, CacheCreationPairFollowsItsTotal) {
    struct Case {
        const char* name;
        U target_total, target_1h, report_total, report_1h;
        U expected_total, expected_1h;
    };
    // With 10/4 in the target, a report of 20/none gives 20/none, because the 4 belonged to the
    // old total. A report of 20/21 also loses its one-hour count, since 21 is more than 20.
    // Without a reported total, the target's 10 is the limit: 9 fits and beats 4, but 11 is
    // dropped and 4 stays. With no total on either side, even a count of 3 is discarded.
    const Case cases[] = {
        {"one-hour count above its own total is dropped", 10, 4, 10, 11, 10, 4},
        {"larger total without one-hour clears the old one", 10, 4, 20, none, 20, none},
        {"larger total takes its one-hour count", 10, 8, 20, 2, 20, 2},
        {"larger total with bad one-hour count leaves none", 10, 8, 20, 21, 20, none},
        {"equal totals keep the larger one-hour count", 10, 4, 10, 6, 10, 6},
        {"equal totals never lower the one-hour count", 10, 6, 10, 4, 10, 6},
        {"smaller total changes nothing", 10, 4, 5, 5, 10, 4},
        {"no reported total: one-hour under the target's total", 10, 4, none, 9, 10, 9},
        {"no reported total: one-hour above the target's total", 10, 4, none, 11, 10, 4},
        {"no total anywhere: one-hour count has no holder", none, none, none, 3, none, none},
        {"first total arrives", none, none, 7, 3, 7, 3},
        {"first total arrives with bad one-hour", none, 2, 7, 8, 7, none},
    };
    for (const auto& c : cases) {
        TokenUsage target = cache_pair(c.target_total, c.target_1h);
        merge_usage_max(target, cache_pair(c.report_total, c.report_1h));
        EXPECT_EQ(target.cache_creation_input_tokens, c.expected_total) << c.name;
        EXPECT_EQ(target.cache_creation_1h_input_tokens, c.expected_1h) << c.name;
    }
}

TEST(MergeUsageMax, BilledUnitsStayAndCountedAsCachedIsSticky) {
    TokenUsage target;
    target.billed_units = records::BilledUnit{"image", "hd", 1500};
    TokenUsage report;
    // The larger quantity, 9000, must not win: billed units are not merged by maximum as the
    // counters are.
    report.billed_units = records::BilledUnit{"image", "sd", 9000};
    report.cache_creation_counted_as_cached = true;
    merge_usage_max(target, report);
    EXPECT_EQ(target.billed_units, (records::BilledUnit{"image", "hd", 1500}));
    EXPECT_TRUE(target.cache_creation_counted_as_cached);
    // A later default report must not clear the flag once a report has set it.
    merge_usage_max(target, TokenUsage{});
    EXPECT_TRUE(target.cache_creation_counted_as_cached);

    // Even a target without billed units does not take them from the report.
    TokenUsage empty_target;
    merge_usage_max(empty_target, report);
    EXPECT_FALSE(empty_target.billed_units.has_value());
}

TEST(ProviderEvent, TagsFollowDeclarationOrderAndOnlyTagsAbove31AreTerminal) {
    struct Case {
        ProviderEvent event;
        std::uint8_t tag;
        std::string_view name;
    };
    // The tags are written as numbers, so a kind inserted in the middle shifts the later ones and
    // fails here. That matters because the terminal check depends on position: usage at 31 is the
    // last kind that does not end a stream, and completed at 32 is the first that does.
    const Case cases[] = {
        {GeminiThoughtPart{}, 0, "gemini_thought_part"},
        {TextDelta{"hi"}, 1, "text_delta"},
        {ProviderOutputItemStarted{}, 8, "provider_output_item_started"},
        {ProviderOutputItemCompleted{}, 9, "provider_output_item_completed"},
        {ToolCallCompleted{}, 19, "tool_call_completed"},
        {HostedToolItemStarted{}, 24, "hosted_tool_item_started"},
        {HostedToolItemProgress{}, 25, "hosted_tool_item_progress"},
        {HostedToolItemCompleted{}, 26, "hosted_tool_item_completed"},
        {SafeguardResults{}, 30, "safeguard_results"},
        {Usage{}, 31, "usage"},
        {Completed{}, 32, "completed"},
        {Incomplete{}, 33, "incomplete"},
        {CompletedAtStopSequence{"END"}, 34, "completed_at_stop_sequence"},
        {PausedTurn{}, 35, "paused_turn"},
        {Failed{}, 36, "failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.tag(), c.tag) << c.name;
        EXPECT_EQ(event_kind_name(c.event.kind()), c.name);
        EXPECT_EQ(c.event.is_terminal(), c.tag > 31) << c.name;
        // Completion is narrower than terminal: incomplete (33), paused turn (35) and failed (36)
        // end the stream without completing it.
        EXPECT_EQ(c.event.is_completion(), c.tag == 32 || c.tag == 34) << c.name;
    }
    // Both are completions, but they remain different kinds and so compare unequal.
    EXPECT_NE(ProviderEvent(Completed{}), ProviderEvent(CompletedAtStopSequence{}));
}

TEST(ProviderEvent, CopiesOwnTheirTextsButShareTheThoughtPart) {
    ProviderEvent text =
        ToolCallStarted{.index = 2, .call_id = "call_1", .name = "lookup", .namespace_ = "ns", .caller = std::nullopt};
    ProviderEvent copy = text;
    // get_if points into the copy itself, so this write would show up in the original if the two
    // shared their text.
    copy.get_if<ToolCallStarted>()->name = "other";
    EXPECT_EQ(text.get_if<ToolCallStarted>()->name, "lookup");

    // The part is const, so copies can share one value without either changing what the other
    // sees. The pointer comparison below proves that the handle was shared and not the value
    // duplicated.
    auto part = std::make_shared<const json::Value>(json::Object{{"thought", true}});
    ProviderEvent thought = GeminiThoughtPart{part};
    ProviderEvent thought_copy = thought;
    EXPECT_EQ(thought_copy.get_if<GeminiThoughtPart>()->part.get(), part.get());
    // Equal by value, also across distinct handles.
    EXPECT_EQ(thought, ProviderEvent(GeminiThoughtPart{std::make_shared<const json::Value>(*part)}));
}

TEST(ProviderDialect, NamesMatchExactly) {
    // The dialects are listed by hand, so a new one is covered only once it is added here.
    for (auto d : {ProviderDialect::openai_responses, ProviderDialect::anthropic_messages,
                   ProviderDialect::openai_compatible, ProviderDialect::gemini_generate_content,
                   ProviderDialect::bedrock_converse_stream, ProviderDialect::typesafe_halvorn}) {
        EXPECT_EQ(parse_provider_dialect(provider_dialect_name(d)), d);
    }
    EXPECT_EQ(provider_dialect_name(ProviderDialect::openai_compatible), "openai_compatible");
    // Case, a trailing blank, an empty name and a bare prefix all give no dialect, with no nearest
    // match.
    for (std::string_view bad : {"OpenAI_compatible", "openai_compatible ", "", "openai"}) {
        EXPECT_FALSE(parse_provider_dialect(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace cvn::events
