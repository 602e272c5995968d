// The openai_compatible normalizer in the modes the stream fixture does not reach: emitted and
// retained log probabilities, reasoning route digests, the reported provider and service tier.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "dialects.hpp"
#include "dialects/logprobs.hpp"
#include "dialects/openai/compatible.hpp"
#include "json/reader.hpp"

namespace cvn::dialects {
namespace {

std::expected<EventList, Failure> frame(StreamState& state, std::string data) {
    EventList events;
    auto ok = normalize_provider_frame(state, ProviderFrame{std::move(data), std::nullopt}, events);
    if (!ok) return std::unexpected(ok.error());
    return events;
}

// A complete token record. Its byte 97 is the letter a, the same text that choice_with_logprobs
// puts in the delta by default, so record and delta agree unless a test changes the content.
const char* const kTokenA = R"({"token":"a","logprob":-0.5,"bytes":[97],"top_logprobs":[]})";

// Index and log probabilities are pasted in as raw JSON, so a caller can pass `null` or a wrong
// type such as `5`. The content lands between quotes and must already be escaped.
std::string choice_with_logprobs(std::string_view index, std::string_view logprobs, std::string_view content = "a") {
    return std::string(R"({"choices":[{"index":)") + std::string(index) + R"(,"delta":{"content":")" +
           std::string(content) + R"("},"logprobs":)" + std::string(logprobs) + "}]}";
}

TEST(ChoiceLogprobs, ReaderRefusals) {
    // An array of 4096 records, used at the edge of two limits. Alone it fits a channel; one
    // refusal record beside it makes 4097 for the choice and is refused as too many records.
    // Putting the extra record into the content array instead trips the limit of the channel.
    std::string many = "[";
    for (int i = 0; i < 4096; ++i) many += std::string(i ? "," : "") + kTokenA;
    many += "]";
    // Each row breaks one rule, so the message tells which check fired. A byte of -1 is refused
    // with the same message as 1.5, as not an integer, while 256 is an integer out of range.
    // Candidates go through the same checks as tokens: one without a logprob gets the message for
    // a missing number.
    const std::pair<std::string, std::string> cases[] = {
        {"5", "choice logprobs must be an object"},
        {R"({"content":{}})", "logprob channel must be an array"},
        {R"({"content":[1]})", "token logprob must be an object"},
        {R"({"content":[{"token":"a","logprob":0}]})", "token logprob top_logprobs must be an array"},
        {R"({"content":[{"token":1,"logprob":0,"top_logprobs":[]}]})", "logprob token must be text"},
        {R"({"content":[{"token":"a","logprob":"x","top_logprobs":[]}]})", "logprob must be a number"},
        {R"({"content":[{"token":"a","logprob":0,"bytes":{},"top_logprobs":[]}]})", "logprob bytes must be an array"},
        {R"({"content":[{"token":"a","logprob":0,"bytes":[-1],"top_logprobs":[]}]})", "logprob bytes must be integers"},
        {R"({"content":[{"token":"a","logprob":0,"bytes":[1.5],"top_logprobs":[]}]})",
         "logprob bytes must be integers"},
        {R"({"content":[{"token":"a","logprob":0,"bytes":[256],"top_logprobs":[]}]})",
         "logprob bytes must be in range 0..255"},
        {R"({"content":[{"token":"a","logprob":0,"top_logprobs":[1]}]})", "logprob candidate must be an object"},
        {R"({"content":[{"token":"a","logprob":0,"top_logprobs":[{"token":"b"}]}]})", "logprob must be a number"},
        {R"({"content":)" + many + R"(,"refusal":[)" + kTokenA + "]}", "choice logprobs has too many token records"},
        {R"({"content":)" + many.substr(0, many.size() - 1) + "," + kTokenA + "]}", "logprob channel is too large"},
    };
    for (const auto& [text, message] : cases) {
        auto value = json::parse_json_value(text);
        ASSERT_TRUE(value) << text;
        auto read = read_choice_logprobs(&*value, 0);
        ASSERT_FALSE(read) << text.substr(0, 80);
        EXPECT_EQ(read.error().safe_message, message) << text.substr(0, 80);
        EXPECT_EQ(read.error().failure_class, records::FailureClass::malformed_response);
    }
    // Twenty-one candidates that are well formed one by one, so their number is the only ground
    // for refusal.
    std::string twenty_one = R"({"content":[{"token":"a","logprob":0,"top_logprobs":[)";
    for (int i = 0; i < 21; ++i) twenty_one += std::string(i ? "," : "") + R"({"token":"b","logprob":0})";
    twenty_one += "]}]}";
    auto value = json::parse_json_value(twenty_one);
    EXPECT_EQ(read_choice_logprobs(&*value, 0).error().safe_message, "top_logprobs is too large");
}

TEST(ChoiceLogprobs, AbsentNullAndCollecting) {
    // A null pointer stands for a missing member and reads as an empty optional. The comparison
    // holds only if the read also succeeded, because an expected that carries an error does not
    // equal a value.
    EXPECT_EQ(read_choice_logprobs(nullptr, 0), std::nullopt);
    json::Value null_value;
    auto null_read = read_choice_logprobs(&null_value, 2);
    // Two levels are tested: the read succeeded, and it produced a delta. An explicit JSON null
    // thus differs from a missing member: it gives a delta that keeps its choice index, here 2,
    // but holds no records.
    ASSERT_TRUE(null_read && *null_read);
    EXPECT_EQ((*null_read)->choice_index, 2u);
    EXPECT_FALSE((*null_read)->logprobs);

    auto two = json::parse_json_value(std::string(R"({"content":[)") + kTokenA + "," + kTokenA + "]}");
    auto three = json::parse_json_value(std::string(R"({"content":[)") + kTokenA + "," + kTokenA + "," + kTokenA +
                                        R"(],"refusal":null})");
    auto integer = json::parse_json_value(R"({"content":[{"token":"z","logprob":0,"top_logprobs":[]}]})");
    EventList events;
    // The double dereference takes off the expected and then the optional. The text delta added
    // afterwards is there to be skipped by the collector.
    for (const json::Value* v : {&*two, &*three, &*integer}) events.emplace_back(**read_choice_logprobs(v, 0));
    events.emplace_back(events::TextDelta{"x"});
    auto collected = collect_choice_logprobs(events);
    ASSERT_TRUE(collected);
    ASSERT_TRUE(collected->content);
    // Records are appended in event order: 2 + 3 + 1 = 6, with the token from `integer` last. Its
    // logprob was written as the integer 0 and comes out as a double.
    EXPECT_EQ(collected->content->size(), 6u);
    EXPECT_EQ(collected->content->back().logprob, 0.0);
    // A null refusal channel in `three` does not create an empty one in the result.
    EXPECT_FALSE(collected->refusal);
    EXPECT_EQ(collect_choice_logprobs(EventList{events::TextDelta{"x"}}), std::nullopt);
}

TEST(OpenAICompatible, EmitModeChecksTheChoiceIndex) {
    StreamState state = make_stream_state(ProviderDialect::openai_compatible);
    // The default is off. Setting this makes the normalizer send log probabilities on as events,
    // placed before the text delta of the same chunk.
    state.emit_choice_logprobs = true;
    auto events = frame(state, choice_with_logprobs("0", std::string(R"({"content":[)") + kTokenA + "]}"));
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    const auto* logprobs = (*events)[0].get_if<events::ChoiceLogprobsDelta>();
    ASSERT_NE(logprobs, nullptr);
    EXPECT_EQ(logprobs->logprobs->content->at(0).bytes, std::vector<std::uint8_t>{97});
    EXPECT_EQ((*events)[1].kind(), events::EventKind::text_delta);
    // null logprobs are an event without records; a missing member is no event.
    auto null_events = frame(state, choice_with_logprobs("0", "null"));
    ASSERT_TRUE(null_events);
    EXPECT_EQ(null_events->size(), 2u);
    // This chunk has no index either, and is accepted: the check applies to an index that is
    // present and not 0.
    auto missing = frame(state, R"({"choices":[{"delta":{"content":"b"}}]})");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->size(), 1u);
    auto bad_index = frame(state, choice_with_logprobs("1", "null"));
    ASSERT_FALSE(bad_index);
    EXPECT_EQ(bad_index.error().safe_message, "OpenAI-compatible stream choice index must be 0");

    StreamState off = make_stream_state(ProviderDialect::openai_compatible);
    // With emission and capture both off, neither the index 1 nor the ill-typed log probabilities
    // are looked at, so the chunk passes.
    EXPECT_TRUE(frame(off, choice_with_logprobs("1", "5")));
}

TEST(OpenAICompatible, CaptureModeRetainsRecordsThatSpellTheDelta) {
    StreamState state = make_stream_state(ProviderDialect::openai_compatible);
    // An engaged optional is what switches capture on. Records are then kept in the state and no
    // event is made for them.
    state.retained_logprobs.emplace();
    auto events = frame(state, choice_with_logprobs("0", std::string(R"({"content":[)") + kTokenA + "]}"));
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), 1u);  // no logprobs event in capture mode
    ASSERT_EQ(state.retained_logprobs->records.size(), 1u);
    EXPECT_FALSE(state.retained_logprobs->overflow);
    EXPECT_GT(state.retained_logprobs->total_bytes, 0u);
    // Tokens that do not spell the delta mark the records incomplete; later records are dropped.
    ASSERT_TRUE(frame(state, choice_with_logprobs("0", std::string(R"({"content":[)") + kTokenA + "]}", "b")));
    // The token spells a and the delta says b. The flag stands for incomplete records in general,
    // not just for too many, and the frame itself still succeeds.
    EXPECT_TRUE(state.retained_logprobs->overflow);
    ASSERT_TRUE(frame(state, choice_with_logprobs("0", std::string(R"({"content":[)") + kTokenA + "]}")));
    // The third chunk matches its delta, but once the flag is set nothing more is added. The
    // record kept before the mismatch stays.
    EXPECT_EQ(state.retained_logprobs->records.size(), 1u);
    // A reader error only marks the records; the stream goes on.
    StreamState other = make_stream_state(ProviderDialect::openai_compatible);
    other.retained_logprobs.emplace();
    ASSERT_TRUE(frame(other, choice_with_logprobs("0", "5")));
    EXPECT_TRUE(other.retained_logprobs->overflow);
}

TEST(OpenAICompatible, ReasoningRouteDigest) {
    StreamState state = make_stream_state(ProviderDialect::openai_compatible);
    // With a digest set, reasoning text becomes an event that carries the digest along. It also
    // counts as begun output and is charged to a counter of its own, one byte for `r`.
    state.reasoning_route_digest = "abc";
    auto events = frame(state, R"({"choices":[{"delta":{"reasoning_content":"r"}}]})");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(*(*events)[0].get_if<events::ReasoningContentDelta>(), (events::ReasoningContentDelta{"abc", "r"}));
    EXPECT_TRUE(state.output_begun);
    EXPECT_EQ(state.reasoning_output_bytes, 1u);
    auto refused = frame(state, R"({"choices":[{"delta":{"reasoning_content":5}}]})");
    // With the digest set, reasoning of the wrong type fails the frame.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().safe_message, "Fireworks reasoning_content delta must be text");
}

TEST(OpenAICompatible, ReportedProviderAndServiceTier) {
    struct Case {
        std::string provider;
        std::optional<std::string> recorded;
    };
    // The provider is given as raw JSON, quotes included. Surrounding spaces are trimmed. A name
    // of 129 characters, one with a tab inside and a number are left unrecorded, but the frame
    // still succeeds, since a bad label is no reason to lose the stream.
    const Case cases[] = {
        {"\"  Together \"", "Together"},
        {"\"" + std::string(129, 'p') + "\"", std::nullopt},
        {"\"a\\tb\"", std::nullopt},
        {"5", std::nullopt},
    };
    for (const Case& c : cases) {
        StreamState state = make_stream_state(ProviderDialect::openai_compatible);
        ASSERT_TRUE(frame(state, R"({"choices":[],"provider":)" + c.provider + "}"));
        EXPECT_EQ(state.reported_provider, c.recorded) << c.provider;
    }
    StreamState state = make_stream_state(ProviderDialect::openai_compatible);
    ASSERT_TRUE(frame(state, R"({"choices":[],"provider":"first","service_tier":"standard"})"));
    ASSERT_TRUE(frame(state, R"({"choices":[],"provider":"second","service_tier":"default"})"));
    EXPECT_EQ(state.reported_provider, "first");
    // `standard` followed by `default` counts as agreement. The provider, by contrast, is simply
    // kept from its first report.
    EXPECT_EQ(state.service_tier.resolution, settlement::TierResolution::confirmed);
    ASSERT_TRUE(frame(state, R"({"choices":[],"service_tier":"flex"})"));
    EXPECT_EQ(state.service_tier.resolution, settlement::TierResolution::conflicting);
    ASSERT_TRUE(frame(state, R"({"choices":[],"service_tier":"priority"})"));
    // A conflict is final for the stream: a further tier does not replace it or bring the state
    // back to confirmed.
    EXPECT_EQ(state.service_tier.resolution, settlement::TierResolution::conflicting);
}

TEST(OpenAICompatible, GatewayToolCallIds) {
    std::string a = compatible::make_gateway_tool_call_id(7);
    std::string b = compatible::make_gateway_tool_call_id(7);
    EXPECT_TRUE(a.starts_with("call_gw7_"));
    EXPECT_NE(a, b);
    // The prefix `call_gw7_` holds two of the four underscores, so the rest of the id contains two
    // more. The same number passed twice still gives different ids.
    EXPECT_EQ(std::count(a.begin(), a.end(), '_'), 4);
    // find_first_not_of takes its argument as a set of characters, not as a word: beyond the
    // letters of the prefix, only digits and a to f may occur.
    EXPECT_EQ(a.find_first_not_of("call_gw0123456789abcdef"), std::string::npos);
}

TEST(OpenAICompatible, ToolFragmentsCountTowardsTheBudget) {
    StreamState state = make_stream_state(ProviderDialect::openai_compatible);
    // Starts two bytes short of the budget, which spares the test from sending that much output.
    // The arguments `{}` fill it exactly and are accepted, and the id and name beside them do not
    // push it over. The single space of the next fragment does.
    state.tool_output_bytes = kOutputBudgetBytes - 2;
    auto ok = frame(
        state,
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})");
    ASSERT_TRUE(ok);
    auto over = frame(state, R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":" "}}]}}]})");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().safe_message, kOutputLimitMessage);
}

TEST(OpenAICompatible, ChoicesListShapes) {
    // The ordinary chunk's one choice is read apart from its list; a repeated key counts by its
    // last value, as in the whole reader.
    constexpr std::string_view kTwo = "OpenAI-compatible stream must contain one choice";
    struct Case {
        std::string data;
        std::vector<std::string> texts;  // the text deltas, when the frame is accepted
        std::string_view error;
    };
    // The repeated keys matter most. A good list followed by one of two choices fails, the reverse
    // order yields `c`, and a good list followed by an empty one yields no text. A reader that
    // acted on the first list before seeing the second would get all three wrong.
    const Case cases[] = {
        {R"({"choices":[{"delta":{"content":"a"}}]})", {"a"}, {}},
        {R"({"choices" : [ {"delta":{"content":"b"}} ] , "id":"x"})", {"b"}, {}},
        {R"({"choices":[]})", {}, {}},
        {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", {}, kTwo},
        {R"({"choices":[{"delta":{}},{"delta":{}},{"delta":{}}]})", {}, kTwo},
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{}},{"delta":{}}]})", {}, kTwo},
        {R"({"choices":[{"delta":{}},{"delta":{}}],"choices":[{"delta":{"content":"c"}}]})", {"c"}, {}},
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", {}, {}},
    };
    for (const Case& c : cases) {
        // A new state for each row keeps an accepted chunk from influencing how the next one is
        // read.
        StreamState state = make_stream_state(ProviderDialect::openai_compatible);
        auto events = frame(state, c.data);
        if (!c.error.empty()) {
            ASSERT_FALSE(events.has_value()) << c.data;
            EXPECT_EQ(events.error().safe_message, c.error) << c.data;
            continue;
        }
        ASSERT_TRUE(events.has_value()) << c.data;
        std::vector<std::string> texts;
        for (const ProviderEvent& e : *events)
            if (const auto* delta = e.get_if<events::TextDelta>()) texts.push_back(delta->text);
        EXPECT_EQ(texts, c.texts) << c.data;
    }
}

TEST(OpenAICompatible, AnEmptyChoicesListReadsAsTheMemberReaderReadsIt) {
    // Scanned from its bytes when log probabilities are off; read by the member reader when they
    // are emitted, which reads a chunk without a choice the same way.
    const std::string cases[] = {
        R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":16,"total_tokens":21}})",
        R"({"choices" : [ ] , "usage":{"prompt_tokens":1,"completion_tokens":2}})",
        R"({"choices":[],"usage":null,"provider":"Together","service_tier":"flex"})",
        R"({"choices":[],"usage":{"prompt_tokens":"x"}})",
        R"({"choices":[],"error":{"message":"m","code":"c"}})",
        R"({"choices":[],"choices":[]})",
        R"({"choices":[],"choices":[{"delta":{"content":"a"}}]})",
        R"({"choices":[]})",
        R"({"choices":[],})",
        R"({"choices":[ }})",
    };
    for (const std::string& data : cases) {
        // The two streams differ in one switch, which sends the same bytes down two reading paths.
        // The rows name no expected result: the paths must agree, also on malformed input such as
        // the trailing comma or the stray brace.
        StreamState scanned = make_stream_state(ProviderDialect::openai_compatible);
        StreamState member = make_stream_state(ProviderDialect::openai_compatible);
        member.emit_choice_logprobs = true;
        auto a = frame(scanned, data);
        auto b = frame(member, data);
        ASSERT_EQ(a.has_value(), b.has_value()) << data;
        if (a) {
            EXPECT_EQ(*a, *b) << data;
        } else {
            EXPECT_EQ(a.error(), b.error()) << data;
        }
        // Compared after failures too, because a frame can change the state before it fails.
        EXPECT_EQ(scanned.reported_usage, member.reported_usage) << data;
        EXPECT_EQ(scanned.reported_provider, member.reported_provider) << data;
        EXPECT_EQ(scanned.service_tier, member.service_tier) << data;
    }
}

TEST(OpenAICompatible, TextChoiceShapes) {
    // A text choice (role and content only) is read without a tree; every neighbouring shape must
    // come out as the tree reading gives it.
    auto nested = [](int depth) {
        // The brackets sit inside the root object, the choices array and the choice object, which
        // adds three levels. A depth of 124 therefore makes 127 open containers and is accepted;
        // 125 makes 128 and is refused.
        return R"({"choices":[{"delta":{"content":"a"},"x":)" + std::string(depth, '[') + std::string(depth, ']') +
               "}]}";
    };
    struct Case {
        std::string data;
        std::vector<std::string> texts;  // text deltas, then "refusal" for a refusal delta
        // An empty pair of braces in a row means that no reason was declared, not an empty reason.
        std::optional<std::string> finish;
        bool fails = false;
    };
    // Wrong types and broken JSON part ways here: a content of 7, a role of 5 or a finish reason
    // of 5 is ignored, while `nul`, a lone surrogate or bytes after the object fail the frame. A
    // null delta fails as well. Empty content makes no event. With repeated keys the last value
    // counts, so a second, empty delta removes the text of the first, and a later null removes a
    // finish reason. A content_filter finish yields a refusal delta though no refusal text was
    // sent.
    const Case cases[] = {
        {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})", {}, {}},
        {R"({"choices":[{"delta":{"content":null,"role":null}}]})", {}, {}},
        {R"({"choices":[{"delta":{"content":"r\u00e9sum\u00e9\n\"x\""}}]})", {"r\u00e9sum\u00e9\n\"x\""}, {}},
        {R"({"choices":[{"delta":{"content":"\ud800"}}]})", {}, {}, true},
        {R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})", {"a"}, "stop"},
        {R"({"choices":[{"delta":{},"finish_reason":"content_filter"}]})", {"refusal"}, "content_filter"},
        {R"({"choices":[{"delta":{},"finish_reason":5}]})", {}, {}},
        {R"({"choices":[{"delta":{},"finish_reason":nul}]})", {}, {}, true},
        {R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})", {}, {}},
        {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", {"b"}, {}},
        {R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop","finish_reason":null}]})", {"a"}, {}},
        {R"({"choices":[{"delta":{"content":"a","refusal":"no"}}]})", {"a", "refusal"}, {}},
        {R"({"choices":[{"delta":{"content":"a","role":5}}]})", {"a"}, {}},
        {R"({"choices":[{"delta":{"content":7}}]})", {}, {}},
        {R"({"choices":[{"delta":null}]})", {}, {}, true},
        {R"({"choices":[{"delta":{"content":"a"},"logprobs":null,"x":[1,{"y":"\u0041"}]}]})", {"a"}, {}},
        {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", {}, {}, true},
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})", {"b"}, {}},
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"tool_calls":null}}]})", {}, {}},
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":null})", {}, {}},
        {R"({"choices":null,"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":"x"}})", {}, {}, true},
        {R"({"choices":[{"delta":{"content":"a"}}],"error":{"message":"m"}})", {}, {}},
        {R"({"choices":[{"delta":{"content":"a"}}]})" "x", {}, {}, true},
        {nested(124), {"a"}, {}},
        {nested(125), {}, {}, true},
    };
    for (const Case& c : cases) {
        StreamState state = make_stream_state(ProviderDialect::openai_compatible);
        auto events = frame(state, c.data);
        const std::string label = c.data.substr(0, 100);
        if (c.fails) {
            EXPECT_FALSE(events.has_value()) << label;
            continue;
        }
        ASSERT_TRUE(events.has_value()) << label << ": " << events.error().safe_message;
        std::vector<std::string> texts;
        // Both kinds go into one list in event order, so the row with content and refusal also
        // checks that the text comes first.
        for (const ProviderEvent& e : *events) {
            if (const auto* delta = e.get_if<events::TextDelta>()) texts.push_back(delta->text);
            if (e.get_if<events::RefusalDelta>() != nullptr) texts.push_back("refusal");
        }
        EXPECT_EQ(texts, c.texts) << label;
        EXPECT_EQ(state.declared_finish_reason, c.finish) << label;
    }
}

TEST(OpenAICompatible, MembersBesideATextChoice) {
    // An ordinary chunk is read from its bytes; every member shape around a text choice must
    // read as the whole reader reads it: escapes decoded, numbers judged, bad bytes refused.
    auto chunk = [](std::string_view members) {
        // The members are pasted in raw and come before the choices, so the reader must get past
        // them to reach the text. They must not be empty, because a comma follows.
        return "{" + std::string(members) + R"(,"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}]})";
    };
    struct Case {
        std::string data;
        bool fails = false;
        std::optional<std::uint64_t> output_tokens = std::nullopt;
        std::optional<std::string> provider = std::nullopt;
    };
    const Case cases[] = {
        {chunk(R"("id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m")")},
        {chunk(R"("system_fingerprint":null,"x":true,"y":false,"z":-0,"w":[1,{"v":"\u0041"}],"u":{"t":[]})")},
        {"\n{ \"id\" : \"x\" ,\t\"choices\" : [ { \"delta\" : { \"content\" : \"a\" } , \"logprobs\" : null } ] }\r\n"},
        {chunk(R"("id":"a\"b\\c","model":"r\u00e9sum\u00e9","name":"é")")},
        {chunk(R"("created":1.5e3,"n":123456789012345678901234,"m":-7)")},
        {chunk(R"("\u0069d":"x","\u00e9":1)")},
        {R"({"cho\u0069ces":[{"delta":{"content":"a"}}]})"},
        {chunk(R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"), false, 2},
        {chunk(R"("provider":"Together","service_tier":"default","error":null)"), false, std::nullopt, "Together"},
        {chunk(R"("created":01)"), true},
        {chunk(R"("created":1e999)"), true},
        {chunk(R"("created":-)"), true},
        {chunk(R"("x":tru)"), true},
        {chunk("\"id\":\"a\tb\""), true},
        {chunk(R"("id":"a\qb")"), true},
        {chunk(R"("id":"\ud800")"), true},
        {R"({"choices":[{"delta":{"content":"a"}}],})", true},
        {R"({"choices":[{"delta":{"content":"a"}}]},)", true},
        {R"({"choices":[{"delta":{"content":"a"}}] "id":"x"})", true},
        {R"({"choices":[{"delta":{"content":"a"}}],"id":"x)", true},
        {R"({"id":"x","choices":[{"delta":{"content":"a"}}])", true},
    };
    for (const Case& c : cases) {
        StreamState state = make_stream_state(ProviderDialect::openai_compatible);
        auto events = frame(state, c.data);
        if (c.fails) {
            EXPECT_FALSE(events.has_value()) << c.data;
            continue;
        }
        ASSERT_TRUE(events.has_value()) << c.data << ": " << events.error().safe_message;
        // The side members add no events of their own: usage and provider are recorded in the
        // state.
        ASSERT_EQ(events->size(), 1u) << c.data;
        const auto* delta = events->front().get_if<events::TextDelta>();
        ASSERT_NE(delta, nullptr) << c.data;
        EXPECT_EQ(delta->text, "a") << c.data;
        // Without a usage member there is no reported usage to look into, and the row then expects
        // an absent count.
        EXPECT_EQ(state.reported_usage ? state.reported_usage->output_tokens : std::nullopt, c.output_tokens) << c.data;
        EXPECT_EQ(state.reported_provider, c.provider) << c.data;
    }
    // The tier beside a text choice counts as it does on its own.
    StreamState state = make_stream_state(ProviderDialect::openai_compatible);
    ASSERT_TRUE(frame(state, chunk(R"("service_tier":"default")")));
    EXPECT_EQ(state.service_tier.resolution, settlement::TierResolution::confirmed);
    // The same state is used again, so this tier is held against the one recorded from the chunk
    // before.
    ASSERT_TRUE(frame(state, chunk(R"("service_tier":"flex")")));
    EXPECT_EQ(state.service_tier.resolution, settlement::TierResolution::conflicting);
}

TEST(OpenAICompatible, ChunksOfTheLastShapeReadAsTheirWholeScan) {
    // A chunk that repeats the bytes around the last plain content text is read by comparing
    // them; every chunk must still read (events, failure, state) as it reads in a fresh stream.
    const std::string head = R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":")";
    const std::string tail = R"("},"finish_reason":null}]})";
    // The text is pasted in without escaping, so it can close the string itself. With
    // `x"},"finish_reason":"stop","y":{"z":"` the chunk still starts with `head` and ends with
    // `tail`, yet what lies between is structure and not text. Comparing the two ends is not
    // enough; the bytes between must be checked for quotes and escapes.
    auto chunk = [&](std::string_view text) { return head + std::string(text) + tail; };
    // The role chunk before the text chunks, and the finish chunk after them.
    const std::string opening = R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{)";
    // `role` is raw member text with its own trailing comma, which lets rows vary the spaces or
    // repeat the key.
    auto role_chunk = [&](std::string_view role, std::string_view text) {
        return opening + std::string(role) + R"("content":")" + std::string(text) + tail;
    };
    // The delta is empty here and the reason is raw JSON, so a row can pass null, a number, or
    // text that adds members or a second choice.
    auto finish = [&](std::string_view reason) {
        return opening + R"(},"finish_reason":)" + std::string(reason) + "}]}";
    };
    const std::string role = R"("role":"assistant",)";
    struct Case {
        std::vector<std::string> before;  // chunks that set the shape
        std::string data;
    };
    // The rows say what was read before and what comes next, not the result. The two rows built
    // from a shortened `head` or `tail` leave one quote where two are needed: the chunk then
    // begins with `head` and ends with `tail`, but the two share that quote, so matching both ends
    // does not prove there is room for a text. Later rows move from role chunk to text chunk to
    // finish chunk, and shift spaces or members so that the remembered bytes no longer fit.
    const Case cases[] = {
        {{chunk("a")}, chunk("tok ")},
        {{chunk("a")}, chunk("")},
        {{chunk("")}, chunk("b")},
        {{chunk("a")}, chunk("\x7f~ {}[]:,")},
        {{chunk("a")}, chunk(R"(x\"y)")},
        {{chunk("a")}, chunk(R"(\u00e9\n)")},
        {{chunk("a")}, chunk(R"(\ud800)")},
        {{chunk("a")}, chunk(R"(\q)")},
        {{chunk("a")}, chunk("r\xc3\xa9sum\xc3\xa9")},
        {{chunk("a")}, chunk("tab\there")},
        {{chunk("a")}, chunk(R"(x"},"finish_reason":"stop","y":{"z":")")},
        {{chunk("a")}, chunk(R"(x"},"finish_reason":"content_filter"}]})" "\n" R"({"a":")")},
        {{chunk("a")}, chunk(R"(x","refusal":"no)")},
        {{chunk("a")}, chunk(R"(x","content":"y)")},
        {{chunk("a")}, head + tail.substr(1)},
        {{chunk("a")}, head.substr(0, head.size() - 1) + tail},
        {{chunk("a")}, chunk("a") + " "},
        {{chunk("a")}, " " + chunk("a")},
        {{chunk("a"), R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}, chunk("c")},
        {{R"({"choices":[{"delta":{"role":"assistant","content":"a"}}]})"},
         R"({"choices":[{"delta":{"role":"assistant","content":"b"}}]})"},
        {{R"({"usage":null,"choices":[{"delta":{"content":"a"}}],"error":null})"},
         R"({"usage":null,"choices":[{"delta":{"content":"b"}}],"error":null})"},
        {{R"({"service_tier":"default","choices":[{"delta":{"content":"a"}}]})"},
         R"({"service_tier":"default","choices":[{"delta":{"content":"b"}}]})"},
        {{R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"},
         R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})"},
        {{R"({"choices":[{"delta":{"content":"a\n"}}]})"}, R"({"choices":[{"delta":{"content":"b\n"}}]})"},
        // The text chunk after a role chunk, and the chunks after it.
        {{role_chunk(role, "")}, chunk("tok ")},
        {{role_chunk(role, "a")}, chunk("")},
        {{role_chunk(role, "")}, role_chunk(role, "b")},
        {{role_chunk(role, ""), chunk("a")}, chunk("b")},
        {{role_chunk(role, ""), chunk("a")}, role_chunk(role, "b")},
        {{role_chunk(role, "")}, chunk(R"(x\"y)")},
        {{role_chunk(role, "")}, chunk("r\xc3\xa9sum\xc3\xa9")},
        {{role_chunk(R"("role":null,)", "")}, chunk("b")},
        {{role_chunk(R"("role":"assistant" ,)", "")}, chunk("b")},
        {{role_chunk(R"("role":"assistant", )", "")}, chunk("b")},
        {{role_chunk(R"( "role":"assistant",)", "")}, chunk("b")},
        {{role_chunk(R"("role":"assistant","role":"user",)", "")}, chunk("b")},
        {{R"({"choices":[{"delta":{"content":"a","role":"assistant"}}]})"}, R"({"choices":[{"delta":{"content":"b"}}]})"},
        {{role_chunk(role, "")}, finish(R"("stop")")},
        // The finish chunk after a text chunk.
        {{chunk("a")}, finish(R"("stop")")},
        {{role_chunk(role, ""), chunk("a")}, finish(R"("stop")")},
        {{chunk("a")}, finish(R"("length")")},
        {{chunk("a")}, finish(R"("content_filter")")},
        {{chunk("a")}, finish(R"("")")},
        {{chunk("a")}, finish("null")},
        {{chunk("a")}, finish("7")},
        {{chunk("a")}, finish(R"("st\"op")")},
        {{chunk("a")}, finish(R"("st\u006fp")")},
        {{chunk("a")}, finish("\"st\xc3\xa9p\"")},
        {{chunk("a")}, finish(R"("stop","x":"y")")},
        {{chunk("a")}, finish(R"("stop"},{"index":1,"delta":{},"finish_reason":"stop")")},
        {{chunk("a"), finish(R"("stop")")}, chunk("b")},
        {{chunk("a"), finish(R"("content_filter")")}, finish(R"("content_filter")")},
        {{R"({"choices":[{"finish_reason":null,"delta":{"content":"a"}}]})"},
         R"({"choices":[{"finish_reason":"stop","delta":{}}]})"},
        {{R"({"choices":[{"delta":{"content":"a"},"finish_reason":null,"index":0}]})"},
         R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}]})"},
        {{R"({"choices":[{"delta":{ "content":"a"},"finish_reason":null}]})"},
         R"({"choices":[{"delta":{ },"finish_reason":"stop"}]})"},
        {{R"({"choices":[{"delta":{"content":"a"} ,"finish_reason":null}]})"},
         R"({"choices":[{"delta":{} ,"finish_reason":"stop"}]})"},
        {{R"({"choices":[{"delta":{"content":"a"},"finish_reason": null }]})"},
         R"({"choices":[{"delta":{},"finish_reason": "stop" }]})"},
    };
    // The state fields that a chunk of these shapes can change. They are compared as one tuple, so
    // a fast path that gives the right events but forgets to update one of them is caught.
    auto summary = [](const StreamState& state) {
        return std::make_tuple(state.declared_finish_reason, state.refusal_seen, state.service_tier, state.reported_usage,
                               state.output_begun);
    };
    for (const Case& c : cases) {
        // Both streams read the same earlier chunks, so their recorded state is equal. Replacing
        // the normalizer of `whole` afterwards takes away just the remembered shape. Starting it
        // from an empty state instead would make the summaries differ for reasons unrelated to the
        // shape.
        StreamState shaped = make_stream_state(ProviderDialect::openai_compatible);
        for (const std::string& before : c.before) ASSERT_TRUE(frame(shaped, before)) << before;
        StreamState whole = make_stream_state(ProviderDialect::openai_compatible);
        for (const std::string& before : c.before) ASSERT_TRUE(frame(whole, before));
        // `whole` reads the chunk without any shape kept: its normalizer is new.
        whole.normalizer = make_dialect_normalizer(ProviderDialect::openai_compatible);
        auto kept = frame(shaped, c.data);
        auto read = frame(whole, c.data);
        ASSERT_EQ(kept.has_value(), read.has_value()) << c.data;
        if (kept) {
            EXPECT_EQ(*kept, *read) << c.data;
        } else {
            EXPECT_EQ(kept.error().safe_message, read.error().safe_message) << c.data;
        }
        // Checked for refused chunks as well: a failure must leave the same state behind on both
        // paths.
        EXPECT_EQ(summary(shaped), summary(whole)) << c.data;
    }
}

}  // namespace
}  // namespace cvn::dialects
