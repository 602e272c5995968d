// Shared encoding functions, the reasoning seal tracker and the Chat usage objects.
#include "encode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.hpp"

namespace {

using namespace cvn;
using namespace cvn::encode;
using namespace cvn::events;

// ---------------------------------------------------------------------------------------------
// Identifiers and frames

TEST(PrefixedId, IsPrefixAndFirstHalfOfTheSha256Digest) {
    struct Case {
        std::string_view prefix, seed, expected;
    };
    // The second row is the SHA-256 of "abc", cut to 16 bytes or 32 hex digits. The prefix is put
    // in front and does not enter the hash, so ids with different prefixes can share their digits.
    const Case cases[] = {
        {"chatcmpl", "", "chatcmpl_e3b0c44298fc1c149afbf4c8996fb924"},
        {"msg", "abc", "msg_ba7816bf8f01cfea414140de5dae2223"},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_prefixed_id(c.prefix, c.seed), c.expected) << c.prefix;
    // Deterministic per seed, different across seeds; appending keeps what was there.
    EXPECT_EQ(derive_prefixed_id("chatcmpl", "req-1"), derive_prefixed_id("chatcmpl", "req-1"));
    EXPECT_NE(derive_prefixed_id("chatcmpl", "req-1"), derive_prefixed_id("chatcmpl", "req-2"));
    std::string out = "x:";
    append_prefixed_id("msg", "abc", out);
    EXPECT_EQ(out, "x:msg_ba7816bf8f01cfea414140de5dae2223");
}

TEST(SseData, FramesCompactJsonWithTheWriterEscapes) {
    EXPECT_EQ(format_sse_data(json::Object{}), "data: {}\n\n");
    const json::Value value = json::Object{{"t", std::string("a\n\"\xC3\xA9\x1F/\x7F")}};
    EXPECT_EQ(format_sse_data(value), "data: {\"t\":\"a\\n\\\"\xC3\xA9\\u001f/\x7F\"}\n\n");
    EXPECT_EQ(kSseDoneFrame.size(), 14u);
}

// ---------------------------------------------------------------------------------------------
// Size estimates

CompletedToolCall call_with_arguments(std::size_t n) {
    CompletedToolCall call;
    call.call_id = "c";
    call.name = "f";
    // Name and call id stay one byte long, so size expectations depend on the argument length `n`
    // alone.
    call.raw_arguments.assign(n, 'a');
    return call;
}

// A JSON string value whose written form is exactly `bytes` long.
json::Value json_of_size(std::size_t bytes) { return json::Value(std::string(bytes - 2, 'x')); }

// Sizes are bytes, not characters: the accented letter in the text row counts as two. Tool
// completions take the larger of 64 and their argument length, so 10 gives 64 and 100 gives 100.
// An item start adds its type name to 64, and "message" makes that 71. A hosted item has no such
// floor and counts its 7 bytes of JSON.
TEST(EventSize, CountsTextBytesFloorsAndJsonSizes) {
    struct Case {
        const char* name;
        ProviderEvent event;
        std::uint64_t expected;
    };
    // JSON payloads are measured up to and including 1 MiB. One byte more yields a fixed 67108865,
    // which is 64 MiB plus one, in place of the real size. For Responses logprobs that fixed value
    // also replaces the sum with id and phase, which for an empty array is 2 for the brackets, 4
    // for "item" and 5 for "delta".
    const Case cases[] = {
        {"text", TextDelta{"h\xC3\xA9llo"}, 6},
        {"image url", Image{"data:image/png;base64,AA=="}, 26},
        {"completion below the floor", ToolCallCompleted{0, call_with_arguments(10)}, 64},
        {"completion above the floor", ToolCallCompleted{0, call_with_arguments(100)}, 100},
        {"server completion", ServerToolUseCompleted{0, call_with_arguments(65)}, 65},
        {"item start counts its type", ProviderOutputItemStarted{0, ProviderItemKind::message, {}, {}, {}}, 71},
        {"item completion", ProviderOutputItemCompleted{}, 64},
        {"tool start", ToolCallStarted{0, "call", "name-is-not-counted", false, {}, {}}, 64},
        {"hosted item", HostedToolItemCompleted{0, "id", "web_search_call", "{\"a\":1}"}, 7},
        {"safeguard results of exactly 1 MiB", SafeguardResults{json_of_size(1'048'576)}, 1'048'576},
        {"safeguard results one byte over", SafeguardResults{json_of_size(1'048'577)}, 67'108'865},
        {"responses logprobs add id and phase", ProviderResponsesLogprobs{0, "item", 0, "delta", json::Array{}},
         2 + 4 + 5},
        {"oversized responses logprobs ignore id and phase",
         ProviderResponsesLogprobs{0, "item", 0, "delta", json_of_size(1'048'577)}, 67'108'865},
        {"usage", Usage{}, 64},
        {"failed", Failed{}, 64},
    };
    for (const auto& c : cases) EXPECT_EQ(estimate_event_size(c.event), c.expected) << c.name;
}

TEST(EventSize, LogprobsCountPerTokenEntry) {
    // Absent logprobs and logprobs with neither list cost the same base of 112.
    EXPECT_EQ(estimate_logprobs_size(std::nullopt), 112u);
    EXPECT_EQ(estimate_logprobs_size(records::ChatLogprobs{}), 112u);
    records::TokenLogprob two_bytes{"ab", -0.5, std::nullopt, {}};
    // 112 for the object, 160 for the entry and 6 for each of the two token bytes make 284. An
    // absent byte list adds nothing.
    EXPECT_EQ(estimate_logprobs_size(records::ChatLogprobs{std::vector{two_bytes}, std::nullopt}), 284u);
    // 160 + 6*1 + 4*3, plus a top entry 112 + 6*2 + 4*1; a refusal entry 160 + 0.
    records::TokenLogprob full{
        "a", -1.0, std::vector<std::uint8_t>{1, 2, 3}, {records::TopLogprob{"bc", -2.0, std::vector<std::uint8_t>{9}}}};
    records::TokenLogprob empty_refusal{"", 0.0, std::nullopt, {}};
    EXPECT_EQ(estimate_logprobs_size(records::ChatLogprobs{std::vector{full}, std::vector{empty_refusal}}),
              112u + 178u + 128u + 160u);
    // The event adds no overhead of its own: the result equals the 284 of the bare logprobs above.
    EXPECT_EQ(estimate_event_size(ChoiceLogprobsDelta{0, records::ChatLogprobs{std::vector{two_bytes}, {}}}), 284u);
}

// ---------------------------------------------------------------------------------------------
// Settlement fold and failure mapping

TEST(SettlementFold, KeepsDistinctToolNamesAndCompleteUsageOnly) {
    TokenUsage first;
    first.input_tokens = 10;
    first.output_tokens = 2;
    TokenUsage partial;
    // The output count is left unset, which makes this usage incomplete. It comes later in the
    // stream than `first` and must still not replace it.
    partial.input_tokens = 99;
    // Hosted items contribute their type as a name if it ends in "_call", so "message" is dropped
    // while a bare "_call" is kept. Repeats are dropped across event kinds too: the server tool at
    // index 5 adds no second "f".
    const std::vector<ProviderEvent> events = {
        ToolCallCompleted{0, call_with_arguments(0)},
        HostedToolItemCompleted{1, "ws", "web_search_call", "{}"},
        HostedToolItemCompleted{2, "ws2", "web_search_call", "{}"},
        HostedToolItemCompleted{3, "m", "message", "{}"},
        HostedToolItemCompleted{4, "x", "_call", "{}"},
        ServerToolUseCompleted{5, call_with_arguments(0)},  // same name "f" as the first call
        Usage{first},
        Usage{partial},
        TextDelta{"ignored"},
    };
    std::optional<TokenUsage> usage;
    std::vector<std::string> names;
    // Usage and names are carried from call to call by the caller, so the events must be fed in
    // stream order to get names in order of first appearance.
    for (const auto& e : events) accumulate_settlement_event(e, usage, names);
    EXPECT_EQ(names, (std::vector<std::string>{"f", "web_search_call", "_call"}));
    ASSERT_TRUE(usage);
    EXPECT_EQ(*usage, first);
}

TEST(StreamFailureMapping, OnlyTheExactOutputLimitTextIsTooLarge) {
    // The message decides here, not the failure class: an internal failure with this text is
    // reported as a 502 with its own code and advice.
    const auto limit = map_stream_failure_to_public_error(
        build_failure(records::FailureClass::internal, std::string(kOutputLimitSafeMessage)));
    EXPECT_EQ(limit.status_code, 502);
    EXPECT_EQ(limit.code, "provider_output_too_large");
    EXPECT_EQ(limit.error_type, "api_error");
    EXPECT_EQ(limit.message,
              "Provider output exceeded the gateway response limit. Request less output, for example with a lower "
              "max_tokens value.");
    // One extra full stop is enough to miss the special case, and the failure then takes the
    // general mapping for its class.
    const auto longer = build_failure(records::FailureClass::timeout, std::string(kOutputLimitSafeMessage) + ".");
    EXPECT_EQ(map_stream_failure_to_public_error(longer), map_failure_to_public_error(longer));
    EXPECT_EQ(default_public_error_type(), "invalid_request_error");
}

// The helper works on strings and arrays alike. An empty value and an absent one both come back
// absent, so callers have one case to test for.
TEST(TakeNonempty, EmptyBecomesAbsent) {
    EXPECT_FALSE(take_nonempty_string(std::optional<std::string>("")));
    EXPECT_EQ(take_nonempty_string(std::optional<std::string>("a")), "a");
    EXPECT_FALSE(take_nonempty_string(std::optional<json::Array>(json::Array{})));
    EXPECT_FALSE(take_nonempty_string(std::optional<json::Array>()));
}

// ---------------------------------------------------------------------------------------------
// Reasoning merge

TEST(ReasoningMerge, SeparatesOnKindOrKeyChange) {
    struct Case {
        const char* name;
        std::vector<ProviderEvent> events;
        bool skip_content;
        std::string expected;  // concatenation of every returned text
    };
    // The separator is put in front of the later piece, so text already returned stays as it was.
    // A summary's key is its output index plus its part index; thinking has one index and
    // reasoning text has none, which is why its pieces join directly. Skipped content leaves the
    // state alone, so "a" and "c" join as "ac". In the last row "b" continues part 0, the empty
    // piece returns nothing, part 1 starts "\n\nc", and the kind change starts "\n\nd".
    const Case cases[] = {
        {"summary parts",
         {ReasoningSummaryDelta{0, 0, "i", "A"}, ReasoningSummaryDelta{0, 1, "i", "B"}},
         false,
         "A\n\nB"},
        {"same summary part",
         {ReasoningSummaryDelta{1, 0, "i", "A"}, ReasoningSummaryDelta{1, 0, "i", "B"}},
         false,
         "AB"},
        {"summary output index",
         {ReasoningSummaryDelta{0, 0, "i", "A"}, ReasoningSummaryDelta{1, 0, "i", "B"}},
         false,
         "A\n\nB"},
        {"reasoning text joins", {ReasoningTextDelta{"a"}, ReasoningTextDelta{"b"}}, false, "ab"},
        {"thinking index", {ThinkingDelta{1, "x"}, ThinkingDelta{2, "y"}}, false, "x\n\ny"},
        {"kind change", {ReasoningTextDelta{"a"}, ReasoningContentDelta{"r", "b"}}, false, "a\n\nb"},
        {"content skipped",
         {ReasoningTextDelta{"a"}, ReasoningContentDelta{"r", "b"}, ReasoningTextDelta{"c"}},
         true,
         "ac"},
        {"empty segment keeps the state",
         {ThinkingDelta{1, "x"}, ReasoningTextDelta{""}, ThinkingDelta{1, "y"}},
         false,
         "xy"},
        {"other kinds ignored", {TextDelta{"t"}, ThinkingDelta{0, "x"}, Completed{}}, false, "x"},
        {"four segments",
         {ReasoningSummaryDelta{0, 0, "i", "a"}, ReasoningSummaryDelta{0, 0, "i", "b"},
          ReasoningSummaryDelta{0, 0, "i", ""}, ReasoningSummaryDelta{0, 1, "i", "c"}, ThinkingDelta{0, "d"}},
         false,
         "ab\n\nc\n\nd"},
    };
    for (const auto& c : cases) {
        // Each row needs a fresh state, or its first piece could get a separator left over from
        // the row before.
        ReasoningMergeState state;
        std::string joined;
        for (const auto& e : c.events)
            if (auto piece = merge_reasoning_segment(state, e, c.skip_content)) joined += *piece;
        EXPECT_EQ(joined, c.expected) << c.name;
    }
}

TEST(ReasoningMerge, FirstSegmentHasNoSeparatorAndEmptyLeavesStateAlone) {
    ReasoningMergeState state;
    EXPECT_FALSE(merge_reasoning_segment(state, ThinkingDelta{3, ""}, false));
    // An empty first piece must not record kind or index. Otherwise the state would claim that a
    // segment had been written, and the next real piece would no longer be the first.
    EXPECT_EQ(state, ReasoningMergeState{});
    EXPECT_EQ(merge_reasoning_segment(state, ThinkingDelta{3, "x"}, false), "x");
    EXPECT_EQ(state.kind, ReasoningSegmentKind::thinking);
    EXPECT_EQ(state.index, 3u);
}

// ---------------------------------------------------------------------------------------------
// Reasoning seal tracker

ProviderEvent started(std::uint32_t index, std::string call_id, std::string name = "f") {
    return ToolCallStarted{index, std::move(call_id), std::move(name), false, {}, {}};
}
// The defaults match those of `started`, so the same index and call id give a coherent pair. Tests
// change one argument to break it.
ProviderEvent completed(std::uint32_t index, std::string call_id, std::string name = "f", std::string args = "{}") {
    CompletedToolCall call;
    call.call_id = std::move(call_id);
    call.name = std::move(name);
    call.raw_arguments = std::move(args);
    return ToolCallCompleted{index, std::move(call)};
}

// Returns the refusal message, or "ok" both when a request was built and when there was nothing to
// seal. The status, code and type are checked here because all refusals share them.
std::string seal_error(const std::vector<ProviderEvent>& events) {
    auto result = build_reasoning_seal_request(events);
    if (result) return "ok";
    EXPECT_EQ(result.error().status_code, 502);
    EXPECT_EQ(result.error().code, "invalid_provider_stream");
    EXPECT_EQ(result.error().error_type, "api_error");
    return result.error().message;
}

TEST(ReasoningSeal, RefusesIncoherentTurns) {
    struct Case {
        const char* name;
        std::vector<ProviderEvent> events;
        std::string expected;
    };
    // A changed route is refused even if the delta is empty. Starts need both a new index and a
    // new call id, with one message for either clash. A completion must match an open start in
    // index, call id and name, and may come once. Missing completions can be judged only at the
    // end of the turn, and they matter only if there is reasoning content.
    const Case cases[] = {
        {"route change with empty text",
         {ReasoningContentDelta{"r1", "a"}, ReasoningContentDelta{"r2", ""}},
         "Chat reasoning content changed provider route."},
        {"call id started twice", {started(0, "c"), started(1, "c")}, "A Chat tool-call ID was started twice."},
        {"index started twice", {started(0, "a"), started(0, "b")}, "A Chat tool-call ID was started twice."},
        {"completion before start", {completed(0, "c")}, "Chat tool completion changed or duplicated its identity."},
        {"completion changes name",
         {started(0, "c", "f"), completed(0, "c", "g")},
         "Chat tool completion changed or duplicated its identity."},
        {"completion changes call id",
         {started(0, "c"), completed(0, "d")},
         "Chat tool completion changed or duplicated its identity."},
        {"second completion",
         {started(0, "c"), completed(0, "c"), completed(0, "c")},
         "Chat tool completion changed or duplicated its identity."},
        {"one of two calls completed",
         {ReasoningContentDelta{"r", "why"}, started(0, "a"), started(1, "b"), completed(0, "a")},
         "Chat reasoning content requires complete unique tool calls."},
        // Without reasoning content an unfinished call is nothing to seal.
        {"unfinished call without content", {started(0, "a")}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(seal_error(c.events), c.expected) << c.name;
}

TEST(ReasoningSeal, CarrierBoundIsInclusiveAndAFailedStepChangesNothing) {
    ReasoningSealTracker tracker;
    // One byte below the bound, so that the next single byte lands exactly on it and is still
    // accepted.
    ASSERT_TRUE(tracker.track(ReasoningContentDelta{"r", std::string(kReasoningCarrierBound - 1, 'a')}));
    ASSERT_TRUE(tracker.track(ReasoningContentDelta{"r", "b"}));
    EXPECT_EQ(tracker.content().size(), kReasoningCarrierBound);
    auto refused = tracker.track(ReasoningContentDelta{"r", "c"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Chat reasoning content exceeded the gateway carrier bound.");
    // The bound has to be checked before appending: size and last byte are the same as before the
    // refused "c".
    EXPECT_EQ(tracker.content().size(), kReasoningCarrierBound);
    EXPECT_EQ(tracker.content().back(), 'b');
}

TEST(ReasoningSeal, BuildsTheRequestInStartOrder) {
    // Index 5 starts before index 2 but completes after it, so start order differs from both index
    // order and completion order. Reasoning and text are interleaved with the calls to show that
    // each is joined separately.
    const std::vector<ProviderEvent> events = {
        TextDelta{"Let me "},
        ProviderTextDelta{0, "m", "not collected"},
        ReasoningContentDelta{"route", "think "},
        started(5, "c5", "second"),
        started(2, "c2", "first"),
        completed(2, "c2", "first", "{\"a\":1}"),
        ReasoningContentDelta{"route", "more"},
        TextDelta{"check."},
        completed(5, "c5", "second", "{}"),
    };
    auto result = build_reasoning_seal_request(events);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);
    // The first star unwraps the success value and the second the optional request, which is why
    // both levels are asserted above.
    const ReasoningSealRequest& request = **result;
    EXPECT_EQ(request.route_sha256, "route");
    EXPECT_EQ(request.content, "think more");
    EXPECT_EQ(request.assistant_content, "Let me check.");
    ASSERT_EQ(request.tool_calls.size(), 2u);
    EXPECT_EQ(request.tool_calls[0], (SealedToolCall{"c5", "second", "{}"}));
    EXPECT_EQ(request.tool_calls[1], (SealedToolCall{"c2", "first", "{\"a\":1}"}));
}

TEST(ReasoningSeal, NothingToSealWithoutContentOrCalls) {
    // In turn: content without a call, a completed call without content, and a completed call
    // whose content is empty. These are valid turns, so the result is a success holding no
    // request, not an error.
    const std::vector<std::vector<ProviderEvent>> cases = {
        {ReasoningContentDelta{"r", "alone"}, Completed{}},
        {started(0, "c"), completed(0, "c")},
        {ReasoningContentDelta{"r", ""}, started(0, "c"), completed(0, "c")},
    };
    for (const auto& events : cases) {
        auto result = build_reasoning_seal_request(events);
        ASSERT_TRUE(result);
        EXPECT_FALSE(*result);
    }
    // Assistant text made only of provider text deltas leaves assistant_content absent.
    auto result = build_reasoning_seal_request(std::vector<ProviderEvent>{
        ProviderTextDelta{0, "m", "hi"}, ReasoningContentDelta{"r", "x"}, started(0, "c"), completed(0, "c")});
    ASSERT_TRUE(result && *result);
    // Absent is distinct from an empty string here: no TextDelta arrived, and provider text does
    // not count.
    EXPECT_FALSE((*result)->assistant_content);
}

// ---------------------------------------------------------------------------------------------
// Chat usage objects

TokenUsage usage_of(std::uint64_t in, std::uint64_t out) {
    TokenUsage u;
    u.input_tokens = in;
    u.output_tokens = out;
    return u;
}

// Comparing the written JSON makes key order part of what these tests check.
std::string text(const json::Value& v) { return json::serialize_json_value(v); }

TEST(ChatUsage, StreamAndBodyObjectsOfAPlainUsage) {
    const TokenUsage u = usage_of(100, 20);
    // The stream object fills missing details with zeros and names them in
    // `unreported_token_details`, so a reader can tell a default zero from a reported one. The
    // body object below writes null for the missing details and has no such list.
    EXPECT_EQ(text(build_chat_stream_usage_object(u, std::nullopt, 0)),
              "{\"prompt_tokens\":100,\"completion_tokens\":20,\"total_tokens\":120,"
              "\"prompt_tokens_details\":{\"cached_tokens\":0},\"completion_tokens_details\":{\"reasoning_tokens\":0},"
              "\"unreported_token_details\":[\"cached_tokens\",\"cache_write_tokens\",\"reasoning_tokens\"]}");
    EXPECT_EQ(text(build_chat_usage_object(u)),
              "{\"prompt_tokens\":100,\"completion_tokens\":20,\"total_tokens\":120,"
              "\"prompt_tokens_details\":null,\"completion_tokens_details\":null}");
    TokenUsage no_output;
    no_output.input_tokens = 5;
    // Both counts are required: with input alone there is no total to give, and the whole object
    // becomes null.
    EXPECT_TRUE(build_chat_usage_object(no_output).is_null());
    EXPECT_TRUE(build_chat_usage_object(std::nullopt).is_null());
}

TEST(ChatUsage, PromptDetailsCountCacheWritesWithinReadsOnlyUnderTheFlag) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> cached, writes, writes_1h;
        bool within_reads, always_cached;
        std::string expected;
    };
    // With the flag set, writes are added to the cached count: 30 + 10 gives 40, and writes alone
    // give 10. Without it the two stay apart, and an unreported cached count is left out. The
    // one-hour writes are listed beside the total, not added to it. `always_cached` forces a zero
    // entry where a body would have null. In the last row a plain sum would wrap to 0, so it stops
    // at the 64-bit maximum.
    const Case cases[] = {
        {"within reads", 30, 10, {}, true, false, "{\"cached_tokens\":40,\"cache_write_tokens\":10}"},
        {"without the flag", 30, 10, {}, false, false, "{\"cached_tokens\":30,\"cache_write_tokens\":10}"},
        {"writes alone under the flag", {}, 10, {}, true, false, "{\"cached_tokens\":10,\"cache_write_tokens\":10}"},
        {"writes alone without the flag",
         {},
         10,
         4,
         false,
         false,
         "{\"cache_write_tokens\":10,\"cache_write_1h_tokens\":4}"},
        {"nothing in a body", {}, {}, {}, false, false, "null"},
        {"nothing in a stream", {}, {}, {}, false, true, "{\"cached_tokens\":0}"},
        {"saturating sum",
         std::numeric_limits<std::uint64_t>::max(),
         1,
         {},
         true,
         false,
         "{\"cached_tokens\":18446744073709551615,\"cache_write_tokens\":1}"},
    };
    for (const auto& c : cases) {
        TokenUsage u = usage_of(1, 1);
        u.cached_input_tokens = c.cached;
        u.cache_creation_input_tokens = c.writes;
        u.cache_creation_1h_input_tokens = c.writes_1h;
        u.cache_creation_counted_as_cached = c.within_reads;
        EXPECT_EQ(text(build_prompt_tokens_details(u, c.always_cached)), c.expected) << c.name;
    }
}

TEST(ChatUsage, HostedToolCountsAndUnreportedList) {
    TokenUsage u = usage_of(1, 2);
    // A reported zero counts as reported, so these fields are set to 0 rather than left absent.
    // That empties the unreported list, and its key disappears from the stream object.
    u.cached_input_tokens = 0;
    u.cache_creation_input_tokens = 0;
    u.reasoning_tokens = 7;
    EXPECT_TRUE(list_unreported_token_details(u).empty());
    records::WebSearchAdmission web;
    // Zero web searches are still written, because the admission itself is present. The zero
    // tool-search count passed next to it is left out.
    web.requests = 0;
    EXPECT_EQ(text(build_chat_stream_usage_object(u, web, 0)),
              "{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3,"
              "\"prompt_tokens_details\":{\"cached_tokens\":0,\"cache_write_tokens\":0},"
              "\"completion_tokens_details\":{\"reasoning_tokens\":7},"
              "\"server_tool_use_details\":{\"web_search_requests\":0}}");
    web.requests = 2;
    const std::string both = text(build_chat_stream_usage_object(u, web, 3));
    // Matching the end also shows that nothing follows the tool counts, such as an unreported
    // list.
    EXPECT_TRUE(both.ends_with(
        "\"reasoning_tokens\":7},\"server_tool_use_details\":{\"web_search_requests\":2,\"tool_search_requests\":3}}"))
        << both;
    // Without a web admission the object is still written for the tool searches, but it has no web
    // key.
    const std::string tool_only = text(build_chat_stream_usage_object(u, std::nullopt, 3));
    EXPECT_TRUE(tool_only.ends_with(",\"server_tool_use_details\":{\"tool_search_requests\":3}}")) << tool_only;
}

}  // namespace
