// The Chat chunk encoder on the event kinds the fixture reader cannot express, the sealing and
// web-search steps, stream failures, and the non-streamed body and buffered stream.
#include "encode/chat.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "embedded_python.hpp"
#include "json/writer.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"

namespace {

using namespace cvn;
using namespace cvn::encode;
using namespace cvn::events;

// The opening that the chunks of an encoder from fresh() share. Its id, created and model follow
// from the arguments given there, so a change in fresh() must be matched here and in body().
constexpr std::string_view kHead =
    "data: {\"id\":\"chatcmpl_e3b0c44298fc1c149afbf4c8996fb924\",\"object\":\"chat.completion.chunk\","
    "\"created\":7,\"model\":\"m\",\"choices\":[";

// All three arguments are raw JSON and are inserted unquoted, so a finish reason must bring its
// own quotes: "\"stop\"" and not "stop". The closing text ends the choice, the choices array and
// the object, and the blank line ends the SSE frame.
std::string chunk(std::string_view delta, std::string_view finish = "null", std::string_view logprobs = "null") {
    std::string out(kHead);
    out += "{\"index\":0,\"delta\":";
    out += delta;
    out += ",\"finish_reason\":";
    out += finish;
    out += ",\"logprobs\":";
    out += logprobs;
    out += "}]}\n\n";
    return out;
}

// The frame a started stream opens with, so expected lists begin with it. kHead is constexpr and
// therefore ready when this string is built during static initialization.
const std::string kRole = chunk("{\"role\":\"assistant\"}");
const std::string kDone(kSseDoneFrame);

// An encoder holds the state of one stream and refuses a second start, so each case takes a new
// one. Flags such as reasoning_visible are set on the result before the stream is started.
ChatEncoder fresh() { return new_chat_encoder("", "m", 7, true, {}); }

// The tool name is fixed to "f" here and in complete(), so the two agree whenever index, id and
// the custom flag are given alike. A test makes a broken sequence by changing one of these.
ProviderEvent start(std::uint32_t index, std::string id, bool custom = false) {
    return ToolCallStarted{index, std::move(id), "f", custom, {}, {}};
}
// Carries the full argument text. When argument deltas went out before, this event adds no frame
// of its own, which is why the expected lists below have nothing for it.
ProviderEvent complete(std::uint32_t index, std::string id, std::string args, bool custom = false) {
    CompletedToolCall call;
    call.call_id = std::move(id);
    call.name = "f";
    call.raw_arguments = std::move(args);
    call.custom = custom;
    return ToolCallCompleted{index, std::move(call)};
}

// Starts the encoder and feeds the events; the frames, or the first refusal's message.
struct Outcome {
    std::vector<std::string> frames;
    // Empty when nothing was refused. Tests compare it with "" first, because frames alone would
    // not show that the events were cut short.
    std::string error;
};
// Stops at the first refusal, so the frames are those written up to that point, with the role
// chunk in front. Each refusal of an event is also checked here for status 502 and its code, which
// spares the tests from repeating it; a refused start only sets the error.
Outcome feed(ChatEncoder& encoder, const std::vector<ProviderEvent>& events) {
    FrameList out;
    Outcome result;
    if (auto s = start_chat_stream(encoder, out); !s) result.error = s.error().message;
    for (const auto& e : events) {
        if (!result.error.empty()) break;
        auto status = encode_chat_event(encoder, e, out);
        if (!status) {
            EXPECT_EQ(status.error().status_code, 502);
            EXPECT_EQ(status.error().code, "invalid_provider_stream");
            result.error = status.error().message;
        }
    }
    result.frames = out.to_strings();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Chunk encoder

TEST(ChatChunks, DeltaShapesOfTheRicherKinds) {
    // With no bytes and no alternatives the entry must be written as "bytes":null and
    // "top_logprobs":[], both members present. The second logprobs event of that case has no value
    // at all and still sends a chunk, with an empty delta.
    records::ChatLogprobs logprobs;
    logprobs.content = std::vector{records::TokenLogprob{"a", -0.5, std::nullopt, {}}};
    struct Case {
        const char* name;
        std::vector<ProviderEvent> events;
        std::vector<std::string> expected;  // after the role chunk
    };
    // The custom call keeps its index 3 although it is the only call, and its arguments go under
    // "custom"."input" instead of "function"."arguments". Once a call has been started, both a
    // completed and a paused turn finish with "tool_calls"; a stop sequence finishes with plain
    // "stop" and its text is not sent. Reasoning that is neither visible nor exposed writes no
    // frame.
    const Case cases[] = {
        {"image",
         {Image{"data:image/png;base64,AA"}},
         {chunk("{\"images\":[{\"type\":\"image_url\",\"image_url\":{\"url\":\"data:image/png;base64,AA\"}}]}")}},
        {"logprobs",
         {ChoiceLogprobsDelta{0, logprobs}, ChoiceLogprobsDelta{0, std::nullopt}},
         {chunk(
              "{}", "null",
              "{\"content\":[{\"token\":\"a\",\"logprob\":-0.5,\"bytes\":null,\"top_logprobs\":[]}],\"refusal\":null}"),
          chunk("{}")}},
        {"provider refusal", {ProviderRefusalDelta{0, "i", "no"}}, {chunk("{\"refusal\":\"no\"}")}},
        {"custom tool",
         {start(3, "c", true), ToolArgumentsDelta{3, "x"}, complete(3, "c", "x", true), Completed{}},
         {chunk(
              "{\"tool_calls\":[{\"index\":3,\"id\":\"c\",\"type\":\"custom\",\"custom\":{\"name\":\"f\",\"input\":\"\"}}]}"),
          chunk("{\"tool_calls\":[{\"index\":3,\"custom\":{\"input\":\"x\"}}]}"), chunk("{}", "\"tool_calls\""),
          kDone}},
        {"stop sequence", {CompletedAtStopSequence{"END"}}, {chunk("{}", "\"stop\""), kDone}},
        {"paused turn with a call",
         {start(0, "c"), PausedTurn{}},
         {chunk(
              "{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"\"}}]}"),
          chunk("{}", "\"tool_calls\""), kDone}},
        {"hidden reasoning", {ThinkingDelta{0, "t"}, ReasoningContentDelta{"r", "c"}}, {}},
    };
    for (const auto& c : cases) {
        ChatEncoder encoder = fresh();
        const Outcome r = feed(encoder, c.events);
        EXPECT_EQ(r.error, "") << c.name;
        // The role chunk is put in front here so that the table lists only what each case adds.
        std::vector<std::string> expected{kRole};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(r.frames, expected) << c.name;
    }
}

TEST(ChatChunks, TextDeltasAreWrittenAsTheJsonWriterWritesThem) {
    // A text without bytes to escape is copied with the frame's fixed parts in one step; every
    // text must come out as the writer's escaping and the chunk's parts give it.
    const std::string texts[] = {"",       "tok ",           "a\"b",  "back\\slash", "line\nfeed", "tab\there",
                                 "\x01\x1f", "\x7f~{}[]:,", "r\xc3\xa9sum\xc3\xa9", "\xe2\x80\xa8", std::string(70, 'x') + "\"",
                                 std::string(300, 'y')};
    for (const std::string& text : texts) {
        // The expected text comes from the general JSON writer, so a difference between it and the
        // encoder's quicker copy shows up for any of the inputs, be it a control byte, multi-byte
        // UTF-8 or a quote after 70 plain bytes.
        std::string quoted;
        json::write_json_string(text, quoted);
        // Ignored parameters add a member to the end of each chunk and so change the fixed part
        // after the text. The parameter name contains a quote, which makes the name need escaping
        // too.
        for (const bool ignored : {false, true}) {
            ChatEncoder encoder = new_chat_encoder("", "m", 7, true, ignored ? std::vector<std::string>{"a\"b"}
                                                                             : std::vector<std::string>{});
            const Outcome r = feed(encoder, {TextDelta{text}, RefusalDelta{text}});
            ASSERT_EQ(r.error, "") << text;
            std::vector<std::string> expected{kRole, chunk("{\"content\":" + quoted + "}"),
                                              chunk("{\"refusal\":" + quoted + "}")};
            if (ignored) {
                // A frame ends in "}\n\n", so the character at size - 3 is the brace that closes
                // the object. Replacing it with the new member plus a brace puts the member last:
                // "...]}" becomes "...],\"x-corvane-ignored-parameters\":[...]}". The role chunk
                // is changed as well.
                for (std::string& frame : expected)
                    frame.replace(frame.size() - 3, 1, ",\"x-corvane-ignored-parameters\":[\"a\\\"b\"]}");
            }
            EXPECT_EQ(r.frames, expected) << text;
        }
        // Reasoning of a new segment is written after "\n\n" (an empty text writes nothing).
        if (text.empty()) continue;
        ChatEncoder encoder = fresh();
        encoder.reasoning_visible = true;
        // The two events are of different kinds, so the second opens a new segment and its frame
        // must begin with the separator.
        const Outcome r = feed(encoder, {ReasoningTextDelta{"a"}, ThinkingDelta{1, text}});
        ASSERT_EQ(r.error, "") << text;
        // Role, first reasoning and second reasoning; a shorter list would make the index below
        // run past the end.
        ASSERT_EQ(r.frames.size(), 3u) << text;
        // The expected string already opens its quote before the separator, so the opening quote
        // of the escaped text is dropped. For "tok " this gives "\n\ntok " inside one pair of
        // quotes.
        EXPECT_EQ(r.frames[2], chunk("{\"reasoning\":\"\\n\\n" + quoted.substr(1) + "}")) << text;
    }
}

// The two flags work independently: visible lets reasoning out under "reasoning", exposed sends
// reasoning content under "reasoning_content". Deltas of the same summary part, such as "a" and
// "b", join without a separator, while a change of kind inserts "\n\n".
TEST(ChatChunks, VisibleAndExposedReasoning) {
    struct Case {
        const char* name;
        bool visible, exposed;
        std::vector<ProviderEvent> events;
        std::vector<std::string> expected;
    };
    // Exposed content does not count as a segment of "reasoning", so the "t" that follows it has
    // no "\n\n" in front. Empty content writes no frame. Without visible, the "t" is dropped
    // although the content before it goes out.
    const Case cases[] = {
        {"summary part then thinking",
         true,
         false,
         {ReasoningSummaryDelta{0, 0, "i", "a"}, ReasoningSummaryDelta{0, 0, "i", "b"}, ThinkingDelta{0, "c"}},
         {chunk("{\"reasoning\":\"a\"}"), chunk("{\"reasoning\":\"b\"}"), chunk("{\"reasoning\":\"\\n\\nc\"}")}},
        {"content as reasoning when not exposed",
         true,
         false,
         {ReasoningTextDelta{"a"}, ReasoningContentDelta{"r", "b\""}},
         {chunk("{\"reasoning\":\"a\"}"), chunk("{\"reasoning\":\"\\n\\nb\\\"\"}")}},
        {"exposed content goes out as it is",
         true,
         true,
         {ReasoningContentDelta{"r", ""}, ReasoningContentDelta{"r", "b"}, ReasoningTextDelta{"t"}},
         {chunk("{\"reasoning_content\":\"b\"}"), chunk("{\"reasoning\":\"t\"}")}},
        {"exposed without visible",
         false,
         true,
         {ReasoningContentDelta{"r", "b"}, ReasoningTextDelta{"t"}},
         {chunk("{\"reasoning_content\":\"b\"}")}},
    };
    for (const auto& c : cases) {
        ChatEncoder encoder = fresh();
        encoder.reasoning_visible = c.visible;
        encoder.reasoning_output_exposed = c.exposed;
        const Outcome r = feed(encoder, c.events);
        EXPECT_EQ(r.error, "") << c.name;
        std::vector<std::string> expected{kRole};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(r.frames, expected) << c.name;
    }
}

// An event that is refused must add nothing to the list, not even part of a frame, since the
// caller may already be sending what it holds. Both the text and the frame count are compared with
// their values just before the refused call.
TEST(ChatChunks, RefusalsLeaveTheFrameListAsItWas) {
    struct Case {
        const char* name;
        std::vector<ProviderEvent> events;
        std::string expected;
    };
    // The events before the faulty one are there to bring the encoder into the state where the
    // fault can occur. In the bound case the contents add up to one byte more than
    // kReasoningCarrierBound.
    const Case cases[] = {
        {"server tool", {ServerToolUseStarted{0, "s", "web"}}, "Chat cannot represent a provider server tool."},
        {"server tool result", {ServerToolResult{0, "{}"}}, "Chat cannot represent a provider server tool."},
        {"responses logprobs",
         {ProviderResponsesLogprobs{}},
         "Responses probability events require the Responses encoder"},
        {"function start completed as custom",
         {start(0, "c"), complete(0, "c", "", true)},
         "Chat tool completion changed its custom tool kind."},
        {"carrier bound also when exposed",
         {ReasoningContentDelta{"r", std::string(kReasoningCarrierBound, 'a')}, ReasoningContentDelta{"r", "b"}},
         "Chat reasoning content exceeded the gateway carrier bound."},
    };
    for (const auto& c : cases) {
        ChatEncoder encoder = fresh();
        // Set for all cases because the last one has to show that sending the content openly does
        // not lift the size bound.
        encoder.reasoning_output_exposed = true;
        FrameList out;
        ASSERT_TRUE(start_chat_stream(encoder, out));
        std::string error;
        for (const auto& e : c.events) {
            // Copied into a string of its own before the call, so that later writes to the list
            // cannot change the text used for comparison.
            const std::string before(out.text());
            const std::size_t count = out.size();
            auto status = encode_chat_event(encoder, e, out);
            if (!status) {
                error = status.error().message;
                EXPECT_EQ(out.text(), before) << c.name;
                EXPECT_EQ(out.size(), count) << c.name;
                break;
            }
        }
        // Also catches a case in which nothing was refused, because the error then stays empty.
        EXPECT_EQ(error, c.expected) << c.name;
    }
    // The order of calls is enforced as well: an event before the start is refused, and so is a
    // second start. Neither leaves anything in the list, so only the role chunk of the one valid
    // start is counted at the end.
    ChatEncoder encoder = fresh();
    FrameList out;
    EXPECT_EQ(encode_chat_event(encoder, TextDelta{"x"}, out).error().message,
              "Chat stream must be started before provider events.");
    ASSERT_TRUE(start_chat_stream(encoder, out));
    EXPECT_EQ(start_chat_stream(encoder, out).error().message, "Chat stream was started more than once.");
    EXPECT_EQ(out.size(), 1u);
}

// Hidden reasoning content together with a finished tool call and a normal completion, the
// combination that needs a carrier. The tests below rely on the terminal event being last: they
// replace back() or insert just before end().
const std::vector<ProviderEvent> kSealedTurn = {
    ReasoningContentDelta{"route", "why"}, TextDelta{"See "},      start(0, "c"),
    ToolArgumentsDelta{0, "{}"},           complete(0, "c", "{}"), Completed{}};

// When reasoning content stays hidden, a completed tool turn must hand it back in sealed form.
// Without a carrier the encoder refuses the turn at its terminal event instead of silently
// dropping the reasoning.
TEST(ChatChunks, HiddenReasoningNeedsTheCarrier) {
    ChatEncoder unsealed = fresh();
    Outcome r = feed(unsealed, kSealedTurn);
    EXPECT_EQ(r.error, "Chat reasoning content was not sealed by the gateway authority.");
    // The terminal was set before the refusal: a later stream failure sends nothing.
    EXPECT_TRUE(unsealed.terminal);
    FrameList after;
    encode_chat_stream_failure(unsealed, build_failure(records::FailureClass::internal, "x"), after);
    EXPECT_TRUE(after.empty());

    ChatEncoder sealed = fresh();
    sealed.reasoning_carrier = "sealed-carrier";
    r = feed(sealed, kSealedTurn);
    ASSERT_EQ(r.error, "");
    // Role, text, call start, arguments, carrier, finish and done. The carrier has to come before
    // the finish chunk, so it is at index 4, and the hidden "why" has no frame of its own.
    ASSERT_EQ(r.frames.size(), 7u);
    EXPECT_EQ(r.frames[4], chunk("{\"reasoning_content\":\"sealed-carrier\"}"));
    EXPECT_EQ(r.frames[5], chunk("{}", "\"tool_calls\""));

    // Exposed content needs no carrier and sends none; an incomplete turn is never sealed.
    ChatEncoder exposed = fresh();
    exposed.reasoning_output_exposed = true;
    r = feed(exposed, kSealedTurn);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.frames.size(), 7u);  // role, reasoning_content "why", content, start, arguments, finish, done
    std::vector<ProviderEvent> cut = kSealedTurn;
    // Only the terminal changes, so the missing refusal can be put down to the turn being
    // incomplete and to nothing else.
    cut.back() = Incomplete{};
    ChatEncoder incomplete = fresh();
    EXPECT_EQ(feed(incomplete, cut).error, "");
}

std::optional<json::Array> cite_everything(std::string_view text, const std::vector<records::WebSearchSource>& results,
                                           bool) {
    // Stands in for the real annotation step and echoes the text it is given, which lets the test
    // read from the frame exactly what text the encoder had collected.
    json::Array out;
    for (const auto& r : results) out.push_back(json::Object{{"url", r.url}, {"text", text}});
    return out;
}

// Checks where the annotations go among the closing frames and that searches are reported in the
// usage. Carrier, annotations and tool call are all present at once, so their relative order is
// fixed too.
TEST(ChatChunks, WebSearchAnnotationsAndUsageDetails) {
    ChatEncoder encoder = fresh();
    encoder.reasoning_carrier = "k";
    records::WebSearchAdmission web;
    web.requests = 2;
    web.results = {records::WebSearchSource{"https://a.example", "A"}};
    encoder.web_search = web;
    // A plain function pointer, so the replacement has to match the expected signature, including
    // the bool it does not use.
    encoder.web_search_annotations = &cite_everything;
    encoder.tool_search_requests = 1;
    std::vector<ProviderEvent> events = kSealedTurn;
    // Puts text of a second event kind in front of "See ", so that the annotated text "Hi. See "
    // proves both kinds are collected, in stream order.
    events.insert(events.begin(), ProviderTextDelta{0, "m", "Hi. "});
    TokenUsage usage;
    usage.input_tokens = 1;
    usage.output_tokens = 1;
    // Goes in before the terminal event, because the usage has to be known when the closing frames
    // are written.
    events.insert(events.end() - 1, Usage{usage});
    const Outcome r = feed(encoder, events);
    ASSERT_EQ(r.error, "");
    // Role, two texts, call start and arguments take indexes 0 to 4; then come carrier,
    // annotations, finish, usage and done.
    ASSERT_EQ(r.frames.size(), 10u);
    EXPECT_EQ(r.frames[5], chunk("{\"reasoning_content\":\"k\"}"));
    EXPECT_EQ(r.frames[6], chunk("{\"annotations\":[{\"url\":\"https://a.example\",\"text\":\"Hi. See \"}]}"));
    EXPECT_EQ(r.frames[7], chunk("{}", "\"tool_calls\""));
    // Only the end is compared, since the counts before it are not the subject here. The three
    // braces close the details, the usage and the chunk.
    EXPECT_TRUE(r.frames[8].ends_with(
        "\"server_tool_use_details\":{\"web_search_requests\":2,\"tool_search_requests\":1}}}\n\n"))
        << r.frames[8];
}

TEST(ChatChunks, UsageChunkWithoutHostedToolsIsTheUsageObjectsText) {
    // Without hosted tool details the usage chunk is written straight out; it must be the text
    // the usage object serializes to, whatever the counts the provider reported.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Unset counts and zeros are different inputs, so each count is optional, and the rows combine
    // both with the counted-as-cached flag.
    auto usage = [](std::optional<std::uint64_t> in, std::optional<std::uint64_t> out,
                    std::optional<std::uint64_t> cached = {}, std::optional<std::uint64_t> written = {},
                    std::optional<std::uint64_t> written_1h = {}, std::optional<std::uint64_t> reasoning = {},
                    bool counted = false) {
        TokenUsage u;
        u.input_tokens = in;
        u.output_tokens = out;
        u.cached_input_tokens = cached;
        u.cache_creation_input_tokens = written;
        u.cache_creation_1h_input_tokens = written_1h;
        u.reasoning_tokens = reasoning;
        u.cache_creation_counted_as_cached = counted;
        return u;
    };
    // No literal output is written down: both ways of producing the text must agree for each row.
    // Adding 2 to the largest 64-bit count goes beyond the range, as does adding 4 written tokens
    // to a cached count of that size, so rows with such values show that the direct path treats
    // extremes as the usage object does.
    const TokenUsage cases[] = {
        usage(5, 10),
        usage(std::nullopt, 3),
        usage(max, 2),
        usage(1, 2, 3, 4, 5, 6),
        usage(1, 2, 3, 4, std::nullopt, 0, true),
        usage(1, 2, std::nullopt, 4, std::nullopt, std::nullopt, true),
        usage(1, 2, max, 4, std::nullopt, std::nullopt, true),
        usage(1, 2, 0, std::nullopt, 7, std::nullopt, true),
        usage(0, 0, 0, 0, 0, 0),
        usage(1, 2, 3, std::nullopt, std::nullopt, 5),
        usage(1, 2, std::nullopt, 4, std::nullopt, 5),
        usage(1, 2, 3, 4, std::nullopt, std::nullopt),
    };
    for (const TokenUsage& u : cases) {
        ChatEncoder encoder = fresh();
        // Set directly, without a start or any events, so the list holds the usage chunk alone.
        encoder.usage = u;
        FrameList out;
        build_chat_usage_chunk(encoder, out);
        // The chunk head stops inside the open choices array, and the "]" closes it while still
        // empty, giving "choices":[] before the usage.
        std::string expected = encoder.chunk_head + "],\"usage\":";
        // No web search and zero tool searches are passed, which is the condition under which the
        // encoder writes the chunk without building this object.
        json::serialize_json_value(build_chat_stream_usage_object(u, std::nullopt, 0), expected);
        expected += "}\n\n";
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], expected);
    }
}

// A failure is reported as an error frame followed by the done frame. On a stream not yet started
// this happens without a role chunk and leaves terminal false; on a started one it sets terminal,
// after which a further failure writes nothing.
TEST(ChatChunks, StreamFailureFrames) {
    const auto failure = build_failure(records::FailureClass::timeout, "too slow");
    // Built with the same mapping helpers the library offers, so this test fixes the framing and
    // order of the frames and not the wording of the public error.
    const std::string error_frame = format_sse_data(build_error_body(map_failure_to_public_error(failure)));

    ChatEncoder unstarted = fresh();
    FrameList out;
    encode_chat_stream_failure(unstarted, failure, out);
    EXPECT_EQ(out.to_strings(), (std::vector<std::string>{error_frame, kDone}));
    EXPECT_FALSE(unstarted.terminal);

    ChatEncoder open = fresh();
    out.clear();
    ASSERT_TRUE(start_chat_stream(open, out));
    encode_chat_stream_failure(open, failure, out);
    EXPECT_EQ(out.to_strings(), (std::vector<std::string>{kRole, error_frame, kDone}));
    EXPECT_TRUE(open.terminal);
    out.clear();
    encode_chat_stream_failure(open, failure, out);
    EXPECT_TRUE(out.empty());
}

// ---------------------------------------------------------------------------------------------
// Non-streamed body

std::string body_text(const std::vector<ProviderEvent>& events, std::vector<std::string> ignored = {},
                      std::optional<std::string> carrier = std::nullopt, bool exposed = false, bool visible = false,
                      std::int64_t created = 7) {
    // A refusal is turned into text with its code and message, so that one table can hold bodies
    // and errors side by side. The other members of the result are left out here and are checked
    // separately below.
    auto result = encode_chat_completion_body("", "m", created, events, ignored, carrier, exposed, visible);
    if (!result) return "error: " + result.error().code + " " + result.error().message;
    return json::serialize_json_value(result->body);
}

// The message members come without braces and follow "role". Unlike in chunk(), the finish reason
// is given without quotes, because they are added here; usage and logprobs are still raw JSON.
std::string body(std::string_view message, std::string_view finish = "stop", std::string_view usage = "null",
                 std::string_view logprobs = "null") {
    std::string out =
        "{\"id\":\"chatcmpl_e3b0c44298fc1c149afbf4c8996fb924\",\"object\":\"chat.completion\",\"created\":7,"
        "\"model\":\"m\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",";
    out += message;
    out += "},\"finish_reason\":\"";
    out += finish;
    out += "\",\"logprobs\":";
    out += logprobs;
    out += "}],\"usage\":";
    out += usage;
    out += "}";
    return out;
}

// Builds the body from a whole list of events. It needs a terminal event, so both an empty list
// and text alone are refused with all_routes_failed.
TEST(ChatBody, Shapes) {
    TokenUsage first;
    first.input_tokens = 1;
    first.output_tokens = 2;
    TokenUsage second;
    second.input_tokens = 3;
    second.output_tokens = 4;
    second.reasoning_tokens = 1;
    // Has no output count. Alone it gives "usage":null, and after a full usage it must not
    // overwrite it.
    TokenUsage partial;
    partial.input_tokens = 9;
    records::ChatLogprobs lp;
    lp.refusal = std::vector{records::TokenLogprob{"n", -1.0, std::nullopt, {}}};
    struct Case {
        const char* name;
        std::vector<ProviderEvent> events;
        std::string expected;
    };
    // Usage is replaced and not summed: after 1/2 and then 3/4 the body shows 3, 4 and a total of
    // 7, and the later 9 without output changes nothing. Calls are listed as they complete, so "b"
    // precedes "a" although "a" started first. An incomplete turn reports "length" even with a
    // finished call, and a completion without a start is refused.
    const Case cases[] = {
        {"empty", {}, "error: all_routes_failed Provider stream ended without a terminal result."},
        {"no terminal", {TextDelta{"a"}}, "error: all_routes_failed Provider stream ended without a terminal result."},
        {"text and later usage",
         {TextDelta{"a"}, ProviderTextDelta{0, "i", "b"}, Usage{first}, Usage{second}, Usage{partial}, Completed{}},
         body("\"content\":\"ab\",\"refusal\":null", "stop",
              "{\"prompt_tokens\":3,\"completion_tokens\":4,\"total_tokens\":7,\"prompt_tokens_details\":null,"
              "\"completion_tokens_details\":{\"reasoning_tokens\":1}}")},
        {"usage lacking output", {Usage{partial}, Completed{}}, body("\"content\":null,\"refusal\":null")},
        {"refusal only",
         {RefusalDelta{"no"}, ProviderRefusalDelta{0, "i", "pe"}, Completed{}},
         body("\"content\":null,\"refusal\":\"nope\"")},
        {"images and logprobs",
         {Image{"u1"}, ChoiceLogprobsDelta{0, lp}, Image{"u2"}, PausedTurn{}},
         body(
             "\"content\":null,\"refusal\":null,\"images\":[{\"type\":\"image_url\",\"image_url\":{\"url\":\"u1\"}},"
             "{\"type\":\"image_url\",\"image_url\":{\"url\":\"u2\"}}]",
             "stop", "null",
             "{\"content\":null,\"refusal\":[{\"token\":\"n\",\"logprob\":-1.0,\"bytes\":null,\"top_logprobs\":[]}]}")},
        {"tool calls in completion order, custom kept",
         {start(0, "a"), start(1, "b", true), complete(1, "b", "in", true), complete(0, "a", "{}"), Completed{}},
         body("\"content\":null,\"refusal\":null,\"tool_calls\":["
              "{\"id\":\"b\",\"type\":\"custom\",\"custom\":{\"name\":\"f\",\"input\":\"in\"}},"
              "{\"id\":\"a\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]",
              "tool_calls")},
        {"incomplete with tool calls",
         {start(0, "a"), complete(0, "a", "{}"), Incomplete{}},
         body("\"content\":null,\"refusal\":null,\"tool_calls\":[{\"id\":\"a\",\"type\":\"function\",\"function\":"
              "{\"name\":\"f\",\"arguments\":\"{}\"}}]",
              "length")},
        {"seal tracker refusal",
         {complete(0, "a", "{}"), Completed{}},
         "error: invalid_provider_stream Chat tool completion changed or duplicated its identity."},
        {"unsealed reasoning", kSealedTurn,
         "error: invalid_provider_stream Chat reasoning content was not sealed by the gateway authority."},
    };
    for (const auto& c : cases) EXPECT_EQ(body_text(c.events), c.expected) << c.name;
}

// Follows the two reasoning members through the combinations of carrier, exposed and visible. Both
// are placed after the content and tool calls in the message.
TEST(ChatBody, ReasoningMembers) {
    std::vector<ProviderEvent> incomplete = kSealedTurn;
    incomplete.back() = Incomplete{};
    const std::string calls =
        "\"tool_calls\":[{\"id\":\"c\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]";
    // An incomplete turn gets through without a carrier and shows no trace of its hidden
    // reasoning.
    EXPECT_EQ(body_text(incomplete), body("\"content\":\"See \",\"refusal\":null," + calls, "length"));
    EXPECT_EQ(
        body_text(kSealedTurn, {}, "carrier"),
        body("\"content\":\"See \",\"refusal\":null," + calls + ",\"reasoning_content\":\"carrier\"", "tool_calls"));
    // A carrier is supplied here too, but exposed content takes its place: the member holds "why"
    // itself.
    EXPECT_EQ(body_text(kSealedTurn, {}, "carrier", true),
              body("\"content\":\"See \",\"refusal\":null," + calls + ",\"reasoning_content\":\"why\"", "tool_calls"));
    // Visible but not exposed: content merges into "reasoning"; exposed: it stays out of it.
    const std::vector<ProviderEvent> segments = {ReasoningSummaryDelta{0, 0, "i", "a"},
                                                 ReasoningSummaryDelta{0, 0, "i", "b"},
                                                 ThinkingDelta{0, ""},
                                                 ReasoningSummaryDelta{0, 1, "i", "c"},
                                                 ThinkingDelta{0, "d"},
                                                 ReasoningContentDelta{"r", "e"},
                                                 Completed{}};
    // Parts "a" and "b" share one summary index and join to "ab". The empty thinking event adds
    // neither text nor separator, then "c", "d" and "e" each open a new segment after "\n\n".
    EXPECT_EQ(body_text(segments, {}, std::nullopt, false, true),
              body("\"content\":null,\"refusal\":null,\"reasoning\":\"ab\\n\\nc\\n\\nd\\n\\ne\""));
    EXPECT_EQ(body_text(segments, {}, std::nullopt, true, true),
              body("\"content\":null,\"refusal\":null,\"reasoning_content\":\"e\",\"reasoning\":\"ab\\n\\nc\\n\\nd\""));
    // With both flags off nothing of the reasoning shows. This turn has content to hide but no
    // tool call, and it completes without a carrier, unlike kSealedTurn.
    EXPECT_EQ(body_text(segments), body("\"content\":null,\"refusal\":null"));
}

// A failed turn still returns a result and not an error, so that the caller can settle what was
// used.
TEST(ChatBody, SettlementFactsAndEnvelope) {
    CompletedToolCall search;
    search.call_id = "s";
    search.name = "search";
    // The first completion has no start, which would be refused in a completed turn, and more
    // events follow the failure. Neither may hide the failure itself.
    const std::vector<ProviderEvent> events = {complete(0, "a", "{}"), ToolCallCompleted{1, search},
                                               Failed{build_failure(records::FailureClass::timeout, "t")},
                                               complete(0, "a", "{}"), TextDelta{"after"}};
    auto failed = encode_chat_completion_body("r", "m", 1, events, {}, std::nullopt, false, false);
    ASSERT_TRUE(failed);  // the broken tool sequence is not reported for a failed turn
    // Tools completed before the failure are still reported, in order. "f" is listed once although
    // a second completion of it comes after the failure.
    EXPECT_EQ(failed->tool_names, (std::vector<std::string>{"f", "search"}));
    ASSERT_TRUE(failed->failure);
    EXPECT_EQ(failed->failure->safe_message, "t");
    // No body is built for a failed turn; the caller has to look at failure before using it.
    EXPECT_TRUE(failed->body.is_null());
    EXPECT_FALSE(failed->incomplete);

    // A negative time shows that created is written as a signed number, and the ignored parameters
    // come last, after a usage that is null.
    const std::string with_ignored = body_text({Completed{}}, {"seed"}, std::nullopt, false, false, -3);
    EXPECT_TRUE(with_ignored.find("\"created\":-3,") != std::string::npos);
    EXPECT_TRUE(with_ignored.ends_with("\"usage\":null,\"x-corvane-ignored-parameters\":[\"seed\"]}")) << with_ignored;
    // Being cut short is a normal result with a flag, not a failure.
    auto cut = encode_chat_completion_body("r", "m", 1, std::vector<ProviderEvent>{Incomplete{}}, {}, std::nullopt,
                                           false, false);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->incomplete);
}

// ---------------------------------------------------------------------------------------------
// Buffered stream

TEST(ChatBufferedStream, IsTheEncoderOutputInOneTextOrTheInternalError) {
    records::Admission admission;
    // Has to match the request id and model used by fresh(), since the frames are compared with
    // kRole and chunk().
    admission.request_id = "";
    admission.alias = "m";
    admission.include_usage = true;
    TokenUsage usage;
    usage.input_tokens = 100;
    usage.output_tokens = 20;
    const std::vector<ProviderEvent> events = {TextDelta{"x"}, Usage{usage}, Completed{}};
    auto text = encode_buffered_chat_stream(admission, 7, events);
    ASSERT_TRUE(text);
    // Start and end are compared separately, which leaves the exact usage text out of this test;
    // the second check only shows that a frame closing a nested object comes right before the done
    // frame.
    EXPECT_TRUE(text->starts_with(kRole + chunk("{\"content\":\"x\"}") + chunk("{}", "\"stop\"")));
    EXPECT_TRUE(text->ends_with("]}}\n\n" + kDone)) << *text;

    // Reasoning that needs sealing cannot be carried here, and neither can any refusal.
    for (const auto& refused : {kSealedTurn, std::vector<ProviderEvent>{Completed{}, Completed{}}}) {
        // No carrier can be passed in this call, so kSealedTurn cannot succeed; the other list
        // fails on its second terminal event. In both cases the caller sees the general internal
        // error and not the encoder's own message.
        auto error = encode_buffered_chat_stream(admission, 7, refused);
        ASSERT_FALSE(error);
        EXPECT_EQ(error.error(), build_internal_public_error());
    }
}

// ---------------------------------------------------------------------------------------------
// The official SDK reads the bodies

// The project's virtual environment, where the SDK is installed; found from this file's path
// (relative to the build directory the tests run in).
std::filesystem::path sdk_site_packages() {
    // Passing an error code keeps the filesystem calls that take it from throwing. If the
    // directory is missing, the iterator equals the end iterator and the loop does not run.
    std::error_code ignored;
    const auto here = std::filesystem::weakly_canonical(std::filesystem::absolute(__FILE__), ignored);
    // The three steps up lead from the file to tests/unit, then tests, then the project root.
    const auto lib = here.parent_path().parent_path().parent_path() / ".venv" / "lib";
    // The Python version in the directory name is not fixed, so the first name with the prefix is
    // taken. Directory order is unspecified, so with several versions installed the choice is not
    // determined.
    for (const auto& entry : std::filesystem::directory_iterator(lib, ignored)) {
        if (entry.path().filename().string().starts_with("python3.")) return entry.path() / "site-packages";
    }
    // Still returns a path when nothing matched, and the caller skips its test if the SDK is not
    // under it.
    return lib / "python3" / "site-packages";
}

TEST(ChatBody, TheOfficialSdkReadsEveryShape) {
#if defined(__SANITIZE_ADDRESS__)
    // The SDK's import of the ssl module leaves OpenSSL allocations the leak checker reports.
    GTEST_SKIP() << "not under the address sanitizer";
#endif
    const auto site = sdk_site_packages();
    // A machine without the SDK skips the test instead of failing it, so the unit tests do not
    // depend on the virtual environment.
    if (!std::filesystem::exists(site / "openai")) GTEST_SKIP() << "openai SDK not found under " << site;
    TokenUsage usage;
    usage.input_tokens = 10;
    usage.output_tokens = 5;
    usage.cached_input_tokens = 2;
    usage.reasoning_tokens = 1;
    records::ChatLogprobs lp;
    lp.content = std::vector{records::TokenLogprob{
        "a", -0.25, std::vector<std::uint8_t>{97}, {records::TopLogprob{"b", -1.5, std::nullopt}}}};
    // Between them the turns fill the optional members: text with usage and logprobs, refusal,
    // images, both kinds of tool call, and both reasoning members. They are encoded as exposed and
    // visible, so no carrier is needed.
    const std::vector<std::vector<ProviderEvent>> turns = {
        {TextDelta{"Hello"}, Usage{usage}, ChoiceLogprobsDelta{0, lp}, Completed{}},
        {RefusalDelta{"no"}, Completed{}},
        {Image{"data:image/png;base64,AA"}, Incomplete{}},
        {start(0, "a"), complete(0, "a", "{}"), start(1, "b", true), complete(1, "b", "in", true), Completed{}},
        {ReasoningSummaryDelta{0, 0, "i", "r"}, ReasoningContentDelta{"x", "y"}, TextDelta{"z"}, Completed{}},
    };
    std::vector<std::string> bodies;
    for (const auto& events : turns) {
        auto result = encode_chat_completion_body("r", "m", 1, events, std::vector<std::string>{"seed"}, std::nullopt,
                                                  true, true);
        ASSERT_TRUE(result);
        bodies.push_back(json::serialize_json_value(result->body));
    }
    // Must come before the lock is taken: it starts the interpreter if needed and then gives the
    // lock up again.
    cvn::test_support::ensure_python();
    // Declared before the Python references so that it is destroyed after them; they have to drop
    // their counts while the lock is still held.
    cvn::python::GilAcquire gil;
    using cvn::python::PyRef;
    // Run from Python code: the SDK's models look at the calling frame when they first build.
    const std::string source = "import sys\nsys.path.insert(0, " +
                               json::serialize_json_value(json::Value(site.string())) +
                               ")\nfrom openai.types.chat import ChatCompletion\n"
                               "def check(text):\n    ChatCompletion.model_validate_json(text)\n";
    // Compiled as a file and not as an expression, because the source consists of statements.
    PyRef code = PyRef::steal(Py_CompileString(source.c_str(), "<sdk check>", Py_file_input));
    ASSERT_TRUE(code);
    PyRef globals = PyRef::steal(PyDict_New());
    ASSERT_TRUE(globals);
    // The dictionary is new and empty, so the builtins are put in by hand for the import
    // statements and the calls made by the code.
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    ASSERT_EQ(PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()), 0);
    PyRef ran = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!ran) PyErr_Print();
    ASSERT_TRUE(ran);
    // Valid only as long as globals is alive and keeps the entry, so it is not wrapped in a PyRef,
    // which would release a count this code does not own.
    PyObject* check = PyDict_GetItemString(globals.get(), "check");  // borrowed
    ASSERT_NE(check, nullptr);
    for (const auto& body : bodies) {
        // The call returns null when the SDK's model rejects the body, since validation raises an
        // exception.
        PyRef parsed = PyRef::steal(PyObject_CallFunction(check, "s", body.c_str()));
        // Printing also clears the pending exception, so the next body can be checked with a clean
        // error state and one bad body does not hide the others.
        if (!parsed) PyErr_Print();
        EXPECT_TRUE(parsed) << body;
    }
}

}  // namespace
