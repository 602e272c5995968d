// The encoder fixtures' events_json reader: the nineteen kinds, the lenient value forms and the
// pinned error texts.
#include "python/fixture_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cvn;
using namespace cvn::events;
using cvn::python::read_fixture_events;

// Wraps a single element in brackets, since the reader accepts nothing but an array. A read error
// is recorded with the element's text and a default event is returned, so the caller's loop goes
// on to the remaining rows instead of dereferencing a failed result.
ProviderEvent one(std::string_view element) {
    auto events = read_fixture_events("[" + std::string(element) + "]");
    EXPECT_TRUE(events) << element << ": " << (events ? "" : events.error());
    if (!events || events->size() != 1) return {};
    return (*events)[0];
}

// Each row pairs one JSON element with the event it must become. Several rows leave members out on
// purpose, which pins the defaults: a missing output_index is 0, a missing item_id is empty, and a
// missing status is no status.
TEST(FixtureEvents, ReadsEveryKind) {
    // The counts all differ, so two members read into each other's place would show up as a
    // mismatch. The zero for output tokens is a reported count, which is not the same as an absent
    // one.
    TokenUsage usage;
    usage.input_tokens = 3;
    usage.output_tokens = 0;
    usage.cached_input_tokens = 1;
    usage.cache_creation_input_tokens = 2;
    usage.cache_creation_1h_input_tokens = 4;
    usage.reasoning_tokens = 5;
    // The expected call has no mark for being custom, although its JSON row sets that member to
    // true.
    CompletedToolCall call;
    call.call_id = "c";
    call.name = "f";
    call.raw_arguments = "{}";
    call.namespace_ = "ns";
    call.caller = json::Value(json::Object{{"b", 1}, {"a", 2}});
    call.item_id = "fc_1";
    call.status = ProviderItemStatus::completed;
    struct Case {
        std::string_view json;
        ProviderEvent expected;
    };
    // Hosted tool items, their payloads and annotations arrive as JSON text inside a string and
    // stay text, while caller arrives as an object and becomes a JSON value. In the failed row,
    // failure_class is "refusal" but the expected failure is provider_internal: the member does
    // not affect the result, and just the text is carried over.
    const Case cases[] = {
        {R"({"kind":"text_delta","text":"hi"})", TextDelta{"hi"}},
        {R"({"kind":"refusal_delta","text":"no"})", RefusalDelta{"no"}},
        {R"({"kind":"provider_text_delta","output_index":2,"item_id":"m","text":"t"})", ProviderTextDelta{2, "m", "t"}},
        {R"({"kind":"provider_output_item_started","output_index":1,"item_id":"r","item_type":"reasoning","status":"in_progress","phase":"commentary"})",
         ProviderOutputItemStarted{1, ProviderItemKind::reasoning, "r", ProviderItemStatus::in_progress,
                                   MessagePhase::commentary}},
        {R"({"kind":"provider_output_item_completed","item_type":"function_call","phase":"final_answer"})",
         ProviderOutputItemCompleted{0, ProviderItemKind::function_call, {}, {}, MessagePhase::final_answer}},
        {R"({"kind":"reasoning_summary_delta","output_index":1,"summary_index":2,"item_id":"rs","text":"s"})",
         ReasoningSummaryDelta{1, 2, "rs", "s"}},
        {R"({"kind":"encrypted_reasoning","output_index":1,"encrypted_content":"enc"})",
         EncryptedReasoning{1, "", "enc"}},
        {R"({"kind":"reasoning_text_delta","text":"r"})", ReasoningTextDelta{"r"}},
        {R"({"kind":"tool_call_started","index":1,"call_id":"c","name":"f","custom":true,"namespace":"ns","caller":{"x":1}})",
         ToolCallStarted{1, "c", "f", true, "ns", json::Value(json::Object{{"x", 1}})}},
        {R"({"kind":"tool_arguments_delta","index":1,"text":"{"})", ToolArgumentsDelta{1, "{"}},
        // A completion is always an ordinary function call, whatever `custom` says.
        {R"({"kind":"tool_call_completed","index":4,"call_id":"c","name":"f","raw_arguments":"{}","namespace":"ns","caller":{"b":1,"a":2},"item_id":"fc_1","status":"completed","custom":true})",
         ToolCallCompleted{4, call}},
        {R"({"kind":"hosted_tool_item_started","output_index":1,"item_id":"ws","item_type":"web_search_call","item":"{\"a\":1}"})",
         HostedToolItemStarted{1, "ws", "web_search_call", "{\"a\":1}"}},
        {R"({"kind":"hosted_tool_item_progress","output_index":1,"item_id":"ws","event_type":"searching","payload":"{}"})",
         HostedToolItemProgress{1, "ws", "searching", "{}"}},
        {R"({"kind":"hosted_tool_item_completed","item_type":"x","item":"{}"})",
         HostedToolItemCompleted{0, "", "x", "{}"}},
        {R"({"kind":"provider_text_annotation","output_index":3,"item_id":"m","annotation":"{\"type\":\"url\"}"})",
         ProviderTextAnnotation{3, "m", "{\"type\":\"url\"}"}},
        {R"({"kind":"usage","input_tokens":3,"output_tokens":0,"cached_input_tokens":1,"cache_creation_input_tokens":2,"cache_creation_1h_input_tokens":4,"reasoning_tokens":5})",
         Usage{usage}},
        {R"({"kind":"completed"})", Completed{}},
        {R"({"kind":"incomplete"})", Incomplete{}},
        {R"({"kind":"failed","text":"boom","failure_class":"refusal"})",
         Failed{build_failure(records::FailureClass::provider_internal, "boom")}},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.json), c.expected) << c.json;
}

// Values of the wrong type or range in these members do not fail the read; they fall back to a
// default. Members that do raise an error are covered by the error table below.
TEST(FixtureEvents, LenientValueForms) {
    struct Case {
        std::string_view json;
        ProviderEvent expected;
    };
    // Input of -1 and reasoning of 2.5 are no valid counts and leave their fields unset. Output of
    // 0 is valid and must be kept, so the expected usage has that one field set.
    TokenUsage unreported;
    unreported.output_tokens = 0;
    // 4294967297 is 2^32 + 1, and keeping its low 32 bits gives index 1. A custom of 1 is not the
    // JSON value true and so counts as false, and a caller that is an array is dropped, since the
    // expected event has none. A failed event without text, or with empty text, gets the stock
    // message.
    const Case cases[] = {
        // Index members: digits as text, negatives and fractions give 0; big integers wrap.
        {R"({"kind":"tool_call_started","index":"7","custom":1,"caller":[1]})",
         ToolCallStarted{0, "", "", false, {}, {}}},
        {R"({"kind":"tool_arguments_delta","index":-1,"text":5})", ToolArgumentsDelta{0, ""}},
        {R"({"kind":"tool_arguments_delta","index":1.5})", ToolArgumentsDelta{0, ""}},
        {R"({"kind":"tool_arguments_delta","index":4294967297})", ToolArgumentsDelta{1, ""}},
        {R"({"kind":"usage","input_tokens":-1,"output_tokens":0,"reasoning_tokens":2.5})", Usage{unreported}},
        {R"({"kind":"failed"})",
         Failed{build_failure(records::FailureClass::provider_internal, "provider stream failed")}},
        {R"({"kind":"failed","text":""})",
         Failed{build_failure(records::FailureClass::provider_internal, "provider stream failed")}},
        // Null status and phase are no status and no phase; unknown members are ignored.
        {R"({"kind":"text_delta","text":"a","status":null,"phase":null,"extra":[1,2]})", TextDelta{"a"}},
        // A repeated member: the last one wins.
        {R"({"kind":"text_delta","text":"a","text":"b"})", TextDelta{"b"}},
    };
    // The JSON goes into the failure output because the rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(one(c.json), c.expected) << c.json;
}

// Pins the complete messages, so rewording one in the reader means changing its row here too.
TEST(FixtureEvents, ErrorTexts) {
    struct Case {
        std::string_view json;
        std::string_view expected;
    };
    // A kind that is absent, null or a number gives one and the same message, and so does an
    // item_type that is absent or a number. Kinds are matched with case, so "Text_Delta" is
    // unknown. Status and phase are validated even on a text delta, whose event has no place for
    // them. In the row with three bad members, status 2 is reported first, ahead of phase 1 and
    // the kind "nope".
    const Case cases[] = {
        {R"(["x"])", "event must be an object"},
        {R"([1])", "event must be an object"},
        {R"([[]])", "event must be an object"},
        {R"([{}])", "event requires kind"},
        {R"([{"kind":null}])", "event requires kind"},
        {R"([{"kind":3}])", "event requires kind"},
        {R"([{"kind":"text_delta","status":"done"}])", "unknown provider output item status: done"},
        {R"([{"kind":"text_delta","status":1}])", "provider output item status must be text"},
        {R"([{"kind":"text_delta","phase":"final"}])", "unknown provider message phase: final"},
        {R"([{"kind":"text_delta","phase":true}])", "provider message phase must be text"},
        // Status is checked before phase, and both before the kind.
        {R"([{"kind":"nope","phase":1,"status":2}])", "provider output item status must be text"},
        {R"([{"kind":"Text_Delta"}])", "unknown event kind: Text_Delta"},
        {R"([{"kind":"paused_turn"}])", "unknown event kind: paused_turn"},
        {R"([{"kind":"image"}])", "unknown event kind: image"},
        {R"([{"kind":"provider_text_delta","item_id":5}])", "provider text delta requires item_id"},
        {R"([{"kind":"provider_output_item_started"}])", "provider output item requires item_type"},
        {R"([{"kind":"provider_output_item_completed","item_type":1}])", "provider output item requires item_type"},
        {R"([{"kind":"provider_output_item_started","item_type":"custom_tool_call"}])",
         "unknown provider output item kind: custom_tool_call"},
        // The first failing element decides.
        {R"([{"kind":"text_delta"},{"kind":"x"},{"kind":"y"}])", "unknown event kind: x"},
    };
    for (const auto& c : cases) {
        auto events = read_fixture_events(c.json);
        // ASSERT ends the test here, because reading error() from a result that holds a value is
        // undefined.
        ASSERT_FALSE(events) << c.json;
        EXPECT_EQ(events.error(), c.expected) << c.json;
    }
}

TEST(FixtureEvents, TheTextMustBeOneArray) {
    // An empty array is a valid input with no events, and JSON whitespace may stand before, inside
    // and after it.
    for (std::string_view ok : {"[]", " \t\r\n[ ]\n "}) {
        auto events = read_fixture_events(ok);
        ASSERT_TRUE(events) << ok;
        EXPECT_TRUE(events->empty());
    }
    // The inputs are, in order: nothing at all, an object, an array followed by other text, an
    // unclosed array, and a string that merely contains an array.
    for (std::string_view bad : {"", "{}", "[] x", "[", "\"[]\""}) {
        auto events = read_fixture_events(bad);
        ASSERT_FALSE(events) << bad;
        // The prefix is fixed while the detail after it is left open, so a change in how the
        // parser words its errors does not break this test.
        EXPECT_TRUE(events.error().starts_with("invalid events: ")) << events.error();
        // The prefix is 16 characters long with its trailing space, so a longer text proves that
        // some detail follows.
        EXPECT_GT(events.error().size(), 16u) << bad;
    }
}

}  // namespace
