/*
 * Checks the text of a capture record and the steps that turn relayed bytes into its parts. The
 * first tests change sample() and compare what written() gets from the writer with exact JSON;
 * capture_record_value must build the same record as a value. The later ones feed raw bytes to
 * prepare_capture_response, build_relay_transport and decode_capture_sse_events, which fit a
 * response into its limit, redact credentials and split a stream into events.
 * serialized_response_size ties the halves together: it sets limits in the later tests, and one
 * test holds it equal to the size written.
 */
#include "capture/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "capture/response.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::capture {
namespace {

using namespace std::string_literals;

// The smallest capture: everything optional is unset. kRequest below spells out the same request,
// so the two must change together.
PendingCapture sample() {
    PendingCapture c;
    c.request.request_id = "r1";
    c.request.scope = {"o", "i", "a"};
    c.request.protocol = records::Protocol::messages;
    c.request.context = std::make_shared<json::Value>(*json::parse_json_value(R"({"schema_version":1,"request":{}})"));
    c.captured_at = 2.5;
    return c;
}

// A refusal only marks the test failed, and whatever the buffer holds is returned. The text is
// copied because the buffer ends with this function.
std::string written(const PendingCapture& c, bool reference = false, std::size_t limit = 1 << 20) {
    RecordBuffer out(limit);
    auto w = write_capture_record(c, out, reference);
    EXPECT_TRUE(w) << (w ? "" : w.error().message);
    return std::string(out.view());
}

constexpr std::string_view kRequest =
    R"({"request_id":"r1","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},"protocol":"messages","model_id":null,"context":{"schema_version":1,"request":{}}})";

TEST(CaptureRecord, EmptyCaptureWritesNullsAndAnEmptyThoughtList) {
    EXPECT_EQ(written(sample()),
              R"({"schema_version":1,"request":)"s + std::string(kRequest) +
                  R"(,"response":null,"provider_reasoning":null,"provider_reasoning_source_json":null,)"
                  R"("provider_tool_calls_json":null,"deployment_id":null,"metrics":null,"gemini_thought_parts":[],)"
                  R"("gemini_thought_parts_source_json":null,"captured_at":2.5})");
}

TEST(CaptureRecord, OptionalMembersAppearOnlyWhenHeld) {
    PendingCapture c = sample();
    c.transport = json::Value(json::Object{{"k", 1}});
    c.logprobs.emplace();  // not injected: no member
    // JSON has no NaN and no infinity, so both are written as null.
    c.captured_at = std::numeric_limits<double>::quiet_NaN();
    records::CaptureMetrics m;
    m.started_at = std::numeric_limits<double>::infinity();
    m.usage = events::TokenUsage{};
    // Zero is a count that is held and is written as 0; the unset counts beside it become null.
    m.usage->cache_creation_input_tokens = 0;
    c.metrics = m;
    const std::string text = written(c);
    EXPECT_NE(text.find(R"(,"response":null,"transport":{"k":1},"provider_reasoning":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("metrics":{"started_at":null,"first_token_at":null,"terminal_at":null,"duration_ms":null,)"
                        R"("usage":{"input_tokens":null,"output_tokens":null,"cached_input_tokens":null,)"
                        R"("cache_creation_input_tokens":0,"reasoning_tokens":null},"usage_complete":false})"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("captured_at":null})"));
    EXPECT_EQ(text.find("provider_logprobs"), std::string::npos);
    c.logprobs->logprobs.logprobs_injected = true;
    EXPECT_TRUE(written(c).ends_with(
        R"("captured_at":null,"provider_logprobs":{"logprobs_injected":true,"truncated":false,"content":[],"refusal":[],"nul_replaced":false}})"));
}

TEST(CaptureRecord, TheValueFormIsTheWrittenRecord) {
    // The split builds the record as a value: it must be the text the writer writes, member for
    // member, whatever the capture holds.
    PendingCapture full = sample();
    full.request.model_id = "m";
    full.response = records::SseResponse{200, {json::Value(json::Object{{"a", 1}}), json::Value("[DONE]")}, true,
                                         false, std::string("src")};
    full.transport = *json::parse_json_value(R"({"wire_request":{"body":[1.5,-2]},"headers":[["a","b"]]})");
    // The s suffix keeps what follows the NUL; from a plain literal the string would end at thin.
    // The value form has to make the same replacement as the writer.
    full.provider_reasoning = "thin\0king"s;
    full.provider_tool_calls_json = "[]";
    full.deployment_id = "dep";
    records::CaptureMetrics m;
    m.started_at = 1.25;
    m.duration_ms = 3.0;
    m.usage = events::TokenUsage{};
    m.usage->input_tokens = 7;
    // This count and billed_units are left out of the usage text in the test above, where they are
    // unset; held here, they must be added by both ways of building the record.
    m.usage->cache_creation_1h_input_tokens = 0;
    m.usage->billed_units = records::BilledUnit{"image", "hd", 1500};
    full.metrics = m;
    full.gemini_thought_parts.push_back(std::make_shared<const json::Value>(json::Value(json::Object{{"k\0"s, 1}})));
    full.logprobs.emplace();
    full.logprobs->logprobs.logprobs_injected = true;
    full.logprobs->logprobs.content.push_back(
        records::TokenLogprob{"t", -0.5, std::vector<std::uint8_t>{116}, {records::TopLogprob{"u", -1.0, {}}}});
    PendingCapture json_body = sample();
    json_body.response = records::JsonResponse{500, *json::parse_json_value(R"({"error":{"n":null}})"), {}};
    json_body.captured_at = std::numeric_limits<double>::infinity();
    json_body.logprobs.emplace();  // not injected
    PendingCapture empty = sample();
    for (PendingCapture* c : {&full, &json_body, &empty}) {
        const std::optional<json::Value> value = capture_record_value(*c);
        ASSERT_TRUE(value);
        EXPECT_EQ(json::serialize_json_value(*value), written(*c));
    }
    PendingCapture spilled = sample();
    spilled.response = records::SpilledResponse{};
    EXPECT_FALSE(capture_record_value(spilled)) << "a spilled response has no inline form";
}

TEST(CaptureRecord, ReferenceFormHasNoContext) {
    PendingCapture c = sample();
    // The reference form is marked by schema_version 2, and its request ends at model_id.
    const std::string text = written(c, true);
    EXPECT_TRUE(text.starts_with(
        R"({"schema_version":2,"request":{"request_id":"r1","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},"protocol":"messages","model_id":null},"response":null,)"));
}

TEST(CaptureRecord, NulInReasoningIsReplacedAndItsSourceKept) {
    PendingCapture c = sample();
    c.provider_reasoning = "a\0b"s;
    // The supplied source is discarded because a NUL has to be replaced: the source is then made
    // from the reasoning itself, as its JSON literal, and escaped once more as a string inside the
    // record.
    c.provider_reasoning_source_json = "ignored";
    const std::string text = written(c);
    // EF BF BD is U+FFFD in UTF-8. The literal is broken before b, which would otherwise be read
    // as one more hex digit.
    EXPECT_NE(text.find("\"provider_reasoning\":\"a\xEF\xBF\xBD"
                        "b\",\"provider_reasoning_source_json\":\"\\\"a\\\\u0000b\\\"\""),
              std::string::npos)
        << text;
}

TEST(CaptureRecord, NulInAThoughtPartKeyCopiesEveryPart) {
    PendingCapture c = sample();
    c.gemini_thought_parts.push_back(std::make_shared<const json::Value>(json::Object{{"plain", "x"}}));
    c.gemini_thought_parts.push_back(std::make_shared<const json::Value>(json::Object{{"k\0"s, 1}}));
    const std::string text = written(c);
    // One such key is enough to copy the whole list: the source text holds the plain part too, so
    // both lists have the same two entries.
    EXPECT_NE(text.find("\"gemini_thought_parts\":[{\"plain\":\"x\"},{\"k\xEF\xBF\xBD\":1}],"
                        "\"gemini_thought_parts_source_json\":\"[{\\\"plain\\\":\\\"x\\\"},{\\\"k\\\\u0000\\\":1}]\""),
              std::string::npos)
        << text;
}

TEST(CaptureRecord, ARecordFitsItsLimitExactly) {
    const PendingCapture c = sample();
    const std::size_t size = written(c).size();
    RecordBuffer exact(size);
    EXPECT_TRUE(write_capture_record(c, exact, false));
    RecordBuffer short_by_one(size - 1);
    auto refused = write_capture_record(c, short_by_one, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "capture record exceeds storage budget");
}

TEST(CaptureRecord, ResponseSizeMatchesTheWrittenResponse) {
    const records::Response responses[] = {
        records::SseResponse{200, {json::Value("x\n"), json::Value(json::Object{{"a", -1}})}, true, false, "src"},
        records::SseResponse{404, {}, false, true, std::nullopt},
        records::JsonResponse{201, json::Value(json::Array{1.5, nullptr}), std::nullopt},
    };
    for (const records::Response& r : responses) {
        RecordBuffer out(1 << 16);
        ASSERT_TRUE(records::write_capture_response(&r, out));
        // Limits are compared with this computed size, so escapes, negative and fractional
        // numbers, nulls and a missing source must all be measured as they are written.
        EXPECT_EQ(serialized_response_size(r), out.size()) << out.view();
    }
}

// ---------------------------------------------------------------------------------------------
// Preparation on the delivery worker

RelayCapture stream_of(int frames, std::uint64_t limit) {
    RelayCapture relay;
    relay.event_stream = true;
    relay.status = 200;
    relay.prepared_limit = limit;
    for (int i = 0; i < frames; ++i) relay.raw += "data: {\"i\":" + std::to_string(i) + "}\n\n";
    return relay;
}

TEST(CaptureResponsePreparation, AnOversizedStreamHalvesItsFrames) {
    const std::uint64_t empty = serialized_response_size(records::SseResponse{200, {}, true, false, std::nullopt});
    struct Case {
        std::uint64_t limit;
        std::optional<std::size_t> frames;
        bool truncated;
    };
    // A decoded frame such as {"i":0} takes 7 bytes and a comma, so n of them add 8n - 1. With 44
    // bytes to spare, 10 frames (79) are halved to 5 (39). With 16 they go on to 2 (15), and with
    // none to 0. Below the size of the empty response there is nothing left to halve, and no
    // response.
    const Case cases[] = {
        {1 << 16, 10, false}, {empty + 5 * 8 + 4, 5, true},     {empty + 2 * 8, 2, true},
        {empty, 0, true},     {empty - 1, std::nullopt, false},
    };
    for (const Case& c : cases) {
        auto response = prepare_capture_response(stream_of(10, c.limit));
        ASSERT_EQ(response.has_value(), c.frames.has_value()) << c.limit;
        if (!response) continue;
        const auto& sse = std::get<records::SseResponse>(*response);
        EXPECT_EQ(sse.frames.size(), *c.frames) << c.limit;
        EXPECT_EQ(sse.truncated, c.truncated);
        EXPECT_LE(serialized_response_size(*response), c.limit);
    }
}

TEST(CaptureResponsePreparation, JsonBodyAtItsLimit) {
    const std::string raw = R"({"a": 18446744073709551616})";
    // The integer does not fit 64 bits, so the raw text is kept beside the parsed body, and both
    // count towards the limit.
    const auto at = serialized_response_size(records::JsonResponse{200, *json::parse_json_value(raw), raw});
    auto relay = [&](std::uint64_t limit, bool disconnected) {
        RelayCapture r;
        r.status = 200;
        r.raw = raw;
        r.prepared_limit = limit;
        r.client_disconnected = disconnected;
        return r;
    };
    auto kept = prepare_capture_response(relay(at, false));
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::get<records::JsonResponse>(*kept).source_json, raw);
    // A JSON body is not shortened as a stream is: one byte too many refuses it whole, and so does
    // a client that left, even when the size fits.
    EXPECT_FALSE(prepare_capture_response(relay(at - 1, false)));
    EXPECT_FALSE(prepare_capture_response(relay(at, true)));
}

TEST(CaptureResponsePreparation, TransportBodyKindsAndRedaction) {
    struct Case {
        std::string body;
        bool dropped_for_memory;
        std::string wire_after;
    };
    // A body that is not JSON becomes text with its invalid bytes replaced. The third keeps its
    // source as well, because its number loses digits once parsed.
    const Case cases[] = {
        {"", false, R"({"u":1,"body_kind":"empty","body":null})"},
        {"not json \xff", false, "{\"u\":1,\"body_kind\":\"text\",\"body\":\"not json \xEF\xBF\xBD\"}"},
        {R"({"n":18446744073709551616})", false,
         R"({"u":1,"body_source_json":"{\"n\":18446744073709551616}","body_kind":"json","body":{"n":1.8446744073709552e19}})"},
        {"", true, R"({"u":1,"truncated":true,"body_kind":"dropped","body":null})"},
    };
    for (const Case& c : cases) {
        RelayOutcome outcome;
        json::Object wire{{"u", 1}};
        // Both flags arrive inside the wire request. truncated stays in the record, while
        // body_dropped_for_memory is used up and shows only as the kind dropped; without it the
        // empty body would be called empty.
        if (c.dropped_for_memory) {
            wire.insert("truncated", true);
            wire.insert("body_dropped_for_memory", true);
        }
        outcome.metadata.wire_request = json::Value(std::move(wire));
        outcome.metadata.headers = {{"Cookie", "c=1"}, {"x-goog-api-key", "k"}, {"x-trace", "a\0b"s}};
        outcome.body = c.body;
        const std::string transport = json::serialize_json_value(build_relay_transport(std::move(outcome)));
        EXPECT_EQ(transport, R"({"wire_request":)" + c.wire_after +
                                 ","
                                 R"("headers":[["Cookie","[redacted]"],["x-goog-api-key","[redacted]"],["x-trace","a)"
                                 "\xEF\xBF\xBD"
                                 R"(b"]],"timing":null,"relay_completed":false,"client_disconnected":false})");
    }
}

TEST(CaptureResponsePreparation, CredentialsAreRedactedWhereverTheRecordKeepsThem) {
    struct Case {
        const char* url;
        const char* redacted;
    };
    // Only a query member whose name is exactly key loses its value. The name is compared after
    // percent decoding but with its case, so %6B%65%79 matches while Key and keys do not. An empty
    // value is replaced too, a bare key without = stays, and so does what stands before ? or after
    // #.
    const Case urls[] = {
        {"https://g/v1/m:stream?alt=sse&key=AIza-secret", "https://g/v1/m:stream?alt=sse&key=[redacted]"},
        {"https://g/m?key=a&x=1&key=b#key=c", "https://g/m?key=[redacted]&x=1&key=[redacted]#key=c"},
        {"/m?%6B%65%79=a&Key=b&keys=c&key", "/m?%6B%65%79=[redacted]&Key=b&keys=c&key"},
        {"/m?key=", "/m?key=[redacted]"},
        {"/key=a", "/key=a"},
        {"/m?", "/m?"},
    };
    for (const Case& c : urls) EXPECT_EQ(redact_url_key(c.url), c.redacted) << c.url;

    RelayOutcome outcome;
    // The wire request has its headers as an object and the metadata has them as pairs; both forms
    // are redacted, in either case of letters. x-api-key-id is kept, since a name must match
    // whole.
    outcome.metadata.wire_request = *json::parse_json_value(
        R"({"url":"https://g/m?alt=sse&key=k1","headers":{"X-Amz-Security-Token":"t","xi-api-key":"e","a":"b"}})");
    outcome.metadata.headers = {{"x-amz-security-token", "t"}, {"XI-API-KEY", "e"}, {"x-api-key-id", "kept"}};
    EXPECT_EQ(json::serialize_json_value(build_relay_transport(std::move(outcome))),
              R"({"wire_request":{"url":"https://g/m?alt=sse&key=[redacted]","headers":{"X-Amz-Security-Token":)"
              R"("[redacted]","xi-api-key":"[redacted]","a":"b"},"body_kind":"empty","body":null},"headers":)"
              R"([["x-amz-security-token","[redacted]"],["XI-API-KEY","[redacted]"],["x-api-key-id","kept"]],)"
              R"("timing":null,"relay_completed":false,"client_disconnected":false})");
}

TEST(CaptureResponsePreparation, AnOversizedWireRequestLosesItsBody) {
    // Without extra the wire request is exactly 3670016 bytes and keeps its body. With one byte
    // more the body is null and a truncated member is added.
    for (std::size_t extra : {0u, 1u}) {
        RelayOutcome outcome;
        outcome.metadata.wire_request = json::Value(json::Object{{"pad", ""}});
        outcome.body = R"("x")";
        // {"pad":"…","body_kind":"json","body":"x"} is 40 bytes plus the padding.
        outcome.metadata.wire_request->as_object().insert("pad", std::string(3'670'016 - 40 + extra, 'p'));
        const json::Value transport = build_relay_transport(std::move(outcome));
        const json::Value& wire = *transport.find("wire_request");
        EXPECT_EQ(wire.find("body")->is_null(), extra == 1);
        EXPECT_EQ(wire.find("truncated") != nullptr, extra == 1);
    }
}

TEST(CaptureResponsePreparation, WireRequestsThatAreNotObjectsStayAsTheyAre) {
    RelayOutcome outcome;
    outcome.metadata.wire_request = json::Value(json::Array{1});
    outcome.body = "{}";
    // find() points into the temporary transport, which lives until the end of this statement, so
    // the result must be used within it.
    EXPECT_EQ(json::serialize_json_value(*build_relay_transport(std::move(outcome)).find("wire_request")), "[1]");
    EXPECT_TRUE(build_relay_transport(RelayOutcome{}).find("wire_request")->is_null());
}

TEST(CaptureSseDecoding, DataLinesEventsAndRawTexts) {
    // The comment line is skipped, both line endings work, two data lines join with a line feed,
    // and extra blank lines give no event. The last event lacks its closing blank line and is not
    // reported.
    const DecodedEvents d = decode_capture_sse_events(
        ": comment\r\ndata:{\"a\":1}\r\n\r\nevent: x\ndata: line1\ndata: line2\n\n"
        "data: {\"n\":18446744073709551616}\n\n\n\ndata: pending-without-blank\n");
    ASSERT_EQ(d.events.size(), 3u);
    EXPECT_EQ(json::serialize_json_value(d.events[0]), R"({"a":1})");
    EXPECT_EQ(d.events[1].as_string(), "line1\nline2");
    ASSERT_EQ(d.raw.size(), 1u);
    EXPECT_EQ(d.raw[0].first, 2u);
    // The raw text of event 2 is put back in place of its parsed value; printed from that value,
    // the number would come out as 1.8446744073709552e19.
    EXPECT_EQ(build_capture_events_json(d.events, d.raw), R"([{"a":1},"line1\nline2",{"n":18446744073709551616}])");
}

TEST(CaptureSseDecoding, ProviderBytesNestedPastTheDepthBoundStayText) {
    // Deep nesting from a provider must not recurse without bound, here or in any later measure.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const DecodedEvents d = decode_capture_sse_events("data: " + deep + "\n\ndata: [[1]]\n\n");
    ASSERT_EQ(d.events.size(), 2u);
    EXPECT_EQ(d.events[0].as_string(), deep);
    EXPECT_EQ(json::serialize_json_value(d.events[1]), "[[1]]");
    RelayCapture relay;
    relay.raw = deep;
    relay.status = 200;
    relay.prepared_limit = 1 << 20;
    // At 200000 bytes the text is well within the limit, so its nesting is what refuses it: an
    // event can fall back to text, but a JSON response needs a parsed body.
    EXPECT_FALSE(prepare_capture_response(std::move(relay)));
}

}  // namespace
}  // namespace cvn::capture
