// Owns the field table of StartResponse and the decision rule the attempt loops share.
#include "records/attempt_reply.hpp"

#include <utility>

namespace cvn::records {

namespace {

using S = StartResponse;
using P = Presence;

// Reads a start_attempt reply through one field table and sorts it into one of four decisions. The
// text reader passes its input to the record reader, and decide_attempt takes the result, error
// included. Its checks run in a fixed order: unreadable reply, exhaustion, missing members, then
// depth against the route length, so a reserved attempt always has a depth inside the route.
constexpr auto kStartResponse = record<S>(
    "struct StartResponse", field<&S::attempt_id>("attempt_id", P::optional_defaulted_none),
    field<&S::route_depth, read_optional_u64>("route_depth", P::optional_defaulted_none),
    field<&S::exhausted>("exhausted", P::defaulted), field<&S::failure>("failure", P::optional_defaulted_none),
    field<&S::known_unbilled>("known_unbilled", P::defaulted));

}  // namespace

Result<StartResponse> read_start_response(Input in) { return read_record(in, kStartResponse); }

Result<StartResponse> read_start_response(std::string_view text) {
    return read_text(text, [](Input in) { return read_start_response(in); });
}

Failure internal_failure(std::string_view safe_message) {
    Failure f;
    f.failure_class = FailureClass::internal;
    f.safe_message = std::string(safe_message);
    return f;
}

AttemptDecision decide_attempt(Result<StartResponse> reply, std::size_t route_length,
                               const std::optional<Failure>& previous, std::string_view contract_message) {
    if (!reply) return AttemptBrokenContract{internal_failure(contract_message)};
    StartResponse& r = *reply;
    // Tested before the members below, so an exhausted reply needs neither attempt_id nor
    // route_depth.
    if (r.exhausted) {
        Failure f;
        if (r.failure) {
            f = std::move(*r.failure);
        } else if (previous) {
            // Copied, since the caller keeps its previous failure; the reply's own failure is
            // moved because this function owns the reply.
            f = *previous;
        } else {
            f.failure_class = FailureClass::provider_internal;
            f.safe_message = std::string(kAllDeploymentsUnavailable);
        }
        return AttemptExhausted{std::move(f), r.known_unbilled};
    }
    if (!r.attempt_id || !r.route_depth) return AttemptBrokenContract{internal_failure(contract_message)};
    // With three rungs, depth 2 is reserved and depth 3 is past the route; with an empty route
    // every depth is past it.
    if (*r.route_depth >= route_length)
        return AttemptPastRoute{std::move(*r.attempt_id), internal_failure(contract_message)};
    // The cast cannot lose bits, because the depth is already known to be below a size_t.
    return AttemptReserved{std::move(*r.attempt_id), static_cast<std::size_t>(*r.route_depth)};
}

}  // namespace cvn::records
