/*
 * Drives a ResponsesEncoder with hand-built provider events and checks the server-sent-event
 * frames, state and errors that come back. The helpers at the top carry most of the traffic: one
 * opens an encoder, one feeds it an event and splits the resulting batch into parsed frames, and
 * one expects a refusal and returns its message. An encoder keeps state between calls (sequence
 * number, output positions, open items, usage), so the order of events within a test is part of
 * what is tested, and a terminal event ends that encoder's use. Later tests leave the stream and
 * check citation building, envelope building and the non-streaming completion, whose body must
 * equal the object in the streamed terminal frame.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encode.hpp"
#include "encode_responses.hpp"
#include "encode_responses/aggregate.hpp"
#include "encode_responses/close.hpp"
#include "encode_responses/envelope.hpp"
#include "encode_responses/output.hpp"
#include "encode_responses/route_reasoning.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "respond.hpp"

namespace cvn::encode_responses {
namespace {

using events::ProviderEvent;

// One encoded frame, split back into its event name and data object.
struct Frame {
    std::string event;
    json::Value data;
    // The data must be an object with a string "type"; the lookup result is dereferenced without a
    // check, so a frame that failed to parse in split cannot be asked for its type.
    [[nodiscard]] std::string type() const { return data.find("type")->as_string(); }
    [[nodiscard]] std::uint64_t sequence() const { return data.find("sequence_number")->as_u64(); }
};

// Checks the wire form of each frame while taking it apart: one "event: " line, one "data: " line
// and a blank line at the end. The checks are EXPECTs, so a malformed frame fails the test but the
// loop goes on and the result keeps one entry per frame.
std::vector<Frame> split(const FrameBatch& batch) {
    std::vector<Frame> out;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string_view text = batch[i];
        EXPECT_TRUE(text.starts_with("event: ")) << text;
        EXPECT_TRUE(text.ends_with("\n\n")) << text;
        // The first newline ends the event line. This holds only while event names contain no
        // newline, which HostedProgressEventTypeMustBeAToken covers for names that come from the
        // provider.
        const std::size_t newline = text.find('\n');
        const std::string_view data = text.substr(newline + 1);
        EXPECT_TRUE(data.starts_with("data: ")) << text;
        // Drops the 6 bytes of "data: " in front and the 2 newlines at the end, 8 in total. For
        // "data: {}\n\n", which is 10 bytes, this takes 2 bytes from offset 6 and leaves "{}".
        auto parsed = json::parse_json_value(data.substr(6, data.size() - 8));
        EXPECT_TRUE(parsed) << text;
        // "event: " is 7 bytes long, so for "event: ev\n" the newline is at 9 and the name is the
        // 2 bytes from offset 7. A payload that did not parse becomes a default value.
        out.push_back({std::string(text.substr(7, newline - 7)), parsed ? std::move(*parsed) : json::Value()});
    }
    return out;
}

// Keeps the frame order, so comparing the result with a list checks the sequence of events as well
// as their presence.
std::vector<std::string> types(const std::vector<Frame>& frames) {
    std::vector<std::string> out;
    for (const Frame& f : frames) out.push_back(f.type());
    return out;
}

// Comparing serialized text also pins the order of the keys and the exact set of fields, which a
// lookup by name would not notice.
std::string text_of(const json::Value& v) { return json::serialize_json_value(v); }

// ReasoningTextDelta events write nothing unless this switch is on, and a default envelope has it
// off.
ResponsesEnvelope visible_envelope() {
    ResponsesEnvelope envelope;
    envelope.reasoning_visible = true;
    return envelope;
}

// An encoder that has been started, with its opening frames dropped.
ResponsesEncoder started(ResponsesEnvelope envelope = {}) {
    // The request id and creation time are fixed, so ids derived from them can be recomputed in a
    // test. The two opening frames use sequence numbers 0 and 1, so the next frame from this
    // encoder is numbered 2.
    ResponsesEncoder encoder = new_responses_encoder("req-1", "gpt-test", 1700000000, std::move(envelope));
    EXPECT_TRUE(start_responses_stream(encoder));
    return encoder;
}

// Feeds one event that is expected to succeed. On an error it records the failure with the
// encoder's message and returns no frames. The frames are split out of the batch at once, because
// tests keep them while they go on encoding with the same encoder.
std::vector<Frame> encode(ResponsesEncoder& encoder, const ProviderEvent& event) {
    auto frames = encode_responses_event(encoder, event);
    EXPECT_TRUE(frames) << (frames ? "" : frames.error().message);
    return frames ? split(**frames) : std::vector<Frame>{};
}

// Feeds one event that is expected to be refused. Encoder refusals share status 502, the code and
// the error type, so the message is what tells them apart. If the call succeeds, the empty string
// returned makes the caller's comparison fail too. The encoder stays usable, and several tests
// continue with it after a refusal.
std::string error_of(ResponsesEncoder& encoder, const ProviderEvent& event) {
    auto frames = encode_responses_event(encoder, event);
    EXPECT_FALSE(frames);
    if (frames) return {};
    EXPECT_EQ(frames.error().status_code, 502);
    EXPECT_EQ(frames.error().code, "invalid_provider_stream");
    EXPECT_EQ(frames.error().error_type, "api_error");
    return frames.error().message;
}

// The message given here ends up unchanged in the error object of the response.failed frame, even
// when it is empty.
ProviderEvent failed(std::string message) {
    return events::Failed{build_failure(records::FailureClass::provider_internal, std::move(message))};
}

// Leaves the item id unset and does not mark the call as custom. The name is fixed, so a matching
// completion has to say "lookup" as well.
ProviderEvent tool_start(std::uint32_t index, std::string call_id) {
    events::ToolCallStarted start;
    start.index = index;
    start.call_id = std::move(call_id);
    start.name = "lookup";
    return start;
}

// A missing id is accepted for a function call but refused for a message or a reasoning item.
// Phase and status stay unset here, and tests that need them set them on the result.
events::ProviderOutputItemStarted item_started(events::ProviderItemKind kind, std::uint32_t index,
                                               std::optional<std::string> id) {
    events::ProviderOutputItemStarted start;
    start.output_index = index;
    start.item_type = kind;
    start.item_id = std::move(id);
    return start;
}

// ---------------------------------------------------------------------------------------------
// Frames and lifecycle

TEST(ResponsesEncoderFrames, OpeningFramesAreExactAndNumberedFromZero) {
    ResponsesEncoder encoder = new_responses_encoder("req-1", "m", 7, {});
    auto frames = start_responses_stream(encoder);
    ASSERT_TRUE(frames);
    ASSERT_EQ((*frames)->size(), 2u);
    // The response id depends only on the prefix and the request id, so the test can derive it
    // instead of hard-coding it.
    const std::string id = encode::derive_prefixed_id("resp", "req-1");
    // Both opening frames embed this same object; they differ only in event name, type and
    // sequence number. Fields without a value are written as null or as an empty array rather than
    // left out.
    const std::string object =
        R"({"id":")" + id +
        R"(","object":"response","created_at":7,"completed_at":null,"status":"in_progress",)"
        R"("error":null,"incomplete_details":null,"instructions":null,"metadata":null,"model":"m",)"
        R"("output":[],"parallel_tool_calls":true,"temperature":null,"top_p":null,)"
        R"("reasoning":{"effort":null,"summary":null},"tool_choice":"auto","tools":[],)"
        R"("max_output_tokens":null,"previous_response_id":null,"usage":null})";
    EXPECT_EQ((**frames)[0],
              "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,"
              "\"response\":" +
                  object + "}\n\n");
    EXPECT_EQ((**frames)[1],
              "event: response.in_progress\ndata: {\"type\":\"response.in_progress\","
              "\"sequence_number\":1,\"response\":" +
                  object + "}\n\n");
    // The batch's bytes are the frames joined end to end with nothing between them, so they can be
    // sent in one write.
    EXPECT_EQ((*frames)->bytes(), std::string((**frames)[0]) + std::string((**frames)[1]));
}

TEST(ResponsesEncoderFrames, GenericWriterReplacesTypeAndSequenceInPlace) {
    ResponsesEncoder encoder = new_responses_encoder("r", "m", 0, {});
    // Starts at 5 to show that numbering follows the encoder's field. The first write uses up 5
    // although its fields replace the visible number with "x", the second is numbered 6, and the
    // counter ends at 7.
    encoder.sequence_number = 5;
    // The fields put "type" and "sequence_number" in the middle and in reverse order. Their values
    // replace the writer's own, but the two keys stay at the front in the writer's order, followed
    // by a and b as given.
    auto fields = json::parse_json_value(R"({"a":1,"sequence_number":"x","type":"t","b":2})");
    ASSERT_TRUE(fields);
    write_responses_sse_event(encoder, "ev", *fields);
    // A value that is not an object adds no fields, so this frame holds just the type, taken from
    // the event name, and the number.
    write_responses_sse_event(encoder, "ev2", json::Value(3));
    EXPECT_EQ(encoder.frames[0], "event: ev\ndata: {\"type\":\"t\",\"sequence_number\":\"x\",\"a\":1,\"b\":2}\n\n");
    EXPECT_EQ(encoder.frames[1], "event: ev2\ndata: {\"type\":\"ev2\",\"sequence_number\":6}\n\n");
    EXPECT_EQ(encoder.sequence_number, 7u);
}

TEST(ResponsesEncoderLifecycle, StartOnceAndEventsOnlyBetweenStartAndTerminal) {
    ResponsesEncoder fresh = new_responses_encoder("r", "m", 0, {});
    // The order check comes before the kind: an image before the start names the start.
    EXPECT_EQ(error_of(fresh, events::Image{"data:"}), "Responses stream must be started before provider events.");
    ResponsesEncoder encoder = started();
    auto again = start_responses_stream(encoder);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Responses stream was started more than once.");

    // These five kinds end a stream. Each gets its own encoder below, since one encoder accepts a
    // single terminal.
    const std::vector<ProviderEvent> terminals = {events::Completed{}, events::Incomplete{},
                                                  events::CompletedAtStopSequence{"STOP"}, events::PausedTurn{},
                                                  failed("x")};
    for (const ProviderEvent& terminal : terminals) {
        ResponsesEncoder e = started();
        ASSERT_FALSE(encode(e, terminal).empty());
        EXPECT_TRUE(e.terminated);
        // Even a usage report is refused once the stream has ended, and so is a repeat of the same
        // terminal.
        EXPECT_EQ(error_of(e, events::Usage{}), "Responses stream received an event after its terminal.");
        EXPECT_EQ(error_of(e, terminal), "Responses stream received an event after its terminal.");
    }
}

TEST(ResponsesEncoderLifecycle, TerminalKindsMapToTheirEvents) {
    struct Case {
        ProviderEvent event;
        const char* type;
        const char* status;
    };
    // A stop sequence and a paused turn both read as completed to the client. The stop text used
    // here is the same two newlines that end a frame, and the output must still be one well-formed
    // frame.
    const Case cases[] = {
        {events::Completed{}, "response.completed", "completed"},
        {events::CompletedAtStopSequence{"\n\n"}, "response.completed", "completed"},
        {events::PausedTurn{}, "response.completed", "completed"},
        {events::Incomplete{}, "response.incomplete", "incomplete"},
        {failed(""), "response.failed", "failed"},
    };
    for (const Case& c : cases) {
        ResponsesEncoder e = started();
        const auto frames = encode(e, c.event);
        // Nothing was opened before the terminal, so there are no closing frames ahead of it.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type(), c.type);
        EXPECT_EQ(frames[0].event, c.type);
        const json::Value& response = *frames[0].data.find("response");
        EXPECT_EQ(response.find("status")->as_string(), c.status);
    }
    // An empty safe message is kept, not replaced by the default sentence.
    ResponsesEncoder e = started();
    const auto frames = encode(e, failed(""));
    EXPECT_EQ(text_of(*frames[0].data.find("response")->find("error")), R"({"code":"server_error","message":""})");
}

TEST(ResponsesEncoderLifecycle, RefusedKindsAndSilentKinds) {
    // These kinds have no form in a Responses stream, so they fail the call instead of being
    // dropped. The four server tool events share one message.
    const std::pair<ProviderEvent, const char*> refused[] = {
        {events::Image{"data:image/png;base64,AA=="},
         "Generated image output requires Chat Completions or the Images API."},
        {events::ChoiceLogprobsDelta{}, "Chat token probabilities cannot be projected on this surface."},
        {events::ServerToolUseStarted{}, "Responses cannot represent a provider server tool."},
        {events::ServerToolArgumentsDelta{}, "Responses cannot represent a provider server tool."},
        {events::ServerToolUseCompleted{}, "Responses cannot represent a provider server tool."},
        {events::ServerToolResult{}, "Responses cannot represent a provider server tool."},
    };
    for (const auto& [event, message] : refused) {
        ResponsesEncoder e = started();
        EXPECT_EQ(error_of(e, event), message);
    }
    // These kinds are accepted but leave no trace in the output, in contrast to the refused ones
    // above.
    const ProviderEvent silent[] = {events::GeminiThoughtPart{},      events::ThinkingSignature{0, "sig"},
                                    events::RedactedThinking{0, "x"}, events::TextBlockStarted{},
                                    events::CitationDelta{0, "{}"},   events::SafeguardResults{}};
    for (const ProviderEvent& event : silent) {
        ResponsesEncoder e = started();
        EXPECT_TRUE(encode(e, event).empty());
        EXPECT_TRUE(e.output_order.empty());
        // Still 2, the number after the two opening frames: a silent event uses up no sequence
        // number, so the client sees no gap.
        EXPECT_EQ(e.sequence_number, 2u);
    }
}

TEST(ResponsesEncoderLifecycle, FailedCallKeepsItsSequenceNumbersUsed) {
    ResponsesEncoder e = started();
    // The message opens (a frame is written), then the records are refused as too large.
    events::ProviderResponsesLogprobs records;
    // No message exists at index 4 yet, so these records first open one. That is why a frame is
    // written before the size check fails.
    records.output_index = 4;
    records.item_id = "m4";
    records.phase = "delta";
    // Serialized, this string has two quotes more than its 1,048,576 characters, which puts it
    // just over the limit.
    records.records = json::Value(std::string(1'048'576, 'x'));
    EXPECT_EQ(error_of(e, records), "Responses probability records exceed the size limit.");
    // The opening frames took 0 and 1, and the item-added frame took 2 before the call failed.
    // That frame is not returned, yet its number is not given out again, so the delivered stream
    // goes from 1 to 3.
    EXPECT_EQ(e.sequence_number, 3u);
    const auto frames = encode(e, events::ProviderTextDelta{4, "m4", "hi"});
    // The message stays open: only the part and the delta follow, numbered after the lost frame.
    EXPECT_EQ(types(frames), (std::vector<std::string>{"response.content_part.added", "response.output_text.delta"}));
    EXPECT_EQ(frames[0].sequence(), 3u);
}

// A report counts as complete when it has both input and output tokens. The partial one, with 99
// input tokens, leaves 10 and 5 in place. The second complete one replaces the whole record, so
// the cached count of 3 from the first does not survive: it is written as 0 and listed as
// unreported. The total is 1 + 2 = 3.
TEST(ResponsesEncoderLifecycle, UsageIsReplacedWholeOnlyByCompleteReports) {
    ResponsesEncoder e = started();
    events::TokenUsage first;
    first.input_tokens = 10;
    first.output_tokens = 5;
    first.cached_input_tokens = 3;
    events::TokenUsage partial;
    partial.input_tokens = 99;
    events::TokenUsage second;
    second.input_tokens = 1;
    second.output_tokens = 2;
    encode(e, events::Usage{first});
    encode(e, events::Usage{partial});
    EXPECT_EQ(e.usage, first);
    encode(e, events::Usage{second});
    EXPECT_EQ(e.usage, second);
    const auto frames = encode(e, events::Completed{});
    EXPECT_EQ(text_of(*frames.back().data.find("response")->find("usage")),
              R"({"input_tokens":1,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},)"
              R"("output_tokens":2,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":3,)"
              R"("unreported_token_details":["cached_tokens","cache_write_tokens","reasoning_tokens"]})");
}

// ---------------------------------------------------------------------------------------------
// Items

TEST(ResponsesEncoderItems, PositionsFollowRegistrationNotProviderIndexes) {
    ResponsesEncoder e = started();
    // Announcing a function call writes no frame, because its call id and name are not known yet,
    // but it reserves output position 0.
    EXPECT_TRUE(encode(e, item_started(events::ProviderItemKind::function_call, 9, std::nullopt)).empty());
    encode(e, events::ProviderTextDelta{7, "a", "x"});
    encode(e, events::ProviderTextDelta{3, "b", "y"});
    encode(e, events::HostedToolItemStarted{5, "", "", R"({"id":"h5","type":"file_search_call"})"});
    // Provider index 7 arrived before 3, so it gets position 1 and index 3 gets position 2. The
    // hosted item, registered last, gets 3. The provider's index serves as a lookup key and is not
    // what the client sees.
    EXPECT_EQ(e.message_items.at(MessageKey::provider(7)).position, 1u);
    EXPECT_EQ(e.message_items.at(MessageKey::provider(3)).position, 2u);
    EXPECT_EQ(e.hosted_tool_items.at(5).position, 3u);
    // The announced call takes the position its start reserved.
    const auto frames = encode(e, tool_start(9, "c"));
    EXPECT_EQ(frames[0].data.find("output_index")->as_u64(), 0u);
    // An index is bound to the first item id seen with it; further text under another id is
    // refused rather than added to the open message.
    EXPECT_EQ(error_of(e, events::ProviderTextDelta{7, "other", "z"}),
              "Responses message item changed provider identity.");
}

TEST(ResponsesEncoderItems, ToolCallCompletionMustRepeatTheStream) {
    // Builds a fresh encoder with one open call whose two argument pieces join to {"q":1}. Each
    // case needs its own, because an accepted completion closes the call.
    auto prepared = [] {
        ResponsesEncoder e = started();
        encode(e, tool_start(0, "call_1"));
        encode(e, events::ToolArgumentsDelta{0, "{\"q\":"});
        encode(e, events::ToolArgumentsDelta{0, "1}"});
        return e;
    };
    // Matches the prepared stream exactly. The last three values are the item id, the custom flag
    // and the status. The cases below copy this call and change one field each.
    events::CompletedToolCall good{"call_1", "lookup", "{\"q\":1}", {}, {}, {}, false, {}};
    struct Case {
        const char* name;
        events::CompletedToolCall call;
        const char* error;  // nullptr: accepted
    };
    std::vector<Case> cases;
    cases.push_back({"same", good, nullptr});
    auto bytes = good;
    bytes.raw_arguments = "{\"q\":2}";
    cases.push_back({"arguments", bytes, "Responses tool completion changed streamed identity or bytes."});
    auto name = good;
    name.name = "other";
    cases.push_back({"name", name, "Responses tool completion changed streamed identity or bytes."});
    auto ns = good;
    ns.namespace_ = "ns";
    cases.push_back({"namespace", ns, "Responses tool completion changed streamed identity or bytes."});
    auto caller = good;
    caller.caller = json::Value(json::Object{});
    cases.push_back({"caller", caller, "Responses tool completion changed streamed identity or bytes."});
    auto custom = good;
    custom.custom = true;
    cases.push_back({"custom", custom, "Responses tool completion changed streamed identity or bytes."});
    // A gateway-made "fc" item is not compared by item id.
    auto item_id = good;
    item_id.item_id = "fc_other";
    cases.push_back({"item id without registry", item_id, nullptr});
    for (const Case& c : cases) {
        ResponsesEncoder e = prepared();
        if (c.error) {
            EXPECT_EQ(error_of(e, events::ToolCallCompleted{0, c.call}), c.error) << c.name;
            // A refused completion leaves the call open rather than half closed.
            EXPECT_FALSE(e.tool_calls.at(0).completed) << c.name;
        } else {
            const auto frames = encode(e, events::ToolCallCompleted{0, c.call});
            EXPECT_EQ(types(frames),
                      (std::vector<std::string>{"response.function_call_arguments.done", "response.output_item.done"}))
                << c.name;
        }
    }
    // After the good completion, index 0 is used up: more arguments and a second start are both
    // refused, each with its own message. Index 1 was never started, so its delta gets a third
    // message.
    ResponsesEncoder e = prepared();
    encode(e, events::ToolCallCompleted{0, good});
    EXPECT_EQ(error_of(e, events::ToolArgumentsDelta{0, "x"}), "Responses tool event arrived after item completion.");
    EXPECT_EQ(error_of(e, tool_start(0, "call_1")), "A Responses tool-call index was started twice.");
    EXPECT_EQ(error_of(e, events::ToolArgumentsDelta{1, "x"}), "Responses tool event arrived before tool-call start.");
}

TEST(ResponsesEncoderItems, ProviderToolCallStatusAndCustomKind) {
    ResponsesEncoder e = started();
    auto start = item_started(events::ProviderItemKind::custom_tool_call, 2, "ct_1");
    // The status announced here is carried into the item's first frame, although the input is
    // still empty, and the completion may not contradict it.
    start.status = events::ProviderItemStatus::completed;
    encode(e, start);
    // The start event does not say custom; the announced kind decides.
    const auto frames = encode(e, tool_start(2, "c2"));
    EXPECT_EQ(
        text_of(*frames[0].data.find("item")),
        R"({"id":"ct_1","type":"custom_tool_call","call_id":"c2","name":"lookup","input":"","status":"completed"})");
    EXPECT_EQ(encode(e, events::ToolArgumentsDelta{2, "x"})[0].type(), "response.custom_tool_call_input.delta");
    // Agrees with the stream in everything but the status, so the status check is what refuses it.
    events::CompletedToolCall call{"c2", "lookup", "x", {}, {}, "ct_1", true, events::ProviderItemStatus::incomplete};
    EXPECT_EQ(error_of(e, events::ToolCallCompleted{2, call}), "Responses tool completion changed provider status.");
    // Now both the id and the status differ, and the identity error is reported, so identity is
    // checked before status. For an item the provider announced, the item id is compared, unlike
    // for a gateway-made one.
    call.item_id = "ct_2";
    EXPECT_EQ(error_of(e, events::ToolCallCompleted{2, call}),
              "Responses tool completion changed streamed identity or bytes.");
    EXPECT_EQ(error_of(e, tool_start(2, "c2")), "A Responses tool-call index was started twice.");

    // An index announced as a message stays a message; a tool call cannot take it over.
    ResponsesEncoder m = started();
    encode(m, item_started(events::ProviderItemKind::message, 1, "msg_1"));
    EXPECT_EQ(error_of(m, tool_start(1, "c")), "Responses tool call reused a non-tool provider output item.");
}

// A provider start for an index that content events already opened would open a second item
// under the same key; it is refused.
TEST(ResponsesEncoderItems, ProviderStartAfterContentIsStartedTwice) {
    struct Case {
        const char* name;
        ProviderEvent content;
        ProviderEvent start;
    };
    // Each content event opens an item by itself, without a provider start. The start that follows
    // has the same index and the matching kind, so only its lateness can be the reason for the
    // refusal.
    const Case cases[] = {
        {"message", events::ProviderTextDelta{3, "m3", "hi"}, item_started(events::ProviderItemKind::message, 3, "m3")},
        {"refusal", events::ProviderRefusalDelta{3, "m3", "no"},
         item_started(events::ProviderItemKind::message, 3, "m3")},
        {"annotation", events::ProviderTextAnnotation{3, "m3", "{}"},
         item_started(events::ProviderItemKind::message, 3, "m3")},
        {"summary", events::ReasoningSummaryDelta{3, 0, "rs3", "t"},
         item_started(events::ProviderItemKind::reasoning, 3, "rs3")},
        {"encrypted", events::EncryptedReasoning{3, "rs3", "enc"},
         item_started(events::ProviderItemKind::reasoning, 3, "rs3")},
        {"tool call", tool_start(3, "c3"), item_started(events::ProviderItemKind::function_call, 3, std::nullopt)},
    };
    for (const Case& c : cases) {
        ResponsesEncoder e = started();
        encode(e, c.content);
        // The size is taken before the refused start to show that the refusal reserves no second
        // output position and leaves no entry in the provider registry.
        const std::size_t order = e.output_order.size();
        EXPECT_EQ(error_of(e, c.start), "Responses provider output-item index was started twice.") << c.name;
        EXPECT_EQ(e.output_order.size(), order) << c.name;
        EXPECT_FALSE(e.provider_items.contains(3)) << c.name;
    }
    // Probability records leave an inferred entry, which one start may confirm.
    ResponsesEncoder e = started();
    // Records open the message without counting as its start. The start that follows writes no
    // frame but adds its phase to the message already there, and a second one is refused like any
    // repeated start.
    encode(e, events::ProviderResponsesLogprobs{3, "m3", 0, "text_done", json::Array{}});
    auto start = item_started(events::ProviderItemKind::message, 3, "m3");
    start.phase = events::MessagePhase::final_answer;
    EXPECT_TRUE(encode(e, start).empty());
    EXPECT_EQ(e.message_items.at(MessageKey::provider(3)).phase, events::MessagePhase::final_answer);
    EXPECT_EQ(error_of(e, start), "Responses provider output-item index was started twice.");
}

TEST(ResponsesEncoderItems, ProviderItemChecks) {
    using K = events::ProviderItemKind;
    // The events in "before" must succeed, and the last event must then be refused with the given
    // message.
    struct Case {
        const char* name;
        std::vector<ProviderEvent> before;
        ProviderEvent event;
        const char* error;
    };
    // Sets a phase on either of the two provider item events and returns other kinds unchanged.
    auto phased = [](ProviderEvent event) {
        if (auto* s = event.get_if<events::ProviderOutputItemStarted>()) s->phase = events::MessagePhase::commentary;
        if (auto* c = event.get_if<events::ProviderOutputItemCompleted>()) c->phase = events::MessagePhase::commentary;
        return event;
    };
    auto completed = [](K kind, std::uint32_t index, std::optional<std::string> id) {
        events::ProviderOutputItemCompleted c;
        c.output_index = index;
        c.item_type = kind;
        c.item_id = std::move(id);
        return ProviderEvent(c);
    };
    // Each row breaks one rule at output index 0. A message or reasoning item can be completed
    // without any content, which several rows use to get a closed item. TextDelta and RefusalDelta
    // carry no provider index, so those rows exercise the gateway's own message, while the
    // Provider variants exercise an indexed one. For probability records the third value is the
    // content index, where anything above 0 counts as multipart.
    const Case cases[] = {
        {"message without id",
         {},
         item_started(K::message, 0, std::nullopt),
         "Responses provider output item omitted its required item ID."},
        {"reasoning without id",
         {},
         item_started(K::reasoning, 0, std::nullopt),
         "Responses provider output item omitted its required item ID."},
        {"phase on a call",
         {},
         phased(item_started(K::function_call, 0, std::nullopt)),
         "Responses provider attached a message phase to a non-message item."},
        {"completion without start",
         {},
         completed(K::message, 0, "m"),
         "Responses output item completed before its start."},
        {"completion of another kind",
         {item_started(K::message, 0, "m")},
         completed(K::reasoning, 0, "m"),
         "Responses output item changed provider identity at completion."},
        {"completion with another id",
         {item_started(K::message, 0, "m")},
         completed(K::message, 0, "n"),
         "Responses output item changed provider identity at completion."},
        {"completed twice",
         {item_started(K::message, 0, "m"), completed(K::message, 0, "m")},
         completed(K::message, 0, "m"),
         "Responses message item completed twice."},
        {"reasoning completed twice",
         {item_started(K::reasoning, 0, "r"), completed(K::reasoning, 0, "r")},
         completed(K::reasoning, 0, "r"),
         "Responses reasoning item completed twice."},
        {"encrypted after completion",
         {item_started(K::reasoning, 0, "r"), completed(K::reasoning, 0, "r")},
         events::EncryptedReasoning{0, "r", "e"},
         "Responses encrypted reasoning arrived after item completion."},
        {"annotation not JSON",
         {},
         events::ProviderTextAnnotation{0, "m", "{"},
         "Responses text annotation is not valid JSON."},
        {"annotation on refusal",
         {events::ProviderRefusalDelta{0, "m", "no"}},
         events::ProviderTextAnnotation{0, "m", "1"},
         "Responses annotation cannot attach to a refusal part."},
        {"text after completion",
         {item_started(K::message, 0, "m"), completed(K::message, 0, "m")},
         events::ProviderTextDelta{0, "m", "x"},
         "Responses content arrived after message completion."},
        {"refusal after text",
         {events::TextDelta{"a"}},
         events::RefusalDelta{"b"},
         "Responses output cannot mix text and refusal deltas."},
        {"text after refusal",
         {events::RefusalDelta{"a"}},
         events::TextDelta{"b"},
         "Responses output cannot mix text and refusal deltas."},
        {"records then refusal",
         {events::ProviderResponsesLogprobs{0, "m", 0, "terminal", json::Array{}}},
         events::ProviderRefusalDelta{0, "m", "x"},
         "Responses output cannot mix text and refusal deltas."},
        {"multipart records",
         {},
         events::ProviderResponsesLogprobs{0, "m", 1, "delta", json::Array{}},
         "Responses probability records for multipart content are unsupported."},
        {"records after completion",
         {item_started(K::message, 0, "m"), completed(K::message, 0, "m")},
         events::ProviderResponsesLogprobs{0, "m", 0, "text_done", json::Array{}},
         "Responses probabilities arrived after item completion"},
        {"reasoning id changed",
         {events::ReasoningSummaryDelta{0, 0, "r", "a"}},
         events::ReasoningSummaryDelta{0, 1, "s", "b"},
         "Responses reasoning item changed provider identity."},
    };
    for (const Case& c : cases) {
        ResponsesEncoder e = started();
        for (const ProviderEvent& event : c.before) encode(e, event);
        EXPECT_EQ(error_of(e, c.event), c.error) << c.name;
    }
}

TEST(ResponsesEncoderItems, ProbabilityOutputLimitIsCumulative) {
    ResponsesEncoder e = started();
    // A JSON string of exactly 1,048,576 bytes, quotes included, is accepted once.
    const json::Value big(std::string(1'048'574, 'x'));
    // The limit is inclusive, and this single record set uses it up completely.
    encode(e, events::ProviderResponsesLogprobs{0, "m", 0, "text_done", big});
    EXPECT_EQ(e.message_items.at(MessageKey::provider(0)).probability_bytes, 1'048'576u);
    // The sum over the item counts, not the size of one record set. Even an empty array serializes
    // to the 2 bytes "[]", which takes the total from 1,048,576 to 1,048,578.
    EXPECT_EQ(error_of(e, events::ProviderResponsesLogprobs{0, "m", 0, "item_done", json::Array{}}),
              "Responses probability output exceeds the size limit.");
}

// Records wait under their stage key for the event that carries them.
TEST(ResponsesEncoderItems, ProbabilityRecordsTravelToTheirEvents) {
    ResponsesEncoder e = started();
    // The number serves as a marker, so the checks below can tell which stage's records reached
    // which frame.
    auto records = [](std::string_view phase, int n) {
        return events::ProviderResponsesLogprobs{2, "m", 0, std::string(phase), json::Array{json::Value(n)}};
    };
    // Records for the delta stage do not wait. They open the item and its text part and go out at
    // once on a delta with empty text.
    const auto first = encode(e, records("delta", 1));
    EXPECT_EQ(types(first), (std::vector<std::string>{"response.output_item.added", "response.content_part.added",
                                                      "response.output_text.delta"}));
    EXPECT_EQ(first[2].data.find("delta")->as_string(), "");
    EXPECT_EQ(text_of(*first[2].data.find("logprobs")), "[1]");
    // From here on the message is open, and records for later stages are stored without writing a
    // frame.
    EXPECT_TRUE(encode(e, records("text_done", 2)).empty());
    encode(e, records("content_part_done", 3));
    encode(e, records("item_done", 4));
    encode(e, events::ProviderTextDelta{2, "m", "hi"});
    encode(e, events::ProviderTextAnnotation{2, "m", R"({"type":"file_citation","index":0})"});
    // Annotations are numbered per message from 0, so the second one gets index 1.
    const auto second = encode(e, events::ProviderTextAnnotation{2, "m", R"({"type":"file_citation","index":1})"});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].data.find("annotation_index")->as_u64(), 1u);
    const auto closed =
        encode(e, events::ProviderOutputItemCompleted{2, events::ProviderItemKind::message, "m", {}, {}});
    // Closing the message hands out the stored records: stage text_done goes to the text event,
    // content_part_done to the part and item_done to the item.
    ASSERT_EQ(types(closed), (std::vector<std::string>{"response.output_text.done", "response.content_part.done",
                                                       "response.output_item.done"}));
    EXPECT_EQ(text_of(*closed[0].data.find("logprobs")), "[2]");
    EXPECT_EQ(text_of(*closed[1].data.find("part")->find("logprobs")), "[3]");
    EXPECT_EQ(text_of(*closed[2].data.find("item")->find("content")->as_array()[0].find("logprobs")), "[4]");
    // The text event has already been sent, so records for it have nowhere to go. Records for the
    // terminal stage are still accepted, because the response object that carries them is yet to
    // be written.
    EXPECT_EQ(error_of(e, records("text_done", 5)), "Responses probabilities arrived after item completion");
    EXPECT_TRUE(encode(e, records("terminal", 6)).empty());
    const auto end = encode(e, events::Completed{});
    const json::Value& item = end.back().data.find("response")->find("output")->as_array()[0];
    // The same item now shows the terminal records, [6], where its own done frame showed [4]. The
    // two places are filled from different stages.
    EXPECT_EQ(text_of(*item.find("content")->as_array()[0].find("logprobs")), "[6]");
    EXPECT_EQ(item.find("content")->as_array()[0].find("annotations")->as_array().size(), 2u);

    // Records open the text part of a message that streamed a refusal: the refusal is part 1.
    ResponsesEncoder both = started();
    // This order works although the reverse is refused: records after a refusal add an empty text
    // part, while a refusal after records counts as mixing. The text part closes first as part 0.
    encode(both, events::ProviderRefusalDelta{0, "r", "no"});
    encode(both, events::ProviderResponsesLogprobs{0, "r", 0, "terminal", json::Array{}});
    const auto both_closed = encode(both, events::Completed{});
    EXPECT_EQ(types(both_closed), (std::vector<std::string>{"response.output_text.done", "response.content_part.done",
                                                            "response.refusal.done", "response.content_part.done",
                                                            "response.output_item.done", "response.completed"}));
    EXPECT_EQ(both_closed[2].data.find("content_index")->as_u64(), 1u);
    // The text event writes an empty array when no records were stored for it, whereas the part
    // leaves the field out.
    EXPECT_EQ(text_of(*both_closed[0].data.find("logprobs")), "[]");
    EXPECT_EQ(both_closed[1].data.find("part")->find("logprobs"), nullptr);
}

TEST(ResponsesEncoderItems, HostedProgressEventTypeMustBeAToken) {
    const std::string long_name(129, 'a');
    // The name is copied into the "event: " line, so it must not be able to end that line. The
    // entry with a newline would otherwise start a data line of its own. Letters, digits, dot,
    // hyphen and underscore pass, 128 characters is the longest accepted length, and the empty
    // name and non-ASCII bytes are refused.
    const std::pair<std::string, bool> names[] = {
        {"response.file_search_call.searching", true},
        {std::string(128, 'a'), true},
        {"a-b_c.D9", true},
        {"", false},
        {long_name, false},
        {"response.x\ndata: {}", false},
        {"has space", false},
        {"quote\"", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& [name, ok] : names) {
        ResponsesEncoder e = started();
        encode(e, events::HostedToolItemStarted{1, "", "", R"({"id":"h"})"});
        const events::HostedToolItemProgress progress{1, "h", name, R"({"a":1})"};
        if (ok) {
            const auto frames = encode(e, progress);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].event, name);
        } else {
            EXPECT_EQ(error_of(e, progress), "Responses hosted tool event type is not a valid event name.") << name;
        }
    }
}

TEST(ResponsesEncoderItems, HostedItemChecks) {
    struct Case {
        const char* name;
        std::vector<ProviderEvent> before;
        ProviderEvent event;
        const char* error;
    };
    // The events below leave their own id and type empty, so the id the encoder checks comes from
    // this JSON text.
    const std::string item = R"({"id":"h","type":"code_interpreter_call"})";
    // Two kinds of rule are mixed here: the payload must be one complete JSON value of the right
    // shape, and the events must come as start, progress, completion. A bare array is valid JSON,
    // so it fails for its missing id or for not being an object, not for its syntax.
    const Case cases[] = {
        {"started twice",
         {events::HostedToolItemStarted{1, "", "", item}},
         events::HostedToolItemStarted{1, "", "", item},
         "Responses hosted tool item was started twice."},
        {"not JSON",
         {},
         events::HostedToolItemStarted{1, "", "", "{"},
         "Responses hosted tool item is not valid JSON."},
        {"trailing bytes",
         {},
         events::HostedToolItemStarted{1, "", "", "{\"id\":\"h\"} x"},
         "Responses hosted tool item is not valid JSON."},
        {"numeric id",
         {},
         events::HostedToolItemStarted{1, "", "", R"({"id":1})"},
         "Responses hosted tool item omitted its item ID."},
        {"not an object",
         {},
         events::HostedToolItemStarted{1, "", "", "[]"},
         "Responses hosted tool item omitted its item ID."},
        {"progress first",
         {},
         events::HostedToolItemProgress{1, "", "e", "{}"},
         "Responses hosted tool event arrived before its item."},
        {"progress payload",
         {events::HostedToolItemStarted{1, "", "", item}},
         events::HostedToolItemProgress{1, "", "e", "[]"},
         "Responses hosted tool progress payload is not a JSON object."},
        {"progress after done",
         {events::HostedToolItemStarted{1, "", "", item}, events::HostedToolItemCompleted{1, "", "", item}},
         events::HostedToolItemProgress{1, "", "e", "{}"},
         "Responses hosted tool event arrived after item completion."},
        // The JSON check comes first, also without a start.
        {"completion not JSON",
         {},
         events::HostedToolItemCompleted{1, "", "", "nope"},
         "Responses hosted tool item is not valid JSON."},
        {"completion first",
         {},
         events::HostedToolItemCompleted{1, "", "", item},
         "Responses hosted tool item completed before its start."},
        {"completed twice",
         {events::HostedToolItemStarted{1, "", "", item}, events::HostedToolItemCompleted{1, "", "", item}},
         events::HostedToolItemCompleted{1, "", "", item},
         "Responses hosted tool item completed twice."},
        {"completion id",
         {events::HostedToolItemStarted{1, "", "", item}},
         events::HostedToolItemCompleted{1, "", "", R"({"id":"other"})"},
         "Responses hosted tool item changed provider identity."},
    };
    for (const Case& c : cases) {
        ResponsesEncoder e = started();
        for (const ProviderEvent& event : c.before) encode(e, event);
        EXPECT_EQ(error_of(e, c.event), c.error) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Reasoning

TEST(ResponsesEncoderReasoning, SummaryPartsAnnounceInArrivalAndCloseInIndexOrder) {
    ResponsesEncoder e = started();
    // Part 1 arrives before part 0. Both are keyed by summary index, so the closing frames and the
    // final summary list give "zero" before "one" whatever the arrival order.
    encode(e, events::ReasoningSummaryDelta{4, 1, "rs", "one"});
    encode(e, events::ReasoningSummaryDelta{4, 0, "rs", "zero"});
    const auto frames = encode(e, events::Completed{});
    EXPECT_EQ(types(frames),
              (std::vector<std::string>{"response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
                                        "response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
                                        "response.output_item.done", "response.completed"}));
    EXPECT_EQ(frames[0].data.find("summary_index")->as_u64(), 0u);
    EXPECT_EQ(frames[2].data.find("summary_index")->as_u64(), 1u);
    EXPECT_EQ(text_of(*frames[4].data.find("item")),
              R"({"id":"rs","type":"reasoning","summary":[{"type":"summary_text","text":"zero"},)"
              R"({"type":"summary_text","text":"one"}],"status":"completed"})");
}

TEST(ResponsesEncoderReasoning, HiddenSwitchDropsSummariesAndThinking) {
    ResponsesEnvelope hidden;
    hidden.reasoning_hidden = true;
    ResponsesEncoder e = started(hidden);
    // With reasoning hidden, the event is accepted but opens no item at all, so the client cannot
    // tell from an empty item that reasoning took place.
    EXPECT_TRUE(encode(e, events::ReasoningSummaryDelta{0, 0, "rs", "a"}).empty());
    EXPECT_TRUE(encode(e, events::ThinkingDelta{0, "b"}).empty());
    EXPECT_TRUE(e.reasoning_items.empty());

    ResponsesEncoder shown = started();
    // The first delta of a thinking block writes three frames, because the item and its summary
    // part have to be opened before the text can follow.
    const auto first = encode(shown, events::ThinkingDelta{0, "a"});
    encode(shown, events::ThinkingDelta{2, "b"});
    ASSERT_EQ(first.size(), 3u);
    const std::string id = first[0].data.find("item")->find("id")->as_string();
    // The id comes from the response id and the block's index, so blocks 0 and 2 become separate
    // reasoning items with different ids.
    EXPECT_EQ(id, encode::derive_prefixed_id("rs", shown.response_id + ":thinking:0"));
    EXPECT_NE(id, shown.reasoning_items.at(2).item_id);
    // Thinking text is stored as summary part 0, so it is closed in the same way as a provider's
    // summary.
    EXPECT_EQ(shown.reasoning_items.at(2).summary_parts.count(0), 1u);
}

TEST(ResponsesEncoderReasoning, PlainReasoningRunsCountDown) {
    ResponsesEncoder e = started(visible_envelope());
    // "a" and "b" join into one run. The answer then registers a message, so "c" is no longer next
    // to the last registered item and starts a second run, one index lower. These events have no
    // provider index, so synthetic ones count down from 4294967294, far from the small indexes
    // used for provider items.
    encode(e, events::ReasoningTextDelta{"a"});
    encode(e, events::ReasoningTextDelta{"b"});
    encode(e, events::TextDelta{"answer"});
    encode(e, events::ReasoningTextDelta{"c"});
    ASSERT_EQ(e.reasoning_items.size(), 2u);
    EXPECT_EQ(e.reasoning_items.at(kFirstReasoningTextIndex).summary_parts.at(0), "ab");
    EXPECT_EQ(e.reasoning_items.at(kFirstReasoningTextIndex - 1).summary_parts.at(0), "c");
    EXPECT_EQ(e.reasoning_items.at(kFirstReasoningTextIndex).item_id,
              encode::derive_prefixed_id("item", e.response_id + ":reasoning:4294967294"));
    // A run continues while its item is the last one registered, even across text deltas.
    ResponsesEncoder c = started(visible_envelope());
    // The message is registered before the reasoning item. "y" extends that message and registers
    // nothing, so the reasoning item is still the last one and "b" joins "a".
    encode(c, events::TextDelta{"x"});
    encode(c, events::ReasoningTextDelta{"a"});
    encode(c, events::TextDelta{"y"});
    encode(c, events::ReasoningTextDelta{"b"});
    EXPECT_EQ(c.reasoning_items.size(), 1u);
    // Not visible: nothing at all, whatever the route switch says.
    ResponsesEnvelope exposed;
    exposed.route_reasoning_exposed = true;
    ResponsesEncoder h = started(exposed);
    EXPECT_TRUE(encode(h, events::ReasoningTextDelta{"a"}).empty());
    // Open at an incomplete terminal: a synthetic index is no provider item, so it completes.
    ResponsesEncoder i = started(visible_envelope());
    encode(i, events::ReasoningTextDelta{"a"});
    encode(i, events::Incomplete{});
    EXPECT_EQ(i.reasoning_items.at(kFirstReasoningTextIndex).status, ItemStatus::completed);
}

TEST(ResponsesEncoderReasoning, RouteReasoningSwitches) {
    struct Case {
        bool exposed;
        bool visible;
        bool summary;
    };
    // The summary is written when either switch is on. With both off, the item still appears in
    // the output, but with an empty summary.
    const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const Case& c : cases) {
        ResponsesEnvelope envelope;
        envelope.route_reasoning_exposed = c.exposed;
        envelope.reasoning_visible = c.visible;
        ResponsesEncoder e = started(envelope);
        // An empty delta opens the item and nothing more; the summary part waits for the first
        // real text.
        EXPECT_EQ(types(encode(e, events::ReasoningContentDelta{"d", ""})),
                  (std::vector<std::string>{"response.output_item.added"}));
        // Two frames when the summary is shown, one opening the part and one with the text.
        // Without it, the text produces no frame.
        const auto frames = encode(e, events::ReasoningContentDelta{"d", "think"});
        EXPECT_EQ(frames.size(), c.summary ? 2u : 0u);
        EXPECT_EQ(e.route_reasoning->item_id, encode::derive_prefixed_id("rs", e.response_id + ":fireworks"));
        const auto end = encode(e, events::Incomplete{});
        // The terminal frame comes last, so the item's own done frame is the one before it.
        const json::Value& item = *end[end.size() - 2].data.find("item");
        EXPECT_EQ(text_of(*item.find("summary")), c.summary ? R"([{"type":"summary_text","text":"think"}])" : "[]");
        // Route reasoning left open at an incomplete terminal is itself incomplete, unlike a run
        // of plain reasoning text, which completes.
        EXPECT_EQ(item.find("status")->as_string(), "incomplete");
    }
    ResponsesEncoder e = started();
    encode(e, events::ReasoningContentDelta{"d1", "a"});
    // The first value names the route. One stream has a single route reasoning item, so text from
    // a second route is refused rather than merged into it.
    EXPECT_EQ(error_of(e, events::ReasoningContentDelta{"d2", "b"}),
              "Responses Fireworks reasoning changed provider route.");
}

// Every terminal that reads as completed needs the seal, not only the plain one.
TEST(ResponsesEncoderReasoning, SealingRuleCoversEveryCompletedTerminal) {
    const ProviderEvent completed_terminals[] = {events::Completed{}, events::CompletedAtStopSequence{"END"},
                                                 events::PausedTurn{}};
    for (const ProviderEvent& terminal : completed_terminals) {
        ResponsesEncoder e = started();
        encode(e, events::ReasoningContentDelta{"d", "a"});
        encode(e, tool_start(0, "c"));
        // Taken before the refused terminal, to show that the seal is checked before any frame is
        // written: the number does not move and the stream stays open. A failure halfway through a
        // call would have used numbers up.
        const std::uint64_t sequence = e.sequence_number;
        EXPECT_EQ(error_of(e, terminal), "Responses Fireworks reasoning was not sealed by gateway authority.");
        EXPECT_FALSE(e.terminated);
        EXPECT_EQ(e.sequence_number, sequence);
        // The stream may still end as failed.
        EXPECT_EQ(encode(e, failed("gone")).back().type(), "response.failed");
    }
    // Incomplete needs no seal; nor does route reasoning without tool calls.
    ResponsesEncoder incomplete = started();
    encode(incomplete, events::ReasoningContentDelta{"d", "a"});
    encode(incomplete, tool_start(0, "c"));
    EXPECT_FALSE(encode(incomplete, events::Incomplete{}).empty());
    ResponsesEncoder no_tool = started();
    encode(no_tool, events::ReasoningContentDelta{"d", "a"});
    EXPECT_FALSE(encode(no_tool, events::Completed{}).empty());

    // The carrier is required and accepted in both rounds; the envelope switch decides only
    // whether the client sees it as encrypted_content.
    for (const bool include : {false, true}) {
        ResponsesEnvelope envelope;
        envelope.include_encrypted_reasoning = include;
        ResponsesEncoder e = started(envelope);
        encode(e, events::ReasoningContentDelta{"d", "a"});
        encode(e, tool_start(0, "c"));
        // Assigning the carrier is what seals the reasoning, so it has to happen before the
        // terminal. A second assignment is refused and must not replace the first, which the
        // CARRIER check below confirms.
        ASSERT_TRUE(assign_reasoning_carrier(e, "CARRIER"));
        auto twice = assign_reasoning_carrier(e, "again");
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().message, "Responses reasoning carrier was assigned outside its open stream.");
        const auto frames = encode(e, events::PausedTurn{});
        const json::Value& item = *frames[0].data.find("item");
        // Neither summary switch is on, so there are no summary parts to close and the reasoning
        // item's done frame comes first.
        ASSERT_EQ(frames[0].type(), "response.output_item.done");
        EXPECT_EQ(item.find("encrypted_content") != nullptr, include);
        if (include) {
            EXPECT_EQ(item.find("encrypted_content")->as_string(), "CARRIER");
        }
    }
    // Once the terminal is written no item can change, so a carrier is refused even though this
    // stream had no route reasoning.
    ResponsesEncoder ended = started();
    encode(ended, events::Completed{});
    EXPECT_FALSE(assign_reasoning_carrier(ended, "late"));
}

// ---------------------------------------------------------------------------------------------
// Terminal closing

TEST(ResponsesEncoderTerminal, ClosesOpenItemsInOrderWithTheirStatuses) {
    using K = events::ProviderItemKind;
    ResponsesEncoder e = started();
    encode(e, events::TextDelta{"hi"});                   // gateway message
    encode(e, tool_start(5, "c5"));                       // chat-style call
    encode(e, item_started(K::function_call, 6, "fc6"));  // provider call
    encode(e, tool_start(6, "c6"));
    encode(e, events::ProviderTextDelta{8, "m8", "t"});  // provider message
    encode(e, events::HostedToolItemStarted{9, "", "", R"({"id":"h9","status":"searching"})"});
    // Ends the stream with five items open, so the encoder has to close them itself, in the order
    // they were registered.
    const auto frames = encode(e, failed("boom"));
    std::vector<std::pair<std::string, std::string>> done;
    for (const Frame& f : frames) {
        if (f.type() == "response.output_item.done") {
            const json::Value& item = *f.data.find("item");
            done.emplace_back(item.find("id")->as_string(), item.find("status")->as_string());
        }
    }
    // The gateway's own message and the call that was never announced as a provider item count as
    // completed. Provider items still open become incomplete, including m8, which text opened
    // without a start event. The hosted item keeps the status from its own JSON.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {e.message_id, "completed"}, {e.tool_calls.at(5).item_id.value(), "completed"},
        {"fc6", "incomplete"},       {"m8", "incomplete"},
        {"h9", "searching"},
    };
    EXPECT_EQ(done, expected);
    const json::Value& response = *frames.back().data.find("response");
    EXPECT_EQ(text_of(*response.find("error")), R"({"code":"server_error","message":"boom"})");
    // No usage report arrived, so the field is null rather than a set of zeros.
    EXPECT_TRUE(response.find("usage")->is_null());
}

TEST(ResponsesEncoderTerminal, AnnouncedCallThatNeverStartedIsLeftOut) {
    ResponsesEncoder e = started();
    // The announcement reserves position 0, but no call start follows. The final output leaves the
    // entry out, so the message, registered second, is the first and only element of the array.
    encode(e, item_started(events::ProviderItemKind::function_call, 1, "fc1"));
    encode(e, events::TextDelta{"x"});
    const auto frames = encode(e, events::Completed{});
    const json::Value& output = *frames.back().data.find("response")->find("output");
    ASSERT_EQ(output.as_array().size(), 1u);
    EXPECT_EQ(output.as_array()[0].find("type")->as_string(), "message");
}

// ---------------------------------------------------------------------------------------------
// Gateway web search

TEST(ResponsesEncoderWebSearch, ItemCitationsAndUsage) {
    // Not opened through the shared helper, because the search record must be set before the
    // start: starting the stream is what writes the search item.
    ResponsesEncoder e = new_responses_encoder("req-ws", "m", 1, {});
    // The first source is listed and cited; the second has an empty URL and is skipped. The 0 is
    // the request count that comes back in the usage details, and the final true asks for the
    // sources to be listed in the action.
    e.web_search = records::WebSearchAdmission{"cats", 0, {{"https://a.example", "A"}, {"", "empty"}}, true};
    auto opening = start_responses_stream(e);
    ASSERT_TRUE(opening);
    const auto frames = split(**opening);
    ASSERT_EQ(types(frames), (std::vector<std::string>{"response.created", "response.in_progress",
                                                       "response.output_item.added", "response.output_item.done"}));
    const std::string id = encode::derive_prefixed_id("wsgw", e.response_id + ":web_search");
    EXPECT_EQ(text_of(*frames[3].data.find("item")),
              R"({"type":"web_search_call","id":")" + id +
                  R"(","status":"completed","action":{"type":"search","query":"cats",)"
                  R"("sources":[{"type":"url","url":"https://a.example"}]}})");
    // The search item is finished before any provider event arrives, so it holds position 0.
    EXPECT_EQ(frames[3].data.find("output_index")->as_u64(), 0u);

    // The text names the same source twice: the marker [1] spans characters 4 to 7 and the bare
    // URL spans 12 to 29. Both become annotations.
    encode(e, events::TextDelta{"See [1] and https://a.example."});
    events::TokenUsage usage;
    usage.input_tokens = 1;
    usage.output_tokens = 1;
    encode(e, events::Usage{usage});
    const auto end = encode(e, events::Completed{});
    // Citations are found in the finished text, so their frames come at the terminal, just before
    // the text is closed.
    EXPECT_EQ(types(end), (std::vector<std::string>{"response.output_text.annotation.added",
                                                    "response.output_text.annotation.added",
                                                    "response.output_text.done", "response.content_part.done",
                                                    "response.output_item.done", "response.completed"}));
    EXPECT_EQ(text_of(*end[0].data.find("annotation")),
              R"({"type":"url_citation","url":"https://a.example","title":"A","start_index":4,"end_index":7})");
    EXPECT_EQ(end[1].data.find("annotation_index")->as_u64(), 1u);
    const json::Value& response = *end.back().data.find("response");
    EXPECT_EQ(text_of(*response.find("usage")->find("server_tool_use_details")), R"({"web_search_requests":0})");

    // Without sources the action carries only type and query.
    ResponsesEncoder plain = new_responses_encoder("req-ws", "m", 1, {});
    // One usable source is present, but the final false keeps it out of the action.
    plain.web_search = records::WebSearchAdmission{"q", 2, {{"https://a.example", "A"}}, false};
    auto plain_frames = start_responses_stream(plain);
    ASSERT_TRUE(plain_frames);
    EXPECT_EQ(text_of(*split(**plain_frames)[3].data.find("item")->find("action")), R"({"type":"search","query":"q"})");
}

TEST(ResponsesEncoderWebSearch, CitationPositionsAndMarkers) {
    // Markers count sources from 1, so [1] is X, [2] is the entry without a URL and [3] is Z.
    const std::vector<records::WebSearchSource> sources = {{"http://x", "X"}, {"", "none"}, {"http://z", "Z"}};
    struct Case {
        const char* text;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        std::vector<std::string> urls;
    };
    // Spans are half-open. A marker listing several numbers gives one annotation per source, each
    // covering the whole bracket, as in [1, 3] with 0 to 6 twice. Numbers that are zero, too large
    // or point at a source without a URL give nothing. Entries must be separated by commas: [1 2]
    // is ignored, while the blank entry in [ 3 ,] is skipped and 3 still counts. A bracket left
    // open is plain text.
    const Case cases[] = {
        {"no citations", {}, {}},
        // Characters, not bytes: "é" is one position.
        {"\xc3\xa9 http://x", {{2, 10}}, {"http://x"}},
        {"http://xhttp://x", {{0, 8}, {8, 16}}, {"http://x", "http://x"}},
        {"[1, 3]", {{0, 6}, {0, 6}}, {"http://x", "http://z"}},
        {"[2][4][0][1000]", {}, {}},
        {"[1 2] [a1] [1]", {{11, 14}}, {"http://x"}},
        {"[1] then http://z", {{0, 3}, {9, 17}}, {"http://x", "http://z"}},
        {"[ 3 ,] [", {{0, 6}}, {"http://z"}},
    };
    for (const Case& c : cases) {
        const auto annotations = build_gateway_citations(c.text, sources);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        std::vector<std::string> urls;
        for (const json::Value& a : annotations) {
            spans.emplace_back(a.find("start_index")->as_u64(), a.find("end_index")->as_u64());
            urls.push_back(a.find("url")->as_string());
        }
        EXPECT_EQ(spans, c.spans) << c.text;
        EXPECT_EQ(urls, c.urls) << c.text;
    }
}

// ---------------------------------------------------------------------------------------------
// Envelope

TEST(ResponsesEnvelopeBuild, SwitchesFollowTheServingRungAndGuardrails) {
    records::DeploymentWire plain;
    records::DeploymentWire hidden;
    hidden.reasoning_output_hidden = true;
    records::DeploymentWire exposed;
    // Sets both flags, to show that being hidden does not cancel exposure: the two switches are
    // worked out separately.
    exposed.reasoning_output_exposed = true;
    exposed.reasoning_output_hidden = true;
    struct Case {
        const char* name;
        records::DeploymentWire rung;
        records::OutputGuardrailMode mode;
        bool plan;
        std::uint64_t index;
        bool exposed;
        bool visible;
    };
    // Exposure follows the rung alone. Reasoning is visible only when the rung does not hide it,
    // the guardrail mode is off and there is no output plan. An index outside the route turns both
    // off, so a missing rung reveals nothing.
    const Case cases[] = {
        {"plain", plain, records::OutputGuardrailMode::off, false, 0, false, true},
        {"hidden rung", hidden, records::OutputGuardrailMode::off, false, 0, false, false},
        {"exposed but hidden", exposed, records::OutputGuardrailMode::off, false, 0, true, false},
        {"buffer guardrail", plain, records::OutputGuardrailMode::buffer, false, 0, false, false},
        {"stream guardrail", plain, records::OutputGuardrailMode::stream, false, 0, false, false},
        {"output plan", plain, records::OutputGuardrailMode::off, true, 0, false, false},
        {"outside the route", exposed, records::OutputGuardrailMode::off, false, 1, false, false},
    };
    for (const Case& c : cases) {
        records::Admission admission;
        // The route has a single rung, which makes index 1 the case outside the route.
        admission.route = {c.rung};
        admission.output_guardrail = c.mode;
        // The plan is empty; its presence alone is enough to turn visibility off.
        if (c.plan) admission.guardrail_output_plan = records::OutputPlan{};
        const ResponsesEnvelope envelope = build_responses_envelope(admission, c.index);
        EXPECT_EQ(envelope.route_reasoning_exposed, c.exposed) << c.name;
        EXPECT_EQ(envelope.reasoning_visible, c.visible) << c.name;
        EXPECT_EQ(envelope.reasoning_hidden, !c.visible) << c.name;
    }
    // Caller settings such as metadata are taken over from the admission's envelope, while the
    // reasoning switches are computed again from the rung and the guardrails.
    records::Admission with_envelope;
    with_envelope.envelope = ResponsesEnvelope{};
    with_envelope.envelope->metadata = json::Value("m");
    with_envelope.envelope->reasoning_hidden = true;  // never taken from the record
    with_envelope.route = {plain};
    const ResponsesEnvelope built = build_responses_envelope(with_envelope, 0);
    EXPECT_EQ(built.metadata, json::Value("m"));
    EXPECT_FALSE(built.reasoning_hidden);
    // The default envelope has both the visible and the hidden switch off, a combination the cases
    // above do not produce: thinking is shown, but plain reasoning text is not.
    EXPECT_EQ(default_responses_envelope(), ResponsesEnvelope{});
}

// ---------------------------------------------------------------------------------------------
// Non-streaming completion

Result<ResponsesCompletion> complete(const std::vector<ProviderEvent>& events,
                                     std::optional<std::string_view> carrier = std::nullopt) {
    // The 3 is the creation time. It also comes back as completed_at in a completed body, so the
    // result does not depend on the clock.
    return complete_responses_from_events("req-1", "m", 3, {}, events, carrier, nullptr, nullptr);
}

TEST(ResponsesCompletionTest, TerminalDecidesTheResult) {
    // Events without a terminal are an error with its own code, not a partly filled result.
    auto none = complete({events::TextDelta{"x"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "all_routes_failed");
    EXPECT_EQ(none.error().message, "Provider stream ended without a terminal result.");

    events::TokenUsage usage;
    usage.input_tokens = 4;
    usage.output_tokens = 2;
    events::TokenUsage partial;
    partial.input_tokens = 9;
    events::CompletedToolCall call{"c", "lookup", "", {}, {}, {}, false, {}};
    events::CompletedToolCall other{"d", "other", "", {}, {}, {}, false, {}};
    // The last terminal decides, so the late failure wins over the completion before it. The
    // events are not run through the encoder in that case: the hosted completions have no start
    // and no id, which a stream would refuse. Usage and tool names are still collected.
    auto failure = complete({events::Usage{usage}, events::Usage{partial}, events::ToolCallCompleted{0, call},
                             events::ToolCallCompleted{1, call}, events::ToolCallCompleted{2, other},
                             events::HostedToolItemCompleted{0, "", "web_search_call", "{}"},
                             events::HostedToolItemCompleted{0, "", "_call", "{}"},
                             events::HostedToolItemCompleted{0, "", "image_generation", "{}"}, events::Completed{},
                             failed("late")});
    ASSERT_TRUE(failure);
    ASSERT_TRUE(failure->failure);
    EXPECT_EQ(failure->failure->safe_message, "late");
    EXPECT_TRUE(failure->response.is_null());
    EXPECT_EQ(failure->usage, usage);
    // Names keep their first-seen order without repeats, so the second "lookup" adds nothing. A
    // hosted item counts under its type when that type ends in "_call", which even the bare
    // "_call" does and "image_generation" does not.
    EXPECT_EQ(failure->tool_names, (std::vector<std::string>{"lookup", "other", "web_search_call", "_call"}));

    // A failed event before the last terminal ends the encoding there.
    auto failed_first = complete({failed("first"), events::Completed{}});
    ASSERT_TRUE(failed_first);
    // The last terminal is a completion, so no failure is reported, yet the body was closed by the
    // earlier failed event and says "failed".
    EXPECT_FALSE(failed_first->failure);
    EXPECT_EQ(failed_first->response.find("status")->as_string(), "failed");

    auto incomplete = complete({events::TextDelta{"x"}, events::Incomplete{}});
    ASSERT_TRUE(incomplete);
    EXPECT_TRUE(incomplete->incomplete);
    EXPECT_EQ(text_of(*incomplete->response.find("incomplete_details")), R"({"reason":"max_output_tokens"})");

    auto paused = complete({events::PausedTurn{}});
    ASSERT_TRUE(paused);
    // A paused turn is not an incomplete one: it gets a completion time and reads as completed.
    EXPECT_FALSE(paused->incomplete);
    EXPECT_EQ(paused->response.find("completed_at")->as_u64(), 3u);
}

TEST(ResponsesCompletionTest, BodyEqualsTheStreamedTerminalObject) {
    const std::vector<ProviderEvent> events = {events::TextDelta{"hello"}, tool_start(0, "c"),
                                               events::ToolArgumentsDelta{0, "{}"}, events::Completed{}};
    auto body = complete(events);
    ASSERT_TRUE(body);
    // Request id, model and creation time must match those in the helper, because the ids and
    // times in the object come from them.
    ResponsesEncoder e = new_responses_encoder("req-1", "m", 3, {});
    ASSERT_TRUE(start_responses_stream(e));
    std::vector<Frame> last;
    // Each round overwrites the last one, so after the loop this holds the frames of the terminal
    // event.
    for (const ProviderEvent& event : events) last = encode(e, event);
    EXPECT_EQ(text_of(body->response), text_of(*last.back().data.find("response")));
}

TEST(ResponsesCompletionTest, CarrierSealsRouteReasoning) {
    // A tool call together with route reasoning makes the seal necessary. The encoder's refusal
    // comes back as the error of the whole completion, and passing a carrier is enough to let the
    // same events through.
    const std::vector<ProviderEvent> events = {events::ReasoningContentDelta{"d", "a"}, tool_start(0, "c"),
                                               events::CompletedAtStopSequence{"x"}};
    auto unsealed = complete(events);
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error().message, "Responses Fireworks reasoning was not sealed by gateway authority.");
    auto sealed = complete(events, "carrier");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->response.find("status")->as_string(), "completed");
}

}  // namespace
}  // namespace cvn::encode_responses
