// The task that serves the body of one live streamed chat completion: provider events in,
// chunk frames out through the body channel, then sealing, settlement and the replay entry.
//
// Owns: per task, everything moved into ChatStreamTask, until the task ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/fifo_semaphore.hpp"
#include "records/admission.hpp"
#include "replay.hpp"
#include "server/gateway_headers.hpp"
#include "settlement.hpp"
#include "stream_delivery.hpp"
#include "waterfall/attempt.hpp"

namespace cvn::chat_stream {

struct ChatStreamTask {
    std::shared_ptr<waterfall::StartedAttempt> attempt;
    records::Admission admission;
    settlement::RequestGuard guard;
    server::HeaderPairs response_headers;  // sorted by name, then value
    std::optional<replay::ReplayReservation> reservation;
    std::chrono::steady_clock::time_point deadline{};
    std::chrono::nanoseconds rung_timeout{};
    // Raised by the handler for this task; lowered when the task ends.
    settlement::InFlightCounter in_flight;
    async::Permit permit;
    delivery::BodySender sender;
    std::int64_t created = 0;
};

// The task body; spawned, never awaited.
boost::asio::awaitable<void> run_chat_stream(ChatStreamTask task);

}  // namespace cvn::chat_stream
