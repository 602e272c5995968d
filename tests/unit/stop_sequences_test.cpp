/*
 * Checks how configured stop sequences are cut out of a provider's event stream. Each table case
 * builds a matcher, feeds its events one by one through run_stop_sequence_stage and compares the
 * whole output queue with the expected stream. The matcher carries held text from one event to the
 * next, so a sequence split over several deltas is still found, and text that turns out not to
 * match comes out later. Two further tests look at the matcher itself: which sequences it keeps
 * and where it finds a match.
 */
#include "stop_sequences.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::relay {
namespace {

using events::ProviderEvent;

ProviderEvent text(std::string t) { return events::TextDelta{std::move(t)}; }
ProviderEvent item_text(std::uint32_t index, std::string id, std::string t) {
    return events::ProviderTextDelta{index, std::move(id), std::move(t)};
}
ProviderEvent stop(std::string s) { return events::CompletedAtStopSequence{std::move(s)}; }
ProviderEvent tool_started() {
    events::ToolCallStarted started;
    started.call_id = "call";
    started.name = "f";
    return started;
}
ProviderEvent failed() {
    records::Failure failure;
    failure.safe_message = "boom";
    return events::Failed{failure};
}

struct StageCase {
    const char* name;
    std::vector<std::string> sequences;
    std::vector<ProviderEvent> input;
    std::vector<ProviderEvent> expected;
};

// One matcher serves the whole input, since text held after one event may complete a sequence in
// the next. Nothing is flushed after the last event, so held text shows up in the result only if
// some input event released it.
std::vector<ProviderEvent> run(const std::vector<std::string>& sequences, const std::vector<ProviderEvent>& input) {
    auto matcher = build_stop_matcher(sequences);
    events::EventQueue ready;
    for (const auto& event : input) run_stop_sequence_stage(matcher, event, ready);
    return {ready.begin(), ready.end()};
}

class StopSequenceStage : public ::testing::TestWithParam<StageCase> {};

TEST_P(StopSequenceStage, TurnsEventsIntoTheExpectedStream) {
    const StageCase& c = GetParam();
    EXPECT_EQ(run(c.sequences, c.input), c.expected);
}

// Two bytes forming one UTF-8 character, so that a case can end a delta after the whole character
// or between its bytes.
const std::string kEAcute = "\xC3\xA9";

// With END, the deltas "Hello E", "N", "D more" give "Hello " at once; E is held because it may
// begin END, N and D complete it, " more" is dropped and the stop event takes the place of
// Completed. With ab and abc, "xab" holds ab, which could still grow to abc, and the following d
// settles it as ab. Held text keeps its owner: E from item 1 comes out as item 1 before item 2's
// text, while a tool call passes it and leaves E to join the next x as "Ex".
INSTANTIATE_TEST_SUITE_P(
    Cases, StopSequenceStage,
    ::testing::Values(StageCase{"sequence_split_over_three_deltas",
                                {"END"},
                                {text("Hello E"), text("N"), text("D more"), events::Completed{}},
                                {text("Hello "), stop("END")}},
                      StageCase{"longer_sequence_wins_at_one_position",
                                {"ab", "abc"},
                                {text("xabc"), events::Completed{}},
                                {text("x"), stop("abc")}},
                      StageCase{"match_held_while_it_may_grow_then_cut",
                                {"ab", "abc"},
                                {text("xab"), text("d"), events::Completed{}},
                                {text("x"), stop("ab")}},
                      StageCase{"earliest_position_wins_over_list_order",
                                {"cd", "b"},
                                {text("abcd"), events::Completed{}},
                                {text("a"), stop("b")}},
                      StageCase{"multi_byte_character_held_whole",
                                {kEAcute + "!"},
                                {text("caf" + kEAcute), text("?"), events::Completed{}},
                                {text("caf"), text(kEAcute + "?"), events::Completed{}}},
                      StageCase{"half_a_character_is_never_held",
                                {kEAcute + "!"},
                                {text("x\xC3"), events::Completed{}},
                                {text("x\xC3"), events::Completed{}}},
                      StageCase{"other_item_releases_held_text_unchanged",
                                {"END"},
                                {item_text(1, "a", "one E"), item_text(2, "b", "two"), events::Completed{}},
                                {item_text(1, "a", "one "), item_text(1, "a", "E"), item_text(2, "b", "two"),
                                 events::Completed{}}},
                      StageCase{"plain_text_after_item_text_changes_owner",
                                {"END"},
                                {item_text(0, "m", "E"), text("ND"), events::Completed{}},
                                {item_text(0, "m", "E"), text("ND"), events::Completed{}}},
                      StageCase{"other_events_overtake_held_text",
                                {"END"},
                                {text("E"), tool_started(), text("x"), events::Completed{}},
                                {tool_started(), text("Ex"), events::Completed{}}},
                      StageCase{"after_a_match_text_is_dropped_and_others_pass",
                                {"END"},
                                {text("aEND"), text("more"), events::Usage{}, events::Incomplete{}},
                                {text("a"), events::Usage{}, stop("END")}},
                      StageCase{"failed_after_a_match_passes_as_failed", {"END"}, {text("END"), failed()}, {failed()}},
                      StageCase{"failed_finding_a_match_in_held_text_still_fails",
                                {"ab", "abc"},
                                {text("xab"), failed()},
                                {text("x"), failed()}},
                      StageCase{"terminal_flushes_a_held_beginning",
                                {"END"},
                                {text("xE"), events::PausedTurn{}},
                                {text("x"), text("E"), events::PausedTurn{}}},
                      StageCase{"refusal_and_reasoning_are_never_matched",
                                {"END"},
                                {events::RefusalDelta{"END"}, events::ReasoningTextDelta{"END"}, events::Completed{}},
                                {events::RefusalDelta{"END"}, events::ReasoningTextDelta{"END"}, events::Completed{}}},
                      StageCase{"no_non_empty_sequence_passes_everything",
                                {"", ""},
                                {text("END"), events::Completed{}},
                                {text("END"), events::Completed{}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StopMatcher, OnlyNonEmptySequencesMakeAMatcher) {
    // A list of empty strings gives no matcher, which run_stop_sequence_stage takes as a stream to
    // pass through, as the last table case shows.
    EXPECT_FALSE(build_stop_matcher(std::vector<std::string>{""}));
    auto matcher = build_stop_matcher(std::vector<std::string>{"", "x"});
    ASSERT_TRUE(matcher);
    EXPECT_EQ(matcher->sequences, std::vector<std::string>{"x"});
}

TEST(StopMatcher, SamePositionAndLengthTakesTheEarlierSequence) {
    auto matcher = build_stop_matcher(std::vector<std::string>{"ab", "ab"});
    // held is set by hand, so the search runs without the stage. In "zab" the z at 0 begins
    // nothing and ab starts at 1.
    matcher->held = "zab";
    auto match = find_stop_match(*matcher);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->position, 1u);
    EXPECT_EQ(match->sequence, "ab");
}

}  // namespace
}  // namespace cvn::relay
