// The decision answer rules and the native wire's checks. See answers.hpp.
#include "decisions/answers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "encode.hpp"
#include "respond.hpp"

namespace cvn::decisions {

namespace {

// Absolute slack, used both for a sum against one and for a score against its expected position.
constexpr double kSumTolerance = 1e-6;
// Relative slack for "is a whole number": absorbs the error of one double multiplication.
constexpr double kWholeTolerance = 4.440892098500626e-16;  // 2^-51
// Masses are counted in half percents, so a total of 100% is 200. That lets the rounding edges of
// a whole percent, half a percent to either side, be exact integers.
constexpr std::int64_t kWholeMass = 200;
constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A missing value and a value that is not a number both give nullopt. Integers above 2^53 may lose
// low digits in the conversion to double.
std::optional<double> number_of(const json::Value* value) noexcept {
    if (value == nullptr) return std::nullopt;
    if (const auto* u = value->if_u64()) return static_cast<double>(*u);
    if (const auto* i = value->if_i64()) return static_cast<double>(*i);
    if (const auto* f = value->if_f64()) return *f;
    return std::nullopt;
}

// The integer n nearest x (halves away from zero) when x is one within the relative tolerance.
std::optional<double> whole_number(double x) noexcept {
    // For example, 100 * 0.07 comes out just above 7 in double arithmetic and still counts as 7,
    // while 12.5 is refused. Zero passes only exactly, and NaN or infinity fails the comparison.
    const double n = std::round(x);
    if (std::fabs(x - n) <= std::fabs(x) * kWholeTolerance) return n;
    return std::nullopt;
}

// Casting an out-of-range double to an integer is undefined, so both ends are clamped first. The
// upper literal rounds to 2^63, which is why the test is >=. NaN must not be passed in;
// whole_number never returns it.
std::int64_t saturating_i64(double n) noexcept {
    if (n >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (n <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(n);
}

// The mean level, weighting each index by its probability: {0.2, 0.5, 0.3} gives 0.5 + 0.6 = 1.1.
// The start value -0.0 is the neutral element of floating-point addition.
double expected_position(std::span<const double> list) noexcept {
    double sum = -0.0;
    for (std::size_t k = 0; k < list.size(); ++k) sum += static_cast<double>(k) * list[k];
    return sum;
}

Failure malformed(std::string_view message) { return build_decision_malformed_failure(message); }

const json::Value* member(const json::Value* value, std::string_view key) noexcept {
    return value == nullptr ? nullptr : value->find(key);
}

// A missing key arrives as null and gets the same range failure as a number outside 0 to 1.
std::expected<double, Failure> require_unit(const json::Value* value) {
    if (auto p = unit_number(value)) return *p;
    return std::unexpected(malformed(kProbabilityRange));
}

// The question's "type" when it is an object with a string type.
const std::string* question_type(const json::Value& question) noexcept {
    const json::Value* type = question.find("type");
    return type == nullptr ? nullptr : type->if_string();
}

// Trouble in the question gives the internal wire failure; trouble in the answer gives a
// malformed-response failure. The checks run in a fixed order, so the first one that fails decides
// the message.
std::expected<void, Failure> check_score_answer(const json::Value& question, const json::Value& answer) {
    const json::Value* criteria = question.find("criteria");
    if (criteria == nullptr || !criteria->is_array()) return std::unexpected(build_decision_wire_failure());
    const json::Array& levels = criteria->as_array();

    // The level names "0", "1" and so on. The key views built further down point into these
    // strings, so the vector must stay unchanged while they are in use.
    std::vector<std::string> names;
    names.reserve(levels.size());
    for (std::size_t k = 0; k < levels.size(); ++k) names.push_back(std::to_string(k));

    const json::Value* legend = answer.find("legend");
    const json::Object* legend_object = legend == nullptr ? nullptr : legend->if_object();
    // With equal sizes and distinct keys, it is enough that each legend entry names a level and
    // matches it; no level can then be left out.
    bool legend_ok = legend_object != nullptr && legend_object->size() == levels.size();
    if (legend_ok) {
        for (const json::Member& entry : *legend_object) {
            std::uint64_t position = 0;
            const char* end = entry.key.data() + entry.key.size();
            // from_chars would read "01" as 1; the comparison with the stored name is what rejects
            // such spellings.
            const auto [ptr, ec] = std::from_chars(entry.key.data(), end, position);
            // Only the canonical decimal text of a position names a level.
            const bool canonical = ec == std::errc{} && ptr == end && position < levels.size() &&
                                   entry.key == names[static_cast<std::size_t>(position)];
            // canonical is tested first because it proves the position is in range before levels
            // is indexed.
            if (!canonical || !decision_values_equal(entry.value, levels[static_cast<std::size_t>(position)])) {
                legend_ok = false;
                break;
            }
        }
    }
    if (!legend_ok) return std::unexpected(malformed("decision score legend does not match the requested criteria"));

    std::vector<std::string_view> keys(names.begin(), names.end());
    const json::Value* probabilities = answer.find("probabilities");
    const json::Value none;
    auto list = sum_decision_probabilities(probabilities != nullptr ? *probabilities : none, keys);
    if (!list) return std::unexpected(std::move(list.error()));
    if (!unit_number(answer.find("confidence"))) return std::unexpected(malformed(kProbabilityRange));
    const auto score = finite_number(answer.find("score"));
    if (!score) return std::unexpected(malformed(kScoreNotFinite));

    // Three levels allow scores from 0 to 2. With no levels the top is -1, so no score can pass.
    const double top = levels.empty() ? -1.0 : static_cast<double>(levels.size() - 1);
    if (*score < 0 || *score > top || !score_matches_distribution(*score, *list)) {
        return std::unexpected(
            build_score_mismatch_failure("decision score does not match its probability distribution", *score, *list));
    }
    return {};
}

std::expected<void, Failure> check_choice_answer(const json::Value& question, const json::Value& answer) {
    const json::Value* criteria = question.find("criteria");
    const json::Object* categories = criteria == nullptr ? nullptr : criteria->if_object();
    if (categories == nullptr) return std::unexpected(build_decision_wire_failure());

    std::vector<std::string_view> keys;
    keys.reserve(categories->size());
    // The keys follow the member order of categories, and so does the probability list built from
    // them. The index of the chosen category can therefore be used directly in that list.
    for (const json::Member& category : *categories) keys.push_back(category.key);

    const json::Value* probabilities = answer.find("probabilities");
    const json::Value none;
    auto list = sum_decision_probabilities(probabilities != nullptr ? *probabilities : none, keys);
    if (!list) return std::unexpected(std::move(list.error()));

    const json::Value* choice = answer.find("choice");
    const std::string* chosen = choice == nullptr ? nullptr : choice->if_string();
    // A choice that is missing or not a string is treated like an unknown category.
    const std::size_t j = chosen == nullptr ? json::Object::npos : categories->index_of(*chosen);
    if (j == json::Object::npos) return std::unexpected(malformed("decision choice is not a requested category"));
    if (!unit_number(answer.find("confidence"))) return std::unexpected(malformed(kProbabilityRange));
    if (!is_highest_probability_choice(j, *list)) {
        return std::unexpected(malformed("decision choice is not a highest-probability category"));
    }
    return {};
}

// The public answer: the checked members in their fixed order, moved out of the reply.
json::Value public_answer(std::string_view type, json::Object& answer) {
    // Members outside these lists do not reach the client. The values are moved, so this may run
    // only after the answer has passed its checks and must be the last use of it.
    static constexpr std::string_view kChoice[] = {"type", "choice", "confidence", "probabilities"};
    static constexpr std::string_view kScore[] = {"type", "score", "confidence", "legend", "probabilities"};
    static constexpr std::string_view kNoul[] = {"type", "noul"};
    // Any type other than choice or score falls through to the noul list; parse_decision_answers
    // has turned away unknown types before this point.
    std::span<const std::string_view> names = type == "choice" ? std::span<const std::string_view>(kChoice)
                                              : type == "score" ? std::span<const std::string_view>(kScore)
                                                                : std::span<const std::string_view>(kNoul);
    json::Object out;
    out.reserve(names.size());
    for (std::string_view name : names) {
        json::Value* value = answer.find(name);
        out.insert_new(std::string(name), value != nullptr ? std::move(*value) : json::Value());
    }
    return out;
}

}  // namespace

// The comparison is strict about number kinds: an integer 1 and a floating 1.0 are unequal. Array
// order counts, object member order does not.
bool decision_values_equal(const json::Value& a, const json::Value& b) noexcept {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case json::Kind::null: return true;
        case json::Kind::boolean: return a.as_bool() == b.as_bool();
        case json::Kind::u64: return a.as_u64() == b.as_u64();
        case json::Kind::i64: return a.as_i64() == b.as_i64();
        case json::Kind::f64: return a.as_f64() == b.as_f64();
        case json::Kind::string: return a.as_string() == b.as_string();
        case json::Kind::array: {
            const json::Array& x = a.as_array();
            const json::Array& y = b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!decision_values_equal(x[i], y[i])) return false;
            }
            return true;
        }
        case json::Kind::object: {
            const json::Object& x = a.as_object();
            const json::Object& y = b.as_object();
            if (x.size() != y.size()) return false;
            // As the sizes are equal, looking up the members of one side in the other is enough.
            for (const json::Member& m : x) {
                const json::Value* other = y.find(m.key);
                if (other == nullptr || !decision_values_equal(m.value, *other)) return false;
            }
            return true;
        }
    }
    return false;
}

// Both ends are included, so 0 and 1 are valid.
std::optional<double> unit_number(const json::Value* value) noexcept {
    const auto d = number_of(value);
    if (!d || !std::isfinite(*d) || *d < 0 || *d > 1) return std::nullopt;
    return d;
}

std::optional<double> finite_number(const json::Value* value) noexcept {
    const auto d = number_of(value);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

// Only values held as unsigned integers count, so -1 and 3.0 are refused. The cap keeps a count
// within the signed 64-bit range.
std::optional<std::uint64_t> token_count(const json::Value* value) noexcept {
    if (value == nullptr || !value->is_u64() || value->as_u64() > kMaxCount) return std::nullopt;
    return value->as_u64();
}

// For questions that cannot be used as they stand, hence the internal class; faults in the reply
// use the malformed-response class below.
Failure build_decision_wire_failure() {
    return build_failure(records::FailureClass::internal, std::string(kDecisionWireFailed));
}

Failure build_decision_malformed_failure(std::string_view message) {
    return build_failure(records::FailureClass::malformed_response, std::string(message));
}

// Treats each probability as a percent rounded to a whole number and returns the half-percent
// range it could have come from. 0.33 gives 65 to 67, 0 gives 0 to 1, and 1 gives 199 to 200. A
// single value that is not a whole percent, such as 0.125, makes the whole result nullopt, so
// callers then rely on their exact test alone.
std::optional<std::vector<RoundingBand>> compute_percent_rounding_bands(std::span<const double> list) {
    std::vector<RoundingBand> bands;
    bands.reserve(list.size());
    for (double p : list) {
        const auto c = whole_number(100.0 * p);
        if (!c) return std::nullopt;
        // The lists hold unit numbers, so c is 0..100; the clamp only keeps the sums defined.
        const std::int64_t twice = 2 * saturating_i64(std::clamp(*c, -1e9, 1e9));
        bands.push_back({std::max<std::int64_t>(twice - 1, 0), std::min<std::int64_t>(twice + 1, kWholeMass)});
    }
    return bands;
}

// Finds the lowest and highest expected level that any distribution within the bands can have, in
// units of 1/200 level. For {0.33, 0.33, 0.33} the lows sum to 195 and base is 65 + 130 = 195,
// leaving 5 units to place. Filling from level 0 up gives 195 + 2 + 2 = 199, and from the top down
// 195 + 4 + 2 = 201, so the mean lies between 0.995 and 1.005.
std::optional<LevelEnvelope> compute_expected_level_envelope(std::span<const double> list) {
    const auto bands = compute_percent_rounding_bands(list);
    if (!bands) return std::nullopt;
    std::int64_t low = 0;
    std::int64_t high = 0;
    std::int64_t base = 0;
    for (std::size_t k = 0; k < bands->size(); ++k) {
        low += (*bands)[k].low;
        high += (*bands)[k].high;
        base += static_cast<std::int64_t>(k) * (*bands)[k].low;
    }
    // If the bands cannot add up to exactly 200, no distribution fits them and there is no
    // envelope.
    if (low > kWholeMass || high < kWholeMass) return std::nullopt;
    const std::int64_t spare = kWholeMass - low;

    LevelEnvelope envelope{base, base};
    std::int64_t rest = spare;
    // Each band takes as much of the spare mass as it has room for, lowest level first, which
    // keeps the weighted sum smallest.
    for (std::size_t k = 0; k < bands->size(); ++k) {
        const std::int64_t t = std::min((*bands)[k].high - (*bands)[k].low, rest);
        envelope.min += static_cast<std::int64_t>(k) * t;
        rest -= t;
    }
    rest = spare;
    // The same filling from the top level down gives the largest sum. The decrement sits in the
    // condition because k is unsigned and could not go below zero to end the loop.
    for (std::size_t k = bands->size(); k-- > 0;) {
        const std::int64_t t = std::min((*bands)[k].high - (*bands)[k].low, rest);
        envelope.max += static_cast<std::int64_t>(k) * t;
        rest -= t;
    }
    return envelope;
}

// Accepts an exact sum, or whole percents whose rounding explains the gap. {0.33, 0.33, 0.33} sums
// to 0.99 but its bands span 195 to 201, which includes 200; {0.5, 0.4} spans 178 to 182 and
// fails. An empty list always fails.
std::expected<void, Failure> check_decision_probability_sum(std::span<const double> list) {
    if (!list.empty()) {
        double sum = -0.0;
        for (double p : list) sum += p;
        if (std::fabs(sum - 1.0) <= kSumTolerance) return {};
    }
    if (const auto bands = compute_percent_rounding_bands(list); bands && !bands->empty()) {
        std::int64_t low = 0;
        std::int64_t high = 0;
        for (const RoundingBand& band : *bands) {
            low += band.low;
            high += band.high;
        }
        if (low <= kWholeMass && kWholeMass <= high) return {};
    }
    return std::unexpected(malformed("decision probabilities do not sum to one"));
}

// j must be a valid index into list. A tie for the highest value passes at once; otherwise the
// choice passes if some distribution that rounds to these percents makes it the highest. With
// {0.33, 0.34, 0.33} and j = 0, a mass of 67 works: the second band starts at 67, and the totals
// run from 199 to 201.
bool is_highest_probability_choice(std::size_t j, std::span<const double> list) {
    if (std::all_of(list.begin(), list.end(), [&](double p) { return list[j] >= p; })) return true;
    const auto bands = compute_percent_rounding_bands(list);
    if (!bands) return false;
    const RoundingBand own = (*bands)[j];
    // t is the mass tried for the chosen category, in half percents.
    for (std::int64_t t = own.low; t <= own.high; ++t) {
        std::int64_t low = t;
        std::int64_t high = t;
        bool qualifies = true;
        for (std::size_t k = 0; k < bands->size() && qualifies; ++k) {
            if (k == j) continue;
            // A category whose lowest possible mass is above t would beat the choice, so this t is
            // dropped.
            qualifies = (*bands)[k].low <= t;
            low += (*bands)[k].low;
            // The other categories are capped at t, so the upper total counts only distributions
            // in which none of them exceeds the choice.
            high += std::min((*bands)[k].high, t);
        }
        if (qualifies && low <= kWholeMass && kWholeMass <= high) return true;
    }
    return false;
}

// Accepts a score near the exact mean, or one whose own rounding interval overlaps the envelope of
// the rounded probabilities.
bool score_matches_distribution(double score, std::span<const double> list) {
    if (std::fabs(score - expected_position(list)) <= kSumTolerance) return true;
    const auto envelope = compute_expected_level_envelope(list);
    if (!envelope) return false;
    // The first scale that makes the score whole gives its number of decimals, from one to three,
    // and that scale alone decides. 1.25 is skipped at 10 and judged as 125 at 100. A score with
    // more decimals can pass only by the exact test above.
    for (const std::int64_t scale : {10, 100, 1000}) {
        const auto n = whole_number(static_cast<double>(scale) * score);
        if (!n) continue;
        // The score covers r - 0.5 to r + 0.5 over scale; multiplying by 200 * scale keeps the
        // test in integers. For an envelope of 199 to 201, a score of 1.0 has r = 10 and passes,
        // as 1990 <= 2100 and 2010 >= 1900. A score of 1.2 has r = 12 and fails, as 2010 < 2300.
        // The 128-bit type is needed because r may be saturated, and 200 * r would then overflow
        // 64 bits.
        const __int128 r = saturating_i64(*n);
        return static_cast<__int128>(scale) * envelope->min <= 200 * r + 100 &&
               static_cast<__int128>(scale) * envelope->max >= 200 * r - 100;
    }
    return false;
}

// Gives the shortest text without an exponent that reads back as the same double, so 1e-6 becomes
// 0.000001. Very large and very small doubles need over 300 characters this way, hence the large
// buffer.
std::string plain_decimal(double d) {
    char buffer[512];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
    if (ec != std::errc{}) return "none";
    return std::string(buffer, end);
}

Failure build_score_mismatch_failure(std::string_view message, double score, std::span<const double> list) {
    std::string text(message);
    text += " (score=";
    text += plain_decimal(score);
    text += ", expected=";
    text += plain_decimal(expected_position(list));
    text += ", probabilities=[";
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (k > 0) text += ',';
        text += plain_decimal(list[k]);
    }
    text += "], rounding_envelope=";
    if (const auto envelope = compute_expected_level_envelope(list)) {
        text += '[';
        // Dividing by 200 turns the envelope back into levels, so 199 is shown as 0.995.
        text += plain_decimal(static_cast<double>(envelope->min) / 200.0);
        text += ',';
        text += plain_decimal(static_cast<double>(envelope->max) / 200.0);
        text += ']';
    } else {
        text += "none";
    }
    text += ", tolerance=";
    text += plain_decimal(kSumTolerance);
    text += ')';
    return malformed(text);
}

// Returns the probabilities in the order of keys, not in the order of the reply, so that callers
// can index them by level or category.
std::expected<std::vector<double>, Failure> sum_decision_probabilities(const json::Value& probabilities,
                                                                       std::span<const std::string_view> keys) {
    const json::Object* object = probabilities.if_object();
    if (object == nullptr) return std::unexpected(malformed("decision omitted its probability object"));
    std::vector<double> list;
    list.reserve(keys.size());
    for (std::string_view key : keys) {
        auto p = require_unit(object->find(key));
        if (!p) return std::unexpected(std::move(p.error()));
        list.push_back(*p);
    }
    constexpr std::string_view kKeysOrTotal = "decision probability keys or total do not match the request";
    // Every requested key has been found by now, so a size difference means extra keys: a, b and c
    // against a requested a and b fails here.
    if (object->size() != keys.size()) return std::unexpected(malformed(kKeysOrTotal));
    if (!check_decision_probability_sum(list)) return std::unexpected(malformed(kKeysOrTotal));
    return list;
}

std::expected<events::TokenUsage, Failure> read_decision_usage(const json::Value& reply) {
    const json::Value* usage = reply.find("usage");
    const auto input = token_count(member(usage, "input_tokens"));
    const auto output = token_count(member(usage, "output_tokens"));
    if (!input || !output) return std::unexpected(malformed(kUsageCounts));
    // One of the two counts may be zero, but not both.
    if (*input == 0 && *output == 0) return std::unexpected(malformed("decision response reported no billable token usage"));
    events::TokenUsage out;
    out.input_tokens = input;
    out.output_tokens = output;
    return out;
}

// Takes the reply by value because the checked answers are moved out of it. The first failing
// question ends the parse, and no partial result is returned.
DecisionOutcome parse_decision_answers(json::Value reply, const records::DecisionsAdmission& admission) {
    json::Value* answers_value = reply.find("answers");
    json::Object* answers = answers_value == nullptr ? nullptr : answers_value->if_object();
    if (answers == nullptr) return std::unexpected(malformed("decision response omitted its answers object"));
    const json::Object& questions = admission.questions;
    bool ids_match = answers->size() == questions.size();
    // Equal sizes and every answer ID known to the questions mean the two sets match. The
    // unchecked dereference of find in the loop below depends on this.
    for (auto it = answers->begin(); ids_match && it != answers->end(); ++it) ids_match = questions.contains(it->key);
    if (!ids_match) return std::unexpected(malformed("decision response question IDs do not match the request"));

    json::Object public_answers;
    public_answers.reserve(questions.size());
    // Walking the questions and not the answers gives the public answers the order of the request.
    for (const json::Member& entry : questions) {
        const json::Value& question = entry.value;
        const std::string* type = question_type(question);
        if (type == nullptr) return std::unexpected(build_decision_wire_failure());
        json::Value& answer = *answers->find(entry.key);
        const json::Value* answer_type = answer.find("type");
        if (answer_type == nullptr || !answer_type->is_string() || answer_type->as_string() != *type) {
            return std::unexpected(malformed("decision answer type does not match the question"));
        }
        std::expected<void, Failure> checked;
        if (*type == "noul") {
            if (!unit_number(answer.find("noul"))) checked = std::unexpected(malformed(kProbabilityRange));
        } else if (*type == "score") {
            checked = check_score_answer(question, answer);
        } else if (*type == "choice") {
            checked = check_choice_answer(question, answer);
        } else {
            checked = std::unexpected(build_decision_wire_failure());
        }
        if (!checked) return std::unexpected(std::move(checked.error()));
        // type points into the admission, so it stays valid while the answer's own members are
        // moved out.
        public_answers.insert_new(entry.key, public_answer(*type, answer.as_object()));
    }

    // The usage is read after the answers, so a faulty answer is reported ahead of faulty usage.
    // Moving the answers leaves the usage member untouched.
    auto usage = read_decision_usage(reply);
    if (!usage) return std::unexpected(std::move(usage.error()));

    json::Object body;
    body.reserve(4);
    body.insert_new("id", encode::derive_prefixed_id("decision", admission.request_id));
    body.insert_new("model", admission.alias);
    body.insert_new("answers", std::move(public_answers));
    // The counts are copied into the body before usage itself is moved into the result.
    body.insert_new("usage", json::Object{{"input_tokens", *usage->input_tokens}, {"output_tokens", *usage->output_tokens}});
    return DecisionReply{std::move(body), std::move(*usage)};
}

}  // namespace cvn::decisions
