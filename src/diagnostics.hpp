// Diagnostic lines on standard error. Owns the process-wide lock under which every line is
// written whole, so lines from different threads never interleave.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace cvn::diagnostics {

inline constexpr std::string_view kLinePrefix = "cvn-gateway-native: ";

// The full line of one event: the prefix, a compact JSON object whose first member is
// "event" followed by `fields` in their order, and a line feed. A member of `fields` named
// "event" is left out: the event name owns that key.
[[nodiscard]] std::string format_event_line(std::string_view event, const json::Object& fields = {});

// Writes the event line to standard error. A failed write is ignored.
void emit_event(std::string_view event, const json::Object& fields = {});

// Writes one of the few fixed plain sentences (no prefix, a line feed appended).
void emit_sentence(std::string_view sentence);

}  // namespace cvn::diagnostics
