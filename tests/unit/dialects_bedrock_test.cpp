// The bedrock_converse_stream normalizer where the stream fixture cannot look: the flags and
// provider details of its terminal failures, and the cache breakdown reader on its own.
#include <gtest/gtest.h>

#include <string>

#include "dialects.hpp"
#include "dialects/bedrock.hpp"
#include "json/reader.hpp"

namespace cvn::dialects {
namespace {

// Bedrock's event type travels beside the JSON and not in it, so this helper takes the name as
// well as the data. The state carries over between calls, which the tests use to play several
// frames of one stream.
std::expected<EventList, Failure> frame(StreamState& state, std::string name, std::string data) {
    EventList events;
    auto ok = normalize_provider_frame(state, ProviderFrame{std::move(data), std::move(name)}, events);
    if (!ok) return std::unexpected(ok.error());
    return events;
}

// Expects a non-empty list whose last event is Failed. The returned reference points into that
// list, so it holds only while the list is alive and unchanged.
const Failure& last_failure(const EventList& events) {
    const auto* failed = events.back().get_if<events::Failed>();
    EXPECT_TRUE(failed);
    return failed->failure;
}

TEST(BedrockNormalizer, ExceptionFailures) {
    struct Case {
        const char* name;
        records::FailureClass failure_class;
        bool detail;
    };
    const Case cases[] = {
        {"throttlingException", records::FailureClass::throttled, true},
        {"modelTimeoutException", records::FailureClass::timeout, true},
        {"serviceUnavailableException", records::FailureClass::provider_internal, true},
        {"validationException", records::FailureClass::invalid_request, false},
    };
    for (const Case& c : cases) {
        StreamState state = make_stream_state(ProviderDialect::bedrock_converse_stream);
        // An exception frame is read successfully and yields a single Failed event, so the call
        // has a value even though the stream is over. The `\n` is a JSON escape: the decoded
        // message has a double space and a line break, and the part after the break, with the
        // model name, must not reach the detail.
        auto events = frame(state, c.name, R"({"message":"Too  many requests\nfor model-x"})");
        ASSERT_TRUE(events) << c.name;
        ASSERT_EQ(events->size(), 1u);
        const Failure& failure = last_failure(*events);
        EXPECT_EQ(failure.failure_class, c.failure_class) << c.name;
        // Neither flag is set, even for throttling and timeouts, whose classes alone might suggest
        // another try.
        EXPECT_FALSE(failure.retryable_same_deployment) << c.name;
        EXPECT_FALSE(failure.failover_eligible) << c.name;
        EXPECT_FALSE(failure.refusal_reason) << c.name;
        // The message stops at the line break and its white space runs become single spaces.
        if (c.detail) {
            EXPECT_EQ(failure.provider_detail, "Too many requests") << c.name;
        } else {
            EXPECT_FALSE(failure.provider_detail) << c.name;
        }
    }
}

TEST(BedrockNormalizer, TerminalFailureFlags) {
    StreamState open = make_stream_state(ProviderDialect::bedrock_converse_stream);
    ASSERT_TRUE(frame(open, "contentBlockStart",
                      R"({"contentBlockIndex":0,"start":{"toolUse":{"toolUseId":"t","name":"f"}}})"));
    // messageStop is accepted although the tool call from contentBlockStart was not closed. The
    // stream is judged when metadata arrives, which is where the failure appears.
    ASSERT_TRUE(frame(open, "messageStop", R"({"stopReason":"end_turn"})"));
    auto events = frame(open, "metadata", R"({"usage":{}})");
    ASSERT_TRUE(events);
    const Failure& incomplete = last_failure(*events);
    EXPECT_EQ(incomplete.safe_message, "provider stream ended with an incomplete tool call");
    EXPECT_EQ(incomplete.failure_class, records::FailureClass::malformed_response);
    EXPECT_FALSE(incomplete.failover_eligible);
    EXPECT_FALSE(incomplete.retryable_same_deployment);
    // The failure also empties the list of open calls, so nothing half-built stays in the state.
    EXPECT_TRUE(open.open_tool_calls.empty());

    StreamState odd = make_stream_state(ProviderDialect::bedrock_converse_stream);
    ASSERT_TRUE(frame(odd, "messageStop", R"({"stopReason":"whatever"})"));
    // This assignment replaces the list that `incomplete` points into, so that reference must not
    // be read from here on. The unknown stop reason passed messageStop and turns into a failure
    // only now.
    events = frame(odd, "metadata", R"({"usage":{}})");
    ASSERT_TRUE(events);
    EXPECT_EQ(last_failure(*events).failure_class, records::FailureClass::provider_internal);
    EXPECT_FALSE(last_failure(*events).failover_eligible);
}

TEST(BedrockNormalizer, StopReasonIsTakenByMetadata) {
    StreamState state = make_stream_state(ProviderDialect::bedrock_converse_stream);
    ASSERT_TRUE(frame(state, "messageStop", R"({"stopReason":"end_turn"})"));
    EXPECT_EQ(state.stop_reason, "end_turn");
    // A failing metadata leaves the recorded stop reason for a later one.
    ASSERT_FALSE(frame(state, "metadata", R"({"usage":{"inputTokens":-1}})"));
    EXPECT_EQ(state.stop_reason, "end_turn");
    // The retry finds the stop reason still in place and ends in Completed. Only this successful
    // read takes it out of the state, as the last check shows.
    auto events = frame(state, "metadata", R"({"usage":{"inputTokens":1}})");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_TRUE((*events)[1].get_if<events::Completed>());
    EXPECT_FALSE(state.stop_reason);
}

TEST(BedrockCacheDetails, Reader) {
    struct Case {
        const char* usage;
        std::uint64_t cache_write;
        std::optional<std::uint64_t> one_hour;
        const char* error;
    };
    // `cache_write` is the total that the entries are held against. With a ttl on each entry the
    // one-hour part is known: 2 at 5m and 1 at 1h give 1, and 3 at 5m give 0, not an absent value.
    // One entry without a ttl makes it absent. With a total of 0 the entries are not examined, so
    // `[1]` passes there and fails at a total of 1, while a value that is no array fails even at
    // 0. In the last row the overflow is reported although the sum also exceeds the total.
    const Case cases[] = {
        {R"({})", 3, std::nullopt, nullptr},
        {R"({"cacheDetails":null})", 3, std::nullopt, nullptr},
        {R"({"cacheDetails":[]})", 3, std::nullopt, nullptr},
        {R"({"cacheDetails":[{"inputTokens":3,"ttl":"1h"}]})", 3, 3, nullptr},
        {R"({"cacheDetails":[{"inputTokens":2,"ttl":"5m"},{"inputTokens":1,"ttl":"1h"}]})", 3, 1, nullptr},
        {R"({"cacheDetails":[{"inputTokens":3,"ttl":"5m"}]})", 3, 0, nullptr},
        {R"({"cacheDetails":[{"inputTokens":2,"ttl":"5m"},{"inputTokens":1}]})", 3, std::nullopt, nullptr},
        {R"({"cacheDetails":[1]})", 0, std::nullopt, nullptr},
        {R"({"cacheDetails":"x"})", 0, std::nullopt, "Bedrock cacheDetails must be an array"},
        {R"({"cacheDetails":[1]})", 1, std::nullopt, "Bedrock cacheDetails entry must be an object"},
        {R"({"cacheDetails":[{"inputTokens":-1,"ttl":"1h"}]})", 1, std::nullopt,
         "Bedrock cacheDetails inputTokens must be a non-negative integer"},
        {R"({"cacheDetails":[{"inputTokens":2,"ttl":"1h"}]})", 1, std::nullopt,
         "Bedrock cacheDetails TTL counts exceed cacheWriteInputTokens"},
        {R"({"cacheDetails":[{"inputTokens":9223372036854775807,"ttl":"1h"},{"inputTokens":1,"ttl":"5m"}]})", 1,
         std::nullopt, "Bedrock cacheDetails token total overflows a persistable count"},
    };
    for (const Case& c : cases) {
        auto usage = json::parse_json_value(c.usage);
        ASSERT_TRUE(usage) << c.usage;
        auto read = bedrock::read_bedrock_cache_details(usage->as_object(), c.cache_write);
        if (c.error != nullptr) {
            ASSERT_FALSE(read) << c.usage;
            EXPECT_EQ(read.error(), c.error);
        } else {
            // The message after the assertion is evaluated only when it fails, so error() is not
            // called on a result that holds a value.
            ASSERT_TRUE(read) << c.usage << ": " << read.error();
            EXPECT_EQ(*read, c.one_hour) << c.usage;
        }
    }
}

}  // namespace
}  // namespace cvn::dialects
