// The row a settled capture becomes in the local capture store: the policy of its scope, the
// experience identifier, the projected response's id and the payload JSON written within the
// row's byte limit. Pure: reads no clock and leaves the capture unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "capture/collector.hpp"
#include "records/capture_config.hpp"

namespace cvn::capture {

struct LocalCaptureRow {
    records::Policy policy;
    std::string payload;
    std::string experience_id;
    std::string response_id;
    std::uint64_t captured_at = 0;
};

// Nothing to store: the capture holds no completed response (a success for the writer).
struct NothingToStore {};
// No row can be made (no policy, no string id, over the limit): the writer counts a failure.
struct NoRow {};

using LocalPayload = std::variant<LocalCaptureRow, NothingToStore, NoRow>;

// policies: the enabled ones in binding order; the first of the capture's scope applies.
[[nodiscard]] LocalPayload write_local_capture_payload(std::span<const records::Policy> policies,
                                                       const PendingCapture& capture,
                                                       std::uint64_t maximum_record_bytes);

// "experience-" + the SHA-256 hex of the compact array [identity, application, request, protocol].
[[nodiscard]] std::string local_experience_id(const PendingCapture& capture);

// Whole seconds, truncated; negative or NaN give 0, beyond the range the largest value.
[[nodiscard]] std::uint64_t whole_capture_seconds(double seconds) noexcept;

}  // namespace cvn::capture
