// An object read as text accepts what a parse accepts and writes back what a parse and a write
// give, for hand-picked texts and for random ones.
#include "json/text_object.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

using namespace cvn;

// Gives the expected side of the comparison. The parse result is dereferenced unchecked, so the
// text must be one that parses.
std::string through_tree(std::string_view text) { return json::serialize_json_value(*json::parse_json_value(text)); }

std::string through_text(std::string_view text) {
    std::string out;
    json::append_compact_json(text, out);
    return out;
}

// Spreads 100 members over the names k0 to k36, so a name returns 37 members later: k0 is given 0,
// 37 and then 74. Each of them ends in a comma, which is valid only because "last" follows.
std::string many_keys_with_repeats() {
    std::string text = "{";
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i % 37) + "\" : " + std::to_string(i) + ",";
    text += "\"last\":{\"x\":1,\"y\":2,\"x\":[3]}}";
    return text;
}

TEST(JsonCompactText, IsWhatAParseAndAWriteGive) {
    const std::string cases[] = {
        R"( { "a" : [ 1 , 2 ] , "b" : { } , "c" : [ ] } )",
        R"("\u0041\/\n\t\"\\ \u00e9 \ud83d\ude00 é")",
        R"([1E2, -0, -0.0, 1e15, 1e16, 0.1, 1.5e-7, 123456789012345678901234567890, -5, 18446744073709551615,
            18446744073709551616, -9223372036854775808, -9223372036854775809, 0.00001])",
        R"({"a":1,"b":{"x":1,"x":2},"a":[{"k":1,"k":{"k":3,"j":0,"k":4}}]})",
        R"({"a":1,"\u0061":2,"b":3})",
        R"([true, false, null, "", {}, [[]], {"":""}])",
        many_keys_with_repeats(),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(through_text(text), through_tree(text));
    }
}

// Random texts with repeated keys, escapes, whitespace and nesting.
class RandomJson {
public:
    // A fixed seed repeats the same texts from run to run. Another compiler may produce others,
    // since the operands of + that draw numbers have no set order.
    explicit RandomJson(unsigned seed) : rng_(seed) {}
    // Past depth 4 only the first four cases can be picked, all scalars, so the recursion ends: a
    // container at depth 4 can hold only scalars. Above that, two picks in seven give an array and
    // one gives an object.
    std::string value(int depth) {
        switch (depth > 4 ? pick(4) : pick(7)) {
            case 0: return pick(2) ? "true" : "null";
            case 1: return number();
            case 2: return string();
            case 3: return ws() + "false" + ws();
            case 4:
            case 5: {
                std::string out = "[" + ws();
                const int n = pick(4);
                for (int i = 0; i < n; ++i) out += (i ? "," : "") + ws() + value(depth + 1) + ws();
                return out + "]";
            }
            default: {
                std::string out = "{" + ws();
                const int n = pick(6);
                for (int i = 0; i < n; ++i) out += (i ? "," : "") + ws() + key() + ws() + ":" + value(depth + 1) + ws();
                return out + "}";
            }
        }
    }

private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    std::string ws() { return pick(3) == 0 ? " \n\t"[static_cast<std::size_t>(pick(3))] + std::string() : ""; }
    std::string key() {
        // Three of the six entries name the key a once decoded, so objects with several members
        // often repeat a key, sometimes in different spellings.
        static const char* keys[] = {"\"a\"", "\"b\"", "\"\\u0061\"", "\"c\\n\"", "\"\"", "\"a\""};
        return keys[pick(6)];
    }
    std::string number() {
        static const char* numbers[] = {"0", "-1", "2.50", "1e3", "-0", "7E-2", "99999999999999999999", "3.0"};
        return numbers[pick(8)];
    }
    std::string string() {
        static const char* strings[] = {"\"x\"", "\"\\\"q\\\"\"", "\"\\u00e9\"", "\"\xc3\xa9\"", "\"\\/\"", "\"\\u0000\""};
        return strings[pick(6)];
    }
    std::mt19937 rng_;
};

TEST(JsonCompactText, AgreesWithTheTreeOnRandomTexts) {
    RandomJson gen(20240611);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = gen.value(0);
        // Must come before through_tree, which dereferences its own parse of the same text.
        ASSERT_TRUE(json::parse_json_value(text)) << text;
        ASSERT_EQ(through_text(text), through_tree(text)) << text;
        // The generated text may be a scalar or an array, which TextObject cannot read, so it is
        // wrapped in an object. Using "m" twice also forces a repeated key at the top level.
        const std::string object = "{\"m\":" + text + ",\"m\":" + text + "}";
        auto read = json::TextObject::read(object);
        ASSERT_TRUE(read) << object;
        std::string written;
        read->write(written);
        ASSERT_EQ(written, through_tree(object));
    }
}

std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(JsonTextObject, AcceptsWhatAParseAccepts) {
    // The nesting limit is met from both sides: the outer object adds one level, so nested(126)
    // makes 127 levels and is accepted, while nested(127) makes 128 and is refused.
    const std::pair<std::string, bool> cases[] = {
        {R"({"a":1})", true},
        {R"(  {"a":[1,{"b":"\u00e9"}]}  )", true},
        {R"({"a":1,})", false},
        {R"({"a":1} x)", false},
        {R"({"a":"\ud800"})", false},  // a lone surrogate, in a member nobody reads
        {R"({"a":{"b":["\udc00"]}})", false},
        {R"({"\ud800":1})", false},
        {R"({"a":"\ud83d\ude00"})", true},
        {"{\"a\":\"\xff\"}", false},
        {R"({"a":1e999})", false},
        {"{\"a\":" + nested(126) + "}", true},
        {"{\"a\":" + nested(127) + "}", false},
        {"[1]", false},
        {"", false},
        {"\"{}\"", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        const auto parsed = json::parse_json_value(text);
        // Parsing alone is not enough to match: "[1]" is valid JSON, but it is no object.
        EXPECT_EQ(parsed && parsed->is_object(), ok);
        EXPECT_EQ(json::TextObject::read(text).has_value(), ok);
    }
}

// Removing, replacing and appending as json::Object does.
TEST(JsonTextObject, EditsAsAnObjectDoes) {
    const std::string text = R"({"type":"t","x":1,"stream":"s","type":"u","y":{"z":1,"z":2},"last":[1]})";
    auto kept = json::TextObject::read(text);
    ASSERT_TRUE(kept);
    json::Object tree = json::parse_json_value(text)->as_object();
    EXPECT_EQ(kept->size(), tree.size());
    EXPECT_EQ(kept->value(kept->find("type")), R"("u")");
    // Removal moves the last member into the hole, so the keys go from type, x, stream, y, last to
    // last, x, stream, y. Replacing "stream" then keeps its place and "added" goes to the end.
    kept->remove(kept->find("type"));
    tree.remove("type");
    // The new value is given as JSON text, so these four letters are the literal true and match
    // Value(true) in the tree.
    kept->set("stream", "true");
    tree.insert("stream", json::Value(true));
    kept->set("added", "null");
    tree.insert("added", json::Value());
    EXPECT_EQ(kept->find("missing"), json::TextObject::npos);
    std::string written;
    kept->write(written);
    EXPECT_EQ(written, json::serialize_json_value(json::Value(std::move(tree))));
}

}  // namespace
