// Web-search citations: url occurrences and [N] markers, character positions, both shapes, and
// the buffered Chat body's annotations and usage counts.
#include "web_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::web_search {
namespace {

using records::WebSearchSource;

// Checks how citations are derived from answer text and written into a Chat response body. Text
// and a source list go through build_web_search_annotations, whose result is compared either as a
// compact string of title and positions or as serialized JSON in the flat and nested shapes. The
// last test runs whole bodies through apply_hosted_tools_to_chat_body, which edits the parsed
// value in place. Markers count sources from 1, so with this list [1] cites A and [3] cites C,
// while [2] names an entry without a url and yields nothing.
const std::vector<WebSearchSource> kSources = {
    {"https://a.example", "A"}, {"", "no url"}, {"https://c.example", "C"}};

// (source title, start, end) of each annotation, nested shape.
std::string cited(std::string_view text, const std::vector<WebSearchSource>& sources = kSources) {
    // Annotations are appended in the order returned, so a comparison also pins their order. An
    // empty result means no citation at all.
    std::string out;
    for (const json::Value& a : build_web_search_annotations(text, sources, false)) {
        // This member exists only in the nested shape, which is why the call above passes false;
        // the flat shape keeps these fields beside the type.
        const json::Value& c = *a.find("url_citation");
        out += "(" + c.find("title")->as_string() + " " + std::to_string(c.find("start_index")->as_u64()) + " " +
               std::to_string(c.find("end_index")->as_u64()) + ")";
    }
    return out;
}

TEST(WebSearch, CitationsFromUrlsAndMarkers) {
    struct Case {
        const char* text;
        const char* want;
    };
    // Positions count characters from 0 and the end is exclusive: in the third case the
    // 17-character url starts at 4 and ends at 21, leaving out the final full stop. Every number
    // in a list such as [1,,3] cites the span of the whole marker, and repeated numbers are not
    // merged.
    const Case cases[] = {
        {"", ""},
        {"plain text", ""},
        {"see https://a.example and https://a.example.", "(A 4 21)(A 26 43)"},
        {"x[1]", "(A 1 4)"},
        {"[0] [1000] [4] [2]", ""},  // out of range, beyond the list, or a source without url
        {"[0001] [03]", "(A 0 6)(C 7 11)"},  // leading zeros: still the number they read as
        {"[0000] [00001000] [99999999999999999999999]", ""},
        {"[ 3 ]", "(C 0 5)"},
        {"[1,,3]", "(A 0 6)(C 0 6)"},
        {"[1 2]", ""},
        {"[1, 1]", "(A 0 6)(A 0 6)"},
        {"[[1]]", "(A 1 4)"},
        {"\xF0\x9F\x98\x80[1]", "(A 1 4)"},  // a four-byte character counts once
        {"é[3]", "(C 1 4)"},
        {"[x] [1]", "(A 4 7)"},
        // An unclosed "[" ends the marker scan; urls are still found after it.
        {"[1] [ https://c.example", "(A 0 3)(C 6 23)"},
        {"[x [1]", "(A 3 6)"},
        // Equal starts keep url occurrences before marker references.
        {"https://a.example[1]", "(A 0 17)(A 17 20)"},
    };
    for (const Case& c : cases) EXPECT_EQ(cited(c.text), c.want) << c.text;
}

TEST(WebSearch, FlatAndNestedShapes) {
    const std::vector<WebSearchSource> one = {{"https://a.example", "A"}};
    EXPECT_EQ(json::serialize_json_value(json::Value(build_web_search_annotations("[1]", one, true))),
              R"([{"type":"url_citation","url":"https://a.example","title":"A","start_index":0,"end_index":3}])");
    EXPECT_EQ(json::serialize_json_value(json::Value(build_web_search_annotations("[1]", one, false))),
              R"([{"type":"url_citation","url_citation":{"url":"https://a.example","title":"A",)"
              R"("start_index":0,"end_index":3}}])");
}

TEST(WebSearch, ChatBodyGetsAnnotationsAndCounts) {
    records::WebSearchAdmission search;
    search.requests = 2;
    search.results = {{"https://a.example", "A"}};
    struct Case {
        const char* name;
        std::string body;
        bool with_search;
        std::uint32_t rounds;
        std::string want;
    };
    // In the first case the old annotations are replaced, and the second choice stays as it was
    // although its content holds a marker. A body without usage does not gain one, and without a
    // message the web search count is left out even though a search was passed.
    const Case cases[] = {
        {"annotated with both counts",
         R"({"choices":[{"message":{"content":"x [1]","annotations":[9]}},{"message":{"content":"[1]"}}],"usage":{"a":1}})",
         true, 3,
         R"({"choices":[{"message":{"content":"x [1]","annotations":[{"type":"url_citation","url_citation":)"
         R"({"url":"https://a.example","title":"A","start_index":2,"end_index":5}}]}},{"message":{"content":"[1]"}}],)"
         R"("usage":{"a":1,"server_tool_use_details":{"web_search_requests":2,"tool_search_requests":3}}})"},
        {"no content still gets an empty list", R"({"choices":[{"message":{"content":null}}]})", true, 0,
         R"({"choices":[{"message":{"content":null,"annotations":[]}}]})"},
        {"no message: only the tool-search count", R"({"choices":[{}],"usage":{}})", true, 1,
         R"({"choices":[{}],"usage":{"server_tool_use_details":{"tool_search_requests":1}}})"},
        {"no web search", R"({"choices":[{"message":{"content":"[1]"}}],"usage":{}})", false, 0,
         R"({"choices":[{"message":{"content":"[1]"}}],"usage":{}})"},
        {"not an object", R"([1])", true, 1, R"([1])"},
    };
    for (const Case& c : cases) {
        json::Value body = *json::parse_json_value(c.body);
        apply_hosted_tools_to_chat_body(body, c.with_search ? std::optional(search) : std::nullopt, c.rounds);
        // Comparing serialized text also fixes the order of members, so new fields must come after
        // the existing ones.
        EXPECT_EQ(json::serialize_json_value(body), c.want) << c.name;
    }
}

}  // namespace
}  // namespace cvn::web_search
