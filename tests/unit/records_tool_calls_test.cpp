/*
 * Converts inspected tool calls to a JSON array and checks it twice: on the value tree, where
 * strings keep their raw bytes, and as serialized text, where the escapes appear. Repeated call
 * ids and an empty list are covered too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.hpp"
#include "records/tool_calls.hpp"

namespace cvn::records {
namespace {

TEST(ToolCalls, OneObjectPerCallInInputOrder) {
    const std::vector<InspectedToolCall> calls = {
        {"c1", "lookup", R"({"q":"a \"b\"","n":1})"},
        {"c1", "lookup", ""},
        {"c\n2", "na\"me\x01", "caf\xc3\xa9 \\"},
    };
    // The first two calls share the id c1 and still give two objects, so ids are not used to merge
    // or drop calls.
    const json::Value v = make_json_tool_calls(calls);
    ASSERT_TRUE(v.is_array());
    ASSERT_EQ(v.as_array().size(), 3u);
    // Strings are carried unchanged; escaping happens only when rendered.
    EXPECT_EQ(v.as_array()[0].find("arguments")->as_string(), R"({"q":"a \"b\"","n":1})");
    EXPECT_EQ(v.as_array()[2].find("name")->as_string(), "na\"me\x01");
    EXPECT_EQ(json::serialize_json_value(v),
              R"([{"call_id":"c1","name":"lookup","arguments":"{\"q\":\"a \\\"b\\\"\",\"n\":1}"},)"
              R"({"call_id":"c1","name":"lookup","arguments":""},)"
              R"({"call_id":"c\n2","name":"na\"me\u0001","arguments":"café \\"}])");
}

TEST(ToolCalls, EmptyListIsAnEmptyArray) {
    const json::Value v = make_json_tool_calls({});
    ASSERT_TRUE(v.is_array());
    EXPECT_EQ(json::serialize_json_value(v), "[]");
    json::Object doc;
    doc.insert("tool_calls", v);
    EXPECT_EQ(json::serialize_json_value(json::Value(doc)), R"({"tool_calls":[]})");
}

}  // namespace
}  // namespace cvn::records
