// Public errors and the failure mapping. Everything here is a pure function of its inputs,
// except that sanitizing a malformed-response failure writes one diagnostic line.
#include "respond.hpp"

#include <utility>

#include "diagnostics.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn {

namespace {

using records::Failure;
using records::FailureClass;
using records::RefusalReason;

// One fixed text for any internal error: build_internal_public_error takes no argument, so no
// detail of the underlying fault can reach the client through it.
constexpr std::string_view kInternalMessage =
    "The gateway request failed. Retry the request; if this persists, ask the gateway operator to inspect the "
    "server logs.";

// ---------------------------------------------------------------------------------------------
// Unicode white space at the ends of a UTF-8 text (the characters with the White_Space property).

bool is_unicode_space(char32_t c) noexcept {
    // Both ends of each range count as white space. U+200B, the zero width space, lies just past
    // the 0x2000 to 0x200A range and lacks the property, so trimming leaves it in place.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar at s[i] and its byte length, or a length of 0 for a malformed sequence.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    std::uint32_t cp = 0;
    bool ok = true;
    len = json::decode_utf8(s, i, cp, ok);
    // A zero length is the only sign of failure; the returned scalar means nothing then, so
    // callers test the length before they use it.
    if (!ok) len = 0;
    return cp;
}

// Returns a view into the caller's text, so the result lives only as long as that text. Malformed
// bytes at either end stop the trimming there and are kept. A text of white space alone comes back
// empty: the first loop moves begin to the end and the second loop never runs.
std::string_view trim_unicode_space(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        const char32_t c = decode_at(s, begin, len);
        // Stopping on a zero length also keeps the loop finite, since begin would otherwise stay
        // where it is.
        if (len == 0 || !is_unicode_space(c)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last scalar (at most four bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        const char32_t c = decode_at(s, start, len);
        // The decoded scalar must end exactly at end. For the bytes 61 C2 A0, start steps back to
        // 1, U+00A0 decodes with length 2, 1 + 2 equals 3, and end becomes 1. For 61 20 80, start
        // also lands on 1, but the space has length 1 and 1 + 1 is not 3, so the stray byte and
        // the space before it stay.
        if (len == 0 || start + len != end || !is_unicode_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// The client message of an invalid_request failure that names the provider's detail.
std::string invalid_request_message(const Failure& f) {
    // With no detail to add, the message goes out whole, including anything after a semicolon.
    if (!f.provider_detail) return f.safe_message;
    std::string_view head = f.safe_message;
    // The provider's detail replaces whatever follows the first semicolon. A message "bad value;
    // fix it" with the detail "n must be positive" becomes "bad value: n must be positive".
    // Without a semicolon the whole message is the head.
    if (const auto semi = head.find(';'); semi != std::string_view::npos) head = head.substr(0, semi);
    std::string out(trim_unicode_space(head));
    out += ": ";
    out += *f.provider_detail;
    return out;
}

// Takes the error by value and hands it back, so a builder call can be wrapped in a single return
// expression; with_param works the same way.
PublicError with_retry(PublicError e, std::uint32_t seconds) {
    e.retry_after_seconds = seconds;
    return e;
}

PublicError with_param(PublicError e, std::string_view param) {
    e.param = std::string(param);
    return e;
}

// Gives an empty view for unspecified, which is why build_refusal_failure tests for that reason
// before it appends the colon. The switch has no default label, so a compiler that warns about
// unhandled enumerators can point here when a reason is added.
std::string_view refusal_reason_text(RefusalReason r) noexcept {
    switch (r) {
        case RefusalReason::cyber_policy: return "cybersecurity policy";
        case RefusalReason::cbrn: return "biological/chemical safety policy";
        case RefusalReason::content_policy: return "content policy";
        case RefusalReason::recitation: return "recitation of copyrighted material";
        case RefusalReason::data_inspection: return "data inspection";
        case RefusalReason::unspecified: break;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Reading public_error_json. The members' readers are the record schemas' own.

const auto kPublicErrorRecord = records::record<PublicError>(
    "struct PublicError", records::field<&PublicError::status_code>("status_code"),
    records::field<&PublicError::code>("code"), records::field<&PublicError::message>("message"),
    records::field<&PublicError::error_type>("error_type", records::Presence::defaulted),
    records::field<&PublicError::param, records::read_optional_string>("param",
                                                                       records::Presence::optional_defaulted_none),
    records::field<&PublicError::retry_after_seconds, records::read_optional_u32>(
        "retry_after_seconds", records::Presence::optional_defaulted_none),
    records::field<&PublicError::known_unbilled>("known_unbilled", records::Presence::defaulted),
    records::field<&PublicError::refusal_reason, records::read_optional_refusal_reason>(
        "refusal_reason", records::Presence::optional_defaulted_none));

}  // namespace

// ---------------------------------------------------------------------------------------------

PublicError build_public_error(std::uint16_t status, std::string_view code, std::string_view message,
                               std::string_view error_type) {
    // The text arguments are copied, so the caller's buffers need not outlive the error.
    PublicError e;
    e.status_code = status;
    e.code = std::string(code);
    e.message = std::string(message);
    e.error_type = std::string(error_type);
    return e;
}

PublicError build_internal_public_error() {
    return build_public_error(500, "internal_error", kInternalMessage, "api_error");
}

// The status, the retry delay and known_unbilled are not part of this body. An absent param is
// still written, as null, while an absent refusal_reason leaves its key out, so clients can rely
// on the first four keys being there.
json::Value build_error_body(const PublicError& e) {
    json::Object inner;
    inner.reserve(5);
    inner.insert_new("message", json::Value(e.message));
    inner.insert_new("type", json::Value(e.error_type));
    inner.insert_new("param", e.param ? json::Value(*e.param) : json::Value());
    inner.insert_new("code", json::Value(e.code));
    if (e.refusal_reason) inner.insert_new("refusal_reason", json::Value(records::name_of(*e.refusal_reason)));
    json::Object body;
    body.insert_new("error", json::Value(std::move(inner)));
    return json::Value(std::move(body));
}

// Appends to out and keeps what it already holds, so the object can be embedded in a larger text.
// The keys are spelled by hand and must match the names in kPublicErrorRecord, which the reader
// uses.
void write_public_error_json(const PublicError& e, std::string& out) {
    out += "{\"status_code\":";
    json::write_json_u64(e.status_code, out);
    out += ",\"code\":";
    json::write_json_string(e.code, out);
    out += ",\"message\":";
    json::write_json_string(e.message, out);
    out += ",\"error_type\":";
    json::write_json_string(e.error_type, out);
    out += ",\"param\":";
    if (e.param) {
        json::write_json_string(*e.param, out);
    } else {
        out += "null";
    }
    out += ",\"retry_after_seconds\":";
    if (e.retry_after_seconds) {
        json::write_json_u64(*e.retry_after_seconds, out);
    } else {
        out += "null";
    }
    // Each optional key brings its own leading comma, so leaving one out keeps the JSON valid. The
    // reader's record marks both of these members as ones that may be absent.
    if (e.known_unbilled) out += ",\"known_unbilled\":true";
    if (e.refusal_reason) {
        out += ",\"refusal_reason\":";
        json::write_json_string(records::name_of(*e.refusal_reason), out);
    }
    out += '}';
}

std::string write_public_error_json(const PublicError& e) {
    std::string out;
    // The reservation is only an estimate: escaped characters or a long param can need more, and
    // the string then grows.
    out.reserve(96 + e.code.size() + e.message.size() + e.error_type.size());
    write_public_error_json(e, out);
    return out;
}

records::Result<PublicError> read_public_error(records::Input in) {
    PublicError e;
    e.error_type = "invalid_request_error";  // the default for a record that leaves it out
    // The record is read into e in place, so the default error_type has to be set before this
    // call; set afterwards, it would overwrite a type given in the text.
    if (auto s = records::read_record_into(in, kPublicErrorRecord, e); !s) return std::unexpected(std::move(s.error()));
    return e;
}

json::Result<PublicError> read_public_error_json(std::string_view text) {
    // Passing read_public_error as the reader keeps the standalone and the embedded form on the
    // same rules.
    return records::read_text(text, read_public_error);
}

// ---------------------------------------------------------------------------------------------

PublicError map_failure_to_public_error(const Failure& f) {
    // This test must come before the switch, because the switch sends provider_quota to the
    // general 502. A provider_quota failure therefore answers 400 "provider_account_quota" when
    // customer_owned is set and 502 "all_routes_failed" when it is not.
    if (f.customer_owned) {
        const std::string_view code =
            f.failure_class == FailureClass::provider_quota ? "provider_account_quota" : "provider_credential_rejected";
        return build_public_error(400, code, f.safe_message, "invalid_request_error");
    }
    switch (f.failure_class) {
        case FailureClass::invalid_request: {
            PublicError e =
                build_public_error(400, "invalid_request", invalid_request_message(f), "invalid_request_error");
            // The one class whose mapping fills param; it stays absent when the failure names no
            // parameter.
            e.param = f.rejected_parameter;
            return e;
        }
        case FailureClass::unsupported_capability:
            return build_public_error(400, "unsupported_capability", f.safe_message, "invalid_request_error");
        case FailureClass::authentication:
            return build_public_error(401, "invalid_key", f.safe_message, "authentication_error");
        case FailureClass::authorization:
            return build_public_error(403, "model_not_granted", f.safe_message, "permission_error");
        case FailureClass::quota_exceeded:
            return with_retry(build_public_error(429, "insufficient_quota", f.safe_message, "insufficient_quota"),
                              3600);
        case FailureClass::throttled: {
            // The delay is never below 5 seconds: a hint of 30 gives 30 and 6 gives 6, while 3, 0
            // or no hint at all gives 5.
            const std::uint32_t retry =
                f.retry_after_seconds && *f.retry_after_seconds >= 6 ? *f.retry_after_seconds : 5;
            return with_retry(build_public_error(429, "unavailable_route", f.safe_message, "api_error"), retry);
        }
        case FailureClass::timeout:
            return with_retry(build_public_error(503, "deadline_exceeded", f.safe_message, "api_error"), 2);
        case FailureClass::unavailable:
            return with_retry(build_public_error(503, "gateway_unavailable", f.safe_message, "api_error"), 2);
        // 499 is not a registered HTTP status; it is the customary code for a request the client
        // closed.
        case FailureClass::cancelled: return build_public_error(499, "request_cancelled", f.safe_message, "api_error");
        case FailureClass::guardrail:
            return build_public_error(400, "content_filter", f.safe_message, "invalid_request_error");
        case FailureClass::refusal: {
            PublicError e = build_public_error(400, "refusal", f.safe_message, "invalid_request_error");
            // A refusal without a reason is marked unspecified, so build_error_body writes the
            // refusal_reason key for every error from this branch.
            e.refusal_reason = f.refusal_reason.value_or(RefusalReason::unspecified);
            return e;
        }
        case FailureClass::empty_completion:
            return build_public_error(400, "empty_completion", f.safe_message, "invalid_request_error");
        // These classes are listed instead of caught by a default label, so a new class has to be
        // placed on purpose. They share the 502 after the switch, internal included.
        case FailureClass::transport:
        case FailureClass::provider_authentication:
        case FailureClass::provider_not_found:
        case FailureClass::provider_quota:
        case FailureClass::malformed_response:
        case FailureClass::provider_internal:
        case FailureClass::internal: break;
    }
    // The failure's safe_message reaches the client word for word here, so a malformed_response
    // text is replaced only if the failure went through sanitize_malformed_response_failure first.
    return build_public_error(502, "all_routes_failed", f.safe_message, "api_error");
}

// ---------------------------------------------------------------------------------------------

Failure build_failure(FailureClass failure_class, std::string safe_message) {
    Failure f;
    f.failure_class = failure_class;
    f.safe_message = std::move(safe_message);
    return f;
}

Failure build_malformed_response_failure(std::string message) {
    Failure f = build_failure(FailureClass::malformed_response, std::move(message));
    // Only failover is switched on; unlike an empty completion, the failure is not marked
    // retryable on the same deployment.
    f.failover_eligible = true;
    return f;
}

Failure build_empty_completion_failure() {
    Failure f = build_failure(FailureClass::empty_completion,
                              "the model ended its turn without producing any output; adjust the request (for "
                              "example, end the conversation on a user turn or ask for a text answer) and resend");
    f.retryable_same_deployment = true;
    f.failover_eligible = true;
    return f;
}

Failure build_refusal_failure(RefusalReason reason) {
    std::string message = "provider refused the request";
    // The reason is given both in the text and as a member. For cbrn the message reads "provider
    // refused the request: biological/chemical safety policy"; for unspecified it ends before the
    // colon.
    if (reason != RefusalReason::unspecified) {
        message += ": ";
        message += refusal_reason_text(reason);
    }
    Failure f = build_failure(FailureClass::refusal, std::move(message));
    f.refusal_reason = reason;
    return f;
}

Failure attach_rate_limit_info(Failure failure, std::optional<json::Object> rate_limit_headers,
                               std::optional<std::uint32_t> retry) {
    // The assignment is unconditional, so passing no headers clears any the failure already had.
    failure.rate_limit_headers = std::move(rate_limit_headers);
    // A delay the failure already carries wins over retry, and for other classes retry is ignored.
    if (failure.failure_class == FailureClass::throttled && !failure.retry_after_seconds) {
        failure.retry_after_seconds = retry;
    }
    return failure;
}

Failure sanitize_malformed_response_failure(Failure failure) {
    // The second test makes a repeated call harmless: an already sanitized failure comes back
    // unchanged, so its provider_detail is not overwritten with the canonical sentence and no
    // second diagnostic line is written.
    if (failure.failure_class != FailureClass::malformed_response ||
        failure.safe_message == kMalformedResponseMessage) {
        return failure;
    }
    json::Object fields;
    // The original message is recorded here, before it is moved out of the failure below.
    fields.insert_new("reason", json::Value(failure.safe_message));
    diagnostics::emit_event("malformed_response_boundary", fields);

    // Starts from a fresh failure, so whatever is not copied below is dropped, such as rate-limit
    // headers or an earlier provider_detail. A member that must survive sanitizing has to be added
    // to this list.
    Failure out = build_failure(FailureClass::malformed_response, std::string(kMalformedResponseMessage));
    out.retryable_same_deployment = failure.retryable_same_deployment;
    out.failover_eligible = failure.failover_eligible;
    // The move comes after the last read of safe_message. map_failure_to_public_error uses
    // provider_detail only for invalid_request, so the original text stays out of the client's
    // answer for this class.
    out.provider_detail = std::move(failure.safe_message);
    out.encrypted_content_unverified = failure.encrypted_content_unverified;
    return out;
}

std::optional<Failure> build_unterminated_stream_failure(bool terminal_seen) {
    if (terminal_seen) return std::nullopt;
    // Built with build_failure and not build_malformed_response_failure, so the result is not
    // marked eligible for failover.
    return build_failure(FailureClass::malformed_response, "provider stream ended without a terminal event");
}

// ---------------------------------------------------------------------------------------------

PublicError build_request_too_large_error() {
    return build_public_error(413, "request_too_large",
                              "Request body exceeds the gateway limit. Reduce the request size and resend.",
                              "invalid_request_error");
}

PublicError build_request_timeout_error() {
    return build_public_error(408, "request_timeout", "The request body did not arrive before the request deadline.",
                              "invalid_request_error");
}

PublicError build_gateway_draining_error() {
    // The message sends the client to the Retry-After header, so the delay has to be set together
    // with it.
    return with_retry(build_public_error(503, "gateway_draining",
                                         "The gateway is draining and is not accepting new requests. Retry after the "
                                         "delay in the Retry-After header.",
                                         "api_error"),
                      10);
}

PublicError build_idempotency_body_conflict_error() {
    return with_param(
        build_public_error(409, "idempotency_conflict",
                           "The caller operation was reused with a different request body.", "invalid_request_error"),
        "Idempotency-Key");
}

PublicError build_replay_window_full_error() {
    return build_public_error(429, "gateway_overloaded", "The bounded in-process replay window is full.", "api_error");
}

PublicError build_keyed_operation_conflict_error() {
    // Status, code and param equal those of build_idempotency_body_conflict_error; only the
    // message tells a client the two cases apart.
    return with_param(
        build_public_error(409, "idempotency_conflict", "The keyed operation no longer belongs to this request.",
                           "invalid_request_error"),
        "Idempotency-Key");
}

PublicError build_replay_unavailable_error() {
    return with_param(
        build_public_error(409, "idempotency_replay_unavailable",
                           "The original keyed request ended before publishing a replayable result.", "api_error"),
        "Idempotency-Key");
}

PublicError build_replay_result_too_large_error() {
    // Shares its code with build_replay_unavailable_error but has status 500 and no param, so code
    // that must tell the two apart cannot go by the code alone.
    return build_public_error(500, "idempotency_replay_unavailable",
                              "The completed response exceeds the bounded replay cache.", "api_error");
}

}  // namespace cvn
