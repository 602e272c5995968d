// The Responses request options a response echoes, built for one serving rung: the admission's
// envelope (or the defaults) plus the three switches that decide whether provider reasoning
// reaches the client.
#pragma once

#include <cstdint>

#include "records/admission.hpp"
#include "records/responses_options.hpp"

namespace cvn::encode_responses {

using records::default_envelope_reasoning;
using records::default_tool_choice;

// Every field at its default, all three switches false.
[[nodiscard]] records::ResponsesEnvelope default_responses_envelope();

// A deep copy of the admission's envelope with the switches of the rung at rung_index; an
// index outside the route hides reasoning.
[[nodiscard]] records::ResponsesEnvelope build_responses_envelope(const records::Admission& admission,
                                                                  std::uint64_t rung_index);

}  // namespace cvn::encode_responses
