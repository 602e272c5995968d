// The provider's own account of its output items (Responses-dialect providers): item starts
// and completions under the provider's output indexes, encrypted reasoning and text
// annotations. Checks that the account stays consistent.
#pragma once

#include "encode_responses/state.hpp"

namespace cvn::encode_responses {

[[nodiscard]] Status start_provider_output_item(ResponsesEncoder& encoder,
                                                const events::ProviderOutputItemStarted& event);
[[nodiscard]] Status complete_provider_output_item(ResponsesEncoder& encoder,
                                                   const events::ProviderOutputItemCompleted& event);
[[nodiscard]] Status store_encrypted_reasoning(ResponsesEncoder& encoder, const events::EncryptedReasoning& event);
[[nodiscard]] Status add_text_annotation(ResponsesEncoder& encoder, const events::ProviderTextAnnotation& event);

}  // namespace cvn::encode_responses
