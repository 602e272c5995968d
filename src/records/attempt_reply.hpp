// The reply of start_attempt (`StartResponse`), its JSON text reader, and the one decision that
// every attempt loop takes from it: exhausted, a reserved rung, or a broken contract. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/reader.hpp"
#include "records/failure.hpp"
#include "records/reading.hpp"

namespace cvn::records {

struct StartResponse {
    std::optional<std::string> attempt_id;
    std::optional<std::uint64_t> route_depth;  // index into the admission's route
    bool exhausted = false;
    std::optional<Failure> failure;  // used only when exhausted
    bool known_unbilled = false;     // used only when exhausted
    friend bool operator==(const StartResponse&, const StartResponse&) = default;
};

// The whole reply text (JSON text form; errors carry positions).
[[nodiscard]] Result<StartResponse> read_start_response(std::string_view text);
// The record at an input of any form ("struct StartResponse").
[[nodiscard]] Result<StartResponse> read_start_response(Input in);

inline constexpr std::string_view kAttemptContractFailed = "gateway attempt wire contract failed";
inline constexpr std::string_view kDecisionContractFailed = "gateway decision wire contract failed";
inline constexpr std::string_view kAllDeploymentsUnavailable = "all exact-model deployments are unavailable";

// A failure of class internal with the given safe message, every other member at its default.
[[nodiscard]] Failure internal_failure(std::string_view safe_message);

// What the caller does next.
//
// The ladder ended: disarm the request guard without settle or abandon and end the request
// with `failure` (the reply's, else the previous attempt's, else provider_internal "all
// exact-model deployments are unavailable"); the public error carries `known_unbilled`.
struct AttemptExhausted {
    Failure failure;
    bool known_unbilled = false;
};
// Run the attempt on route[route_depth], recording attempt_id on the request guard.
struct AttemptReserved {
    std::string attempt_id;
    std::size_t route_depth = 0;
};
// The reply was unreadable or lacked attempt_id or route_depth: nothing is recorded; abandon
// the request with `failure` and answer the internal error (HTTP 500).
struct AttemptBrokenContract {
    Failure failure;
};
// route_depth lies past the end of the route: record attempt_id, then settle the request as
// failed with `failure` and answer the internal error (HTTP 500).
struct AttemptPastRoute {
    std::string attempt_id;
    Failure failure;
};

using AttemptDecision = std::variant<AttemptExhausted, AttemptReserved, AttemptBrokenContract, AttemptPastRoute>;

// reply: read_start_response(text), the result of reading the reply (a reading error is a broken contract; its text is
// dropped). route_length: rungs in the admitted route. previous: the failure of the caller's
// previous attempt, if any. contract_message: the safe message of the internal failure
// (kDecisionContractFailed for the decisions loop).
[[nodiscard]] AttemptDecision decide_attempt(Result<StartResponse> reply, std::size_t route_length,
                                             const std::optional<Failure>& previous,
                                             std::string_view contract_message = kAttemptContractFailed);

}  // namespace cvn::records
