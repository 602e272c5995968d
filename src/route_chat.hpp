// The POST /v1/chat/completions handler: authentication, the keyed replay path, admission, the
// waterfall and the delivery of its outcome as one body; and the sealing of hidden reasoning
// that the chat and messages answers share.
//
// Owns: per request, the working set of one handler call (reservation, admission, guard,
// permit) until it hands them to the answer that ends the request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "control_plane.hpp"
#include "encode.hpp"
#include "events.hpp"
#include "records/admission.hpp"
#include "records/failure.hpp"
#include "server.hpp"
#include "server/routes.hpp"
#include "waterfall/request.hpp"

namespace cvn::route_chat {

inline constexpr std::string_view kSealMethod = control_plane_method("seal_reasoning_content");

// Absent: nothing was sealed.
using SealOutcome = std::expected<std::optional<std::string>, records::Failure>;

// One seal_reasoning_content call; no call without an input.
[[nodiscard]] boost::asio::awaitable<SealOutcome> call_seal_reasoning_content(
    ControlPlane& control_plane, std::string_view request_id, std::uint64_t route_depth,
    const std::optional<encode::ReasoningSealRequest>& input);

// Seals a finished turn that completed and holds reasoning content.
[[nodiscard]] boost::asio::awaitable<SealOutcome> seal_reasoning_continuation(
    ControlPlane& control_plane, std::string_view request_id, std::span<const events::ProviderEvent> events,
    std::uint64_t route_depth);

// False when a rung forces logprobs where the gateway cannot deliver them as the client asked.
[[nodiscard]] bool route_lacks_forced_logprobs(const records::Admission& admission) noexcept;

// Refusal text followed by a refusal failure reads as a completed turn: the last event becomes
// a plain completion and the failure is returned.
[[nodiscard]] std::optional<records::Failure> rewrite_refusal_terminal(std::vector<events::ProviderEvent>& events);

boost::asio::awaitable<server::Response> handle_chat_completions(server::GatewayState state, server::Request& request,
                                                                 server::PathParams params);

}  // namespace cvn::route_chat
