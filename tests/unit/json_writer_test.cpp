/*
 * Checks the text that the JSON writer produces for numbers, strings and whole trees. Many tests
 * write a value, compare the text with a fixed or separately computed answer, and check that the
 * size functions predict its exact length. Floats and densely escaped strings are also parsed
 * again and must give back the value they came from. The string tests vary the position of the
 * escapes, the room already used in the buffer and the text before it, since the output is
 * appended to what the caller holds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using cvn::json::Array;
using cvn::json::Object;
using cvn::json::Value;

// Writes v, checks the exact size function agrees, and returns the text.
std::string written(const Value& v) {
    // Starting from text that is already there shows that the call appends: a writer that cleared
    // or overwrote the buffer would fail the check on the first six characters.
    std::string out = "prefix";
    cvn::json::serialize_json_value(v, out);
    EXPECT_EQ(out.substr(0, 6), "prefix");
    std::string text = out.substr(6);
    EXPECT_EQ(cvn::json::serialized_size(v), text.size()) << text;
    EXPECT_EQ(cvn::json::serialize_json_value(v), text);
    return text;
}

struct FloatCase {
    double value;
    const char* text;
};

// Plain notation is used from 0.00001 up to just below 1e16, and an exponent outside that range:
// 1e15 is written with all its digits, 1e16 is not. Whole numbers in plain notation get ".0",
// without which they would read back as integers and fail the is_f64 check below.
TEST(Writer, FloatLayout) {
    const FloatCase cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {123.456, "123.456"},
        {-1.5, "-1.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1234567890123456.7, "1234567890123456.8"},
        {12345678901234567.0, "1.2345678901234568e16"},
        {1.5e-7, "1.5e-7"},
        {0.00001, "0.00001"},
        {0.000123, "0.000123"},
        {1e-6, "1e-6"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {-2.5e-10, "-2.5e-10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(Value(c.value)), c.text) << c.text;
        EXPECT_EQ(cvn::json::json_f64_size(c.value), std::string(c.text).size());
        // The text reads back to the same double.
        auto back = cvn::json::parse_json_value(c.text);
        ASSERT_TRUE(back && back->is_f64()) << c.text;
        // The sign is compared on its own because -0.0 == 0.0 holds, so the value comparison alone
        // would accept a lost minus sign.
        EXPECT_EQ(std::signbit(back->as_f64()), std::signbit(c.value));
        EXPECT_EQ(back->as_f64(), c.value);
    }
}

TEST(Writer, NonFiniteNeverWrittenAsNumber) {
    EXPECT_EQ(written(Value(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(written(Value(std::numeric_limits<double>::infinity())), "null");
    std::string out;
    // A Value built from infinity is already null, so the checks above never hand the float writer
    // a non-finite number. This direct call does.
    cvn::json::write_json_f64(-std::numeric_limits<double>::infinity(), out);
    EXPECT_EQ(out, "null");
}

TEST(Writer, StringEscaping) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The NUL case needs an explicit length, because a string built from the bare literal would
    // stop at the NUL and be empty. The slash and the bytes from 0x7f up come out unchanged.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"line\n\"q\"\xC3\xA9", "\"line\\n\\\"q\\\"\xC3\xA9\""},
        {"\x1f", "\"\\u001f\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\b\f\r\t\\", "\"\\b\\f\\r\\t\\\\\""},
        {"\x01\x0b\x1e", "\"\\u0001\\u000b\\u001e\""},
        {"/\x7f\xE2\x80\xA8", "\"/\x7f\xE2\x80\xA8\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(Value(c.in)), c.out);
        std::string lit;
        cvn::json::write_json_string(c.in, lit);
        EXPECT_EQ(lit, c.out);
        EXPECT_EQ(cvn::json::json_string_size(c.in), c.out.size());
    }
}

// Strings are scanned for escapes many bytes a step: a byte that needs one must be met wherever
// it falls, in a whole block, in a word, or in the bytes past the last word.
TEST(Writer, EscapesAtEveryOffset) {
    struct Special {
        std::string in;
        std::string out;
    };
    // The last three need no escape and must pass through as they are; the space, 0x20, is the
    // lowest byte that does.
    const Special specials[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string("\0", 1), "\\u0000"}, {"\x1f", "\\u001f"},
        {"\xC3\xA9", "\xC3\xA9"}, {"\x7f", "\x7f"}, {" ", " "},
    };
    for (const Special& special : specials) {
        for (std::size_t before = 0; before <= 40; ++before) {
            for (std::size_t after : {0u, 5u, 16u}) {
                const std::string head(before, 'a');
                const std::string tail(after, 'b');
                // The special text is placed twice, the second time at the very end. With 3 bytes
                // before and 5 between, a one-byte special sits at offsets 3 and 9.
                const std::string in = head + special.in + tail + special.in;
                const std::string expected = "\"" + head + special.out + tail + special.out + "\"";
                std::string out;
                cvn::json::write_json_string(in, out);
                EXPECT_EQ(out, expected) << before << " " << after;
                EXPECT_EQ(cvn::json::json_string_size(in), expected.size()) << before << " " << after;
            }
        }
    }
}

// Dense escapes are written in place into room that grows as they use it up: every mix, into a
// buffer that already holds text, gives the byte-by-byte escape and reads back to the input.
TEST(Writer, DenseEscapesGrowTheRoomAndReadBack) {
    const auto reference = [](const std::string& in) {
        std::string out = "\"";
        for (const char ch : in) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // would pass the c < 0x20 test as control characters.
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        static constexpr char kHex[] = "0123456789abcdef";
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 15];
                    } else {
                        out += ch;
                    }
            }
        }
        return out + "\"";
    };
    // The first input grows the most: 1000 bytes become 6000, plus the two quotes.
    std::vector<std::string> inputs = {
        std::string(1000, '\x01'),                                      // six bytes for each one
        std::string(17, '"'),
        "{\"model\": \"m\", \"messages\": [{\"role\": \"user\", \"content\": \"hi\"}]}",
        std::string(40, 'a') + "\n" + std::string(3, '\x1f') + "\xC3\xA9\\",
        "abcdefghijklmnop\x02",                                          // the escape is the last byte
    };
    // An escape after every gap, so each falls at every offset of a block stored whole.
    for (std::size_t gap = 0; gap <= 33; ++gap) {
        std::string spaced;
        // Alternates a six-byte escape with a two-byte one, so the output offset shifts unevenly.
        // A gap of 0 puts all nine side by side.
        for (int i = 0; i < 9; ++i) spaced += std::string(gap, 'g') + (i % 2 ? "\"" : "\x03");
        inputs.push_back(spaced + std::string(gap % 7, 't'));
    }
    std::string mixed;
    // The multiples of 3 below 300, taken modulo 32, reach every value from 0 to 31, so each
    // control character occurs at least once among the plain pairs.
    for (int i = 0; i < 300; ++i) mixed += (i % 3 == 0) ? std::string(1, static_cast<char>(i % 32)) : std::string("ab");
    inputs.push_back(mixed);
    for (const std::string& in : inputs) {
        for (const std::string& prefix : {std::string(), std::string("[1,"), std::string(100, 'p')}) {
            std::string out = prefix;
            cvn::json::write_json_string(in, out);
            EXPECT_EQ(out, prefix + reference(in)) << in.size();
            EXPECT_EQ(cvn::json::json_string_size(in), out.size() - prefix.size());
            // The prefix is cut off first, since "[1," or a run of p in front of the string would
            // not parse.
            const auto back = cvn::json::parse_json_value(out.substr(prefix.size()));
            ASSERT_TRUE(back && back->is_string()) << in.size();
            EXPECT_EQ(back->as_string(), in);
        }
    }
}

TEST(Writer, CompactStructureInInsertionOrder) {
    Value v;
    v["z"] = 1;
    v["a"] = -2;
    v["list"] = Array{Value(true), Value(), Value("x"), Value(Object{})};
    // The largest u64 and the smallest i64 must keep every digit, which a detour through double
    // would lose.
    v["nested"]["k"] = 18446744073709551615ull;
    v["nested"]["min"] = std::numeric_limits<std::int64_t>::min();
    // Replacing "z" after the other members were added must leave it in first place.
    v["z"] = "replaced";
    EXPECT_EQ(written(v),
              "{\"z\":\"replaced\",\"a\":-2,\"list\":[true,null,\"x\",{}],"
              "\"nested\":{\"k\":18446744073709551615,\"min\":-9223372036854775808}}");
    EXPECT_EQ(written(Value(Array{})), "[]");
    EXPECT_EQ(written(Value(false)), "false");
    EXPECT_EQ(written(Value(0)), "0");
}

TEST(Writer, CappedSizeStopsEarly) {
    Value v;
    for (int i = 0; i < 1000; ++i) v.push_back(std::string(100, 'x'));
    // The full size is 103001: 1000 strings of 102 bytes with their quotes, 999 commas and two
    // brackets. A cap equal to that still gives the exact size. With a cap of 500 the result only
    // tells that the cap was passed, and is not the real size.
    const std::size_t full = cvn::json::serialized_size(v);
    EXPECT_EQ(cvn::json::serialized_size_capped(v, full), full);
    EXPECT_GT(cvn::json::serialized_size_capped(v, 500), 500u);
    EXPECT_LT(cvn::json::serialized_size_capped(v, 500), full);
}

TEST(Writer, AppendsIntoReusedBuffer) {
    std::string buf;
    buf.reserve(64);
    for (int i = 0; i < 3; ++i) {
        // The writer appends, so without the clear the second round would find the first object
        // still in front of its own.
        buf.clear();
        cvn::json::serialize_json_value(Value(Object{{"n", i}}), buf);
        EXPECT_EQ(buf, "{\"n\":" + std::to_string(i) + "}");
    }
}

}  // namespace
