// One upstream attempt of an audio request. See exchange.hpp.
#include "audio/exchange.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "dialects/elevenlabs.hpp"
#include "dialects/images.hpp"
#include "http_headers.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "respond.hpp"
#include "stream_errors.hpp"

namespace cvn::audio {

namespace asio = boost::asio;
using records::FailureClass;

namespace {

Failure limit_failure() {
    return build_failure(FailureClass::malformed_response, std::string(direct::kOutputTooLargeMessage));
}

std::unexpected<Failure> malformed(std::string message) {
    return std::unexpected(build_malformed_response_failure(std::move(message)));
}

// Accepts tab and 0x20 to 0x7E. The cast makes a byte such as 0xC3 compare as 195 and fail the
// upper bound instead of being negative where char is signed. An empty value passes.
bool is_visible_header_text(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

// Only the name is stripped, since it sits inside a quoted header parameter. The value is copied
// unchanged, so the form depends on the boundary not occurring inside it.
void write_form_text_part(std::string& out, std::string_view boundary, std::string_view name, std::string_view value) {
    out += "--";
    out += boundary;
    out += "\r\nContent-Disposition: form-data; name=\"";
    out += strip_form_header_chars(name);
    out += "\"\r\n\r\n";
    out += value;
    out += "\r\n";
}

// Touches only A to Z, so the result does not depend on the locale and bytes above 0x7F pass
// through unchanged.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Returns a view into the caller's storage, so the text behind it must outlive the result. Text
// made only of whitespace gives an empty view.
std::string_view trim_space(std::string_view s) noexcept {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Used when the body itself is the audio. The body is not inspected beyond being non-empty; the
// content type decides whether it is accepted, and the usage comes from the admission rather than
// from the provider.
AudioReplyOutcome read_audio_reply(std::string body, const std::optional<std::string>& provider_content_type,
                                   std::string_view requested_format, const records::AudioAdmission& admission) {
    if (body.empty()) return malformed("speech response carried no audio");
    std::string content_type;
    if (provider_content_type) {
        // Parameters and case are dropped for the comparison only: "Audio/MPEG; rate=24000" is
        // tested as "audio/mpeg". Without a semicolon, find gives npos and substr keeps the whole
        // value.
        const std::string essence =
            lower_ascii(trim_space(std::string_view(*provider_content_type).substr(0, provider_content_type->find(';'))));
        const bool audio = (essence.starts_with("audio/") && essence.size() >= 6) || essence == "application/ogg" ||
                           essence == "application/octet-stream";
        if (!audio) return malformed("speech response was not audio");
        // The client gets the provider's value as it came, parameters included, not the lowered
        // form used for the test.
        content_type = *provider_content_type;
    } else {
        content_type = std::string(audio_mime_for_format(requested_format));
    }
    return AudioReply{meter_speech_characters(admission.input_characters), std::move(body), std::move(content_type)};
}

// Walks the body line by line, appending decoded audio and remembering the reported usage. Success
// needs both, so a stream cut off before its usage event fails even when audio had already
// arrived.
AudioReplyOutcome read_speech_event_stream(std::string_view body, std::string_view requested_format,
                                           const records::AudioAdmission& admission, std::size_t depth) {
    if (!json::is_valid_utf8(body)) return malformed("speech event stream is not text");
    std::string audio;
    std::optional<events::TokenUsage> usage;
    while (!body.empty()) {
        const auto eol = body.find('\n');
        std::string_view line = body.substr(0, eol);
        // A last line without a newline gives npos: the line above then takes the rest, and
        // removing the whole body here ends the loop. Otherwise the newline is consumed too, so
        // every pass makes progress.
        body.remove_prefix(eol == std::string_view::npos ? body.size() : eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Blank lines and other stream fields are skipped. Each data line is parsed as one
        // complete JSON event.
        if (!line.starts_with("data:")) continue;
        const std::string_view data = trim_space(line.substr(5));
        // The end marker is skipped rather than treated as a stop, so lines after it are still
        // read. Completion is judged by the usage event alone.
        if (data.empty() || data == "[DONE]") continue;
        auto event = json::parse_json_value(data);
        if (!event) return malformed("speech event is not JSON");
        const json::Object* object = event->if_object();
        const json::Value* type = object != nullptr ? object->find("type") : nullptr;
        // Events without a string type are ignored, as are types not named below, so extra
        // provider events do not fail the reply. Data that is not JSON does.
        if (type == nullptr || !type->is_string()) continue;
        if (type->as_string() == "speech.audio.delta") {
            const json::Value* piece = object->find("audio");
            if (piece == nullptr || !piece->is_string()) return malformed("speech audio delta carried no audio");
            auto decoded = dialects::decode_strict_base64(piece->as_string());
            if (!decoded) return malformed("speech audio delta is not base64");
            // Comparing with the room left avoids overflow in a sum. The subtraction cannot wrap,
            // because this check keeps the audio within the limit: with a limit of 100 and 90
            // held, 10 more bytes pass and 11 fail.
            if (decoded->size() > direct::kMaxResponseBytes - audio.size()) return std::unexpected(limit_failure());
            audio += *decoded;
        } else if (type->as_string() == "speech.audio.done") {
            const json::Value* reported = object->find("usage");
            if (reported == nullptr || !reported->is_object()) return malformed("speech stream omitted its token usage");
            auto metered = read_audio_token_usage(reported->as_object(), "speech");
            if (!metered) return std::unexpected(std::move(metered.error()));
            // A later done event replaces the usage of an earlier one; the counts are not added
            // up.
            usage = std::move(*metered);
        }
    }
    if (!usage) return malformed("speech stream ended without its usage event");
    if (audio.empty()) return malformed("speech stream carried no audio");
    // The ceiling is checked only once the stream is complete, against the entry for this rung's
    // depth. Usage above it discards the audio already gathered.
    auto checked = check_audio_token_ceiling(std::move(*usage), token_ceiling_at(admission, depth), "speech");
    if (!checked) return std::unexpected(std::move(checked.error()));
    return AudioReply{std::move(*checked), std::move(audio), std::string(audio_mime_for_format(requested_format))};
}

// The 2xx response is in hand: the guard learns it and its rate-limit headers.
void note_answer(settlement::RequestGuard& guard, const upstream::UpstreamResponse& response) {
    // Both exchanges call this before reading the body, so a failure while reading or checking the
    // reply still leaves the guard marked as opened and holding the headers.
    guard.opened = true;
    guard.dispatched = true;
    guard.rate_limit_headers = stream_errors::collect_rate_limit_headers(response.headers);
}

}  // namespace

std::string make_form_boundary() {
    std::array<unsigned char, 16> random{};
    // RAND_bytes reports success with exactly 1. On any other result the whole array is filled
    // again from the system's random device, one call per byte, so the boundary still varies.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        std::random_device device;
        for (auto& b : random) b = static_cast<unsigned char>(device());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string boundary = "cvn-gateway-";
    for (const unsigned char b : random) {
        // High half first: byte 0xA7 becomes "a7", so 16 bytes give 32 digits.
        boundary.push_back(kHex[b >> 4]);
        boundary.push_back(kHex[b & 0xF]);
    }
    return boundary;
}

// A quote would end the quoted parameter and a line break would start a new header line, so these
// are removed, not escaped: a name written as a"b.mp3 becomes ab.mp3. The result may be empty.
std::string strip_form_header_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '\r' && c != '\n' && c != '"') out.push_back(c);
    }
    return out;
}

std::string build_transcription_form(std::string_view boundary, const json::Value& upstream_payload,
                                     const AudioUpload& upload) {
    std::string out;
    // The audio usually dominates the size, so reserving for it plus some room for the text parts
    // limits regrowth. The string still grows if the parts need more.
    out.reserve(upload.audio.size() + 1024);
    // A payload that is not an object adds no text parts; the file part is still written.
    // Booleans, nulls and nested objects match no branch below and are left out.
    if (const json::Object* fields = upstream_payload.if_object()) {
        for (const auto& [name, value] : *fields) {
            if (value.is_string()) {
                write_form_text_part(out, boundary, name, value.as_string());
            } else if (value.is_number()) {
                write_form_text_part(out, boundary, name, json::serialize_json_value(value));
            } else if (const json::Array* items = value.if_array()) {
                // An array becomes repeated parts under the same name: ["word","segment"] gives
                // two parts. Elements that are not strings are skipped, and an empty array writes
                // nothing.
                for (const json::Value& item : *items) {
                    if (item.is_string()) write_form_text_part(out, boundary, name, item.as_string());
                }
            }
        }
    }
    out += "--";
    out += boundary;
    out += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
    out += strip_form_header_chars(upload.filename);
    out += "\"\r\nContent-Type: ";
    out += upload.content_type;
    out += "\r\n\r\n";
    out += upload.audio;
    // This line break belongs to the delimiter, not to the file, so the receiver recovers the
    // audio bytes exactly. The trailing two dashes mark the end of the form.
    out += "\r\n--";
    out += boundary;
    out += "--\r\n";
    return out;
}

AudioReplyOutcome read_transcription_reply(std::string_view body, std::string_view dialect,
                                           const records::AudioAdmission& admission, std::size_t route_depth) {
    auto reply = json::parse_json_value(body);
    if (!reply) return malformed("transcription response is not JSON");
    const std::string_view billing_mode = billing_mode_at(admission, route_depth);
    // This dialect has its own reply shape, so its reader does the checking, metering and
    // formatting, and none of the field checks below apply.
    if (dialect == dialects::elevenlabs::kDialect) {
        return dialects::elevenlabs::read_elevenlabs_transcription(*reply, billing_mode, admission.maximum_audio_milli,
                                                                   admission.response_format);
    }
    const json::Object* object = reply->if_object();
    if (object == nullptr) return malformed("transcription response is not an object");
    const json::Value* text = object->find("text");
    if (text == nullptr || !text->is_string()) return malformed("transcription response omitted its text");
    const json::Value* usage = object->find("usage");
    const json::Object* usage_object = usage != nullptr ? usage->if_object() : nullptr;
    std::optional<Metered> metered;
    // By tokens, the usage object is required and must hold both counts. Otherwise a duration is
    // needed. Each branch either returns a failure or fills the optional, which makes the
    // dereference after them valid.
    if (billing_mode == kTokensBillingMode) {
        if (usage_object == nullptr) return malformed("transcription response omitted its usage");
        auto tokens = read_audio_token_usage(*usage_object, "transcription");
        if (!tokens) return std::unexpected(std::move(tokens.error()));
        metered = check_audio_token_ceiling(std::move(*tokens), token_ceiling_at(admission, route_depth), "transcription");
    } else {
        const json::Value* duration = object->find("duration");
        if (usage_object != nullptr) {
            const json::Value* type = usage_object->find("type");
            const json::Value* seconds = usage_object->find("seconds");
            // A usage object of type "duration" takes precedence over the top-level field: with
            // duration 12 and usage seconds 12.5, 12.5 is metered. Any other usage object leaves
            // the top-level value in place.
            if (type != nullptr && type->is_string() && type->as_string() == "duration" && seconds != nullptr) {
                duration = seconds;
            }
        }
        // A missing field and a field that is not a number both end up as no value and fail the
        // same way.
        const auto value = duration != nullptr ? number_value(*duration) : std::nullopt;
        if (!value) return malformed("transcription response omitted its metered duration");
        metered = meter_transcription_duration(*value, admission.maximum_audio_milli);
    }
    // Two layers: the optional says a branch ran, the expected inside it says whether metering
    // passed. The double dereferences below reach the usage itself.
    if (!*metered) return std::unexpected(std::move(metered->error()));
    if (admission.response_format == "text") {
        return AudioReply{std::move(**metered), text->as_string(), std::string(kPlainTextContentType)};
    }
    // The whole parsed reply is serialized again, so the provider's other fields survive but its
    // exact spacing need not. In the text format only the transcript is sent.
    return AudioReply{std::move(**metered), json::serialize_json_value(*reply), "application/json"};
}

AudioReplyOutcome read_speech_reply(std::string body, const std::optional<std::string>& provider_content_type,
                                    const json::Value& upstream_payload, const records::AudioAdmission& admission,
                                    std::size_t route_depth) {
    // Used when the payload names no format or names one that is not a string. The format only
    // picks the content type of the answer; the audio is not converted.
    std::string_view requested_format = "mp3";
    if (const json::Object* payload = upstream_payload.if_object()) {
        if (const json::Value* format = payload->find("response_format"); format != nullptr && format->is_string()) {
            requested_format = format->as_string();
        }
    }
    // The billing mode at this depth, not the provider's content type, decides how the body is
    // read. In token mode the content type is ignored and the body must be an event stream.
    if (billing_mode_at(admission, route_depth) == kTokensBillingMode) {
        return read_speech_event_stream(body, requested_format, admission, route_depth);
    }
    return read_audio_reply(std::move(body), provider_content_type, requested_format, admission);
}

asio::awaitable<ExchangeOutcome> run_transcription_exchange(const Exchange& exchange, const AudioUpload& upload) {
    const auto& rung = exchange.rung;
    const std::string boundary = make_form_boundary();
    std::string body = build_transcription_form(boundary, rung.upstream_payload, upload);
    // Set before the request is built and before the first await, so every later exit, including a
    // failed build, leaves the guard marked as dispatched.
    exchange.guard.dispatched = true;
    auto request = upstream::build_provider_request(*exchange.client, rung.url);
    // Failures before the response is in hand carry false and those after note_answer carry true.
    // Keep a new exit on the matching side.
    if (!request) co_return std::unexpected(AttemptFailure{std::move(request.error()), false});
    for (const auto& [name, value] : rung.headers) {
        // Both names are set below, so copying them from the rung would send duplicates, and a
        // copied content type would lack this form's boundary. The comparison ignores case, as
        // header names do.
        if (server::ascii_iequals(name, "content-type") || server::ascii_iequals(name, "idempotency-key")) continue;
        request->headers.push_back({name, value});
    }
    request->headers.push_back({"Idempotency-Key", rung.idempotency_key});
    // Must name the same boundary that was used to build the form, or the provider cannot split
    // the body into parts.
    request->headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
    request->body = std::move(body);
    auto response = co_await upstream::await_upstream_response(*exchange.client, std::move(*request),
                                                               exchange.attempt_budget, rung.upstream_payload,
                                                               events::ProviderDialect::openai_compatible);
    if (!response) co_return std::unexpected(AttemptFailure{std::move(response.error()), false});
    note_answer(exchange.guard, *response);
    auto bytes = co_await direct::read_response_body(*response, exchange.deadline, records::attempt_timeout(rung), "audio");
    if (!bytes) co_return std::unexpected(AttemptFailure{std::move(bytes.error()), true});
    auto reply = read_transcription_reply(*bytes, rung.dialect, exchange.admission, exchange.route_depth);
    if (!reply) co_return std::unexpected(AttemptFailure{std::move(reply.error()), true});
    co_return std::move(*reply);
}

asio::awaitable<ExchangeOutcome> run_speech_exchange(const Exchange& exchange) {
    const auto& rung = exchange.rung;
    exchange.guard.dispatched = true;
    upstream::UpstreamRequest request = direct::build_rung_request(rung, exchange.attempt_budget, exchange.client);
    auto response = co_await upstream::send_upstream_request(std::move(request));
    if (!response) co_return std::unexpected(AttemptFailure{std::move(response.error()), false});
    note_answer(exchange.guard, *response);
    std::optional<std::string> content_type;
    // A value with control or non-ASCII bytes is treated as missing, so the type is then derived
    // from the requested format. The text is copied so that it does not depend on the response's
    // header storage.
    if (const auto value = response->headers.find("content-type"); value && is_visible_header_text(*value)) {
        content_type = std::string(*value);
    }
    // The gateway never inflates a provider body: coded bytes relayed as they came would reach
    // the client as audio, without the coding that makes them audio.
    const auto coding = response->headers.find("content-encoding");
    // A missing header, a blank one and "identity" in any case count as uncoded; "gzip", for
    // example, does not.
    const bool coded = coding && !trim_space(*coding).empty() && !server::ascii_iequals(trim_space(*coding), "identity");
    auto bytes = co_await direct::read_response_body(*response, exchange.deadline, records::attempt_timeout(rung), "audio");
    if (!bytes) co_return std::unexpected(AttemptFailure{std::move(bytes.error()), true});
    // Checked after the read, so a timeout or an oversized body is reported as itself rather than
    // as a coding problem.
    if (coded) co_return std::unexpected(AttemptFailure{build_malformed_response_failure("speech response was not audio"), true});
    auto reply = read_speech_reply(std::move(*bytes), content_type, rung.upstream_payload, exchange.admission,
                                   exchange.route_depth);
    if (!reply) co_return std::unexpected(AttemptFailure{std::move(reply.error()), true});
    co_return std::move(*reply);
}

}  // namespace cvn::audio
