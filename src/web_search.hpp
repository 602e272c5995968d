// Hosted web-search results shown in the client's own shape: url-citation annotations on the
// answer text, and the search count in a buffered Chat body. One citation builder serves the
// Chat and Responses encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "records/hosted_tools.hpp"

namespace cvn::web_search {

// Citations of `text`, positions in characters (Unicode scalar values): every occurrence of a
// source's url, then every [N] / [N, M] marker naming a source with a url, stably sorted by
// start. `flat`: the Responses shape; otherwise the Chat shape with a nested `url_citation`.
[[nodiscard]] json::Array build_web_search_annotations(std::string_view text,
                                                       const std::vector<records::WebSearchSource>& sources,
                                                       bool flat);

// A buffered Chat body: the first choice's message gets its annotations and the usage its
// web-search count; the usage gets the tool-search count either way.
void apply_hosted_tools_to_chat_body(json::Value& body, const std::optional<records::WebSearchAdmission>& web_search,
                                     std::uint32_t tool_search_requests);

}  // namespace cvn::web_search
