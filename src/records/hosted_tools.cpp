// Reading the hosted tool settings and the answered tool-search rounds.
#include "records/hosted_tools.hpp"

#include <utility>

namespace cvn::records {

// Reads hosted tool settings, web search sources and answered tool-search rounds through one field
// table per record type. Each table serves a read_into overload for members of other records and a
// reader for a whole list or optional value. Two members name their list reader in the table:
// results uses read_web_search_sources, and matched_tools uses the function below, which keeps its
// elements as plain JSON.
Result<std::vector<json::Value>> read_buffered_json_value_list(Input in) { return read_list(in, read_json_value); }

namespace {

constexpr auto kWebSearchSource = record<WebSearchSource>("struct WebSearchSource", field<&WebSearchSource::url>("url"),
                                                          field<&WebSearchSource::title>("title"));

// Every member is defaulted, so {} reads as an admission holding the struct's defaults.
constexpr auto kWebSearchAdmission = record<WebSearchAdmission>(
    "struct WebSearchAdmission", field<&WebSearchAdmission::query>("query", Presence::defaulted),
    field<&WebSearchAdmission::requests>("requests", Presence::defaulted),
    field<&WebSearchAdmission::results, read_web_search_sources>("results", Presence::defaulted),
    field<&WebSearchAdmission::include_sources>("include_sources", Presence::defaulted));

// tool_name is the one member not marked defaulted: {"tool_name": "find"} leaves the other three
// at their defaults.
constexpr auto kToolSearchAdmission =
    record<ToolSearchAdmission>("struct ToolSearchAdmission", field<&ToolSearchAdmission::tool_name>("tool_name"),
                                field<&ToolSearchAdmission::max_rounds>("max_rounds", Presence::defaulted),
                                field<&ToolSearchAdmission::deferred>("deferred", Presence::defaulted),
                                field<&ToolSearchAdmission::surface_shape>("surface_shape", Presence::defaulted));

// query, pattern and declared_name become none when missing, which keeps a missing text distinct
// from an empty one. The contents of matched_tools are not checked against any record here.
constexpr auto kToolSearchRound = record<ToolSearchRound>(
    "struct ToolSearchRound", field<&ToolSearchRound::call_id>("call_id"),
    field<&ToolSearchRound::query>("query", Presence::optional_defaulted_none),
    field<&ToolSearchRound::pattern>("pattern", Presence::optional_defaulted_none),
    field<&ToolSearchRound::matched>("matched", Presence::defaulted),
    field<&ToolSearchRound::matched_tools, read_buffered_json_value_list>("matched_tools", Presence::defaulted),
    field<&ToolSearchRound::declared_name>("declared_name", Presence::optional_defaulted_none));

}  // namespace

// These four overloads apply the table directly, with no step that turns null into none; the
// optional readers below add it.
Status read_into(Input in, WebSearchSource& out) { return read_record_into(in, kWebSearchSource, out); }
Status read_into(Input in, WebSearchAdmission& out) { return read_record_into(in, kWebSearchAdmission, out); }
Status read_into(Input in, ToolSearchAdmission& out) { return read_record_into(in, kToolSearchAdmission, out); }
Status read_into(Input in, ToolSearchRound& out) { return read_record_into(in, kToolSearchRound, out); }

// Also the field reader for results in kWebSearchAdmission, so a change here affects admissions
// too.
Result<std::vector<WebSearchSource>> read_web_search_sources(Input in) {
    return read_list(in, [](Input e) { return read_record(e, kWebSearchSource); });
}

// Null and {} differ: null gives none, while {} gives an admission that is present with default
// settings.
Result<std::optional<WebSearchAdmission>> read_web_search_admission(Input in) {
    return read_optional(in, [](Input i) { return read_record(i, kWebSearchAdmission); });
}

Result<std::optional<ToolSearchAdmission>> read_tool_search_admission(Input in) {
    return read_optional(in, [](Input i) { return read_record(i, kToolSearchAdmission); });
}

// The rounds are not wrapped in read_optional, so the result has no none state; having no rounds
// is expressed by an empty vector.
Result<std::vector<ToolSearchRound>> read_buffered_tool_search_rounds(Input in) {
    return read_list(in, [](Input e) { return read_record(e, kToolSearchRound); });
}

}  // namespace cvn::records
