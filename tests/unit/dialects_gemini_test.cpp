// The gemini_generate_content normalizer where the stream fixture cannot look: the failure texts
// that the failure rule turns into a transport failure, the failover flags, the output charges,
// the explicit-cache creation count and the bound on pending cached counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialects.hpp"
#include "dialects/gemini.hpp"
#include "json/reader.hpp"

namespace cvn::dialects {
namespace {

// Feeds one frame's JSON data to the normalizer and hands back the events or the failure. The
// state is changed in place, so successive calls on one state act as successive frames of one
// stream.
std::expected<EventList, Failure> frame(StreamState& state, std::string data) {
    EventList events;
    auto ok = normalize_provider_frame(state, ProviderFrame{std::move(data), std::nullopt}, events);
    if (!ok) return std::unexpected(ok.error());
    return events;
}

StreamState gemini_state() { return make_stream_state(ProviderDialect::gemini_generate_content); }

// list is the whole JSON array, brackets included, because it goes in as it stands: parts("[1]")
// gives {"candidates":[{"content":{"parts":[1]}}]}.
std::string parts(std::string_view list) {
    return std::string(R"({"candidates":[{"content":{"parts":)") + std::string(list) + "}}]}";
}

TEST(GeminiNormalizer, FrameFailures) {
    struct Case {
        std::string data;
        std::string message;
        bool failover;
    };
    // Only the two inlineData rows expect no failover; the other rows allow another deployment.
    // The last row passes the check on each count, since 9223372036854775807 and 1 are both valid,
    // and fails only when the two are added as output tokens.
    const Case cases[] = {
        {R"({"promptFeedback":[]})", "Gemini promptFeedback must be an object", true},
        {R"({"promptFeedback":{"blockReason":1}})", "Gemini promptFeedback.blockReason must be text", true},
        {R"({"candidates":{}})", "Gemini candidates must be an array", true},
        {R"({"candidates":[{},{}]})", "Gemini stream must contain one candidate", true},
        {R"({"candidates":[1]})", "Gemini candidate must be an object", true},
        {R"({"candidates":[{"content":"x"}]})", "Gemini candidate content must be an object", true},
        {R"({"candidates":[{"content":{}}]})", "Gemini candidate parts must be an array", true},
        {parts("[1]"), "Gemini candidate part must be an object", true},
        {R"({"candidates":[{"finishReason":1}]})", "Gemini finishReason must be text", true},
        {parts(R"([{"text":1}])"), "Gemini text part must be text", true},
        {parts(R"([{"inlineData":{"data":"AA=="}}])"), "Gemini image requires a media type", false},
        {parts(R"([{"inlineData":{"mimeType":"image/png"}}])"), "Gemini image requires base64 data", false},
        {parts(R"([{"functionCall":[]}])"), "Gemini functionCall must be an object", true},
        {parts(R"([{"functionCall":{"args":{}}}])"), "Gemini functionCall name must be text", true},
        {parts(R"([{"functionCall":{"name":"f","args":[1]}}])"), "Gemini functionCall args must be an object", true},
        {parts(R"([{"functionCall":{"name":"","args":{}}}])"), "streamed tool call is incomplete", true},
        {R"({"usageMetadata":5})", "Gemini usageMetadata must be an object", true},
        {R"({"usageMetadata":{"thoughtsTokenCount":-1}})", "Gemini thoughtsTokenCount must be a non-negative integer",
         true},
        {R"({"usageMetadata":{"candidatesTokenCount":1.0}})",
         "Gemini candidatesTokenCount must be a non-negative integer", true},
        {R"({"usageMetadata":{"promptTokenCount":"1"}})", "Gemini promptTokenCount must be a non-negative integer",
         true},
        {R"({"usageMetadata":{"cachedContentTokenCount":9223372036854775808}})",
         "Gemini cachedContentTokenCount must be a non-negative integer", true},
        {R"({"usageMetadata":{"candidatesTokenCount":9223372036854775807,"thoughtsTokenCount":1}})",
         "Gemini output token total overflows a persistable count", true},
    };
    for (const Case& c : cases) {
        // Each row starts a new stream, so nothing left behind by one failure can affect the next
        // row.
        StreamState state = gemini_state();
        auto result = frame(state, c.data);
        ASSERT_FALSE(result) << c.data;
        EXPECT_EQ(result.error().safe_message, c.message) << c.data;
        EXPECT_EQ(result.error().failure_class, records::FailureClass::malformed_response) << c.data;
        EXPECT_EQ(result.error().failover_eligible, c.failover) << c.data;
        EXPECT_FALSE(result.error().retryable_same_deployment) << c.data;
    }
}

TEST(GeminiNormalizer, OutputCharges) {
    StreamState state = gemini_state();
    // A small kept part is charged at least 64 bytes; its text is not charged again.
    ASSERT_TRUE(frame(state, parts(R"([{"thought":true,"text":"plan","thoughtSignature":"s"}])")));
    // The part is 53 bytes of JSON, so the 64 byte floor applies.
    EXPECT_EQ(state.reasoning_output_bytes, 64u);
    ASSERT_TRUE(frame(state, parts(R"([{"thought":true,"text":"plan"}])")));
    // Without a thoughtSignature only the four bytes of text are charged: 64 + 4 = 68.
    EXPECT_EQ(state.reasoning_output_bytes, 68u);
    ASSERT_TRUE(frame(state, parts(R"([{"functionCall":{"name":"f","args":{"a":1}}},{"functionCall":{"name":"g"}}])")));
    // Arguments are charged by their JSON text: 7 bytes for {"a":1}, and 2 for the second call,
    // which has no args and is charged like {}. The names add nothing.
    EXPECT_EQ(state.tool_output_bytes, std::string(R"({"a":1})").size() + 2);

    std::string big(200, 'x');
    std::string part = R"({"thought":true,"thoughtSignature":")" + big + R"("})";
    ASSERT_TRUE(frame(state, parts("[" + part + "]")));
    // Above the floor the charge is the part's full JSON size: 36 bytes before the signature, 200
    // of signature and 2 after it make 238, so the total is 306.
    EXPECT_EQ(state.reasoning_output_bytes, 68u + part.size());
}

TEST(GeminiNormalizer, ThoughtPartOverOneMebibyte) {
    StreamState state = gemini_state();
    // {"thoughtSignature":"…"} with the text sized so the part is exactly 1 MiB, then one byte more.
    const std::string shell = R"({"thoughtSignature":""})";
    // The shell is 23 bytes, which leaves 1,048,553 for the signature. The limit is inclusive:
    // this part passes and one more character fails.
    std::string fits(1'048'576 - shell.size(), 's');
    ASSERT_TRUE(frame(state, parts(R"([{"thoughtSignature":")" + fits + R"("}])")));
    auto over = frame(state, parts(R"([{"thoughtSignature":")" + fits + R"(s"}])"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().safe_message, kOutputLimitMessage);
    EXPECT_EQ(over.error().failure_class, records::FailureClass::malformed_response);
    EXPECT_TRUE(over.error().failover_eligible);
}

TEST(GeminiNormalizer, ExplicitCacheCreation) {
    struct Case {
        std::uint64_t creation;
        std::uint64_t cached;
        std::uint64_t expect_cached;
        std::uint64_t expect_creation;
    };
    // The created tokens are taken out of the cached count, up to all of it. With 50 created, 70
    // cached splits into 20 cached and 50 created, while 30 cached becomes 0 and 30. With 0
    // created the cached count stays whole.
    for (const Case& c : {Case{50, 70, 20, 50}, Case{50, 30, 0, 30}, Case{0, 30, 30, 0}}) {
        StreamState state = gemini_state();
        gemini::set_explicit_cache_creation(state, c.creation);
        ASSERT_TRUE(frame(state, R"({"usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":2,)"
                                 R"("cachedContentTokenCount":)" +
                                     std::to_string(c.cached) + "}}"));
        ASSERT_TRUE(state.reported_usage);
        const TokenUsage& usage = *state.reported_usage;
        // The input total stays at 100: cached and created tokens are shares of it, not additions
        // to it.
        EXPECT_EQ(usage.input_tokens, 100u);
        EXPECT_EQ(usage.output_tokens, 2u);
        EXPECT_EQ(usage.cached_input_tokens, c.expect_cached);
        // For the third row this demands a reported 0, since an empty optional does not equal 0. A
        // creation count of 0 therefore differs from one that was never set, which leaves the
        // member empty further down.
        EXPECT_EQ(usage.cache_creation_input_tokens, c.expect_creation);
        EXPECT_EQ(usage.cache_creation_1h_input_tokens, 0u);
        EXPECT_TRUE(usage.cache_creation_counted_as_cached);
    }
    StreamState plain = gemini_state();
    ASSERT_TRUE(frame(plain, R"({"usageMetadata":{"promptTokenCount":100,"cachedContentTokenCount":70}})"));
    EXPECT_EQ(plain.reported_usage->cached_input_tokens, 70u);
    EXPECT_FALSE(plain.reported_usage->cache_creation_input_tokens);
    EXPECT_FALSE(plain.reported_usage->cache_creation_counted_as_cached);

    // Another dialect's state is left alone.
    StreamState other = make_stream_state(ProviderDialect::anthropic_messages);
    gemini::set_explicit_cache_creation(other, 5);
}

TEST(GeminiNormalizer, PendingCachedCountsAreBounded) {
    StreamState state = gemini_state();
    // The prompt count is 0 in each of these frames, so the cached count is ahead of the prompt
    // and has to wait.
    auto ahead = [&](std::uint64_t cached) {
        return frame(state, R"({"usageMetadata":{"promptTokenCount":0,"cachedContentTokenCount":)" +
                                std::to_string(cached) + "}}");
    };
    // Distinct values fill all 4096 places, so the 5000 below would need one more.
    for (std::uint64_t k = 1; k <= 4096; ++k) ASSERT_TRUE(ahead(k)) << k;
    EXPECT_FALSE(state.reported_usage);
    auto full = ahead(5000);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().safe_message, "Gemini pending cache counts exceed the size limit");
    // A repeated value takes no new place, and the refusal just before has not made the state
    // unusable.
    EXPECT_TRUE(ahead(17));  // already waiting

    // A prompt count of 3000 releases the counts up to it; the largest released one is settled.
    ASSERT_TRUE(frame(state, R"({"usageMetadata":{"promptTokenCount":3000}})"));
    ASSERT_TRUE(state.reported_usage);
    EXPECT_EQ(state.reported_usage->cached_input_tokens, 3000u);
    // Releasing 1 to 3000 leaves 1096 waiting, so the value refused earlier now has room.
    EXPECT_TRUE(ahead(5000));
}

TEST(GeminiNormalizer, FinishIsHeldNotEmitted) {
    StreamState state = gemini_state();
    auto events = frame(state, R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"MAX_TOKENS"}]})");
    ASSERT_TRUE(events);
    // The one event is the text; the finish reason goes into the state instead of the list.
    ASSERT_EQ(events->size(), 1u);
    EXPECT_FALSE(state.terminal_produced);
    ASSERT_TRUE(state.held_terminal);
    EXPECT_TRUE(state.held_terminal->get_if<events::Incomplete>());
    EXPECT_TRUE(state.held_at);
    EXPECT_TRUE(state.output_begun);

    // The relay's wait for trailing usage ends: usage first, then the held terminal.
    ASSERT_TRUE(frame(state, R"({"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":1}})"));
    EventList released = release_held_terminal(state);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].get_if<events::Usage>()->usage.input_tokens, 4u);
    EXPECT_TRUE(released[1].get_if<events::Incomplete>());
    // The flag turns true on release, not when the finish reason arrives, which is what lets the
    // usage frame in between still be taken.
    EXPECT_TRUE(state.terminal_produced);
}

TEST(GeminiNormalizer, ThoughtPartCopiesShareTheValue) {
    StreamState state = gemini_state();
    auto events = frame(state, parts(R"([{"thought":true,"thoughtSignature":"s"}])"));
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    ProviderEvent copy = (*events)[0];
    // The event holds a pointer to the part, so copying an event shares the JSON instead of
    // duplicating it. Equal contents would not show this, so the addresses are compared.
    EXPECT_EQ(copy.get_if<events::GeminiThoughtPart>()->part.get(),
              (*events)[0].get_if<events::GeminiThoughtPart>()->part.get());
    // A thought part alone does not count as begun output, unlike the text part in the finish
    // test.
    EXPECT_FALSE(state.output_begun);
}

TEST(GeminiNormalizer, BlockReasonReader) {
    // This reader answers with no value where the normalizer fails: a blockReason of 1 and an
    // array for promptFeedback are both malformed responses in FrameFailures.
    auto read = [](std::string text) {
        auto value = json::parse_json_value(text);
        return gemini::read_gemini_block_reason(value->as_object());
    };
    EXPECT_EQ(read(R"({"promptFeedback":{"blockReason":"SAFETY"}})"), "SAFETY");
    EXPECT_FALSE(read(R"({"promptFeedback":{"blockReason":1}})"));
    EXPECT_FALSE(read(R"({"promptFeedback":[]})"));
    EXPECT_FALSE(read(R"({})"));
}

}  // namespace
}  // namespace cvn::dialects
