// The live chat stream task. See chat_stream.hpp.
#include "chat_stream.hpp"

#include <utility>
#include <vector>

#include "encode.hpp"
#include "encode/chat.hpp"
#include "relay.hpp"
#include "respond.hpp"

namespace cvn::chat_stream {

namespace asio = boost::asio;
using events::ProviderEvent;
using records::Failure;

namespace {

// Chat chunks; a keyed stream keeps a copy of what it delivered for its replay entry, and its
// last frames are published there before they are sent.
class ChatStreamRun final : public stream_task::StreamRun {
public:
    // The run keeps references into the task, so the task must outlive it. The base is told
    // whether the stream is keyed by whether a reservation is present, and task.attempt is
    // dereferenced here, so it must be set before the run is built.
    explicit ChatStreamRun(ChatStreamTask& task)
        : StreamRun(task, task.reservation.has_value()), chat_(task),
          encoder_(encode::make_chat_encoder(task.admission, task.created,
                                             encode::reasoning_view(task.admission, task.attempt->route_depth))) {}

private:
    stream_task::Status start_frames(encode::FrameList& out) override {
        return encode::start_chat_stream(encoder_, out);
    }
    stream_task::Status encode_frames(const ProviderEvent& event, encode::FrameList& out) override {
        return encode::encode_chat_event(encoder_, event, out);
    }

    // Runs for a keyed stream only. Once the capture is no longer complete there is no full copy
    // left to gain by reading on, so the flag that keeps relaying after a disconnect is cleared.
    void keep_copy(std::string_view frame) override {
        if (!chat_.reservation) return;
        capture_.append(frame);
        if (!capture_.complete()) state_.keep_relaying_after_disconnect = false;
    }

    // The failure frames are encoded first but published only after settlement is accepted; if it
    // is refused, the stream ends without them.
    asio::awaitable<void> end_failed(Failure sanitized) override {
        encode::FrameList frames;
        encode::encode_chat_stream_failure(encoder_, sanitized, frames);
        const bool accepted =
            co_await settlement::settle_request(task_.guard, settlement::SettleOutcome::failed, sanitized, usage_,
                                                tool_names_, settlement::Finality::final);
        if (!accepted) {
            log_end("settlement_unavailable");
            co_return;
        }
        co_await publish(frames.to_strings());
    }

    asio::awaitable<void> publish(std::vector<std::string> frames) {
        co_await delivery::publish_sse_replay(std::move(frames), task_.deadline, state_.sender,
                                              std::move(chat_.reservation), capture_, chat_.response_headers);
        // The reservation has been handed over, so it is emptied explicitly; later tests of it
        // then see an unkeyed stream.
        chat_.reservation.reset();
    }

    // Needs a non-empty handed list, since handed.back() is encoded as the terminal event. Each
    // step gates the next: earlier events, sealing for a completion, settlement, then the last
    // frames.
    asio::awaitable<void> finish(ProviderEvent event, std::vector<ProviderEvent> handed) override {
        relay::close_provider_stream(relay_);
        encode::FrameList frames;
        const bool encoded = co_await encode_before_terminal(handed, frames);
        if (!encoded) co_return;
        if (event.is_completion()) {
            const bool sealed = co_await seal_completion(encoder_.seal, encoder_.reasoning_carrier);
            if (!sealed) co_return;
        }
        const bool accepted = co_await delivery::settle_stream_terminal(task_.guard, usage_, tool_names_, event, false);
        if (!accepted) {
            log_end("settlement_unavailable");
            co_return;
        }
        // Settlement already stands here, so an encoding failure ends the run without publishing.
        if (!encode::encode_chat_event(encoder_, handed.back(), frames)) {
            log_end("terminal_encoding_failed");
            co_return;
        }
        co_await publish(frames.to_strings());
    }

    ChatStreamTask& chat_;
    encode::ChatEncoder encoder_;
    delivery::ReplayCapture capture_;
};

}  // namespace

asio::awaitable<void> run_chat_stream(ChatStreamTask task) {
    {
        // The inner block destroys the run, and with it its references into the task, before the
        // task's members are released.
        ChatStreamRun run(task);
        co_await run.run();
    }
    // Release order: relay, reservation, guard (settles if still armed), permit; the count comes
    // down with the task.
    task.attempt.reset();
    task.reservation.reset();
    stream_task::release(task);
}

}  // namespace cvn::chat_stream
