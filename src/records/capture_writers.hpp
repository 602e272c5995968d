// The captured response and the capture metrics as members of a capture record: each writer
// appends exactly one JSON value (null included) after the key the caller wrote, straight into
// the record buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/record_buffer.hpp"
#include "json/value.hpp"

namespace cvn::capture {
class SpillPart;
}

namespace cvn::records {

inline constexpr std::string_view kSpilledResponseNotSerializable =
    "the enum variant Response::Spilled cannot be serialized";

// A streamed response held as its event frames.
struct SseResponse {
    std::uint16_t status = 0;
    std::vector<json::Value> frames;
    bool truncated = false;
    bool client_disconnected = false;
    std::optional<std::string> source_json;
};

// A single JSON response body.
struct JsonResponse {
    std::uint16_t status = 0;
    json::Value body;
    std::optional<std::string> source_json;
};

// A response held in a spill file (the relayed bytes as they reached the client); it has no
// inline form: only a split record carries it, as parts.
struct SpilledResponse {
    std::shared_ptr<capture::SpillPart> part;
    std::uint16_t status = 0;
    bool streamed = false;
    bool truncated = false;
    bool client_disconnected = false;
};

using Response = std::variant<SseResponse, JsonResponse, SpilledResponse>;

struct CaptureMetrics {
    double started_at = 0.0;
    std::optional<double> first_token_at;
    std::optional<double> terminal_at;
    std::optional<double> duration_ms;
    std::optional<capture::TokenUsage> usage;
    bool usage_complete = false;
};

// null for no response; a spilled response fails before anything is appended.
capture::WriteResult write_capture_response(const std::optional<Response>& response, capture::RecordBuffer& out);
capture::WriteResult write_capture_response(const Response* response, capture::RecordBuffer& out);
// null for no metrics.
capture::WriteResult write_capture_metrics(const std::optional<CaptureMetrics>& metrics, capture::RecordBuffer& out);
capture::WriteResult write_capture_metrics(const CaptureMetrics* metrics, capture::RecordBuffer& out);

}  // namespace cvn::records
