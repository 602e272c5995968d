// Owns the request-reading rules and the response shapes shared by every route.
#include "server/helpers.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "diagnostics.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "metrics.hpp"

namespace cvn::server {

namespace {

// Tab and 0x20 to 0x7E pass. The unsigned type makes bytes from 0x80 up compare as large values,
// so they are refused. Empty text passes too, which is why the key readers test for emptiness
// after trimming.
bool visible(std::string_view v) noexcept {
    for (unsigned char c : v) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// Unicode White_Space among the characters a Latin-1 byte can stand for.
bool latin1_space(unsigned char c) noexcept { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }

// Works on raw header bytes, so it must run before the conversion to UTF-8: there 0xA0 can be the
// second byte of a character (0xE0 becomes C3 A0) and trimming would cut it in half. The result is
// a view into the caller's bytes.
std::string_view trim_latin1(std::string_view v) noexcept {
    while (!v.empty() && latin1_space(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && latin1_space(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
}

PublicError invalid_key_error() {
    return build_public_error(
        401, "invalid_key",
        "A valid gateway Bearer key is required. Send the virtual key as 'Authorization: Bearer <key>'.",
        "authentication_error");
}

}  // namespace

// A status the control plane or a provider chose: an informational 1xx would leave the client
// waiting for the real answer, and 600 and up is no HTTP status, so both become 500.
std::uint16_t final_status(std::uint16_t status) noexcept { return status >= 200 && status <= 599 ? status : 500; }

std::expected<std::string, PublicError> extract_bearer_key(const Headers& headers) {
    auto value = headers.find("authorization");
    // The scheme is matched case-sensitively with its one space; a missing header, a byte outside
    // visible ASCII and another scheme share the same 401.
    if (!value || !visible(*value) || !value->starts_with("Bearer ")) return std::unexpected(invalid_key_error());
    // Seven is the length of "Bearer " with its space. Further blanks are trimmed, so "Bearer
    // abc " yields "abc", and nothing but blanks yields an empty key and the 401 below.
    std::string_view key = trim_latin1(value->substr(7));
    if (key.empty()) return std::unexpected(invalid_key_error());
    return std::string(key);
}

std::expected<std::string, PublicError> extract_messages_api_key(const Headers& headers) {
    // An x-api-key that is blank or holds other bytes is not an error by itself: control falls
    // through to the Bearer key.
    if (auto value = headers.find("x-api-key"); value && visible(*value)) {
        std::string_view key = trim_latin1(*value);
        if (!key.empty()) return std::string(key);
    }
    auto bearer = extract_bearer_key(headers);
    if (bearer) return bearer;
    // The Bearer rule's own text would name only one of the two ways in.
    return std::unexpected(build_public_error(401, "invalid_key",
                                              "A valid API key is required: send x-api-key or Authorization: Bearer.",
                                              "authentication_error"));
}

std::expected<std::string, PublicError> build_usage_request(const Headers& headers) {
    // Only a request without the header gets the empty argument object. A header that is present
    // but malformed ends in the 401 below and is not treated as absent.
    if (!headers.find("authorization")) return std::string("{}");
    auto key = extract_bearer_key(headers);
    if (!key) return std::unexpected(std::move(key.error()));
    return control_requests::write_authenticate(*key);
}

std::optional<std::string> read_session_id(const Headers& headers) {
    auto all = headers.find_all("x-session-id");
    // Repeated headers count as no session id, since nothing says which of them to prefer.
    if (all.size() != 1) return std::nullopt;
    std::string_view v = all.front();
    if (v.empty() || v.size() > 512) return std::nullopt;
    for (unsigned char c : v) {
        // Stricter than visible(): the space and the tab are refused as well, and nothing is
        // trimmed, so one blank anywhere discards the whole id.
        if (c < 0x21 || c > 0x7E) return std::nullopt;
    }
    return std::string(v);
}

std::string header_value_to_latin1_string(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // Bytes from 0x80 up become two UTF-8 bytes (0xE9 becomes C3 A9), so the result can outgrow
    // the reserved size.
    for (unsigned char c : value) json::push_utf8(out, c);
    return out;
}

std::optional<std::string> read_header_text(const Headers& headers, std::string_view name) {
    auto v = headers.find(name);
    // Absent and empty stay distinct: no header gives nullopt, an empty header gives an empty
    // string.
    if (!v) return std::nullopt;
    return header_value_to_latin1_string(*v);
}

std::optional<std::string> join_header_values(const Headers& headers, std::string_view name) {
    auto all = headers.find_all(name);
    if (all.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The separator is a bare comma, and empty values keep their place: "a", "" and "b" join
        // to "a,,b".
        if (i) out += ',';
        out += header_value_to_latin1_string(all[i]);
    }
    return out;
}

std::optional<std::string> read_client_ip(const Headers& headers, const Peer& peer) {
    if (peer.loopback) {
        if (auto real = headers.find("x-real-ip")) {
            std::string_view v = trim_latin1(*real);
            if (!v.empty()) return header_value_to_latin1_string(v);
        }
        // Right-most non-empty hop: the one the local proxy itself appended.
        auto all = headers.find_all("x-forwarded-for");
        // The scan runs backwards over the header lines and, within each line, backwards over its
        // commas. For "a, b, " the piece after the last comma is empty, so it is dropped and "b"
        // is returned.
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            std::string_view list = *it;
            while (!list.empty()) {
                auto comma = list.rfind(',');
                std::string_view hop = trim_latin1(comma == std::string_view::npos ? list : list.substr(comma + 1));
                if (!hop.empty()) return header_value_to_latin1_string(hop);
                // Without a comma this was the line's first hop; the search goes on in the header
                // line before it.
                if (comma == std::string_view::npos) break;
                list = list.substr(0, comma);
            }
        }
    }
    // Also reached by a loopback peer whose proxy headers are missing or blank.
    if (peer.address.empty()) return std::nullopt;
    return peer.address;
}

std::array<control_requests::TextMember, 4> read_app_attribution(const Headers& headers) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kMembers{{
        {"app_referer", "http-referer"},
        {"app_title", "x-title"},
        {"user_agent", "user-agent"},
        {"originator", "originator"},
    }};
    std::array<control_requests::TextMember, 4> members;
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
        // An absent header leaves the text empty as nullopt, which insert_app_attribution writes
        // as JSON null, so the four members are present either way.
        members[i] = {kMembers[i].first, read_header_text(headers, kMembers[i].second)};
    }
    return members;
}

void insert_app_attribution(json::Value& value, const Headers& headers) {
    json::Object* object = value.if_object();
    // A value that is not an object is left untouched.
    if (!object) return;
    for (auto& [member, text] : read_app_attribution(headers)) {
        object->insert(std::string(member), text ? json::Value(std::move(*text)) : json::Value());
    }
}

std::string encode_latin1(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        bool ok = true;
        // The index advances by the bytes the decoder reports, so the loop relies on at least one
        // even for malformed input. C3 A9 comes out as the single byte E9; a euro sign or a broken
        // sequence comes out as '?'.
        i += json::decode_utf8(s, i, cp, ok);
        out += ok && cp <= 0xFF ? static_cast<char>(cp) : '?';
    }
    return out;
}

namespace {

// The one header rule of every response builder: the value's characters as Latin-1 bytes (others
// become '?'); a pair whose name is not a token or whose bytes break the header byte rule is
// dropped.
void append_response_headers(std::vector<Header>& out, const HeaderPairs& headers) {
    for (const auto& [name, value] : headers) {
        std::string bytes = encode_latin1(value);
        if (is_token(name) && is_header_value(bytes)) out.push_back({name, std::move(bytes)});
    }
}

bool is_ascii(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The same rule over pairs the caller gives up: ASCII text is its own Latin-1 bytes, so such a
// pair moves in whole (every answer passes a dozen of them).
void append_response_headers(std::vector<Header>& out, HeaderPairs&& headers) {
    for (auto& [name, value] : headers) {
        // The ASCII test is evaluated before the move, and the value is not read again afterwards;
        // the checks below look at the moved bytes.
        std::string bytes = is_ascii(value) ? std::move(value) : encode_latin1(value);
        if (is_token(name) && is_header_value(bytes)) out.push_back({std::move(name), std::move(bytes)});
    }
}

}  // namespace

namespace {

// An answer's status and headers: the content type, then the caller's pairs under the one header
// rule; the body is the caller's.
template <class Pairs>
Response response_head(std::uint16_t status, std::string_view content_type, Pairs&& headers) {
    Response r;
    r.status = status;
    r.headers.reserve(headers.size() + 1);
    // Added directly, without the name and byte checks that the caller's pairs go through, so
    // callers must pass a well-formed content type.
    r.headers.push_back({"Content-Type", std::string(content_type)});
    // Forwarding selects the overload: a const reference copies the pairs, an rvalue lets them be
    // moved out.
    append_response_headers(r.headers, std::forward<Pairs>(headers));
    return r;
}

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kSseType = "text/event-stream; charset=utf-8";

}  // namespace

Response build_json_response(std::uint16_t status, const json::Value& body, const HeaderPairs& headers) {
    Response r = response_head(status, kJsonType, headers);
    json::serialize_json_value(body, r.body);
    return r;
}

Response build_json_response(std::uint16_t status, const json::Value& body, HeaderPairs&& headers) {
    Response r = response_head(status, kJsonType, std::move(headers));
    json::serialize_json_value(body, r.body);
    return r;
}

Response build_json_text_response(std::uint16_t status, std::string body, HeaderPairs&& headers) {
    Response r = response_head(status, kJsonType, std::move(headers));
    // The text is sent as given, without being parsed or checked as JSON.
    r.body = std::move(body);
    return r;
}

Response build_error_response(const PublicError& error) {
    Response r;
    // Errors and buffered answers pass through final_status because their status can come from
    // elsewhere; the JSON builders send the caller's status unchanged.
    r.status = final_status(error.status_code);
    r.headers.push_back({"Content-Type", "application/json"});
    if (error.retry_after_seconds) r.headers.push_back({"Retry-After", std::to_string(*error.retry_after_seconds)});
    // Both conditions are needed: a 429 not known to be unbilled goes out without this header.
    if (error.status_code == 429 && error.known_unbilled) r.headers.push_back({"x-gateway-admission-refused", "true"});
    json::serialize_json_value(build_error_body(error), r.body);
    return r;
}

Response build_buffered_response(const BufferedResponse& buffered) {
    Response r = response_head(final_status(buffered.status), buffered.content_type, buffered.headers);
    // Copied, not moved: the buffered answer is only borrowed and keeps its body for another use.
    r.body = buffered.body;
    return r;
}

Response build_sse_response(const HeaderPairs& headers, StreamProducer stream) {
    Response r = response_head(200, kSseType, headers);
    // The producer supplies the content, so body stays empty.
    r.stream = std::move(stream);
    return r;
}

Response build_sse_response(HeaderPairs&& headers, StreamProducer stream) {
    Response r = response_head(200, kSseType, std::move(headers));
    r.stream = std::move(stream);
    return r;
}

void log_stream_delivery_end(std::string_view request_id, std::string_view reason) {
    json::Object fields;
    fields.insert("request_id", json::Value(std::string(request_id)));
    fields.insert("reason", json::Value(std::string(reason)));
    diagnostics::emit_event("stream_delivery_end", fields);
}

unsigned classify_escalation_reason(std::string_view text) noexcept {
    // The first match wins, so the order matters: text naming both "project-backed" and "host
    // policy" yields 0. The numbers are cast to metrics::EscalationBucket by
    // build_escalation_error and must keep matching that enum; 4 takes whatever matches nothing.
    if (text.find("project-backed") != std::string_view::npos) return 0;
    if (text.find("multi-deployment") != std::string_view::npos) return 1;
    if (text.find("native wire profile") != std::string_view::npos) return 2;
    if (text.find("native dialect") != std::string_view::npos) return 2;
    if (text.find("host policy") != std::string_view::npos) return 3;
    return 4;
}

PublicError build_escalation_error(const json::Value& escalate) {
    const std::string* text = escalate.if_string();
    // A value that is not a string is classified as empty text and counted in bucket 4. The reason
    // reaches only the metric; the client gets the fixed message below.
    metrics::record_escalation(static_cast<metrics::EscalationBucket>(classify_escalation_reason(text ? *text : "")));
    return build_public_error(
        500, "internal_error",
        "The gateway cannot serve this request natively. Ask the gateway operator to inspect the server logs.",
        "api_error");
}

std::optional<std::chrono::steady_clock::time_point> rebase_deadline(
    std::chrono::steady_clock::duration request_timeout,
    std::optional<std::chrono::steady_clock::duration> pre_first_byte_budget,
    std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    if (!pre_first_byte_budget) return std::nullopt;
    // The start would lie before the clock's epoch, so no deadline is derived. Past this check the
    // start is not negative, which keeps the subtraction from the clock's maximum below from
    // overflowing.
    if (deadline.time_since_epoch() < request_timeout) return std::nullopt;
    const clock::time_point start = deadline - request_timeout;
    // Compares by subtraction because adding a huge budget to the start could overflow; such a
    // budget cannot end before the request's own deadline.
    if (clock::time_point::max() - start < *pre_first_byte_budget) return deadline;
    // With a deadline at 100 s and a timeout of 60 s the start is 40 s: a budget of 10 s gives 50
    // s, while one of 90 s would give 130 s and is capped at 100 s.
    return std::min(deadline, start + *pre_first_byte_budget);
}

}  // namespace cvn::server
