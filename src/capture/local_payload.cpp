// Owns the local store's row: policy choice, response check, identifiers and the payload text.
#include "capture/local_payload.hpp"

#include <cmath>
#include <optional>

#include "capture/projection.hpp"
#include "capture/record.hpp"
#include "encode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

// Returns from the enclosing function at the first failed write, so it fits only functions whose
// result can be built from std::nullopt. The do/while makes it a single statement, usable in an
// unbraced if.
#define CVN_WRITE(expr)                    \
    do {                                   \
        if (!(expr)) return std::nullopt;  \
    } while (false)

namespace cvn::capture {

namespace {

// The frames of a kept source text when it reads back as an array; else the captured ones.
std::vector<json::Value> sse_frames(const records::SseResponse& sse) {
    // Text that doesn't parse, or parses to something other than an array, is passed over without
    // an error and the captured frames are used.
    if (sse.source_json) {
        if (auto back = json::parse_json_value(*sse.source_json); back && back->is_array()) {
            return std::move(back->as_array());
        }
    }
    return sse.frames;
}

json::Value json_body(const records::JsonResponse& js) {
    // Unlike the frames, any valid JSON value is taken here, since a body need not be an array.
    if (js.source_json) {
        if (auto back = json::parse_json_value(*js.source_json)) return std::move(*back);
    }
    return js.body;
}

// The completed response object, or nothing when there is none to keep.
std::optional<json::Value> completed_response(const PendingCapture& c) {
    if (!c.response) return std::nullopt;
    const records::Protocol protocol = c.request.protocol;
    if (const auto* sse = std::get_if<records::SseResponse>(&*c.response)) {
        // Integer division keeps 200 to 299: 299 / 100 is 2, 304 / 100 is 3. A stream that was cut
        // short or whose client left is dropped even with such a status.
        if (sse->status / 100 != 2 || sse->truncated || sse->client_disconnected) return std::nullopt;
        ProjectedResponse projected = project_capture_response(protocol, sse_frames(*sse), false);
        // A stream can arrive undamaged and still hold no completed response; the projection
        // decides that from the frames.
        if (!projected.completed) return std::nullopt;
        return std::move(projected.response);
    }
    if (const auto* js = std::get_if<records::JsonResponse>(&*c.response)) {
        if (js->status / 100 != 2) return std::nullopt;
        ProjectedResponse classified = classify_capture_json_response(protocol, json_body(*js));
        if (!classified.completed) return std::nullopt;
        return std::move(classified.response);
    }
    return std::nullopt;  // kept in a spill part
}

// Follows the names through nested objects and gives a null pointer as soon as a step has no
// object to look in, so v itself may be null. The value found last is returned whatever its type,
// JSON null included.
const json::Value* member_path(const json::Value* v, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        if (v == nullptr || !v->is_object()) return nullptr;
        v = v->find(name);
    }
    return v;
}

// Prefers the conversation id, which must be a string and pass the identifier check, then the
// session id, which need only be a string. With conversation_id 7 and session_id "s1" the episode
// is "s1"; with neither usable it is JSON null.
json::Value episode_of(const json::Value* context) {
    const json::Value* conversation = member_path(context, {"request", "metadata", "conversation_id"});
    if (conversation != nullptr && conversation->is_string() && is_capture_identifier(conversation->as_string())) {
        return *conversation;
    }
    const json::Value* session = member_path(context, {"session_id"});
    if (session != nullptr && session->is_string()) return *session;
    return json::Value();
}

// Writes the members in a fixed order straight into one bounded buffer; the first write that fails
// abandons the whole payload, so no partial text gets out. The response must hold an "id" member,
// which the caller has checked.
std::optional<std::string> write_payload(const PendingCapture& c, const json::Value& response,
                                         std::string_view experience_id, std::uint64_t limit) {
    const json::Value* context = c.request.context.get();
    const json::Value* previous = member_path(context, {"request", "previous_response_id"});
    // A missing previous id becomes JSON null. The same value is written twice, as the top-level
    // parent_response_id and inside request.
    const json::Value parent = previous ? *previous : json::Value();
    // The scrubbed forms are separate objects, so the capture stays unchanged; they must live
    // until their fields are written below.
    const ScrubbedReasoning reasoning = scrub_capture_nul(c);
    const ScrubbedThoughtParts thoughts = scrub_capture_thought_parts(c);
    const std::string_view protocol = records::name_of(c.request.protocol);

    RecordBuffer out(limit);
    CVN_WRITE(write_capture_bytes(out, "{"));
    CVN_WRITE(write_capture_key(out, true, "schema_version"));
    CVN_WRITE(write_capture_u64(out, 1));
    CVN_WRITE(write_capture_key(out, false, "experience_id"));
    CVN_WRITE(write_capture_json_string(out, experience_id));
    CVN_WRITE(write_capture_key(out, false, "response_id"));
    // Dereferenced without a check: write_local_capture_payload() returns before this call when
    // the id is missing or not a string.
    CVN_WRITE(write_capture_json_value(out, *response.find("id")));
    CVN_WRITE(write_capture_key(out, false, "episode_id"));
    CVN_WRITE(write_capture_json_value(out, episode_of(context)));
    CVN_WRITE(write_capture_key(out, false, "parent_response_id"));
    CVN_WRITE(write_capture_json_value(out, parent));
    CVN_WRITE(write_capture_key(out, false, "scope"));
    CVN_WRITE(write_capture_bytes(out, "{"));
    // The flag is true for the first key after each opening brace and false for those that follow;
    // when fields are reordered it must move with the first place.
    CVN_WRITE(write_capture_key(out, true, "user_id"));
    CVN_WRITE(write_capture_json_string(out, c.request.scope.identity_id));
    CVN_WRITE(write_capture_key(out, false, "application_id"));
    CVN_WRITE(write_capture_json_string(out, c.request.scope.application_id));
    CVN_WRITE(write_capture_bytes(out, "}"));
    CVN_WRITE(write_capture_key(out, false, "protocol"));
    CVN_WRITE(write_capture_json_string(out, protocol));
    CVN_WRITE(write_capture_f64_field(out, false, "captured_at", c.captured_at));
    CVN_WRITE(write_capture_key(out, false, "request"));
    CVN_WRITE(write_capture_bytes(out, "{"));
    CVN_WRITE(write_capture_key(out, true, "cvn_context"));
    // A capture without a context still gets the key, with JSON null as its value.
    CVN_WRITE(write_capture_json_value(out, context ? *context : json::Value()));
    CVN_WRITE(write_capture_key(out, false, "cvn_capture_output"));
    CVN_WRITE(write_capture_bytes(out, "{"));
    CVN_WRITE(write_capture_key(out, true, "response"));
    // This is the response as captured; the projected one is written later under the top-level
    // "response" key.
    CVN_WRITE(records::write_capture_response(c.response, out));
    CVN_WRITE(write_capture_opt_string_field(out, false, "provider_reasoning", reasoning.reasoning));
    CVN_WRITE(write_capture_opt_string_field(out, false, "provider_reasoning_source_json", reasoning.source_json));
    CVN_WRITE(write_capture_opt_string_field(out, false, "provider_tool_calls_json", c.provider_tool_calls_json));
    CVN_WRITE(write_capture_key(out, false, "metrics"));
    CVN_WRITE(records::write_capture_metrics(c.metrics, out));
    CVN_WRITE(write_capture_thought_parts_field(out, thoughts.parts));
    CVN_WRITE(write_capture_opt_string_field(out, false, "gemini_thought_parts_source_json", thoughts.source_json));
    CVN_WRITE(write_capture_provider_logprobs_field(out, c));
    CVN_WRITE(write_capture_bytes(out, "}"));
    CVN_WRITE(write_capture_key(out, false, "previous_response_id"));
    CVN_WRITE(write_capture_json_value(out, parent));
    CVN_WRITE(write_capture_bytes(out, "}"));
    CVN_WRITE(write_capture_key(out, false, "response"));
    CVN_WRITE(write_capture_json_value(out, response));
    CVN_WRITE(write_capture_key(out, false, "provenance"));
    CVN_WRITE(write_capture_bytes(out, "{"));
    CVN_WRITE(write_capture_key(out, true, "source_id"));
    CVN_WRITE(write_capture_json_string(out, c.request.request_id));
    CVN_WRITE(write_capture_opt_string_field(out, false, "model_id", c.request.model_id));
    CVN_WRITE(write_capture_opt_string_field(out, false, "deployment_id", c.deployment_id));
    // Closes provenance and then the payload's outermost object.
    CVN_WRITE(write_capture_bytes(out, "}}"));
    std::string text = out.release();
    // Checked once over the finished text, so an invalid byte in any of the fields written above
    // rejects the whole payload.
    if (!json::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

// The four values are hashed as a JSON array, not joined, so "ab","c" and "a","bc" give different
// seeds. The capture time isn't part of it: the same request under the same scope and protocol
// yields the same id again.
std::string local_experience_id(const PendingCapture& c) {
    json::Array seed;
    seed.emplace_back(c.request.scope.identity_id);
    seed.emplace_back(c.request.scope.application_id);
    seed.emplace_back(c.request.request_id);
    seed.emplace_back(std::string(records::name_of(c.request.protocol)));
    return "experience-" + encode::sha256_hex(json::serialize_json_value(json::Value(std::move(seed))));
}

std::uint64_t whole_capture_seconds(double seconds) noexcept {
    if (std::isnan(seconds) || seconds <= 0) return 0;
    // The bound is 2^64, the first double too large for the result. It has to be tested before the
    // cast, which is undefined for values out of range; infinity ends here too.
    if (seconds >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(seconds);
}

LocalPayload write_local_capture_payload(std::span<const records::Policy> policies, const PendingCapture& c,
                                         std::uint64_t maximum_record_bytes) {
    const records::Policy* policy = nullptr;
    for (const records::Policy& p : policies) {
        // The policy's user_id is matched with the capture's identity_id, and both halves of the
        // scope must be equal.
        if (p.scope.user_id == c.request.scope.identity_id && p.scope.application_id == c.request.scope.application_id) {
            policy = &p;
            break;
        }
    }
    // Tested before the response, so a capture without a policy gives NoRow even when it holds
    // nothing to store.
    if (policy == nullptr) return NoRow{};
    std::optional<json::Value> response = completed_response(c);
    if (!response) return NothingToStore{};
    const json::Value* id = response->find("id");
    // A completed response without a string id counts as a failed row, not as nothing to store.
    if (id == nullptr || !id->is_string()) return NoRow{};
    std::string experience_id = local_experience_id(c);
    auto payload = write_payload(c, *response, experience_id,
                                 std::min(policy->maximum_experience_bytes, maximum_record_bytes));
    if (!payload) return NoRow{};
    // The policy is copied, so the row doesn't depend on the caller's span. The experience id can
    // be moved only now, as write_payload() read it through a view.
    return LocalCaptureRow{*policy, std::move(*payload), std::move(experience_id), id->as_string(),
                           whole_capture_seconds(c.captured_at)};
}

}  // namespace cvn::capture
