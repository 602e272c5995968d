// The hosted tool settings of an admission (web search and tool search) and the answered
// tool-search rounds of a tool_search_round reply, with their readers. Owns no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/reading.hpp"

namespace cvn::records {

struct WebSearchSource {
    std::string url;
    std::string title;
    friend bool operator==(const WebSearchSource&, const WebSearchSource&) = default;
};

struct WebSearchAdmission {
    std::string query;
    std::uint32_t requests = 0;
    std::vector<WebSearchSource> results;
    bool include_sources = false;
    friend bool operator==(const WebSearchAdmission&, const WebSearchAdmission&) = default;
};

struct ToolSearchAdmission {
    std::string tool_name;
    std::uint32_t max_rounds = 3;
    std::uint32_t deferred = 0;
    std::string surface_shape;
    friend bool operator==(const ToolSearchAdmission&, const ToolSearchAdmission&) = default;
};

struct ToolSearchRound {
    std::string call_id;
    std::optional<std::string> query;
    std::optional<std::string> pattern;
    std::vector<std::string> matched;
    std::vector<json::Value> matched_tools;
    std::optional<std::string> declared_name;
    friend bool operator==(const ToolSearchRound&, const ToolSearchRound&) = default;
};

// Readers take any input form: the admission reads its members in the value form, the
// tool-search round reads a reply's rounds in the buffered form.

// null reads as none ("struct WebSearchAdmission"; every field defaulted).
[[nodiscard]] Result<std::optional<WebSearchAdmission>> read_web_search_admission(Input in);
// A sequence of "struct WebSearchSource".
[[nodiscard]] Result<std::vector<WebSearchSource>> read_web_search_sources(Input in);
// null reads as none ("struct ToolSearchAdmission").
[[nodiscard]] Result<std::optional<ToolSearchAdmission>> read_tool_search_admission(Input in);
// A sequence of "struct ToolSearchRound"; a key the reply text repeats fails.
[[nodiscard]] Result<std::vector<ToolSearchRound>> read_buffered_tool_search_rounds(Input in);
// A sequence of JSON values, each kept unchanged.
[[nodiscard]] Result<std::vector<json::Value>> read_buffered_json_value_list(Input in);

// Field readers (null refused).
Status read_into(Input in, WebSearchSource& out);
Status read_into(Input in, WebSearchAdmission& out);
Status read_into(Input in, ToolSearchAdmission& out);
Status read_into(Input in, ToolSearchRound& out);

}  // namespace cvn::records
