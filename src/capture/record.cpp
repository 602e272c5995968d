// Owns the member order of the capture record and its NUL preparation steps.
#include "capture/record.hpp"

#include "json/writer.hpp"

// Builds the capture record in two parallel forms: write_capture_record streams JSON text into a
// bounded buffer, and capture_record_value assembles the schema-1 record as a value. Both first
// run the two scrub functions and take the reasoning and thought parts from their results, not
// from the capture. The two forms have to agree on members, order and the choice between null and
// an absent key, so a change to one needs the same change in the other. This macro returns the
// first failed write from the enclosing function; bytes already written stay in the buffer.
#define CVN_WRITE(expr)                       \
    do {                                      \
        if (auto w_ = (expr); !w_) return w_; \
    } while (false)

namespace cvn::capture {

// Without a NUL, both members pass through untouched. With one, the capture's own source JSON is
// dropped and a new literal made from the reasoning text takes its place.
ScrubbedReasoning scrub_capture_nul(const PendingCapture& capture) {
    if (!capture.provider_reasoning || capture.provider_reasoning->find('\0') == std::string::npos) {
        return {capture.provider_reasoning, capture.provider_reasoning_source_json};
    }
    std::string source;
    source.reserve(128);
    // The literal has to be made from the original text, before the replacement, because it is
    // what still shows where the NULs were.
    json::write_json_string(*capture.provider_reasoning, source);
    return {replace_nul(*capture.provider_reasoning), std::move(source)};
}

// Works on copies, so the capture keeps its original parts. The scrub covers the whole list at
// once: a NUL in one of three parts sends all three through it, and one source text then stands
// for the full list.
ScrubbedThoughtParts scrub_capture_thought_parts(const PendingCapture& capture) {
    ScrubbedThoughtParts out;
    bool nul = false;
    // The short circuit stops calling holds_nul once one part has a NUL.
    for (const auto& part : capture.gemini_thought_parts) nul = nul || holds_nul(*part);
    out.parts.reserve(capture.gemini_thought_parts.size());
    for (const auto& part : capture.gemini_thought_parts) out.parts.push_back(*part);
    if (!nul) {
        // With nothing to replace, the source text that came with the capture, if any, is kept.
        out.source_json = capture.gemini_thought_parts_source_json;
        return out;
    }
    // The parts are wrapped in one array value for the scrub and taken back out of it afterwards,
    // which replaces the unscrubbed copies in out.parts.
    json::Value all{json::Array(out.parts.begin(), out.parts.end())};
    out.source_json = scrub_nul_characters(all);
    out.parts = std::move(all.as_array());
    return out;
}

WriteResult write_capture_thought_parts_field(RecordBuffer& out, const std::vector<json::Value>& parts) {
    CVN_WRITE(write_capture_key(out, false, "gemini_thought_parts"));
    CVN_WRITE(write_capture_bytes(out, "["));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The comma goes before every part but the first, so three parts get two commas and an
        // empty list is written as [].
        if (i > 0) CVN_WRITE(write_capture_bytes(out, ","));
        CVN_WRITE(write_capture_json_value(out, parts[i]));
    }
    return write_capture_bytes(out, "]");
}

WriteResult write_capture_provider_logprobs_field(RecordBuffer& out, const PendingCapture& c) {
    // When skipped, the key is absent rather than null, and the empty result lets the caller's
    // CVN_WRITE carry on. capture_record_value repeats this condition and must keep it the same.
    if (!c.logprobs || !c.logprobs->logprobs.logprobs_injected) return {};
    CVN_WRITE(write_capture_key(out, false, "provider_logprobs"));
    return records::write_provider_logprobs_object(c.logprobs->logprobs, out);
}

// Each nested object opens with a key marked first, which leaves out the comma; every later key in
// that object must pass false. The closing brace is the very last write, so a record stopped by a
// failure is not complete JSON.
WriteResult write_capture_record(const PendingCapture& c, RecordBuffer& out, bool reference) {
    // Both scrubs finish before the first byte is written, and their results must outlive the
    // writes below that read them.
    const ScrubbedReasoning reasoning = scrub_capture_nul(c);
    const ScrubbedThoughtParts thoughts = scrub_capture_thought_parts(c);
    CVN_WRITE(write_capture_bytes(out, "{"));
    CVN_WRITE(write_capture_key(out, true, "schema_version"));
    // The reference form always says 2, whatever number the capture carries; the full form writes
    // the capture's own.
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
    // The reference form leaves the key out altogether, while the full form writes a default value
    // when the request has no context.
    if (!reference) {
        CVN_WRITE(write_capture_key(out, false, "context"));
        CVN_WRITE(write_capture_json_value(out, c.request.context ? *c.request.context : json::Value()));
    }
    CVN_WRITE(write_capture_bytes(out, "}"));
    CVN_WRITE(write_capture_key(out, false, "response"));
    CVN_WRITE(records::write_capture_response(c.response, out));
    // A missing transport drops the key, unlike the optional strings below, which are written as
    // null.
    if (c.transport) {
        CVN_WRITE(write_capture_key(out, false, "transport"));
        CVN_WRITE(write_capture_json_value(out, *c.transport));
    }
    CVN_WRITE(write_capture_opt_string_field(out, false, "provider_reasoning", reasoning.reasoning));
    CVN_WRITE(write_capture_opt_string_field(out, false, "provider_reasoning_source_json", reasoning.source_json));
    // Written as a JSON string holding JSON text, not as nested JSON, so its quotes come out
    // escaped and a reader has to parse it a second time.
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

namespace {

// These three helpers turn an absent optional into a default value where the text writer puts
// null, so the key stays in the object.
json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value optional_number(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(); }

json::Value optional_float(const std::optional<double>& d) { return d ? json::Value(*d) : json::Value(); }

// Handles the two inline kinds. Any other alternative gives nothing, which makes
// capture_record_value give up the whole record. Frames and body are copied, so the capture is
// left as it was.
std::optional<json::Value> response_value(const records::Response& response) {
    json::Object o;
    if (const auto* sse = std::get_if<records::SseResponse>(&response)) {
        o.insert_new("kind", json::Value("sse"));
        o.insert_new("status", json::Value(sse->status));
        o.insert_new("frames", json::Value(json::Array(sse->frames.begin(), sse->frames.end())));
        o.insert_new("truncated", json::Value(sse->truncated));
        o.insert_new("client_disconnected", json::Value(sse->client_disconnected));
        o.insert_new("source_json", optional_text(sse->source_json));
    } else if (const auto* body = std::get_if<records::JsonResponse>(&response)) {
        o.insert_new("kind", json::Value("json"));
        o.insert_new("status", json::Value(body->status));
        o.insert_new("body", body->body);
        o.insert_new("source_json", optional_text(body->source_json));
    } else {
        return std::nullopt;
    }
    return json::Value(std::move(o));
}

// Must mirror write_capture_usage_field: the two cache creation counts and billed_units vanish
// when absent, while the other four counts become null. Usage with just 10 input tokens gives
// input_tokens 10 and null for output_tokens, cached_input_tokens and reasoning_tokens, with no
// further keys.
json::Value usage_value(const TokenUsage& u) {
    json::Object o;
    o.insert_new("input_tokens", optional_number(u.input_tokens));
    o.insert_new("output_tokens", optional_number(u.output_tokens));
    o.insert_new("cached_input_tokens", optional_number(u.cached_input_tokens));
    if (u.cache_creation_input_tokens) o.insert_new("cache_creation_input_tokens", *u.cache_creation_input_tokens);
    if (u.cache_creation_1h_input_tokens) {
        o.insert_new("cache_creation_1h_input_tokens", *u.cache_creation_1h_input_tokens);
    }
    o.insert_new("reasoning_tokens", optional_number(u.reasoning_tokens));
    if (u.billed_units) o.insert_new("billed_units", records::make_billed_unit_value(*u.billed_units));
    return json::Value(std::move(o));
}

json::Value metrics_value(const records::CaptureMetrics& m) {
    json::Object o;
    o.insert_new("started_at", json::Value(m.started_at));
    o.insert_new("first_token_at", optional_float(m.first_token_at));
    o.insert_new("terminal_at", optional_float(m.terminal_at));
    o.insert_new("duration_ms", optional_float(m.duration_ms));
    // Missing usage is a null member, which differs from a usage object whose counts are null.
    o.insert_new("usage", m.usage ? usage_value(*m.usage) : json::Value());
    o.insert_new("usage_complete", json::Value(m.usage_complete));
    return json::Value(std::move(o));
}

// Member order matters here too, as this has to match what records::write_provider_logprobs_object
// writes in the text form.
json::Value logprobs_value(const records::ProviderLogprobs& l) {
    json::Object o;
    o.insert_new("logprobs_injected", json::Value(l.logprobs_injected));
    o.insert_new("truncated", json::Value(l.truncated));
    o.insert_new("content", records::make_token_logprobs_value(l.content));
    o.insert_new("refusal", records::make_token_logprobs_value(l.refusal));
    o.insert_new("nul_replaced", json::Value(l.nul_replaced));
    return json::Value(std::move(o));
}

}  // namespace

// Assembles from the inside out, scope into request into record, moving each finished object into
// its parent. There is no reference form here, so the capture's schema number is used as it stands
// and the request context is always a member.
std::optional<json::Value> capture_record_value(const PendingCapture& c) {
    ScrubbedReasoning reasoning = scrub_capture_nul(c);
    ScrubbedThoughtParts thoughts = scrub_capture_thought_parts(c);
    const CaptureRequest& r = c.request;
    json::Object scope;
    scope.insert_new("organization_id", json::Value(r.scope.organization_id));
    scope.insert_new("identity_id", json::Value(r.scope.identity_id));
    scope.insert_new("application_id", json::Value(r.scope.application_id));
    json::Object request;
    request.insert_new("request_id", json::Value(r.request_id));
    request.insert_new("scope", json::Value(std::move(scope)));
    request.insert_new("protocol", records::make_protocol_value(r.protocol));
    request.insert_new("model_id", optional_text(r.model_id));
    request.insert_new("context", r.context ? *r.context : json::Value());
    json::Object record;
    record.insert_new("schema_version", json::Value(c.schema_version));
    record.insert_new("request", json::Value(std::move(request)));
    json::Value response;
    if (c.response) {
        auto made = response_value(*c.response);
        // A capture with no response at all still gives a record with a default response; only a
        // response that is there but has no inline form ends the call with nothing.
        if (!made) return std::nullopt;
        response = std::move(*made);
    }
    record.insert_new("response", std::move(response));
    if (c.transport) record.insert_new("transport", *c.transport);
    record.insert_new("provider_reasoning", optional_text(reasoning.reasoning));
    record.insert_new("provider_reasoning_source_json", optional_text(reasoning.source_json));
    record.insert_new("provider_tool_calls_json", optional_text(c.provider_tool_calls_json));
    record.insert_new("deployment_id", optional_text(c.deployment_id));
    record.insert_new("metrics", c.metrics ? metrics_value(*c.metrics) : json::Value());
    // The parts are moved, not copied a second time. That leaves the capture alone because they
    // belong to the local scrub result, which is why that local is not const.
    record.insert_new("gemini_thought_parts",
                      json::Value(json::Array(std::make_move_iterator(thoughts.parts.begin()),
                                              std::make_move_iterator(thoughts.parts.end()))));
    record.insert_new("gemini_thought_parts_source_json", optional_text(thoughts.source_json));
    record.insert_new("captured_at", json::Value(c.captured_at));
    // The same condition as in write_capture_provider_logprobs_field, so both forms leave the key
    // out in the same cases.
    if (c.logprobs && c.logprobs->logprobs.logprobs_injected) {
        record.insert_new("provider_logprobs", logprobs_value(c.logprobs->logprobs));
    }
    return json::Value(std::move(record));
}

}  // namespace cvn::capture
