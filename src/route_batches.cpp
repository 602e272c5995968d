// The batch and file routes. See route_batches.hpp.
#include "route_batches.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "control_plane.hpp"
#include "dialects/images.hpp"
#include "json/reader.hpp"
#include "json/text_object.hpp"
#include "json/writer.hpp"
#include "multipart.hpp"
#include "multipart_body.hpp"
#include "server/helpers.hpp"
#include "stream_delivery.hpp"

namespace cvn::route_batches {

namespace asio = boost::asio;
using server::Response;

namespace {

constexpr std::string_view kAtCapacityMessage = "The gateway is at capacity; retry the batch request shortly.";
constexpr std::string_view kNotAnObjectMessage = "The request body must be a JSON object.";
constexpr std::string_view kMalformedUploadMessage = "The multipart upload is malformed or truncated.";
constexpr std::string_view kNoFilePartMessage = "The upload must carry a multipart part named file.";
// Sent through plain_text_400 rather than as a JSON error object, as is the answer to a bad batch
// list query.
constexpr std::string_view kBadBoundaryText = "Invalid `boundary` for `multipart/form-data` request";
// About thirty years: a request timeout the clock cannot add waits, in effect, without limit.
constexpr std::chrono::seconds kUnboundedWait{946'080'000};

using Payload = json::Object;

// Built outside the coroutines: g++ 12 cannot hold an initializer list across a suspension.
Payload one_member(std::string_view name, std::string value) {
    Payload payload;
    payload.insert(std::string(name), json::Value(std::move(value)));
    return payload;
}

// The allow-list of client members, in the order batch_create_payload writes them. A member not
// named here does not reach the control plane.
constexpr std::array<std::string_view, 3> kBatchCreateMembers = {"input_file_id", "endpoint", "metadata"};

// The answer for a bad list query or a bad upload boundary, both found before a permit is taken.
// Other refusals in these routes go through the JSON error builder.
Response plain_text_400(std::string body) {
    Response r;
    r.status = 400;
    r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    r.body = std::move(body);
    return r;
}

PublicError invalid_request(std::string_view message) {
    return build_public_error(400, "invalid_request", message, "invalid_request_error");
}

asio::awaitable<ControlPlaneReply> call_with_text(const server::GatewayState& state, std::string_view method,
                                                  std::string payload) {
    co_return co_await control_plane_or_unavailable(state.control_plane).call(method, std::move(payload));
}

// The payload is taken by reference and an awaitable starts lazily, so the value must outlive the
// await. Callers that pass a temporary have to co_await in the same expression, which keeps it
// alive until the reply is in.
asio::awaitable<ControlPlaneReply> call(const server::GatewayState& state, std::string_view method,
                                        const json::Value& payload) {
    co_return co_await call_with_text(state, method, json::serialize_json_value(payload));
}

// A new payload holding only `bearer_key`; no control-plane call.
std::expected<Payload, PublicError> build_bearer_key_payload(const server::Headers& headers) {
    auto key = server::extract_bearer_key(headers);
    if (!key) return std::unexpected(std::move(key.error()));
    return one_member("bearer_key", std::move(*key));
}

// The key once `authenticate` accepted it; its reply is not read, only an error refuses.
asio::awaitable<std::expected<std::string, PublicError>> authenticate_batch_request(
    const server::GatewayState& state, const server::Headers& headers) {
    auto key = server::extract_bearer_key(headers);
    if (!key) co_return std::unexpected(std::move(key.error()));
    // The key is copied into the payload, not moved, because the caller gets it back below and
    // puts it in the next call.
    auto reply = co_await call(state, control_plane_method("authenticate"), json::Value(one_member("raw_key", *key)));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(*key);
}

// Turns the control plane's envelope of `status` and `body` into the HTTP answer. A reply that is
// not an object gives 500 with a default JSON value as its body; a missing or non-integer status
// gives 500 but keeps the body.
Response answer_reply(json::Value reply) {
    if (!reply.is_object()) return server::build_json_response(500, json::Value());
    std::uint16_t status = 500;
    if (const json::Value* given = reply.find("status"); given != nullptr && given->is_u64()) {
        // The range check has to come before the narrowing to 16 bits: 70000 would wrap to 4464,
        // whereas here it leaves the status at 500.
        const std::uint64_t value = given->as_u64();
        // An informational status or one past 599 leaves the client nothing to act on.
        if (value >= 100 && value <= 999) status = server::final_status(static_cast<std::uint16_t>(value));
    }
    // Without a `body` member the default value is sent. The member is moved out, which is why the
    // reply is taken by value.
    json::Value body;
    if (json::Value* given = reply.find("body")) body = std::move(*given);
    return server::build_json_response(status, body);
}

// The payload already written as its JSON text.
asio::awaitable<Response> forward_payload_text(const server::GatewayState& state, std::string_view method,
                                               std::string payload) {
    // An error here means the call itself gave no reply. A failure that the control plane reports
    // inside its envelope passes through the line below with its own status.
    auto reply = co_await call_with_text(state, method, std::move(payload));
    if (!reply) co_return server::build_error_response(reply.error());
    co_return respond_with_control_plane_reply(*reply);
}

asio::awaitable<Response> forward_batch_operation(const server::GatewayState& state, std::string_view method,
                                                  Payload payload) {
    co_return co_await forward_payload_text(state, method, json::serialize_json_value(json::Value(std::move(payload))));
}

// A path id holding a control byte (NUL, CR, LF and the rest) is no id the control plane gave
// out, and could reach a header, a log line or a file name there; any other id is opaque and
// passed on as it came.
std::optional<Response> refuse_control_bytes(const server::PathParams& params, std::string_view member) {
    // With no path parameter the id counts as empty, which holds no control byte and so passes.
    const std::string_view id = params.empty() ? std::string_view() : std::string_view(params.front());
    const bool control = std::any_of(id.begin(), id.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and fall below 0x20. The
        // cast keeps non-ASCII ids from being refused.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
    if (!control) return std::nullopt;
    PublicError error = invalid_request(std::string(member) +
                                        " holds a control character. Send the id exactly as the API returned it.");
    error.param = std::string(member);
    return server::build_error_response(error);
}

// The steps every route with an id shares: the id's bytes, the slot, then the key, then the id member.
struct IdOperation {
    // The permit travels with the payload, so the local that holds this struct keeps the slot for
    // the whole control plane call, even after the payload has been moved out.
    async::Permit permit;
    Payload payload;
};

// Gives either everything the call needs or a finished response, so a caller just returns the
// error as it stands.
asio::awaitable<std::expected<IdOperation, Response>> open_id_operation(const server::GatewayState& state,
                                                                         const server::Request& request,
                                                                         const server::PathParams& params,
                                                                         std::string_view member) {
    // The id is checked first, so a bad one is refused without waiting for a slot.
    if (auto refused = refuse_control_bytes(params, member)) co_return std::unexpected(std::move(*refused));
    auto permit = co_await acquire_batch_permit(state);
    if (!permit) co_return std::unexpected(server::build_error_response(permit.error()));
    auto payload = build_bearer_key_payload(request.headers);
    if (!payload) co_return std::unexpected(server::build_error_response(payload.error()));
    payload->insert(std::string(member), json::Value(params.empty() ? std::string() : params.front()));
    co_return IdOperation{std::move(*permit), std::move(*payload)};
}

// State and params are taken by value, so they live in this coroutine's frame while the helpers
// hold references to them across suspensions. `member` and `method` are views, and their text must
// outlive the call.
asio::awaitable<Response> forward_id_operation(server::GatewayState state, server::Request& request,
                                               server::PathParams params, std::string_view member,
                                               std::string_view method) {
    auto operation = co_await open_id_operation(state, request, params, member);
    if (!operation) co_return std::move(operation.error());
    co_return co_await forward_batch_operation(state, method, std::move(operation->payload));
}

// ---------------------------------------------------------------------------------------------
// Query

int hex_digit(char c) noexcept {
    // Gives 0 to 15, or -1 for a character that is no hex digit. The decoder tests for the -1
    // before it does any arithmetic.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space, a valid escape its byte, anything else as it stands.
std::string decode_form_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "a%2Cb+c" becomes "a,b c", since 2 * 16 + 12 is 44, the comma. "%zz" and a "%4" at the
        // end of the text have no two hex digits after the sign and are copied literally.
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // UTF-8 is repaired after all escapes are decoded, not byte by byte: the two bytes of "%C3%A9"
    // form one character only once they stand together.
    return json::lossy_utf8(out);
}

// Accepts decimal digits after at most one "+", leading zeros included. The error texts reach the
// client, after the prefix that parse_batch_list_query puts before them.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    // The form decoder has already turned a bare "+" into a space, so "limit=+5" fails as an
    // invalid digit, while "limit=%2B5" arrives here as "+5" and gives 5.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected("invalid digit found in string");
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after every digit keeps the value within 32 bits before the next
        // multiplication, so the 64-bit sum cannot overflow however long the text is. 4294967295
        // passes and 4294967296 is refused.
        if (value > 0xFFFF'FFFFull) return std::unexpected("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(value);
}

// ---------------------------------------------------------------------------------------------
// Upload

// multipart/form-data (any letter case) with a usable boundary, or none.
std::optional<std::string> upload_boundary(const server::Headers& headers) {
    const auto value = headers.find("content-type");
    if (!value) return std::nullopt;
    // When there is no ";", find gives npos and substr takes the whole value. The view points into
    // the header value, which stays in scope to the end of the function.
    std::string_view essence = value->substr(0, value->find(';'));
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
    if (!server::ascii_iequals(essence, "multipart/form-data")) return std::nullopt;
    // The full header value goes in, not the trimmed essence, because the boundary is a parameter
    // after the ";".
    return multipart::boundary_from_content_type(*value);
}

// Size and time limits keep their own errors; any other kind is answered as a malformed upload
// with status 400.
Response build_upload_error(multipart::ErrorKind kind) {
    if (kind == multipart::ErrorKind::too_large) return server::build_error_response(build_request_too_large_error());
    if (kind == multipart::ErrorKind::timed_out) return server::build_error_response(build_request_timeout_error());
    return server::build_error_response(invalid_request(kMalformedUploadMessage));
}

// The rest of the current part, appended to `sink` when there is one.
asio::awaitable<std::expected<void, multipart::ErrorKind>> read_part(multipart::BodyReader& reader,
                                                                     std::string* sink) {
    // Call this after a part_begin event. It consumes events up to and including the part's end,
    // so the reader is then ready for the next part or the end of the form. A null sink still
    // drains the part but stores nothing.
    for (;;) {
        const multipart::Event event = co_await reader.next();
        if (event.kind == multipart::Event::Kind::data) {
            if (sink != nullptr) sink->append(event.data);
            continue;
        }
        if (event.kind == multipart::Event::Kind::part_end) co_return std::expected<void, multipart::ErrorKind>{};
        // Any event other than data or the part's end breaks the sequence here. The form's end in
        // the middle of a part, for one, counts as malformed.
        co_return std::unexpected(event.kind == multipart::Event::Kind::error ? event.error
                                                                              : multipart::ErrorKind::malformed);
    }
}

// Padded length, rounded up to whole groups: 0 bytes give 0, 1 to 3 give 4, and 4 give 8.
std::size_t base64_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

void append_base64(std::string_view bytes, std::string& out) {
    // EVP_EncodeBlock takes an int length: whole groups of three at a time.
    constexpr std::size_t kChunk = 3u << 24;
    // Encoding starts after whatever the string already holds, so the payload text written so far
    // is kept.
    const std::size_t start = out.size();
    out.resize(start + base64_size(bytes.size()));
    std::size_t written = start;
    // The chunk size is a multiple of three, so padding can appear only at the very end; a chunk
    // cut elsewhere would put "=" in the middle of the text. Empty input skips the loop and
    // appends nothing.
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, bytes.size() - at);
        // EVP_EncodeBlock also writes a NUL after its output but leaves it out of the length it
        // returns. The next chunk overwrites that NUL, and the last one falls on the string's own
        // terminator, so the resize above needs no extra byte.
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
    }
    out.resize(written);
}

// The file_create payload as its text, the file's Base64 written straight into it (Base64 needs
// no escape): the one copy of the file the call holds.
std::string file_create_payload(std::string_view key, std::string_view purpose, std::string_view filename,
                                std::string_view file) {
    std::string text;
    // Sized up front so that the text does not have to be reallocated, and a large file's Base64
    // copied, as it grows. The 64 spare bytes are for member names and punctuation.
    text.reserve(json::json_string_size(key) + json::json_string_size(purpose) + json::json_string_size(filename) +
                 base64_size(file.size()) + 64);
    json::ObjectWriter w(text);
    w.string("bearer_key", key);
    w.string("purpose", purpose);
    w.string("filename", filename);
    // The value is appended to the text behind the writer's back, so both quotes have to be added
    // by hand around the Base64.
    std::string& out = w.key("content_b64");
    out.push_back('"');
    append_base64(file, out);
    out.push_back('"');
    w.close();
    return text;
}

// The batch_create payload as its text: the key, then each of the three members the body has,
// read without a tree of the body (it may hold 64 MiB of anything) and written as a parse and a
// write would give them. None when the body is not one JSON object.
std::optional<std::string> batch_create_payload(std::string_view body, std::string_view key) {
    auto object = json::TextObject::read(body);
    if (!object) return std::nullopt;
    // Sums the source length of the members that will be forwarded, to size the text once. An
    // unrelated large member in the body adds nothing to the reservation.
    std::size_t forwarded = 0;
    for (const std::string_view name : kBatchCreateMembers) {
        if (const std::size_t i = object->find(name); i != json::TextObject::npos) forwarded += object->value(i).size();
    }
    std::string text;
    // The fixed text comes to at most 56 bytes: 14 for the opening with the key's name, 17, 12 and
    // 12 for the three member names with comma, quotes and colon, and 1 for the closing brace.
    text.reserve(json::json_string_size(key) + forwarded + 64);
    text += "{\"bearer_key\":";
    json::write_json_string(key, text);
    // With the key "k", the body {"endpoint": "/x", "other": 1} becomes
    // {"bearer_key":"k","endpoint":"/x"}. A `bearer_key` in the client's body is dropped like any
    // unlisted member, so it cannot replace the authenticated one.
    for (const std::string_view name : kBatchCreateMembers) {
        const std::size_t i = object->find(name);
        // An absent member is left out, not sent as null. The comma can go first in each round
        // because the key has already been written.
        if (i == json::TextObject::npos) continue;
        text.push_back(',');
        json::write_json_string(name, text);
        text.push_back(':');
        json::append_compact_json(object->value(i), text);
    }
    text.push_back('}');
    return text;
}

// ---------------------------------------------------------------------------------------------
// Text parts

enum class Charset : unsigned char { utf8, utf16le, utf16be, windows1252, replacement };

// One row of the table below. The labels are compared without regard to letter case.
struct CharsetLabel {
    std::string_view label;
    Charset charset;
};

// The WHATWG labels of the encodings decoded here; any other label reads as UTF-8.
constexpr std::array<CharsetLabel, 36> kCharsetLabels = {{
    {"unicode-1-1-utf-8", Charset::utf8},  {"unicode11utf8", Charset::utf8},
    {"unicode20utf8", Charset::utf8},      {"utf-8", Charset::utf8},
    {"utf8", Charset::utf8},               {"x-unicode20utf8", Charset::utf8},
    {"csunicode", Charset::utf16le},       {"iso-10646-ucs-2", Charset::utf16le},
    {"ucs-2", Charset::utf16le},           {"unicode", Charset::utf16le},
    {"unicodefeff", Charset::utf16le},     {"utf-16", Charset::utf16le},
    {"utf-16le", Charset::utf16le},        {"unicodefffe", Charset::utf16be},
    {"utf-16be", Charset::utf16be},        {"ansi_x3.4-1968", Charset::windows1252},
    {"ascii", Charset::windows1252},       {"cp1252", Charset::windows1252},
    {"cp819", Charset::windows1252},       {"csisolatin1", Charset::windows1252},
    {"ibm819", Charset::windows1252},      {"iso-8859-1", Charset::windows1252},
    {"iso-ir-100", Charset::windows1252},  {"iso8859-1", Charset::windows1252},
    {"iso88591", Charset::windows1252},    {"iso_8859-1", Charset::windows1252},
    {"iso_8859-1:1987", Charset::windows1252}, {"l1", Charset::windows1252},
    {"latin1", Charset::windows1252},      {"us-ascii", Charset::windows1252},
    {"windows-1252", Charset::windows1252}, {"x-cp1252", Charset::windows1252},
    {"csiso2022kr", Charset::replacement}, {"hz-gb-2312", Charset::replacement},
    {"iso-2022-cn", Charset::replacement}, {"iso-2022-kr", Charset::replacement},
}};

bool is_label_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Finds the declared charset. A missing content type, a missing charset parameter and an unknown
// label all end in UTF-8; decode_part_text may still override the result when the text opens with
// a byte order mark.
Charset charset_of(std::optional<std::string_view> content_type) {
    if (!content_type) return Charset::utf8;
    const auto label = multipart::content_type_parameter(*content_type, "charset");
    if (!label) return Charset::utf8;
    std::string_view trimmed = *label;
    while (!trimmed.empty() && is_label_space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_label_space(trimmed.back())) trimmed.remove_suffix(1);
    for (const auto& known : kCharsetLabels) {
        if (server::ascii_iequals(trimmed, known.label)) return known.charset;
    }
    // Two more labels for the replacement decoder, kept outside the table.
    if (server::ascii_iequals(trimmed, "iso-2022-cn-ext") || server::ascii_iequals(trimmed, "replacement")) {
        return Charset::replacement;
    }
    return Charset::utf8;
}

// 0x80..0x9F of windows-1252; the rest of the bytes are their own code points.
constexpr std::array<std::uint16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Decodes UTF-16 without failing: a surrogate with no partner and an odd last byte each become
// U+FFFD.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size());
    // Reads two bytes, so the caller must first know that i + 1 is within the text.
    auto unit_at = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<std::uint32_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
    };
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        const std::uint32_t unit = unit_at(i);
        i += 2;
        // A high surrogate joins with the next unit only if that is a low one: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600. Otherwise the next unit is not
        // consumed, and the loop decodes it on its own.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < bytes.size()) {
            const std::uint32_t low = unit_at(i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                json::push_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        json::push_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacementCharacter : unit);
    }
    if (i < bytes.size()) json::push_utf8(out, kReplacementCharacter);  // an odd last byte
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

asio::awaitable<std::expected<async::Permit, PublicError>> acquire_batch_permit(const server::GatewayState& state) {
    // A gateway state without an admission object is answered as draining, the same as a wait that
    // ends for a reason other than time.
    if (!state.admission) co_return std::unexpected(build_gateway_draining_error());
    const auto now = async::Clock::now();
    const auto timeout = std::chrono::duration_cast<async::Clock::duration>(state.request_timeout);
    // The room left on the clock is compared before adding, because now + timeout could overflow
    // for a huge timeout and give a deadline in the past.
    const async::Deadline deadline =
        timeout <= async::Deadline::max() - now ? now + timeout : now + kUnboundedWait;
    auto permit = co_await state.admission->acquire_until(deadline);
    if (permit) co_return std::move(*permit);
    // Running out of time means no slot came free, so the client gets 429 and may retry.
    if (permit.error() == async::WaitError::timed_out) {
        co_return std::unexpected(build_public_error(429, "unavailable_route", kAtCapacityMessage, "api_error"));
    }
    co_return std::unexpected(build_gateway_draining_error());
}

// Reads "limit=20&after=b1&x=2" as limit 20 and after "b1". Unknown names and empty pairs, as in
// "&&", are skipped, but a second `limit` or `after` is refused rather than overriding the first.
// The error is text for the client.
std::expected<BatchListQuery, std::string> parse_batch_list_query(std::string_view query) {
    BatchListQuery out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Names are decoded before they are compared, so "%6Cimit" counts as `limit`.
        const std::string name = decode_form_component(pair.substr(0, eq));
        // A name with no "=" has an empty value: a bare "after" is set to the empty string, while
        // a bare "limit" fails to parse.
        std::string value = eq == std::string_view::npos ? std::string() : decode_form_component(pair.substr(eq + 1));
        if (name == "limit") {
            if (out.limit) return std::unexpected("duplicate field `limit`");
            auto limit = parse_u32(value);
            if (!limit) return std::unexpected("limit: " + limit.error());
            out.limit = *limit;
        } else if (name == "after") {
            if (out.after) return std::unexpected("duplicate field `after`");
            out.after = std::move(value);
        }
    }
    return out;
}

Response respond_with_control_plane_reply(std::string_view reply) {
    // A reply that is not JSON becomes an internal error, and its text is not shown to the client.
    auto parsed = json::parse_json_value(reply);
    if (!parsed) return server::build_error_response(build_internal_public_error());
    return answer_reply(std::move(*parsed));
}

// Turns a text part into UTF-8. A byte order mark wins over the declared charset and is removed,
// so FF FE 41 00 labelled latin1 still reads as UTF-16 and gives "A".
std::string decode_part_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    Charset charset = charset_of(content_type);
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        charset = Charset::utf8;
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFF\xFE")) {
        charset = Charset::utf16le;
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFE\xFF")) {
        charset = Charset::utf16be;
        bytes.remove_prefix(2);
    }
    switch (charset) {
        case Charset::utf16le: return decode_utf16(bytes, true);
        case Charset::utf16be: return decode_utf16(bytes, false);
        case Charset::windows1252: {
            std::string out;
            out.reserve(bytes.size());
            for (const char c : bytes) {
                const auto b = static_cast<unsigned char>(c);
                // Bytes 0x80 to 0x9F go through the table, so 0x80 becomes U+20AC, the euro sign.
                // The subtraction keeps the index within its 32 entries.
                json::push_utf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : b);
            }
            return out;
        }
        // Text in one of these encodings is not decoded: however long it is, a single U+FFFD
        // stands for all of it.
        case Charset::replacement: return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
        case Charset::utf8: break;
    }
    return json::lossy_utf8(bytes);
}

asio::awaitable<Response> handle_batch_list(server::GatewayState state, server::Request& request, server::PathParams) {
    // The query is parsed first, so a malformed one is answered without waiting for a slot.
    auto query = parse_batch_list_query(request.query());
    if (!query) co_return plain_text_400("Failed to deserialize query string: " + query.error());
    auto permit = co_await acquire_batch_permit(state);
    if (!permit) co_return server::build_error_response(permit.error());
    auto payload = build_bearer_key_payload(request.headers);
    if (!payload) co_return server::build_error_response(payload.error());
    // Absent filters are left out of the payload, so the control plane can tell "not given" from
    // an empty `after`.
    if (query->limit) payload->insert("limit", json::Value(*query->limit));
    if (query->after) payload->insert("after", json::Value(std::move(*query->after)));
    co_return co_await forward_batch_operation(state, control_plane_method("batch_list"), std::move(*payload));
}

asio::awaitable<Response> handle_batch_create(server::GatewayState state, server::Request& request,
                                              server::PathParams) {
    // The slot comes first, then the key, then the body: an upload that may be large is not read
    // until a slot is held and the key has been accepted. The permit is a local, so it lasts until
    // the reply is ready.
    auto permit = co_await acquire_batch_permit(state);
    if (!permit) co_return server::build_error_response(permit.error());
    auto key = co_await authenticate_batch_request(state, request.headers);
    if (!key) co_return server::build_error_response(key.error());
    auto body = co_await delivery::read_request_body(*request.body);
    if (!body) co_return server::build_error_response(body.error());
    auto payload = batch_create_payload(*body, *key);
    // Swapping with an empty string gives the buffer back at once, where clear() could keep its
    // capacity through the whole control plane call.
    std::string().swap(*body);  // the payload holds what the call needs
    if (!payload) co_return server::build_error_response(invalid_request(kNotAnObjectMessage));
    co_return co_await forward_payload_text(state, control_plane_method("batch_create"), std::move(*payload));
}

asio::awaitable<Response> handle_batch_retrieve(server::GatewayState state, server::Request& request,
                                                server::PathParams params) {
    // The member name serves twice: as the payload key for the path id, and as the parameter named
    // in the error if the id holds a control byte.
    co_return co_await forward_id_operation(std::move(state), request, std::move(params), "batch_id",
                                            control_plane_method("batch_retrieve"));
}

asio::awaitable<Response> handle_batch_cancel(server::GatewayState state, server::Request& request,
                                              server::PathParams params) {
    co_return co_await forward_id_operation(std::move(state), request, std::move(params), "batch_id",
                                            control_plane_method("batch_cancel"));
}

asio::awaitable<Response> handle_file_retrieve(server::GatewayState state, server::Request& request,
                                               server::PathParams params) {
    co_return co_await forward_id_operation(std::move(state), request, std::move(params), "file_id",
                                            control_plane_method("file_retrieve"));
}

asio::awaitable<Response> handle_file_content(server::GatewayState state, server::Request& request,
                                              server::PathParams params) {
    // The operation stays in this frame to the end, so its permit is held through the call and the
    // decoding even though its payload is moved out.
    auto operation = co_await open_id_operation(state, request, params, "file_id");
    if (!operation) co_return std::move(operation.error());
    auto reply = co_await call(state, control_plane_method("file_content"), json::Value(std::move(operation->payload)));
    if (!reply) co_return server::build_error_response(reply.error());
    auto parsed = json::parse_json_value(*reply);
    if (!parsed) co_return server::build_error_response(build_internal_public_error());
    const json::Value* status = parsed->find("status");
    // Success is answered with the raw file, so an envelope with any status but 200, or with none,
    // is passed on as the usual JSON answer.
    if (status == nullptr || !status->is_u64() || status->as_u64() != 200) co_return answer_reply(std::move(*parsed));
    // This view points into `parsed`, which must stay unmoved until the decoding is done. It
    // remains empty when the envelope has no string `content_b64`.
    std::string_view text;
    if (const json::Value* body = parsed->find("body")) {
        if (const json::Value* content = body->find("content_b64"); content != nullptr && content->is_string()) {
            text = content->as_string();
        }
    }
    auto bytes = dialects::decode_strict_base64(text);
    // Content that is not strict Base64 becomes an internal error, so a partly decoded file is not
    // sent.
    if (!bytes) co_return server::build_error_response(build_internal_public_error());
    Response r;
    r.status = 200;
    r.headers.push_back({"Content-Type", "application/jsonl"});
    r.body = std::move(*bytes);
    co_return r;
}

asio::awaitable<Response> handle_file_create(server::GatewayState state, server::Request& request,
                                             server::PathParams) {
    // Checked before a slot is taken, since without a boundary the body cannot be split into parts
    // at all.
    auto boundary = upload_boundary(request.headers);
    if (!boundary) co_return plain_text_400(std::string(kBadBoundaryText));
    auto permit = co_await acquire_batch_permit(state);
    if (!permit) co_return server::build_error_response(permit.error());
    auto key = co_await authenticate_batch_request(state, request.headers);
    if (!key) co_return server::build_error_response(key.error());

    // The larger limit has to be set before the reader takes its first bytes, and it is granted
    // only once the key has been accepted.
    request.body->allow_body_bytes(kFileUploadBodyLimit);
    // No deadline of the route's own: an upload that keeps coming at 64 KiB/s or more finishes.
    request.body->pace_body_deadline(64 * 1024);
    multipart::BodyReader reader(*request.body, std::move(*boundary), kFileUploadBodyLimit);
    std::optional<std::string> purpose;
    std::optional<std::string> filename;
    std::optional<std::string> file;
    for (;;) {
        // Between parts there are two valid events, the start of a part and the end of the form.
        // This relies on read_part having consumed the previous part to its end.
        multipart::Event event = co_await reader.next();
        if (event.kind == multipart::Event::Kind::end) break;
        if (event.kind != multipart::Event::Kind::part_begin) {
            co_return build_upload_error(event.kind == multipart::Event::Kind::error ? event.error
                                                                                     : multipart::ErrorKind::malformed);
        }
        multipart::PartHeaders headers = std::move(event.headers);
        // When a part name comes more than once the last one wins. Content and filename are
        // replaced together, so a later file part without a filename does not inherit the earlier
        // one's name.
        if (headers.name == "file") {
            std::string content;
            auto read = co_await read_part(reader, &content);
            if (!read) co_return build_upload_error(read.error());
            filename = headers.filename ? std::optional(json::lossy_utf8(*headers.filename)) : std::nullopt;
            file = std::move(content);
        } else if (headers.name == "purpose") {
            std::string content;
            auto read = co_await read_part(reader, &content);
            if (!read) co_return build_upload_error(read.error());
            // The declared charset applies to this text field; the file's bytes are kept exactly
            // as sent.
            purpose = decode_part_text(content, headers.content_type);
        } else {
            // Unknown parts are still read to their end, though not stored. Left unread, their
            // data would be the next event and the upload would be refused as malformed.
            auto read = co_await read_part(reader, nullptr);
            if (!read) co_return build_upload_error(read.error());
        }
    }
    // Tests whether a file part came, not whether it held anything: an empty file is forwarded. A
    // missing `purpose` is not refused here but sent as an empty string.
    if (!file) co_return server::build_error_response(invalid_request(kNoFilePartMessage));
    std::string payload = file_create_payload(*key, purpose.value_or(std::string()),
                                              filename ? std::string_view(*filename) : kDefaultUploadFilename, *file);
    file.reset();  // the raw bytes go as soon as their Base64 text exists
    co_return co_await forward_payload_text(state, control_plane_method("file_create"), std::move(payload));
}

}  // namespace cvn::route_batches
