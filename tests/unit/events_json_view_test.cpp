// The events JSON view: member order and presence per kind, and the failure rule it applies.
#include <gtest/gtest.h>

#include <string>

#include "events/json_view.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "respond.hpp"

namespace cvn::events {
namespace {

// The event is compared as serialized text, so a changed member order fails just as a changed
// value does.
std::string view(const ProviderEvent& event) {
    return json::serialize_json_value(json::Value(write_event_json(event)));
}

TEST(EventsJsonView, MembersPerKind) {
    // Shows how absent and zero differ: the four main counters are written as null when absent,
    // while the cache creation count appears only when set, and here it is set to 0. The billed
    // unit is filled in to show that the view leaves it out.
    TokenUsage cache_zero;
    cache_zero.input_tokens = 5;
    cache_zero.cache_creation_input_tokens = 0;
    cache_zero.billed_units = records::BilledUnit{"k", "v", 3};
    // One filled-in call feeds two kinds, so the cases show what each leaves out. The tool call
    // view writes the namespace, caller, item id and status, while the server tool view stops
    // after raw_arguments. Neither writes a member for the true flag.
    CompletedToolCall full{"c",
                           "f",
                           "{}",
                           "ns",
                           json::Value(json::Object{{"type", json::Value("direct")}}),
                           "it",
                           true,
                           ProviderItemStatus::completed};
    records::Failure refusal = build_refusal_failure(records::RefusalReason::cbrn);
    records::Failure plain = build_failure(records::FailureClass::timeout, "late");
    // The detail is set so that the expected text of the failed event, which has no such member,
    // proves it stays out of the view.
    plain.provider_detail = "hidden";
    // The second list is absent and must be written as "refusal":null, whereas the token's empty
    // last list must be written as an empty array.
    records::ChatLogprobs logprobs{std::vector<records::TokenLogprob>{{"a", -1.5, std::vector<std::uint8_t>{97}, {}}},
                                   std::nullopt};

    // Each left side converts to ProviderEvent, and the right side is its whole expected text.
    // Optional members are omitted when unset: the first tool call has no "custom", "namespace" or
    // "caller", the second has all three. Both completed kinds give the same text, so the stop
    // sequence "STOP" cannot be recovered from the view. Logprobs are an exception to the
    // omission, since an absent value is written as null.
    const std::pair<ProviderEvent, const char*> cases[] = {
        {ToolCallStarted{0, "c", "f", false, {}, {}},
         R"({"kind":"tool_call_started","index":0,"call_id":"c","name":"f"})"},
        {ToolCallStarted{1, "c", "f", true, "ns", json::Value(1)},
         R"({"kind":"tool_call_started","index":1,"call_id":"c","name":"f","custom":true,"namespace":"ns","caller":1})"},
        {ToolCallCompleted{2, full},
         R"({"kind":"tool_call_completed","index":2,"call_id":"c","name":"f","raw_arguments":"{}","namespace":"ns","caller":{"type":"direct"},"item_id":"it","status":"completed"})"},
        {ServerToolUseCompleted{3, full},
         R"({"kind":"server_tool_use_completed","index":3,"call_id":"c","name":"f","raw_arguments":"{}"})"},
        {Usage{},
         R"({"kind":"usage","input_tokens":null,"output_tokens":null,"cached_input_tokens":null,"reasoning_tokens":null})"},
        {Usage{cache_zero},
         R"({"kind":"usage","input_tokens":5,"output_tokens":null,"cached_input_tokens":null,"reasoning_tokens":null,"cache_creation_input_tokens":0})"},
        {ProviderOutputItemStarted{4, ProviderItemKind::message, {}, {}, {}},
         R"({"kind":"provider_output_item_started","output_index":4,"item_type":"message"})"},
        {ProviderOutputItemCompleted{4, ProviderItemKind::message, "m", ProviderItemStatus::incomplete,
                                     MessagePhase::final_answer},
         R"({"kind":"provider_output_item_completed","output_index":4,"item_type":"message","item_id":"m","status":"incomplete","phase":"final_answer"})"},
        {Failed{refusal},
         R"({"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request: biological/chemical safety policy","refusal_reason":"cbrn"})"},
        {Failed{plain}, R"({"kind":"failed","failure_class":"timeout","safe_message":"late"})"},
        {Completed{}, R"({"kind":"completed"})"},
        {CompletedAtStopSequence{"STOP"}, R"({"kind":"completed"})"},
        {ChoiceLogprobsDelta{0, std::nullopt}, R"({"kind":"choice_logprobs_delta","choice_index":0,"logprobs":null})"},
        {ChoiceLogprobsDelta{1, logprobs},
         R"({"kind":"choice_logprobs_delta","choice_index":1,"logprobs":{"content":[{"token":"a","logprob":-1.5,"bytes":[97],"top_logprobs":[]}],"refusal":null}})"},
        {HostedToolItemProgress{1, "i", "web_search_call.searching", "{\"a\":1}"},
         R"({"kind":"hosted_tool_item_progress","output_index":1,"item_id":"i","event_type":"web_search_call.searching","payload":"{\"a\":1}"})"},
        {ReasoningContentDelta{"d", "t"}, R"({"kind":"reasoning_content_delta","route_sha256":"d","text":"t"})"},
        {GeminiThoughtPart{std::make_shared<const json::Value>(json::Object{{"thought", json::Value(true)}})},
         R"({"kind":"gemini_thought_part","part":{"thought":true}})"},
    };
    for (const auto& [event, expected] : cases) EXPECT_EQ(view(event), expected);
}

TEST(EventsJsonView, FailureRuleByDialect) {
    // Both dialects below get this same failure after output has begun, so the differing results
    // come from the stream state and not from the failure.
    records::Failure transport =
        build_failure(records::FailureClass::transport, "provider transport failed; retry the request");
    transport.failover_eligible = true;
    // For this dialect the failure becomes events: the reported usage comes first, then
    // "incomplete", and the nullopt result means no failure is left for the caller. The usage is
    // present but holds no counts, so its event is still written, with nulls.
    dialects::StreamState gemini(ProviderDialect::gemini_generate_content);
    gemini.output_begun = true;
    gemini.reported_usage = TokenUsage{};
    json::Array views;
    EXPECT_EQ(append_failure_events_json(gemini, views, transport), std::nullopt);
    EXPECT_EQ(
        json::serialize_json_value(json::Value(views)),
        R"([{"kind":"usage","input_tokens":null,"output_tokens":null,"cached_input_tokens":null,"reasoning_tokens":null},{"kind":"incomplete"}])");

    // Here the failure comes back to the caller unchanged and nothing is appended, so a caller has
    // to look at the result as well as at the array.
    dialects::StreamState compatible(ProviderDialect::openai_compatible);
    compatible.output_begun = true;
    json::Array untouched;
    EXPECT_EQ(append_failure_events_json(compatible, untouched, transport), transport);
    EXPECT_TRUE(untouched.empty());
}

}  // namespace
}  // namespace cvn::events
