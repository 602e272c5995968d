// The non-streamed Messages body: folds the collected events of one turn into one Messages
// response object and reports what settlement needs (usage, the completed tool names, the
// failure of a failed or refused turn, whether the turn was cut short); and the wrapper that
// puts the gateway's hosted web-search and tool-search blocks ahead of the provider's content.
// Pure functions of their inputs.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode/chat.hpp"
#include "events.hpp"
#include "json/value.hpp"
#include "records/admission.hpp"
#include "records/failure.hpp"
#include "records/hosted_tools.hpp"
#include "respond.hpp"

namespace cvn::encode_messages {

// usage, tool_names, failure, body (null with a failure), incomplete: shared with the Chat body.
using encode::BodyResult;

using BodyOutcome = std::expected<BodyResult, PublicError>;

// The settings every body build takes beside the events.
struct BodyInputs {
    std::string_view request_id;
    std::string_view model;
    const std::vector<std::string>& ignored_parameters;
    const std::optional<std::string>& reasoning_carrier;
    bool reasoning_output_exposed = false;
    bool reasoning_visible = false;
};

[[nodiscard]] BodyOutcome aggregate_messages_body(const BodyInputs& inputs,
                                                  std::span<const events::ProviderEvent> events);
// With a web search, its two blocks come first, "web_search" is kept in tool_names only when the
// provider completed a tool of that name itself, and the usage counts the searches.
[[nodiscard]] BodyOutcome aggregate_messages_body_with_web_search(
    const BodyInputs& inputs, std::span<const events::ProviderEvent> events,
    const std::optional<records::WebSearchAdmission>& web_search);
// The admission's web search and recorded tool-search rounds around the provider's events.
[[nodiscard]] BodyOutcome aggregate_messages_body_with_hosted_tools(const records::Admission& admission,
                                                                    std::span<const events::ProviderEvent> events,
                                                                    const std::optional<std::string>& reasoning_carrier,
                                                                    bool reasoning_output_exposed,
                                                                    bool reasoning_visible);

}  // namespace cvn::encode_messages
