// Reasoning that arrives as bare text beside the answer: plain reasoning text (one synthetic
// reasoning item per uninterrupted run) and a deployment's route reasoning (one item per
// response, sealed through the control plane). Also owns the encoder's carrier slot.
#pragma once

#include <string_view>

#include "encode_responses/state.hpp"

namespace cvn::encode_responses {

inline constexpr std::uint32_t kFirstReasoningTextIndex = 0xFFFFFFFEu;

[[nodiscard]] Status append_route_reasoning(ResponsesEncoder& encoder, std::string_view route_sha256,
                                            std::string_view text);
[[nodiscard]] Status append_reasoning_text(ResponsesEncoder& encoder, std::string_view text);
// Refused once the stream ended or when a carrier is already set.
[[nodiscard]] Status assign_reasoning_carrier(ResponsesEncoder& encoder, std::string_view carrier);
// Never fails; nothing when there is no open route reasoning item.
void close_route_reasoning(ResponsesEncoder& encoder, ItemStatus status);

}  // namespace cvn::encode_responses
