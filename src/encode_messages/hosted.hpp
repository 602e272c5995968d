// The gateway's own hosted tools as Messages content: the synthetic server-tool events of a
// gateway web search and of each gateway tool-search round, and their request counts in a
// Messages usage object. Pure; no state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "json/value.hpp"
#include "records/hosted_tools.hpp"

namespace cvn::encode_messages {

// Block indexes at the top of the u32 range, clear of every provider index.
inline constexpr std::uint32_t kWebSearchBlockIndex = 4294967295u;
inline constexpr std::uint32_t kFirstToolSearchBlockIndex = 4294967294u;

// One hosted tool's events for a Messages stream and the count its usage reports.
struct HostedToolBlocks {
    std::vector<events::ProviderEvent> events;
    std::uint32_t request_count = 0;
};

// server_tool_use start, arguments, completion ("web_search", {"query"}) and the
// "web_search_tool_result" block listing every source.
[[nodiscard]] std::vector<events::ProviderEvent> build_web_search_message_blocks(
    const records::WebSearchAdmission& web_search, std::string_view request_id);
// Four events per round, counting the block index down from 4294967294.
[[nodiscard]] std::vector<events::ProviderEvent> build_tool_search_message_blocks(
    std::span<const records::ToolSearchRound> rounds, std::string_view request_id);

// What Messages blocks and Responses items of a tool-search round share: the seed of round
// `index`'s ids ("{request id}:tool_search:{index}"), and the search it shows: {"pattern"} for a
// round with a pattern and no query, else {query_key: the query, empty when absent}.
[[nodiscard]] std::string tool_search_round_seed(std::string_view request_id, std::size_t index);
[[nodiscard]] json::Object tool_search_round_input(const records::ToolSearchRound& round, std::string_view query_key);

// usage "server_tool_use" := {"web_search_requests": count}; non-objects are left alone.
void insert_web_search_server_tool_use(json::Value& usage, std::uint32_t count);
// usage "server_tool_use" (created at the end when absent) gains "tool_search_requests".
void insert_tool_search_server_tool_use(json::Value& usage, std::uint32_t count);

}  // namespace cvn::encode_messages
