// The shared state a route handler runs on in a unit test: a scripted control plane, an upstream
// client, four execution permits and the usual deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "async/fifo_semaphore.hpp"
#include "control_plane.hpp"
#include "server/gateway.hpp"

namespace cvn::test_support {

inline server::GatewayState route_state(std::shared_ptr<upstream::UpstreamClient> client,
                                        std::shared_ptr<ControlPlane> plane) {
    using namespace std::chrono_literals;
    server::GatewayState state;
    state.upstream = std::move(client);
    state.control_plane = std::move(plane);
    state.admission = std::make_shared<async::FifoSemaphore>(4);
    state.in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    state.request_timeout = 60s;
    state.time_to_first_byte = 15s;
    state.time_to_first_token = 60s;
    return state;
}

}  // namespace cvn::test_support
