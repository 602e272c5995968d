// Public errors: the PublicError every client-facing failure becomes, its HTTP error body, its
// public_error_json text form (written by the data plane, read back from control-plane
// exceptions), the one mapping from a Failure to the error a client sees, the Failure
// constructors shared by the upstream client, the normalizer, the waterfall and the stream
// tasks, and the catalogue of fixed errors of the request lifecycle. Pure functions; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/enums.hpp"
#include "records/failure.hpp"
#include "records/reading.hpp"

namespace cvn {

struct PublicError {
    std::uint16_t status_code = 0;
    std::string code;
    std::string message;
    std::string error_type;
    std::optional<std::string> param;
    std::optional<std::uint32_t> retry_after_seconds;  // becomes a Retry-After header
    // Only ever set by the control plane, through public_error_json.
    bool known_unbilled = false;
    std::optional<records::RefusalReason> refusal_reason;

    friend bool operator==(const PublicError&, const PublicError&) = default;
};

// A PublicError with these four members and every other member at its default.
[[nodiscard]] PublicError build_public_error(std::uint16_t status, std::string_view code, std::string_view message,
                                             std::string_view error_type);
// 500 "internal_error" / "api_error": what a client sees for any contract failure inside.
[[nodiscard]] PublicError build_internal_public_error();

// {"error":{"message","type","param" (null when absent),"code"[,"refusal_reason"]}}
[[nodiscard]] json::Value build_error_body(const PublicError& error);

// ---------------------------------------------------------------------------------------------
// public_error_json

// Compact text: status_code, code, message, error_type, param (or null), retry_after_seconds
// (or null), then known_unbilled only when true and refusal_reason only when set.
[[nodiscard]] std::string write_public_error_json(const PublicError& error);
void write_public_error_json(const PublicError& error, std::string& out);

// Reads the text a control-plane exception carries: one object (or an array in member order,
// the first three required), only whitespace around it. status_code, code and message are
// required; error_type defaults to "invalid_request_error"; other keys are ignored; a key given
// twice fails. The bridge answers the internal error for any failure.
[[nodiscard]] json::Result<PublicError> read_public_error_json(std::string_view text);
// The same record at a reader's position (for readers that embed it).
[[nodiscard]] records::Result<PublicError> read_public_error(records::Input in);

// ---------------------------------------------------------------------------------------------
// Failure to public error

// The one table from a failure to what the client sees; never sets known_unbilled.
[[nodiscard]] PublicError map_failure_to_public_error(const records::Failure& failure);

// ---------------------------------------------------------------------------------------------
// Failure constructors

// A failure of this class and message, every other member absent or false.
[[nodiscard]] records::Failure build_failure(records::FailureClass failure_class, std::string safe_message);
// malformed_response with this message, eligible for failover: a provider reply that breaks the
// route's contract.
[[nodiscard]] records::Failure build_malformed_response_failure(std::string message);
// empty_completion, retryable on the same deployment and eligible for failover.
[[nodiscard]] records::Failure build_empty_completion_failure();
// refusal carrying the reason; the message names the reason's policy.
[[nodiscard]] records::Failure build_refusal_failure(records::RefusalReason reason);
// Replaces the rate-limit headers; a throttled failure without its own retry delay takes `retry`.
[[nodiscard]] records::Failure attach_rate_limit_info(records::Failure failure,
                                                      std::optional<json::Object> rate_limit_headers,
                                                      std::optional<std::uint32_t> retry);
// A malformed_response failure keeps only its class and hints; its message becomes the canonical
// sentence and the incoming message moves to provider_detail (one diagnostic line written).
[[nodiscard]] records::Failure sanitize_malformed_response_failure(records::Failure failure);
// None when a terminal event was seen; else malformed_response "provider stream ended without a
// terminal event".
[[nodiscard]] std::optional<records::Failure> build_unterminated_stream_failure(bool terminal_seen);

inline constexpr std::string_view kMalformedResponseMessage =
    "provider returned a malformed response; retry the request";

// ---------------------------------------------------------------------------------------------
// Fixed public errors of the request lifecycle

// 413 "request_too_large": a body over the gateway limit.
[[nodiscard]] PublicError build_request_too_large_error();
// 408 "request_timeout": the body stalled or was not whole by its deadline.
[[nodiscard]] PublicError build_request_timeout_error();
// 503 "gateway_draining", Retry-After 10: the admission semaphore is closed.
[[nodiscard]] PublicError build_gateway_draining_error();
// 409 "idempotency_conflict", param "Idempotency-Key": the caller operation came back with
// another body.
[[nodiscard]] PublicError build_idempotency_body_conflict_error();
// 429 "gateway_overloaded": the replay window has no room.
[[nodiscard]] PublicError build_replay_window_full_error();
// 409 "idempotency_conflict", param "Idempotency-Key": the keyed operation moved on.
[[nodiscard]] PublicError build_keyed_operation_conflict_error();
// 409 "idempotency_replay_unavailable", param "Idempotency-Key": the original ended unpublished.
[[nodiscard]] PublicError build_replay_unavailable_error();
// 500 "idempotency_replay_unavailable": the finished response is too large to keep.
[[nodiscard]] PublicError build_replay_result_too_large_error();

}  // namespace cvn
