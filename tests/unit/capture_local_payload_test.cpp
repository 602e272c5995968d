/*
 * Turns single captures into rows for the local store and checks when that yields none. capture()
 * builds a completed answer, a test changes one aspect of it, and write_local_capture_payload
 * picks the policy of the capture's scope and returns one of three alternatives: a row with its
 * JSON payload, nothing to store, or no row. The payload is compared as text, so the order of its
 * members is fixed too.
 */
#include "capture/local_payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::capture {
namespace {

// Returns a value, so it cannot use ASSERT: a text that does not parse marks the test failed and
// goes on as a null value.
json::Value parse(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

PendingCapture capture(std::string_view context, std::string_view body = R"({"id":"resp_1","status":"completed"})",
                       std::uint16_t status = 200) {
    PendingCapture c;
    c.request.request_id = "r";
    c.request.scope = {"o", "u", "a"};
    c.request.protocol = records::Protocol::responses;
    c.request.context = std::make_shared<json::Value>(parse(context));
    c.captured_at = 12.9;
    c.response = records::JsonResponse{status, parse(body), std::nullopt};
    return c;
}

// Both policies have the same user, so a match on the user alone would stop at the first; the
// captures of application a belong to the second.
const std::vector<records::Policy> kPolicies{
    {{"u", "b"}, true, 10, 1 << 20, 1 << 20, 60},
    {{"u", "a"}, true, 10, 1 << 20, 1 << 20, 60},
};

TEST(LocalCapturePayload, TheRowOfACompletedResponse) {
    const PendingCapture c =
        capture(R"({"schema_version":1,"request":{"previous_response_id":7,"metadata":{"conversation_id":"C"}}})");
    LocalPayload made = write_local_capture_payload(kPolicies, c, 1 << 20);
    ASSERT_TRUE(std::holds_alternative<LocalCaptureRow>(made));
    const LocalCaptureRow& row = std::get<LocalCaptureRow>(made);
    EXPECT_EQ(row.policy, kPolicies[1]);
    // The row keeps whole seconds, cut and not rounded: 12.9 becomes 12, while the payload below
    // still says 12.9.
    EXPECT_EQ(row.captured_at, 12u);
    EXPECT_EQ(row.response_id, "resp_1");
    // The id is a hash of user, application, request id and protocol, so writing one capture again
    // gives the same id. The organization and the response id take no part.
    const std::string id = "experience-" + encode::sha256_hex(R"(["u","a","r","responses"])");
    EXPECT_EQ(row.experience_id, id);
    EXPECT_EQ(row.payload,
              R"({"schema_version":1,"experience_id":")" + id +
                  R"(","response_id":"resp_1","episode_id":"C","parent_response_id":7,)"
                  R"("scope":{"user_id":"u","application_id":"a"},"protocol":"responses","captured_at":12.9,)"
                  R"("request":{"cvn_context":{"schema_version":1,"request":{"previous_response_id":7,)"
                  R"("metadata":{"conversation_id":"C"}}},"cvn_capture_output":{"response":{"kind":"json",)"
                  R"("status":200,"body":{"id":"resp_1","status":"completed"},"source_json":null},)"
                  R"("provider_reasoning":null,"provider_reasoning_source_json":null,"provider_tool_calls_json":null,)"
                  R"("metrics":null,"gemini_thought_parts":[],"gemini_thought_parts_source_json":null},)"
                  R"("previous_response_id":7},"response":{"id":"resp_1","status":"completed"},)"
                  R"("provenance":{"source_id":"r","model_id":null,"deployment_id":null}})");

    // The limit is the smaller of the policy's and the delivery's; the payload fits exactly.
    EXPECT_TRUE(std::holds_alternative<LocalCaptureRow>(write_local_capture_payload(kPolicies, c, row.payload.size())));
    EXPECT_TRUE(std::holds_alternative<NoRow>(write_local_capture_payload(kPolicies, c, row.payload.size() - 1)));
    std::vector<records::Policy> tight = kPolicies;
    tight[1].maximum_experience_bytes = row.payload.size() - 1;
    EXPECT_TRUE(std::holds_alternative<NoRow>(write_local_capture_payload(tight, c, 1 << 20)));
}

TEST(LocalCapturePayload, EpisodeFallsBackToTheSession) {
    struct Case {
        std::string context;
        std::string episode;  // JSON
    };
    // A conversation id counts only if it is a string that is neither blank nor, as at 513
    // characters, too long. The session id is then taken as it stands, even a single space; with
    // neither, episode_id is null.
    const Case cases[] = {
        {R"({"request":{"metadata":{"conversation_id":"C"}},"session_id":"S"})", R"("C")"},
        {R"({"request":{"metadata":{"conversation_id":")" + std::string(513, 'c') + R"("}},"session_id":"S"})",
         R"("S")"},
        {R"({"request":{"metadata":{"conversation_id":"  "}},"session_id":" "})", R"(" ")"},
        {R"({"request":{"metadata":{"conversation_id":1}}})", "null"},
        {R"({"request":[]})", "null"},
    };
    for (const Case& c : cases) {
        LocalPayload made = write_local_capture_payload(kPolicies, capture(c.context), 1 << 20);
        ASSERT_TRUE(std::holds_alternative<LocalCaptureRow>(made)) << c.context;
        const json::Value payload = parse(std::get<LocalCaptureRow>(made).payload);
        EXPECT_EQ(json::serialize_json_value(*payload.find("episode_id")), c.episode) << c.context;
        // The member is present even without a previous response; it then holds null.
        EXPECT_TRUE(payload.find("parent_response_id")->is_null());
    }
}

TEST(LocalCapturePayload, WhatIsNotStoredAndWhatFails) {
    struct Case {
        std::string name;
        PendingCapture capture;
        // Compared with index() of the variant, so these numbers depend on the order of its
        // alternatives.
        int outcome;  // 0 row, 1 nothing to store, 2 no row
    };
    PendingCapture unbound = capture("{}");
    unbound.request.scope.application_id = "z";
    PendingCapture absent = capture("{}");
    absent.response.reset();
    PendingCapture cut = capture("{}");
    cut.response = records::SseResponse{200, {parse(R"({"type":"response.completed","response":{"id":"x",)"
                                                    R"("status":"completed"}})")},
                                        false, true, std::nullopt};
    PendingCapture streamed = capture("{}");
    // Copied while cut is still whole, since cut is moved into the list below. Only
    // client_disconnected differs between the two, so it alone turns nothing to store into a row.
    streamed.response = cut.response;
    std::get<records::SseResponse>(*streamed.response).client_disconnected = false;
    PendingCapture negative = capture("{}");
    negative.captured_at = -3.0;
    std::vector<Case> cases;
    cases.push_back({"stored", capture("{}"), 0});
    cases.push_back({"no policy of the scope", std::move(unbound), 2});
    cases.push_back({"no response", std::move(absent), 1});
    cases.push_back({"status 429", capture("{}", R"({"id":"x","status":"completed"})", 429), 1});
    cases.push_back({"not completed", capture("{}", R"({"id":"x","status":"in_progress"})"), 1});
    // A completed response whose id is not a string gives no row, while one still in progress is
    // merely nothing to store.
    cases.push_back({"id not a string", capture("{}", R"({"id":1,"status":"completed"})"), 2});
    cases.push_back({"client left the stream", std::move(cut), 1});
    cases.push_back({"a whole stream", std::move(streamed), 0});
    cases.push_back({"negative time", std::move(negative), 0});
    for (const Case& c : cases) {
        LocalPayload made = write_local_capture_payload(kPolicies, c.capture, 1 << 20);
        EXPECT_EQ(static_cast<int>(made.index()), c.outcome) << c.name;
    }
    // Times outside the range of the result are clamped, because converting such a double to an
    // unsigned integer is undefined in C++.
    EXPECT_EQ(whole_capture_seconds(-3.0), 0u);
    EXPECT_EQ(whole_capture_seconds(1e30), UINT64_MAX);
}

}  // namespace
}  // namespace cvn::capture
