// The readers of wrapped and dialect-specific provider error shapes.
#include "rejection_shapes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "stream_errors.hpp"

namespace {

using namespace cvn::rejection_shapes;
using D = cvn::events::ProviderDialect;

// A body that does not parse is recorded as a test failure but does not stop the test: the caller
// goes on with a default Value, so the remaining rows of a table still run.
cvn::json::Value parse(std::string_view body) {
    auto v = cvn::stream_errors::parse_error_body_json(body);
    EXPECT_TRUE(v.has_value()) << body;
    return v ? std::move(*v) : cvn::json::Value();
}

// The two readers take different inputs: the message comes from the parsed value, the code from
// the raw body text, which the reader parses itself.
TEST(RejectionShapes, MessageAndCodeByDialect) {
    struct Case {
        D dialect;
        std::string body;
        std::optional<std::string> message;
        std::optional<std::string> code;
    };
    // Anthropic falls back from code to type when code is absent or null, but a code of false
    // blocks the fallback. Gemini prefers status over the number: RESOURCE_EXHAUSTED wins over
    // 429, 429 is used when status is absent, and a null status gives no code at all. A code
    // holding a space or running to 65 characters is refused.
    const Case cases[] = {
        {D::openai_responses, R"({"error":{"message":"m","code":"c"}})", "m", "c"},
        {D::openai_compatible, R"({"detail":"Not Found"})", "Not Found", std::nullopt},
        {D::anthropic_messages, R"({"error":{"type":"overloaded_error","message":"m"}})", "m", "overloaded_error"},
        {D::anthropic_messages, R"({"error":{"code":null,"type":"t"}})", std::nullopt, "t"},
        {D::anthropic_messages, R"({"error":{"code":false,"type":"t"}})", std::nullopt, std::nullopt},
        {D::anthropic_messages, R"({"error":"flat","message":"m"})", std::nullopt, std::nullopt},
        {D::gemini_generate_content, R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","message":"m"}})", "m",
         "RESOURCE_EXHAUSTED"},
        {D::gemini_generate_content, R"({"error":{"code":429}})", std::nullopt, "429"},
        {D::gemini_generate_content, R"({"error":{"status":"has space"}})", std::nullopt, std::nullopt},
        {D::gemini_generate_content, R"({"error":{"status":null,"code":429}})", std::nullopt, std::nullopt},
        {D::openai_responses, std::string(R"({"error":{"code":")") + std::string(65, 'a') + R"("}})", std::nullopt,
         std::nullopt},
        {D::bedrock_converse_stream, R"({"message":"m","code":"c"})", "m", std::nullopt},
        {D::typesafe_halvorn, R"({"error":{"message":"m","code":"c"}})", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto value = parse(c.body);
        auto message = extract_error_message(c.dialect, value);
        // Copies the message into a std::string so that both sides of the comparison have the same
        // optional type, whatever string type the reader returns.
        EXPECT_EQ(message ? std::optional<std::string>(*message) : std::nullopt, c.message) << c.body;
        EXPECT_EQ(read_provider_error_code(c.dialect, c.body), c.code) << c.body;
    }
    // Text that is not JSON gives no code instead of an error, so callers can pass a body without
    // checking it first.
    EXPECT_EQ(read_provider_error_code(D::openai_responses, "not json"), std::nullopt);
}

// Generic codes match as whole words without regard to case, and the empty code counts as generic.
// A shared prefix is not enough: invalid_request_value stays specific, and so does 4o0, whose
// middle character is a letter.
TEST(RejectionShapes, GenericCodesAndModelNotFound) {
    for (const char* generic : {"400", "Invalid_Request", "", "error", "BAD_REQUEST", "invalid_request_error"}) {
        EXPECT_TRUE(is_generic_error_code(generic)) << generic;
    }
    for (const char* specific : {"invalid_request_value", "rate_limit_exceeded", "4o0"}) {
        EXPECT_FALSE(is_generic_error_code(specific)) << specific;
    }
    // The comparison ignores case but depends on the dialect: the same code that counts for the
    // compatible dialect is refused for Anthropic, and a bare not_found is too vague to count.
    EXPECT_TRUE(is_model_not_found_code(D::openai_compatible, R"({"error":{"code":"MODEL_NOT_FOUND"}})"));
    EXPECT_FALSE(is_model_not_found_code(D::anthropic_messages, R"({"error":{"code":"model_not_found"}})"));
    EXPECT_FALSE(is_model_not_found_code(D::openai_responses, R"({"error":{"code":"not_found"}})"));
}

// A filtered completion arrives as a normal response body, so the reader looks inside the first
// choice instead of at an error object.
TEST(RejectionShapes, ContentFilterCompletion) {
    using R = std::optional<ContentFilterRejection>;
    struct Case {
        const char* body;
        R expected;
    };
    // The inner error code content_filter decides even when finish_reason is stop. With
    // finish_reason safety and another inner code, the result takes its code from finish_reason
    // and only its message from the inner error. A message is kept with its spaces, as in "
    // blocked ", but one made of blanks alone becomes no message. Empty choices or a choice that
    // is not an object give nothing.
    const Case cases[] = {
        {R"({"choices":[{"finish_reason":"content_filter"}]})", ContentFilterRejection{"content_filter", std::nullopt}},
        {R"({"choices":[{"finish_reason":"stop","content_filter_results":{"error":{"code":"content_filter","message":" blocked "}}}]})",
         ContentFilterRejection{"content_filter", " blocked "}},
        {R"({"choices":[{"finish_reason":"safety","content_filter_results":{"error":{"code":"other","message":"why"}}}]})",
         ContentFilterRejection{"safety", "why"}},
        {R"({"choices":[{"finish_reason":"safety","content_filter_results":{"error":{"code":"other","message":"  "}}}]})",
         ContentFilterRejection{"safety", std::nullopt}},
        {R"({"choices":[{"finish_reason":"stop"}]})", std::nullopt},
        {R"({"choices":[]})", std::nullopt},
        {R"({"choices":["x"]})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(read_content_filter_rejection(parse(c.body)), c.expected) << c.body;
}

// Some errors arrive as prose around the provider's own body. The decoder needs the opening
// phrase, then the raw: marker, and reads what follows the marker.
TEST(RejectionShapes, WrappedErrorResponses) {
    using W = std::optional<WrappedError>;
    struct Case {
        std::string text;
        W expected;
    };
    // The opening phrase may have leading spaces and any case, but RAW: in capitals is not
    // accepted as the marker. Code 0 is dropped while its message is kept, and " m " is trimmed to
    // "m". When the rest is not JSON, a quoted message pair inside it is still found, as in the
    // HTML row. A code without a message gives no result.
    const Case cases[] = {
        {R"(failed to decode error response: status 400 raw: {"error":{"code":"0","message":"bad key"}})",
         WrappedError{std::nullopt, "bad key"}},
        {R"(  FAILED TO DECODE ERROR RESPONSE: raw: {"error":{"code":"quota","message":" m "}})",
         WrappedError{"quota", "m"}},
        {R"(failed to decode error response: raw: <html> "message":"quota exceeded" </html>)",
         WrappedError{std::nullopt, "quota exceeded"}},
        {R"(failed to decode error response: raw: {"error":{"code":"only_code"}})", std::nullopt},
        {R"(failed to decode error response: no raw part)", std::nullopt},
        {R"(failed to decode error response: RAW: {"message":"m"})", std::nullopt},
        {R"(something else raw: {"message":"m"})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_wrapped_error_response(c.text), c.expected) << c.text;
}

// The metadata is consulted when the outer message is a generic phrase that says nothing about the
// cause. The more telling text then comes from metadata.raw, with the provider's name in front
// when that is usable.
TEST(RejectionShapes, GenericProviderErrorMetadata) {
    struct Case {
        const char* body;
        std::optional<std::string> expected;
    };
    // The generic phrase is recognised with trailing dots and in lower case. The raw field may be
    // JSON text, plain text or an object. JSON without a message gives nothing, so {"code":1} is
    // not shown as if it were prose. A provider name containing a slash is left out, but the
    // message itself survives.
    const Case cases[] = {
        {R"({"error":{"message":"Provider returned error.","metadata":{"raw":"{\"error\":{\"message\":\"Model is overloaded\"}}","provider_name":"Acme Cloud"}}})",
         "Acme Cloud: Model is overloaded"},
        {R"({"error":{"message":"Provider returned error","metadata":{"raw":"{\"error\":{\"message\":\"Model is overloaded\"}}","provider_name":"Acme/Cloud"}}})",
         "Model is overloaded"},
        {R"({"error":{"message":"provider error...","metadata":{"raw":" upstream timeout ","provider_name":"Acme Cloud"}}})",
         "Acme Cloud: upstream timeout"},
        {R"({"error":{"message":"Provider returned error","metadata":{"raw":{"message":"inline"}}}})", "inline"},
        {R"({"error":{"message":"Provider returned error","metadata":{"raw":"{\"code\":1}"}}})", std::nullopt},
        {R"({"error":{"message":"Provider returned error","metadata":{"raw":"   "}}})", std::nullopt},
        {R"({"error":{"message":"Provider returned error","metadata":{"raw":5}}})", std::nullopt},
        {R"({"error":{"message":"Something else","metadata":{"raw":"x"}}})", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto value = parse(c.body);
        // This reference points into value, so value has to stay alive until the metadata has been
        // read. Each row has an error object, which makes the unchecked dereference valid here.
        const auto& error = value.find("error")->as_object();
        const auto message = extract_error_message(D::openai_compatible, value);
        // Fatal on purpose, because the next line dereferences the message.
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(read_error_metadata(error, *message), c.expected) << c.body;
    }
}

// The marker may sit in the outer error or one level down in metadata.raw, and the search does not
// need the outer message to be a generic phrase: in one row it is just "x".
TEST(RejectionShapes, UnverifiableEncryptedContent) {
    struct Case {
        const char* body;
        bool expected;
    };
    // Either the code or the wording is enough, and leading spaces before the wording are ignored.
    // The wording needs both its start and its end: "The encrypted content was fine" shares the
    // opening words and is refused. Raw metadata is searched both as JSON text and as an object,
    // and unparsable text simply counts as no match.
    const Case cases[] = {
        {R"({"error":{"code":"invalid_encrypted_content"}})", true},
        {R"({"error":{"message":"  The encrypted content for item rs_1 could not be verified."}})", true},
        {R"({"error":{"message":"The encrypted content was fine"}})", false},
        {R"({"error":{"message":"Provider returned error","metadata":{"raw":"{\"error\":{\"code\":\"invalid_encrypted_content\"}}"}}})",
         true},
        {R"({"error":{"message":"x","metadata":{"raw":{"error":{"code":"invalid_encrypted_content"}}}}})", true},
        {R"({"error":{"message":"x","metadata":{"raw":"not json"}}})", false},
        {R"({"nothing":1})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(mentions_unverifiable_content(parse(c.body)), c.expected) << c.body;
}

// Each dialect names the offending field in its own place, so the dialect picks the rule, and a
// dialect without a rule gives nothing even when the body looks familiar.
TEST(RejectionShapes, RejectedArgumentByDialect) {
    struct Case {
        D dialect;
        const char* body;
        std::optional<std::string> expected;
    };
    // The OpenAI dialects use param first and, when it is null or absent, a quoted name after a
    // known phrase; "Something: 'x'" lacks such a phrase. Anthropic puts the name before the first
    // colon, with or without backticks. Gemini lists field violations, of which the first is
    // taken, but only from a detail of the BadRequest type; otherwise a starred line in the
    // message is read. A param such as "max tokens" is refused because it is not a path.
    const Case cases[] = {
        {D::openai_responses, R"({"error":{"param":"tools[2].function.parameters","message":"x"}})",
         "tools[2].function.parameters"},
        {D::openai_responses, R"({"error":{"message":"Unrecognized request argument supplied: 'foo_bar'."}})",
         "foo_bar"},
        {D::openai_compatible, R"({"error":{"param":null,"message":"Unknown parameter: 'input[0].foo'."}})",
         "input[0].foo"},
        {D::openai_responses, R"({"error":{"param":"max tokens"}})", std::nullopt},
        {D::openai_responses, R"({"error":{"message":"Something: 'x'"}})", std::nullopt},
        {D::anthropic_messages, R"({"error":{"message":"max_tokens: Field required"}})", "max_tokens"},
        {D::anthropic_messages, R"({"error":{"message":"`top_k`: Extra inputs are not permitted"}})", "top_k"},
        {D::anthropic_messages, R"({"error":{"message":"messages: text content blocks must be non-empty"}})",
         "messages"},
        {D::anthropic_messages, R"({"error":{"message":"no parameter here"}})", std::nullopt},
        {D::gemini_generate_content,
         R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.BadRequest","fieldViolations":[{"field":"generation_config.temperature"},{"field":"contents"}]}]}})",
         "generation_config.temperature"},
        {D::gemini_generate_content, R"({"error":{"message":"* generation_config.max_output_tokens: too big"}})",
         "generation_config.max_output_tokens"},
        {D::gemini_generate_content, R"({"error":{"details":[{"@type":"other","fieldViolations":[{"field":"x"}]}]}})",
         std::nullopt},
        {D::bedrock_converse_stream, R"({"message":"max_tokens: bad"})", std::nullopt},
        {D::typesafe_halvorn, R"({"error":{"param":"temperature"}})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(read_rejected_argument(c.dialect, c.body), c.expected) << c.body;
}

// A path is made of dotted names with optional numeric indexes. It cannot start with a digit, hold
// an empty segment or index, or contain spaces, quotes or non-ASCII bytes. These checks keep
// ordinary prose from being taken for a parameter name.
TEST(RejectionShapes, ParameterPathsAndBacktickedNames) {
    for (const char* ok : {"temperature", "messages[0].content", "tools[2].function.parameters",
                           "generation_config.max_output_tokens", "_x", "a[1][2].b-c"}) {
        EXPECT_TRUE(is_parameter_path(ok)) << ok;
    }
    for (const char* bad :
         {"0abc", "a..b", "a.", ".a", "a[]", "a[1", "max tokens", "a.[0]", "'a'", "caf\xc3\xa9", ""}) {
        EXPECT_FALSE(is_parameter_path(bad)) << bad;
    }
    // The length limit is inclusive: 128 characters pass and 129 do not.
    EXPECT_FALSE(is_parameter_path(std::string(129, 'a')));
    EXPECT_TRUE(is_parameter_path(std::string(128, 'a')));
    EXPECT_EQ(read_backticked_name("`a` rest"), "a");
    EXPECT_EQ(read_backticked_name("`open"), std::nullopt);
    // The backtick has to be the first character, so a quoted name later in a sentence is not
    // picked up.
    EXPECT_EQ(read_backticked_name("x `a`"), std::nullopt);
    // A blank message inside the error object ends the search; the top-level message is not used
    // in its place.
    EXPECT_EQ(read_error_message_text(parse(R"({"error":{"message":"  "},"message":"later"})")), std::nullopt);
    EXPECT_EQ(read_error_message_text(parse(R"({"detail":" d "})")), "d");
    EXPECT_EQ(read_error_message_text(parse(R"({"error":"e"})")), "e");
}

}  // namespace
