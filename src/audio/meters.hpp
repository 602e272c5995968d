// The usage meters of the audio routes: what a provider's reply reports is turned into the usage
// a request settles with, and compared with what the admission reserved before the audio reaches
// the client. Also the failures these checks raise and the MIME types of speech formats. Pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "events.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"
#include "records/route_admissions.hpp"

namespace cvn::audio {

using records::Failure;
using Metered = std::expected<events::TokenUsage, Failure>;

inline constexpr std::string_view kTokensBillingMode = "tokens";

// What one successful attempt gives the client: its usage, body and content type.
struct AudioReply {
    events::TokenUsage usage;
    std::string body;
    std::string content_type;
};
using AudioReplyOutcome = std::expected<AudioReply, Failure>;

inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";


// {input_tokens, output_tokens}, each an integer in 0..2^63-1; else "{kind} usage omitted its
// token counts".
[[nodiscard]] Metered read_audio_token_usage(const json::Object& usage, std::string_view kind);
// A count above its ceiling: "{kind} usage exceeds the reserved token ceiling".
[[nodiscard]] Metered check_audio_token_ceiling(events::TokenUsage usage,
                                                const std::optional<records::TokenCeiling>& ceiling,
                                                std::string_view kind);
// Seconds rounded up to milliseconds, billed as "audio_second" when within the admitted maximum.
[[nodiscard]] Metered meter_transcription_duration(double seconds, std::optional<std::uint64_t> maximum_audio_milli);
// Characters x 1000 ("character"), saturating; 0 without a count.
[[nodiscard]] events::TokenUsage meter_speech_characters(std::optional<std::uint64_t> input_characters) noexcept;

[[nodiscard]] std::string_view audio_mime_for_format(std::string_view format) noexcept;

// The rung's billing mode and token ceiling at a route depth (none past the lists).
[[nodiscard]] std::string_view billing_mode_at(const records::AudioAdmission& admission, std::size_t depth) noexcept;
[[nodiscard]] std::optional<records::TokenCeiling> token_ceiling_at(const records::AudioAdmission& admission,
                                                                    std::size_t depth) noexcept;

// A JSON number's value as a double (integers included); none for other kinds.
[[nodiscard]] std::optional<double> number_value(const json::Value& value) noexcept;

}  // namespace cvn::audio
