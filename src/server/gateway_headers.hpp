// The gateway's own response headers on a model-route answer: which request, alias and
// deployment served, and the warnings that a client should see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/admission.hpp"

namespace cvn::server {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ServingOutcome {
    std::uint64_t route_depth = 0;  // index into the admission's route of the rung that served
    bool replay_repair = false;     // encrypted reasoning was stripped from the request
    bool empty_completion = false;  // the answered completion is empty
};

// Values are copied unchecked; the response builders decide what an unusable value does.
HeaderPairs build_gateway_response_headers(const records::Admission& admission,
                                           const std::optional<std::string>& client_request_id,
                                           const ServingOutcome& outcome);

}  // namespace cvn::server
