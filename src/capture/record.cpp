// Owns the member order of the capture record and its NUL preparation steps.
#include "capture/record.hpp"

#include "json/writer.hpp"

#define CVN_WRITE(expr)                       \
    do {                                      \
        if (auto w_ = (expr); !w_) return w_; \
    } while (false)

namespace cvn::capture {

ScrubbedReasoning scrub_capture_nul(const PendingCapture& capture) {
    if (!capture.provider_reasoning || capture.provider_reasoning->find('\0') == std::string::npos) {
        return {capture.provider_reasoning, capture.provider_reasoning_source_json};
    }
    std::string source;
    source.reserve(128);
    json::write_json_string(*capture.provider_reasoning, source);
    return {replace_nul(*capture.provider_reasoning), std::move(source)};
}

ScrubbedThoughtParts scrub_capture_thought_parts(const PendingCapture& capture) {
    ScrubbedThoughtParts out;
    bool nul = false;
    for (const auto& part : capture.gemini_thought_parts) nul = nul || holds_nul(*part);
    out.parts.reserve(capture.gemini_thought_parts.size());
    for (const auto& part : capture.gemini_thought_parts) out.parts.push_back(*part);
    if (!nul) {
        out.source_json = capture.gemini_thought_parts_source_json;
        return out;
    }
    json::Value all{json::Array(out.parts.begin(), out.parts.end())};
    out.source_json = scrub_nul_characters(all);
    out.parts = std::move(all.as_array());
    return out;
}

WriteResult write_capture_thought_parts_field(RecordBuffer& out, const std::vector<json::Value>& parts) {
    CVN_WRITE(write_capture_key(out, false, "gemini_thought_parts"));
    CVN_WRITE(write_capture_bytes(out, "["));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) CVN_WRITE(write_capture_bytes(out, ","));
        CVN_WRITE(write_capture_json_value(out, parts[i]));
    }
    return write_capture_bytes(out, "]");
}

WriteResult write_capture_provider_logprobs_field(RecordBuffer& out, const PendingCapture& c) {
    if (!c.logprobs || !c.logprobs->logprobs.logprobs_injected) return {};
    CVN_WRITE(write_capture_key(out, false, "provider_logprobs"));
    return records::write_provider_logprobs_object(c.logprobs->logprobs, out);
}

WriteResult write_capture_record(const PendingCapture& c, RecordBuffer& out, bool reference) {
    const ScrubbedReasoning reasoning = scrub_capture_nul(c);
    const ScrubbedThoughtParts thoughts = scrub_capture_thought_parts(c);
    CVN_WRITE(write_capture_bytes(out, "{"));
    CVN_WRITE(write_capture_key(out, true, "schema_version"));
    CVN_WRITE(write_capture_u64(out, reference ? 2 : c.schema_version));
    CVN_WRITE(write_capture_key(out, false, "request"));
    CVN_WRITE(write_capture_bytes(out, "{"));
    CVN_WRITE(write_capture_key(out, true, "request_id"));
    CVN_WRITE(write_capture_json_string(out, c.request.request_id));
    CVN_WRITE(write_capture_key(out, false, "scope"));
    CVN_WRITE(records::write_identity_scope_object(c.request.scope, out));
    CVN_WRITE(write_capture_key(out, false, "protocol"));
    CVN_WRITE(write_capture_json_string(out, records::name_of(c.request.protocol)));
    CVN_WRITE(write_capture_opt_string_field(out, false, "model_id", c.request.model_id));
    if (!reference) {
        CVN_WRITE(write_capture_key(out, false, "context"));
        CVN_WRITE(write_capture_json_value(out, c.request.context ? *c.request.context : json::Value()));
    }
    CVN_WRITE(write_capture_bytes(out, "}"));
    CVN_WRITE(write_capture_key(out, false, "response"));
    CVN_WRITE(records::write_capture_response(c.response, out));
    if (c.transport) {
        CVN_WRITE(write_capture_key(out, false, "transport"));
        CVN_WRITE(write_capture_json_value(out, *c.transport));
    }
    CVN_WRITE(write_capture_opt_string_field(out, false, "provider_reasoning", reasoning.reasoning));
    CVN_WRITE(write_capture_opt_string_field(out, false, "provider_reasoning_source_json", reasoning.source_json));
    CVN_WRITE(write_capture_opt_string_field(out, false, "provider_tool_calls_json", c.provider_tool_calls_json));
    CVN_WRITE(write_capture_opt_string_field(out, false, "deployment_id", c.deployment_id));
    CVN_WRITE(write_capture_key(out, false, "metrics"));
    CVN_WRITE(records::write_capture_metrics(c.metrics, out));
    CVN_WRITE(write_capture_thought_parts_field(out, thoughts.parts));
    CVN_WRITE(write_capture_opt_string_field(out, false, "gemini_thought_parts_source_json", thoughts.source_json));
    CVN_WRITE(write_capture_f64_field(out, false, "captured_at", c.captured_at));
    CVN_WRITE(write_capture_provider_logprobs_field(out, c));
    return write_capture_bytes(out, "}");
}

}  // namespace cvn::capture
