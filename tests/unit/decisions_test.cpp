// Decision replies: the numeric rules at their rounding edges, the native and OpenAI-shaped
// answer checks through tables of replies, the public replies and the usage each wire meters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decisions/answers.hpp"
#include "decisions/openai.hpp"
#include "decisions/reply.hpp"
#include "encode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::decisions {
namespace {

// A fixture that does not parse is reported and replaced by a default value, so the remaining rows
// of a table still run.
json::Value parse(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// Folds success and failure into one string, which lets a table hold a single expected column: ok
// or the exact message.
std::string message_of(const DecisionOutcome& outcome) {
    return outcome ? std::string("ok") : outcome.error().safe_message;
}

// ---------------------------------------------------------------------------------------------
// The numeric rules

TEST(DecisionRules, ProbabilitySumAcceptsWhatRoundingToWholePercentsExplains) {
    struct Case {
        std::vector<double> list;
        bool passes;
    };
    // In half-percents, where the whole mass is 200, a printed 0.33 stands for 65 to 67. Three of
    // them span 195 to 201, which includes 200, so they pass. Three times 0.34 spans 201 to 207
    // and twice 0.3 spans 118 to 122, so neither can be a rounded whole. The list with 0.500002 is
    // off by 2e-6 and has no whole percents to excuse it. An empty list has no mass at all.
    const Case cases[] = {
        {{0.33, 0.33, 0.33}, true},     // 0.99, but each could be 0.3333...
        {{0.3, 0.3}, false},            // at most 0.61 before rounding
        {{0.333, 0.333, 0.334}, true},  // sums to one
        {{0.333, 0.333, 0.333}, false}, // 0.999 and not whole percents
        {{0.5, 0.5000009}, true},       // within 1e-6
        {{0.5, 0.500002}, false},
        {{1}, true},
        {{0.34, 0.34, 0.34}, false},    // at least 1.005 before rounding
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_decision_probability_sum(c.list).has_value(), c.passes) << ::testing::PrintToString(c.list);
    }
    EXPECT_EQ(check_decision_probability_sum(std::vector<double>{0.2}).error().safe_message,
              "decision probabilities do not sum to one");
}

TEST(DecisionRules, RoundingBandsOfWholePercents) {
    using Bands = std::vector<RoundingBand>;
    // Bands count half-percents: p percent covers 2p-1 to 2p+1, cut off at 0 and 200, so 0.29
    // gives 57 to 59 and 1 gives 199 to 200. The values 0.29 and 0.07 matter because multiplying
    // them by 100 in floating point does not give exactly 29 and 7; a strict whole-number test
    // would reject them.
    EXPECT_EQ(compute_percent_rounding_bands(std::vector<double>{0, 1, 0.29, 0.07}),
              (Bands{{0, 1}, {199, 200}, {57, 59}, {13, 15}}));
    // An empty list is still a list of whole percents and yields no bands, which differs from the
    // missing result below, where 33.5 percent voids the whole list.
    EXPECT_EQ(compute_percent_rounding_bands(std::vector<double>{}), Bands{});
    EXPECT_EQ(compute_percent_rounding_bands(std::vector<double>{0.5, 0.335}), std::nullopt);
    // Bands that cannot hold the whole mass have no envelope.
    EXPECT_EQ(compute_expected_level_envelope(std::vector<double>{0.3, 0.3}), std::nullopt);
    // The bands are 49-51, 99-101 and 49-51 and must total 200. The lowest expected level puts 51,
    // 100, 49 on levels 0, 1, 2, which is 100 + 2 * 49 = 198; the highest puts 49, 100, 51, which
    // is 202. Divided by 200 these are 0.99 and 1.01.
    EXPECT_EQ(compute_expected_level_envelope(std::vector<double>{0.25, 0.5, 0.25}), (LevelEnvelope{198, 202}));
}

TEST(DecisionRules, HighestProbabilityAllowsTiesAndRoundedLeaders) {
    struct Case {
        std::vector<double> list;
        std::size_t j;
        bool highest;
    };
    // For 0.33 against 0.34 the bands are 65-67 and 67-69: both can be 67, leaving 66 for the
    // third entry, which its band allows. Against 0.35 the rival holds at least 69, so 67 cannot
    // lead. An exact tie passes for either index.
    const Case cases[] = {
        {{0.5, 0.5}, 1, true},
        {{0.33, 0.34, 0.33}, 0, true},   // both leaders may hold 67 half-percents
        {{0.33, 0.35, 0.32}, 0, false},
        {{0.331, 0.339, 0.33}, 0, false}, // not whole percents: no second chance
        {{0.2, 0.8}, 0, false},
        // The masses would add up, but 0.32 holds at least 63 half-percents against at most 61.
        {{0.30, 0.32, 0.19, 0.19}, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_highest_probability_choice(c.j, c.list), c.highest) << ::testing::PrintToString(c.list);
    }
}

TEST(DecisionRules, ScoreMatchesTheExpectedLevelAtItsPrintedPrecision) {
    const std::vector<double> list{0.25, 0.5, 0.25};  // expected 1, envelope [0.99, 1.01]
    struct Case {
        double score;
        bool matches;
    };
    // The expected level is 1. A score within 1e-6 of it passes whatever its digits, as 1.0000009
    // does. Beyond that the envelope helps only coarsely printed scores: 1.005 and 1.006 pass with
    // three decimals, while 1.0051 lies between them and fails with four. Being coarse is not
    // enough either: 1.02 and 0.98 fall outside the envelope.
    const Case cases[] = {
        {1, true},      {1.0000009, true}, {1.01, true}, {1.005, true}, {1.006, true}, {0.99, true},
        {1.02, false},  {1.0051, false},   {1.5, false}, {0.98, false},
    };
    for (const Case& c : cases) EXPECT_EQ(score_matches_distribution(c.score, list), c.matches) << c.score;
    // Not whole percents: only the exact tolerance applies.
    EXPECT_FALSE(score_matches_distribution(1.01, std::vector<double>{0.255, 0.49, 0.255}));

    // The builder does not judge the score; it only describes it. The envelope is printed as a
    // level, 198/200 and 202/200, not in half-percents.
    EXPECT_EQ(build_score_mismatch_failure("decision score does not match its probability distribution", 1.5, list)
                  .safe_message,
              "decision score does not match its probability distribution (score=1.5, expected=1, "
              "probabilities=[0.25,0.5,0.25], rounding_envelope=[0.99,1.01], tolerance=0.000001)");
    // The expected level is 0 * 0.333 + 1 * 0.667. With no whole percents there is no envelope and
    // the text says none; the sign of a negative zero is kept.
    EXPECT_EQ(build_score_mismatch_failure("m", -0.0, std::vector<double>{0.333, 0.667}).safe_message,
              "m (score=-0, expected=0.667, probabilities=[0.333,0.667], rounding_envelope=none, tolerance=0.000001)");
}

TEST(DecisionRules, PlainDecimalNeverUsesAnExponent) {
    // The failure text relies on this: its tolerance has to read 0.000001, where common shortest
    // formatting would write 1e-06. Large values are written out in full as well.
    const std::pair<double, const char*> cases[] = {
        {2.0, "2"}, {1e-6, "0.000001"}, {0.99, "0.99"}, {-0.0, "-0"}, {1e21, "1000000000000000000000"}, {-2.5, "-2.5"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(plain_decimal(d), text);
}

TEST(DecisionRules, ValuesCompareStructurally) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // An integer and a float are different values even when numerically equal, member order in an
    // object is ignored and element order in an array counts. The legend check depends on the
    // first rule: a legend of 1 does not match a criterion of 1.0.
    const Case cases[] = {
        {"1", "1.0", false},
        {"-1", "-1", true},
        {"{\"a\":1,\"b\":[true,null]}", "{\"b\":[true,null],\"a\":1}", true},
        {"[1,2]", "[2,1]", false},
        {"{\"a\":1}", "{\"a\":1,\"b\":2}", false},
        {"{\"a\":{\"x\":\"s\",\"y\":0.5}}", "{\"a\":{\"y\":0.5,\"x\":\"s\"}}", true},
        {"\"true\"", "true", false},
    };
    for (const Case& c : cases) EXPECT_EQ(decision_values_equal(parse(c.a), parse(c.b)), c.equal) << c.a << " " << c.b;
}

TEST(DecisionRules, UnitNumbersAndTokenCounts) {
    // Integers are accepted as well as floats, and negative zero counts as zero. The bounds are
    // exact: 1.0000001 is refused although it is within the tolerance used for sums.
    const std::pair<const char*, bool> units[] = {{"1", true},   {"0", true},     {"-0.0", true},  {"1.0000001", false},
                                                  {"-0.1", false}, {"-1", false}, {"\"0.5\"", false}, {"null", false}};
    for (const auto& [text, ok] : units) {
        const json::Value v = parse(text);
        EXPECT_EQ(unit_number(&v).has_value(), ok) << text;
    }
    // Counts must be JSON integers from 0 to the largest signed 64-bit value. One more is refused,
    // and so is 10.0, although it is numerically whole.
    const std::pair<const char*, bool> counts[] = {
        {"0", true}, {"9223372036854775807", true}, {"9223372036854775808", false}, {"10.0", false}, {"-1", false}};
    for (const auto& [text, ok] : counts) {
        const json::Value v = parse(text);
        EXPECT_EQ(token_count(&v).has_value(), ok) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// The native wire

constexpr std::string_view kQuestions =
    R"({"pick":{"type":"choice","criteria":{"red":"warm","blue":"cold"}},)"
    R"("rate":{"type":"score","criteria":["bad",1.0,{"x":1,"y":2}]},)"
    R"("flag":{"type":"noul"}})";
// The rationale is not part of what is checked, so it must be missing from the public reply.
const std::string kPick = R"({"type":"choice","probabilities":{"red":0.7,"blue":0.3},"choice":"red","confidence":0.8,"rationale":"r"})";
// The score agrees with its distribution: 0 * 0.25 + 1 * 0.5 + 2 * 0.25 = 1. The legend repeats
// the criteria by position, including the float 1.0 and the nested object, so changing one of them
// means changing kQuestions too.
const std::string kRate =
    R"({"type":"score","legend":{"0":"bad","1":1.0,"2":{"x":1,"y":2}},"probabilities":{"0":0.25,"1":0.5,"2":0.25},"confidence":0.9,"score":1})";
const std::string kFlag = R"({"type":"noul","noul":0.2})";
const std::string kUsage = R"({"input_tokens":10,"output_tokens":2})";

// The questions field is chosen by the shape of the JSON and not by the wire, so the caller has to
// pass a text that fits: an object for the native wire, an array for the other. Text of another
// shape leaves both fields untouched.
records::DecisionsAdmission admission_of(records::DecisionsDialect wire, std::string_view questions) {
    records::DecisionsAdmission a;
    a.request_id = "req-1";
    a.alias = "judge";
    a.wire = wire;
    json::Value parsed = parse(questions);
    if (parsed.is_object()) a.questions = std::move(parsed.as_object());
    if (parsed.is_array()) a.openai_questions = std::move(parsed.as_array());
    return a;
}

records::DecisionsAdmission native_admission(std::string_view questions = kQuestions) {
    return admission_of(records::DecisionsDialect::halvorn, questions);
}

// The answers are written as flag, rate, pick, the reverse of the order in kQuestions, so a reply
// that merely copied the provider's order would be noticed. Arguments are spliced in as raw JSON,
// which lets a case pass something that is no object, such as 7.
std::string native_reply(const std::string& pick = kPick, const std::string& rate = kRate,
                         const std::string& flag = kFlag, const std::string& usage = kUsage) {
    return R"({"answers":{"flag":)" + flag + R"(,"rate":)" + rate + R"(,"pick":)" + pick + R"(},"usage":)" + usage + "}";
}

std::string rate_with(std::string_view probabilities, std::string_view score,
                      std::string_view legend = R"({"0":"bad","1":1.0,"2":{"x":1,"y":2}})") {
    return std::string(R"({"type":"score","legend":)") + std::string(legend) + R"(,"probabilities":)" +
           std::string(probabilities) + R"(,"confidence":0.9,"score":)" + std::string(score) + "}";
}

// The choice needs its own quotes, since it is spliced in as raw JSON.
std::string pick_with(std::string_view probabilities, std::string_view choice = "\"red\"",
                      std::string_view confidence = "0.8") {
    return std::string(R"({"type":"choice","probabilities":)") + std::string(probabilities) + R"(,"choice":)" +
           std::string(choice) + R"(,"confidence":)" + std::string(confidence) + "}";
}

TEST(NativeDecisions, PublicReplyFollowsTheQuestionsAndDropsUncheckedMembers) {
    auto outcome = parse_decision_answers(parse(native_reply()), native_admission());
    ASSERT_TRUE(outcome) << outcome.error().safe_message;
    // Answers follow the order of the questions, and the members inside each answer have a fixed
    // order too: the confidence comes before the probabilities here, though kPick has it after
    // them. The comparison is on bytes, so a changed order is a failure.
    EXPECT_EQ(json::serialize_json_value(outcome->body),
              R"({"id":")" + encode::derive_prefixed_id("decision", "req-1") +
                  R"(","model":"judge","answers":{)"
                  R"("pick":{"type":"choice","choice":"red","confidence":0.8,"probabilities":{"red":0.7,"blue":0.3}},)"
                  R"("rate":{"type":"score","score":1,"confidence":0.9,"legend":{"0":"bad","1":1.0,"2":{"x":1,"y":2}},)"
                  R"("probabilities":{"0":0.25,"1":0.5,"2":0.25}},"flag":{"type":"noul","noul":0.2}},)"
                  R"("usage":{"input_tokens":10,"output_tokens":2}})");
    EXPECT_EQ(outcome->usage.input_tokens, 10u);
    EXPECT_EQ(outcome->usage.output_tokens, 2u);
    // Usage the provider did not report stays unset instead of becoming zero.
    EXPECT_FALSE(outcome->usage.cached_input_tokens);
}

TEST(NativeDecisions, AnswersAreHeldToTheQuestions) {
    const std::string kRange = std::string(kProbabilityRange);
    const std::string kKeysTotal = "decision probability keys or total do not match the request";
    // Ends at the opening parenthesis because the details after it differ from case to case; the
    // loop compares this one as a prefix.
    const std::string kScoreMismatch = "decision score does not match its probability distribution (";
    struct Case {
        const char* name;
        std::string reply;
        std::string expected;  // "ok", the message, or its beginning for a score mismatch
        // Rows that leave this out use the three standard questions; those at the end of the table
        // bring questions of their own.
        std::string_view questions = kQuestions;
    };
    // Several rows fix which check speaks first. A missing category is reported as a range
    // failure, because its probability is looked up and not found, while an extra one reaches the
    // comparison of keys and total. The pair 1.2 and -0.2 sums to one but fails on range. The
    // scores -0.0000001 and 2.0000001 are within 1e-6 of their expected levels 0 and 2 and are
    // still refused: the ends of the scale have no tolerance. A wrong answer is reported before
    // unusable usage.
    const Case cases[] = {
        {"reply is an array", "[]", "decision response omitted its answers object"},
        {"answers is an array", R"({"answers":[],"usage":{"input_tokens":1,"output_tokens":1}})",
         "decision response omitted its answers object"},
        {"an answer missing", R"({"answers":{"pick":)" + kPick + R"(,"rate":)" + kRate + R"(},"usage":)" + kUsage + "}",
         "decision response question IDs do not match the request"},
        {"an unasked id", R"({"answers":{"pick":)" + kPick + R"(,"rate":)" + kRate + R"(,"other":)" + kFlag +
                              R"(},"usage":)" + kUsage + "}",
         "decision response question IDs do not match the request"},
        {"wrong answer type", native_reply(kRate), "decision answer type does not match the question"},
        {"answer not an object", native_reply("7"), "decision answer type does not match the question"},
        // choice
        {"tied choice", native_reply(pick_with(R"({"red":0.5,"blue":0.5})")), "ok"},
        {"probabilities in another order", native_reply(pick_with(R"({"blue":0.3,"red":0.7})")), "ok"},
        {"extra category", native_reply(pick_with(R"({"red":0.7,"blue":0.3,"green":0})")), kKeysTotal},
        {"missing category", native_reply(pick_with(R"({"red":1})")), kRange},
        {"probability above one", native_reply(pick_with(R"({"red":1.2,"blue":-0.2})")), kRange},
        {"total off", native_reply(pick_with(R"({"red":0.6,"blue":0.3})")), kKeysTotal},
        {"probabilities not an object", native_reply(pick_with("[0.7,0.3]")), "decision omitted its probability object"},
        {"unknown category", native_reply(pick_with(R"({"red":0.7,"blue":0.3})", "\"green\"")),
         "decision choice is not a requested category"},
        {"not the most probable", native_reply(pick_with(R"({"red":0.3,"blue":0.7})")),
         "decision choice is not a highest-probability category"},
        {"confidence of 1.5", native_reply(pick_with(R"({"red":0.7,"blue":0.3})", "\"red\"", "1.5")), kRange},
        // score
        {"legend in another order", native_reply(kPick, rate_with(R"({"0":0.25,"1":0.5,"2":0.25})", "1",
                                                                  R"({"2":{"y":2,"x":1},"0":"bad","1":1.0})")),
         "ok"},
        {"legend integer for a float", native_reply(kPick, rate_with(R"({"0":0.25,"1":0.5,"2":0.25})", "1",
                                                                     R"({"0":"bad","1":1,"2":{"x":1,"y":2}})")),
         "decision score legend does not match the requested criteria"},
        {"legend key with a leading zero", native_reply(kPick, rate_with(R"({"0":0.25,"1":0.5,"2":0.25})", "1",
                                                                         R"({"0":"bad","01":1.0,"2":{"x":1,"y":2}})")),
         "decision score legend does not match the requested criteria"},
        {"score at the rounding edge", native_reply(kPick, rate_with(R"({"0":0.25,"1":0.5,"2":0.25})", "1.01")), "ok"},
        {"score off its distribution", native_reply(kPick, rate_with(R"({"0":0.25,"1":0.5,"2":0.25})", "1.5")),
         kScoreMismatch},
        {"score below zero", native_reply(kPick, rate_with(R"({"0":1,"1":0,"2":0})", "-0.0000001")), kScoreMismatch},
        {"score above the top level", native_reply(kPick, rate_with(R"({"0":0,"1":0,"2":1})", "2.0000001")),
         kScoreMismatch},
        {"score as text", native_reply(kPick, rate_with(R"({"0":0.25,"1":0.5,"2":0.25})", "\"1\"")),
         std::string(kScoreNotFinite)},
        // noul
        {"noul of integer 1", native_reply(kPick, kRate, R"({"type":"noul","noul":1})"), "ok"},
        {"noul of -0.0", native_reply(kPick, kRate, R"({"type":"noul","noul":-0.0})"), "ok"},
        {"noul above one", native_reply(kPick, kRate, R"({"type":"noul","noul":1.0000001})"), kRange},
        {"noul below zero", native_reply(kPick, kRate, R"({"type":"noul","noul":-0.1})"), kRange},
        // usage
        {"no billable usage", native_reply(kPick, kRate, kFlag, R"({"input_tokens":0,"output_tokens":0})"),
         "decision response reported no billable token usage"},
        {"float token count", native_reply(kPick, kRate, kFlag, R"({"input_tokens":10.0,"output_tokens":2})"),
         std::string(kUsageCounts)},
        {"token count past i64", native_reply(kPick, kRate, kFlag, R"({"input_tokens":9223372036854775808,"output_tokens":2})"),
         std::string(kUsageCounts)},
        {"bad answer before bad usage", native_reply(kRate, kRate, kFlag, R"({"input_tokens":0,"output_tokens":0})"),
         "decision answer type does not match the question"},
        // questions the gateway cannot check
        {"question without a type", R"({"answers":{"q":{"type":"noul","noul":1}},"usage":)" + kUsage + "}",
         std::string(kDecisionWireFailed), R"({"q":{"criteria":{}}})"},
        {"unknown question type", R"({"answers":{"q":{"type":"rank"}},"usage":)" + kUsage + "}",
         std::string(kDecisionWireFailed), R"({"q":{"type":"rank"}})"},
        {"choice without criteria", R"({"answers":{"q":)" + kPick + R"(},"usage":)" + kUsage + "}",
         std::string(kDecisionWireFailed), R"({"q":{"type":"choice"}})"},
        {"choice with no categories", R"({"answers":{"q":)" + pick_with("{}") + R"(},"usage":)" + kUsage + "}",
         kKeysTotal, R"({"q":{"type":"choice","criteria":{}}})"},
        {"score with no levels", R"({"answers":{"q":)" + rate_with("{}", "0", "{}") + R"(},"usage":)" + kUsage + "}",
         kKeysTotal, R"({"q":{"type":"score","criteria":[]}})"},
    };
    for (const Case& c : cases) {
        const auto outcome = parse_decision_answers(parse(c.reply), native_admission(c.questions));
        const std::string got = message_of(outcome);
        if (c.expected == kScoreMismatch) {
            EXPECT_TRUE(got.starts_with(kScoreMismatch)) << c.name << ": " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
        }
        if (!outcome) {
            // Two kinds of failure share the table. A question the gateway cannot check is its own
            // fault and is classed as internal; a reply that breaks the rules is a malformed
            // response.
            const bool wire = c.expected == kDecisionWireFailed;
            EXPECT_EQ(outcome.error().failure_class,
                      wire ? records::FailureClass::internal : records::FailureClass::malformed_response)
                << c.name;
            // Neither kind may send the request again, to this deployment or to another; judging a
            // reply sets no mark for it.
            EXPECT_FALSE(outcome.error().failover_eligible || outcome.error().retryable_same_deployment) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The OpenAI-shaped wire

constexpr std::string_view kOpenaiQuestions =
    R"([{"type":"score","name":"quality","levels":[{"label":"low"},{"label":"mid"},{"label":"high"}]},)"
    R"({"type":"choice","name":"color","choices":[{"value":"red"},{"value":true}]},)"
    R"({"type":"predicate","name":"safe"}])";

// The label is put in quotes here, while value and probability are raw JSON, so a case can write
// 1.0 where an integer is required.
std::string entry(std::string_view label, std::string_view value, std::string_view probability) {
    return std::string(R"({"label":")") + std::string(label) + R"(","value":)" + std::string(value) +
           R"(,"probability":)" + std::string(probability) + "}";
}
// With the default values the expected level is 1 * 0.2 + 2 * 0.5 + 3 * 0.3 = 2.1, the score most
// cases pass. If entries is given it is used as it stands and values is ignored; otherwise values
// must name at least three levels, since three are indexed below.
std::string score_answer(std::string_view score, std::string_view values = "1,2,3", std::string entries = "") {
    if (entries.empty()) {
        std::vector<std::string> v;
        std::string_view rest = values;
        // Cuts at each comma: for 1,2,3 the loop stores 1 and 2 and leaves 3 in rest, which is
        // added after it. The step uses the position found by the condition, so it drops the comma
        // along with the piece before it.
        for (std::size_t at; (at = rest.find(',')) != std::string_view::npos; rest.remove_prefix(at + 1)) {
            v.emplace_back(rest.substr(0, at));
        }
        v.emplace_back(rest);
        entries = entry("low", v[0], "0.2") + "," + entry("mid", v[1], "0.5") + "," + entry("high", v[2], "0.3");
    }
    return std::string(R"({"type":"score","name":"quality","score":)") + std::string(score) +
           R"(,"confidence":0.9,"probabilities":[)" + entries + "]}";
}
// The entries start with true although the question lists red first: choices are matched by value,
// not by position. The boolean true is also distinct from the string, which has a case of its own.
std::string choice_answer(std::string_view entries = R"({"value":true,"probability":0.6},{"value":"red","probability":0.4})",
                          std::string_view choice = "true") {
    return std::string(R"({"type":"choice","name":"color","choice":)") + std::string(choice) +
           R"(,"confidence":0.7,"probabilities":[)" + std::string(entries) + "]}";
}
// Carries no name although its question is called safe; a missing name is accepted, only a
// different one is refused.
const std::string kPredicate = R"({"type":"predicate","probability":1})";
// Cached and written tokens add up to exactly the 100 input tokens, the largest total that is
// still accepted; the table tries 60 + 50 and is refused.
const std::string kOpenaiUsage =
    R"({"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cached_tokens":50,"cache_write_tokens":50}})";

// The order of the arguments is the order of kOpenaiQuestions, and it matters: answers on this
// wire are paired with questions by position. Passing kPredicate first therefore answers the score
// question with the wrong type.
std::string openai_reply(const std::string& score = score_answer("2.1"), const std::string& choice = choice_answer(),
                         const std::string& predicate = kPredicate, const std::string& usage = kOpenaiUsage) {
    return R"({"answers":[)" + score + "," + choice + "," + predicate + R"(],"usage":)" + usage + "}";
}

records::DecisionsAdmission openai_admission(std::string_view questions = kOpenaiQuestions) {
    return admission_of(records::DecisionsDialect::openai, questions);
}

TEST(OpenaiDecisions, PublicReplyCopiesAnswersAndUsage) {
    // A refusal may stand in for the answer to a question of another type, and it is copied to the
    // public reply with its reason.
    const std::string refusal = R"({"type":"refusal","name":"color","reason":"no"})";
    const std::string reply = openai_reply(score_answer("2.1"), refusal);
    auto outcome = parse_openai_decision_answers(parse(reply), openai_admission());
    ASSERT_TRUE(outcome) << outcome.error().safe_message;
    // The expected text is joined from the very strings that were sent, so the pieces have to be
    // compact JSON already; added spaces in a fixture would break the comparison, not the parser.
    EXPECT_EQ(json::serialize_json_value(outcome->body),
              R"({"model":"judge","answers":[)" + score_answer("2.1") + "," + refusal + "," + kPredicate +
                  R"(],"usage":)" + kOpenaiUsage + "}");
    EXPECT_EQ(outcome->usage.input_tokens, 100u);
    EXPECT_EQ(outcome->usage.cached_input_tokens, 50u);
    // Tokens the provider reports as cache writes are metered as cache creation.
    EXPECT_EQ(outcome->usage.cache_creation_input_tokens, 50u);
}

TEST(OpenaiDecisions, AnswersAreHeldToTheQuestionsByPosition) {
    const std::string kRange = std::string(kProbabilityRange);
    const std::string kLevels = "decision score probabilities do not match the requested levels";
    const std::string kValues = "decision probability values do not match the request";
    const std::string kMismatch = "decision score does not match its probabilities (";
    struct Case {
        const char* name;
        std::string reply;
        std::string expected;
        std::string_view questions = kOpenaiQuestions;
    };
    // Levels may be numbered from zero or from one, and the score has to follow: from zero the
    // same distribution expects 0.5 + 2 * 0.3 = 1.1, so 2.1 is a mismatch. A start at two or a gap
    // is refused before the score is looked at. A numeric choice value counts as omitted, since
    // only strings and booleans are accepted. A refusal passes even for the unknown type rank, but
    // a question with no type fails before that. A null cached count is treated as absent, while
    // 1.5 is an invalid count.
    const Case cases[] = {
        {"reply is an array", "[]", "decision response omitted its answers array"},
        {"answers is an object", R"({"answers":{},"usage":)" + kOpenaiUsage + "}",
         "decision response omitted its answers array"},
        {"one answer short", R"({"answers":[)" + score_answer("2.1") + "," + choice_answer() + R"(],"usage":)" +
                                 kOpenaiUsage + "}",
         "decision response answer count does not match the request"},
        {"answer named for another question",
         openai_reply(score_answer("2.1"), R"({"type":"refusal","name":"b"})"),
         "decision response question names do not match the request"},
        {"null name is not compared", openai_reply(score_answer("2.1"), R"({"type":"refusal","name":null})"), "ok"},
        {"answer without a type", openai_reply(score_answer("2.1"), R"({"name":"color"})"),
         "decision answer type does not match the question"},
        {"answer of another type", openai_reply(kPredicate), "decision answer type does not match the question"},
        // score
        {"levels numbered from zero need the shifted score", openai_reply(score_answer("2.1", "0,1,2")),
         kMismatch + "score=2.1, expected=1.1, probabilities=[0.2,0.5,0.3], rounding_envelope=[1.09,1.11], "
                     "tolerance=0.000001)"},
        {"levels numbered from zero", openai_reply(score_answer("1.1", "0,1,2")), "ok"},
        {"levels numbered from two", openai_reply(score_answer("3.1", "2,3,4")),
         "decision score probability values are not the level positions"},
        {"levels not consecutive", openai_reply(score_answer("2.1", "1,3,4")),
         "decision score probability values are not the level positions"},
        {"float level value", openai_reply(score_answer("2.1", "1.0,2,3")),
         "decision score probability omitted its level value"},
        {"entries out of level order",
         openai_reply(score_answer("2.1", "", entry("mid", "1", "0.5") + "," + entry("low", "2", "0.2") + "," +
                                                  entry("high", "3", "0.3"))),
         kLevels},
        {"an entry short",
         openai_reply(score_answer("2.1", "", entry("low", "1", "0.5") + "," + entry("mid", "2", "0.5"))), kLevels},
        {"entry not an object", openai_reply(score_answer("2.1", "", "1,2,3")), kLevels},
        {"score as text", openai_reply(score_answer("\"2\"")), std::string(kScoreNotFinite)},
        {"score probabilities off", openai_reply(score_answer("2.1", "", entry("low", "1", "0.2") + "," +
                                                                            entry("mid", "2", "0.2") + "," +
                                                                            entry("high", "3", "0.3"))),
         "decision probabilities do not sum to one"},
        {"score without probabilities", openai_reply(R"({"type":"score","score":1,"confidence":1})"),
         "decision omitted its probability list"},
        // choice
        {"string true is not boolean true",
         openai_reply(score_answer("2.1"), choice_answer(R"({"value":"true","probability":0.6},{"value":"red","probability":0.4})")),
         kValues},
        {"one choice twice",
         openai_reply(score_answer("2.1"), choice_answer(R"({"value":true,"probability":0.6},{"value":true,"probability":0.4})")),
         "decision probability repeats a value"},
        {"entry without a value",
         openai_reply(score_answer("2.1"), choice_answer(R"({"value":1,"probability":0.6},{"value":"red","probability":0.4})")),
         "decision probability omitted its value"},
        {"an entry short", openai_reply(score_answer("2.1"), choice_answer(R"({"value":true,"probability":1})")), kValues},
        {"choice not asked", openai_reply(score_answer("2.1"), choice_answer(
                                                                   R"({"value":true,"probability":0.6},{"value":"red","probability":0.4})",
                                                                   "\"blue\"")),
         "decision choice is not a requested value"},
        {"choice not the most probable",
         openai_reply(score_answer("2.1"), choice_answer(R"({"value":true,"probability":0.6},{"value":"red","probability":0.4})",
                                                         "\"red\"")),
         "decision choice is not a highest-probability value"},
        {"tied choice", openai_reply(score_answer("2.1"), choice_answer(
                                                              R"({"value":"red","probability":0.5},{"value":true,"probability":0.5})",
                                                              "\"red\"")),
         "ok"},
        // predicate
        {"predicate without probability", openai_reply(score_answer("2.1"), choice_answer(), R"({"type":"predicate"})"),
         kRange},
        // questions
        {"unknown question type answered", openai_reply(R"({"type":"rank"})"), std::string(kDecisionWireFailed),
         R"([{"type":"rank"},{"type":"choice","choices":[{"value":"red"},{"value":true}]},{"type":"predicate"}])"},
        {"unknown question type refused", openai_reply(R"({"type":"refusal"})"), "ok",
         R"([{"type":"rank"},{"type":"choice","choices":[{"value":"red"},{"value":true}]},{"type":"predicate"}])"},
        {"question without a type", openai_reply(R"({"type":"refusal"})"), std::string(kDecisionWireFailed),
         R"([{"name":"quality"},{"type":"choice","choices":[{"value":"red"},{"value":true}]},{"type":"predicate"}])"},
        {"choice question with a numeric value", openai_reply(), std::string(kDecisionWireFailed),
         R"([{"type":"score","levels":[{"label":"low"},{"label":"mid"},{"label":"high"}]},{"type":"choice","choices":[{"value":"red"},{"value":2}]},{"type":"predicate"}])"},
        // usage
        {"cached counts above input", openai_reply(score_answer("2.1"), choice_answer(), kPredicate,
                                                   R"({"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cached_tokens":60,"cache_write_tokens":50}})"),
         "decision cached token counts exceed its input tokens"},
        {"cached count null", openai_reply(score_answer("2.1"), choice_answer(), kPredicate,
                                           R"({"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cached_tokens":null}})"),
         "ok"},
        {"cached count fractional", openai_reply(score_answer("2.1"), choice_answer(), kPredicate,
                                                 R"({"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cached_tokens":1.5}})"),
         std::string(kUsageCounts)},
        {"no billable usage", openai_reply(score_answer("2.1"), choice_answer(), kPredicate,
                                           R"({"input_tokens":0,"output_tokens":0})"),
         "decision response reported no billable token usage"},
    };
    for (const Case& c : cases) {
        // Messages are compared in full, including the numbers of the score mismatch, unlike the
        // prefix check on the native wire.
        EXPECT_EQ(message_of(parse_openai_decision_answers(parse(c.reply), openai_admission(c.questions))), c.expected)
            << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// The reply's bytes

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DecisionReplyBytes, OnlyStrictJsonIsJudged) {
    const std::string good = native_reply();
    // The rows add members and then their own closing brace. This relies on native_reply() ending
    // in exactly one brace with nothing after it.
    const std::string body = good.substr(0, good.size() - 1);  // without the closing brace
    // Whitespace after the reply is fine, while a comma or a second value is not. Repeated members
    // are refused at any depth, where the control-plane relay would let the last one win. The
    // number 1e400 is valid JSON grammar but does not fit a double. The last two rows differ by
    // one array and mark the depth limit: 1 + 126 containers pass, 1 + 127 do not.
    const std::pair<std::string, bool> cases[] = {
        {good + "\n  \r\t", true},
        {good + ",", false},
        {good + "{}", false},
        {"", false},
        {body + R"(,"usage":{"input_tokens":1,"output_tokens":1}})", false},       // repeated member
        {body + R"(,"x":{"a":1,"a":2}})", false},                                  // repeated deep inside
        {body + R"(,"x":1e400})", false},
        {body + R"(,"x":)" + nested(126) + "}", true},  // 127 containers with the reply itself
        {body + R"(,"x":)" + nested(127) + "}", false},
    };
    // The shared message proves that these replies fail as bytes, before their answers are looked
    // at. The printed text is cut to 80 characters to keep the output short.
    for (const auto& [bytes, ok] : cases) {
        const JudgedReply judged = judge_decision_reply(bytes, native_admission());
        EXPECT_EQ(message_of(judged.outcome), ok ? "ok" : "decision response is not strict JSON") << bytes.substr(0, 80);
    }
}

TEST(DecisionReplyBytes, UsageIsMeteredBeforeTheAnswersAreChecked) {
    // A failed answer still leaves the provider's usage to settle the attempt with.
    const JudgedReply bad_answer = judge_decision_reply(native_reply(kRate), native_admission());
    EXPECT_EQ(message_of(bad_answer.outcome), "decision answer type does not match the question");
    ASSERT_TRUE(bad_answer.metered);
    EXPECT_EQ(bad_answer.metered->input_tokens, 10u);

    // Zero input and zero output tokens count as no usage at all: the reply is refused and nothing
    // is left to settle with.
    const JudgedReply no_usage =
        judge_decision_reply(native_reply(kPick, kRate, kFlag, R"({"input_tokens":0,"output_tokens":0})"), native_admission());
    EXPECT_EQ(message_of(no_usage.outcome), "decision response reported no billable token usage");
    EXPECT_FALSE(no_usage.metered);

    // The same order holds on the other wire, with the cache details included in what is metered.
    const JudgedReply openai = judge_decision_reply(openai_reply(kPredicate), openai_admission());
    EXPECT_EQ(message_of(openai.outcome), "decision answer type does not match the question");
    ASSERT_TRUE(openai.metered);
    EXPECT_EQ(openai.metered->cache_creation_input_tokens, 50u);
}

}  // namespace
}  // namespace cvn::decisions
