// The anthropic_messages normalizer where the stream fixture cannot look: the usage builder's
// arithmetic, the output charges and the provider detail of an error frame.
#include <gtest/gtest.h>

#include <string>

#include "dialects.hpp"
#include "dialects/anthropic.hpp"

namespace cvn::dialects {
namespace {

// Sends one frame without an event name through the normalizer. The state is the caller's, so
// successive calls continue one stream. On failure the local event list is dropped, and what the
// frame did before failing shows only in the state.
std::expected<EventList, Failure> frame(StreamState& state, std::string data) {
    EventList events;
    auto ok = normalize_provider_frame(state, ProviderFrame{std::move(data), std::nullopt}, events);
    if (!ok) return std::unexpected(ok.error());
    return events;
}

TEST(AnthropicUsage, Builder) {
    using anthropic::AnthropicCounters;
    constexpr std::uint64_t kMax = 9'223'372'036'854'775'807ULL;
    struct Case {
        AnthropicCounters counters;
        std::optional<std::uint64_t> input;
        std::optional<std::uint64_t> one_hour;
    };
    // The counters stand in the order input, output, cache creation, one-hour creation, cache
    // read. The input total adds input, creation and read: 10 + 3 + 5 = 18 in the first row, with
    // the output 2 and the one-hour 1 left out. Without an input count there is no total, even
    // when the cache counts are known. The last row lands exactly on the largest accepted value.
    const Case cases[] = {
        {{10, 2, 3, 1, 5}, 18, 1},
        {{std::nullopt, 2, 3, 1, 5}, std::nullopt, 1},
        // A one-hour count means nothing without a non-zero creation total.
        {{10, std::nullopt, 0, 1, 0}, 10, std::nullopt},
        {{10, std::nullopt, std::nullopt, 1, 0}, 10, std::nullopt},
        {{kMax - 1, std::nullopt, std::nullopt, std::nullopt, 1}, kMax, std::nullopt},
    };
    for (const Case& c : cases) {
        auto usage = anthropic::build_anthropic_usage(c.counters);
        ASSERT_TRUE(usage);
        EXPECT_EQ(usage->input_tokens, c.input);
        EXPECT_EQ(usage->output_tokens, c.counters.output_tokens);
        EXPECT_EQ(usage->cached_input_tokens, c.counters.cache_read_tokens);
        EXPECT_EQ(usage->cache_creation_input_tokens, c.counters.cache_creation_tokens);
        EXPECT_EQ(usage->cache_creation_1h_input_tokens, c.one_hour);
        EXPECT_FALSE(usage->reasoning_tokens);
        EXPECT_FALSE(usage->cache_creation_counted_as_cached);
    }
    // Past 2^63-1, and a sum that wraps around 2^64.
    for (const AnthropicCounters& counters : {AnthropicCounters{kMax, std::nullopt, std::nullopt, std::nullopt, 1},
                                              AnthropicCounters{kMax, std::nullopt, kMax, std::nullopt, kMax}}) {
        // The second set of counters adds up to 3 * (2^63-1), which wraps to 2^63-3. That is below
        // the limit again, so a check on the finished sum alone would let it pass; the overflow
        // has to be noticed while adding.
        auto usage = anthropic::build_anthropic_usage(counters);
        ASSERT_FALSE(usage);
        EXPECT_EQ(usage.error().safe_message, "Anthropic input token total overflows a persistable count");
        EXPECT_EQ(usage.error().failure_class, records::FailureClass::malformed_response);
        EXPECT_TRUE(usage.error().failover_eligible);
    }
}

TEST(AnthropicNormalizer, OutputCharges) {
    StreamState state = make_stream_state(ProviderDialect::anthropic_messages);
    const std::string citation = R"({"type":"page_location","page":1})";
    ASSERT_TRUE(frame(
        state,
        R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":)" + citation + "}}"));
    // The charge for a citation is the length of its JSON text, braces and quotes included, not of
    // some text inside it.
    EXPECT_EQ(state.tool_output_bytes, citation.size());
    // Argument text is charged before the call is looked up, so a failing delta still counts.
    auto orphan = frame(
        state, R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})");
    ASSERT_FALSE(orphan);
    // No block was opened at index 1, so the delta fails, yet the two bytes of `{}` have been
    // added.
    EXPECT_EQ(state.tool_output_bytes, citation.size() + 2);
    const std::string block = R"({"type":"web_fetch_tool_result","content":{}})";
    ASSERT_TRUE(frame(state, R"({"type":"content_block_start","index":2,"content_block":)" + block + "}"));
    EXPECT_EQ(state.tool_output_bytes, citation.size() + 2 + block.size());
    // `[1,2]` is five bytes. The empty usage object is needed here, since a message_delta without
    // that member is refused.
    ASSERT_TRUE(frame(state, R"({"type":"message_delta","delta":{"safeguard_results":[1,2]},"usage":{}})"));
    EXPECT_EQ(state.tool_output_bytes, citation.size() + 2 + block.size() + 5);
}

TEST(AnthropicNormalizer, ErrorFrameCarriesTheProviderDetail) {
    StreamState state = make_stream_state(ProviderDialect::anthropic_messages);
    auto events = frame(state, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    const auto* failed = (*events)[0].get_if<events::Failed>();
    ASSERT_TRUE(failed);
    // The provider's error type and message are joined by a colon and a space. The frame itself
    // reads successfully; the failure travels as an event.
    EXPECT_EQ(failed->failure.provider_detail, "overloaded_error: Overloaded");
    EXPECT_TRUE(state.terminal_produced);
    // Nothing is read after the terminal.
    EXPECT_TRUE(frame(state, "not json")->empty());
}

TEST(AnthropicNormalizer, StateAfterAFailedFrameStays) {
    StreamState state = make_stream_state(ProviderDialect::anthropic_messages);
    // The stop reason is recorded before the usage member is found missing.
    ASSERT_FALSE(frame(state, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"));
    EXPECT_EQ(state.stop_reason, "end_turn");
    // The failed message_delta did not end the stream: message_stop still completes it, using the
    // stop reason recorded earlier. A normalizer that rolled its state back on failure would have
    // nothing to complete with.
    auto events = frame(state, R"({"type":"message_stop"})");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_TRUE((*events)[1].get_if<events::Completed>());
}

}  // namespace
}  // namespace cvn::dialects
