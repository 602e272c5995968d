// The live Messages stream task. See messages_stream.hpp.
#include "messages_stream.hpp"

#include <optional>
#include <utility>

#include "encode/chat.hpp"
#include "relay.hpp"
#include "respond.hpp"

namespace cvn::messages_stream {

namespace asio = boost::asio;
using events::ProviderEvent;
using records::Failure;

namespace {

class MessagesStreamRun final : public stream_task::StreamRun {
public:
    // No replay window on this route: a departed client always stops the stream.
    explicit MessagesStreamRun(stream_task::StreamTask& task)
        : StreamRun(task, false),
          encoder_(task.admission.request_id, task.admission.alias, task.admission.ignored_parameters) {
        encode_messages::append_hosted_tool_blocks_to_messages(encoder_, task.admission);
        const auto view = encode::reasoning_view(task.admission, task.attempt->route_depth);
        encoder_.reasoning_output_exposed = view.exposed;
        encoder_.reasoning_visible = view.visible;
        encoder_.input_token_estimate = task.admission.input_token_estimate;
    }

private:
    stream_task::Status start_frames(encode::FrameList& out) override {
        if (usage_) encoder_.set_usage(*usage_);
        return encoder_.start(out);
    }
    stream_task::Status encode_frames(const ProviderEvent& event, encode::FrameList& out) override {
        return encoder_.encode(event, out);
    }

    // Every final failed settlement the task makes itself.
    asio::awaitable<bool> settle_failed(Failure failure) {
        co_return co_await settlement::settle_request(task_.guard, settlement::SettleOutcome::failed,
                                                      std::move(failure), usage_, tool_names_,
                                                      settlement::Finality::final);
    }

    // The error event goes out whatever the control plane answered.
    asio::awaitable<void> end_failed(Failure sanitized) override {
        (void)co_await settle_failed(sanitized);
        co_await deliver_messages_failure(task_.deadline, state_.sender, encoder_, std::move(sanitized));
    }

    // A completion that showed no content block of the provider's although the model reported
    // output (or nothing at all): the client sees the message end as usual, settlement the failure.
    [[nodiscard]] bool empty_turn(const ProviderEvent& terminal) const {
        if (encoder_.block_count() > encoder_.start_block_count()) return false;
        if (terminal.kind() != events::EventKind::completed) return false;
        if (!usage_) return true;
        return usage_->output_tokens.value_or(0) > 0 || usage_->reasoning_tokens.value_or(0) > 0;
    }

    asio::awaitable<void> finish(ProviderEvent event, std::vector<ProviderEvent> handed) override {
        relay::close_provider_stream(relay_);
        encode::FrameList frames;
        const bool encoded = co_await encode_before_terminal(handed, frames);
        if (!encoded) co_return;
        bool empty = false;
        if (event.is_completion()) {
            const bool sealed = co_await seal_completion(encoder_.seal(), encoder_.reasoning_carrier);
            if (!sealed) co_return;
            empty = empty_turn(event);
        }
        bool accepted = false;
        if (empty) {
            accepted = co_await settle_failed(build_empty_completion_failure());
        } else {
            accepted = co_await delivery::settle_stream_terminal(task_.guard, usage_, tool_names_, event, false);
        }
        if (!accepted) {
            log_end("settlement_unavailable");
            co_return;
        }
        if (!encoder_.encode(handed.back(), frames)) {
            log_end("terminal_encoding_failed");
            co_return;
        }
        // A frame not taken now ends the task; the settled guard sends nothing more.
        (void)co_await deliver_all(frames);
    }

    encode_messages::MessagesEncoder encoder_;
};

}  // namespace

asio::awaitable<void> deliver_messages_failure(async::Deadline deadline, const delivery::BodySender& sender,
                                               encode_messages::MessagesEncoder& encoder, Failure failure) {
    if (encoder.terminal()) co_return;
    encode::FrameList frames;
    if (!encoder.encode(ProviderEvent(events::Failed{std::move(failure)}), frames)) co_return;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool sent = co_await delivery::send_before_deadline(deadline, sender, std::string(frames[i]));
        if (!sent) co_return;
    }
}

asio::awaitable<void> run_messages_stream(stream_task::StreamTask task) {
    {
        MessagesStreamRun run(task);
        co_await run.run();
    }
    stream_task::release(task);
}

}  // namespace cvn::messages_stream
