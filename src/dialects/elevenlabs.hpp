// ElevenLabs transcription replies: the transcript, the measured audio length and the timed
// words in ElevenLabs' own shape, checked, metered by duration and rewritten into the OpenAI
// transcription shape the client asked for. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "audio/meters.hpp"
#include "json/value.hpp"

namespace cvn::dialects::elevenlabs {

inline constexpr std::string_view kDialect = "elevenlabs_audio";

// The elements of `words` that are objects of type "word", as {"word","start","end"} (null for
// a member the element lacks); empty when `words` is absent or not an array.
[[nodiscard]] json::Array collect_elevenlabs_words(const json::Object& reply);

// `billing_mode` is the rung's; `response_format` the admission's.
[[nodiscard]] audio::AudioReplyOutcome read_elevenlabs_transcription(const json::Value& reply,
                                                                     std::string_view billing_mode,
                                                                     std::optional<std::uint64_t> maximum_audio_milli,
                                                                     const std::optional<std::string>& response_format);

}  // namespace cvn::dialects::elevenlabs
