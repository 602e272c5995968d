// The gateway tool-search round: the model called the hosted tool-search tool, so the calls go
// to the control plane, whose answer names the deployment of the next attempt and the rounds it
// answered; the attempt that made the calls is settled before the next one starts.
//
// Owns: nothing; the request's rounds and the guard are the waterfall's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events.hpp"
#include "records/deployment.hpp"
#include "records/failure.hpp"
#include "records/hosted_tools.hpp"
#include "relay.hpp"
#include "respond.hpp"
#include "settlement.hpp"

namespace cvn::waterfall {

struct WaterfallRequest;

// The accepted reply: the deployment of the next attempt, the rounds answered, and whether the
// round budget is used up.
struct ToolSearchReply {
    records::DeploymentWire wire;
    std::vector<records::ToolSearchRound> rounds;
    bool exhausted = false;
};

// The control plane's inspection refused the search.
struct ToolSearchRefusal {
    records::Failure inspection_failure;
    std::vector<records::ToolSearchRound> rounds;
};

using RoundReply = std::variant<ToolSearchRefusal, ToolSearchReply>;

// The refusal form is tried first, as an object; then the reply as an object or an array of one
// to three elements. None when neither fits or anything but whitespace follows the value.
[[nodiscard]] std::optional<RoundReply> read_round_reply(std::string_view text);

// {"request_id","route_depth","round","calls":[{"call_id","name","arguments"}],"usage"}; usage
// holds the six counters (each a number or null), or is null.
[[nodiscard]] std::string build_tool_search_round_request(std::string_view request_id, std::uint64_t route_depth,
                                                          std::uint32_t round,
                                                          const std::vector<relay::InterceptedToolCall>& calls,
                                                          const std::optional<events::TokenUsage>& usage);

inline constexpr std::string_view kToolSearchRoundFailedMessage = "gateway tool search round failed";

// Runs one round and settles the attempt (final unless accepted). An error result means the
// request is settled and ends with it.
[[nodiscard]] boost::asio::awaitable<std::expected<ToolSearchReply, PublicError>> run_tool_search_round(
    const WaterfallRequest& request, settlement::RequestGuard& guard, std::vector<relay::InterceptedToolCall> calls,
    std::vector<std::string> tool_names, std::optional<events::TokenUsage> usage, std::uint64_t route_depth,
    std::uint32_t round, std::vector<records::ToolSearchRound>& rounds);

}  // namespace cvn::waterfall
