// The task that serves the body of one live streamed Messages request: provider events in,
// Messages events out through the body channel, then sealing, the empty-turn rule, settlement
// and the closing events; a failure before settlement ends with the "error" event.
//
// Owns: per task, everything moved into its StreamTask, until the task ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "encode_messages.hpp"
#include "records/failure.hpp"
#include "stream_delivery.hpp"
#include "stream_task.hpp"

namespace cvn::messages_stream {

// The task body; spawned, never awaited.
boost::asio::awaitable<void> run_messages_stream(stream_task::StreamTask task);

// The client's "error" event for a failure, unless the encoder has already ended the stream;
// sent frame by frame before the deadline until one is not taken.
boost::asio::awaitable<void> deliver_messages_failure(async::Deadline deadline, const delivery::BodySender& sender,
                                                      encode_messages::MessagesEncoder& encoder,
                                                      records::Failure failure);

}  // namespace cvn::messages_stream
