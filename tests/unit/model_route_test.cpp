// Which answer a started stream of a guarded admission takes: live under the segment guard, or
// collected and inspected whole first.
#include "model_route.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace cvn::model_route {
namespace {

using records::Admission;
using records::OutputGuardrailMode;

TEST(GuardedAnswer, TheSegmentGuardTakesOnlyWhatItCanHoldBack) {
    const auto base = [] {
        Admission a;
        a.stream = true;
        a.output_guardrail = OutputGuardrailMode::stream;
        a.route.resize(1);
        return a;
    };
    struct Case {
        const char* name;
        std::function<void(Admission&)> change;
        std::size_t depth;
        bool segment_guarded;
        bool direct;
    };
    const std::vector<Case> cases = {
        {"streamed guardrail", [](Admission&) {}, 0, true, true},
        {"past the route", [](Admission& a) { a.route[0].reasoning_output_exposed = true; }, 1, true, true},
        // Its reasoning forms cannot be held back: inspected whole.
        {"a rung exposing its reasoning", [](Admission& a) { a.route[0].reasoning_output_exposed = true; }, 0, false,
         false},
        {"web search", [](Admission& a) { a.web_search.emplace(); }, 0, false, false},
        {"customer-managed billing", [](Admission& a) { a.route[0].billing_customer_managed = true; }, 0, false, false},
        {"buffered guardrail", [](Admission& a) { a.output_guardrail = OutputGuardrailMode::buffer; }, 0, false, false},
        {"no guardrail", [](Admission& a) { a.output_guardrail = OutputGuardrailMode::off; }, 0, false, true},
        {"a plan without a mode",
         [](Admission& a) {
             a.output_guardrail = OutputGuardrailMode::off;
             a.guardrail_output_plan.emplace();
         },
         0, false, false},
        {"not streamed", [](Admission& a) { a.stream = false; }, 0, false, false},
    };
    for (const Case& c : cases) {
        Admission admission = base();
        c.change(admission);
        const bool guarded = segment_guarded_stream(admission, c.depth);
        EXPECT_EQ(guarded, c.segment_guarded) << c.name;
        EXPECT_EQ(answers_directly(admission, guarded), c.direct) << c.name;
    }
}

TEST(ToolSearchOutcome, TheDroppedMarkerIsNotedOnce) {
    std::vector<std::string> notes = {"temperature"};
    note_tool_search_dropped_after_output(notes);
    note_tool_search_dropped_after_output(notes);
    EXPECT_EQ(notes, (std::vector<std::string>{"temperature", "tool_search->dropped(after_output)"}));
}

TEST(ToolSearchOutcome, ACollectedOutcomeHandsItsRoundsToTheAdmission) {
    Admission admission;
    admission.tool_search_rounds.emplace_back().call_id = "earlier";
    waterfall::WaterfallCollected collected;
    collected.response.tool_search_rounds.emplace_back().call_id = "c1";
    collected.response.tool_search_rounds.emplace_back().call_id = "c2";
    waterfall::WaterfallOutcome outcome = std::move(collected);
    collect_tool_search_outcome(admission, outcome);
    ASSERT_EQ(admission.tool_search_rounds.size(), 2u);
    EXPECT_EQ(admission.tool_search_rounds[1].call_id, "c2");
    EXPECT_TRUE(admission.ignored_parameters.empty());
}

// A stored answer keeps every header in replay order; any other keeps only the request id its
// log lines name.
TEST(StreamTaskHeaders, AllSortedWhenStoredElseOnlyTheRequestId) {
    const server::HeaderPairs headers = {
        {"x-request-id", "req-1"}, {"content-type", "text/event-stream"}, {"x-gateway-alias", "0"}};
    const server::HeaderPairs sorted = {
        {"content-type", "text/event-stream"}, {"x-gateway-alias", "0"}, {"x-request-id", "req-1"}};
    EXPECT_EQ(stream_task_headers(headers, true), sorted);
    EXPECT_EQ(stream_task_headers(headers, false), (server::HeaderPairs{{"x-request-id", "req-1"}}));
    EXPECT_TRUE(stream_task_headers({{"content-type", "text/event-stream"}}, false).empty());
}

}  // namespace
}  // namespace cvn::model_route
