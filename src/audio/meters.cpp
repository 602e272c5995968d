// The audio usage meters. See meters.hpp.
#include "audio/meters.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "respond.hpp"

namespace cvn::audio {

namespace {

// Negative, fractional and missing counts give no value. Counts above the signed 64-bit maximum
// are refused too, so an accepted count also fits a signed integer.
std::optional<std::uint64_t> token_count(const json::Object& usage, std::string_view key) {
    const json::Value* value = usage.find(key);
    if (value == nullptr || !value->is_u64()) return std::nullopt;
    if (value->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return value->as_u64();
}

// The quantity is in thousandths of the unit: 2 seconds are passed as 2000.
events::TokenUsage billed(std::string kind, std::uint64_t quantity_milli) {
    events::TokenUsage usage;
    usage.billed_units = records::BilledUnit{std::move(kind), "", quantity_milli};
    return usage;
}

}  // namespace

// Both counts are required and a zero is accepted. One missing or unusable count fails the whole
// usage, so no partly filled usage comes back.
Metered read_audio_token_usage(const json::Object& usage, std::string_view kind) {
    const auto input = token_count(usage, "input_tokens");
    const auto output = token_count(usage, "output_tokens");
    if (!input || !output) {
        return std::unexpected(build_malformed_response_failure(std::string(kind) + " usage omitted its token counts"));
    }
    events::TokenUsage metered;
    metered.input_tokens = input;
    metered.output_tokens = output;
    return metered;
}

// The limits are inclusive: with a maximum of 100, 100 tokens pass and 101 fail. Without a ceiling
// the usage passes unchanged, and a count that is absent is not compared.
Metered check_audio_token_ceiling(events::TokenUsage usage, const std::optional<records::TokenCeiling>& ceiling,
                                  std::string_view kind) {
    if (!ceiling) return usage;
    if ((usage.input_tokens && *usage.input_tokens > ceiling->max_input_tokens) ||
        (usage.output_tokens && *usage.output_tokens > ceiling->max_output_tokens)) {
        return std::unexpected(
            build_malformed_response_failure(std::string(kind) + " usage exceeds the reserved token ceiling"));
    }
    return usage;
}

Metered meter_transcription_duration(double seconds, std::optional<std::uint64_t> maximum_audio_milli) {
    // Excludes NaN, infinity and negative values before the cast below, since converting a double
    // that does not fit the integer type is undefined.
    if (!std::isfinite(seconds) || seconds < 0) {
        return std::unexpected(build_malformed_response_failure("transcription response omitted its metered duration"));
    }
    // Part of a millisecond is rounded up: 1.2341 seconds is 1234.1 ms and is metered as 1235.
    const double millis = std::ceil(seconds * 1000.0);
    // 2^64 as a double: anything at or above it saturates.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // A double cannot hold the largest 64-bit value, 2^64 - 1, so the test is against 2^64 itself
    // and must include equality to keep the cast in range.
    const std::uint64_t quantity =
        millis >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(millis);
    // A missing maximum refuses the reply instead of lifting the limit. Because of the rounding, a
    // maximum of 60000 admits 60 seconds but not 60.0005, which becomes 60001.
    if (!maximum_audio_milli || quantity > *maximum_audio_milli) {
        return std::unexpected(
            build_malformed_response_failure("transcription meter exceeds the admitted audio duration"));
    }
    return billed("audio_second", quantity);
}

events::TokenUsage meter_speech_characters(std::optional<std::uint64_t> input_characters) noexcept {
    std::uint64_t quantity = 0;
    if (input_characters) {
        // The bound is divided before anything is multiplied, so the product cannot wrap: 250
        // characters give 250000, and counts too large to scale saturate. A missing count is
        // metered as zero.
        quantity = *input_characters > std::numeric_limits<std::uint64_t>::max() / 1000
                       ? std::numeric_limits<std::uint64_t>::max()
                       : *input_characters * 1000;
    }
    return billed("character", quantity);
}

// The match is case-sensitive. "mp3" and unknown names both fall through to the last line, so this
// never fails.
std::string_view audio_mime_for_format(std::string_view format) noexcept {
    if (format == "aac") return "audio/aac";
    if (format == "wav") return "audio/wav";
    if (format == "pcm") return "audio/pcm";
    if (format == "opus") return "audio/ogg";
    if (format == "flac") return "audio/flac";
    return "audio/mpeg";
}

// The view points into the admission, which must outlive it. A depth past the list gives an empty
// view instead of reading out of range.
std::string_view billing_mode_at(const records::AudioAdmission& admission, std::size_t depth) noexcept {
    return depth < admission.billing_modes.size() ? std::string_view(admission.billing_modes[depth])
                                                  : std::string_view();
}

// A depth past the list means no ceiling, which check_audio_token_ceiling treats as no limit.
std::optional<records::TokenCeiling> token_ceiling_at(const records::AudioAdmission& admission,
                                                      std::size_t depth) noexcept {
    return depth < admission.token_ceilings.size() ? admission.token_ceilings[depth] : std::nullopt;
}

// Integers above 2^53 may be rounded by the conversion to double. Anything that is not a JSON
// number, including a numeric string, gives no value.
std::optional<double> number_value(const json::Value& value) noexcept {
    if (const auto* u = value.if_u64()) return static_cast<double>(*u);
    if (const auto* i = value.if_i64()) return static_cast<double>(*i);
    if (const auto* f = value.if_f64()) return *f;
    return std::nullopt;
}

}  // namespace cvn::audio
