// See control_requests.hpp.
#include "control_requests.hpp"

#include "json/writer.hpp"

namespace cvn::control_requests {

namespace {

void write_text_or_null(const std::optional<std::string_view>& text, std::string& out) {
    if (text) {
        json::write_json_string(*text, out);
    } else {
        out += "null";
    }
}

void write_identity(const RequestIdentity& identity, std::string& out) {
    out += "{\"raw_key\":";
    json::write_json_string(identity.raw_key, out);
    out += ",\"body\":";
    json::write_json_string(identity.body, out);
    out += ",\"idempotency_key\":";
    write_text_or_null(identity.idempotency_key, out);
    out += ",\"client_request_id\":";
    write_text_or_null(identity.client_request_id, out);
}

// The body dominates; the rest is a few hundred bytes at most.
std::size_t reserve_for(const RequestIdentity& identity) {
    return identity.body.size() + identity.body.size() / 8 + identity.raw_key.size() + 256;
}

}  // namespace

std::string write_authenticate(std::string_view raw_key) {
    std::string out = "{\"raw_key\":";
    json::write_json_string(raw_key, out);
    out += '}';
    return out;
}

std::string write_claim_scope(const RequestIdentity& identity) {
    std::string out;
    out.reserve(reserve_for(identity));
    write_identity(identity, out);
    out += '}';
    return out;
}

std::string write_admit(const AdmitRequest& request) {
    std::string out;
    out.reserve(reserve_for(request.identity));
    write_identity(request.identity, out);
    out += ",\"client_ip\":";
    write_text_or_null(request.client_ip, out);
    out += ",\"capture_session_id\":";
    write_text_or_null(request.capture_session_id, out);
    if (request.claimed) {
        out += ",\"claimed_guardrail_revision\":";
        write_text_or_null(request.claimed_guardrail_revision, out);
    }
    for (const auto& [member, text] : request.trailing) {
        out += ',';
        json::write_json_string(member, out);
        out += ':';
        write_text_or_null(text, out);
    }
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
    bool first = true;
    for (const auto& call : input.tool_calls) {
        if (!first) out += ',';
        first = false;
        out += "{\"call_id\":";
        json::write_json_string(call.call_id, out);
        out += ",\"name\":";
        json::write_json_string(call.name, out);
        out += ",\"raw_arguments\":";
        json::write_json_string(call.raw_arguments, out);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace cvn::control_requests
