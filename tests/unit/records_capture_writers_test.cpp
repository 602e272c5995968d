/*
 * Checks the writers that turn captured responses, token usage and metrics into compact JSON
 * inside a buffer with a fixed byte limit. The writers append piece by piece, and a piece that
 * does not fit is refused whole, so a failed write leaves an intact beginning of the output.
 * Tables compare the exact bytes, which fixes member order, the treatment of absent values and
 * number formatting. Most tests take 4096 bytes so that the limit plays no part; others choose a
 * small limit on purpose.
 */
#include "records/capture_writers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "capture/record_buffer.hpp"

namespace cvn::records {
namespace {

using capture::RecordBuffer;

TEST(CaptureRecordBuffer, AppendsWholePiecesUpToTheLimit) {
    RecordBuffer out(10);
    ASSERT_TRUE(capture::write_capture_bytes(out, "12345"));
    // Five bytes are stored and six more would make 11, one over the limit of 10. The refusal does
    // not close the buffer: a smaller piece still fits afterwards.
    auto refused = capture::write_capture_bytes(out, "678901");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, capture::WriteError::Kind::storage_budget);
    EXPECT_EQ(refused.error().message, "capture record exceeds storage budget");
    EXPECT_EQ(out.view(), "12345");                           // nothing of the refused piece
    ASSERT_TRUE(capture::write_capture_bytes(out, "67890"));  // exactly at the limit
    EXPECT_EQ(out.view(), "1234567890");
    EXPECT_FALSE(capture::write_capture_bytes(out, "x"));
    // An empty piece needs no room and succeeds even in a full buffer.
    EXPECT_TRUE(capture::write_capture_bytes(out, ""));
    EXPECT_EQ(out.view(), "1234567890");
}

TEST(CaptureRecordBuffer, CapacityNeverPassesTheLimit) {
    for (std::size_t limit : {40u, 100u, 1000u, 4097u}) {
        RecordBuffer out(limit);
        std::size_t last = out.capacity();
        // Writes seven bytes at a time until one piece is refused, checking that the capacity
        // grows without passing the limit and never shrinks. For the limits used here the larger
        // of the two bounds is the limit itself.
        while (capture::write_capture_bytes(out, "abcdefg")) {
            EXPECT_LE(out.capacity(), std::max<std::size_t>(limit, 15)) << limit;
            EXPECT_GE(out.capacity(), last);
            last = out.capacity();
        }
        // The loop may end only when seven more bytes really do not fit. With a limit of 40, five
        // pieces make 35 and a sixth would need 42.
        EXPECT_GT(out.size() + 7, limit);
    }
    // One piece bigger than twice the capacity takes the needed size at once.
    RecordBuffer big(1 << 20);
    ASSERT_TRUE(capture::write_capture_bytes(big, std::string(5000, 'a')));
    EXPECT_GE(big.capacity(), 5000u);
    EXPECT_LE(big.capacity(), 1u << 20);
}

TEST(CaptureMemberWriters, WriteKeyColonAndValue) {
    RecordBuffer out(4096);
    ASSERT_TRUE(capture::write_capture_bytes(out, "{"));
    // The flag after the buffer marks the first member of an object: true writes no comma, false
    // puts one in front of the key. The writers do not look at what is already in the buffer, so
    // the caller must pass it correctly, and also write the braces.
    ASSERT_TRUE(capture::write_capture_status_field(out, true, 0));
    ASSERT_TRUE(capture::write_capture_bool_field(out, false, "flag", true));
    ASSERT_TRUE(capture::write_capture_opt_string_field(out, false, "s", std::string("a\"\\\x01")));
    ASSERT_TRUE(capture::write_capture_opt_string_field(out, false, "none", std::nullopt));
    // JSON has no spelling for NaN or infinity, so both become null and cannot be told from an
    // absent value afterwards. Whole numbers stay recognisable as floating point: 1.0 keeps its
    // `.0`.
    ASSERT_TRUE(capture::write_capture_opt_f64_field(out, false, "f", 1e16));
    ASSERT_TRUE(capture::write_capture_opt_f64_field(out, false, "nan", std::nan("")));
    ASSERT_TRUE(capture::write_capture_opt_f64_field(out, false, "absent", std::nullopt));
    ASSERT_TRUE(capture::write_capture_f64_field(out, false, "one", 1.0));
    ASSERT_TRUE(capture::write_capture_f64_field(out, false, "inf", std::numeric_limits<double>::infinity()));
    ASSERT_TRUE(capture::write_capture_bytes(out, "}"));
    EXPECT_EQ(out.view(), R"({"status":0,"flag":true,"s":"a\"\\\u0001","none":null,"f":1e16,"nan":null,"absent":null,)"
                          R"("one":1.0,"inf":null})");
}

TEST(CaptureMemberWriters, Usage) {
    struct Case {
        const char* name;
        std::optional<capture::TokenUsage> usage;
        const char* expected;
    };
    capture::TokenUsage only_output;
    only_output.output_tokens = 7;
    // The last member, true here, does not show up in the expected text: the usage writer leaves
    // it out.
    capture::TokenUsage full{1, 2, 3, 0, 4, 5, BilledUnit{"search", "web", 1500}, true};
    // Absent values are treated in two ways. Input, output, cached and reasoning counts are
    // written as null, while the two cache creation counts and the billed units disappear with
    // their keys. Presence decides and not the amount: a cache creation count of 0 is written in
    // the full case.
    const Case cases[] = {
        {"absent", std::nullopt, R"("usage":null)"},
        {"only output", only_output,
         R"("usage":{"input_tokens":null,"output_tokens":7,"cached_input_tokens":null,"reasoning_tokens":null})"},
        {"full", full,
         R"("usage":{"input_tokens":1,"output_tokens":2,"cached_input_tokens":3,"cache_creation_input_tokens":0,)"
         R"("cache_creation_1h_input_tokens":4,"reasoning_tokens":5,)"
         R"("billed_units":{"kind":"search","variant":"web","quantity_milli":1500}})"},
    };
    for (const Case& c : cases) {
        RecordBuffer out(4096);
        ASSERT_TRUE(capture::write_capture_usage_field(out, true, c.usage)) << c.name;
        EXPECT_EQ(out.view(), c.expected) << c.name;
    }
}

// Builds a small frame whose members come out in the order they were inserted, `type` before `n`.
// The expected texts rely on that.
json::Value frame(std::string_view type, int n) {
    json::Object o;
    o.insert_new("type", std::string(type));
    o.insert_new("n", n);
    return o;
}

TEST(CaptureResponseWriter, WritesEachVariant) {
    struct Case {
        const char* name;
        std::optional<Response> response;
        const char* expected;
    };
    // The key `z` goes in before `a` on purpose: the output must keep insertion order and not sort
    // the keys.
    json::Object body;
    body.insert_new("z", 1);
    body.insert_new("a", json::Array{nullptr, 2.5, "t"});
    // `source_json` is written as a string with its quotes escaped, not embedded as JSON. An empty
    // string stays `""` and only an absent one becomes null. The status is copied as a number
    // without a check for valid HTTP codes, as the rows with 0 and 65535 show.
    const Case cases[] = {
        {"absent", std::nullopt, "null"},
        {"sse",
         Response{SseResponse{200, {frame("delta", 1), frame("done", 2)}, true, false, std::string("{\"x\":1}")}},
         R"({"kind":"sse","status":200,"frames":[{"type":"delta","n":1},{"type":"done","n":2}],)"
         R"("truncated":true,"client_disconnected":false,"source_json":"{\"x\":1}"})"},
        {"sse without frames", Response{SseResponse{0, {}, false, true, std::nullopt}},
         R"({"kind":"sse","status":0,"frames":[],"truncated":false,"client_disconnected":true,"source_json":null})"},
        {"json", Response{JsonResponse{502, body, std::nullopt}},
         R"({"kind":"json","status":502,"body":{"z":1,"a":[null,2.5,"t"]},"source_json":null})"},
        {"json null body", Response{JsonResponse{65535, nullptr, std::string("")}},
         R"({"kind":"json","status":65535,"body":null,"source_json":""})"},
    };
    for (const Case& c : cases) {
        RecordBuffer out(4096);
        ASSERT_TRUE(write_capture_response(c.response, out)) << c.name;
        EXPECT_EQ(out.view(), c.expected) << c.name;
    }
}

// A spilled response has no JSON form. The writer must find this out before its first byte, so
// that what the caller has already written stays as it was. The error kind differs from the one
// for a full buffer, which lets a caller distinguish the two.
TEST(CaptureResponseWriter, SpilledFailsBeforeWriting) {
    RecordBuffer out(4096);
    ASSERT_TRUE(capture::write_capture_bytes(out, "{\"response\":"));
    const Response spilled{SpilledResponse{}};
    auto r = write_capture_response(&spilled, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, capture::WriteError::Kind::unserializable);
    EXPECT_EQ(r.error().message, "the enum variant Response::Spilled cannot be serialized");
    EXPECT_EQ(out.view(), "{\"response\":");
}

TEST(CaptureResponseWriter, BudgetCutsBetweenPieces) {
    const Response response{SseResponse{200, {frame("delta", 1), frame("done", 2)}, false, false, std::string("src")}};
    RecordBuffer whole(4096);
    ASSERT_TRUE(write_capture_response(&response, whole));
    // The complete output serves as the reference: whatever a smaller buffer holds after a refusal
    // must be a prefix of it.
    const std::string expected(whole.view());
    // Room for the opening of the object but not the whole response.
    for (std::size_t limit = 1; limit < expected.size(); ++limit) {
        RecordBuffer out(limit);
        auto r = write_capture_response(&response, out);
        ASSERT_FALSE(r) << limit;
        EXPECT_EQ(r.error().message, "capture record exceeds storage budget");
        EXPECT_EQ(out.view(), expected.substr(0, out.size()));
    }
    // A frame is one piece: it is never cut.
    const std::size_t frames_at = expected.find("[{") + 1;
    RecordBuffer short_of_frame(frames_at + 5);
    EXPECT_FALSE(write_capture_response(&response, short_of_frame));
    EXPECT_EQ(short_of_frame.size(), frames_at);
}

TEST(CaptureMetricsWriter, WritesFieldsInOrder) {
    struct Case {
        const char* name;
        std::optional<CaptureMetrics> metrics;
        const char* expected;
    };
    capture::TokenUsage usage;
    usage.input_tokens = 10;
    usage.output_tokens = 20;
    // A start time that is not a number and an infinite terminal time both become null, just like
    // times that are absent. No key is dropped at this level, so a reader of the output finds all
    // six members in a fixed order.
    const Case cases[] = {
        {"absent", std::nullopt, "null"},
        {"non-finite start, nothing else",
         CaptureMetrics{std::nan(""), std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
         R"({"started_at":null,"first_token_at":null,"terminal_at":null,"duration_ms":null,"usage":null,)"
         R"("usage_complete":false})"},
        {"full",
         CaptureMetrics{1700000000.25, 1700000000.5, std::numeric_limits<double>::infinity(), 250.0, usage, true},
         R"({"started_at":1700000000.25,"first_token_at":1700000000.5,"terminal_at":null,"duration_ms":250.0,)"
         R"("usage":{"input_tokens":10,"output_tokens":20,"cached_input_tokens":null,"reasoning_tokens":null},)"
         R"("usage_complete":true})"},
    };
    for (const Case& c : cases) {
        RecordBuffer out(4096);
        ASSERT_TRUE(write_capture_metrics(c.metrics, out)) << c.name;
        EXPECT_EQ(out.view(), c.expected) << c.name;
    }
    // The opening brace fits into three bytes, but the next piece does not fit into the two that
    // remain. The write fails and leaves the brace alone in the buffer.
    RecordBuffer tiny(3);
    EXPECT_FALSE(write_capture_metrics(std::optional<CaptureMetrics>{CaptureMetrics{}}, tiny));
    EXPECT_EQ(tiny.view(), "{");
}

}  // namespace
}  // namespace cvn::records
