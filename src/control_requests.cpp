// See control_requests.hpp.
#include "control_requests.hpp"

#include "json/writer.hpp"

namespace cvn::control_requests {

namespace {

// Absent text becomes null, while present but empty text is still written as a string, so the two
// stay distinct on the wire.
void write_text_or_null(const std::optional<std::string_view>& text, std::string& out) {
    if (text) {
        json::write_json_string(*text, out);
    } else {
        out += "null";
    }
}

// Opens the object with the key and the body.
void write_key_and_body(std::string_view raw_key, std::string_view body, std::string& out) {
    // The object is left open: the caller must add any further members, each with its own leading
    // comma, and then the closing brace.
    out += "{\"raw_key\":";
    json::write_json_string(raw_key, out);
    out += ",\"body\":";
    json::write_json_string(body, out);
}

// Also leaves the object open, so write_claim_scope can close it at once and write_admit can go on
// adding members.
void write_identity(const RequestIdentity& identity, std::string& out) {
    write_key_and_body(identity.raw_key, identity.body, out);
    // An unset surface drops the member altogether, unlike the two ids below, which are written as
    // null when absent.
    if (identity.surface) {
        out += ",\"surface\":";
        json::write_json_string(*identity.surface, out);
    }
    out += ",\"idempotency_key\":";
    write_text_or_null(identity.idempotency_key, out);
    out += ",\"client_request_id\":";
    write_text_or_null(identity.client_request_id, out);
}

void write_client(const std::optional<std::string_view>& client_ip,
                  const std::optional<std::string_view>& capture_session_id, std::string& out) {
    out += ",\"client_ip\":";
    write_text_or_null(client_ip, out);
    out += ",\"capture_session_id\":";
    write_text_or_null(capture_session_id, out);
}

// Writes the trailing members and closes the object.
void write_trailing(std::span<const TextMember> trailing, std::string& out) {
    // Each member brings its own leading comma, so something must already stand in the object. An
    // empty span adds just the closing brace.
    for (const auto& [member, text] : trailing) {
        out += ',';
        json::write_json_string(member, out);
        out += ':';
        write_text_or_null(text, out);
    }
    out += '}';
}

// The body dominates; the rest is a few hundred bytes at most.
std::size_t reserve_for(std::string_view raw_key, std::string_view body) {
    // The extra eighth leaves room for escapes in the body. A body of 8000 bytes with a key of 40
    // reserves 8000 + 1000 + 40 + 256 = 9296 bytes; longer output still works, at the cost of a
    // reallocation.
    return body.size() + body.size() / 8 + raw_key.size() + 256;
}

}  // namespace

std::string write_authenticate(std::string_view raw_key) {
    std::string out;
    // The fixed text takes 14 bytes including the key's quotes, so 16 is enough unless the key
    // needs escapes.
    out.reserve(raw_key.size() + 16);
    out += "{\"raw_key\":";
    json::write_json_string(raw_key, out);
    out += '}';
    return out;
}

std::string write_claim_scope(const RequestIdentity& identity) {
    std::string out;
    out.reserve(reserve_for(identity.raw_key, identity.body));
    write_identity(identity, out);
    out += '}';
    return out;
}

std::string write_admit(const AdmitRequest& request) {
    std::string out;
    out.reserve(reserve_for(request.identity.raw_key, request.identity.body));
    write_identity(request.identity, out);
    write_client(request.client_ip, request.capture_session_id, out);
    // Three cases stay apart: no claim omits the member, a claim without a revision writes null,
    // and a claim with one writes its text.
    if (request.claimed) {
        out += ",\"claimed_guardrail_revision\":";
        write_text_or_null(request.claimed_guardrail_revision, out);
    }
    // This must come last, because it closes the object.
    write_trailing(request.trailing, out);
    return out;
}

std::string write_messages_admit(const MessagesAdmitRequest& request) {
    std::string out;
    out.reserve(reserve_for(request.raw_key, request.body));
    write_key_and_body(request.raw_key, request.body, out);
    out += ",\"surface\":\"messages\",\"anthropic_beta\":";
    write_text_or_null(request.anthropic_beta, out);
    write_client(request.client_ip, request.capture_session_id, out);
    write_trailing(request.trailing, out);
    return out;
}

std::string write_count_tokens(std::string_view raw_key, std::string_view body,
                               std::optional<std::string_view> anthropic_beta) {
    std::string out;
    out.reserve(reserve_for(raw_key, body));
    write_key_and_body(raw_key, body, out);
    out += ",\"anthropic_beta\":";
    write_text_or_null(anthropic_beta, out);
    out += '}';
    return out;
}

std::string write_seal_reasoning_content(std::string_view request_id, std::uint64_t route_depth,
                                         const encode::ReasoningSealRequest& input) {
    std::string out = "{\"request_id\":";
    json::write_json_string(request_id, out);
    out += ",\"route_depth\":";
    json::write_json_u64(route_depth, out);
    out += ",\"route_sha256\":";
    json::write_json_string(input.route_sha256, out);
    out += ",\"content\":";
    json::write_json_string(input.content, out);
    out += ",\"assistant_content\":";
    write_text_or_null(input.assistant_content, out);
    out += ",\"tool_calls\":[";
    // The flag puts commas between calls only, so an empty list gives [].
    bool first = true;
    for (const auto& call : input.tool_calls) {
        if (!first) out += ',';
        first = false;
        out += "{\"call_id\":";
        json::write_json_string(call.call_id, out);
        out += ",\"name\":";
        json::write_json_string(call.name, out);
        // The arguments go out as one JSON string, escaped, and not as a nested object, so their
        // text need not be valid JSON here.
        out += ",\"raw_arguments\":";
        json::write_json_string(call.raw_arguments, out);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace cvn::control_requests
