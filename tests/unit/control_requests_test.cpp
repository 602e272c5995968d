// The control-plane arguments a route writes: exact bytes, member order and escaping, and
// that every text is JSON the reader takes back unchanged.
#include "control_requests.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::control_requests {
namespace {

// A body a client may send: quotes, a backslash, a newline, a control byte, non-ASCII text.
constexpr std::string_view kBody = "{\"q\":\"a\\\\b\"}\n\x01\xc3\xa9";
constexpr std::string_view kBodyText = R"("{\"q\":\"a\\\\b\"}\n\u0001é")";

// The order here is the order in the expected texts. A member without a value is still written, as
// null; a request given no attribution at all has none of the four members.
const std::array<TextMember, 4> kAttribution = {{
    {"app_referer", std::nullopt},
    {"app_title", std::string("My \"App\"")},
    {"user_agent", std::string("ua/1")},
    {"originator", std::nullopt},
}};

// Passing no assistant text gives null in the output, which differs from an empty string. With
// calls = 2 the ids are call_0 and call_1; with 0 the list is written as an empty array, not left
// out.
encode::ReasoningSealRequest seal_input(std::optional<std::string> assistant, int calls) {
    encode::ReasoningSealRequest input;
    input.route_sha256 = "abc";
    input.content = "think \"hard\"";
    input.assistant_content = std::move(assistant);
    for (int i = 0; i < calls; ++i) {
        // The arguments are JSON text but travel as a string, so the writer must escape their
        // quotes rather than nest them as an object.
        input.tool_calls.push_back({"call_" + std::to_string(i), "lookup", R"({"q":1})"});
    }
    return input;
}

TEST(ControlRequests, WritersPinTheirExactText) {
    const RequestIdentity plain{"sk-1", "{}", std::nullopt, std::nullopt};
    const RequestIdentity keyed{"sk-\"1\"", kBody, "idem-1", "client-1"};
    // Three states of the claim are pinned by these requests. Without the claim flag,
    // claimed_guardrail_revision is absent; with the flag and a revision it is a string; with the
    // flag and no revision it is null. Absent and null must therefore not be merged.
    AdmitRequest admit_plain{plain, std::nullopt, std::nullopt};
    AdmitRequest admit_full{keyed, "10.0.0.1", "sess-1", true, "rev-3", kAttribution};
    AdmitRequest admit_claimed_without_revision{keyed, std::nullopt, std::nullopt, true, std::nullopt};
    // The messages form takes no idempotency key or client request id, and its "surface" member is
    // a constant from the writer, not an input.
    const MessagesAdmitRequest messages_plain{"sk-1", "{}", std::nullopt, std::nullopt, std::nullopt};
    const MessagesAdmitRequest messages_full{"sk-\"1\"", kBody, "b-1,b-2", "10.0.0.1", "sess-1", kAttribution};
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The texts are compared byte for byte, so a reordered member or an added space fails. The
    // route depth 18446744073709551615 is the largest 64-bit unsigned value; passing through a
    // double would round it up by one, so it also checks that numbers stay integers when written
    // and read.
    const Case cases[] = {
        {"authenticate", write_authenticate("sk-1"), R"({"raw_key":"sk-1"})"},
        {"authenticate escapes the key", write_authenticate("a\"b\\c\t"), R"({"raw_key":"a\"b\\c\t"})"},
        {"claim_scope, nothing optional", write_claim_scope(plain),
         R"({"raw_key":"sk-1","body":"{}","idempotency_key":null,"client_request_id":null})"},
        {"claim_scope, the body as one string", write_claim_scope(keyed),
         std::string(R"({"raw_key":"sk-\"1\"","body":)") + std::string(kBodyText) +
             R"(,"idempotency_key":"idem-1","client_request_id":"client-1"})"},
        {"admit, nothing optional", write_admit(admit_plain),
         R"({"raw_key":"sk-1","body":"{}","idempotency_key":null,"client_request_id":null,"client_ip":null,)"
         R"("capture_session_id":null})"},
        {"admit, claimed with attribution", write_admit(admit_full),
         std::string(R"({"raw_key":"sk-\"1\"","body":)") + std::string(kBodyText) +
             R"(,"idempotency_key":"idem-1","client_request_id":"client-1","client_ip":"10.0.0.1",)"
             R"("capture_session_id":"sess-1","claimed_guardrail_revision":"rev-3","app_referer":null,)"
             R"("app_title":"My \"App\"","user_agent":"ua/1","originator":null})"},
        {"admit, claimed without a revision", write_admit(admit_claimed_without_revision),
         std::string(R"({"raw_key":"sk-\"1\"","body":)") + std::string(kBodyText) +
             R"(,"idempotency_key":"idem-1","client_request_id":"client-1","client_ip":null,)"
             R"("capture_session_id":null,"claimed_guardrail_revision":null})"},
        {"messages admit, nothing optional", write_messages_admit(messages_plain),
         R"({"raw_key":"sk-1","body":"{}","surface":"messages","anthropic_beta":null,"client_ip":null,)"
         R"("capture_session_id":null})"},
        {"messages admit, beta and attribution", write_messages_admit(messages_full),
         std::string(R"({"raw_key":"sk-\"1\"","body":)") + std::string(kBodyText) +
             R"(,"surface":"messages","anthropic_beta":"b-1,b-2","client_ip":"10.0.0.1",)"
             R"("capture_session_id":"sess-1","app_referer":null,"app_title":"My \"App\"","user_agent":"ua/1",)"
             R"("originator":null})"},
        {"count_tokens, no beta", write_count_tokens("sk-1", "{}", std::nullopt),
         R"({"raw_key":"sk-1","body":"{}","anthropic_beta":null})"},
        {"count_tokens, the body as one string", write_count_tokens("sk-1", kBody, "b-1"),
         std::string(R"({"raw_key":"sk-1","body":)") + std::string(kBodyText) + R"(,"anthropic_beta":"b-1"})"},
        {"seal, no tool calls and no assistant text", write_seal_reasoning_content("req-1", 0, seal_input({}, 0)),
         R"({"request_id":"req-1","route_depth":0,"route_sha256":"abc","content":"think \"hard\"",)"
         R"("assistant_content":null,"tool_calls":[]})"},
        {"seal, two tool calls", write_seal_reasoning_content("req-2", 18446744073709551615u, seal_input("ok", 2)),
         R"({"request_id":"req-2","route_depth":18446744073709551615,"route_sha256":"abc",)"
         R"("content":"think \"hard\"","assistant_content":"ok","tool_calls":[)"
         R"({"call_id":"call_0","name":"lookup","raw_arguments":"{\"q\":1}"},)"
         R"({"call_id":"call_1","name":"lookup","raw_arguments":"{\"q\":1}"}]})"},
    };
    for (const Case& c : cases) {
        // Adds the case name to each failure in this pass, including the checks that print no name
        // themselves.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
        auto parsed = json::parse_json_value(c.text);
        // Dereferencing an empty optional is undefined, so a text that does not parse ends the
        // test, along with the cases after it.
        ASSERT_TRUE(parsed.has_value());
        // Writing the parsed value again must give the same text, which holds only if the reader
        // keeps member order, nulls and large integers.
        EXPECT_EQ(json::serialize_json_value(*parsed), c.text);
    }
}

// Compares the decoded value, where the test above compares only texts. The 16 bytes of kBody must
// come back with the control byte and both UTF-8 bytes intact.
TEST(ControlRequests, TheBodyReadsBackAsTheClientSentIt) {
    const std::string text = write_claim_scope({"k", kBody, "i", std::nullopt});
    auto parsed = json::parse_json_value(text);
    ASSERT_TRUE(parsed.has_value());
    const json::Value* body = parsed->find("body");
    // find() gives a pointer, so a missing member must stop the test before it is dereferenced.
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->as_string(), kBody);
}

}  // namespace
}  // namespace cvn::control_requests
