/*
 * Runs capture_reasoning_switches over a table of cases and compares the three switches it
 * returns. Each row gets a fresh configuration and admission over the same two-rung route, so no
 * setting carries over between rows. A failed check prints the row's name.
 */
#include "capture/relay_hook.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvn::capture {
namespace {

TEST(CaptureRelayHook, ReasoningSwitchesFollowTheServingRungAndTheGuardrail) {
    struct Case {
        std::string name;
        bool keep_hidden;  // the collector's capture_hidden_reasoning
        records::OutputGuardrailMode guardrail;
        bool plan;
        std::size_t depth;  // the route has two rungs: 0 hides its reasoning, 1 exposes it
        bool is_messages;
        ReasoningSwitches expected;  // reasoning_content, hidden_reasoning, thinking_excluded
    };
    using enum records::OutputGuardrailMode;
    // On the exposing rung, a buffer guardrail or a plan adds hidden_reasoning to
    // reasoning_content and does not replace it. With keep_hidden off, even a hiding rung with a
    // guardrail and a plan keeps nothing.
    const Case cases[] = {
        {"hidden rung", true, off, false, 0, false, {false, true, false}},
        {"exposing rung", true, off, false, 1, false, {true, false, false}},
        {"past the route", true, off, false, 2, false, {false, true, false}},
        {"guarded exposing rung", true, buffer, false, 1, false, {true, true, false}},
        {"plan on an exposing rung", true, off, true, 1, false, {true, true, false}},
        {"collector keeps none", false, stream, true, 0, false, {false, false, false}},
        {"messages unguarded", true, off, false, 0, true, {false, true, true}},
        {"messages guarded", true, buffer, false, 0, true, {false, true, false}},
    };
    for (const Case& c : cases) {
        records::Configuration configuration;
        configuration.capture_hidden_reasoning = c.keep_hidden;
        records::Admission admission;
        // Depth 2 is one past the last index here, and that row expects the same switches as the
        // hiding rung.
        admission.route.resize(2);
        admission.route[0].reasoning_output_hidden = true;
        admission.route[1].reasoning_output_exposed = true;
        admission.output_guardrail = c.guardrail;
        // The plan is left default-built, as the row only needs it to be present.
        if (c.plan) admission.guardrail_output_plan.emplace();
        const ReasoningSwitches s = capture_reasoning_switches(configuration, admission, c.depth, c.is_messages);
        EXPECT_EQ(s.reasoning_content, c.expected.reasoning_content) << c.name;
        EXPECT_EQ(s.hidden_reasoning, c.expected.hidden_reasoning) << c.name;
        EXPECT_EQ(s.thinking_excluded, c.expected.thinking_excluded) << c.name;
    }
}

}  // namespace
}  // namespace cvn::capture
