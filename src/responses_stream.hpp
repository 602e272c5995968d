// The task that serves the body of one live streamed Responses request: provider events in,
// numbered Responses events out through the body channel; at the terminal, sealing, `remember`,
// settlement and the keyed replay entry, and only then the terminal frames. A failure before the
// terminal ends with the encoder's "response.failed" frames.
//
// Owns: per task, everything moved into ResponsesStreamTask, until the task ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <utility>

#include "boxed.hpp"
#include "records/responses_options.hpp"
#include "replay.hpp"
#include "server/gateway_headers.hpp"
#include "stream_task.hpp"

namespace cvn::responses_stream {

struct ResponsesStreamTask : stream_task::StreamTask {
    // Raises `counter` through the shared core; see StreamTask.
    explicit ResponsesStreamTask(settlement::InFlightCounter counter) : StreamTask(std::move(counter)) {}
    ResponsesStreamTask(ResponsesStreamTask&&) noexcept = default;
    ResponsesStreamTask& operator=(ResponsesStreamTask&&) = delete;

    server::HeaderPairs response_headers;  // model_route::stream_task_headers
    Boxed<replay::ReplayReservation> reservation;  // keyed requests only
    records::ResponsesEnvelope envelope;  // built for the serving rung
    std::int64_t created_at = 0;
};

// The task body; spawned, never awaited.
boost::asio::awaitable<void> run_responses_stream(ResponsesStreamTask task);

}  // namespace cvn::responses_stream
