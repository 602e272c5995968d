// The retained output of a Responses answer: what `remember` receives for an output, and the
// outputs that are never sent.
#include "responses_retention.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_control_plane.hpp"
#include "support/run_awaitable.hpp"

namespace cvn::responses_retention {
namespace {

using events::ProviderEvent;
using events::ProviderItemKind;
using Status = events::ProviderItemStatus;

// Wraps an item's start event. The last field is left unset, so nothing beyond index, kind, id and
// status comes from a start built here.
ProviderEvent started(std::uint32_t index, ProviderItemKind kind, std::optional<std::string> id,
                      std::optional<Status> status = std::nullopt) {
    return events::ProviderOutputItemStarted{index, kind, std::move(id), status, std::nullopt};
}
// Wraps an item's completion without an item id. When the expected payload still names "msg_b"
// after this event, that id was kept from the start event of the same index.
ProviderEvent done(std::uint32_t index, ProviderItemKind kind, std::optional<Status> status = std::nullopt,
                   std::optional<events::MessagePhase> phase = std::nullopt) {
    return events::ProviderOutputItemCompleted{index, kind, std::nullopt, status, phase};
}
// Wraps a finished call. The arguments hold a space after the colon and a literal backslash-u
// escape, since a raw string does not translate it. The expected payloads repeat both, which shows
// the argument text is carried as it came and not parsed and written again.
ProviderEvent call(std::uint32_t index, std::string call_id, std::optional<Status> status = std::nullopt) {
    events::CompletedToolCall completed{call_id, "lookup", R"({"q": "x\u00e9"})", std::nullopt, std::nullopt,
                                        std::nullopt, false, status};
    return events::ToolCallCompleted{index, std::move(completed)};
}

// The tail of a payload whose last three lists are empty. It includes the closing brace, so it
// must be the last piece of an expected string.
const std::string kEmpty = R"("hosted_items":[],"encrypted_reasoning":[],"tool_calls":[]})";

// Feeds the events in order into a fresh record, so no case sees what an earlier one left. No
// carrier is passed, which is why the expected payloads have a null "reasoning_content_carrier".
std::string payload_of(const std::vector<ProviderEvent>& events) {
    RetainedOutput record;
    for (const auto& event : events) observe_retained_event(record, event);
    return build_remember_payload("req-1", record, std::nullopt);
}

TEST(RetainedOutput, PayloadFollowsTheOutput) {
    struct Case {
        const char* name;
        // Observed in this order. The last event is the terminal one, and it decides what status
        // the items still open receive.
        std::vector<ProviderEvent> events;
        std::string payload;
    };
    // The terminal sets the status of open items: a message open at Incomplete becomes
    // "incomplete", reasoning open at Completed becomes "completed", and an announced call at
    // Failed becomes "incomplete". PausedTurn changes nothing, so "in_progress" stays. A text
    // delta for index 4, which was not started, leaves no trace in the payload.
    const std::vector<Case> cases = {
        {"no output",
         {events::Completed{}},
         R"({"request_id":"req-1","text":"","message_outputs":[],"refusal":false,"reasoning_content_carrier":null,)" +
             kEmpty},
        {"gateway text reaches text, provider text only its message",
         {events::TextDelta{"Hi "}, started(0, ProviderItemKind::message, "msg_1"),
          events::ProviderTextDelta{0, "msg_1", "there"}, events::ProviderTextDelta{4, "msg_9", "lost"},
          events::Incomplete{}},
         R"({"request_id":"req-1","text":"Hi ","message_outputs":[{"output_index":0,"item_id":"msg_1",)"
         R"("text":"there","status":"incomplete","phase":null}],"refusal":false,"reasoning_content_carrier":null,)" +
             kEmpty},
        {"a second start of an index begins its message again",
         {started(1, ProviderItemKind::message, "msg_a"), events::ProviderTextDelta{1, "msg_a", "old"},
          started(1, ProviderItemKind::message, "msg_b"), events::ProviderTextDelta{1, "msg_b", "new"},
          done(1, ProviderItemKind::message, Status::completed, events::MessagePhase::final_answer),
          events::Completed{}},
         R"({"request_id":"req-1","text":"","message_outputs":[{"output_index":1,"item_id":"msg_b","text":"new",)"
         R"("status":"completed","phase":"final_answer"}],"refusal":false,"reasoning_content_carrier":null,)" +
             kEmpty},
        {"reasoning without encrypted content is left out",
         {started(0, ProviderItemKind::reasoning, "rs_1"), started(1, ProviderItemKind::reasoning, "rs_2"),
          events::EncryptedReasoning{1, "rs_2", "enc"}, events::Completed{}},
         R"({"request_id":"req-1","text":"","message_outputs":[],"refusal":false,"reasoning_content_carrier":null,)"
         R"("hosted_items":[],"encrypted_reasoning":[{"output_index":1,"item_id":"rs_2","encrypted_content":"enc",)"
         R"("status":"completed"}],"tool_calls":[]})"},
        {"the later hosted item of an index wins; one that is not JSON is null",
         {events::HostedToolItemStarted{2, "ws_1", "web_search_call", R"({"id":"ws_1","status":"in_progress"})"},
          events::HostedToolItemCompleted{2, "ws_1", "web_search_call", R"({"id":"ws_1","status":"completed"})"},
          events::HostedToolItemCompleted{3, "ws_2", "web_search_call", "{not json"}, events::Completed{}},
         R"({"request_id":"req-1","text":"","message_outputs":[],"refusal":false,"reasoning_content_carrier":null,)"
         R"("hosted_items":[{"output_index":2,"item":{"id":"ws_1","status":"completed"}},)"
         R"({"output_index":3,"item":null}],"encrypted_reasoning":[],"tool_calls":[]})"},
        // Call 0 was announced and never completed: the terminal gives its status. Call 5 was
        // never announced: no output index, and its own status stays.
        {"tool calls take their item's status at the terminal",
         {started(0, ProviderItemKind::function_call, std::nullopt, Status::in_progress),
          call(0, "call_a", Status::in_progress), call(5, "call_b", Status::in_progress), events::Failed{}},
         R"({"request_id":"req-1","text":"","message_outputs":[],"refusal":false,"reasoning_content_carrier":null,)"
         R"("hosted_items":[],"encrypted_reasoning":[],"tool_calls":[)"
         R"({"output_index":0,"item_id":null,"call_id":"call_a","name":"lookup","namespace":null,"caller":null,)"
         R"("arguments":"{\"q\": \"x\\u00e9\"}","status":"incomplete","custom":false},)"
         R"({"output_index":null,"item_id":null,"call_id":"call_b","name":"lookup","namespace":null,"caller":null,)"
         R"("arguments":"{\"q\": \"x\\u00e9\"}","status":"in_progress","custom":false}]})"},
        {"a paused turn leaves open items as they were",
         {started(0, ProviderItemKind::message, "msg_1", Status::in_progress), events::PausedTurn{}},
         R"({"request_id":"req-1","text":"","message_outputs":[{"output_index":0,"item_id":"msg_1","text":"",)"
         R"("status":"in_progress","phase":null}],"refusal":false,"reasoning_content_carrier":null,)" +
             kEmpty},
    };
    for (const Case& c : cases) {
        // The whole text is compared, so key order, spacing and explicit nulls are part of what is
        // checked. A changed field order fails here even if the JSON means the same.
        EXPECT_EQ(payload_of(c.events), c.payload) << c.name;
    }
}

// Covers two parts of a record that the payload table leaves out: the carrier, passed beside the
// record, and the list of continuation events.
TEST(RetainedOutput, CarrierIsSentAndContinuationEventsAreKept) {
    RetainedOutput record;
    const std::vector<ProviderEvent> kept = {events::TextDelta{"a"}, events::ReasoningContentDelta{"sha", "r"},
                                             events::ToolCallStarted{0, "call_a", "lookup"},
                                             events::ToolArgumentsDelta{0, "{}"}, call(0, "call_a")};
    for (const auto& event : kept) observe_retained_event(record, event);
    // Observed after the five kept events. If it were stored, the list would have six entries and
    // the comparison below would fail.
    observe_retained_event(record, events::ReasoningSummaryDelta{0, 0, "rs_1", "not kept"});
    // Compares content and order, so each event must be stored unchanged and in the sequence in
    // which it was observed.
    EXPECT_EQ(record.continuation_events, kept);
    const std::string payload = build_remember_payload("req-1", record, std::string("carrier-1"));
    EXPECT_NE(payload.find(R"("reasoning_content_carrier":"carrier-1")"), std::string::npos) << payload;
}

// Both kinds of refusal and an oversized record keep the output from being sent, while the plain
// case proves that the same path does send when nothing forbids it.
TEST(RetainedOutput, RefusedOrOversizedOutputIsNeverSent) {
    // 1'048'577 is 1024 * 1024 + 1, so the string alone is one byte over the 1 MiB line, before
    // any JSON quotes are counted.
    const std::string huge(1'048'577, 'x');  // a JSON payload over 1 MiB counts as 64 MiB + 1
    struct Case {
        const char* name;
        std::vector<ProviderEvent> events;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"plain output", {events::TextDelta{"hi"}, events::Completed{}}, true},
        {"refusal text", {events::RefusalDelta{"no"}, events::Completed{}}, false},
        {"provider refusal", {events::ProviderRefusalDelta{0, "msg_1", "no"}, events::Completed{}}, false},
        {"oversized",
         {events::TextDelta{"hi"}, events::SafeguardResults{json::Value(huge)}, events::Completed{}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record and the control plane are made anew for each case, so the count of "remember"
        // calls starts at zero and a refusal cannot carry over.
        RetainedOutput record;
        for (const auto& event : c.events) observe_retained_event(record, event);
        test_support::FakeControlPlane plane;
        auto result = test_support::run(remember_response(plane, "req-1", record, std::nullopt));
        // Not sending is a success, not an error: the three unsent cases return a value just as
        // the plain one does.
        EXPECT_TRUE(result.has_value());
        EXPECT_EQ(plane.texts("remember").size(), c.sent ? 1u : 0u);
        // "hi" was observed before the oversized event. Empty text and events show that passing
        // the limit also drops what the record already held.
        if (record.oversized) {
            EXPECT_TRUE(record.text.empty());
            EXPECT_TRUE(record.continuation_events.empty());
        }
    }
}

// An error from the control plane reaches the caller with its own code instead of being swallowed
// or replaced.
TEST(RetainedOutput, ARefusedCallIsTheControlPlanesError) {
    RetainedOutput record;
    // A record with just a terminal event is neither refused nor oversized, so the call is really
    // made and meets the scripted failure.
    observe_retained_event(record, events::Completed{});
    test_support::FakeControlPlane plane;
    const PublicError refusal = build_public_error(503, "memory_unavailable", "Memory is offline.", "api_error");
    plane.script("remember", {test_support::failure(refusal)});
    auto result = test_support::run(remember_response(plane, "req-1", record, std::nullopt));
    // Must stop the test here: error() may not be read from a result that holds a value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "memory_unavailable");
}

}  // namespace
}  // namespace cvn::responses_retention
