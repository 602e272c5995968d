// Owns nothing: builds the tool call list of output inspection documents.
#include "records/tool_calls.hpp"

namespace cvn::records {

json::Value make_json_tool_calls(std::span<const InspectedToolCall> calls) {
    json::Array out;
    out.reserve(calls.size());
    for (const InspectedToolCall& c : calls) {
        json::Object o;
        o.reserve(3);
        // Fresh keys: no lookup needed.
        o.insert_new("call_id", json::Value(c.call_id));
        o.insert_new("name", json::Value(c.name));
        o.insert_new("arguments", json::Value(c.arguments));
        out.emplace_back(std::move(o));
    }
    return json::Value(std::move(out));
}

}  // namespace cvn::records
