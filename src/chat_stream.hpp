// The task that serves the body of one live streamed chat completion: provider events in,
// chunk frames out through the body channel, then sealing, settlement and the replay entry.
//
// Owns: per task, everything moved into ChatStreamTask, until the task ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <utility>

#include "boxed.hpp"
#include "replay.hpp"
#include "server/gateway_headers.hpp"
#include "stream_task.hpp"

namespace cvn::chat_stream {

struct ChatStreamTask : stream_task::StreamTask {
    // Raises `counter` through the shared core; see StreamTask.
    explicit ChatStreamTask(settlement::InFlightCounter counter) : StreamTask(std::move(counter)) {}
    ChatStreamTask(ChatStreamTask&&) noexcept = default;
    ChatStreamTask& operator=(ChatStreamTask&&) = delete;

    server::HeaderPairs response_headers;  // model_route::stream_task_headers
    Boxed<replay::ReplayReservation> reservation;  // keyed requests only
    std::int64_t created = 0;
};

// The task body; spawned, never awaited.
boost::asio::awaitable<void> run_chat_stream(ChatStreamTask task);

}  // namespace cvn::chat_stream
