// The OpenAI-shaped decision wire: its score, choice and predicate answers held to the numeric
// rules of answers.hpp, its usage with cached and cache-written input tokens, the walk over the
// answers paired with the admitted questions by position, and the public reply. Pure.
#pragma once

#include <expected>

#include "decisions/answers.hpp"
#include "events.hpp"
#include "json/value.hpp"

namespace cvn::decisions {

[[nodiscard]] std::expected<void, Failure> validate_openai_score_answer(const json::Value& question,
                                                                        const json::Value& answer);
[[nodiscard]] std::expected<void, Failure> validate_openai_choice_answer(const json::Value& question,
                                                                         const json::Value& answer);
// A unit number (a predicate's "probability"; JSON null when absent).
[[nodiscard]] std::expected<double, Failure> read_probability_value(const json::Value& value);
// The native usage plus usage.input_tokens_details.cached_tokens and .cache_write_tokens.
[[nodiscard]] std::expected<events::TokenUsage, Failure> read_openai_decision_usage(const json::Value& reply);

// Every answer of the reply against the question at its position; refusals pass unchecked.
[[nodiscard]] std::expected<void, Failure> check_openai_answers(const json::Value& reply,
                                                                const json::Array& questions);
// The answers checked, then the usage; the public reply {"model", "answers", "usage"} carries
// the provider's answers and usage unchanged. The reply is consumed.
[[nodiscard]] DecisionOutcome parse_openai_decision_answers(json::Value reply, const records::DecisionsAdmission& admission);

}  // namespace cvn::decisions
