// The attempt ladder of the audio routes. See dispatch.hpp.
#include "audio/dispatch.hpp"

#include <optional>
#include <utility>

#include "direct/ladder.hpp"
#include "stream_errors.hpp"

namespace cvn::audio {

namespace asio = boost::asio;

namespace {

// One audio attempt on the ladder's rung; the passing attempt's reply stays here.
class AudioExchange final : public direct::Exchange {
public:
    // Keeps a reference, not a copy, so the dispatch must outlive this object. In dispatch_audio
    // both sit in the same coroutine frame.
    explicit AudioExchange(const AudioDispatch& dispatch) : dispatch_(dispatch) {}

    asio::awaitable<direct::AttemptOutcome> run_attempt(const direct::Attempt& attempt) override {
        // Mostly references into the attempt and the dispatch. They stay valid across the awaits
        // below because this coroutine's caller holds both until it finishes.
        const audio::Exchange exchange{attempt.rung,      attempt.header_timeout, attempt.deadline, dispatch_.admission,
                                attempt.route_depth, dispatch_.client,       attempt.guard};
        ExchangeOutcome outcome;
        if (dispatch_.upload != nullptr) {
            outcome = co_await run_transcription_exchange(exchange, *dispatch_.upload);
        } else {
            outcome = co_await run_speech_exchange(exchange);
        }
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        // The outcome returned to the ladder carries no audio, so the reply is parked here for
        // dispatch_audio to collect. A failed attempt returns earlier and never touches it.
        reply_ = std::move(*outcome);
        co_return direct::AttemptOutcome{};
    }

    records::Failure adjust_failure(records::Failure failure, const direct::Attempt& attempt) override {
        if (!attempt.rung.billing_customer_managed) return failure;
        return stream_errors::rewrite_failure_for_connected_credential(std::move(failure), attempt.rung.provider);
    }

    std::optional<AudioReply> reply_;

private:
    const AudioDispatch& dispatch_;
};

}  // namespace

asio::awaitable<std::expected<AudioResult, PublicError>> dispatch_audio(AudioDispatch dispatch) {
    const records::AudioAdmission& admission = dispatch.admission;
    const direct::Ladder ladder{admission.request_id, admission.route, admission.maximum_total_attempts,
                                admission.maximum_same_deployment_attempts};
    direct::LadderRules rules;
    rules.exhausted_takes_previous = false;
    // The exchange refers to the by-value parameter, which lives in this coroutine's frame. The
    // admission and the guard inside it are still the caller's objects and must outlive the await.
    AudioExchange exchange(dispatch);
    auto depth = co_await direct::run_ladder(ladder, dispatch.raw_key, dispatch.guard, dispatch.deadline, rules,
                                             exchange);
    if (!depth) co_return std::unexpected(std::move(depth.error()));
    // Dereferenced without a check: this relies on the ladder yielding a depth only after a
    // run_attempt that succeeded and so filled the reply.
    AudioReply& reply = *exchange.reply_;
    co_return AudioResult{std::move(reply.usage), std::move(reply.body), std::move(reply.content_type), *depth};
}

}  // namespace cvn::audio
