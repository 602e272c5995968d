// What every route reads from a client request (the gateway key, the client address, a
// session id, attribution headers) and the four response shapes it answers with.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "control_requests.hpp"
#include "json/value.hpp"
#include "respond.hpp"
#include "server.hpp"
#include "server/gateway_headers.hpp"

namespace cvn::server {

// A prepared response held by reference (replayed keyed answers, buffered completions).
struct BufferedResponse {
    std::uint16_t status = 200;
    std::string_view content_type;  // a fixed text
    HeaderPairs headers;
    std::string body;
};

// Request readers. Header values are bytes; "Latin-1 text" turns each byte into the character
// of the same code (the result is UTF-8).
std::expected<std::string, PublicError> extract_bearer_key(const Headers& headers);
// The Messages routes' key: a usable x-api-key (visible ASCII and tabs, trimmed, not empty),
// else the Bearer key; with neither, their own 401.
std::expected<std::string, PublicError> extract_messages_api_key(const Headers& headers);
std::expected<std::string, PublicError> build_usage_request(const Headers& headers);
std::optional<std::string> read_session_id(const Headers& headers);
std::string header_value_to_latin1_string(std::string_view value);
std::optional<std::string> read_header_text(const Headers& headers, std::string_view name);
std::optional<std::string> join_header_values(const Headers& headers, std::string_view name);
// The proxy headers are believed only from a loopback peer (a local reverse proxy): then
// x-real-ip, else the right-most x-forwarded-for hop; otherwise the peer's own address.
std::optional<std::string> read_client_ip(const Headers& headers, const Peer& peer);
// The app attribution members of a control-plane argument, in order, with their headers' text.
std::array<control_requests::TextMember, 4> read_app_attribution(const Headers& headers);
void insert_app_attribution(json::Value& value, const Headers& headers);

// One byte per character: U+0000..U+00FF as themselves, anything else as '?'.
std::string encode_latin1(std::string_view utf8);

// Response builders.
// The status a response goes out with: 1xx and anything outside 200..599 become 500.
std::uint16_t final_status(std::uint16_t status) noexcept;
Response build_json_response(std::uint16_t status, const json::Value& body, const HeaderPairs& headers = {});
// The same, taking the headers over.
Response build_json_response(std::uint16_t status, const json::Value& body, HeaderPairs&& headers);
// The same for a body already written as JSON text.
Response build_json_text_response(std::uint16_t status, std::string body, HeaderPairs&& headers);
Response build_error_response(const PublicError& error);
Response build_buffered_response(const BufferedResponse& response);
Response build_sse_response(const HeaderPairs& headers, StreamProducer stream);
Response build_sse_response(HeaderPairs&& headers, StreamProducer stream);

void log_stream_delivery_end(std::string_view request_id, std::string_view reason);
unsigned classify_escalation_reason(std::string_view text) noexcept;
// Counts the escalation and returns the error to answer; `escalate` is the reply's member value.
PublicError build_escalation_error(const json::Value& escalate);

// The pre-first-byte deadline of a request whose deadline is start + request_timeout.
std::optional<std::chrono::steady_clock::time_point> rebase_deadline(
    std::chrono::steady_clock::duration request_timeout,
    std::optional<std::chrono::steady_clock::duration> pre_first_byte_budget,
    std::chrono::steady_clock::time_point deadline);

}  // namespace cvn::server
