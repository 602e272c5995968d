/*
 * Checks the readers for web search admissions, tool search admissions and tool search rounds
 * against exact records and exact error messages. The two admissions are read from a parsed JSON
 * value through from_value, and the rounds from buffered content through from_buffered, so wording
 * such as that for an overlong array differs between them. Each record can be written as an object
 * or as an array in a fixed order. The accepted cases also settle which members may be left out
 * and what they then hold.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/hosted_tools.hpp"

namespace cvn::records {
namespace {

// A template with a deduced return type, because each reader returns a different Result. The
// parsed value stays alive until read has returned. The text must be well-formed JSON, since
// EXPECT_TRUE does not stop the function.
template <class F>
auto from_value(std::string_view text, F read) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v) << text;
    return read(Input::value(*v));
}

// Same contract as from_value, but over buffered content, where a repeated member still reaches
// the reader and can be refused as a duplicate.
template <class F>
auto from_buffered(std::string_view text, F read) {
    auto c = json::parse_buffered_content(text);
    EXPECT_TRUE(c) << text;
    return read(Input::buffered(*c));
}

struct ErrorCase {
    const char* json;
    const char* error;
};

TEST(WebSearchAdmissionRecord, Reads) {
    struct Case {
        const char* json;
        WebSearchAdmission expected;
    };
    // No member is required, so {} and [] both give the default record. The last case lists the
    // members in reverse order, uses the largest u32, and mixes an object and an array within one
    // results list.
    const Case cases[] = {
        {"{}", {}},
        {"[]", {}},
        {R"({"query": "q", "other": 1})", {"q", 0, {}, false}},
        {R"(["q", 2])", {"q", 2, {}, false}},
        {R"({"include_sources": true, "results": [{"url": "u", "title": "t", "x": 1}, ["u2", "t2"]],
             "requests": 4294967295, "query": "q"})",
         {"q", 4294967295u, {{"u", "t"}, {"u2", "t2"}}, true}},
    };
    for (const auto& c : cases) {
        auto r = from_value(c.json, read_web_search_admission);
        ASSERT_TRUE(r) << c.json << ": " << r.error().message;
        ASSERT_TRUE(*r) << c.json;
        EXPECT_EQ(**r, c.expected) << c.json;
    }
    auto none = from_value("null", read_web_search_admission);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(WebSearchAdmissionRecord, Refused) {
    // A member may be left out but not set to null. A source, unlike the admission around it,
    // needs both url and title, and one bad element fails the whole record, as the 5 after a good
    // source shows. Five elements are one more than the admission has members.
    const ErrorCase cases[] = {
        {R"({"query": null})", "invalid type: null, expected a string"},
        {R"({"results": null})", "invalid type: null, expected a sequence"},
        {R"({"requests": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"include_sources": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"(["q", 2, [], true, 0])", "invalid length 5, expected fewer elements in array"},
        {R"("q")", "invalid type: string \"q\", expected struct WebSearchAdmission"},
        {R"({"results": [{"url": "u"}]})", "missing field `title`"},
        {R"({"results": [{"title": "t"}]})", "missing field `url`"},
        {R"({"results": [["u"]]})", "invalid length 1, expected struct WebSearchSource with 2 elements"},
        {R"({"results": [["u", "t", "x"]]})", "invalid length 3, expected fewer elements in array"},
        {R"({"results": ["u"]})", "invalid type: string \"u\", expected struct WebSearchSource"},
        {R"({"results": [{"url": "u", "title": "t"}, 5]})",
         "invalid type: integer `5`, expected struct WebSearchSource"},
    };
    for (const auto& c : cases) {
        auto r = from_value(c.json, read_web_search_admission);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message, c.error) << c.json;
    }
}

TEST(ToolSearchAdmissionRecord, Reads) {
    struct Case {
        const char* json;
        ToolSearchAdmission expected;
    };
    // max_rounds becomes 3 when it is left out, yet an explicit 0 stays 0, so the default must not
    // be applied to a zero. tool_name has to be present but may be empty.
    const Case cases[] = {
        {R"({"tool_name": "search"})", {"search", 3, 0, ""}},
        {R"(["search"])", {"search", 3, 0, ""}},
        {R"({"tool_name": "search", "max_rounds": 0})", {"search", 0, 0, ""}},
        {R"(["search", 5, 2, "flat"])", {"search", 5, 2, "flat"}},
        {R"({"surface_shape": "s", "deferred": 1, "max_rounds": 7, "tool_name": "", "x": {}})", {"", 7, 1, "s"}},
    };
    for (const auto& c : cases) {
        auto r = from_value(c.json, read_tool_search_admission);
        ASSERT_TRUE(r) << c.json << ": " << r.error().message;
        ASSERT_TRUE(*r);
        EXPECT_EQ(**r, c.expected) << c.json;
    }
}

TEST(ToolSearchAdmissionRecord, Refused) {
    // With tool_name required, {} and [] both fail here, although they are complete web search
    // admissions. The object error names the member; the array error gives the length reached.
    const ErrorCase cases[] = {
        {"{}", "missing field `tool_name`"},
        {"[]", "invalid length 0, expected struct ToolSearchAdmission with 4 elements"},
        {R"(["s", 1, 2, "x", 5])", "invalid length 5, expected fewer elements in array"},
        {R"({"tool_name": "s", "max_rounds": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"tool_name": "s", "surface_shape": null})", "invalid type: null, expected a string"},
        {"true", "invalid type: boolean `true`, expected struct ToolSearchAdmission"},
    };
    for (const auto& c : cases) {
        auto r = from_value(c.json, read_tool_search_admission);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message, c.error) << c.json;
    }
}

TEST(ToolSearchRounds, Reads) {
    // The second round stops after its third element, so its remaining members take their
    // defaults. Its null query counts as absent.
    auto r = from_buffered(R"([{"call_id": "c1"},
        ["c2", null, "^get_"],
        {"call_id": "c3", "query": "weather", "matched": ["a", "b"], "declared_name": "tool_search_x",
         "matched_tools": [null, {"type": "function", "k": 1, "k": 2}], "ignored": [1, 1]}])",
                           read_buffered_tool_search_rounds);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    const ToolSearchRound bare{"c1", {}, {}, {}, {}, {}};
    EXPECT_EQ((*r)[0], bare);
    EXPECT_EQ((*r)[1].call_id, "c2");
    EXPECT_FALSE((*r)[1].query);
    EXPECT_EQ((*r)[1].pattern, "^get_");
    EXPECT_TRUE((*r)[1].matched.empty());
    EXPECT_EQ((*r)[2].query, "weather");
    EXPECT_EQ((*r)[2].matched, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((*r)[2].declared_name, "tool_search_x");
    ASSERT_EQ((*r)[2].matched_tools.size(), 2u);
    // A null entry is kept as an element, so the list has the same length as in the input.
    EXPECT_TRUE((*r)[2].matched_tools[0].is_null());
    // A repeated key inside a tool definition folds to its last value.
    EXPECT_EQ(json::serialize_json_value((*r)[2].matched_tools[1]), R"({"type":"function","k":2})");
}

TEST(ToolSearchRounds, Refused) {
    // A repeated call_id is an error because it belongs to the round itself; repeated keys are
    // folded only inside a tool definition. The seven-element round is refused with the expected
    // count of 6, a wording specific to buffered content.
    const ErrorCase cases[] = {
        {R"({"call_id": "c1"})", "invalid type: map, expected a sequence"},
        {R"([{"query": "x"}])", "missing field `call_id`"},
        {R"([[]])", "invalid length 0, expected struct ToolSearchRound with 6 elements"},
        {R"([["c", null, null, [], [], null, 7]])", "invalid length 7, expected 6 elements in sequence"},
        {R"([{"call_id": "c1", "matched": null}])", "invalid type: null, expected a sequence"},
        {R"([{"call_id": "c1", "matched": ["a", 1]}])", "invalid type: integer `1`, expected a string"},
        {R"([{"call_id": "c1", "matched_tools": {}}])", "invalid type: map, expected a sequence"},
        {R"([{"call_id": "c1", "call_id": "c1"}])", "duplicate field `call_id`"},
        {R"([{"call_id": "c1"}, "c2"])", "invalid type: string \"c2\", expected struct ToolSearchRound"},
    };
    for (const auto& c : cases) {
        auto r = from_buffered(c.json, read_buffered_tool_search_rounds);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message, c.error) << c.json;
    }
}

}  // namespace
}  // namespace cvn::records
