// The task that serves the body of one live streamed chat completion: provider events in,
// chunk frames out through the body channel, then sealing, settlement and the replay entry.
//
// Owns: per task, everything moved into ChatStreamTask, until the task ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/fifo_semaphore.hpp"
#include "records/admission.hpp"
#include "replay.hpp"
#include "server/gateway_headers.hpp"
#include "settlement.hpp"
#include "stream_delivery.hpp"
#include "waterfall/attempt.hpp"

namespace cvn::chat_stream {

// Lowers the in-flight count once, when destroyed; a moved-from one lowers nothing.
class InFlightRelease {
public:
    explicit InFlightRelease(settlement::InFlightCounter counter) noexcept : counter_(std::move(counter)) {}
    InFlightRelease(InFlightRelease&& other) noexcept = default;
    InFlightRelease& operator=(InFlightRelease&&) = delete;
    ~InFlightRelease() {
        if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    settlement::InFlightCounter counter_;
};

struct ChatStreamTask {
    // Raises `in_flight`, so shutdown waits for the task whether it runs, fails or is dropped
    // unrun; the count comes down when the task is gone.
    explicit ChatStreamTask(settlement::InFlightCounter counter);
    ChatStreamTask(ChatStreamTask&&) noexcept = default;
    ChatStreamTask& operator=(ChatStreamTask&&) = delete;

    // First, so that it is destroyed after everything else the task owns.
    InFlightRelease in_flight;
    // Shared with the relay poll, which may outlive one wait of the task.
    std::shared_ptr<waterfall::StartedAttempt> attempt;
    records::Admission admission;
    settlement::RequestGuard guard;
    server::HeaderPairs response_headers;  // sorted by name, then value
    std::optional<replay::ReplayReservation> reservation;
    std::chrono::steady_clock::time_point deadline{};
    std::chrono::nanoseconds rung_timeout{};
    async::Permit permit;
    delivery::BodySender sender;
    std::int64_t created = 0;
};

// The task body; spawned, never awaited.
boost::asio::awaitable<void> run_chat_stream(ChatStreamTask task);

}  // namespace cvn::chat_stream
