// A captured response reduced to its protocol's final response object, with whether the stream
// reached its completion marker and whether it is a finished, error-free response. Pure
// functions over JSON values; they never fail.
#pragma once

#include <optional>
#include <vector>

#include "json/value.hpp"
#include "records/enums.hpp"

namespace cvn::capture {

struct ProjectedResponse {
    json::Value response;
    bool completed = false;
    bool succeeded = false;
};

// keep_source_json: a streamed Messages tool input whose numbers exceed 64 bits keeps its text.
[[nodiscard]] ProjectedResponse project_capture_response(records::Protocol protocol,
                                                         const std::vector<json::Value>& events, bool keep_source_json);
[[nodiscard]] ProjectedResponse classify_capture_json_response(records::Protocol protocol, const json::Value& body);

// The Messages projection; `well_terminated` receives the stream's grammar verdict.
[[nodiscard]] json::Value project_messages(const std::vector<json::Value>& events, bool keep_source_json,
                                           bool& completed, bool& well_terminated);

}  // namespace cvn::capture
