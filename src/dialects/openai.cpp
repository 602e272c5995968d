// OpenAI usage reading.
#include "dialects/openai.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "dialects/fields.hpp"

namespace cvn::dialects {

namespace {

using Count = std::optional<std::uint64_t>;
using Fail = std::unexpected<std::string>;

// Bounds each count that is read and also the sums built from them.
constexpr std::uint64_t kMax = kMaxPersistableCount;

const char* const kOverflowSuffix = " token total overflows a persistable count";

// Each counter of a report passes through this test. On failure `out` is left as it was.
bool accepted(const json::Value& v, std::uint64_t& out) {
    const std::uint64_t* n = v.if_u64();
    if (n == nullptr || *n > kMax) return false;
    out = *n;
    return true;
}

std::expected<Count, std::string> read_count(const json::Object& usage, std::string_view key) {
    const json::Value* v = usage.find(key);
    // Absent and null give no count, which is kept apart from a reported 0: the merge, the change
    // tracking and the consistency checks below treat the two differently.
    if (v == nullptr || v->is_null()) return Count{};
    std::uint64_t n = 0;
    if (!accepted(*v, n)) return Fail("OpenAI usage." + std::string(key) + " must be a non-negative integer");
    return Count{n};
}

std::expected<Count, std::string> read_detail(const json::Value* details, std::string_view key,
                                              std::string_view context) {
    // A missing details object means the same as a missing counter inside it. `context` opens both
    // error texts, so it names the counter and not the JSON path.
    if (details == nullptr || details->is_null()) return Count{};
    const json::Object* object = details->if_object();
    if (object == nullptr) return Fail(std::string(context) + " details must be an object");
    const json::Value* v = object->find(key);
    if (v == nullptr || v->is_null()) return Count{};
    std::uint64_t n = 0;
    if (!accepted(*v, n)) return Fail(std::string(context) + " must be a non-negative integer");
    return Count{n};
}

// The values index kUnreportedNames and the `unreported` flags, so both lists must keep the same
// order.
enum Unreported : std::size_t { cached, cache_write, cache_write_1h, reasoning };
constexpr std::array<std::string_view, 4> kUnreportedNames = {"cached_tokens", "cache_write_tokens",
                                                              "cache_write_1h_tokens", "reasoning_tokens"};

// No count loses to any count: none and 5 give 5, as do 3 and 5.
Count larger(Count a, Count b) {
    if (!a) return b;
    if (!b) return a;
    return *a > *b ? a : b;
}

// A count seen for the first time is not a change; both sides must be known.
bool differ(const Count& a, const Count& b) { return a && b && *a != *b; }

// total == a + b (+ c), with an overflowing sum matching nothing.
bool sums_to(std::uint64_t total, std::uint64_t a, std::uint64_t b) { return a <= UINT64_MAX - b && total == a + b; }
bool sums_to(std::uint64_t total, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    // Each addition is checked before it is made, because a wrapped sum could equal the total by
    // accident.
    if (a > UINT64_MAX - b) return false;
    std::uint64_t ab = a + b;
    return ab <= UINT64_MAX - c && total == ab + c;
}

// Callers pass a positive reasoning count, so the two sums cannot both match. With input 100,
// output 50 and reasoning 20, a total of 150 means inside the output, 170 means apart from it, and
// 160 decides nothing.
std::optional<ReasoningPlacement> placement_from(std::uint64_t total, std::uint64_t input, std::uint64_t output,
                                                 std::uint64_t reasoning) {
    if (sums_to(total, input, output)) return ReasoningPlacement::inside_output;
    if (sums_to(total, input, output, reasoning)) return ReasoningPlacement::apart_from_output;
    return std::nullopt;
}

}  // namespace

// The steps work on local values and read `state` without changing it until the commit in step 13,
// which is how each early return leaves the stream's state intact. New checks that can fail belong
// before that commit.
std::expected<events::TokenUsage, std::string> read_openai_usage(UsageState& state, const json::Object& usage,
                                                                 bool chat_names) {
    const std::string_view input_key = chat_names ? "prompt_tokens" : "input_tokens";
    const std::string_view output_key = chat_names ? "completion_tokens" : "output_tokens";
    const json::Value* input_details = usage.find(chat_names ? "prompt_tokens_details" : "input_tokens_details");
    const json::Value* output_details = usage.find(chat_names ? "completion_tokens_details" : "output_tokens_details");

    // 1. Input and output counts.
    auto input = read_count(usage, input_key);
    if (!input) return Fail(input.error());
    auto output = read_count(usage, output_key);
    if (!output) return Fail(output.error());

    // 2. Counters the provider says it did not measure.
    std::array<bool, 4> unreported{};
    if (const json::Value* list = usage.find("unreported_token_details")) {
        // A JSON null is an error here, unlike for the counters, since only an absent list is
        // skipped.
        const json::Array* names = list->if_array();
        if (names == nullptr) return Fail("unreported_token_details must be an array");
        for (const json::Value& name : *names) {
            const std::string* text = name.if_string();
            if (text == nullptr) return Fail("unreported_token_details entries must be strings");
            // The array's size stands for "not found", as no valid index can reach it.
            std::size_t which = kUnreportedNames.size();
            for (std::size_t i = 0; i < kUnreportedNames.size(); ++i)
                if (kUnreportedNames[i] == *text) which = i;
            if (which == kUnreportedNames.size()) return Fail("unreported_token_details contains an unknown field");
            if (unreported[which]) return Fail("unreported_token_details contains a duplicate field");
            unreported[which] = true;
        }
        for (std::size_t i = 0; i < kUnreportedNames.size(); ++i) {
            if (!unreported[i]) continue;
            // Reasoning is looked up in the output details, the three cache counters in the input
            // details.
            const json::Value* details = i == reasoning ? output_details : input_details;
            auto value = read_detail(details, kUnreportedNames[i], kUnreportedNames[i]);
            if (!value) return Fail(value.error());
            // A counter declared as not measured may still be present as 0 or null; a positive
            // count contradicts the declaration.
            if (*value && **value > 0) return Fail("an unreported token detail cannot contain a positive count");
        }
    }

    // 3. Reasoning.
    auto reasoning_detail = read_detail(output_details, "reasoning_tokens", "OpenAI reasoning_tokens");
    if (!reasoning_detail) return Fail(reasoning_detail.error());
    Count reasoning_value = *reasoning_detail;
    if (chat_names) {
        auto top = read_count(usage, "reasoning_tokens");
        if (!top) return Fail(top.error());
        if (*top && **top > 0 && unreported[reasoning])
            return Fail("an unreported token detail cannot contain a positive count");
        // The value in the details wins even when it is 0; the top-level one only fills a gap.
        if (!reasoning_value) reasoning_value = *top;
    }

    // 4. Total.
    auto total = read_count(usage, "total_tokens");
    if (!total) return Fail(total.error());

    // 5. Cache reads and writes of this report.
    auto cached_count = read_detail(input_details, "cached_tokens", "cached_tokens");
    if (!cached_count) return Fail(cached_count.error());
    auto write_count = read_detail(input_details, "cache_write_tokens", "cache_write_tokens");
    if (!write_count) return Fail(write_count.error());
    {
        const Count& c = *cached_count;
        std::uint64_t w = write_count->value_or(0);
        // Set when reads and writes have to fit in the input side by side. With reads 80, writes
        // 30 and input 100, separate counters give 110 and fail. When writes are part of the
        // reads, 80 alone is compared and passes.
        std::optional<std::uint64_t> s;
        if (!state.cache_writes_within_reads) {
            s = c.value_or(0) + w;
        } else if (c && *c >= w) {
            if (*input && **input < *c) return Fail("cache read tokens exceed total input tokens");
        } else if (c) {
            // Fewer reads than writes cannot contain them, so the two are added even though the
            // state says that reads include writes.
            s = *c + w;
        } else if (w != 0) {
            s = w;
        }
        if (s) {
            if (*s > kMax) return Fail(std::string("cache subsets") + kOverflowSuffix);
            if (*input && **input < *s) return Fail("cache read and write tokens exceed total input tokens");
        }
    }

    // 6. One-hour writes.
    Count hour_count;
    if (!unreported[cache_write_1h]) {
        auto hour = read_detail(input_details, "cache_write_1h_tokens", "cache_write_1h_tokens");
        if (!hour) return Fail(hour.error());
        hour_count = *hour;
    }
    // A one-hour count held back from an earlier report competes with this one, and the larger
    // goes on.
    Count candidate = larger(hour_count, state.pending_cache_write_1h);
    Count writes_reported = unreported[cache_write] ? Count{} : *write_count;
    // When this report has no write total, the merged one from earlier reports serves for the
    // check.
    Count total_writes = writes_reported ? writes_reported : state.usage.cache_creation_input_tokens;
    if (candidate && total_writes && *candidate > *total_writes)
        return Fail("one-hour cache writes exceed total cache writes");
    Count report_hour;
    Count pending_hour;
    // A one-hour count is reported once a write total is known. If the first report has 40
    // one-hour writes and no total, 40 waits in the state; a later total of 100 releases it.
    if (total_writes) {
        report_hour = candidate;
    } else {
        pending_hour = candidate;
    }

    // 8 (built first: step 7 compares the reported counts).
    events::TokenUsage report;
    report.input_tokens = *input;
    report.output_tokens = *output;
    // A counter declared as not measured is left out, so that its 0 does not pass for a measured
    // zero.
    if (!unreported[cached]) report.cached_input_tokens = *cached_count;
    report.cache_creation_input_tokens = writes_reported;
    report.cache_creation_1h_input_tokens = report_hour;
    if (!unreported[reasoning]) report.reasoning_tokens = reasoning_value;

    // 7. Change tracking against the merged usage before this report.
    const events::TokenUsage& before = state.usage;
    // Once set, this flag stays set for the stream; step 9 then stops using the input count of
    // earlier reports.
    bool input_changed = state.input_changed || differ(report.input_tokens, before.input_tokens);
    bool changed = differ(report.input_tokens, before.input_tokens) ||
                   differ(report.output_tokens, before.output_tokens) ||
                   differ(report.reasoning_tokens, before.reasoning_tokens) || differ(*total, state.first_total_tokens);
    bool counters_changed = state.counters_changed || changed;
    // The first total is kept only while no count has changed. After a change it may belong to
    // older counts, so it is dropped for the rest of the stream.
    Count first_total = counters_changed ? Count{} : (state.first_total_tokens ? state.first_total_tokens : *total);

    events::TokenUsage merged = before;
    merge_usage_max(merged, report);

    // 9. Reasoning placement.
    ReasoningPlacement placement = state.placement;
    bool settled = state.reasoning_placement_settled;
    if (!settled) {
        // An earlier input count can stand in for a missing one, provided the input has not
        // changed during the stream.
        bool have_input = report.input_tokens.has_value() || (!input_changed && before.input_tokens.has_value());
        std::uint64_t known_input = report.input_tokens.value_or(before.input_tokens.value_or(0));
        std::optional<ReasoningPlacement> decided;
        if (report.output_tokens && report.reasoning_tokens && *report.reasoning_tokens > 0 && *total && have_input) {
            decided = placement_from(**total, known_input, *report.output_tokens, *report.reasoning_tokens);
        }
        // A match on this report's own total is final, and later reports skip this block.
        if (decided) {
            placement = *decided;
            settled = true;
        } else if (!counters_changed) {
            // Otherwise the placement is worked out afresh from the merged counts and stays open.
            // If one report brings input 100 and total 170 and the next output 50 and reasoning
            // 20, the result is apart from the output. After a change of counts the earlier
            // placement is kept.
            placement = ReasoningPlacement::unknown;
            if (merged.input_tokens && merged.output_tokens && merged.reasoning_tokens &&
                *merged.reasoning_tokens > 0 && first_total) {
                placement =
                    placement_from(*first_total, *merged.input_tokens, *merged.output_tokens, *merged.reasoning_tokens)
                        .value_or(ReasoningPlacement::unknown);
            }
        }
    }

    // 10. The usage to report.
    events::TokenUsage result = merged;
    // The writes are taken out of the reads so that they are not counted twice: reads 80 and
    // writes 30 are reported as 50 and 30. This is done on a copy, because subtracting in the
    // merged usage would repeat with each report.
    if (state.cache_writes_within_reads && result.cache_creation_input_tokens &&
        *result.cache_creation_input_tokens > 0 && result.cached_input_tokens &&
        *result.cached_input_tokens >= *result.cache_creation_input_tokens) {
        *result.cached_input_tokens -= *result.cache_creation_input_tokens;
        result.cache_creation_counted_as_cached = true;
    }

    // 11. Consistency of what is reported.
    if (result.cache_creation_1h_input_tokens && result.cache_creation_input_tokens &&
        *result.cache_creation_1h_input_tokens > *result.cache_creation_input_tokens)
        return Fail("one-hour cache writes exceed total cache writes");
    // Step 5 saw a single report, while the merged counts may come from several, so the sum is
    // tested again against the merged input.
    std::uint64_t subsets = result.cached_input_tokens.value_or(0);
    if (result.cache_creation_input_tokens) {
        std::uint64_t creation = *result.cache_creation_input_tokens;
        if (subsets > UINT64_MAX - creation || subsets + creation > kMax)
            return Fail(std::string("cache subsets") + kOverflowSuffix);
        subsets += creation;
    }
    if (subsets > kMax) return Fail(std::string("cache subsets") + kOverflowSuffix);
    if (result.input_tokens && *result.input_tokens < subsets)
        return Fail("cache read and write tokens exceed total input tokens");

    // 12. Output with reasoning.
    if (result.output_tokens && result.reasoning_tokens && *result.reasoning_tokens > 0) {
        // An output smaller than its reasoning cannot include it, so an unknown placement adds it
        // too: 5 and 20 give 25. With output 50 and reasoning 20, an unknown placement leaves 50,
        // while apart gives 70.
        bool add = placement == ReasoningPlacement::apart_from_output ||
                   (placement == ReasoningPlacement::unknown && *result.output_tokens < *result.reasoning_tokens);
        if (add) {
            std::uint64_t out = *result.output_tokens;
            std::uint64_t r = *result.reasoning_tokens;
            if (out > kMax - r) return Fail(std::string("OpenAI output") + kOverflowSuffix);
            result.output_tokens = out + r;
        }
    }

    // 13. Commit.
    state.usage = std::move(merged);
    state.first_total_tokens = first_total;
    state.pending_cache_write_1h = pending_hour;
    state.reasoning_placement_settled = settled;
    state.counters_changed = counters_changed;
    state.input_changed = input_changed;
    state.placement = placement;
    return result;
}

std::expected<std::optional<events::TokenUsage>, std::string> read_responses_usage(UsageState& state,
                                                                                   const json::Value* usage) {
    // Nothing to read leaves the state untouched, so a frame without usage does not disturb the
    // running merge.
    if (usage == nullptr || usage->is_null()) return std::nullopt;
    const json::Object* object = usage->if_object();
    if (object == nullptr) return Fail("OpenAI usage must be an object");
    auto result = read_openai_usage(state, *object, false);
    if (!result) return Fail(result.error());
    return std::optional<events::TokenUsage>(std::move(*result));
}

}  // namespace cvn::dialects
