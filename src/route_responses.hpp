// The POST /v1/responses handler: authentication, the keyed replay path, admission, the
// waterfall, and its outcome answered as a live Responses event stream (its own task), a
// buffered response object, or an error.
//
// The seam for WebSocket sessions: a "response.create" frame is served by calling
// handle_responses with an internal request (method POST, target "/v1/responses", the session's
// saved upgrade headers, a body stream holding the frame's JSON text, the upgrade's peer). The
// handler reads nothing but the headers, the body and the peer, so the frame is served exactly
// like an HTTP request. Its Response is the whole answer: a 2xx with Content-Type
// "text/event-stream..." whose `stream` producer writes one Responses event frame per
// ResponseWriter::write (a buffered stream writes its whole text in one write), or any other
// status with a JSON error body. The session passes its own ResponseWriter as the sink;
// returning false from write tells the stream task that nobody reads any more.
//
// Owns: per request, the working set of one handler call (reservation, admission, guard,
// permit) until it hands them to the answer that ends the request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server.hpp"
#include "server/routes.hpp"

namespace cvn::route_responses {

boost::asio::awaitable<server::Response> handle_responses(server::GatewayState state, server::Request& request,
                                                          server::PathParams params);

}  // namespace cvn::route_responses
