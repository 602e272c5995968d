// The response tee: a model route's response, as its bytes go to the client, copied into the
// pending capture of its request id and handed over when the body ends.
#pragma once

#include <memory>

#include "capture/collector.hpp"
#include "server.hpp"

namespace cvn::capture {

// Without a collector, or without a pending capture for the request id, the response passes
// through unchanged. A capture's response is claimed once.
[[nodiscard]] server::Response tee_response_to_capture(const std::shared_ptr<CollectorCore>& collector,
                                                       std::string_view request_id, server::Response response);

}  // namespace cvn::capture
