// The OpenAI-shaped decision wire. See openai.hpp.
#include "decisions/openai.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace cvn::decisions {

namespace {

// Checks a decoded reply against the admitted questions and builds the public reply from it.
// parse_openai_decision_answers drives the work: check_openai_answers pairs answers with questions
// and sends each pair to the check for its kind, then the usage is read, and only then are the
// parts moved out of the reply. The first failure ends the walk. A question that cannot be checked
// gives the internal wire failure, while a fault in the provider's reply gives a
// malformed-response failure.
Failure malformed(std::string_view message) { return build_decision_malformed_failure(message); }

// Passes a null through, so lookups can be chained: a reply without "usage" gives null for its
// details instead of a dereferenced null pointer.
const json::Value* member(const json::Value* value, std::string_view key) noexcept {
    return value == nullptr ? nullptr : value->find(key);
}

bool is_choice_value(const json::Value* value) noexcept {
    return value != nullptr && (value->is_string() || value->is_bool());
}

// A JSON integer within i64: a level's position.
std::optional<std::int64_t> level_value(const json::Value* value) noexcept {
    if (value == nullptr) return std::nullopt;
    if (const auto* i = value->if_i64()) return *i;
    // The bound is tested before the cast, so 9223372036854775808 gives no value instead of
    // turning negative.
    if (const auto* u = value->if_u64(); u != nullptr && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

// Counts in usage.input_tokens_details: absent or null is not reported.
std::expected<std::optional<std::uint64_t>, Failure> detail_count(const json::Value* details, std::string_view key) {
    const json::Value* value = member(details, key);
    if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
    // A count that is present must be valid: -1 or a string fails the whole usage instead of
    // passing as not reported.
    if (const auto count = token_count(value)) return count;
    return std::unexpected(malformed(kUsageCounts));
}

// The "probability" member of an answer or an entry, absent read as null.
std::expected<double, Failure> probability_of(const json::Value& holder) {
    const json::Value* probability = holder.find("probability");
    // The null that replaces an absent member is not a number, so a missing probability fails with
    // the same range message as one of 1.5.
    return read_probability_value(probability != nullptr ? *probability : json::Value());
}

// The pointer returned leads into answer and is valid only while answer lives unchanged.
std::expected<const json::Array*, Failure> probability_list(const json::Value& answer) {
    const json::Value* entries = answer.find("probabilities");
    if (entries == nullptr || !entries->is_array()) {
        return std::unexpected(malformed("decision omitted its probability list"));
    }
    return &entries->as_array();
}

}  // namespace

std::expected<double, Failure> read_probability_value(const json::Value& value) {
    if (const auto p = unit_number(&value)) return *p;
    return std::unexpected(malformed(kProbabilityRange));
}

// Entries must follow the order of the question's levels, unlike choice entries, which may come in
// any order. The probabilities are gathered by level position, and the score is then compared with
// what they imply.
std::expected<void, Failure> validate_openai_score_answer(const json::Value& question, const json::Value& answer) {
    const json::Value* levels_value = question.find("levels");
    if (levels_value == nullptr || !levels_value->is_array()) return std::unexpected(build_decision_wire_failure());
    const json::Array& levels = levels_value->as_array();

    const auto score = finite_number(answer.find("score"));
    if (!score) return std::unexpected(malformed(kScoreNotFinite));
    if (!unit_number(answer.find("confidence"))) return std::unexpected(malformed(kProbabilityRange));
    const auto entries_list = probability_list(answer);
    if (!entries_list) return std::unexpected(entries_list.error());
    constexpr std::string_view kLevelsMismatch = "decision score probabilities do not match the requested levels";
    const json::Array& entries = **entries_list;
    // Equal sizes are what make levels[i] a valid index in the loop below.
    if (entries.size() != levels.size()) return std::unexpected(malformed(kLevelsMismatch));

    std::vector<double> list;
    list.reserve(levels.size());
    std::int64_t base = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const json::Value& entry = entries[i];
        const json::Value* label = entry.find("label");
        const json::Value* level_label = levels[i].find("label");
        if (label == nullptr || level_label == nullptr || !decision_values_equal(*label, *level_label)) {
            return std::unexpected(malformed(kLevelsMismatch));
        }
        const auto value = level_value(entry.find("value"));
        if (!value) return std::unexpected(malformed("decision score probability omitted its level value"));
        // The first entry decides whether the levels count from 0 or from 1, and the rest must go
        // up by one. Values 1, 2, 3 pass with base 1; 0, 1, 3 fail at the third entry, where 2 is
        // due. The base is tested first, so the addition never runs on a huge first value.
        if (i == 0) base = *value;
        if ((base != 0 && base != 1) || *value != base + static_cast<std::int64_t>(i)) {
            return std::unexpected(malformed("decision score probability values are not the level positions"));
        }
        auto p = probability_of(entry);
        if (!p) return std::unexpected(std::move(p.error()));
        list.push_back(*p);
    }
    if (auto sum = check_decision_probability_sum(list); !sum) return sum;
    // The score is read on the levels' own numbering; the rules want 0-based positions.
    const double shifted = *score - static_cast<double>(base);
    // With base 1, probabilities 0.2, 0.5, 0.3 and a score of 2.1, shifted is 1.1, which equals 0
    // x 0.2 + 1 x 0.5 + 2 x 0.3. Without the shift, a correct score on a 1-based scale would be
    // off by one.
    if (score_matches_distribution(shifted, list)) return {};
    return std::unexpected(build_score_mismatch_failure("decision score does not match its probabilities", shifted, list));
}

// Reads the question's values first, then files each probability under the position of its value,
// so that the sum and the highest-probability rule work on a list in the question's order.
std::expected<void, Failure> validate_openai_choice_answer(const json::Value& question, const json::Value& answer) {
    const json::Value* choices_value = question.find("choices");
    if (choices_value == nullptr || !choices_value->is_array()) return std::unexpected(build_decision_wire_failure());
    std::vector<const json::Value*> values;
    values.reserve(choices_value->as_array().size());
    for (const json::Value& choice : choices_value->as_array()) {
        const json::Value* value = choice.find("value");
        if (!is_choice_value(value)) return std::unexpected(build_decision_wire_failure());
        values.push_back(value);
    }
    const auto position_of = [&](const json::Value& v) -> std::optional<std::size_t> {
        for (std::size_t j = 0; j < values.size(); ++j) {
            if (decision_values_equal(*values[j], v)) return j;
        }
        return std::nullopt;
    };

    const auto entries_list = probability_list(answer);
    if (!entries_list) return std::unexpected(entries_list.error());
    constexpr std::string_view kValuesMismatch = "decision probability values do not match the request";
    const json::Array& entries = **entries_list;
    if (entries.size() != values.size()) return std::unexpected(malformed(kValuesMismatch));

    // An empty slot means its value has not been seen, which a 0.0 could not express because zero
    // is a valid probability. For choices "a", "b" and entries "b" 0.7, "a" 0.3, the slots end as
    // 0.3, 0.7.
    std::vector<std::optional<double>> slots(values.size());
    for (const json::Value& entry : entries) {
        const json::Value* value = entry.find("value");
        if (!is_choice_value(value)) return std::unexpected(malformed("decision probability omitted its value"));
        const auto j = position_of(*value);
        if (!j) return std::unexpected(malformed(kValuesMismatch));
        if (slots[*j]) return std::unexpected(malformed("decision probability repeats a value"));
        auto p = probability_of(entry);
        if (!p) return std::unexpected(std::move(p.error()));
        slots[*j] = *p;
    }
    // As many entries as choices, none repeated: every slot is filled.
    std::vector<double> list;
    list.reserve(slots.size());
    for (const auto& slot : slots) list.push_back(*slot);
    if (auto sum = check_decision_probability_sum(list); !sum) return sum;

    const json::Value* choice = answer.find("choice");
    // The kind is tested before the dereference, so an absent choice ends as not requested. The
    // position found indexes the same order as list.
    const auto j = is_choice_value(choice) ? position_of(*choice) : std::nullopt;
    if (!j) return std::unexpected(malformed("decision choice is not a requested value"));
    if (!unit_number(answer.find("confidence"))) return std::unexpected(malformed(kProbabilityRange));
    if (!is_highest_probability_choice(*j, list)) {
        return std::unexpected(malformed("decision choice is not a highest-probability value"));
    }
    return {};
}

// Extends the native usage with the cache counts, which are checked as a part of the input tokens
// rather than an addition to them.
std::expected<events::TokenUsage, Failure> read_openai_decision_usage(const json::Value& reply) {
    auto usage = read_decision_usage(reply);
    if (!usage) return usage;
    const json::Value* details = member(reply.find("usage"), "input_tokens_details");
    // Details of another kind, such as a string or an array, are treated like absent ones and do
    // not fail the usage.
    if (details != nullptr && !details->is_object()) details = nullptr;
    auto cached = detail_count(details, "cached_tokens");
    if (!cached) return std::unexpected(std::move(cached.error()));
    auto written = detail_count(details, "cache_write_tokens");
    if (!written) return std::unexpected(std::move(written.error()));
    const std::uint64_t a = cached->value_or(0);
    const std::uint64_t b = written->value_or(0);
    // The sum stops at the maximum instead of wrapping, since a wrapped sum would be small and
    // pass the next test. With 100 input tokens, 60 cached and 50 written give 110 and are
    // refused.
    const std::uint64_t sum = a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    if (sum > *usage->input_tokens) return std::unexpected(malformed("decision cached token counts exceed its input tokens"));
    // The optionals are stored as read, so a count that was not reported stays distinct from a
    // reported zero.
    usage->cached_input_tokens = *cached;
    usage->cache_creation_input_tokens = *written;
    return usage;
}

std::expected<void, Failure> check_openai_answers(const json::Value& reply, const json::Array& questions) {
    const json::Value* answers_value = reply.find("answers");
    if (answers_value == nullptr || !answers_value->is_array()) {
        return std::unexpected(malformed("decision response omitted its answers array"));
    }
    const json::Array& answers = answers_value->as_array();
    if (answers.size() != questions.size()) {
        return std::unexpected(malformed("decision response answer count does not match the request"));
    }
    constexpr std::string_view kTypeMismatch = "decision answer type does not match the question";
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const json::Value& question = questions[i];
        const json::Value& answer = answers[i];
        const json::Value* question_type = question.find("type");
        if (question_type == nullptr || !question_type->is_string()) return std::unexpected(build_decision_wire_failure());
        const json::Value* name = answer.find("name");
        const json::Value* question_name = question.find("name");
        // A name is optional in the reply: absent or null passes, since position already pairs the
        // answer. One that is given must equal the question's name, when the question has one.
        if (name != nullptr && !name->is_null() && question_name != nullptr && !decision_values_equal(*name, *question_name)) {
            return std::unexpected(malformed("decision response question names do not match the request"));
        }
        const json::Value* type = answer.find("type");
        if (type == nullptr || !type->is_string()) return std::unexpected(malformed(kTypeMismatch));
        const std::string& kind = type->as_string();
        // A refusal fits a question of any type, so it leaves before the types are compared,
        // though after the name check.
        if (kind == "refusal") continue;
        if (kind != question_type->as_string()) return std::unexpected(malformed(kTypeMismatch));
        // Starts as a success, so a predicate with a valid probability needs no assignment.
        std::expected<void, Failure> checked;
        if (kind == "score") {
            checked = validate_openai_score_answer(question, answer);
        } else if (kind == "choice") {
            checked = validate_openai_choice_answer(question, answer);
        } else if (kind == "predicate") {
            if (auto p = probability_of(answer); !p) {
                checked = std::unexpected(std::move(p.error()));
            }
        } else {
            // Question and answer agree on a kind that has no check here, so the failure is put on
            // the admitted question, not on the provider.
            checked = std::unexpected(build_decision_wire_failure());
        }
        if (!checked) return checked;
    }
    return {};
}

// The order matters: both checks read the reply in place, and the moves below empty it. A passed
// check also proves that the reply is an object with an "answers" array, which as_object and the
// unchecked find rely on.
DecisionOutcome parse_openai_decision_answers(json::Value reply, const records::DecisionsAdmission& admission) {
    if (auto checked = check_openai_answers(reply, admission.openai_questions); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto usage = read_openai_decision_usage(reply);
    if (!usage) return std::unexpected(std::move(usage.error()));
    json::Object& object = reply.as_object();
    json::Value* usage_value = object.find("usage");
    json::Object body;
    body.reserve(3);
    // The client is given the admission's alias, whatever model name the reply carries.
    body.insert_new("model", admission.alias);
    body.insert_new("answers", std::move(*object.find("answers")));
    body.insert_new("usage", usage_value != nullptr ? std::move(*usage_value) : json::Value());
    return DecisionReply{std::move(body), std::move(*usage)};
}

}  // namespace cvn::decisions
