/*
 * Pins down the JSON reader's behaviour from the outside: accepted values, exact error words with
 * line and column, and where the reader stops. Tables of texts are run through the ordinary,
 * strict and buffered parses, and results are flattened to strings so that one comparison covers
 * success and failure. The later tests run skipping, text reading and decoding into a caller's
 * string beside the parse on the same input, since these paths must agree except where a test
 * spells out a difference. Loops over padding lengths move special bytes through every alignment
 * of the fast scans.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using cvn::json::Content;
using cvn::json::Result;
using cvn::json::Value;

// "ok:<compact text>" or "err:<display text>", so one table covers values and errors.
std::string outcome(const Result<Value>& r) {
    if (r) return "ok:" + cvn::json::serialize_json_value(*r);
    return "err:" + r.error().display();
}

// Writes depth openers and then depth closers, so nested(2, '[', ']') is "[[]]". The tables use it
// at 127, the deepest nesting accepted, and at 128, the first refused.
std::string nested(int depth, char open, char close) {
    std::string s(static_cast<std::size_t>(depth), open);
    s.append(static_cast<std::size_t>(depth), close);
    return s;
}

// One table row: the input, and the exact string outcome() must give for it, prefix included.
struct Case {
    std::string text;
    std::string expected;
};

// Carries no state of its own. The two instantiations below feed the same test body, one with
// mostly accepted texts and one with refused ones.
class OrdinaryParse : public ::testing::TestWithParam<Case> {};

TEST_P(OrdinaryParse, GivesValueOrPositionedError) {
    EXPECT_EQ(outcome(cvn::json::parse_json_value(GetParam().text)), GetParam().expected) << GetParam().text;
}

// The number rows sit on the edges of the integer types. 18446744073709551615 is the largest
// unsigned 64-bit value and stays exact, while one more becomes a double; the same happens one
// below the smallest signed value. "-0" becomes a double because an integer cannot keep the sign.
// An exponent too small gives zero with its sign, not an error.
INSTANTIATE_TEST_SUITE_P(
    Values, OrdinaryParse,
    ::testing::Values(Case{"0", "ok:0"}, Case{"-0", "ok:-0.0"}, Case{"18446744073709551615", "ok:18446744073709551615"},
                      Case{"18446744073709551616", "ok:1.8446744073709552e19"},
                      Case{"-9223372036854775808", "ok:-9223372036854775808"},
                      Case{"-9223372036854775809", "ok:-9.223372036854776e18"}, Case{"1.0", "ok:1.0"},
                      Case{"1e2", "ok:100.0"}, Case{"1E+2", "ok:100.0"}, Case{"2.5e-3", "ok:0.0025"},
                      Case{"1e-400", "ok:0.0"}, Case{"-1e-400", "ok:-0.0"}, Case{"0e999999999999", "ok:0.0"},
                      Case{"1e-99999999999", "ok:0.0"}, Case{" \t\n\r[1 , 2]\n ", "ok:[1,2]"},
                      Case{"\"\\ud83d\\ude00\"", "ok:\"\xF0\x9F\x98\x80\""},
                      Case{"\"\\u0000\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "ok:\"\\u0000/\\b\\f\\n\\r\\t\\\"\\\\\""},
                      Case{"\"\\u00E9\x7f\"", "ok:\"\xC3\xA9\x7f\""},
                      Case{"{\"b\":1,\"a\":2,\"c\":3}", "ok:{\"b\":1,\"a\":2,\"c\":3}"},
                      Case{"{\"a\":1,\"b\":2,\"a\":3}", "ok:{\"a\":3,\"b\":2}"},
                      Case{"[true,false,null,{}]", "ok:[true,false,null,{}]"},
                      Case{nested(127, '[', ']'), std::string("ok:") + nested(127, '[', ']')}));

INSTANTIATE_TEST_SUITE_P(
    SyntaxErrors, OrdinaryParse,
    ::testing::Values(
        Case{"", "err:EOF while parsing a value at line 1 column 0"},
        Case{"   ", "err:EOF while parsing a value at line 1 column 3"},
        Case{"1 2", "err:trailing characters at line 1 column 3"},
        Case{"{} {}", "err:trailing characters at line 1 column 4"},
        Case{"[1,]", "err:trailing comma at line 1 column 4"},
        Case{"{\"a\":1,}", "err:trailing comma at line 1 column 8"},
        Case{"[1 2]", "err:expected `,` or `]` at line 1 column 4"},
        Case{"{\"a\" 1}", "err:expected `:` at line 1 column 6"},
        Case{"{\"a\":1 \"b\":2}", "err:expected `,` or `}` at line 1 column 8"},
        Case{"{1:2}", "err:key must be a string at line 1 column 2"},
        Case{"{,}", "err:key must be a string at line 1 column 2"},
        Case{"[", "err:EOF while parsing a list at line 1 column 1"},
        Case{"[1,", "err:EOF while parsing a value at line 1 column 3"},
        Case{"{", "err:EOF while parsing an object at line 1 column 1"},
        Case{"{\"a\"", "err:EOF while parsing an object at line 1 column 4"},
        Case{"{\"a\":", "err:EOF while parsing a value at line 1 column 5"},
        Case{"\"abc", "err:EOF while parsing a string at line 1 column 4"},
        Case{"tru", "err:EOF while parsing a value at line 1 column 3"},
        Case{"trux", "err:expected ident at line 1 column 4"}, Case{"nulL", "err:expected ident at line 1 column 4"},
        Case{"x", "err:expected value at line 1 column 1"}, Case{".5", "err:expected value at line 1 column 1"},
        Case{"+1", "err:expected value at line 1 column 1"}, Case{"NaN", "err:expected value at line 1 column 1"},
        Case{"Infinity", "err:expected value at line 1 column 1"},
        Case{"\xEF\xBB\xBF{}", "err:expected value at line 1 column 1"},
        Case{"\f1", "err:expected value at line 1 column 1"}, Case{"01", "err:invalid number at line 1 column 2"},
        Case{"1.", "err:EOF while parsing a value at line 1 column 2"},
        Case{"1.x", "err:invalid number at line 1 column 3"},
        Case{"-", "err:EOF while parsing a value at line 1 column 1"},
        Case{"-a", "err:invalid number at line 1 column 2"},
        Case{"1e", "err:EOF while parsing a value at line 1 column 2"},
        Case{"1e+", "err:EOF while parsing a value at line 1 column 3"},
        Case{"1ex", "err:invalid number at line 1 column 3"},
        Case{"1e400", "err:number out of range at line 1 column 5"},
        Case{"-1e400", "err:number out of range at line 1 column 6"},
        Case{"1" + std::string(399, '0'), "err:number out of range at line 1 column 400"},
        Case{"1e99999999999", "err:number out of range at line 1 column 12"},
        Case{"\"\t\"", "err:control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        Case{"\"\\x\"", "err:invalid escape at line 1 column 3"},
        Case{"\"\\u12\"", "err:EOF while parsing a string at line 1 column 6"},
        Case{"\"\\u12G4\"", "err:invalid escape at line 1 column 7"},
        Case{"\"\\ude00\"", "err:lone leading surrogate in hex escape at line 1 column 7"},
        Case{"\"\\ud83d\"", "err:unexpected end of hex escape at line 1 column 8"},
        Case{"\"\\ud83d\\n\"", "err:unexpected end of hex escape at line 1 column 9"},
        Case{"\"\\ud83d\\u0041\"", "err:lone leading surrogate in hex escape at line 1 column 13"},
        Case{"\"\\ud83d", "err:EOF while parsing a string at line 1 column 7"},
        Case{"\"ab\\", "err:EOF while parsing a string at line 1 column 4"},
        Case{"\"\xff\"", "err:invalid unicode code point at line 1 column 3"},
        Case{"\"\xff\\q\"", "err:invalid escape at line 1 column 4"},
        Case{"[\n1,\n x]", "err:expected value at line 3 column 2"},
        Case{"{\"a\":\n\n  [1,\n2 3]}", "err:expected `,` or `]` at line 4 column 3"},
        Case{nested(128, '[', ']'), "err:recursion limit exceeded at line 1 column 128"},
        Case{std::string(127, '[') + "{", "err:recursion limit exceeded at line 1 column 128"}));

// Strict parsing: repeated keys and the budget, on top of the ordinary grammar.
class StrictParse : public ::testing::TestWithParam<Case> {};

// The limit is passed in here. With 128 the strict parse accepts and refuses the same depths as
// the ordinary one, which the two nested rows confirm.
TEST_P(StrictParse, RefusesWhatOrdinaryReadingMerges) {
    EXPECT_EQ(outcome(cvn::json::parse_strict_json_value(GetParam().text, 128)), GetParam().expected)
        << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictParse,
    ::testing::Values(Case{"{\"a\":1,\"a\":1}", "err:duplicate JSON key at line 1 column 12"},
                      Case{"{\"a\":1,\"\\u0061\":2}", "err:duplicate JSON key at line 1 column 17"},
                      Case{"[{\"x\":{\"a\":[],\"a\":{}}}]", "err:duplicate JSON key at line 1 column 20"},
                      Case{"{\"a\":1,\"A\":2}", "ok:{\"a\":1,\"A\":2}"},
                      Case{"{\"b\":1,\"a\":2,\"c\":3}", "ok:{\"b\":1,\"a\":2,\"c\":3}"},
                      Case{nested(127, '[', ']'), std::string("ok:") + nested(127, '[', ']')},
                      Case{nested(128, '[', ']'), "err:recursion limit exceeded at line 1 column 128"},
                      Case{"-0", "ok:-0.0"}, Case{"1e400", "err:number out of range at line 1 column 5"},
                      Case{"\"x\" ", "ok:\"x\""}, Case{"\"x\" \"y\"", "err:trailing characters at line 1 column 5"},
                      Case{"", "err:EOF while parsing a value at line 1 column 0"}));

// A budget of n admits n - 1 open containers. With 2, "[1]" passes and the second bracket of
// "[[1]]" is refused at column 2; with 1, even "[]" is refused, but a bare number still passes
// because it opens nothing.
TEST(StrictParse, BudgetBoundsNesting) {
    EXPECT_TRUE(cvn::json::parse_strict_json_value("[1]", 2));
    EXPECT_EQ(outcome(cvn::json::parse_strict_json_value("[[1]]", 2)),
              "err:recursion limit exceeded at line 1 column 2");
    EXPECT_EQ(outcome(cvn::json::parse_strict_json_value("[]", 1)), "err:recursion limit exceeded at line 1 column 1");
    EXPECT_EQ(outcome(cvn::json::parse_strict_json_value("7", 1)), "ok:7");
}

// The budget counts nesting, not elements: ten thousand numbers side by side must pass a budget of
// 128.
TEST(StrictParse, WideArrayAtDepthOne) {
    std::string text = "[";
    for (int i = 0; i < 10000; ++i) text += i ? ",1" : "1";
    text += "]";
    auto v = cvn::json::parse_strict_json_value(text, 128);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_array().size(), 10000u);
}

// Checks which number type the reader chose, which the printed text alone does not prove.
TEST(NumberForms, KeptApart) {
    auto v = cvn::json::parse_json_value("[0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,1.0]");
    ASSERT_TRUE(v);
    const auto& a = v->as_array();
    EXPECT_TRUE(a[0].is_u64());
    EXPECT_TRUE(a[1].is_f64());
    // Comparing with 0.0 would not do, because -0.0 == 0.0 is true. Only the sign bit shows that
    // the minus survived.
    EXPECT_TRUE(std::signbit(a[1].as_f64()));
    EXPECT_TRUE(a[2].is_u64());
    EXPECT_TRUE(a[3].is_f64());
    EXPECT_TRUE(a[4].is_i64());
    EXPECT_TRUE(a[5].is_f64());
}

// The buffered form keeps every member in text order, so three members stay three entries and both
// "a" entries can be seen. Merging happens only when to_value turns it into a Value.
TEST(BufferedContent, KeepsRepeatedKeysAsPairs) {
    auto c = cvn::json::parse_buffered_content("{\"a\":1,\"b\":[true],\"a\":2}");
    ASSERT_TRUE(c);
    const auto* m = c->if_object();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ((*m)[0].key, "a");
    EXPECT_EQ((*m)[2].key, "a");
    EXPECT_EQ(*(*m)[2].value.if_u64(), 2u);
    // Folding into a value: first position, last value.
    EXPECT_EQ(cvn::json::serialize_json_value(cvn::json::to_value(*c)), "{\"a\":2,\"b\":[true]}");
    // The direct parse must end at the same object as buffering followed by to_value, or a
    // caller's choice of path would change the result.
    EXPECT_EQ(outcome(cvn::json::parse_json_value("{\"a\":1,\"b\":[true],\"a\":2}")), "ok:{\"a\":2,\"b\":[true]}");
}

// The rows take one failure of each sort: no input, a trailing comma, a missing colon, a leading
// zero and a lone surrogate. Words and position must both match, and the nesting limit of 128
// holds for buffering too.
TEST(BufferedContent, SameGrammarAsValues) {
    for (const char* bad : {"", "[1,]", "{\"a\" 1}", "01", "\"\\ude00\""}) {
        auto c = cvn::json::parse_buffered_content(bad);
        auto v = cvn::json::parse_json_value(bad);
        ASSERT_FALSE(c) << bad;
        EXPECT_EQ(c.error().display(), v.error().display()) << bad;
    }
    auto deep = cvn::json::parse_buffered_content(nested(128, '[', ']'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 128");
}

// A plain skip has its own words for some errors. "[1,]" is "expected value" here but "trailing
// comma" in a parse, and "1." is "invalid number" where a parse reports the end of input. The
// control character row differs by position: the skip says column 2, the parse would say 3.
TEST(SkipValue, ScansOnlyForWellFormedness) {
    struct SkipCase {
        std::string text;
        std::string expected;  // "ok" or the error display
    };
    const SkipCase cases[] = {
        {"[1,{\"a\":[null,true,\"x\"]},-2.5e3] 7", "ok"},
        // A skipped string is not decoded: lone surrogates pass.
        {"\"\\ude00\" 7", "ok"},
        {"[1,]", "expected value at line 1 column 4"},
        {"{\"a\":1,}", "key must be a string at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"1.", "invalid number at line 1 column 2"},
        {nested(128, '[', ']'), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        cvn::json::TextReader r(c.text);
        auto s = r.skip_value();
        EXPECT_EQ(s ? std::string("ok") : s.error().display(), c.expected) << c.text;
        // After a good skip the reader must stand just behind the value, so the next byte past the
        // blank is the 7.
        if (s && c.text.ends_with(" 7")) {
            EXPECT_EQ(r.peek_ws(), '7');
        }
    }
}

// With checked skips a skipped value is refused exactly when parsing it is, and an accepted one
// is skipped to where the parse ends.
TEST(SkipValue, CheckedSkipsRefuseWhatParsingRefuses) {
    // The rows are ones where a loose scan and a parse could part ways: surrogates, broken UTF-8
    // in values and keys, and numbers beyond a double. 1e400 must be refused, yet 1e-400 rounds to
    // zero and 18446744073709551616 fits a double, so both are accepted. A repeated key is
    // accepted as well.
    const std::string texts[] = {
        "\"\\ude00\"",
        "\"\\ud800\"",
        "\"\\ud800\\u0041\"",
        "[\"\\ud83d\\ude00\", \"\\u00e9\"]",
        "\"\xFF\"",
        "\"a\xC3\"",
        "\"\xC3\xA9\"",
        "{\"\xC3\":1}",
        "{\"a\": [\"\\ud83d\"]}",
        "{\"a\": 1, \"a\": 2}",
        "1e400",
        "[-1e400]",
        "{\"n\": 1e999999999999}",
        "1e-400",
        "18446744073709551616",
        "-0",
    };
    for (const std::string& value : texts) {
        const std::string text = value + " 7";
        cvn::json::TextReader parsing(text);
        const auto parsed = parsing.parse_value();
        cvn::json::TextReader skipping(text);
        // The setting belongs to the reader and has to be made before the skip. Without it the
        // lone surrogate in the first row would pass, as the test above shows.
        skipping.set_checked_skips(true);
        const auto skipped = skipping.skip_value();
        ASSERT_EQ(static_cast<bool>(skipped), static_cast<bool>(parsed)) << value;
        if (parsed) {
            EXPECT_EQ(skipping.offset(), parsing.offset()) << value;
        } else {
            EXPECT_EQ(skipped.error().display(), parsed.error().display()) << value;
        }
    }
}

// A value's text read without its tree: accepted and refused as a parse accepts and refuses it,
// with the parse's own words (the skip words a trailing comma its own way), whatever the
// reader's skips; the text ends where the parse ends and parses alone to the same value.
TEST(ReadValueText, ReadsWhatParsingReads) {
    const std::string texts[] = {
        "[1,{\"a\":[null,true,\"x\"]},-2.5e3]",
        "{\"a\": 1, \"a\": 2}",
        "\"\\ude00\"",
        "\"\\ud800\\u0041\"",
        "\"\xFF\"",
        "{\"\xC3\":1}",
        "1e400",
        "18446744073709551616",
        "-0",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\":[1,],\"b\":2}",
        "[1 2]",
        "{\"a\" 1}",
        "[",
        "",
        nested(127, '[', ']'),
        nested(128, '[', ']'),
    };
    for (const std::string& value : texts) {
        // The suffix changes two of the rows. The empty one becomes " 7" and reads as the number
        // 7, while "[" becomes "[ 7" and runs out of input inside the list.
        const std::string text = value + " 7";
        cvn::json::TextReader parsing(text);
        const auto parsed = parsing.parse_value();
        for (const bool checked : {false, true}) {
            cvn::json::TextReader reading(text);
            reading.set_checked_skips(checked);
            const auto read = reading.read_value_text();
            ASSERT_EQ(static_cast<bool>(read), static_cast<bool>(parsed)) << value;
            if (parsed) {
                EXPECT_EQ(reading.offset(), parsing.offset()) << value;
                // parse_json_value refuses trailing characters, so this also proves that the text
                // handed back does not take in the " 7".
                EXPECT_EQ(outcome(cvn::json::parse_json_value(*read)), outcome(parsed)) << value;
            } else {
                EXPECT_EQ(read.error().display(), parsed.error().display()) << value;
            }
        }
    }
}

// Strings are scanned several bytes at a time: a byte that ends or breaks the plain run must be
// met wherever it falls in a block or a word, and one past the last whole one.
TEST(StringScan, SpecialBytesAtEveryOffset) {
    struct Insert {
        std::string bytes;
        std::string decoded;  // the string's text around it, or empty for an error
        std::string error;    // the error's start when it fails
    };
    // The first four rows are legal inside a string and give their decoded text. The last four
    // must stop the parse, two as bad UTF-8 and two as control characters. 0x7F is among the legal
    // ones, since JSON forbids only bytes below 0x20. The NUL needs the count form of the
    // constructor, because a literal would end at it.
    const Insert inserts[] = {
        {"\\\"", "\"", ""},
        {"\\u00e9", "\xC3\xA9", ""},
        {"\xC3\xA9", "\xC3\xA9", ""},
        {"\x7f", "\x7f", ""},
        {"\xC3", "", "invalid unicode code point"},
        {"\xFF", "", "invalid unicode code point"},
        {"\t", "", "control character"},
        {std::string(1, '\0'), "", "control character"},
    };
    for (const Insert& insert : inserts) {
        // Prefixes of 0 to 33 bytes put the inserted bytes at every offset of two 16-byte
        // stretches and just beyond. The suffix lengths decide whether a full step or only a short
        // tail follows.
        for (std::size_t before = 0; before <= 33; ++before) {
            for (std::size_t after : {0u, 3u, 9u, 17u}) {
                const std::string head(before, 'a');
                const std::string tail(after, 'b');
                const std::string text = "\"" + head + insert.bytes + tail + "\"";
                const auto parsed = cvn::json::parse_json_value(text);
                cvn::json::TextReader skipping(text);
                const auto skipped = skipping.skip_value();
                const std::string where = "before " + std::to_string(before) + " after " + std::to_string(after);
                if (insert.error.empty()) {
                    // GoogleTest evaluates the streamed part only when the assertion fails, so
                    // error() is not called on a good result.
                    ASSERT_TRUE(parsed) << where << ": " << parsed.error().display();
                    EXPECT_EQ(parsed->as_string(), head + insert.decoded + tail) << where;
                    EXPECT_TRUE(skipped) << where;
                    continue;
                }
                ASSERT_FALSE(parsed) << where;
                EXPECT_TRUE(parsed.error().message.starts_with(insert.error)) << where << ": " << parsed.error().message;
                // This reader has checked skips off and does not decode strings, so nothing is
                // asked of it for the rows with bad UTF-8. A control character must stop it all
                // the same.
                if (insert.error == "control character") {
                    // The parse names the column past the byte, the skip the byte's own.
                    const std::string column = " at line 1 column ";
                    // With before at 5, the parse must end with column 7 and the skip below with
                    // column 6.
                    EXPECT_TRUE(parsed.error().display().ends_with(column + std::to_string(before + 2))) << where;
                    ASSERT_FALSE(skipped) << where;
                    EXPECT_TRUE(skipped.error().display().ends_with(column + std::to_string(before + 1))) << where;
                }
            }
        }
    }
    // A quote inside a word ends the string there.
    for (std::size_t before = 0; before <= 33; ++before) {
        // The second string puts plenty of bytes behind the first closing quote, so that quote
        // falls inside a full step and not in the tail. A scan that ran past it would spoil both
        // elements.
        const std::string text = "[\"" + std::string(before, 'a') + "\",\"" + std::string(20, 'c') + "\"]";
        const auto parsed = cvn::json::parse_json_value(text);
        ASSERT_TRUE(parsed) << before;
        EXPECT_EQ(parsed->as_array().at(0).as_string(), std::string(before, 'a'));
        EXPECT_EQ(parsed->as_array().at(1).as_string(), std::string(20, 'c'));
    }
}

// UTF-8 is judged many ASCII bytes a step: a sequence must be judged wherever it falls, inside a
// block, inside a word or in a short tail.
TEST(Utf8Check, SequencesAtEveryOffset) {
    struct Insert {
        std::string bytes;
        bool valid;
    };
    // The valid rows are sequences of two, three and four bytes. The others are a continuation
    // byte alone, a cut two-byte sequence, an overlong form of '/', an encoded surrogate, a byte
    // UTF-8 never uses and a four-byte sequence lacking its last byte.
    const Insert inserts[] = {
        {"\xC3\xA9", true},          {"\xE2\x80\xA8", true}, {"\xF0\x9F\x98\x80", true}, {"\x80", false},
        {"\xC3", false},             {"\xC0\xAF", false},    {"\xED\xA0\x80", false},     {"\xFF", false},
        {"\xF0\x9F\x98", false},
    };
    for (const Insert& insert : inserts) {
        for (std::size_t before = 0; before <= 40; ++before) {
            // With after at 0 a cut sequence meets the end of the text; otherwise it meets a 'b',
            // which is no continuation byte. Both must be refused.
            for (std::size_t after = 0; after <= 20; ++after) {
                const std::string text = std::string(before, 'a') + insert.bytes + std::string(after, 'b');
                EXPECT_EQ(cvn::json::is_valid_utf8(text), insert.valid) << before << " " << after;
            }
        }
    }
    // Plain ASCII of every length up to 40 must pass, the empty text included, so that the tail
    // handling does not refuse good input.
    for (std::size_t n = 0; n <= 40; ++n) EXPECT_TRUE(cvn::json::is_valid_utf8(std::string(n, 'x'))) << n;
}

// These texts end up in error messages, so their exact form matters. A whole double keeps its ".0"
// to stand apart from an integer, and 1e16 is written with an exponent. In strings, quotes,
// backslashes and control characters are escaped, but an apostrophe and non-ASCII letters stay as
// they are.
TEST(FoundDisplay, NamesTheValue) {
    using cvn::json::Found;
    EXPECT_EQ(Found::null().display(), "null");
    EXPECT_EQ(Found::boolean(true).display(), "boolean `true`");
    EXPECT_EQ(Found::unsigned_integer(5).display(), "integer `5`");
    EXPECT_EQ(Found::signed_integer(-1).display(), "integer `-1`");
    EXPECT_EQ(Found::floating(1.0).display(), "floating point `1.0`");
    EXPECT_EQ(Found::floating(1e16).display(), "floating point `1e16`");
    EXPECT_EQ(Found::floating(1.8446744073709552e19).display(), "floating point `1.8446744073709552e19`");
    EXPECT_EQ(Found::floating(-0.0).display(), "floating point `-0.0`");
    EXPECT_EQ(Found::sequence().display(), "sequence");
    EXPECT_EQ(Found::map().display(), "map");
    EXPECT_EQ(Found::string("a\"b\\c\td\re\nf").display(), "string \"a\\\"b\\\\c\\td\\re\\nf\"");
    // The length is given because the text starts with a NUL; built from the bare literal, the
    // view would be empty.
    EXPECT_EQ(Found::string(std::string_view("\0\x1b\x7f", 3)).display(), "string \"\\0\\u{1b}\\u{7f}\"");
    EXPECT_EQ(Found::string("\xC3\xA9'").display(), "string \"\xC3\xA9'\"");
}

// The wording depends on the number of names: one stands alone, two are joined by "or", and three
// are listed after "one of".
TEST(ErrorTexts, NameListsAndDisplay) {
    const std::string_view one[] = {"a"};
    const std::string_view two[] = {"halvorn", "openai"};
    const std::string_view three[] = {"base_delay_ms", "max_delay_ms", "multiplier"};
    EXPECT_EQ(cvn::json::format_names(one), "`a`");
    EXPECT_EQ(cvn::json::unknown_variant("x", two).message, "unknown variant `x`, expected `halvorn` or `openai`");
    EXPECT_EQ(cvn::json::unknown_field("x", three).message,
              "unknown field `x`, expected one of `base_delay_ms`, `max_delay_ms`, `multiplier`");
    cvn::json::Error e{"missing field `a`", cvn::json::Position{3, 0}};
    EXPECT_EQ(e.display(), "missing field `a` at line 3 column 0");
    // The literal is split because 'a' is a hex digit and would otherwise be taken into the \xff
    // escape. The cut sequence E2 82 gives one replacement character, not one for each byte.
    EXPECT_EQ(cvn::json::lossy_utf8("\xff"
                                    "a\xE2\x82"),
              "\xEF\xBF\xBD"
              "a\xEF\xBF\xBD");
}

}  // namespace

// Objects look keys up by a linear scan up to a dozen members and through their index past
// that: a repeated key must behave alike on both sides of the switch (first position, last
// value; refused when strict), also with nested containers read in between.
TEST(ObjectReading, RepeatedKeysAcrossTheIndexThreshold) {
    // Builds members k0, k1 and so on, each holding an array with an object inside. object_of(1,
    // "\"z\":null") gives {"k0":[0,{"n":1}],"z":null}. Each generated member ends in a comma, so
    // extra must hold a member or the text is not valid JSON.
    auto object_of = [](int keys, std::string_view extra) {
        std::string text = "{";
        for (int i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + ",{\"n\":1}],";
        text += extra;
        text += "}";
        return text;
    };
    struct Row {
        int keys;
        std::string extra;
    };
    // The counts lie below, at and above a dozen, and the repeated key is either near the front or
    // the last one added. With 12 keys, "k11" repeats the twelfth member, just at the switch.
    const Row rows[] = {{3, "\"k1\":7"}, {11, "\"k1\":7"}, {12, "\"k1\":7"}, {12, "\"k11\":7"},
                        {13, "\"k1\":7"}, {13, "\"k12\":7"}, {40, "\"k1\":7"}, {40, "\"k39\":7"}};
    for (const Row& row : rows) {
        const std::string text = object_of(row.keys, row.extra);
        auto merged = cvn::json::parse_json_value(text);
        ASSERT_TRUE(merged) << text;
        const auto* object = merged->if_object();
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(object->size(), static_cast<std::size_t>(row.keys)) << text;
        // Takes the key out of extra: in "\"k11\":7" the second quote is at 4, so three characters
        // from position 1 give k11. Its number is also its place in the object, because the
        // members are written in counting order.
        const std::string repeated = row.extra.substr(1, row.extra.find('"', 1) - 1);
        const std::size_t at = std::stoul(repeated.substr(1));
        EXPECT_EQ(object->at_index(at).key, repeated) << text;
        EXPECT_EQ(cvn::json::serialize_json_value(object->at_index(at).value), "7") << text;
        // The other members must be found by key with their first values, so the merge may not
        // disturb its neighbours or the lookup.
        for (int i = 0; i < row.keys; ++i) {
            if (static_cast<std::size_t>(i) == at) continue;
            EXPECT_EQ(cvn::json::serialize_json_value(*object->find("k" + std::to_string(i))),
                      "[" + std::to_string(i) + ",{\"n\":1}]")
                << text;
        }
        // The first 22 characters are exactly "err:duplicate JSON key". The position is cut off
        // because it changes with the row.
        EXPECT_EQ(outcome(cvn::json::parse_strict_json_value(text, 128)).substr(0, 22), "err:duplicate JSON key")
            << text;
        // The same object with a fresh key must pass the strict parse, which shows that the
        // refusal above comes from the repeat. The text is already compact, so it must be written
        // back byte for byte.
        const std::string unique = object_of(row.keys, "\"z\":null");
        EXPECT_EQ(outcome(cvn::json::parse_strict_json_value(unique, 128)), "ok:" + unique) << unique;
    }
}

// The decode into a caller's string is parse_string's: the same text or the same error, at
// every offset of the fast path's blocks; the escaped text it reports is the writer's own.
TEST(StringInto, DecodesAsParseStringDoes) {
    // Each piece is used twice, around the run of b's, so a second special spot is met after the
    // fast path has resumed. The lone backslash joins with what follows it: with no b's between,
    // the two copies form one escaped backslash, and the string is good if a quote closes it.
    const std::string pieces[] = {
        "\\\"", "\\\\", "\\n\\t", "\\/", "\\u00e9", "\\u001f", "\xC3\xA9", "\xC3", "\t", "\\x", "\\", "",
        "{\\\"model\\\": \\\"m\\\", \\\"messages\\\": [{\\\"role\\\": \\\"user\\\"}]}",
    };
    for (const std::string& piece : pieces) {
        for (std::size_t before = 0; before <= 33; ++before) {
            for (std::size_t after : {0u, 1u, 15u, 16u, 17u, 40u}) {
                // The endings are a closing quote, none at all so that the input runs out, and an
                // escaped quote or a hex escape just before the close.
                for (const char* close : {"\"", "", "\\\"\"", "\\u0041\""}) {
                    const std::string text =
                        "\"" + std::string(before, 'a') + piece + std::string(after, 'b') + piece + close + " ";
                    const std::string where = text;
                    cvn::json::TextReader general(text);
                    // Takes the opening quote, since both decoders start behind it. Leaving it out
                    // for either one would make it see an empty string.
                    general.eat();
                    const auto expected = general.parse_string();
                    cvn::json::TextReader into(text);
                    into.eat();
                    // The old content shows two things: a success replaces it and does not append,
                    // and a failure leaves it untouched.
                    std::string out = "old";
                    std::optional<std::string_view> escaped;
                    const auto got = into.parse_string_into(out, &escaped);
                    ASSERT_EQ(got.has_value(), expected.has_value()) << where;
                    EXPECT_EQ(into.offset(), general.offset()) << where;
                    if (!expected) {
                        EXPECT_EQ(got.error().display(), expected.error().display()) << where;
                        EXPECT_EQ(out, "old") << where;
                        continue;
                    }
                    EXPECT_EQ(out, *expected) << where;
                    // When escaped text is reported, a caller may copy it in place of escaping
                    // again, so it must equal byte for byte what the writer makes of the decoded
                    // string.
                    if (escaped) {
                        std::string written;
                        cvn::json::append_json_escaped(out, written);
                        EXPECT_EQ(written, *escaped) << where;
                    }
                    // Only a '/' escape or a hex escape keeps the text from being the writer's.
                    const std::string_view inside(text.data() + 1, general.offset() - 2);
                    // The view drops both quotes: for "\"ab\"" the offset after the close is 4,
                    // and 4 - 2 leaves the two letters.
                    bool plain_escapes = true;
                    for (std::size_t i = 0; i < inside.size(); ++i) {
                        if (inside[i] != '\\') continue;
                        if (inside[i + 1] == '/' || inside[i + 1] == 'u') plain_escapes = false;
                        // Steps over the escaped character, so that in an escaped backslash
                        // followed by a 'u' the second backslash is not taken for the start of a
                        // hex escape. The string was accepted, so a backslash has a character
                        // after it and inside[i + 1] stays in range.
                        ++i;
                    }
                    EXPECT_EQ(escaped.has_value(), plain_escapes) << where;
                }
            }
        }
    }
}
