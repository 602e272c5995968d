// Owns the text form of the "response" and "metrics" members of capture records.
#include "records/capture_writers.hpp"

namespace cvn::records {

using capture::RecordBuffer;
using capture::WriteResult;

namespace {

// Appends captured responses and metrics to a record buffer as JSON, one piece at a time and
// without building a document first. The optional overloads pass a pointer, or null when empty, to
// the pointer overloads, which write null or the object for the value held. Every step can fail,
// and the first failure is returned at once; pieces appended by earlier steps are not taken back
// here. The boolean passed to the key and field writers marks the first member of an object, so it
// must be true for that member and false for the rest.
WriteResult write_sse(const SseResponse& r, RecordBuffer& out) {
    if (auto w = capture::write_capture_bytes(out, "{"); !w) return w;
    if (auto w = capture::write_capture_key(out, true, "kind"); !w) return w;
    if (auto w = capture::write_capture_json_string(out, "sse"); !w) return w;
    if (auto w = capture::write_capture_status_field(out, false, r.status); !w) return w;
    if (auto w = capture::write_capture_key(out, false, "frames"); !w) return w;
    if (auto w = capture::write_capture_bytes(out, "["); !w) return w;
    // Commas go before every frame but the first: three frames get two commas, and an empty list
    // is written as [].
    bool first = true;
    for (const json::Value& frame : r.frames) {
        if (!first) {
            if (auto w = capture::write_capture_bytes(out, ","); !w) return w;
        }
        first = false;
        if (auto w = capture::write_capture_json_value(out, frame); !w) return w;
    }
    if (auto w = capture::write_capture_bytes(out, "]"); !w) return w;
    if (auto w = capture::write_capture_bool_field(out, false, "truncated", r.truncated); !w) return w;
    if (auto w = capture::write_capture_bool_field(out, false, "client_disconnected", r.client_disconnected); !w)
        return w;
    if (auto w = capture::write_capture_opt_string_field(out, false, "source_json", r.source_json); !w) return w;
    return capture::write_capture_bytes(out, "}");
}

// Differs from the streamed form in its "kind" and in holding one "body" value instead of frames;
// it has no truncated or disconnected flags.
WriteResult write_json(const JsonResponse& r, RecordBuffer& out) {
    if (auto w = capture::write_capture_bytes(out, "{"); !w) return w;
    if (auto w = capture::write_capture_key(out, true, "kind"); !w) return w;
    if (auto w = capture::write_capture_json_string(out, "json"); !w) return w;
    if (auto w = capture::write_capture_status_field(out, false, r.status); !w) return w;
    if (auto w = capture::write_capture_key(out, false, "body"); !w) return w;
    if (auto w = capture::write_capture_json_value(out, r.body); !w) return w;
    if (auto w = capture::write_capture_opt_string_field(out, false, "source_json", r.source_json); !w) return w;
    return capture::write_capture_bytes(out, "}");
}

}  // namespace

WriteResult write_capture_response(const Response* response, RecordBuffer& out) {
    if (response == nullptr) return capture::write_capture_bytes(out, "null");
    if (const auto* sse = std::get_if<SseResponse>(response)) return write_sse(*sse, out);
    if (const auto* json = std::get_if<JsonResponse>(response)) return write_json(*json, out);
    // SpilledResponse is the alternative left after the two tests above. A new alternative added
    // to Response would also land here and be reported as spilled, so it needs its own branch
    // before this return.
    return std::unexpected(
        capture::WriteError{capture::WriteError::Kind::unserializable, std::string(kSpilledResponseNotSerializable)});
}

WriteResult write_capture_response(const std::optional<Response>& response, RecordBuffer& out) {
    // The pointer refers into the caller's optional, so the response is not copied.
    return write_capture_response(response ? &*response : nullptr, out);
}

WriteResult write_capture_metrics(const CaptureMetrics* metrics, RecordBuffer& out) {
    if (metrics == nullptr) return capture::write_capture_bytes(out, "null");
    const CaptureMetrics& m = *metrics;
    if (auto w = capture::write_capture_bytes(out, "{"); !w) return w;
    // Passes true because it opens the object; if another member is moved ahead of it, the flag
    // has to move too.
    if (auto w = capture::write_capture_f64_field(out, true, "started_at", m.started_at); !w) return w;
    if (auto w = capture::write_capture_opt_f64_field(out, false, "first_token_at", m.first_token_at); !w) return w;
    if (auto w = capture::write_capture_opt_f64_field(out, false, "terminal_at", m.terminal_at); !w) return w;
    if (auto w = capture::write_capture_opt_f64_field(out, false, "duration_ms", m.duration_ms); !w) return w;
    if (auto w = capture::write_capture_usage_field(out, false, m.usage); !w) return w;
    if (auto w = capture::write_capture_bool_field(out, false, "usage_complete", m.usage_complete); !w) return w;
    return capture::write_capture_bytes(out, "}");
}

WriteResult write_capture_metrics(const std::optional<CaptureMetrics>& metrics, RecordBuffer& out) {
    return write_capture_metrics(metrics ? &*metrics : nullptr, out);
}

}  // namespace cvn::records
