// The waterfall's output guardrail stage: outputs that never pass a stream task (the events a
// failed last attempt held, an attempt that ended before anything was released) are inspected
// together with the gateway-hosted tool results the answer would show, by the admission's native
// plan when it has one (no control-plane call), through enforce_output otherwise. The stage
// never rewrites: a replacement counts as a block.
//
// Owns: nothing; the copies it inspects are dropped when it returns.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "records/failure.hpp"
#include "records/hosted_tools.hpp"
#include "waterfall/request.hpp"

namespace cvn::waterfall {

// The hosted results as the guardrails inspect them: the web search as Messages blocks when its
// settings are present, then the tool-search rounds in round order (Responses items in the items
// form, else Messages blocks).
[[nodiscard]] std::vector<events::ProviderEvent> collect_hosted_tool_results(
    const std::optional<records::WebSearchAdmission>& web_search, HostedResultForm form, std::string_view request_id,
    std::span<const records::ToolSearchRound> rounds);

// None when the output may be answered, else the guardrail's failure. No call with the form
// none or with nothing to inspect.
[[nodiscard]] boost::asio::awaitable<std::optional<records::Failure>> enforce_waterfall_output_guardrails(
    const WaterfallRequest& request, std::span<const records::ToolSearchRound> rounds,
    std::span<const events::ProviderEvent> output);

}  // namespace cvn::waterfall
