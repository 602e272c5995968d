// The empty-output stage: an attempt whose stream ended before anything was released is
// answered as a collected response after its output guardrail, the response store (remember)
// when the route prepared one, and the final settlement.
//
// Owns: nothing beyond the call; the finished event list moves into its outcome.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane.hpp"
#include "events.hpp"
#include "records/hosted_tools.hpp"
#include "settlement.hpp"
#include "waterfall/attempt.hpp"
#include "waterfall/request.hpp"

namespace cvn::waterfall {

inline constexpr std::string_view kRememberMethod = control_plane_method("remember");

struct EmptyOutput {
    std::optional<events::TokenUsage> usage;
    std::vector<events::ProviderEvent> held;
    std::vector<std::string> tool_names;
    events::ProviderEvent terminal;
    std::size_t route_depth = 0;
    bool reasoning_stripped = false;
};

// The held events, the usage when known and the terminal, as the route answers them; or the
// guardrail's (or remember's) public error; or internal when the final settlement was lost.
// Every way out has sent one final settlement.
[[nodiscard]] boost::asio::awaitable<AttemptOutcome> finish_empty_output(
    const WaterfallRequest& request, settlement::RequestGuard& guard, std::span<const records::ToolSearchRound> rounds,
    EmptyOutput output);

}  // namespace cvn::waterfall
