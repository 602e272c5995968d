// The gateway's tool-search rounds as Responses output items.
#include <gtest/gtest.h>

#include "encode.hpp"
#include "encode_responses.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using namespace cvn;

records::ToolSearchRound round_of(std::optional<std::string> query, std::optional<std::string> pattern,
                                  std::vector<std::string> matched, std::vector<json::Value> tools = {}) {
    records::ToolSearchRound r;
    // The id comes from the match count, so rounds in one test need different counts to stay
    // distinct: here 1, 2 and 0. The size is read before `matched` is moved below.
    r.call_id = "call_" + std::to_string(matched.size());
    r.query = std::move(query);
    r.pattern = std::move(pattern);
    r.matched = std::move(matched);
    r.matched_tools = std::move(tools);
    return r;
}

// A query wins over a pattern when a round has both, and a round with neither gets an empty goal.
// Supplied definitions replace the matched names: the second round matches two names but lists
// just the one tool it has a definition for, while the first has no definitions and gets a bare
// function entry built from its name.
TEST(ToolSearchResponseItems, TwoItemsPerRoundCountingDownWithStableIds) {
    const std::vector<records::ToolSearchRound> rounds = {
        round_of("weather", "^get_", {"get_weather"}),
        round_of(std::nullopt, "^send_", {"send_mail", "send_sms"},
                 {*json::parse_json_value(R"({"type":"function","name":"send_mail","strict":true})")}),
        round_of(std::nullopt, std::nullopt, {}),
    };
    const auto events = encode_responses::build_tool_search_response_items(rounds, "req-1");
    // Three rounds, two items each, a start and a completion per item. The loop below indexes up
    // to 11, so a wrong count has to stop the test here.
    ASSERT_EQ(events.size(), 12u);
    struct Expected {
        std::uint32_t index;
        std::string item;
    };
    // Call and output of one round share the seed and differ in their prefix alone.
    const auto id = [](std::string_view prefix, int i) {
        return encode::derive_prefixed_id(prefix, "req-1:tool_search:" + std::to_string(i));
    };
    // Indexes fall from 4294967294, which is 2^32 - 2, by two per round: round 1 takes 4294967292
    // for its call and 4294967291 for its output.
    const std::vector<Expected> expected = {
        {4294967294u, R"({"type":"tool_search_call","id":")" + id("tsc", 0) +
                          R"(","call_id":"call_1","status":"completed","execution":"server","arguments":{"goal":"weather"}})"},
        {4294967293u, R"({"type":"tool_search_output","id":")" + id("tso", 0) +
                          R"(","call_id":"call_1","status":"completed","execution":"server",)"
                          R"("tools":[{"type":"function","name":"get_weather"}]})"},
        {4294967292u, R"({"type":"tool_search_call","id":")" + id("tsc", 1) +
                          R"(","call_id":"call_2","status":"completed","execution":"server","arguments":{"pattern":"^send_"}})"},
        {4294967291u, R"({"type":"tool_search_output","id":")" + id("tso", 1) +
                          R"(","call_id":"call_2","status":"completed","execution":"server",)"
                          R"("tools":[{"type":"function","name":"send_mail","strict":true}]})"},
        {4294967290u, R"({"type":"tool_search_call","id":")" + id("tsc", 2) +
                          R"(","call_id":"call_0","status":"completed","execution":"server","arguments":{"goal":""}})"},
        {4294967289u, R"({"type":"tool_search_output","id":")" + id("tso", 2) +
                          R"(","call_id":"call_0","status":"completed","execution":"server","tools":[]})"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& started = std::get<events::HostedToolItemStarted>(events[2 * i].data);
        const auto& completed = std::get<events::HostedToolItemCompleted>(events[2 * i + 1].data);
        EXPECT_EQ(started.output_index, expected[i].index);
        EXPECT_EQ(started.item, expected[i].item);
        // The start event already carries the finished item, with status "completed".
        EXPECT_EQ(completed.item, expected[i].item);
        EXPECT_EQ(completed.output_index, expected[i].index);
        EXPECT_EQ(started.item_id, completed.item_id);
    }
    EXPECT_FALSE(encode_responses::tool_search_items_of({}, "req-1"));
    EXPECT_EQ(encode_responses::tool_search_items_of(rounds, "req-1")->requests, 3u);
}

}  // namespace
