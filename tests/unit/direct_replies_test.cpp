// The images and embeddings reply checks: the first failing check names the fault, and what
// passes is rebuilt into the public body with the usage to settle.
#include <gtest/gtest.h>

#include <string>

#include "direct/embeddings.hpp"
#include "direct/images.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::direct {
namespace {

// A text that does not parse records a non-fatal failure and yields a default Value, so the caller
// still gets something to pass on and never dereferences an empty optional. The reply text is
// printed with the failure.
json::Value parsed(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// A bare member without braces, to be spliced in after a comma. Rows that carry it have valid
// usage, so the refusal they expect can only come from the data array.
constexpr std::string_view kUsage = R"("usage":{"input_tokens":10,"output_tokens":20})";

// Several rows break more than one rule, and the expected message shows which check runs first.
// With n = 1, {"data":[5,6]} has the wrong count, elements that are not objects and no usage, yet
// only the count is named. The usage rows show that token counts must be non-negative integers
// written without fraction or exponent: 10.0 and 1e3 are refused just as -1 and "2" are, with the
// message used for a missing member.
TEST(ImagesReply, RefusalsInCheckOrder) {
    struct Case {
        std::string reply;
        std::uint64_t count;
        std::string message;
    };
    const std::string usage(kUsage);
    const Case cases[] = {
        {R"([1])", 1, "images response is not an object"},
        {R"("x")", 1, "images response is not an object"},
        {R"({"data":{}})", 1, "images response omitted the data array"},
        // The count is checked before any element is looked at.
        {R"({"data":[5,6]})", 1, "images response count does not match the requested n"},
        {R"({"data":[5],)" + usage + "}", 1, "images response item is not an object"},
        {R"({"data":[{"url":5}],)" + usage + "}", 1, "images response item carried neither b64_json nor url"},
        {R"({"data":[{"revised_prompt":"p"}],)" + usage + "}", 1,
         "images response item carried neither b64_json nor url"},
        {R"({"data":[{"url":"u"}]})", 1, "images response omitted its token usage"},
        {R"({"data":[{"url":"u"}],"usage":[]})", 1, "images response omitted its token usage"},
        {R"({"data":[{"url":"u"}],"usage":{"input_tokens":10}})", 1, "images response omitted usage.output_tokens"},
        {R"({"data":[{"url":"u"}],"usage":{"input_tokens":-1,"output_tokens":2}})", 1,
         "images response omitted usage.input_tokens"},
        {R"({"data":[{"url":"u"}],"usage":{"input_tokens":10.0,"output_tokens":2}})", 1,
         "images response omitted usage.input_tokens"},
        {R"({"data":[{"url":"u"}],"usage":{"input_tokens":1e3,"output_tokens":2}})", 1,
         "images response omitted usage.input_tokens"},
        {R"({"data":[{"url":"u"}],"usage":{"input_tokens":1,"output_tokens":"2"}})", 1,
         "images response omitted usage.output_tokens"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        auto got = check_images_reply(parsed(c.reply), c.count);
        // Stops the test here when a reply is accepted, because the lines below read error(),
        // which exists only on a refusal.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().failure_class, records::FailureClass::malformed_response);
        EXPECT_EQ(got.error().safe_message, c.message);
        // A malformed reply lets the request move to another deployment but not be repeated on the
        // same one; the two flags are checked together because the routing depends on their
        // combination.
        EXPECT_TRUE(got.error().failover_eligible);
        EXPECT_FALSE(got.error().retryable_same_deployment);
    }
}

// Each body is compared as serialized text, so member order and number spelling count as well as
// content. A missing "created" becomes 0, while one of an unexpected type, such as "yesterday",
// passes through unchanged, and a null "background" is kept rather than dropped. With n = 0 an
// empty data array is a valid reply.
TEST(ImagesReply, PublicBodyKeepsOnlyWhatWasChecked) {
    struct Case {
        std::string reply;
        std::uint64_t count;
        std::string body;
    };
    const Case cases[] = {
        // Members in the public order whatever the reply's; unknown ones dropped; usage whole.
        {R"({"size":"1024x1024","extra":1,"quality":"high","data":[{"url":"u","b64_json":"Zg==","revised_prompt":"p","seed":3}],)"
         R"("output_format":"png","background":null,"created":7,"usage":{"input_tokens":10,"output_tokens":20,"details":{"n":[1]}}})",
         1,
         R"({"created":7,"data":[{"b64_json":"Zg==","url":"u","revised_prompt":"p"}],"background":null,"output_format":"png",)"
         R"("quality":"high","size":"1024x1024","usage":{"input_tokens":10,"output_tokens":20,"details":{"n":[1]}}})"},
        // A member of another type is skipped; an empty string still counts.
        {R"({"data":[{"url":5,"b64_json":""}],"created":"yesterday","usage":{"input_tokens":0,"output_tokens":0}})", 1,
         R"({"created":"yesterday","data":[{"b64_json":""}],"usage":{"input_tokens":0,"output_tokens":0}})"},
        {R"({"data":[],"usage":{"input_tokens":1,"output_tokens":2}})", 0,
         R"({"created":0,"data":[],"usage":{"input_tokens":1,"output_tokens":2}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        auto got = check_images_reply(parsed(c.reply), c.count);
        ASSERT_TRUE(got.has_value()) << got.error().safe_message;
        EXPECT_EQ(json::serialize_json_value(got->body), c.body);
    }
    // The table compares bodies only, so the token counts handed on for settlement are checked
    // here. A cached count the reply did not give stays unset instead of turning into 0.
    auto got = check_images_reply(parsed(R"({"data":[{"url":"u"}],"usage":{"input_tokens":10,"output_tokens":20}})"), 1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->usage.input_tokens, 10u);
    EXPECT_EQ(got->usage.output_tokens, 20u);
    EXPECT_FALSE(got->usage.cached_input_tokens.has_value());
}

// The total of 99 deliberately disagrees with the 12 prompt tokens: the accepted replies below
// must show 12 for both, which proves the total is rebuilt and not copied from the provider.
constexpr std::string_view kPromptUsage = R"("usage":{"prompt_tokens":12,"total_tokens":99})";

// The order proved here is object, data array, count, then the items with their indexes and
// vectors, and usage at the end. An index must be a non-negative integer below the input count and
// may occur once. In the row with index 1 followed by an element without one, the second element
// takes its position, 1, and collides with the first.
TEST(EmbeddingsReply, RefusalsInCheckOrder) {
    struct Case {
        std::string data;  // the "data" member's value, or a whole reply when it starts with '!'
        std::uint64_t count;
        std::string message;
        // Defaults to true so that most rows can leave it out. The two rows that set it to false
        // drop the usage: one also lacks a vector and must report that first, the other has no
        // other fault.
        bool with_usage = true;
    };
    const Case cases[] = {
        {"![]", 1, "embeddings response is not an object"},
        {"!7", 1, "embeddings response is not an object"},
        {"!{}", 1, "embeddings response omitted the data array"},
        {R"([1,{"embedding":[]},{"embedding":[]},{"embedding":[]}])", 3,
         "embeddings response count does not match the request input count"},
        {R"([{"embedding":[]},2])", 2, "embeddings response item is not an object"},
        {R"([{"index":-1,"embedding":[]}])", 1, "embeddings response index is not an integer"},
        {R"([{"index":1.5,"embedding":[]},{"embedding":[]}])", 2, "embeddings response index is not an integer"},
        {R"([{"index":"1","embedding":[]},{"embedding":[]}])", 2, "embeddings response index is not an integer"},
        {R"([{"index":0,"embedding":[]},{"index":0,"embedding":[]}])", 2,
         "embeddings response indexes are not unique input indexes"},
        {R"([{"index":2,"embedding":[]},{"embedding":[]}])", 2,
         "embeddings response indexes are not unique input indexes"},
        // The position of an element without an index is counted like the ones with one.
        {R"([{"index":1,"embedding":[]},{"embedding":[]}])", 2,
         "embeddings response indexes are not unique input indexes"},
        {R"([{"embedding":null}])", 1, "embeddings response item omitted its vector"},
        {R"([{"embedding":3}])", 1, "embeddings response item omitted its vector"},
        {R"([{"embedding":{}}])", 1, "embeddings response item omitted its vector"},
        {R"([{"index":0}])", 1, "embeddings response item omitted its vector"},
        // The usage is checked last.
        {R"([{"embedding":null}])", 1, "embeddings response item omitted its vector", false},
        {R"([{"embedding":[]}])", 1, "embeddings response omitted usage.prompt_tokens", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        // A leading '!' is cut off and the rest is sent as the whole reply, without usage.
        // Otherwise the data is wrapped in an object, and the comma goes in together with the
        // usage so that leaving it out still gives valid JSON.
        const std::string reply = c.data.starts_with('!')
                                      ? c.data.substr(1)
                                      : R"({"data":)" + c.data + (c.with_usage ? "," + std::string(kPromptUsage) : "") + "}";
        auto got = check_embeddings_reply(parsed(reply), c.count, "alias-1");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().failure_class, records::FailureClass::malformed_response);
        EXPECT_EQ(got.error().safe_message, c.message);
        EXPECT_TRUE(got.error().failover_eligible);
    }
    // The base64 string is an acceptable vector, so the usage is the only fault left. A count with
    // a fraction, a usage that is not an object and a null count all read as a missing
    // prompt_tokens. The loop variable is a std::string so that the literals can be joined with +.
    for (const std::string usage : {R"({"prompt_tokens":12.0})", "[]", R"({"prompt_tokens":null})"}) {
        SCOPED_TRACE(usage);
        auto got = check_embeddings_reply(parsed(R"({"data":[{"embedding":"AAA="}],"usage":)" + usage + "}"), 1, "a");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().safe_message, "embeddings response omitted usage.prompt_tokens");
    }
}

// Elements arriving with indexes 2, 0, 1 must leave as 0, 1, 2, each rebuilt with "object",
// "index" and "embedding" in that order, so the provider's "object":"x" is replaced. Vectors pass
// through as they came, whether array or string: 0.0 stays 0.0 and 1 stays 1.
TEST(EmbeddingsReply, VectorsLeaveInInputOrder) {
    struct Case {
        std::string data;
        std::uint64_t count;
        std::string public_data;
    };
    const Case cases[] = {
        {R"([{"index":2,"embedding":[0.2]},{"index":0,"embedding":[0.0],"object":"x"},{"index":1,"embedding":"AQ=="}])", 3,
         R"([{"object":"embedding","index":0,"embedding":[0.0]},{"object":"embedding","index":1,"embedding":"AQ=="},)"
         R"({"object":"embedding","index":2,"embedding":[0.2]}])"},
        {R"([{"embedding":[1]},{"embedding":""}])", 2,
         R"([{"object":"embedding","index":0,"embedding":[1]},{"object":"embedding","index":1,"embedding":""}])"},
        // Positions and given indexes mixed, all different.
        {R"([{"index":1,"embedding":[]},{"index":0,"embedding":[2]}])", 2,
         R"([{"object":"embedding","index":0,"embedding":[2]},{"object":"embedding","index":1,"embedding":[]}])"},
        {"[]", 0, "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        auto got = check_embeddings_reply(
            parsed(R"({"object":"list","model":"provider-model","data":)" + c.data + "," + std::string(kPromptUsage) + "}"),
            c.count, "alias-1");
        ASSERT_TRUE(got.has_value()) << got.error().safe_message;
        // The caller's alias replaces "provider-model", and the total comes out as 12 although the
        // reply said 99.
        EXPECT_EQ(json::serialize_json_value(got->body), R"({"object":"list","data":)" + c.public_data +
                                                             R"(,"model":"alias-1","usage":{"prompt_tokens":12,"total_tokens":12}})");
        EXPECT_EQ(got->usage.input_tokens, 12u);
        // Embeddings produce no output tokens, and settlement gets an explicit 0 instead of an
        // unset count.
        EXPECT_EQ(got->usage.output_tokens, 0u);
    }
}

}  // namespace
}  // namespace cvn::direct
