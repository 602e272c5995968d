/*
 * Feeds small JSON texts to record, enum, tagged, flattened, untagged and container readers and
 * checks both the values and the exact error wording. A reader takes an Input, which can stand for
 * raw text, a parsed value, an owned value or buffered content, so most tests run the same text
 * through several of these forms. The forms agree on much but differ by design in positions,
 * repeated keys and surplus array elements. Record descriptors are constexpr tables built next to
 * their structs, and the small read functions bind each table to a callable that the helpers
 * accept. The helpers reduce a result to "ok" or its display text, so a case is one line of
 * strings.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/enums.hpp"
#include "records/reading.hpp"

namespace {

using namespace cvn::records;
using cvn::json::Content;
using cvn::json::Value;

// A made-up route rung with the same rules as the deployment record: required fields before
// and after defaulted ones, an optional one that is not defaulted, and a JSON value.
struct Rung {
    // Member initializers here matter: a defaulted field that is absent from the JSON keeps them,
    // so model stays "auto" and budget stays 7.
    std::string provider;
    std::string model = "auto";
    std::string url;
    // Absent in object form and an explicit null both end as nullopt, so a reader of the struct
    // cannot tell the two apart.
    std::optional<std::string> note;
    std::uint32_t budget = 7;
    bool enabled = true;
    std::vector<std::string> stops;
    // The 0 is not a fallback for missing input. The descriptor gives timeout no Presence, which
    // makes it required, so a successful read has replaced this value.
    double timeout = 0;
    Value extra;
};

// The order of the fields is the element order in array form: provider is position 0, url 2, note
// 3, timeout 7 and extra 8. Moving or adding a field changes the lengths and the "9 elements" text
// expected in the array tests. A field with no Presence is required, and timeout names read_f64 as
// its reader explicitly.
constexpr auto kRung = record<Rung>(
    "struct Rung",                                      //
    field<&Rung::provider>("provider"),                 //
    field<&Rung::model>("model", Presence::defaulted),  //
    field<&Rung::url>("url"),                           //
    field<&Rung::note>("note", Presence::optional),     //
    field<&Rung::budget>("budget", Presence::defaulted), field<&Rung::enabled>("enabled", Presence::defaulted),
    field<&Rung::stops>("stops", Presence::defaulted), field<&Rung::timeout, read_f64>("timeout"),
    field<&Rung::extra>("extra", Presence::defaulted));

// Binds the descriptor so the reader can be passed as a plain callable to the helpers below, which
// know nothing of Rung.
Result<Rung> read_rung(Input in) { return read_record(in, kRung); }

// Runs a reader in one form on the given JSON text; "ok" or the error's display text.
template <class F>
std::string in_text(const std::string& text, F read) {
    // The text goes in unparsed, so syntax errors and type errors both come out of this one call,
    // usually with a line and column.
    auto r = read_text(text, read);
    return r ? std::string("ok") : r.error().display();
}

// The value form; the owned form, which moves out of its own copy of the tree, must answer the
// same.
template <class F>
std::string in_value(const std::string& text, F read) {
    // A syntax failure gets a "parse: " prefix, which keeps it from matching an expected reader
    // message by accident.
    auto v = cvn::json::parse_json_value(text);
    if (!v) return "parse: " + v.error().display();
    // The copy has to be taken before either read, because the owned form may move strings and
    // subtrees out of the tree it is given, while *v must stay whole for the value form.
    Value owned = *v;
    auto r = read(Input::value(*v));
    const std::string answer = r ? std::string("ok") : r.error().display();
    auto o = read(Input::owned(owned));
    const std::string owned_answer = o ? std::string("ok") : o.error().display();
    // On a disagreement the returned string matches no expected message, so the calling EXPECT_EQ
    // fails and prints what the owned form said.
    return owned_answer == answer ? answer : "the owned form answered " + owned_answer;
}

// The buffered form keeps repeated keys as they stood in the text, unlike a parsed value, so
// duplicate-field errors can be tested here.
template <class F>
std::string in_buffered(const std::string& text, F read) {
    // The buffered content stays alive in c while the Input made from it is read, and the answer
    // is turned into a string before c goes away.
    auto c = cvn::json::parse_buffered_content(text);
    if (!c) return "parse: " + c.error().display();
    auto r = read(Input::buffered(*c));
    return r ? std::string("ok") : r.error().display();
}

std::string at_end(const std::string& text, const std::string& message) {
    return message + " at line 1 column " + std::to_string(text.size());
}

// The rung read from the text (form 0), its parsed value (1) or its buffered content (2).
Result<Rung> rung_in_form(const std::string& text, int form) {
    // Text needs no parse step of its own; read_text drives the reader over the characters.
    if (form == 0) return read_text(text, read_rung);
    // Forms 1 and 2 use the parse result without checking it, so callers have to pass well-formed
    // JSON. Bad texts belong in in_text, in_value or in_buffered instead.
    if (form == 1) {
        auto v = cvn::json::parse_json_value(text);
        return read_rung(Input::value(*v));
    }
    // Any form other than 0 or 1 lands here, which is why the loops in the tests stop at form < 3.
    auto c = cvn::json::parse_buffered_content(text);
    return read_rung(Input::buffered(*c));
}

// Leaves out model, budget, enabled, stops and extra, and gives note as null, to show that
// defaulted members keep their initializers and that null is fine for an optional.
TEST(RecordObjectForm, DefaultsAndPresence) {
    // The timeout is written as the integer 5 on purpose: the f64 reader accepts integers and the
    // result is compared with 5.0.
    const std::string text = R"({"provider":"p","url":"u","timeout":5,"note":null})";
    for (int form = 0; form < 3; ++form) {
        Result<Rung> r = rung_in_form(text, form);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->provider, "p");
        EXPECT_EQ(r->model, "auto");
        EXPECT_EQ(r->budget, 7u);
        EXPECT_TRUE(r->enabled);
        EXPECT_EQ(r->note, std::nullopt);
        EXPECT_EQ(r->timeout, 5.0);
        EXPECT_TRUE(r->extra.is_null());
    }
}

// The owned form reads what the value form reads, and leaves what it did not read in place.
TEST(RecordObjectForm, OwnedFormMovesOnlyWhatItReads) {
    // The strings are long enough to be held on the heap in common std::string implementations, so
    // a move really takes the buffer instead of copying a few inline characters.
    const std::string text =
        R"({"provider":"a provider name past the short buffer","url":"u","timeout":5,)"
        R"("stops":["first stop sequence, long enough"],"extra":{"k":["v",1]},"other":"left as it was"})";
    auto v = cvn::json::parse_json_value(text);
    ASSERT_TRUE(v);
    Value owned = *v;
    // The value form runs on the untouched tree and serves as the reference for the owned read
    // that follows.
    auto expected = read_rung(Input::value(*v));
    auto r = read_rung(Input::owned(owned));
    ASSERT_TRUE(expected && r);
    EXPECT_EQ(r->provider, expected->provider);
    EXPECT_EQ(r->stops, expected->stops);
    EXPECT_EQ(r->extra, expected->extra);
    // Compares against *v and not against owned, since the owned tree may have given up its
    // "extra" subtree during the read.
    EXPECT_EQ(r->extra, *v->find("extra"));
    // "other" is not a field of the record, so the reader skips it and must leave both the key and
    // its string in the owned tree.
    ASSERT_NE(owned.find("other"), nullptr);
    EXPECT_EQ(*owned.find("other"), Value("left as it was"));
}

TEST(RecordObjectForm, ErrorsInEachForm) {
    // The value and buffered forms share one message because neither knows a position; the text
    // form has its own column so that each case pins where the error is raised.
    struct Case {
        std::string text;
        std::string message;  // value and buffered forms
        std::string text_form;
    };
    const std::string dup = R"({"provider":"p","provider":"p"})";
    // Type and value errors point at the last character of the offending value: in
    // {"url":"u","budget":-1} the 1 of -1 is character 22. Missing fields are found at the closing
    // brace. A bad member is reported before any missing one, so {"enabled":1} complains of the
    // boolean although provider is absent too.
    const std::vector<Case> cases = {
        {"{}", "missing field `provider`", "missing field `provider` at line 1 column 2"},
        {R"({"provider":"p","timeout":1})", "missing field `url`",
         at_end(R"({"provider":"p","timeout":1})", "missing field `url`")},
        {R"({"url":"u","budget":-1})", "invalid value: integer `-1`, expected u32",
         "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"provider":null})", "invalid type: null, expected a string",
         "invalid type: null, expected a string at line 1 column 16"},
        {R"({"provider":"p","url":"u","timeout":"5"})", "invalid type: string \"5\", expected f64",
         "invalid type: string \"5\", expected f64 at line 1 column 39"},
        {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean",
         "invalid type: integer `1`, expected a boolean at line 1 column 12"},
        {R"({"stops":"x"})", "invalid type: string \"x\", expected a sequence",
         "invalid type: string \"x\", expected a sequence at line 1 column 12"},
        {R"({"stops":["a",2]})", "invalid type: integer `2`, expected a string",
         "invalid type: integer `2`, expected a string at line 1 column 15"},
        {"5", "invalid type: integer `5`, expected struct Rung",
         "invalid type: integer `5`, expected struct Rung at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct Rung",
         "invalid type: string \"x\", expected struct Rung at line 1 column 3"},
    };
    for (const auto& c : cases) {
        // in_value also checks the owned form, so these three lines cover four ways of reading
        // each text.
        EXPECT_EQ(in_value(c.text, read_rung), c.message) << c.text;
        EXPECT_EQ(in_buffered(c.text, read_rung), c.message) << c.text;
        EXPECT_EQ(in_text(c.text, read_rung), c.text_form) << c.text;
    }
}

// The forms part ways here: buffered content and text still see both keys and refuse the second,
// while a parsed value has already merged them and cannot tell.
TEST(RecordObjectForm, RepeatedKeys) {
    const std::string dup = R"({"provider":"p","url":"a","url":"b","timeout":1})";
    EXPECT_EQ(in_buffered(dup, read_rung), "duplicate field `url`");
    // Column 31 is the closing quote of the second "url" key, so the repeat is refused at the key,
    // before its value "b" is read.
    EXPECT_EQ(in_text(dup, read_rung), "duplicate field `url` at line 1 column 31");
    // A parsed value holds the key once, with the last value.
    auto v = cvn::json::parse_json_value(dup);
    auto r = read_rung(Input::value(*v));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, "b");
    // Even equal values are refused; an unknown key may repeat.
    EXPECT_EQ(in_text(R"({"provider":"p","provider":"p"})", read_rung),
              "duplicate field `provider` at line 1 column 26");
    // The second "x" holds nested arrays and objects, so the skip has to step over a whole subtree
    // and still find provider after it.
    const std::string unknown_twice = R"({"x":1,"x":[2,{"y":null}],"provider":"p","url":"u","timeout":1})";
    EXPECT_EQ(in_text(unknown_twice, read_rung), "ok");
    EXPECT_EQ(in_buffered(unknown_twice, read_rung), "ok");
}

// Members are looked up from the one after the last found: any order, with unknown members
// between them, must read the same record, and a repeat after a guessed member is still seen.
TEST(RecordObjectForm, AnyMemberOrderReadsTheSameRecord) {
    // The first text follows the descriptor order, the second is its reverse, and the third is
    // mixed with an unknown "x" after the first member. Together they exercise lookups that hit at
    // once, that must wrap around, and that find nothing.
    const std::string orders[] = {
        R"({"provider":"p","model":"m","url":"u","note":"n","budget":2,"enabled":false,"stops":["s"],"timeout":5,"extra":1})",
        R"({"extra":1,"timeout":5,"stops":["s"],"enabled":false,"budget":2,"note":"n","url":"u","model":"m","provider":"p"})",
        R"({"url":"u","x":0,"provider":"p","timeout":5,"model":"m","extra":1,"note":"n","stops":["s"],"budget":2,"enabled":false})",
    };
    for (const std::string& text : orders) {
        for (int form = 0; form < 3; ++form) {
            Result<Rung> r = rung_in_form(text, form);
            ASSERT_TRUE(r) << text << " form " << form << ": " << r.error().display();
            EXPECT_EQ(r->provider, "p");
            EXPECT_EQ(r->model, "m");
            EXPECT_EQ(r->url, "u");
            EXPECT_EQ(r->note, "n");
            EXPECT_EQ(r->budget, 2u);
            EXPECT_FALSE(r->enabled);
            EXPECT_EQ(r->stops, std::vector<std::string>{"s"});
            EXPECT_EQ(r->timeout, 5.0);
            EXPECT_EQ(r->extra, Value(1));
        }
    }
    // After provider and model the next member in line would be url, so the second provider is off
    // the expected path. It must still be recognized as a repeat, at column 38, the end of its
    // key.
    EXPECT_EQ(in_text(R"({"provider":"p","model":"m","provider":"q"})", read_rung),
              "duplicate field `provider` at line 1 column 38");
    EXPECT_EQ(in_buffered(R"({"model":"m","url":"u","model":"n"})", read_rung), "duplicate field `model`");
}

TEST(RecordObjectForm, TextStreamsInMemberOrder) {
    // The type error of an early member wins over a syntax error later in the text.
    EXPECT_EQ(in_text(R"({"provider":5,"url": tru)", read_rung),
              "invalid type: integer `5`, expected a string at line 1 column 13");
    // A skipped member's value must still be well-formed JSON.
    EXPECT_EQ(in_text(R"({"zzz":[1,}], "provider":5})", read_rung), "expected value at line 1 column 11");
    // A record that reads completely is still an error when anything but whitespace follows it;
    // the x is character 40.
    EXPECT_EQ(in_text(R"({"provider":"p","url":"u","timeout":1} x)", read_rung),
              "trailing characters at line 1 column 40");
    // Column 0 means that nothing has been consumed yet.
    EXPECT_EQ(in_text("", read_rung), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(in_text(R"({"provider":"p")", read_rung), "EOF while parsing an object at line 1 column 15");
    EXPECT_EQ(in_text(R"({"provider":"p",})", read_rung), "trailing comma at line 1 column 17");
}

// An array fills fields by position and stops early at the end of its elements. Missing defaulted
// positions are passed over, and the first missing position without a default is reported as the
// length.
TEST(RecordArrayForm, MissingElementsAndDefaults) {
    struct Case {
        std::string text;
        std::string message;
    };
    // With ["p","m","u",null] the positions 4, 5 and 6 (budget, enabled, stops) are defaulted and
    // passed over, and position 7 is the required timeout, hence "invalid length 7" though four
    // elements were given. With eight elements just extra is missing, which is defaulted, so the
    // read succeeds.
    const std::vector<Case> cases = {
        {"[]", "invalid length 0, expected struct Rung with 9 elements"},
        // Position 1 is defaulted; position 2 is the required url.
        {R"(["p"])", "invalid length 2, expected struct Rung with 9 elements"},
        {R"(["p","m"])", "invalid length 2, expected struct Rung with 9 elements"},
        // An optional field that is not defaulted still needs its element.
        {R"(["p","m","u"])", "invalid length 3, expected struct Rung with 9 elements"},
        {R"(["p","m","u",null])", "invalid length 7, expected struct Rung with 9 elements"},
        {R"(["p","m","u",null,1,true,[],2.5])", "ok"},
        {R"(["p","m","u",null,1,true,[],2.5,{"k":1}])", "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in_value(c.text, read_rung), c.message) << c.text;
        EXPECT_EQ(in_buffered(c.text, read_rung), c.message) << c.text;
        // The shortage shows at the closing bracket, so the text form adds the full length as
        // column: ["p"] has five characters and reports column 5.
        EXPECT_EQ(in_text(c.text, read_rung), c.message == "ok" ? c.message : at_end(c.text, c.message)) << c.text;
    }
    // Eight distinct, non-default values prove that each element lands in its own field and not
    // one place off.
    auto v = cvn::json::parse_json_value(R"(["p","m","u","n",9,false,["s"],1.5])");
    auto r = read_rung(Input::value(*v));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->model, "m");
    EXPECT_EQ(r->note, "n");
    EXPECT_EQ(r->budget, 9u);
    EXPECT_FALSE(r->enabled);
    EXPECT_EQ(r->stops, std::vector<std::string>{"s"});
}

TEST(RecordArrayForm, TooManyElementsPerForm) {
    // Ten elements for nine fields, with every one of the first nine valid, so the surplus is the
    // sole reason to fail.
    const std::string text = R"(["p","m","u",null,1,true,[],2.5,null,0])";
    EXPECT_EQ(in_value(text, read_rung), "invalid length 10, expected fewer elements in array");
    EXPECT_EQ(in_buffered(text, read_rung), "invalid length 10, expected 9 elements in sequence");
    // The text form does not count the rest. It expects a closing bracket after the ninth element
    // and stops at the tenth, the 0, which is the last character but one; hence size() - 1.
    EXPECT_EQ(in_text(text, read_rung), "trailing characters at line 1 column " + std::to_string(text.size() - 1));
    // A comma followed by the bracket is a syntax error of its own and must not be mistaken for a
    // tenth element.
    EXPECT_EQ(in_text(R"(["p","m","u",null,1,true,[],2.5,null,])", read_rung), "trailing comma at line 1 column 38");
}

// One field, to show the singular text of the buffered form.
struct Details {
    std::string reason;
};
// A single required field makes the element count 1, so the messages must say "1 element" and not
// "1 elements".
constexpr auto kDetails = record<Details>("struct Details", field<&Details::reason>("reason"));
Result<Details> read_details(Input in) { return read_record(in, kDetails); }

TEST(RecordArrayForm, SingularTexts) {
    EXPECT_EQ(in_value("[]", read_details), "invalid length 0, expected struct Details with 1 element");
    // The value form words the shortage and the buffered form words the surplus, so both singular
    // texts are covered.
    EXPECT_EQ(in_buffered(R"(["a","b"])", read_details), "invalid length 2, expected 1 element in sequence");
}

TEST(Scalars, UnsignedFloatAndBoolRules) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The number's spelling decides its kind. 1.0 and 1e3 are floating point even though they are
    // whole, and -0 becomes -0.0. 18446744073709551616 is 2^64, one past the largest 64-bit
    // unsigned value, so it too is held as a float and fails by type, whereas 4294967296 is an
    // integer that fails by range.
    const std::vector<Case> u32_cases = {
        {"4294967295", "ok"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"1.0", "invalid type: floating point `1.0`, expected u32"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32"},
        {"-0", "invalid type: floating point `-0.0`, expected u32"},
        {"null", "invalid type: null, expected u32"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u32"},
        {"\"5\"", "invalid type: string \"5\", expected u32"},
        {"[1]", "invalid type: sequence, expected u32"},
    };
    for (const auto& c : u32_cases) {
        EXPECT_EQ(in_value(c.text, read_u32), c.message) << c.text;
        EXPECT_EQ(in_buffered(c.text, read_u32), c.message) << c.text;
        // A scalar is consumed before its type is judged, so the column is the text's length. A
        // sequence is refused on sight of its bracket with nothing consumed, so [1] reports column
        // 0.
        const std::string pos = c.text == "[1]" ? "0" : std::to_string(c.text.size());
        EXPECT_EQ(in_text(c.text, read_u32), c.message == "ok" ? c.message : c.message + " at line 1 column " + pos)
            << c.text;
    }
    EXPECT_EQ(in_value("65536", read_u16), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(in_value("-3", read_usize), "invalid value: integer `-3`, expected usize");
    // The exponent is beyond the range of a double, so the number itself is refused with its own
    // message and no type is mentioned.
    EXPECT_EQ(in_text("1e400", read_f64), "number out of range at line 1 column 5");
    EXPECT_EQ(in_value("\"5\"", read_f64), "invalid type: string \"5\", expected f64");
    EXPECT_EQ(in_value("true", read_f64), "invalid type: boolean `true`, expected f64");
    EXPECT_EQ(in_value("1", read_bool), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(in_value("\"true\"", read_bool), "invalid type: string \"true\", expected a boolean");
    // Integers, negative ones included, are accepted where f64 is asked for; strings and booleans
    // are not converted.
    auto five = read_text("5", read_f64);
    ASSERT_TRUE(five);
    EXPECT_EQ(*five, 5.0);
    auto neg = read_text("-2", read_f64);
    EXPECT_EQ(*neg, -2.0);
}

TEST(Enumerations, AcceptedShapesPerForm) {
    struct Case {
        std::string text;
        std::string message;
        std::string text_form;
    };
    // A unit variant may be a bare string or a map with that name as its one key and null as its
    // value. Text cannot count keys ahead, so for an empty map or a second key it gives a
    // syntax-style "expected value" where the other forms say "map with a single key". Names are
    // matched with case, so "OpenAI" is unknown.
    const std::vector<Case> cases = {
        {"\"openai\"", "ok", "ok"},
        {R"({"openai":null})", "ok", "ok"},
        {R"({"openai":1})", "invalid type: integer `1`, expected unit",
         "invalid type: integer `1`, expected unit at line 1 column 11"},
        {R"({"openai":null,"halvorn":null})", "invalid value: map, expected map with a single key",
         "expected value at line 1 column 14"},
        {"{}", "invalid value: map, expected map with a single key", "expected value at line 1 column 2"},
        {"5", "invalid type: integer `5`, expected string or map", "expected value at line 1 column 1"},
        {"\"x\"", "unknown variant `x`, expected `halvorn` or `openai`",
         "unknown variant `x`, expected `halvorn` or `openai` at line 1 column 3"},
        {R"({"x":null})", "unknown variant `x`, expected `halvorn` or `openai`",
         "unknown variant `x`, expected `halvorn` or `openai` at line 1 column 4"},
        {"\"OpenAI\"", "unknown variant `OpenAI`, expected `halvorn` or `openai`",
         "unknown variant `OpenAI`, expected `halvorn` or `openai` at line 1 column 8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in_value(c.text, read_decisions_dialect), c.message) << c.text;
        EXPECT_EQ(in_buffered(c.text, read_decisions_dialect), c.message) << c.text;
        EXPECT_EQ(in_text(c.text, read_decisions_dialect), c.text_form) << c.text;
    }
    // Whitespace is allowed at each place between tokens in the map shape, and around it.
    auto v = read_text(R"( { "openai" : null } )", read_decisions_dialect);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, DecisionsDialect::openai);
}

// A record chosen by the tag member "type".
struct Exponential {
    std::uint64_t base_delay_ms = 0;
    std::uint64_t max_delay_ms = 0;
    double multiplier = 0;
};
// The field order again sets the array positions, counted after the tag. With unknown keys
// refused, a stray member is an error here, unlike in Rung.
constexpr auto kExponential =
    record<Exponential>("struct variant Backoff::Exponential", field<&Exponential::base_delay_ms>("base_delay_ms"),
                        field<&Exponential::max_delay_ms>("max_delay_ms"),
                        field<&Exponential::multiplier>("multiplier"))
        .refuse_unknown_keys();
// The index in this array is what read_tagged returns as variant, and read_backoff relies on 0
// being "none". The order also shows in the "expected `none` or `exponential`" text.
constexpr std::string_view kBackoffVariants[] = {"none", "exponential"};
// The first string is what errors say was expected when the input is neither an object nor an
// array, as with 5.
constexpr TaggedDesc kBackoff{"internally tagged enum Backoff", "type", kBackoffVariants};
using Backoff = std::variant<std::monostate, Exponential>;

// Works in two steps: read_tagged finds the tag and keeps the other members, then the chosen
// variant is read from what was kept.
Result<Backoff> read_backoff(Input in) {
    auto t = read_tagged(in, kBackoff);
    if (!t) return std::unexpected(std::move(t.error()));
    // For "none" the kept members are never looked at, which is why
    // {"type":"none","anything":[1,2]} succeeds.
    if (t->variant == 0) return Backoff{};
    // t->input() presents the members without the tag; were "type" still among them,
    // refuse_unknown_keys would reject it. The view is taken from t, so t has to outlive this
    // read.
    auto e = read_record(t->input(), kExponential);
    if (!e) return std::unexpected(std::move(e.error()));
    return Backoff{*e};
}

TEST(TaggedRecords, TagAnywhereAndVariantRules) {
    struct Case {
        std::string text;
        std::string message;  // every form; text-form syntax-level errors carry positions
        std::string text_form;
    };
    // In array form the tag is element 0 and lengths count what follows it:
    // ["exponential",1,2,3,4] leaves four elements for three fields and reports length 4. Errors
    // in finding the tag carry a position in text form, while errors in the variant's fields do
    // not. The unknown key x is reported ahead of the missing fields.
    const std::vector<Case> cases = {
        {R"({"type":"exponential","base_delay_ms":1,"max_delay_ms":2,"multiplier":2.0})", "ok", "ok"},
        {R"({"base_delay_ms":1,"max_delay_ms":2,"multiplier":2,"type":"exponential"})", "ok", "ok"},
        {R"({"type":"none","anything":[1,2]})", "ok", "ok"},
        {R"(["exponential",1,2,3.5])", "ok", "ok"},
        {R"(["none"])", "ok", "ok"},
        {R"({"base_delay_ms":1})", "missing field `type`", "missing field `type` at line 1 column 19"},
        {"[]", "missing field `type`", "missing field `type` at line 1 column 2"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier",
         "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":"linear"})", "unknown variant `linear`, expected `none` or `exponential`",
         "unknown variant `linear`, expected `none` or `exponential` at line 1 column 16"},
        {"5", "invalid type: integer `5`, expected internally tagged enum Backoff",
         "invalid type: integer `5`, expected internally tagged enum Backoff at line 1 column 1"},
        // Variant fields are read from what was kept, in the buffered form, without a position.
        {R"({"type":"exponential","base_delay_ms":1})", "missing field `max_delay_ms`", "missing field `max_delay_ms`"},
        {R"({"type":"exponential","x":1})",
         "unknown field `x`, expected one of `base_delay_ms`, `max_delay_ms`, `multiplier`",
         "unknown field `x`, expected one of `base_delay_ms`, `max_delay_ms`, `multiplier`"},
        {R"(["exponential",1,2,3,4])", "invalid length 4, expected 3 elements in sequence",
         "invalid length 4, expected 3 elements in sequence"},
        {R"(["exponential",1])", "invalid length 1, expected struct variant Backoff::Exponential with 3 elements",
         "invalid length 1, expected struct variant Backoff::Exponential with 3 elements"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in_value(c.text, read_backoff), c.message) << c.text;
        EXPECT_EQ(in_buffered(c.text, read_backoff), c.message) << c.text;
        EXPECT_EQ(in_text(c.text, read_backoff), c.text_form) << c.text;
    }
    // A repeated tag: a parsed value holds it once.
    const std::string two_tags = R"({"type":"none","type":"none"})";
    // Here the second tag is refused although it equals the first; column 21 is the end of the
    // second "type" key.
    EXPECT_EQ(in_buffered(two_tags, read_backoff), "duplicate field `type`");
    EXPECT_EQ(in_text(two_tags, read_backoff), "duplicate field `type` at line 1 column 21");
    EXPECT_EQ(in_value(two_tags, read_backoff), "ok");
    // The tag sits in the middle, so multiplier has to be kept before the variant is known and
    // joined with the members that come after.
    auto b = read_text(R"({"multiplier":1.5,"type":"exponential","max_delay_ms":9,"base_delay_ms":3})", read_backoff);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::get<Exponential>(*b).max_delay_ms, 9u);
}

// A tagged member inside a text-form record: a variant error takes the enclosing record's
// position once it has looked past the member.
struct Admission {
    std::optional<Backoff> backoff;
    std::string id;
};
// The backoff reader is wrapped in read_optional so that null gives an empty optional, while a
// Backoff holding monostate means an explicit "none". id is defaulted, so the second text of the
// test may omit it.
constexpr auto kAdmission = record<Admission>(
    "struct Admission",
    field<&Admission::backoff, [](Input in) { return read_optional(in, read_backoff); }>("backoff", Presence::optional),
    field<&Admission::id>("id", Presence::defaulted));

TEST(TaggedRecords, NestedInTextRecordGetsOuterPosition) {
    const std::string text = R"({"backoff":{"type":"exponential"},"id":"x"})";
    // The inner error has no position of its own. Character 33 is the brace that closes the
    // backoff object, where the outer reader stands once it has taken the member.
    EXPECT_EQ(in_text(text, [](Input in) { return read_record(in, kAdmission); }),
              "missing field `base_delay_ms` at line 1 column 33");
    auto ok = read_text(R"({"backoff":null})", [](Input in) { return read_record(in, kAdmission); });
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->backoff.has_value());
}

// A record embedding another record's members.
struct Failure {
    FailureClass failure_class = FailureClass::internal;
    std::string safe_message;
    bool retryable = false;
};
// This table serves as the embedded part below, so its fields are looked up among the members of
// the outer object and not under a "failure" key.
constexpr auto kFailure = record<Failure>("struct Failure", field<&Failure::failure_class>("failure_class"),
                                          field<&Failure::safe_message>("safe_message"),
                                          field<&Failure::retryable>("retryable", Presence::defaulted));
struct InputFailure {
    std::string status;
    Failure failure;
};
// Own fields are listed first and the embedded record is added by flatten. Such a record has no
// fixed element positions and therefore reads from objects but refuses arrays.
constexpr auto kInputFailure = record<InputFailure>("struct InputFailure", field<&InputFailure::status>("status"))
                                   .flatten<&InputFailure::failure, kFailure>();
Result<InputFailure> read_input_failure(Input in) { return read_record(in, kInputFailure); }

TEST(FlattenedRecords, OwnFieldsThenEmbeddedRecord) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The embedded fields may surround the own ones, and junk is ignored. When both status and
    // safe_message are missing, the own field status is the one reported. Repeats are refused in
    // the outer and the embedded record alike.
    const std::vector<Case> cases = {
        {R"({"safe_message":"m","status":"blocked","junk":1,"failure_class":"guardrail"})", "ok"},
        {R"(["blocked","guardrail","m"])", "invalid type: sequence, expected struct InputFailure"},
        {R"({"status":"s","failure_class":"guardrail"})", "missing field `safe_message`"},
        {R"({"failure_class":"guardrail"})", "missing field `status`"},
        {R"({"status":"s","failure_class":"guardrail","safe_message":"a","safe_message":"b"})",
         "duplicate field `safe_message`"},
        {R"({"status":"s","failure_class":"nope","safe_message":"a"})",
         "unknown variant `nope`, expected one of `invalid_request`, `unsupported_capability`, `authentication`, "
         "`authorization`, `quota_exceeded`, `throttled`, `transport`, `timeout`, `provider_authentication`, "
         "`provider_not_found`, `provider_quota`, `refusal`, `empty_completion`, `malformed_response`, "
         "`provider_internal`, `cancelled`, `guardrail`, `internal`, `unavailable`"},
        {R"({"status":"s","status":"t"})", "duplicate field `status`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in_buffered(c.text, read_input_failure), c.message) << c.text;
        // A parsed value already folded a repeated key.
        if (c.message.rfind("duplicate", 0) != 0) {
            EXPECT_EQ(in_value(c.text, read_input_failure), c.message) << c.text;
        }
        const std::string t = in_text(c.text, read_input_failure);
        // Compares just the front of the answer, because the text form may append a position that
        // the table does not list.
        EXPECT_EQ(t.substr(0, c.message.size()), c.message) << c.text;
    }
    // The sequence is refused before its bracket is consumed, so the column is 0, as with [1] in
    // the scalar cases.
    EXPECT_EQ(in_text(R"(["blocked"])", read_input_failure),
              "invalid type: sequence, expected struct InputFailure at line 1 column 0");
    auto r = read_text(R"({"safe_message":"m","status":"blocked","failure_class":"guardrail","retryable":true})",
                       read_input_failure);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "blocked");
    EXPECT_EQ(r->failure.failure_class, FailureClass::guardrail);
    EXPECT_EQ(r->failure.safe_message, "m");
    EXPECT_TRUE(r->failure.retryable);
}

// Alternatives without a tag.
struct Accepted {
    Rung wire;
};
// An overload for Rung that fills an existing object, which lets a field such as Accepted::wire
// hold a Rung without naming a reader.
Status read_into(Input in, Rung& out) { return read_record_into(in, kRung, out); }
constexpr auto kAccepted = record<Accepted>("struct Accepted", field<&Accepted::wire>("wire"));
struct Rejected {
    std::string reason;
};
// object_form_only stops an array like ["no"] from being taken as a Rejected by position.
constexpr auto kRejected =
    record<Rejected>("struct variant RoundReply::Rejected", field<&Rejected::reason>("reason")).object_form_only();
using RoundReply = std::variant<Accepted, Rejected>;

// Both alternatives get the same input in turn, in the order given, and the first success is
// returned. The order matters for input that would satisfy both, since these records ignore
// unknown keys.
Result<RoundReply> read_round_reply(Input in) {
    return read_untagged<RoundReply>(
        in, "RoundReply",
        [](Input b) -> Result<RoundReply> {
            auto a = read_record(b, kAccepted);
            // This error makes the next alternative be tried; its text does not reach the caller
            // when both fail.
            if (!a) return std::unexpected(std::move(a.error()));
            return RoundReply{std::move(*a)};
        },
        [](Input b) -> Result<RoundReply> {
            auto r = read_record(b, kRejected);
            if (!r) return std::unexpected(std::move(r.error()));
            return RoundReply{std::move(*r)};
        });
}

TEST(UntaggedAlternatives, FirstThatReadsWins) {
    auto a = read_text(R"({"wire":{"provider":"p","url":"u","timeout":1}})", read_round_reply);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->index(), 0u);
    auto b = read_text(R"({"reason":"no"})", read_round_reply);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::get<Rejected>(*b).reason, "no");
    // wire lacks url, so Accepted fails, and there is no reason, so Rejected fails. The caller
    // sees one general message, without a position even in text form.
    const std::string neither = R"({"wire":{"provider":"p","timeout":1}})";
    const std::string message = "data did not match any variant of untagged enum RoundReply";
    EXPECT_EQ(in_text(neither, read_round_reply), message);
    EXPECT_EQ(in_value(neither, read_round_reply), message);
    EXPECT_EQ(in_buffered(neither, read_round_reply), message);
    // The object-only alternative refuses an array.
    EXPECT_EQ(in_value(R"(["no"])", [](Input in) { return read_record(in, kRejected); }),
              "invalid type: sequence, expected struct variant RoundReply::Rejected");
    // Only syntax can fail before the alternatives are tried.
    EXPECT_EQ(in_text("{\"reason\":", read_round_reply), "EOF while parsing a value at line 1 column 10");
}

TEST(Containers, TuplesAndMaps) {
    auto read3 = [](Input in) -> Result<std::vector<std::string>> {
        // The vector is sized first because the callback writes by index; out[i] has to exist for
        // i from 0 to 2.
        std::vector<std::string> out(3);
        auto s = read_tuple(in, 3, [&](std::size_t i, Input e) { return read_into(e, out[i]); });
        if (!s) return std::unexpected(std::move(s.error()));
        return out;
    };
    EXPECT_EQ(in_value(R"(["a","b","c"])", read3), "ok");
    EXPECT_EQ(in_value(R"(["a","b"])", read3), "invalid length 2, expected a tuple of size 3");
    EXPECT_EQ(in_value(R"(["a","b","c","d"])", read3), "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(in_buffered(R"(["a","b","c","d"])", read3), "invalid length 4, expected 3 elements in sequence");
    // Three elements are read and the fourth begins at character 14, where the text form stops.
    // The value and buffered forms can count, so they report length 4.
    EXPECT_EQ(in_text(R"(["a","b","c","d"])", read3), "trailing characters at line 1 column 14");
    EXPECT_EQ(in_value("{}", read3), "invalid type: map, expected a tuple of size 3");

    auto read_map_of_u32 = [](Input in) -> Result<std::map<std::string, std::uint32_t>> {
        std::map<std::string, std::uint32_t> m;
        if (auto s = read_into(in, m); !s) return std::unexpected(std::move(s.error()));
        return m;
    };
    // A map, unlike a record, accepts a repeated key and the last value wins, so "a" ends as 3.
    auto m = read_text(R"({"a":1,"b":2,"a":3})", read_map_of_u32);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("a"), 3u);
    EXPECT_EQ(in_value("[]", read_map_of_u32), "invalid type: sequence, expected a map");
    EXPECT_EQ(in_text(R"({"a":"x"})", read_map_of_u32), "invalid type: string \"x\", expected u32 at line 1 column 8");
}

TEST(SharedReaders, OptionalScalars) {
    // The outer * takes the value out of the Result, so what is compared is the optional itself.
    EXPECT_EQ(*read_text("null", read_optional_string), std::nullopt);
    EXPECT_EQ(*read_text(" \"x\" ", read_optional_string), "x");
    EXPECT_EQ(in_text("5", read_optional_string), "invalid type: integer `5`, expected a string at line 1 column 1");
    // Three ways for text to fail near null: "nul" ends too soon, "nulx" has a wrong fourth
    // letter, and blanks alone hold no value, with the blanks counted in the column.
    EXPECT_EQ(in_text("nul", read_optional_string), "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(in_text("nulx", read_optional_string), "expected ident at line 1 column 4");
    EXPECT_EQ(in_text("   ", read_optional_string), "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(*read_text("7", read_optional_u64), 7u);
    EXPECT_EQ(in_text("-7", read_optional_u64), "invalid value: integer `-7`, expected usize at line 1 column 2");
    EXPECT_EQ(in_text("4294967296", read_optional_u32),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(*read_text("null", read_optional_u32), std::nullopt);
    // A null inside the tree stays a null value; a null at the top gives an empty optional, as the
    // check below shows.
    auto j = read_text(R"({"a":[1,{"b":null}]})", read_optional_json_value);
    ASSERT_TRUE(j && *j);
    EXPECT_EQ(cvn::json::serialize_json_value(**j), R"({"a":[1,{"b":null}]})");
    EXPECT_EQ(*read_text("null", read_optional_json_value), std::nullopt);
    auto shared = read_text(R"([1,2])", read_shared_json_value);
    ASSERT_TRUE(shared);
    auto copy = *shared;
    // The result and the copy are the two owners, so the reader has kept no reference of its own.
    EXPECT_EQ(copy.use_count(), 2);
    EXPECT_EQ(cvn::json::serialize_json_value(*copy), "[1,2]");
}

TEST(SharedReaders, BufferedObjectFloatAndStringMap) {
    auto obj = cvn::json::parse_buffered_content(R"({"b":1,"a":{"x":[]},"b":2})");
    auto o = read_buffered_optional_object(Input::buffered(*obj));
    ASSERT_TRUE(o && *o);
    // A repeated key keeps the place of its first appearance and takes the last value: "b" stays
    // ahead of "a" but holds 2.
    EXPECT_EQ(cvn::json::serialize_json_value(Value(**o)), R"({"b":2,"a":{"x":[]}})");
    EXPECT_EQ(in_buffered("null", read_buffered_optional_object), "ok");
    EXPECT_EQ(in_buffered("5", read_buffered_optional_object), "invalid type: integer `5`, expected a map");

    EXPECT_EQ(in_buffered("null", read_buffered_optional_f64), "ok");
    auto f = cvn::json::parse_buffered_content("3");
    // The first * opens the Result and the second the optional; the integer 3 is read as 3.0.
    EXPECT_EQ(**read_buffered_optional_f64(Input::buffered(*f)), 3.0);
    EXPECT_EQ(in_buffered("\"3\"", read_buffered_optional_f64), "invalid type: string \"3\", expected f64");

    auto headers = cvn::json::parse_buffered_content(R"({"a":"1","b":"2","a":"3"})");
    auto m = read_buffered_string_map(Input::buffered(*headers));
    ASSERT_TRUE(m);
    // Three members with "a" twice leave two entries, and the later "3" replaces the "1".
    EXPECT_EQ(m->size(), 2u);
    EXPECT_EQ(m->at("a"), "3");
    EXPECT_EQ(in_buffered(R"({"a":1})", read_buffered_string_map), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(in_buffered("[]", read_buffered_string_map), "invalid type: sequence, expected a map");
}

TEST(Forms, BufferedViewOverParsedValue) {
    // A parsed value read with the buffered rules gives the buffered texts.
    auto v = cvn::json::parse_json_value(R"(["p","m","u",null,1,true,[],2.5,null,0])");
    // The Input factory picks the rules, not the type of the tree: the same kind of value through
    // Input::value would say "expected fewer elements in array" for these ten elements.
    auto r = read_rung(Input::buffered(*v));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid length 10, expected 9 elements in sequence");
    // A parsed tree no longer knows where its parts stood in the text, so the error's position
    // stays empty.
    EXPECT_FALSE(r.error().position.has_value());
}

}  // namespace
