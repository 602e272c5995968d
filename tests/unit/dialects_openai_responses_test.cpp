// The openai_responses normalizer where the stream fixture cannot reach: requested log
// probabilities (on deltas, done events, done items and the terminal response), the shape check
// of the provider's records, error codes, the shared entry limit and the output budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialects.hpp"
#include "dialects/openai/responses_fields.hpp"
#include "events/json_view.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::dialects {
namespace {

// The views of a frame's events as one JSON text, or the failure's message prefixed with "!".
std::string frame(StreamState& state, const std::string& data) {
    // On success the text starts with [ and on failure with !, so the first character tells the
    // two apart. Events gathered before a failure are not shown; a test that needs the list or the
    // failure's flags calls normalize_provider_frame itself.
    EventList events;
    auto ok = normalize_provider_frame(state, ProviderFrame{data, std::nullopt}, events);
    if (!ok) return "!" + ok.error().safe_message;
    json::Array views;
    for (const ProviderEvent& e : events) views.emplace_back(events::write_event_json(e));
    return json::serialize_json_value(json::Value(std::move(views)));
}

StreamState logprobs_state(bool requested = true) {
    StreamState state = make_stream_state(events::ProviderDialect::openai_responses);
    // With this off the normalizer passes over the records without checking their shape.
    state.logprobs_requested = requested;
    return state;
}

// index goes in as raw JSON and delta goes in unescaped, so delta must hold nothing that needs
// escaping. extra adds members after the delta and must bring its own leading comma, as in
// ,"logprobs":[].
std::string text_delta(std::string_view index, std::string_view id, std::string_view delta,
                       std::string_view extra = "") {
    return std::string(R"({"type":"response.output_text.delta","output_index":)") + std::string(index) +
           R"(,"item_id":")" + std::string(id) + R"(","delta":")" + std::string(delta) + "\"" + std::string(extra) +
           "}";
}

// The bytes are Hi in ASCII. The text is compact and keeps the member order that the views give
// back, because expectations are compared as strings.
const std::string kRecord = R"({"token":"Hi","logprob":-0.25,"bytes":[72,105],"top_logprobs":[]})";
// Expected once per item in a stream: later text for an announced item comes out without it.
const std::string kStarted =
    R"({"kind":"provider_output_item_started","output_index":0,"item_type":"message","item_id":"m"})";
const std::string kText = R"({"kind":"provider_text_delta","output_index":0,"item_id":"m","text":"Hi"})";

// records goes in as raw JSON, so a caller can expect null as well as an array.
std::string logprobs_view(std::string_view index, std::string_view id, std::string_view content_index,
                          std::string_view phase, std::string_view records) {
    return std::string(R"({"kind":"provider_responses_logprobs","output_index":)") + std::string(index) +
           R"(,"item_id":")" + std::string(id) + R"(","content_index":)" + std::string(content_index) +
           R"(,"phase":")" + std::string(phase) + R"(","records":)" + std::string(records) + "}";
}

TEST(ResponsesLogprobs, TextDeltas) {
    struct Case {
        const char* name;
        std::string delta;
        std::string extra;
        bool requested;
        std::string expected;
    };
    // An empty delta registers the item only when it carries no records. With records, even an
    // empty array, the output is the records alone and no item starts. With text the order is
    // started, records, text. content_index is 0 unless the event gives one. Records of {} are
    // refused only if records were requested.
    const Case cases[] = {
        {"null records read as none", "Hi", R"(,"logprobs":null)", true, "[" + kStarted + "," + kText + "]"},
        {"null records with an empty delta register the item", "", R"(,"logprobs":null)", true, "[" + kStarted + "]"},
        {"absent records", "Hi", "", true, "[" + kStarted + "," + kText + "]"},
        {"records before the text", "Hi", R"(,"content_index":2,"logprobs":[)" + kRecord + "]", true,
         "[" + kStarted + "," + logprobs_view("0", "m", "2", "delta", "[" + kRecord + "]") + "," + kText + "]"},
        {"records of an empty delta start nothing", "", R"(,"logprobs":[)" + kRecord + "]", true,
         "[" + logprobs_view("0", "m", "0", "delta", "[" + kRecord + "]") + "]"},
        {"empty records alone", "", R"(,"logprobs":[])", true, "[" + logprobs_view("0", "m", "0", "delta", "[]") + "]"},
        {"records of another shape", "Hi", R"(,"logprobs":{})", true,
         "!OpenAI Responses probability records are invalid"},
        {"not requested, never validated", "Hi", R"(,"logprobs":{})", false, "[" + kStarted + "," + kText + "]"},
        {"bad content index", "Hi", R"(,"content_index":-1,"logprobs":[])", true,
         "!OpenAI content_index must be a non-negative integer"},
    };
    for (const Case& c : cases) {
        // Sharing one state between rows would break them: after the first row m is already
        // announced, so the started event would not come again.
        StreamState state = logprobs_state(c.requested);
        EXPECT_EQ(frame(state, text_delta("0", "m", c.delta, c.extra)), c.expected) << c.name;
    }
}

TEST(ResponsesLogprobs, RecordsOnlyDeltaLeavesTheIndexFree) {
    StreamState state = logprobs_state();
    EXPECT_EQ(frame(state, text_delta("0", "m", "", R"(,"logprobs":[])")),
              "[" + logprobs_view("0", "m", "0", "delta", "[]") + "]");
    // The index was not claimed by "m", so another item may stand there.
    EXPECT_EQ(frame(state, text_delta("0", "other", "x")).substr(0, 2), "[{");
    // Index 0 now belongs to the other item, so m is refused there although its records were
    // accepted at that index first.
    EXPECT_EQ(frame(state, text_delta("0", "m", "x")), "!OpenAI output item changed identity or type during streaming");
}

TEST(ResponsesLogprobs, DoneEvents) {
    // This record and the next one pass only the lenient form of the check in LogprobRecordShape:
    // here top_logprobs is null, there an alternative has no token.
    const std::string lenient_only = R"([{"token":"a","logprob":0,"top_logprobs":null}])";
    const std::string top_without_token = R"([{"token":"a","logprob":0,"top_logprobs":[{"logprob":-1}]}])";
    struct Case {
        const char* type;
        std::string member;  // the records member as written in the event
        std::string expected;
    };
    const std::string invalid = "!OpenAI Responses probability records are invalid";
    // The two done events are strict in different places. output_text.done refuses null records
    // but takes the lenient record shapes, while content_part.done passes null on as the records
    // and refuses those shapes. An output_text.done without the member gives neither an event nor
    // a failure.
    const Case cases[] = {
        {"response.output_text.done", R"("logprobs":null)", invalid},
        {"response.content_part.done", R"("part":{"logprobs":null})",
         "[" + logprobs_view("0", "m", "0", "content_part_done", "null") + "]"},
        {"response.output_text.done", R"("logprobs":)" + lenient_only,
         "[" + logprobs_view("0", "m", "0", "text_done", lenient_only) + "]"},
        {"response.content_part.done", R"("part":{"logprobs":)" + lenient_only + "}", invalid},
        {"response.output_text.done", R"("logprobs":)" + top_without_token,
         "[" + logprobs_view("0", "m", "0", "text_done", top_without_token) + "]"},
        {"response.content_part.done", R"("part":{"logprobs":)" + top_without_token + "}", invalid},
        {"response.output_text.done", R"("text":"Hi")", "[]"},
    };
    for (const Case& c : cases) {
        StreamState state = logprobs_state();
        std::string event =
            std::string(R"({"type":")") + c.type + R"(","output_index":0,"item_id":"m",)" + c.member + "}";
        EXPECT_EQ(frame(state, event), c.expected) << c.type << " " << c.member;
    }
    // Non-empty records claim the item without announcing it.
    StreamState state = logprobs_state();
    EXPECT_EQ(frame(state, R"({"type":"response.output_text.done","output_index":0,"item_id":"m","logprobs":[)" +
                               kRecord + "]}"),
              "[" + logprobs_view("0", "m", "0", "text_done", "[" + kRecord + "]") + "]");
    // The refusal of n is the evidence for the claim, as the frame before gave no started event.
    EXPECT_EQ(frame(state, text_delta("0", "n", "x")), "!OpenAI output item changed identity or type during streaming");
}

TEST(ResponsesLogprobs, DoneItemAndTerminalRecords) {
    StreamState state = logprobs_state();
    // The three parts tell present, absent and null apart: part 0 gives its records, part 1 has no
    // member and gives nothing, part 2 gives null. content_index is the position in this array, so
    // the last part keeps index 2 although part 1 is skipped.
    const std::string content = R"([{"type":"output_text","logprobs":[)" + kRecord +
                                R"(]},{"type":"output_text"},)"
                                R"({"type":"output_text","logprobs":null}])";
    // No earlier frame announced this item, so the done frame itself yields the started event,
    // then the records, then the completion.
    EXPECT_EQ(
        frame(state,
              R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m","content":)" +
                  content + "}}"),
        "[" + kStarted + "," + logprobs_view("0", "m", "0", "item_done", "[" + kRecord + "]") + "," +
            logprobs_view("0", "m", "2", "item_done", "null") +
            R"(,{"kind":"provider_output_item_completed","output_index":0,"item_type":"message","item_id":"m"}])");

    // Only messages with an id yield records here; the reasoning item and the message without an
    // id give nothing. Message a has no output_index and takes its array position, 1, while b
    // stands at position 3 but its own output_index of 7 wins. The first part of b has no records,
    // so its records come out under content_index 1.
    const std::string output = R"([{"type":"reasoning","id":"r","content":[{"logprobs":[]}]},)"
                               R"({"type":"message","id":"a","content":[{"logprobs":[]}]},)"
                               R"({"type":"message","content":[{"logprobs":[]}]},)"
                               R"({"type":"message","id":"b","output_index":7,"content":[{"text":"x"},{"logprobs":[)" +
                               kRecord + "]}]}]";
    EXPECT_EQ(frame(state, R"({"type":"response.completed","response":{"output":)" + output + "}}"),
              "[" + logprobs_view("1", "a", "0", "terminal", "[]") + "," +
                  logprobs_view("7", "b", "1", "terminal", "[" + kRecord + "]") + R"(,{"kind":"completed"}])");
}

TEST(ResponsesLogprobs, BadRecordsAtTheEndAreNotWorthAnotherDeployment) {
    // A byte value ends at 255, so 256 fails even the lenient check.
    const std::string bad = R"({"logprobs":[{"token":"a","logprob":0,"bytes":[256]}]})";
    const std::string frames[] = {
        R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m","content":[)" + bad +
            "]}}",
        R"({"type":"response.completed","response":{"output":[{"type":"message","id":"m","content":[)" + bad + "]}]}}",
    };
    for (const std::string& data : frames) {
        StreamState state = logprobs_state();
        // Called directly, because the frame helper would drop the failover flag and the event
        // list.
        EventList events;
        auto ok = normalize_provider_frame(state, ProviderFrame{data, std::nullopt}, events);
        ASSERT_FALSE(ok) << data;
        // Finished items and terminal responses have a message of their own, different from the
        // one for deltas and done events, and unlike those shape failures elsewhere they must not
        // set the failover flag.
        EXPECT_EQ(ok.error().safe_message, "Responses probability records exceeded the supported shape");
        EXPECT_EQ(ok.error().failure_class, records::FailureClass::malformed_response);
        EXPECT_FALSE(ok.error().failover_eligible);
        EXPECT_FALSE(ok.error().retryable_same_deployment);
        // A valid done item would begin with a started event. The list must stay empty here, so no
        // part of the refused frame reaches the caller.
        EXPECT_TRUE(events.empty());
    }
}

TEST(ResponsesFields, LogprobRecordShape) {
    auto records_of = [](std::string_view element) { return "[" + std::string(element) + "]"; };
    // Joins n copies with commas, so repeated("1", 3) gives 1,1,1. This lets a row sit exactly on
    // a limit and the next row pass it by one.
    auto repeated = [](std::string_view item, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + std::string(item);
        return out;
    };
    const std::string token256(256, 'a');
    const std::string top = R"({"token":"b","logprob":-1})";
    struct Case {
        std::string records;
        bool strict;
        bool lenient;
    };
    // Strict and lenient differ on three rows only: a null top_logprobs, and an alternative whose
    // token and logprob are absent or null. Both modes allow 256 characters in these tokens, 4096
    // byte values, 20 alternatives and no alternatives inside an alternative. The last row holds
    // 4000 records of 280 bytes, 3999 commas and two brackets, 1,124,001 bytes against a limit of
    // 1,048,576.
    const Case cases[] = {
        {"[]", true, true},
        {"{}", false, false},
        {"null", false, false},
        {records_of(R"({"token":"","logprob":0})"), true, true},
        {records_of(R"({"token":")" + token256 + R"(","logprob":0})"), true, true},
        {records_of(R"({"token":")" + token256 + R"(a","logprob":0})"), false, false},
        {records_of(R"({"logprob":0})"), false, false},
        {records_of(R"({"token":"a","logprob":"0"})"), false, false},
        {records_of(R"({"token":"a","logprob":null})"), false, false},
        {records_of(R"({"token":"a","logprob":0,"bytes":[0,255]})"), true, true},
        {records_of(R"({"token":"a","logprob":0,"bytes":[256]})"), false, false},
        {records_of(R"({"token":"a","logprob":0,"bytes":[-1]})"), false, false},
        {records_of(R"({"token":"a","logprob":0,"bytes":null})"), false, false},
        {records_of(R"({"token":"a","logprob":0,"bytes":[)" + repeated("1", 4096) + "]}"), true, true},
        {records_of(R"({"token":"a","logprob":0,"bytes":[)" + repeated("1", 4097) + "]}"), false, false},
        {records_of(R"({"token":"a","logprob":0,"top_logprobs":null})"), false, true},
        {records_of(R"({"token":"a","logprob":0,"top_logprobs":[)" + repeated(top, 20) + "]}"), true, true},
        {records_of(R"({"token":"a","logprob":0,"top_logprobs":[)" + repeated(top, 21) + "]}"), false, false},
        {records_of(R"({"token":"a","logprob":0,"top_logprobs":[{}]})"), false, true},
        {records_of(R"({"token":"a","logprob":0,"top_logprobs":[{"token":null,"logprob":null}]})"), false, true},
        {records_of(R"({"token":"a","logprob":0,"top_logprobs":[{"token":5}]})"), false, false},
        {records_of(R"({"token":"a","logprob":0,"top_logprobs":[{"token":"b","logprob":0,"top_logprobs":[]}]})"), false,
         false},
        {records_of(R"({"token":"a","logprob":0,"top_logprobs":[{"token":"b","logprob":0,"bytes":[300]}]})"), false,
         false},
        {records_of(R"({"token":"a","logprob":0,"top_logprobs":[7]})"), false, false},
        // Over 1 MiB of compact text, every record valid on its own.
        {"[" + repeated(R"({"token":")" + token256 + R"(","logprob":0})", 4000) + "]", false, false},
    };
    for (const Case& c : cases) {
        auto value = json::parse_json_value(c.records);
        // The text is cut short in messages because the largest row runs to more than a megabyte.
        ASSERT_TRUE(value) << c.records.substr(0, 80);
        EXPECT_EQ(responses::validate_logprob_records(*value, false), c.strict) << c.records.substr(0, 120);
        EXPECT_EQ(responses::validate_logprob_records(*value, true), c.lenient) << c.records.substr(0, 120);
    }
}

TEST(ResponsesFields, CodeText) {
    // A string gives its content and an integer its decimal text, as long as it fits a signed
    // 64-bit integer; 9223372036854775808 is one past that range. Fractions, booleans, null and
    // objects read as none.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"("rate_limit")", "rate_limit"},
        {"429", "429"},
        {"-7", "-7"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", std::nullopt},
        {"1.5", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto value = json::parse_json_value(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(responses::read_code_text(&*value), expected) << text;
    }
    // A null pointer is allowed and reads as none, like a JSON null.
    EXPECT_EQ(responses::read_code_text(nullptr), std::nullopt);
}

// Only the terminal responses report the service tier; a created response does not count.
TEST(ResponsesServiceTier, ReadFromTerminalResponsesOnly) {
    using State = settlement::TierResolution;
    struct Case {
        const char* data;
        State state;
    };
    // missing means that no terminal response brought a tier, and unknown that one did, with a
    // value that is not recognized. Failed and incomplete responses count as terminal too. The
    // last row holds only while the tier is read before the usage is checked.
    const Case cases[] = {
        {R"({"type":"response.created","response":{"service_tier":"priority"}})", State::missing},
        {R"({"type":"response.in_progress","response":{"service_tier":"priority"}})", State::missing},
        {R"({"type":"response.completed","response":{"service_tier":"priority"}})", State::confirmed},
        {R"({"type":"response.failed","response":{"service_tier":"flex"}})", State::confirmed},
        {R"({"type":"response.incomplete","response":{"service_tier":"bogus","incomplete_details":{"reason":"max_output_tokens"}}})",
         State::unknown},
        // Read before the response is refused for another reason.
        {R"({"type":"response.completed","response":{"service_tier":"flex","usage":5}})", State::confirmed},
    };
    for (const Case& c : cases) {
        StreamState state = make_stream_state(events::ProviderDialect::openai_responses);
        (void)frame(state, c.data);
        // The frame's own result is ignored above, because a refused response must still leave its
        // tier in the state.
        EXPECT_EQ(state.service_tier.resolution, c.state) << c.data;
    }
}

// Messages, hosted items and summary parts share one limit with the tool calls.
TEST(ResponsesLimits, TablesShareOneEntryLimit) {
    StreamState state = make_stream_state(events::ProviderDialect::openai_responses);
    // These 2048 messages and the 2047 hosted items after them bring the count to 4095, one short
    // of the limit.
    for (int i = 0; i < 2048; ++i)
        ASSERT_EQ(frame(state, text_delta(std::to_string(i), "m" + std::to_string(i), "x"))[0], '[');
    for (int i = 2048; i < 4095; ++i) {
        // The hosted items all carry the same id; the distinct output_index is what makes each one
        // an entry.
        std::string event = R"({"type":"response.output_item.added","output_index":)" + std::to_string(i) +
                            R"(,"item":{"type":"web_search_call","id":"w"}})";
        ASSERT_EQ(frame(state, event)[0], '[') << i;
    }
    // The reasoning item is the 4096th entry; its summary part would be one more.
    EXPECT_EQ(frame(state, R"({"type":"response.reasoning_summary_text.delta","output_index":5000,"summary_index":0,)"
                           R"("item_id":"r","delta":"x"})"),
              "!provider output exceeded the gateway response limit");
    // The reasoning item keeps its entry although its frame failed; were it gone, this message
    // would fit as the 4096th.
    EXPECT_EQ(frame(state, text_delta("6000", "n", "x")), "!provider output exceeded the gateway response limit");
    EXPECT_EQ(frame(state, R"({"type":"response.output_item.added","output_index":6001,"item":{"type":"function_call",)"
                           R"("call_id":"c","name":"f","id":"f"}})"),
              "!provider output exceeded the gateway response limit");
    // Items already held go on.
    EXPECT_EQ(frame(state, text_delta("0", "m0", "y")),
              R"([{"kind":"provider_text_delta","output_index":0,"item_id":"m0","text":"y"}])");
}

TEST(ResponsesLimits, OutputBudgetCounters) {
    StreamState state = make_stream_state(events::ProviderDialect::openai_responses);
    ASSERT_EQ(
        frame(state, R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"r",)"
                     R"("encrypted_content":"abcd"}})")[0],
        '[');
    // encrypted_content is charged as reasoning output by its length, 4 for abcd.
    EXPECT_EQ(state.reasoning_output_bytes, 4U);
    const std::string annotation = R"({"type":"response.output_text.annotation.added","output_index":1,"item_id":"m",)"
                                   R"("annotation":{"a":1}})";
    // The budget covers the sum of the counters, so the 4 reasoning bytes leave less room for tool
    // output. Setting the counter by hand avoids streaming the whole budget first.
    state.tool_output_bytes = kOutputBudgetBytes - 4 - 7;  // room for exactly {"a":1}
    EXPECT_EQ(frame(state, annotation).substr(0, 2), "[{");
    // The first annotation brought the sum to exactly the budget, which is allowed; the same 7
    // bytes again go over it.
    EXPECT_EQ(frame(state, annotation), "!provider output exceeded the gateway response limit");
}

}  // namespace
}  // namespace cvn::dialects
