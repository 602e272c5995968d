// The gemini_generate_content dialect: generateContent responses as server-sent events, one
// response object per frame. Gemini reports its finish reason before its final usage, so the
// terminal a finish reason implies is held in the stream state and released with the usage at
// the body's end (or when the relay stops waiting for it). The normalizer owns the call counter,
// the usage tracker and the explicit-cache creation count.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "dialects.hpp"

namespace cvn::dialects::gemini {

[[nodiscard]] std::unique_ptr<DialectNormalizer> make_gemini_normalizer();

// The input tokens this request wrote to an explicit context cache; set before the first frame.
// Does nothing on a state of another dialect.
void set_explicit_cache_creation(StreamState& state, std::optional<std::uint64_t> tokens);

// promptFeedback.blockReason when it is a string.
[[nodiscard]] std::optional<std::string> read_gemini_block_reason(const json::Object& response);

}  // namespace cvn::dialects::gemini
