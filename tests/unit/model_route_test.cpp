// Which answer a started stream of a guarded admission takes: live under the segment guard, or
// collected and inspected whole first.
#include "model_route.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/helpers.hpp"

namespace cvn::model_route {
namespace {

using records::Admission;
using records::OutputGuardrailMode;

TEST(GuardedAnswer, TheSegmentGuardTakesOnlyWhatItCanHoldBack) {
    // The starting admission passes both checks, and a case changes it from there. The route gets
    // one rung so that the changes can write to route[0].
    const auto base = [] {
        Admission a;
        a.stream = true;
        a.output_guardrail = OutputGuardrailMode::stream;
        a.route.resize(1);
        return a;
    };
    // depth is the rung position the check starts from; direct is the answer expected once the
    // guard's own result has been passed on.
    struct Case {
        const char* name;
        std::function<void(Admission&)> change;
        std::size_t depth;
        bool segment_guarded;
        bool direct;
    };
    // With one rung, depth 1 is one past the end: it must be accepted, and the exposed rung 0 no
    // longer counts. At depth 0 the same rung rules the segment guard out. With no guardrail there
    // is nothing to guard, yet the stream is still answered directly.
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
             // The mode is off, as in the case before, so the plan alone is what turns the direct
             // answer down.
             a.output_guardrail = OutputGuardrailMode::off;
             a.guardrail_output_plan.emplace();
         },
         0, false, false},
        {"not streamed", [](Admission& a) { a.stream = false; }, 0, false, false},
    };
    for (const Case& c : cases) {
        Admission admission = base();
        c.change(admission);
        // The result feeds answers_directly below, so a wrong value here can fail both
        // expectations of a case.
        const bool guarded = segment_guarded_stream(admission, c.depth);
        EXPECT_EQ(guarded, c.segment_guarded) << c.name;
        EXPECT_EQ(answers_directly(admission, guarded), c.direct) << c.name;
    }
}

TEST(ToolSearchOutcome, TheDroppedMarkerIsNotedOnce) {
    std::vector<std::string> notes = {"temperature"};
    // The note goes after the entries already there. The second call has to find it and add
    // nothing, or the list would hold three entries.
    note_tool_search_dropped_after_output(notes);
    note_tool_search_dropped_after_output(notes);
    EXPECT_EQ(notes, (std::vector<std::string>{"temperature", "tool_search->dropped(after_output)"}));
}

TEST(ToolSearchOutcome, ACollectedOutcomeHandsItsRoundsToTheAdmission) {
    Admission admission;
    // This round must be gone afterwards: the collected rounds replace the list. Appending would
    // give three entries, with c1 at index 1.
    admission.tool_search_rounds.emplace_back().call_id = "earlier";
    waterfall::WaterfallCollected collected;
    collected.response.tool_search_rounds.emplace_back().call_id = "c1";
    collected.response.tool_search_rounds.emplace_back().call_id = "c2";
    waterfall::WaterfallOutcome outcome = std::move(collected);
    collect_tool_search_outcome(admission, outcome);
    ASSERT_EQ(admission.tool_search_rounds.size(), 2u);
    EXPECT_EQ(admission.tool_search_rounds[1].call_id, "c2");
    // An outcome that was collected whole adds no dropped-marker note.
    EXPECT_TRUE(admission.ignored_parameters.empty());
}

// A stored answer keeps every header in replay order; any other keeps only the request id its
// log lines name.
TEST(StreamTaskHeaders, AllSortedWhenStoredElseOnlyTheRequestId) {
    // The input is deliberately out of name order, so the stored form has to sort it and cannot
    // pass by copying.
    const server::HeaderPairs headers = {
        {"x-request-id", "req-1"}, {"content-type", "text/event-stream"}, {"x-gateway-alias", "0"}};
    const server::HeaderPairs sorted = {
        {"content-type", "text/event-stream"}, {"x-gateway-alias", "0"}, {"x-request-id", "req-1"}};
    EXPECT_EQ(stream_task_headers(headers, true), sorted);
    EXPECT_EQ(stream_task_headers(headers, false), (server::HeaderPairs{{"x-request-id", "req-1"}}));
    // Without a request id the result is an empty list, not a pair with an empty value.
    EXPECT_TRUE(stream_task_headers({{"content-type", "text/event-stream"}}, false).empty());
}

// The admit reply as the routes meet it: no JSON and an escalation are answered at once; any
// other reply gives its admission or a refusal, and still names its request afterwards either
// way (the refusal of a read admission the route cannot serve abandons it too).
TEST(AdmitReply, AnswersRefusesOrServesAndStillNamesItsRequest) {
    // The first two outcomes end in from_text; the other two get past it and are told apart by
    // read().
    enum class Outcome { no_json, escalated, refused, served };
    struct Case {
        std::string text;
        Outcome outcome;
    };
    const std::string required = R"("request_id": "r1", "alias": "a", "alias_revision_id": "rev",
        "stream": true, "include_usage": false, "exact_model_id": "m", "route_reason": "why",
        "maximum_total_attempts": 3, "maximum_same_deployment_attempts": 2)";
    const std::string rung = R"({"provider": "p", "deployment_id": "d", "dialect": "x", "url": "u",
        "headers": {}, "timeout_seconds": 1, "idempotency_key": "k"})";
    // Extra members follow the required ones, so a name given again in a case comes later in the
    // text than its first use.
    const auto reply = [&](const std::string& members) { return "{" + required + ", " + members + "}"; };
    // The second case holds request_id as r1, r0, r1 and must read as r1; an empty route is still
    // served. A wrongly typed caller_scope or an incomplete rung is valid JSON, so it is refused
    // only on reading. A lone surrogate, a byte that is not UTF-8, a number beyond the range of a
    // double and a second document after the first each spoil the whole reply, even inside a
    // member named "future".
    const Case cases[] = {
        {reply("\"route\": [" + rung + "]"), Outcome::served},
        {reply(R"("route": [], "request_id": "r0", "request_id": "r1")"), Outcome::served},
        {reply(R"("route": [], "caller_scope": 5)"), Outcome::refused},
        {reply(R"("route": [{"provider": "p"}])"), Outcome::refused},
        {reply(R"("route": [], "escalate": "tool_search")"), Outcome::escalated},
        {reply(R"("route": [], "future": "\udc00")"), Outcome::no_json},
        {reply("\"route\": [], \"future\": \"\xFF\""), Outcome::no_json},
        {reply(R"("route": [], "future": -1e400)"), Outcome::no_json},
        {reply(R"("route": [])") + " {}", Outcome::no_json},
    };
    for (const Case& c : cases) {
        auto taken = AdmitReply::from_text(c.text);
        if (c.outcome == Outcome::no_json || c.outcome == Outcome::escalated) {
            ASSERT_FALSE(taken) << c.text;
            // Text that is not acceptable JSON becomes the general internal error, while an
            // escalation error is built from the value the reply gave.
            const PublicError expected = c.outcome == Outcome::no_json
                                             ? build_internal_public_error()
                                             : server::build_escalation_error(json::Value("tool_search"));
            EXPECT_EQ(taken.error(), expected) << c.text;
            // There is no reply to read in these cases, so the rest of the loop, which
            // dereferences taken, must be skipped.
            continue;
        }
        ASSERT_TRUE(taken) << c.text;
        auto admission = taken->read();
        EXPECT_EQ(static_cast<bool>(admission), c.outcome == Outcome::served) << c.text;
        // A refusal carries no admission to look into, so the id is compared just for served
        // replies.
        if (admission) {
            EXPECT_EQ(admission->request_id, "r1") << c.text;
        }
        // Looked up after read() on purpose: reading may not move the id out of the parsed reply,
        // since a refused request has to be named too.
        const json::Value* id = taken->value().find("request_id");
        ASSERT_NE(id, nullptr) << c.text;
        EXPECT_EQ(*id, json::Value("r1")) << c.text;
    }
}

}  // namespace
}  // namespace cvn::model_route
