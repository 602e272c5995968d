// The live Responses stream task. See responses_stream.hpp.
#include "responses_stream.hpp"

#include <string>
#include <utility>
#include <vector>

#include "encode.hpp"
#include "encode_responses.hpp"
#include "encode_responses/route_reasoning.hpp"
#include "relay.hpp"
#include "respond.hpp"
#include "responses_retention.hpp"

namespace cvn::responses_stream {

namespace asio = boost::asio;
using events::ProviderEvent;
using records::Failure;
using records::FailureClass;

namespace {

stream_task::Status copy_frames(encode_responses::Result<const encode_responses::FrameBatch*> batch,
                                encode::FrameList& out) {
    if (!batch) return std::unexpected(std::move(batch.error()));
    for (std::size_t i = 0; i < (*batch)->size(); ++i) out.append_frame((**batch)[i]);
    return {};
}

// Responses events; a keyed stream keeps a copy of what it delivered for its replay entry. The
// terminal frames are held back until the output is remembered, the request settled and the
// replay entry stored.
class ResponsesStreamRun final : public stream_task::StreamRun {
public:
    explicit ResponsesStreamRun(ResponsesStreamTask& task)
        : StreamRun(task, task.reservation.has_value()), responses_(task),
          encoder_(encode_responses::new_responses_encoder(task.admission.request_id, task.admission.alias,
                                                           task.created_at, task.envelope)) {
        if (task.admission.web_search) encoder_.web_search = *task.admission.web_search;
        encoder_.tool_search_events =
            encode_responses::tool_search_items_of(task.admission.tool_search_rounds, task.admission.request_id);
        // Refusal text read before the handover is part of the output too: such output is not
        // remembered, whether or not its events were queued.
        retained_.refusal = task.attempt->refusal_seen;
        // This route writes no stream_delivery_end line of the task's; its replay entry's stand.
        writes_endings_ = false;
    }

private:
    stream_task::Status start_frames(encode::FrameList& out) override {
        // Usage the attempt read before the handover is no longer among the queued events.
        if (usage_ && usage_->input_tokens && usage_->output_tokens) encoder_.usage = *usage_;
        return copy_frames(encode_responses::start_responses_stream(encoder_), out);
    }
    stream_task::Status encode_frames(const ProviderEvent& event, encode::FrameList& out) override {
        responses_retention::observe_retained_event(retained_, event);
        return copy_frames(encode_responses::encode_responses_event(encoder_, event), out);
    }

    void keep_copy(std::string_view frame) override {
        if (!responses_.reservation) return;
        capture_.append(frame);
        if (!capture_.complete()) state_.keep_relaying_after_disconnect = false;
    }

    // The failed frames are not part of the replay copy, and the entry is dropped unpublished.
    asio::awaitable<void> end_failed(Failure sanitized) override {
        co_await delivery::deliver_responses_failure(task_.deadline, state_.sender, encoder_, sanitized);
        (void)co_await settlement::settle_request(task_.guard, settlement::SettleOutcome::failed, std::move(sanitized),
                                                  usage_, tool_names_, settlement::Finality::final);
    }

    // A completed turn's route reasoning, sealed and handed to the encoder; false when the task
    // has ended.
    asio::awaitable<bool> seal_and_assign() {
        const bool sealed =
            co_await seal_input(encode::build_reasoning_seal_request(retained_.continuation_events), carrier_);
        if (!sealed) co_return false;
        if (carrier_ && !encode_responses::assign_reasoning_carrier(encoder_, *carrier_)) {
            co_await fail(
                build_failure(FailureClass::malformed_response, "provider reasoning continuation could not be authenticated"));
            co_return false;
        }
        co_return true;
    }

    // The frames of what a guardrail released last, sent as output; false when one was not (the
    // request is then settled by its terminal, the client gone).
    asio::awaitable<bool> deliver_released(const encode::FrameList& frames, const ProviderEvent& terminal) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            keep_copy(frames[i]);
            const bool delivered = co_await delivery::deliver_sse_chunk(task_.deadline, state_, std::string(frames[i]));
            if (!delivered) {
                (void)co_await delivery::settle_stream_terminal(task_.guard, usage_, tool_names_, terminal, true);
                co_return false;
            }
        }
        co_return true;
    }

    asio::awaitable<void> finish(ProviderEvent event, std::vector<ProviderEvent> handed) override {
        relay::close_provider_stream(relay_);
        // The retained output takes what a guardrail released last before the terminal closes
        // its items, and the seal sees it.
        encode::FrameList released;
        const bool encoded = co_await encode_before_terminal(handed, released);
        if (!encoded) co_return;
        responses_retention::observe_retained_event(retained_, event);
        if (event.is_completion()) {
            const bool sealed = co_await seal_and_assign();
            if (!sealed) co_return;
        }
        // Only the terminal waits for remember and the settlement.
        const bool delivered = co_await deliver_released(released, event);
        if (!delivered) co_return;
        auto batch = encode_responses::encode_responses_event(encoder_, handed.back());
        if (!batch) {
            co_await fail(build_failure(FailureClass::internal, std::string(stream_task::kEncodeFailure)));
            co_return;
        }
        std::vector<std::string> held = (*batch)->to_strings();

        const bool failed = event.get_if<events::Failed>() != nullptr;
        bool remembered = true;
        if (!failed) {
            auto remember = co_await responses_retention::remember_response(
                task_.guard.control_plane(), task_.admission.request_id, retained_, carrier_);
            remembered = remember.has_value();
        }
        const bool settled = co_await delivery::settle_stream_terminal(task_.guard, usage_, tool_names_, event, false);
        // Without both the client's stream ends with no terminal event.
        if (!remembered || !settled) co_return;
        // A failed response is never stored for replay.
        if (failed && responses_.reservation) {
            replay::release_replay_reservation(std::move(*responses_.reservation));
            responses_.reservation.reset();
        }
        co_await delivery::publish_sse_replay(std::move(held), task_.deadline, state_.sender,
                                              std::move(responses_.reservation), capture_, responses_.response_headers);
        responses_.reservation.reset();
    }

    ResponsesStreamTask& responses_;
    encode_responses::ResponsesEncoder encoder_;
    responses_retention::RetainedOutput retained_;
    std::optional<std::string> carrier_;
    delivery::ReplayCapture capture_;
};

}  // namespace

asio::awaitable<void> run_responses_stream(ResponsesStreamTask task) {
    {
        ResponsesStreamRun run(task);
        co_await run.run();
    }
    // Release order: relay, reservation, guard (settles if still armed), permit; the count comes
    // down with the task.
    task.attempt.reset();
    task.reservation.reset();
    stream_task::release(task);
}

}  // namespace cvn::responses_stream
