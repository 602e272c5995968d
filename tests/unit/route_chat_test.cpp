// Reasoning sealing of finished chat turns, the forced-logprobs route check and the refusal
// rewrite of collected turns.
#include "route_chat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "respond.hpp"
#include "support/fake_control_plane.hpp"
#include "support/run_awaitable.hpp"

namespace cvn::route_chat {
namespace {

namespace asio = boost::asio;
using events::ProviderEvent;
using records::FailureClass;

using test_support::FakeControlPlane;

// Answers every seal with `reply`.
std::shared_ptr<FakeControlPlane> sealing(const ControlPlaneReply& reply) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->answer(kSealMethod, test_support::reply_of(reply));
    return plane;
}

std::vector<std::string> seals(const FakeControlPlane& plane) { return plane.texts(kSealMethod); }

ProviderEvent reasoning(std::string text) { return events::ReasoningContentDelta{"route-hash", std::move(text)}; }
ProviderEvent text(std::string t) { return events::TextDelta{std::move(t)}; }

// Reasoning is sealed only for a turn that calls tools.
std::vector<ProviderEvent> tool_call() {
    events::ToolCallStarted started;
    started.call_id = "call_1";
    started.name = "lookup";
    events::ToolCallCompleted completed;
    completed.call.call_id = "call_1";
    completed.call.name = "lookup";
    completed.call.raw_arguments = R"({"q":1})";
    return {started, completed};
}

std::vector<ProviderEvent> turn(std::vector<ProviderEvent> head, ProviderEvent terminal) {
    for (auto& event : tool_call()) head.push_back(std::move(event));
    head.push_back(std::move(terminal));
    return head;
}

// Nothing but seals is ever asked.
SealOutcome seal(FakeControlPlane& plane, std::vector<ProviderEvent> turn) {
    SealOutcome outcome = test_support::run(seal_reasoning_continuation(plane, "req-1", turn, 2));
    EXPECT_EQ(plane.calls().size(), plane.of(kSealMethod).size());
    return outcome;
}

TEST(ChatReasoningSeal, SendsTheTurnAndReturnsTheCarrier) {
    auto plane = sealing(std::string(R"({"carrier":"sealed-1","other":5})"));
    auto outcome = seal(*plane, turn({reasoning("think"), text("answer")}, events::Completed{}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::optional<std::string>("sealed-1"));
    ASSERT_EQ(seals(*plane).size(), 1u);
    EXPECT_EQ(
        seals(*plane)[0],
        R"({"request_id":"req-1","route_depth":2,"route_sha256":"route-hash","content":"think",)"
        R"("assistant_content":"answer","tool_calls":[{"call_id":"call_1","name":"lookup","raw_arguments":"{\"q\":1}"}]})");
}

TEST(ChatReasoningSeal, NoCallWithoutACompletedTurnWithReasoning) {
    const std::vector<std::vector<ProviderEvent>> turns = {
        turn({text("plain")}, events::Completed{}),
        {reasoning("think"), events::Completed{}},  // no tool call: nothing to continue
        turn({reasoning("think")}, events::Incomplete{}),
        turn({reasoning("think")}, events::PausedTurn{}),
        turn({reasoning("think")}, events::Failed{build_failure(FailureClass::transport, "x")}),
        turn({reasoning("think")}, text("no terminal")),
        {},
    };
    for (std::size_t i = 0; i < turns.size(); ++i) {
        auto plane = sealing(std::string(R"({"carrier":"c"})"));
        auto outcome = seal(*plane, turns[i]);
        ASSERT_TRUE(outcome.has_value()) << i;
        EXPECT_FALSE(outcome->has_value()) << i;
        EXPECT_TRUE(seals(*plane).empty()) << i;
    }
}

TEST(ChatReasoningSeal, StopSequenceCompletionIsSealedAndNullAssistantText) {
    auto plane = sealing(std::string(R"({"carrier":""})"));
    auto outcome = seal(*plane, turn({reasoning("think")}, events::CompletedAtStopSequence{"END"}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::optional<std::string>(""));  // an empty carrier is still a carrier
    ASSERT_EQ(seals(*plane).size(), 1u);
    EXPECT_NE(seals(*plane)[0].find(R"("assistant_content":null)"), std::string::npos);
}

TEST(ChatReasoningSeal, MalformedReasoningDataMakesNoCall) {
    auto plane = sealing(std::string(R"({"carrier":"c"})"));
    std::vector<ProviderEvent> head = {reasoning("a"), events::ReasoningContentDelta{"other-route", "b"}};
    auto outcome = seal(*plane, turn(head, events::Completed{}));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().failure_class, FailureClass::malformed_response);
    EXPECT_EQ(outcome.error().safe_message, "provider returned malformed reasoning continuation data");
    EXPECT_TRUE(seals(*plane).empty());
}

TEST(ChatReasoningSeal, BadRepliesBecomeFailures) {
    struct Case {
        ControlPlaneReply reply;
        FailureClass failure_class;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::unexpected(build_internal_public_error()), FailureClass::malformed_response,
         "provider reasoning continuation could not be authenticated"},
        {std::string("not json"), FailureClass::internal, "gateway returned an invalid reasoning carrier response"},
        {std::string(R"({"carrier":5})"), FailureClass::internal,
         "gateway omitted the authenticated reasoning carrier"},
        {std::string(R"(["c"])"), FailureClass::internal, "gateway omitted the authenticated reasoning carrier"},
        {std::string("{}"), FailureClass::internal, "gateway omitted the authenticated reasoning carrier"},
    };
    for (const auto& c : cases) {
        auto plane = sealing(c.reply);
        auto outcome = seal(*plane, turn({reasoning("think")}, events::Completed{}));
        ASSERT_FALSE(outcome.has_value()) << c.message;
        EXPECT_EQ(outcome.error().failure_class, c.failure_class);
        EXPECT_EQ(outcome.error().safe_message, c.message);
        EXPECT_FALSE(outcome.error().provider_detail.has_value());
    }
}

records::DeploymentWire rung(std::string dialect, bool logprobs, std::vector<std::string> stops = {}) {
    records::DeploymentWire wire;
    wire.dialect = std::move(dialect);
    wire.stop_sequences = std::move(stops);
    wire.upstream_payload = *json::parse_json_value(logprobs ? R"({"logprobs":true})" : R"({"logprobs":1})");
    return wire;
}

TEST(ForcedLogprobs, RefusedWhereTheyCannotBeDelivered) {
    struct Case {
        records::Route route;
        records::OutputGuardrailMode guardrail;
        bool lacks;
    };
    using records::OutputGuardrailMode;
    const std::vector<Case> cases = {
        {{}, OutputGuardrailMode::off, true},
        {{rung("openai_compatible", true)}, OutputGuardrailMode::off, true},
        {{rung("anthropic", false)}, OutputGuardrailMode::buffer, true},  // not `true`: not forced
        {{rung("openai_compatible", true)}, OutputGuardrailMode::stream, false},
        {{rung("openai_compatible", false), rung("gemini", true)}, OutputGuardrailMode::off, false},
        {{rung("openai_compatible", true, {"END"})}, OutputGuardrailMode::off, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        records::Admission admission;
        admission.route = cases[i].route;
        admission.output_guardrail = cases[i].guardrail;
        EXPECT_EQ(route_lacks_forced_logprobs(admission), cases[i].lacks) << i;
    }
}

TEST(RefusalRewrite, OnlyRefusalTextThenRefusalFailure) {
    const auto refusal = build_failure(FailureClass::refusal, "provider refused the request");
    std::vector<ProviderEvent> refused = {events::RefusalDelta{"no"}, events::Failed{refusal}};
    auto kept = rewrite_refusal_terminal(refused);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->safe_message, refusal.safe_message);
    EXPECT_TRUE(refused.back().get_if<events::Completed>() != nullptr);

    std::vector<std::vector<ProviderEvent>> untouched = {
        {events::Failed{refusal}},
        {events::RefusalDelta{"no"}, events::Failed{build_failure(FailureClass::transport, "x")}},
        {events::RefusalDelta{"no"}, events::Completed{}},
        {},
    };
    for (auto& turn : untouched) {
        const auto before = turn;
        EXPECT_FALSE(rewrite_refusal_terminal(turn).has_value());
        EXPECT_EQ(turn, before);
    }
}

}  // namespace
}  // namespace cvn::route_chat
