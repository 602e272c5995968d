// What a decision model's reply must satisfy before it reaches the client or the bill: the
// numeric rules shared by both decision wires (probability sums, the most probable category,
// scores as the expected level, with the tolerance owed to a provider that rounds to whole
// percents), the checks and public reply of the native wire, and its token usage. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"
#include "records/route_admissions.hpp"

namespace cvn::decisions {

using records::Failure;

inline constexpr std::string_view kDecisionWireFailed = "gateway decision wire contract failed";
inline constexpr std::string_view kProbabilityRange =
    "decision probability or confidence must be finite and between zero and one";
inline constexpr std::string_view kUsageCounts =
    "decision usage requires nonnegative integer input_tokens and output_tokens within i64";
inline constexpr std::string_view kScoreNotFinite = "decision score is not finite numeric data";

// Equality of a provider's value with the request's: object members regardless of their order,
// numbers only within one kind (the integer 1 is not the float 1.0).
[[nodiscard]] bool decision_values_equal(const json::Value& a, const json::Value& b) noexcept;

// A number of any kind that is finite and within [0, 1] as a double (-0.0 passes).
[[nodiscard]] std::optional<double> unit_number(const json::Value* value) noexcept;
// A number whose double is finite.
[[nodiscard]] std::optional<double> finite_number(const json::Value* value) noexcept;
// A non-negative integer no larger than 2^63 - 1.
[[nodiscard]] std::optional<std::uint64_t> token_count(const json::Value* value) noexcept;

// {internal, "gateway decision wire contract failed"}: the admitted question cannot be checked.
[[nodiscard]] Failure build_decision_wire_failure();
// {malformed_response, message}, every flag false.
[[nodiscard]] Failure build_decision_malformed_failure(std::string_view message);

// One band per whole-percent member, on the half-percent grid 0..200.
struct RoundingBand {
    std::int64_t low = 0;
    std::int64_t high = 0;
    friend bool operator==(const RoundingBand&, const RoundingBand&) = default;
};
struct LevelEnvelope {
    std::int64_t min = 0;
    std::int64_t max = 0;
    friend bool operator==(const LevelEnvelope&, const LevelEnvelope&) = default;
};

// None as soon as one member is not a whole percent; empty for an empty list.
[[nodiscard]] std::optional<std::vector<RoundingBand>> compute_percent_rounding_bands(std::span<const double> list);
// The least and greatest 200 x expected position of the distributions the percents round from.
[[nodiscard]] std::optional<LevelEnvelope> compute_expected_level_envelope(std::span<const double> list);

// Sums to one within 1e-6, or could have been rounded from a distribution that does.
[[nodiscard]] std::expected<void, Failure> check_decision_probability_sum(std::span<const double> list);
// Position j is highest, ties included, or could have been before rounding. j < list.size().
[[nodiscard]] bool is_highest_probability_choice(std::size_t j, std::span<const double> list);
// The score is the expected 0-based position, or prints as one the rounded percents allow.
[[nodiscard]] bool score_matches_distribution(double score, std::span<const double> list);
[[nodiscard]] Failure build_score_mismatch_failure(std::string_view message, double score,
                                                   std::span<const double> list);
// The shortest decimal text that reads back as d, never with an exponent ("2", "0.000001", "-0").
[[nodiscard]] std::string plain_decimal(double d);

// The answer's "probabilities" (null when absent) keyed exactly by the question's categories,
// as a probability list in key order.
[[nodiscard]] std::expected<std::vector<double>, Failure> sum_decision_probabilities(
    const json::Value& probabilities, std::span<const std::string_view> keys);

// The native usage: input_tokens and output_tokens of the reply's "usage", not both zero.
[[nodiscard]] std::expected<events::TokenUsage, Failure> read_decision_usage(const json::Value& reply);

struct DecisionReply {
    json::Value body;  // the public reply
    events::TokenUsage usage;
};
using DecisionOutcome = std::expected<DecisionReply, Failure>;

// The native wire: every admitted question answered truthfully, then the usage; the public
// reply {"id", "model", "answers", "usage"} in the questions' order. The reply is consumed.
[[nodiscard]] DecisionOutcome parse_decision_answers(json::Value reply, const records::DecisionsAdmission& admission);

}  // namespace cvn::decisions
