// The shared output guardrail pieces and the buffered check on a scripted control plane: the
// folded content and its payload, the replacement rewrite, the decision reader and the decision
// table of enforce_output.
#include "guardrails/output.hpp"

#include <gtest/gtest.h>

#include "support/fake_control_plane.hpp"
#include "support/run_awaitable.hpp"

namespace cvn::guardrails {
namespace {

using events::ProviderEvent;
using records::Failure;
using records::FailureClass;
using test_support::FakeControlPlane;
using test_support::Reply;

// The arguments stay raw text, not parsed JSON, which is why the payloads below carry them as an
// escaped string.
events::CompletedToolCall call(std::string id, std::string name, std::string arguments) {
    events::CompletedToolCall c;
    c.call_id = std::move(id);
    c.name = std::move(name);
    c.raw_arguments = std::move(arguments);
    return c;
}

events::ToolCallStarted started(std::string id, std::string name) {
    events::ToolCallStarted e{};
    e.call_id = std::move(id);
    e.name = std::move(name);
    return e;
}

// A turn with a complete tool call and no answer text. It serves two questions: where a
// replacement goes when there is no text to replace, and what a modify decision does when a tool
// call is present.
std::vector<ProviderEvent> tool_turn() {
    return {started("call-1", "lookup"), events::ToolArgumentsDelta{0, "{\"q\":1}"},
            events::ToolCallCompleted{0, call("call-1", "lookup", "{\"q\":1}")}, events::Completed{}};
}

// The events are deliberately interleaved, so the expected payload shows which kinds are joined
// and which stay separate, whatever their order in the turn.
TEST(OutputContent, FoldsEveryInspectedKindInItsPlace) {
    const std::vector<ProviderEvent> events = {
        events::ReasoningSummaryDelta{0, 0, "rs", "plan "},
        events::TextDelta{"Hel"},
        events::ProviderTextDelta{1, "msg", "lo"},
        events::RefusalDelta{""},
        events::ProviderRefusalDelta{1, "msg", "no"},
        events::ServerToolResult{7, R"({"type":"r"})"},
        events::HostedToolItemProgress{2, "ws", "searching", R"({"p":1})"},
        events::ThinkingDelta{0, "think"},
        events::CitationDelta{0, R"({"c":1})"},
        events::ServerToolUseCompleted{7, call("srv-1", "web_search", R"({"query":"x"})")},
        events::ToolCallCompleted{0, call("call-1", "lookup", "{}")},
        events::Usage{},
        events::Completed{},
    };
    // "Hel" and "lo" join into one text although they are different event kinds. Both the server
    // tool use and the client tool call go to tool_calls, in event order. The content list has an
    // order of its own: tool result, progress and citation first, then the refusal text, though it
    // arrived before them, and last all reasoning joined into one entry, "plan " + "think". Usage
    // and the terminal add nothing.
    EXPECT_EQ(build_enforce_output_payload("req-1", events),
              R"({"request_id":"req-1","text":"Hello","refusal":true,"tool_calls":[)"
              R"({"call_id":"srv-1","name":"web_search","arguments":"{\"query\":\"x\"}"},)"
              R"({"call_id":"call-1","name":"lookup","arguments":"{}"}],)"
              R"("content":["{\"type\":\"r\"}","{\"p\":1}","{\"c\":1}","no","plan think"]})");
    // An empty refusal still marks the output as a refusal, without a content entry.
    const std::vector<ProviderEvent> empty_refusal = {events::RefusalDelta{""}};
    EXPECT_EQ(build_enforce_output_payload("r", empty_refusal),
              R"({"request_id":"r","text":"","refusal":true,"tool_calls":[],"content":[]})");
    // No events at all still give each member with its empty value, so the receiver need not
    // handle absent ones.
    EXPECT_EQ(build_enforce_output_payload("r", {}),
              R"({"request_id":"r","text":"","refusal":false,"tool_calls":[],"content":[]})");
}

// The replacement goes where the first text stood, or just before the terminal if there was no
// text. Answer text, refusals and reasoning are dropped, while tool calls, usage and the terminal
// are kept.
TEST(ReplacementText, StandsForTheTextOnceAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::vector<ProviderEvent> in;
        std::vector<ProviderEvent> out;
    };
    // The two failures part the terminal cases. A Failed event with a refusal is itself part of
    // what is replaced, so it turns into Completed; a provider failure is still true after the
    // rewrite and stays as it is.
    const Failure refusal = build_failure(FailureClass::refusal, "refused");
    const Failure upstream = build_failure(FailureClass::provider_internal, "down");
    // In the usage row, the thinking and both deltas vanish and one "R" takes the place of "a",
    // behind the usage. In the last row there is neither text nor a terminal, so no replacement is
    // emitted at all and only the usage is left, the reasoning being dropped even so.
    const Case cases[] = {
        {"two deltas and the terminal",
         {events::TextDelta{"a"}, events::ProviderTextDelta{0, "m", "b"}, events::Completed{}},
         {events::TextDelta{"R"}, events::Completed{}}},
        {"a refusal failure becomes a completion",
         {events::RefusalDelta{"no"}, events::Failed{refusal}},
         {events::TextDelta{"R"}, events::Completed{}}},
        {"other failures stay",
         {events::TextDelta{"a"}, events::Failed{upstream}},
         {events::TextDelta{"R"}, events::Failed{upstream}}},
        {"tool calls stay ahead of the replacement",
         tool_turn(),
         {started("call-1", "lookup"), events::ToolArgumentsDelta{0, "{\"q\":1}"},
          events::ToolCallCompleted{0, call("call-1", "lookup", "{\"q\":1}")}, events::TextDelta{"R"},
          events::Completed{}}},
        {"usage before the text stays before it",
         {events::Usage{}, events::ThinkingDelta{0, "t"}, events::TextDelta{"a"}, events::TextDelta{"b"},
          events::Incomplete{}},
         {events::Usage{}, events::TextDelta{"R"}, events::Incomplete{}}},
        {"nothing to stand for", {events::ReasoningTextDelta{"r"}, events::Usage{}}, {events::Usage{}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(apply_replacement_text(c.in, "R"), c.out) << c.name;
    }
    // An empty replacement is still emitted once.
    const std::vector<ProviderEvent> in = {events::TextDelta{"a"}, events::Completed{}};
    EXPECT_EQ(apply_replacement_text(in, ""), (std::vector<ProviderEvent>{events::TextDelta{""}, events::Completed{}}));
}

// A failure sent with the decision wins and is returned unchanged. Without one, the exact word
// block gives the blocked failure, and any other action, here the capitalised "Block", gives the
// incomplete one.
TEST(GuardrailFailure, TheDecisionsOwnFailureThenBlockThenIncomplete) {
    const Failure own = build_failure(FailureClass::refusal, "mine");
    EXPECT_EQ(build_guardrail_failure("block", own), own);
    EXPECT_EQ(build_guardrail_failure("block", std::nullopt), build_guardrail_blocked_failure());
    EXPECT_EQ(build_guardrail_failure("Block", std::nullopt), build_guardrail_incomplete_failure());
    EXPECT_EQ(build_guardrail_blocked_failure().failure_class, FailureClass::guardrail);
    EXPECT_EQ(build_guardrail_incomplete_failure().safe_message,
              "A gateway guardrail could not complete this request.");
}

// Sends a list of events through the buffered check under a fixed request id. The plane is a
// member, so a test can script it before the call and read what was sent after it.
struct Buffered {
    std::shared_ptr<FakeControlPlane> plane = std::make_shared<FakeControlPlane>();
    GuardedEvents enforce(std::vector<ProviderEvent> events) {
        return test_support::run(enforce_buffered_output(std::move(events), *plane, "req-1"));
    }
};

// Three ends are told apart: the events, perhaps rewritten; the blocked failure for a decision
// against the output; and the incomplete failure when no usable decision was obtained.
TEST(BufferedOutputGuardrail, DecisionTable) {
    const std::vector<ProviderEvent> text = {events::TextDelta{"secret"}, events::Completed{}};
    const std::vector<ProviderEvent> replaced = {events::TextDelta{"[redacted]"}, events::Completed{}};
    const Failure refusal = build_failure(FailureClass::refusal, "refused by policy");
    const GuardedEvents blocked = std::unexpected(build_guardrail_blocked_failure());
    const GuardedEvents incomplete = std::unexpected(build_guardrail_incomplete_failure());
    struct Case {
        const char* name;
        std::vector<ProviderEvent> events;
        Reply reply;
        GuardedEvents result;
    };
    // A replacement counts only with modify, so allow returns the events untouched even if one is
    // present. Modify needs a real string: absent, null and a number all give incomplete. Over a
    // tool call modify gives blocked instead, because replacing the text would leave the call's
    // arguments as they were. A repeated member makes the reply unreadable even when both values
    // agree.
    const Case cases[] = {
        {"allow ignores a replacement", text, {R"({"action":"allow","replacement_text":"x"})"}, text},
        {"array form", text, {R"(["allow",null,null])"}, text},
        {"modify rewrites", text, {R"({"replacement_text":"[redacted]","action":"modify"})"}, replaced},
        {"modify without a text", text, {R"({"action":"modify"})"}, incomplete},
        {"modify with a null text", text, {R"({"action":"modify","replacement_text":null})"}, incomplete},
        {"modify over a tool call", tool_turn(), {R"({"action":"modify","replacement_text":"x"})"}, blocked},
        {"block", text, {R"({"action":"block"})"}, blocked},
        {"block with its own failure",
         text,
         {R"({"action":"block","failure":{"failure_class":"refusal","safe_message":"refused by policy"}})"},
         std::unexpected(refusal)},
        {"error", text, {R"({"action":"error"})"}, incomplete},
        {"capitalised", text, {R"({"action":"Allow"})"}, incomplete},
        {"unknown", text, {R"({"action":"pass"})"}, incomplete},
        {"null reply", text, {"null"}, incomplete},
        {"empty reply", text, {""}, incomplete},
        {"repeated member", text, {R"({"action":"allow","action":"allow"})"}, incomplete},
        {"replacement not text", text, {R"({"action":"modify","replacement_text":3})"}, incomplete},
        {"bridge error", text, test_support::failure(build_public_error(403, "nope", "No.", "x")), incomplete},
    };
    // Each row has its own plane, so the list of calls compared below holds this row's call and no
    // other.
    for (const Case& c : cases) {
        Buffered fx;
        fx.plane->script(kEnforceOutputMethod, {c.reply});
        EXPECT_EQ(fx.enforce(c.events), c.result) << c.name;
        // Comparing the whole list proves both the payload and that exactly one call was made: a
        // failed or unreadable reply is not asked for again.
        EXPECT_EQ(fx.plane->texts(kEnforceOutputMethod),
                  std::vector<std::string>{build_enforce_output_payload("req-1", c.events)})
            << c.name;
    }
}

// The standing allow makes the test sharp: had the image been sent, the events would have come
// back as a success. The output is refused before any call, since the payload has no place for an
// image.
TEST(BufferedOutputGuardrail, AnImageIsNeverSent) {
    Buffered fx;
    fx.plane->answer(kEnforceOutputMethod, R"({"action":"allow"})");
    EXPECT_EQ(fx.enforce({events::Image{"data:image/png;base64,AA=="}, events::Completed{}}),
              GuardedEvents(std::unexpected(build_guardrail_incomplete_failure())));
    EXPECT_TRUE(fx.plane->calls().empty());
}

}  // namespace
}  // namespace cvn::guardrails
