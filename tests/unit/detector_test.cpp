#include "guardrails/detector.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cvn::guardrails;

DetectorHandle make_detector(std::vector<std::string> patterns, std::vector<std::string> families = {},
                             std::string replacement = "#") {
    auto detector = build_regex_detector({std::move(patterns), std::move(families), std::move(replacement)});
    if (!detector) ADD_FAILURE() << "construction failed: " << detector.error();
    return detector ? *detector : nullptr;
}

// nullopt stands for "nothing matched"; a limit error fails the test.
std::optional<std::string> redact(const DetectorHandle& detector, std::string_view subject) {
    auto result = redact_with_detector(*detector, subject);
    if (!result) {
        ADD_FAILURE() << "scan failed: " << result.error().message();
        return std::nullopt;
    }
    return *result;
}

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Construction: every error text, and which check wins when several apply.

struct ConstructionCase {
    const char* name;
    DetectorSpec spec;
    const char* error;  // null: construction succeeds
};

TEST(DetectorConstruction, ErrorsInTheirOrder) {
    const std::vector<std::string> thirty_three(33, "a");
    const ConstructionCase cases[] = {
        {"count before replacement", {thirty_three, {}, ""}, "too many custom expressions"},
        {"thirty-two expressions", {std::vector<std::string>(32, "a"), {}, "#"}, nullptr},
        {"empty replacement", {{"a"}, {}, ""}, "replacement must contain 1 to 128 characters"},
        {"129 one-byte characters", {{"a"}, {}, std::string(129, 'x')}, "replacement must contain 1 to 128 characters"},
        {"128 two-byte characters", {{"a"}, {}, repeat("\xC3\xA9", 128)}, nullptr},
        {"replacement before expressions", {{""}, {}, ""}, "replacement must contain 1 to 128 characters"},
        {"empty expression", {{""}, {}, "#"}, "each expression must contain 1 to 1024 UTF-8 bytes"},
        {"1025-byte expression",
         {{std::string(1025, 'a')}, {}, "#"},
         "each expression must contain 1 to 1024 UTF-8 bytes"},
        {"1024-byte expression", {{std::string(1024, 'a')}, {}, "#"}, nullptr},
        {"translation text passes unchanged", {{"a\\1"}, {}, "#"}, "backreferences are not supported"},
        {"expressions checked in order", {{"[a", ""}, {}, "#"}, "unterminated character class"},
        {"compile failure", {{"("}, {}, "#"}, "expression is not supported by the native detector"},
        {"custom expressions before families", {{"\\"}, {"nope"}, "#"}, "trailing escape"},
        {"capitalised family", {{}, {"Email"}, "#"}, "unknown builtin family"},
        {"unknown family after good ones", {{}, {"email", "api_key", "ssn"}, "#"}, "unknown builtin family"},
        {"no rules", {{}, {}, "#"}, "rule has no expressions"},
        {"families only", {{}, {"api_key", "credit_card", "email"}, "#"}, nullptr},
    };
    for (const auto& c : cases) {
        auto detector = build_regex_detector(c.spec);
        if (c.error == nullptr) {
            EXPECT_TRUE(detector.has_value()) << c.name << ": " << (detector ? "" : detector.error());
        } else {
            ASSERT_FALSE(detector.has_value()) << c.name;
            EXPECT_EQ(detector.error(), c.error) << c.name;
        }
    }
}

TEST(DetectorConstruction, RulesFollowPatternsThenFamilies) {
    auto detector = make_detector({"x", "y"}, {"email", "credit_card", "email"});
    ASSERT_TRUE(detector);
    ASSERT_EQ(detector->rules().size(), 5u);
    const bool card_flags[] = {false, false, false, true, false};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(detector->rules()[i].card_check, card_flags[i]) << i;
    // A repeated family is a second, identical rule.
    EXPECT_EQ(detector->rules()[2].expression->pattern(), detector->rules()[4].expression->pattern());
}

struct SpecTextCase {
    const char* json;
    const char* error;  // null: builds, and redacts "cat" to "c#t"
};

TEST(DetectorConstruction, SpecJson) {
    const SpecTextCase cases[] = {
        {R"({"replacement":"#","patterns":["a"]})", nullptr},
        {R"({"patterns":["a"],"other":{"x":[1,{"y":null}]},"other":2,"replacement":"#"})", nullptr},
        {R"([["a"],[],"#"])", nullptr},
        {R"( [ [ "a" ] , [ ] , "#" ] )", nullptr},
        {R"({"replacement":"#"})", "rule has no expressions"},
        {R"({"patterns":["a"]})", "invalid detector spec: missing field `replacement` at line 1 column 18"},
        {"{\n\"patterns\": [\"a\"]\n}", "invalid detector spec: missing field `replacement` at line 3 column 1"},
        {R"({})", "invalid detector spec: missing field `replacement` at line 1 column 2"},
        {R"({"replacement":"#","replacement":"$"})",
         "invalid detector spec: duplicate field `replacement` at line 1 column 32"},
        {R"({"patterns":[1],"replacement":"#"})",
         "invalid detector spec: invalid type: integer `1`, expected a string at line 1 column 14"},
        {R"({"patterns":"a","replacement":"#"})",
         "invalid detector spec: invalid type: string \"a\", expected a sequence at line 1 column 15"},
        {R"([["a"],null,"#"])", "invalid detector spec: invalid type: null, expected a sequence at line 1 column 11"},
        {R"([["a"]])",
         "invalid detector spec: invalid length 2, expected struct DetectorSpec with 3 elements at line 1 column 7"},
        {R"([])",
         "invalid detector spec: invalid length 2, expected struct DetectorSpec with 3 elements at line 1 column 2"},
        {R"([["a"],[],"#",1])", "invalid detector spec: trailing characters at line 1 column 15"},
        {R"({"replacement":"#","builtin_patterns":["email"]} x)",
         "invalid detector spec: trailing characters at line 1 column 50"},
        {"x", "invalid detector spec: expected value at line 1 column 1"},
        {"5", "invalid detector spec: invalid type: integer `5`, expected struct DetectorSpec at line 1 column 1"},
        {"", "invalid detector spec: EOF while parsing a value at line 1 column 0"},
        // Reading succeeds, then the construction checks run.
        {R"({"patterns":["a"],"replacement":""})", "replacement must contain 1 to 128 characters"},
    };
    for (const auto& c : cases) {
        auto detector = build_regex_detector_from_json(c.json);
        if (c.error == nullptr) {
            ASSERT_TRUE(detector.has_value()) << c.json << ": " << detector.error();
            EXPECT_EQ(redact(*detector, "cat"), "c#t") << c.json;
        } else {
            ASSERT_FALSE(detector.has_value()) << c.json;
            EXPECT_EQ(detector.error(), c.error) << c.json;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Translation into RE2 syntax.

struct TranslationCase {
    const char* source;
    const char* output;  // null when an error is expected
    const char* error;
};

TEST(DetectorTranslation, RewritesAndRefusals) {
    const TranslationCase cases[] = {
        // Shorthand classes and boundaries outside a class become ASCII forms.
        {"\\d", "[0-9]", nullptr},
        {"\\D", "[^0-9]", nullptr},
        {"\\w", "[0-9A-Za-z_]", nullptr},
        {"\\W", "[^0-9A-Za-z_]", nullptr},
        {"\\s", "[\\t\\n\\x0C\\r ]", nullptr},
        {"\\S", "[^\\t\\n\\x0C\\r ]", nullptr},
        {"\\bx\\B", "(?:\\b)x(?:\\B)", nullptr},
        // Other escapes and ordinary characters are copied.
        {"\\.\\xFF\\p{Greek}\\x{41}", "\\.\\xFF\\p{Greek}\\x{41}", nullptr},
        {"a--b&~]", "a--b&~]", nullptr},
        {"caf\xC3\xA9", "caf\xC3\xA9", nullptr},
        // Inside a class.
        {"[\\d\\s]", "[0-9\\t\\n\\x0C\\r ]", nullptr},
        {"[\\w-]", "[0-9A-Za-z_-]", nullptr},
        {"[]a]", "[\\]a]", nullptr},
        {"[^]a]", "[^\\]a]", nullptr},
        {"[a]]", "[a]]", nullptr},
        {"[^^]]", "[^^]]", nullptr},
        {"[a-z&&[aeiou]]", "[a-z\\&\\&\\[aeiou]]", nullptr},
        {"[~~]", "[\\~\\~]", nullptr},
        {"[[:alpha:]_]", "[[:alpha:]_]", nullptr},
        {"[[:^digit:]]", "[[:^digit:]]", nullptr},
        {"[[]", "[\\[]", nullptr},
        {"[\\]]", "[\\]]", nullptr},
        // Refusals of the translation itself.
        {"\\", nullptr, "trailing escape"},
        {"[a\\", nullptr, "trailing escape"},
        {"(a)\\1", nullptr, "backreferences are not supported"},
        {"[\\9]", nullptr, "backreferences are not supported"},
        {"[\\D]", nullptr, "negated perl class inside a class"},
        {"[\\W]", nullptr, "negated perl class inside a class"},
        {"[\\S]", nullptr, "negated perl class inside a class"},
        {"[\\b]", nullptr, "word boundary inside a class"},
        {"[\\B]", nullptr, "word boundary inside a class"},
        {"[[:alpha]", nullptr, "unterminated posix class"},
        {"[a--]", nullptr, "ambiguous class subtraction syntax"},
        {"[a-z--[aeiou]]", nullptr, "ambiguous class subtraction syntax"},
        {"[a-z", nullptr, "unterminated character class"},
        {"[]", nullptr, "unterminated character class"},
        {"[^]", nullptr, "unterminated character class"},
        // The first error wins.
        {"[\\1", nullptr, "backreferences are not supported"},
        {"[\\Da--", nullptr, "negated perl class inside a class"},
        // Forms RE2 would accept but the dialect lacks or reads differently.
        {"\\0", nullptr, "expression is not supported by the native detector"},
        {"[\\0]", nullptr, "expression is not supported by the native detector"},
        {"a\\C", nullptr, "expression is not supported by the native detector"},
        {"\\Qa.b\\E", nullptr, "expression is not supported by the native detector"},
        {"\\<word\\>", nullptr, "expression is not supported by the native detector"},
        {"[\\<]", nullptr, "expression is not supported by the native detector"},
        {"a{,3}", nullptr, "expression is not supported by the native detector"},
        {"a{", nullptr, "expression is not supported by the native detector"},
        {"\\b{start}", nullptr, "expression is not supported by the native detector"},
        {"[[:]]", nullptr, "expression is not supported by the native detector"},
        // Translation errors come before the extension check.
        {"\\0[a", nullptr, "unterminated character class"},
    };
    for (const auto& c : cases) {
        auto out = translate_detector_syntax(c.source);
        if (c.output != nullptr) {
            ASSERT_TRUE(out.has_value()) << c.source << ": " << out.error();
            EXPECT_EQ(*out, c.output) << c.source;
        } else {
            ASSERT_FALSE(out.has_value()) << c.source << " gave " << *out;
            EXPECT_EQ(out.error(), c.error) << c.source;
        }
    }
}

TEST(DetectorTranslation, CompileAcceptsAndRefuses) {
    const char* accepted[] = {
        "[[:alpha:]]+",
        "\\pL+",
        "(?i)abc",
        "a{2,5}b{3}c{1,}",
        "x}",
        "(?P<name>a)|b",
        "\\x{1F600}",
        "[a-z&&[aeiou]]",
        "\\_\\%",
        "^a$",
        "(?:.{1000}|.{999}|.{998}|.{997})",
    };
    for (const char* source : accepted) {
        auto compiled = translate_detector_pattern(source);
        EXPECT_TRUE(compiled.has_value()) << source << ": " << (compiled ? "" : compiled.error());
    }
    const char* refused[] = {
        "\\0",                                      // passes translation, refused before RE2
        "(",                                        // unbalanced
        "[[:alhpa:]]",                              // misspelt POSIX class
        "\\q",                                      // unknown escape
        "\\\xC3\xA9",                               // escaped non-ASCII
        "(?-u:\\b)",                                // flag RE2 lacks
        "a{1001}",                                  // RE2 repetition ceiling
        "(?:.{1000}|.{999}|.{998}|.{997}|.{996})",  // over the program-size limit
        "\\pL{100}",                                // over the program-size limit
        "\xFF",                                     // not UTF-8
    };
    for (const char* source : refused) {
        auto compiled = translate_detector_pattern(source);
        ASSERT_FALSE(compiled.has_value()) << source;
        EXPECT_EQ(compiled.error(), "expression is not supported by the native detector") << source;
    }
}

struct MeaningCase {
    const char* pattern;
    const char* subject;
    std::optional<std::string> redacted;
};

// What translated expressions match, where the dialect and RE2 could be read differently.
TEST(DetectorTranslation, MeaningOfTranslatedClasses) {
    const MeaningCase cases[] = {
        {"[]a]", "x]yaz", "x#y#z"},
        {"[^]a]", "]]a", std::nullopt},
        {"[^]a]", "]b]", "]#]"},
        // One class of literals followed by a literal ]: nothing is intersected.
        {"[a-z&&[aeiou]]", "b] &] [] &", "# # # &"},
        {"[~]", "a~b", "a#b"},
        {"[[:digit:]x]+", "ab12x3cd", "ab#cd"},
        {"a--b", "a--b", "#"},
        // ASCII shorthands: no Arabic-Indic digits, no vertical tab, no accented word characters.
        {"\\d+", "\xD9\xA1\xD9\xA2", std::nullopt},
        {"\\s", "a\vb", std::nullopt},
        {"\\s", "a\fb", "a#b"},
        {"\\w+", "caf\xC3\xA9", "#\xC3\xA9"},
        // ASCII word boundaries: a non-ASCII letter is not a word character.
        {"\\bcaf\\b", "caf\xC3\xA9", "#\xC3\xA9"},
        {"\\Bb\\B", "abc", "a#c"},
        // Dot and anchors keep their usual meaning.
        {"a.c", "a\nc", std::nullopt},
        {"^a", "aa", "#a"},
        {"a$", "a\na", "a\n#"},
    };
    for (const auto& c : cases) {
        auto detector = make_detector({c.pattern});
        ASSERT_TRUE(detector) << c.pattern;
        EXPECT_EQ(redact(detector, c.subject), c.redacted) << c.pattern << " on " << c.subject;
    }
}

// ---------------------------------------------------------------------------------------------
// Built-in families.

struct FamilyCase {
    const char* family;
    std::string subject;
    std::optional<std::string> redacted;
};

TEST(DetectorFamilies, CreditCard) {
    const FamilyCase cases[] = {
        {"credit_card", "4111 1111 1111 1111", "#"},
        {"credit_card", "pay 4111-1111-1111-1111 now", "pay # now"},
        {"credit_card", "4111111111111111", "#"},
        {"credit_card", "4111 1111 1111 1112", std::nullopt},      // Luhn fails
        {"credit_card", "0000 0000 0000 0000", std::nullopt},      // one repeated digit
        {"credit_card", "41111111111111110000", std::nullopt},     // 20 digits, no separator
        {"credit_card", "4000000000000000006", "#"},               // 19 digits
        {"credit_card", "4111111111111111\xC3\xA9", "#\xC3\xA9"},  // non-ASCII letter after
        {"credit_card",
         "\xC3\xA9"
         "4111111111111111",
         "\xC3\xA9#"},
        {"credit_card", "x4111111111111111", std::nullopt},  // no word boundary
        {"credit_card", "411111111111", std::nullopt},       // 12 digits: no match at all
        // Evaluated at the separator after 13 digits; the 16-digit whole fails Luhn.
        {"credit_card", "4222222222222 123", "# 123"},
        // Two numbers in one match, each found from its own candidate start.
        {"credit_card", "6011000990139424 5555555555554444", "# #"},
    };
    for (const auto& c : cases) {
        auto detector = make_detector({}, {c.family});
        ASSERT_TRUE(detector);
        EXPECT_EQ(redact(detector, c.subject), c.redacted) << c.subject;
    }
}

TEST(DetectorFamilies, EmailAndApiKey) {
    const std::string tail20 = "abcdefghij0123456789";
    const FamilyCase cases[] = {
        {"email", "a@b.co,c@d.org", "#,#"},
        {"email", "mail first.last+tag@mail.example.com today", "mail # today"},
        {"email", "o'neil!{x}@host-1.io", "#"},
        {"email", "user@localhost", std::nullopt},
        {"email", "no at sign.here", std::nullopt},
        {"api_key", "key sk-" + tail20 + " end", "key # end"},
        {"api_key", "sk-proj-" + tail20, "#"},
        {"api_key", "sk-ant-api03-" + tail20 + "-_x", "#"},
        {"api_key", "ghp_" + tail20, "#"},
        {"api_key", "gho_" + tail20, "#"},
        {"api_key", "ghx_" + tail20, std::nullopt},
        {"api_key", "github_pat_" + tail20 + "_AB", "#"},
        {"api_key", "cvk_" + tail20, "#"},
        {"api_key", "AKIAABCDEFGHIJKLMNOP", "#"},
        {"api_key", "AKIAABCDEFGHIJKLMNO", std::nullopt},     // 15 after the prefix
        {"api_key", "AKIAABCDEFGHIJKLMNOPQ", std::nullopt},   // 17: no boundary after 16
        {"api_key", "sk-" + tail20.substr(1), std::nullopt},  // 19 characters
        {"api_key", "xsk-" + tail20, std::nullopt},           // no boundary before
        {"api_key", "sk-" + tail20 + "\xC3\xA9", "#\xC3\xA9"},
    };
    for (const auto& c : cases) {
        auto detector = make_detector({}, {c.family});
        ASSERT_TRUE(detector);
        EXPECT_EQ(redact(detector, c.subject), c.redacted) << c.family << " on " << c.subject;
    }
}

// ---------------------------------------------------------------------------------------------
// Spans, merging and redaction.

TEST(DetectorScan, MergesOverlappingAndTouchingSpans) {
    struct Case {
        std::vector<std::string> patterns;
        const char* subject;
        std::vector<DetectorSpan> spans;
        const char* redacted;
    };
    const Case cases[] = {
        {{"abc", "cde"}, "xabcdex", {{1, 6}}, "x#x"},  // overlap across rules
        {{"ab", "cd"}, "abcd", {{0, 4}}, "#"},         // touching across rules
        {{"a"}, "aa b a", {{0, 2}, {5, 6}}, "# b #"},  // touching within one rule
        {{"ab", "cd"}, "ab cd", {{0, 2}, {3, 5}}, "# #"},
        {{"bcd", "abcde", "c"}, "abcdef", {{0, 5}}, "#f"},  // contained spans
        {{"\xC3\xA9+"}, "a\xC3\xA9\xC3\xA9z", {{1, 5}}, "a#z"},
    };
    for (const auto& c : cases) {
        auto detector = make_detector(c.patterns);
        ASSERT_TRUE(detector);
        auto spans = find_detector_spans(detector->rules(), c.subject);
        ASSERT_TRUE(spans.has_value()) << c.subject;
        EXPECT_EQ(*spans, c.spans) << c.subject;
        EXPECT_EQ(redact(detector, c.subject), c.redacted) << c.subject;
    }
}

TEST(DetectorScan, RedactAndMatchesResults) {
    auto detector = make_detector({"secret"}, {}, "[\xE2\x96\x88 redacted]");
    ASSERT_TRUE(detector);
    EXPECT_EQ(redact(detector, "nothing here"), std::nullopt);
    EXPECT_EQ(redact(detector, ""), std::nullopt);
    EXPECT_EQ(redact(detector, "a secret, another secret"),
              "a [\xE2\x96\x88 redacted], another [\xE2\x96\x88 redacted]");
    EXPECT_EQ(detector_matches(*detector, "top secret"), true);
    EXPECT_EQ(detector_matches(*detector, "top"), false);
}

// ---------------------------------------------------------------------------------------------
// Limits.

TEST(DetectorLimits, SubjectLimit) {
    auto detector = make_detector({"b"});
    ASSERT_TRUE(detector);
    const std::string exact(kDetectorSubjectLimit, 'a');
    EXPECT_EQ(redact(detector, exact), std::nullopt);
    const std::string over = exact + "b";
    for (auto result : {redact_with_detector(*detector, over).error(), detector_matches(*detector, over).error()}) {
        EXPECT_EQ(result.kind, DetectorLimitKind::subject_limit);
        EXPECT_EQ(result.message(), "regex subject exceeds the 1 MiB inspection limit");
    }
}

TEST(DetectorLimits, MatchLimitCountsMatchesEmptyMatchesAndCardEvaluations) {
    struct Case {
        const char* name;
        std::vector<std::string> patterns;
        std::vector<std::string> families;
        std::string subject;
        bool overflows;
    };
    const Case cases[] = {
        {"4096 matches", {"a"}, {}, std::string(4096, 'a'), false},
        {"4097 matches", {"a"}, {}, std::string(4097, 'a'), true},
        // One empty match per position, the end included.
        {"4096 empty matches", {"x?"}, {}, std::string(4095, 'a'), false},
        {"4097 empty matches", {"x?"}, {}, std::string(4096, 'a'), true},
        // Positions inside a character are not match positions.
        {"empty matches by character", {"x?"}, {}, repeat("\xC3\xA9", 4095), false},
        {"no empty match inside a character", {"\\B"}, {}, repeat("a\xC3\xA9", 4100), false},
        // An empty match right after a match is not counted either.
        {"empty after match", {"a?"}, {}, repeat("ab", 2100), false},
        // The counter is shared by all rules.
        {"shared across rules", {"a", "b"}, {}, repeat("ab", 2049), true},
        // Card evaluations count: one long match, one evaluation per group of four.
        {"card evaluations within limit", {}, {"credit_card"}, repeat("4111 1111 1111 1111 ", 1000), false},
        {"card evaluations over limit", {}, {"credit_card"}, repeat("4111 1111 1111 1111 ", 1100), true},
    };
    for (const auto& c : cases) {
        auto detector = make_detector(c.patterns, c.families);
        ASSERT_TRUE(detector) << c.name;
        auto spans = find_detector_spans(detector->rules(), c.subject);
        if (c.overflows) {
            ASSERT_FALSE(spans.has_value()) << c.name;
            EXPECT_EQ(spans.error().kind, DetectorLimitKind::match_limit) << c.name;
            EXPECT_EQ(spans.error().message(), "regex subject exceeds the match limit");
            EXPECT_FALSE(detector_matches(*detector, c.subject).has_value()) << c.name;
        } else {
            EXPECT_TRUE(spans.has_value()) << c.name;
        }
    }
}

TEST(DetectorLimits, EmptyMatchesYieldNoSpans) {
    auto detector = make_detector({"x?"});
    ASSERT_TRUE(detector);
    EXPECT_EQ(redact(detector, std::string(4095, 'a')), std::nullopt);
    EXPECT_EQ(detector_matches(*detector, "abc"), false);
}

TEST(DetectorLimits, PathologicalPatternsFinishOnOneMebibyte) {
    const std::string xs(kDetectorSubjectLimit, 'x');
    const char* patterns[] = {"(x+x+)+y", "(?:x|xx)*y", "(.*)*z", "(?:x*)*$y", "\\w*\\w*\\w*!"};
    for (const char* pattern : patterns) {
        auto detector = make_detector({pattern});
        ASSERT_TRUE(detector) << pattern;
        EXPECT_EQ(redact(detector, xs), std::nullopt) << pattern;
    }
    auto families = make_detector({}, {"api_key", "credit_card", "email"});
    ASSERT_TRUE(families);
    EXPECT_EQ(redact(families, std::string(kDetectorSubjectLimit, 'a')), std::nullopt);
    EXPECT_EQ(redact(families, repeat("a.", kDetectorSubjectLimit / 2)), std::nullopt);
}

TEST(DetectorScan, ConcurrentScansAgree) {
    auto detector = make_detector({"[0-9]+x"}, {"email", "credit_card"});
    ASSERT_TRUE(detector);
    const std::string subject = repeat("a@b.io 4111 1111 1111 1111 12x text ", 200);
    const auto expected = redact(detector, subject);
    ASSERT_TRUE(expected.has_value());
    std::vector<std::optional<std::string>> results(4);
    std::vector<std::thread> threads;
    for (auto& slot : results) {
        threads.emplace_back([&, out = &slot] {
            for (int i = 0; i < 20; ++i) {
                auto r = redact_with_detector(*detector, subject);
                *out = r ? *r : std::nullopt;
                if (*out != expected) return;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
