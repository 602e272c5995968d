// The openai_responses dialect: Responses API events as server-sent events. The dialect is
// strict about identity: it records which output item stands at which output index (kind and
// provider item id), which items are done, the hosted tool items and the reasoning summary text
// streamed so far, and refuses events that contradict them. Those tables belong to its
// normalizer; tool calls, flags, usage and the output budget live in the shared stream state.
#pragma once

#include <memory>

#include "dialects.hpp"

namespace cvn::dialects::responses {

[[nodiscard]] std::unique_ptr<DialectNormalizer> make_openai_responses_normalizer();

}  // namespace cvn::dialects::responses
