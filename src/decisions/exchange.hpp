// The decision routes' attempts on the direct ladder: each granted rung must speak the
// admission's wire, its prepared request goes upstream marked as a decision request, the whole
// reply is read and judged, its usage metered on the guard before the answers are checked, and
// only a reply that passes every check becomes the public reply.
//
// Owns: the reply of the attempt that passed, until it is handed to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "direct/json_reply.hpp"
#include "direct/ladder.hpp"
#include "records/route_admissions.hpp"
#include "respond.hpp"

namespace cvn::decisions {

// The public reply, its usage and the rung that answered; or the error the client sees, the
// request having been settled, abandoned or disarmed as the ladder does. On success the guard
// stays armed with the answering attempt, for the handler to settle.
[[nodiscard]] boost::asio::awaitable<std::expected<direct::DirectDispatchResult, PublicError>> dispatch_decisions(
    const direct::DirectDispatch& dispatch, const records::DecisionsAdmission& admission);

// The failure of a decision attempt as the ladder judges it: reworded for a customer's own
// account; without a provider's rejection of the decision request neither retried on the rung
// nor failed over (unless a later rung names its class); a rejection is not retried on a rung
// whose attempts are spent.
[[nodiscard]] records::Failure adjust_decision_failure(records::Failure failure, const records::DeploymentWire& rung,
                                                       std::uint32_t rung_attempts, std::uint32_t rung_budget);

}  // namespace cvn::decisions
