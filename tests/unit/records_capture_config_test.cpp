/*
 * Checks the strict readers for the capture configuration and the smaller records around it:
 * bindings, identity scopes, the protocol name and header pairs. Texts go in as objects or as
 * positional arrays, and the outcome is compared with a whole record or with the full error text,
 * line and column included. Two shared text fragments and config_with build most configuration
 * texts, so the expected columns depend on the exact length of those fragments. The last test
 * reads from a parsed value instead, where errors carry no position.
 */
#include "records/capture_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"

namespace cvn::records {
namespace {

// This fragment is 81 characters long, and columns in the refused texts count on it: `{` +
// fragment + `}` ends at column 83, where the first missing member is reported. Changing a digit
// count or a key here shifts those columns.
constexpr const char* kDelivery =
    R"("delivery":{"maximum_records":10,"maximum_bytes":1000,"maximum_record_bytes":100})";
// The numbers 1 to 5 differ from one another so that two members stored in each other's place
// would break the comparison.
constexpr const char* kRequired = R"("maximum_pending_records":1,"maximum_pending_bytes":2,"maximum_request_bytes":3,)"
                                  R"("maximum_response_bytes":4,"ttl_seconds":5,"settlement_required":true)";

// Puts `extra` behind the required members, with a comma only when there is something to add.
// Without it the text is 233 characters long; with it, `extra` starts at column 234. That is how
// the columns below come about: `"relay_metadata":null` has 21 characters and so ends at column
// 254.
std::string config_with(std::string_view extra) {
    std::string text = std::string("{") + kDelivery + "," + kRequired;
    if (!extra.empty()) text.append(",").append(extra);
    return text + "}";
}

// Returns a marker on success, so a text that is accepted by mistake shows up as a plain mismatch
// in the table and the error is not touched.
std::string error_of(const Result<Configuration>& r) { return r ? std::string("<read>") : r.error().display(); }

TEST(CaptureConfiguration, RequiredKeysOnly) {
    auto config = read_capture_configuration(config_with(""));
    ASSERT_TRUE(config) << config.error().display();
    // The switches and the spill are left at their defaults here, so the comparison also proves
    // that the reader does not alter members the text omits.
    Configuration expected;
    expected.delivery = {10, 1000, 100};
    expected.maximum_pending_records = 1;
    expected.maximum_pending_bytes = 2;
    expected.maximum_request_bytes = 3;
    expected.maximum_response_bytes = 4;
    expected.ttl_seconds = 5;
    expected.settlement_required = true;
    EXPECT_EQ(*config, expected);
}

TEST(CaptureConfiguration, SwitchesAndSpill) {
    // 18446744073709551615 is 2^64 - 1, the largest u64, and must survive without passing through
    // a double. A threshold of 0 is accepted as well.
    auto config = read_capture_configuration(
        config_with(R"("relay_metadata":true,"truncate_request":true,"asynchronous_delivery":true,)"
                    R"("capture_hidden_reasoning":true,"capture_logprobs":true,)"
                    R"("spill":{"directory":"/tmp/s","maximum_bytes":18446744073709551615,"maximum_queued_bytes":2,)"
                    R"("maximum_inflight_bytes":3,"part_threshold_bytes":0})"));
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_TRUE(config->relay_metadata && config->truncate_request && config->asynchronous_delivery &&
                config->capture_hidden_reasoning && config->capture_logprobs);
    EXPECT_EQ(config->spill, (SpillConfiguration{"/tmp/s", 18446744073709551615u, 2, 3, 0}));

    // A null spill equals an absent one. The switches are stricter: `"relay_metadata":null` is
    // refused further down.
    auto null_spill = read_capture_configuration(config_with(R"("spill":null)"));
    ASSERT_TRUE(null_spill);
    EXPECT_EQ(*null_spill, *read_capture_configuration(config_with("")));
}

TEST(CaptureConfiguration, ArrayForm) {
    const std::string delivery = "[10,1000,100]";
    // Position decides the member in the array form. The first seven elements are required, and
    // the six after them may be left out, which gives the same defaults as omitted keys.
    auto seven = read_capture_configuration("[" + delivery + ",1,2,3,4,5,false]");
    ASSERT_TRUE(seven) << seven.error().display();
    EXPECT_EQ(seven->delivery, (Limits{10, 1000, 100}));
    EXPECT_FALSE(seven->relay_metadata);
    EXPECT_EQ(seven->spill, std::nullopt);

    // All 13 elements. The five switches alternate between true and false, so a reader that slips
    // by one position gets them wrong. The spill is itself given as an array.
    auto all =
        read_capture_configuration("[" + delivery + R"(,1,2,3,4,5,false,true,false,true,false,true,["d",1,2,3,4]])");
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_TRUE(all->relay_metadata);
    EXPECT_FALSE(all->truncate_request);
    EXPECT_TRUE(all->capture_logprobs);
    EXPECT_EQ(all->spill, (SpillConfiguration{"d", 1, 2, 3, 4}));
}

TEST(CaptureConfiguration, RefusedTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Short names for rows that cannot use config_with, because they replace the delivery record
    // or stop before the required members are complete.
    const std::string d = kDelivery;
    const std::string r = kRequired;
    // A wrong scalar is reported at its last character, a missing member at the closing brace and
    // an unknown or repeated key at the end of that key. 18446744073709551616 is one past the u64
    // range, so it is read as floating point and refused by type. Six array elements are too few
    // and the message gives the full 13, although seven would do; a fourteenth counts as trailing
    // characters. A spill of the wrong type is reported under the name `struct Configuration`, the
    // same as the outer record.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"5", "invalid type: integer `5`, expected struct Configuration at line 1 column 1"},
        {"null", "invalid type: null, expected struct Configuration at line 1 column 4"},
        {"{}", "missing field `delivery` at line 1 column 2"},
        {"{" + d + "}", "missing field `maximum_pending_records` at line 1 column 83"},
        {config_with(R"("relay_metadata":null)"), "invalid type: null, expected a boolean at line 1 column 254"},
        {config_with(R"("relay_metadata":"true")"),
         "invalid type: string \"true\", expected a boolean at line 1 column 256"},
        {config_with(R"("relay_metadata":1)"), "invalid type: integer `1`, expected a boolean at line 1 column 251"},
        {config_with(R"("relay_metdata":false)"),
         "unknown field `relay_metdata`, expected one of `delivery`, `maximum_pending_records`, "
         "`maximum_pending_bytes`, `maximum_request_bytes`, `maximum_response_bytes`, `ttl_seconds`, "
         "`settlement_required`, `relay_metadata`, `truncate_request`, `asynchronous_delivery`, "
         "`capture_hidden_reasoning`, `capture_logprobs`, `spill` at line 1 column 248"},
        {config_with(R"("ttl_seconds":5)"), "duplicate field `ttl_seconds` at line 1 column 246"},
        {"{" + d +
             R"(,"maximum_pending_records":1,"maximum_pending_bytes":2,"maximum_request_bytes":3,)"
             R"("maximum_response_bytes":4,"ttl_seconds":1.5,"settlement_required":true})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 207"},
        {"{" + d + R"(,"maximum_pending_records":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 111"},
        {"{" + d + R"(,"maximum_pending_records":1e3})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 112"},
        {"{" + d + R"(,"maximum_pending_records":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 129"},
        {config_with("") + " {}", "trailing characters at line 1 column 235"},
        {"[[10,1000,100],1,2,3,4,5]",
         "invalid length 6, expected struct Configuration with 13 elements at line 1 column 25"},
        {R"([[10,1000,100],1,2,3,4,5,false,false,false,false,false,false,null,0])",
         "trailing characters at line 1 column 67"},
        // The nested records refuse what the whole configuration refuses.
        {"{\"delivery\":null," + r + "}", "invalid type: null, expected struct Limits at line 1 column 16"},
        {R"({"delivery":{"maximum_records":10,"maximum_bytes":1000},)" + r + "}",
         "missing field `maximum_record_bytes` at line 1 column 55"},
        {R"({"delivery":{"maximum_records":10,"maximum_bytes":1000,"maximum_record_bytes":100,"x":1},)" + r + "}",
         "unknown field `x`, expected one of `maximum_records`, `maximum_bytes`, `maximum_record_bytes` "
         "at line 1 column 85"},
        {"{\"delivery\":[10,1000]," + r + "}",
         "invalid length 2, expected struct Limits with 3 elements at line 1 column 21"},
        {config_with(
             R"("spill":{"directory":"d","maximum_bytes":1,"maximum_queued_bytes":2,"maximum_inflight_bytes":3})"),
         "missing field `part_threshold_bytes` at line 1 column 328"},
        {config_with(R"("spill":["d",1,2,3,4,5])"), "trailing characters at line 1 column 255"},
        {config_with(R"("spill":"d")"),
         "invalid type: string \"d\", expected struct Configuration at line 1 column 244"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(read_capture_configuration(c.text)), c.error) << c.text;
}

TEST(CaptureBindings, ReadsListsOfBindings) {
    auto empty = read_text("[]", read_bindings);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Object and array forms may be mixed at any depth: the first binding is an object with an
    // array as its scope, the second an array with an object as its scope. Both must end up in the
    // same member order.
    auto two = read_text(R"([{"alias":"a","policy":{"scope":["u","app"],"enabled":true,"maximum_experiences":1,)"
                         R"("maximum_storage_bytes":2,"maximum_experience_bytes":3,"retention_seconds":4}},)"
                         R"(["b",[{"user_id":"u2","application_id":"app2"},false,5,6,7,8]]])",
                         read_bindings);
    ASSERT_TRUE(two) << two.error().display();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0], (Binding{"a", Policy{Scope{"u", "app"}, true, 1, 2, 3, 4}}));
    EXPECT_EQ((*two)[1], (Binding{"b", Policy{Scope{"u2", "app2"}, false, 5, 6, 7, 8}}));
}

TEST(CaptureBindings, RefusedTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Opens a policy with a valid scope and leaves it unclosed, so that a row can go on with its
    // own members. It has 46 characters and follows 23 others, so `"enabled":null` with its 14
    // ends at column 83.
    const std::string policy_head = R"({"scope":{"user_id":"u","application_id":"a"},)";
    // A map where a list is expected is refused before its brace is consumed, hence column 0,
    // while `null` is reported after the token at column 4. Scopes in bindings refuse unknown keys
    // too, and `organization_id` counts as one here although read_identity_scope accepts it.
    const Case cases[] = {
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
        {R"({"alias":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([{"alias":"a"}])", "missing field `policy` at line 1 column 14"},
        {R"([["a"]])", "invalid length 1, expected struct Binding with 2 elements at line 1 column 6"},
        {R"([{"alias":"a","alias":"b"}])", "duplicate field `alias` at line 1 column 21"},
        {R"([{"alias":"a","policy":)" + policy_head +
             R"("enabled":true,"maximum_experiences":1,"maximum_storage_bytes":2,"maximum_experience_bytes":3}}])",
         "missing field `retention_seconds` at line 1 column 163"},
        {R"([{"alias":"a","policy":)" + policy_head + R"("enabled":null}}])",
         "invalid type: null, expected a boolean at line 1 column 83"},
        {R"([{"alias":"a","policy":{"scope":["u"]}}])",
         "invalid length 1, expected struct Scope with 2 elements at line 1 column 37"},
        {R"([{"alias":"a","policy":{"scope":{"user_id":"u","application_id":"a","organization_id":"o"}}}])",
         "unknown field `organization_id`, expected `user_id` or `application_id` at line 1 column 85"},
    };
    for (const Case& c : cases) {
        auto r = read_text(c.text, read_bindings);
        EXPECT_EQ(r ? std::string("<read>") : r.error().display(), c.error) << c.text;
    }
}

// This scope has three members and differs from the two-member one in bindings, yet its errors
// also call it `struct Scope`. Tell the two apart by the element count or the key list in the
// message.
TEST(CaptureRequestMembers, IdentityScope) {
    auto scope = read_text(R"({"organization_id":"o","identity_id":"i","application_id":"a"})", read_identity_scope);
    ASSERT_TRUE(scope);
    EXPECT_EQ(*scope, (IdentityScope{"o", "i", "a"}));
    auto array = read_text(R"(["o","i","a"])", read_identity_scope);
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, *scope);
    auto short_array = read_text(R"(["o","i"])", read_identity_scope);
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().display(),
              "invalid length 2, expected struct Scope with 3 elements at line 1 column 9");
    // The unknown key is reported as soon as it is met, so the missing `identity_id` and
    // `application_id` are not mentioned.
    auto unknown = read_text(R"({"organization_id":"o","user_id":"u"})", read_identity_scope);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message,
              "unknown field `user_id`, expected one of `organization_id`, `identity_id`, `application_id`");
}

TEST(CaptureRequestMembers, Protocol) {
    // A protocol is written as a bare name or as an object with that name as its single key and
    // null as its value. Whitespace makes no difference.
    for (const char* text : {R"("messages")", R"({"messages":null})", R"( { "messages" : null } )"}) {
        auto p = read_text(text, read_protocol);
        ASSERT_TRUE(p) << text;
        EXPECT_EQ(*p, Protocol::messages);
    }
    // The name is case-sensitive, the value may not be an empty object, and a second key is
    // refused even when the first is right.
    for (const char* text :
         {R"("Messages")", R"({"messages":{}})", R"({"messages":null,"responses":null})", "2", "null", "[]"}) {
        EXPECT_FALSE(read_text(text, read_protocol)) << text;
    }
}

TEST(CaptureRelayMetadata, HeaderPairs) {
    auto pairs = read_text(R"([["set-cookie","a=1"],["x-id","7"],["set-cookie","b=2"]])", read_string_pairs);
    ASSERT_TRUE(pairs);
    // Pairs keep their order and repeated names: both `set-cookie` entries survive, with another
    // header between them. A map keyed by name would lose this.
    EXPECT_EQ(*pairs, (StringPairs{{"set-cookie", "a=1"}, {"x-id", "7"}, {"set-cookie", "b=2"}}));
    auto empty = read_text("[]", read_string_pairs);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    struct Case {
        const char* text;
        const char* error;
    };
    // Too few elements are reported as a length at the closing bracket, column 6 for `[["a"]]`.
    // Too many are not counted: reading stops at the start of the third element, column 11. An
    // object is not taken as a pair even if it has one key and one value.
    const Case cases[] = {
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
        {R"([["a"]])", "invalid length 1, expected a tuple of size 2 at line 1 column 6"},
        {R"([["a","b","c"]])", "trailing characters at line 1 column 11"},
        {R"([{"a":"b"}])", "invalid type: map, expected a tuple of size 2 at line 1 column 1"},
        {R"([["a",1]])", "invalid type: integer `1`, expected a string at line 1 column 7"},
    };
    for (const Case& c : cases) {
        auto r = read_text(c.text, read_string_pairs);
        EXPECT_EQ(r ? std::string("<read>") : r.error().display(), c.error) << c.text;
    }
}

TEST(CaptureConfigurationRecords, ValueFormHasNoPosition) {
    // Four elements for a record of three. From a parsed value the whole length is known and is
    // reported, whereas the text form speaks of trailing characters. With no source text there is
    // no line or column, so display() adds nothing to the message.
    auto v = json::parse_json_value("[1,2,3,4]");
    ASSERT_TRUE(v);
    auto r = read_limits(Input::value(*v));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid length 4, expected fewer elements in array");
}

}  // namespace
}  // namespace cvn::records
