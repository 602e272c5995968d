/*
 * Checks the two ways of reading a ResponsesEnvelope: straight from JSON text, and from a
 * json::Value parsed beforehand. Accepted input goes through both readers, and the two records
 * must be equal. Refused input is tested per reader, because the text reader adds a line and
 * column to its messages and also meets syntax errors, repeated keys and the nesting limit. The
 * array form follows a fixed order of eleven fields and may stop early, leaving defaults for the
 * rest.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/responses_options.hpp"

namespace cvn::records {
namespace {

json::Value parse(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// Comparing serialized text also pins member order and number form, so 1 and 1.0 count as
// different.
std::string text_of(const json::Value& v) { return json::serialize_json_value(v); }

void expect_all_defaults(const ResponsesEnvelope& e) {
    EXPECT_TRUE(e.metadata.is_null());
    EXPECT_TRUE(e.parallel_tool_calls);
    EXPECT_TRUE(e.temperature.is_null());
    EXPECT_TRUE(e.top_p.is_null());
    EXPECT_EQ(text_of(e.reasoning), R"({"effort":null,"summary":null})");
    EXPECT_TRUE(e.ignored_parameters.empty());
    EXPECT_EQ(text_of(e.tool_choice), R"("auto")");
    EXPECT_EQ(text_of(e.tools), "[]");
    EXPECT_TRUE(e.max_output_tokens.is_null());
    EXPECT_TRUE(e.previous_response_id.is_null());
    EXPECT_FALSE(e.include_encrypted_reasoning);
    // These three flags have no place among the eleven JSON elements; a twelfth array element is
    // refused in the error tests below.
    EXPECT_FALSE(e.route_reasoning_exposed || e.reasoning_visible || e.reasoning_hidden);
}

TEST(ResponsesEnvelope, EmptyObjectAndArrayAreTheDefaultEnvelope) {
    expect_all_defaults(ResponsesEnvelope{});
    for (std::string_view text : {"{}", "[]", " \n{ }\t"}) {
        auto t = read_responses_envelope(text);
        ASSERT_TRUE(t) << t.error().display();
        expect_all_defaults(*t);
        auto v = read_responses_envelope_value(parse(text));
        ASSERT_TRUE(v) << v.error().display();
        expect_all_defaults(*v);
    }
}

TEST(ResponsesEnvelope, TextAndValueFormsGiveTheSameRecord) {
    struct Case {
        std::string_view text;
        std::string_view check;  // a few members, as compact JSON
    };
    // Leaves out top_p, previous_response_id and the three reasoning flags. In the last case
    // "resp_1" is therefore covered by the comparison of the two records, not by the check text.
    auto summary = [](const ResponsesEnvelope& e) {
        std::string s = text_of(e.metadata) + "|" + (e.parallel_tool_calls ? "true" : "false") + "|" +
                        text_of(e.temperature) + "|" + text_of(e.reasoning) + "|" + text_of(e.tool_choice) + "|" +
                        text_of(e.tools) + "|" + text_of(e.max_output_tokens) + "|" +
                        (e.include_encrypted_reasoning ? "true" : "false");
        for (const std::string& p : e.ignored_parameters) s += "|" + p;
        return s;
    };
    // An explicit null replaces a default in the free-form fields: "tools":null gives null, while
    // leaving tools out gives []. Keys match by exact case, so "Tools" is ignored like "model".
    // Values are kept as sent, including a max_output_tokens of -1.
    const Case cases[] = {
        {R"([{"b":1,"a":2},false])", R"({"b":1,"a":2}|false|null|{"effort":null,"summary":null}|"auto"|[]|null|false)"},
        {R"({"tools":null,"tool_choice":{"type":"function","name":"f"},"reasoning":null})",
         R"(null|true|null|null|{"type":"function","name":"f"}|null|null|false)"},
        {R"({"temperature":1,"max_output_tokens":-1,"metadata":1.0,"include_encrypted_reasoning":true,)"
         R"("ignored_parameters":["seed","user"],"Tools":[1],"model":"m","deep":{"x":[[{}]]}})",
         R"(1.0|true|1|{"effort":null,"summary":null}|"auto"|[]|-1|true|seed|user)"},
        {R"([null,true,0.5,null,{"effort":"high"},["x"],"none",[{"type":"web_search"}],10,"resp_1",true])",
         R"(null|true|0.5|{"effort":"high"}|"none"|[{"type":"web_search"}]|10|true|x)"},
    };
    for (const Case& c : cases) {
        auto t = read_responses_envelope(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().display();
        auto v = read_responses_envelope_value(parse(c.text));
        ASSERT_TRUE(v) << c.text << ": " << v.error().display();
        EXPECT_EQ(summary(*t), c.check) << c.text;
        EXPECT_EQ(*t, *v) << c.text;
    }
}

TEST(ResponsesEnvelope, TextFormErrorsCarryPositions) {
    // The prefix is 12 characters and the object is the first level, so the 127th bracket, at
    // column 139, opens level 128 and is refused.
    std::string deep = R"({"metadata":)" + std::string(127, '[') + std::string(127, ']') + "}";
    struct Case {
        std::string text;
        std::string_view error;
    };
    // For a wrong type the column is that of the value's last character: null in the
    // parallel_tool_calls case fills columns 24 to 27. A repeated key is reported at its closing
    // quote, before its value is read. With twelve array elements, column 56 is where the twelfth
    // starts.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"null", "invalid type: null, expected struct ResponsesEnvelope at line 1 column 4"},
        {R"("x")", R"(invalid type: string "x", expected struct ResponsesEnvelope at line 1 column 3)"},
        {"5", "invalid type: integer `5`, expected struct ResponsesEnvelope at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[null,true,null,null,null,[],null,null,null,null,false,null]", "trailing characters at line 1 column 56"},
        {R"({"parallel_tool_calls":null})", "invalid type: null, expected a boolean at line 1 column 27"},
        {R"({"include_encrypted_reasoning":"true"})",
         R"(invalid type: string "true", expected a boolean at line 1 column 37)"},
        {R"({"ignored_parameters":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 28"},
        {R"({"ignored_parameters":null})", "invalid type: null, expected a sequence at line 1 column 26"},
        {R"({"tools":[],"tools":[]})", "duplicate field `tools` at line 1 column 19"},
        {"{\"tools\":[],\n\"metadata\":1,\n\"tools\":2}", "duplicate field `tools` at line 3 column 7"},
        {deep, "recursion limit exceeded at line 1 column 139"},
    };
    for (const Case& c : cases) {
        auto r = read_responses_envelope(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
    // 126 nested arrays inside the envelope object make 127 levels: accepted.
    std::string ok = R"({"metadata":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(read_responses_envelope(ok));
}

TEST(ResponsesEnvelope, ValueFormErrors) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The messages match the text form but have no position. The twelve-element array differs in
    // wording too: here it is an invalid length, whereas the text reader calls it trailing
    // characters.
    const Case cases[] = {
        {R"({"parallel_tool_calls":null})", "invalid type: null, expected a boolean"},
        {R"({"ignored_parameters":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"ignored_parameters":null})", "invalid type: null, expected a sequence"},
        {"[null,null]", "invalid type: null, expected a boolean"},
        {"[null,true,null,null,null,[],null,null,null,null,false,null]",
         "invalid length 12, expected fewer elements in array"},
        {R"("x")", R"(invalid type: string "x", expected struct ResponsesEnvelope)"},
        {"3", "invalid type: integer `3`, expected struct ResponsesEnvelope"},
        {"true", "invalid type: boolean `true`, expected struct ResponsesEnvelope"},
        {"null", "invalid type: null, expected struct ResponsesEnvelope"},
    };
    for (const Case& c : cases) {
        // parse runs first, so a case in this table has to be well-formed JSON.
        auto r = read_responses_envelope_value(parse(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace cvn::records
