/*
 * Checks that a JSON value kept as text and parsed late gives the same answers as one parsed at
 * once. Two helpers turn a literal into a DeferredValue, one from text a TextReader has accepted
 * and one through DeferredValue::read. The tests set these against the eager parse: member lookup
 * before and after get(), errors and reader offsets, then copying, assignment and equality.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "json/deferred.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using cvn::json::DeferredValue;
using cvn::json::Value;

std::string shown(const std::optional<Value>& v) { return v ? cvn::json::serialize_json_value(*v) : "absent"; }

// The text goes through read_value_text first, so from_checked_text is handed what the reader
// accepted. EXPECT_TRUE does not stop the caller, so a refused text falls back to "null" and the
// test can go on.
DeferredValue deferred(std::string_view text) {
    cvn::json::TextReader r(text);
    auto read = r.read_value_text();
    EXPECT_TRUE(read) << text;
    return DeferredValue::from_checked_text(read ? *read : "null");
}

// The same through DeferredValue::read, which notes where an object's members lie.
DeferredValue indexed(std::string_view text) {
    cvn::json::TextReader r(text);
    auto read = DeferredValue::read(r);
    EXPECT_TRUE(read) << text;
    return read ? std::move(*read) : DeferredValue();
}

// A member read from the text is the member the tree holds (a repeated key's last value, an
// escaped key by its decoded name), and the tree built later is the eager parse's.
TEST(DeferredValue, TextAnswersAsTheTree) {
    const std::string_view texts[] = {
        R"({"model":"m","logprobs":true,"include":["message.output_text.logprobs"]})",
        R"({"logprobs":true,"logprobs":false,"top_logprobs":null})",
        R"({"log\u0070robs":1,"nested":{"logprobs":true},"top_logprobs":[{"a":"\"}"}]})",
        R"( { "include" : [ 1 , "x" ] , "logprobs" : { "k" : [ ] } } )",
        R"({})",
        R"(["logprobs",true])",
        R"("logprobs")",
        R"(null)",
        R"(7)",
    };
    static constexpr std::string_view kKeys[] = {"logprobs", "top_logprobs", "include", "absent"};
    for (std::string_view text : texts) {
        const Value tree = *cvn::json::parse_json_value(text);
        for (const DeferredValue& lazy : {deferred(text), indexed(text)}) {
        EXPECT_EQ(lazy.is_null(), tree.is_null()) << text;
        std::optional<Value> from_text[4];
        // The members are asked for before get() below. In the other order the lookup from text
        // would go untested.
        lazy.members(kKeys, from_text);
        const DeferredValue built(tree);
        std::optional<Value> from_tree[4];
        built.members(kKeys, from_tree);
        for (std::size_t i = 0; i < 4; ++i) {
            const Value* found = tree.find(kKeys[i]);
            const std::string expected = found ? cvn::json::serialize_json_value(*found) : "absent";
            EXPECT_EQ(shown(from_text[i]), expected) << text << " " << kKeys[i];
            EXPECT_EQ(shown(from_tree[i]), expected) << text << " " << kKeys[i];
        }
        EXPECT_EQ(lazy.get(), tree) << text;
        EXPECT_EQ(lazy, built) << text;
        // Once built, the tree answers.
        std::optional<Value> after[4];
        lazy.members(kKeys, after);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(shown(after[i]), shown(from_text[i])) << text;
        }
    }
}

// Read in place of a parse, a value is refused with the parse's words and leaves the reader
// where the parse does.
TEST(DeferredValue, ReadRefusesAsTheParse) {
    // The trailing " 7" leaves something after the value, so a read that stops too early or too
    // late shows in the offset. The last three texts end in the middle of an object and test
    // running out of input.
    const std::string_view texts[] = {
        R"({"a":1,"b":[2,{"c":3}]} 7)", R"({"\u0061":1,"a":2} 7)", R"({} 7)", R"([1,2] 7)",
        R"({"a":1,} 7)", R"({"a" 1} 7)", R"({"a":[1,]} 7)", R"({"a":1 "b":2} 7)", R"({1:2} 7)", R"({"a":"\ud800"} 7)",
        R"({"a":1)", R"({)", R"({"a":)",
    };
    for (std::string_view text : texts) {
        cvn::json::TextReader parsing(text);
        const auto parsed = parsing.parse_value();
        cvn::json::TextReader reading(text);
        const auto read = DeferredValue::read(reading);
        // This must be an ASSERT: the branches below take the value or the error of both results
        // on the strength of parsed alone.
        ASSERT_EQ(static_cast<bool>(read), static_cast<bool>(parsed)) << text;
        if (parsed) {
            EXPECT_EQ(reading.offset(), parsing.offset()) << text;
            EXPECT_EQ(read->get(), *parsed) << text;
        } else {
            EXPECT_EQ(read.error().display(), parsed.error().display()) << text;
        }
    }
}

TEST(DeferredValue, CopiesAndAssignmentKeepTheValue) {
    const DeferredValue lazy = deferred(R"({"a":[1,2]})");
    // The copy is overwritten with true further down while lazy must still hold its object, so the
    // two may not share a changeable value.
    DeferredValue copy = lazy;
    EXPECT_EQ(cvn::json::serialize_json_value(copy), R"({"a":[1,2]})");
    copy = Value(true);
    EXPECT_EQ(copy.get(), Value(true));
    EXPECT_FALSE(copy == lazy);
    EXPECT_TRUE(DeferredValue().is_null());
    // A default-built value and one read from the text "null" must compare equal, though they were
    // made in different ways.
    EXPECT_EQ(DeferredValue(), deferred("null"));
}

}  // namespace
