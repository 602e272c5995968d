// The openai_compatible dialect: Chat Completions chunks as server-sent events, "[DONE]" ending
// the stream. One chunk may carry provider metadata, usage and one choice; the choice's finish
// reason is recorded and acted on only at the end. The per-stream members it keeps beyond the
// shared stream state live in its normalizer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "dialects.hpp"

namespace cvn::dialects::compatible {

[[nodiscard]] std::unique_ptr<DialectNormalizer> make_openai_compatible_normalizer();

// The closing events: open tool calls, the last usage, the terminal event.
[[nodiscard]] std::expected<void, Failure> finish_openai_compatible_stream(StreamState& state, EventList& events);

// "call_gw{index}_{ns hex}_{pid hex}_{counter hex}"; the counter is process-wide.
[[nodiscard]] std::string make_gateway_tool_call_id(std::uint32_t index);

// True when the object has none of the keys that carry chat content.
[[nodiscard]] bool lacks_chat_content_keys(const json::Object& object) noexcept;

}  // namespace cvn::dialects::compatible
