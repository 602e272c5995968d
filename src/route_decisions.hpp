// The two decision routes: POST /v1/decisions (the OpenAI-shaped wire, admitted by
// admit_openai_decisions) and POST /v1/halvorn (the native wire, admitted by admit_decisions).
// One handler serves both: the body under the request deadline, the key, the admission, which
// must name the route's wire, the guard, an execution permit, the decision exchange, settlement
// and one JSON answer with the gateway's headers. The client's body goes to the control plane
// unparsed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "control_plane.hpp"
#include "server.hpp"
#include "server/gateway.hpp"
#include "server/routes.hpp"

namespace cvn::route_decisions {

inline constexpr std::string_view kAdmitDecisionsMethod = control_plane_method("admit_decisions");
inline constexpr std::string_view kAdmitOpenaiDecisionsMethod = control_plane_method("admit_openai_decisions");

[[nodiscard]] boost::asio::awaitable<server::Response> handle_decisions(server::GatewayState state,
                                                                        server::Request& request,
                                                                        server::PathParams params);
[[nodiscard]] boost::asio::awaitable<server::Response> handle_halvorn(server::GatewayState state,
                                                                      server::Request& request,
                                                                      server::PathParams params);

}  // namespace cvn::route_decisions
