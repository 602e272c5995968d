// The core that the live stream tasks of the chat, Messages and Responses routes share: what a
// task owns, and the run that pulls provider events (those the attempt already holds, then the
// relay with keep-alives) under the request deadline, folds them into the settlement totals,
// hands each to the surface's encoder and delivers the frames, and ends the request on a
// departed client, a passed deadline or a provider failure. Each surface supplies its encoder,
// its failure ending and its terminal ending.
//
// Owns: per task, everything moved into StreamTask, until the task ends; per run, the delivery
// state, the relay source, the settlement totals and the events still to process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/fifo_semaphore.hpp"
#include "encode.hpp"
#include "encode/chat.hpp"
#include "events.hpp"
#include "guardrails/stream.hpp"
#include "records/admission.hpp"
#include "records/failure.hpp"
#include "relay.hpp"
#include "settlement.hpp"
#include "stream_delivery.hpp"
#include "waterfall/attempt.hpp"

namespace cvn::stream_task {

inline constexpr std::string_view kEncodeFailure = "gateway could not encode the provider stream";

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

struct StreamTask {
    // Raises `in_flight`, so shutdown waits for the task whether it runs, fails or is dropped
    // unrun; the count comes down when the task is gone.
    explicit StreamTask(settlement::InFlightCounter counter);
    StreamTask(StreamTask&&) noexcept = default;
    StreamTask& operator=(StreamTask&&) = delete;

    // First, so that it is destroyed after everything else the task owns (a surface's own
    // members included: they go before the base).
    InFlightRelease in_flight;
    std::shared_ptr<waterfall::StartedAttempt> attempt;
    records::Admission admission;
    settlement::RequestGuard guard;
    std::chrono::steady_clock::time_point deadline{};
    std::chrono::nanoseconds rung_timeout{};
    async::Permit permit;
    delivery::BodySender sender;
    // The streamed output guardrail holds the text back until the control plane releases it.
    bool segment_guarded = false;
};

// What a request hands its stream task: the started attempt (and its rung's timeout), the
// admission, the guard, the deadline, the permit and the body's sender.
struct Handover {
    std::unique_ptr<waterfall::StartedAttempt> started;
    records::Admission& admission;
    settlement::RequestGuard& guard;
    std::chrono::steady_clock::time_point deadline;
    async::Permit& permit;
    delivery::BodySender sender;
    bool segment_guarded = false;
};
void hand_over(StreamTask& task, Handover from);

// The end of a task, after its run: the relay, the guard (which settles or abandons a request
// still armed), then the permit; the in-flight count comes down with the task.
void release(StreamTask& task);

// The attempt's relay, polled without waiting so that the stream's one wait covers the body.
class AttemptRelay final : public delivery::RelaySource<relay::RelayOutcome> {
public:
    explicit AttemptRelay(const StreamTask& task)
        : relay_(task.attempt->relay), deadline_(task.deadline), window_(task.rung_timeout),
          started_at_(task.guard.started_at) {}

    boost::asio::awaitable<std::optional<relay::RelayOutcome>> poll(async::PollWait& wait) override;
    bool poll_inline(async::PollWait& wait, std::optional<relay::RelayOutcome>& item) override;

private:
    relay::RelayState& relay_;
    waterfall::Instant deadline_;
    std::chrono::nanoseconds window_;
    waterfall::Instant started_at_;
};

using Status = std::expected<void, PublicError>;

class StreamRun : private async::InlineContinuation {
public:
    StreamRun(StreamTask& task, bool keep_relaying_after_disconnect);
    StreamRun(const StreamRun&) = delete;
    StreamRun& operator=(const StreamRun&) = delete;
    virtual ~StreamRun() = default;

    // The whole stream, from the start frames to one ending.
    boost::asio::awaitable<void> run();

protected:
    // ---- the surface
    [[nodiscard]] virtual Status start_frames(encode::FrameList& out) = 0;
    [[nodiscard]] virtual Status encode_frames(const events::ProviderEvent& event, encode::FrameList& out) = 0;
    // Every failure before the terminal is settled, already sanitized; the relay is closed.
    virtual boost::asio::awaitable<void> end_failed(records::Failure sanitized) = 0;
    // The terminal event as settlement sees it, and what the encoder is handed for it: the
    // guardrail's last released events, then the terminal as the encoder takes it.
    virtual boost::asio::awaitable<void> finish(events::ProviderEvent event,
                                                std::vector<events::ProviderEvent> handed) = 0;
    // Sees every frame before it is delivered.
    virtual void keep_copy(std::string_view /*frame*/) {}

    // ---- shared endings and steps
    // One frame into the channel; false when the task has ended (the client is gone or the
    // deadline passed: the request is settled as cancelled, unless settled already).
    boost::asio::awaitable<bool> deliver(std::string_view frame);
    boost::asio::awaitable<bool> deliver_all(const encode::FrameList& frames);
    // The released events before the terminal, encoded into `out` so that the seal tracker has
    // seen what the client will receive; false when encoding failed and the task has ended.
    boost::asio::awaitable<bool> encode_before_terminal(std::span<const events::ProviderEvent> handed,
                                                        encode::FrameList& out);
    boost::asio::awaitable<void> cancel(std::string_view reason);
    // Closes the relay, writes the provider_or_encoding_failure line unless `logged`, then ends
    // through end_failed.
    boost::asio::awaitable<void> fail(records::Failure failure, bool logged = false);
    // The sealed carrier of a completed turn's reasoning (absent: nothing to seal), or false
    // when sealing failed and the task has ended.
    boost::asio::awaitable<bool> seal_completion(const encode::ReasoningSealTracker& tracker,
                                                 std::optional<std::string>& carrier);
    // The same from a seal input already built (an error: the kept events break the rules).
    boost::asio::awaitable<bool> seal_input(
        std::expected<std::optional<encode::ReasoningSealRequest>, PublicError> input,
        std::optional<std::string>& carrier);
    // One stream_delivery_end line, on a route that writes the task's endings.
    void log_end(std::string_view reason) const;

    StreamTask& task_;
    delivery::DeliveryState state_;
    relay::RelayState& relay_;
    std::optional<events::TokenUsage> usage_;
    std::vector<std::string> tool_names_;
    // Off on a route whose stream writes only the endings of its replay entry.
    bool writes_endings_ = true;

private:
    void copy_first_token();
    // What every event does first: the settlement's view of it, the first token, a refusal seen.
    void note_event(const events::ProviderEvent& event);
    // One frame handed to the channel without a coroutine; false when that cannot be done at once
    // (the send must wait, or fails) and deliver() has to take it.
    bool deliver_at_once(std::string_view frame);
    // False when the task has ended.
    boost::asio::awaitable<bool> process(events::ProviderEvent event);

    // What the loop does next: each plain step of run() names the one await that follows it.
    enum class Step : std::uint8_t {
        next,             // the event was delivered: take the next one
        poll,             // the relay must be polled by its coroutine
        wait,             // wait_ names what to wait for
        yield,            // the thread's other tasks run first, then the frames go
        deliver,          // event_frames_ from frame_at_ must wait for the channel
        process,          // the event needs the coroutine step (guarded or terminal)
        cancel_deadline,  // the request deadline passed
        cancel_closed,    // the client is gone
        fail,             // the failure in current_ ends the stream
    };
    // The start frames; false when the task has ended.
    boost::asio::awaitable<bool> open();
    Step next_step();
    boost::asio::awaitable<void> poll_source();
    Step woken_step(delivery::detail::RelayWake wake);
    Step polled_step();
    Step event_step();
    Step deliver_step();
    boost::asio::awaitable<void> end(Step step);
    // On the body's wake while the task waits for it: the plain steps made in place, as run()
    // would make them, until the task would wait again on the same points (true) or a step needs
    // the coroutine (false: handed_ names it, or the wake is read again when nothing was done).
    bool continue_inline() noexcept override;
    [[nodiscard]] bool same_wait(const delivery::detail::RelayWaitSources& next) const noexcept;

    AttemptRelay relay_source_;
    std::unique_ptr<guardrails::StreamGuardState> guard_state_;  // only a guarded stream has one
    bool refusal_seen_ = false;
    std::size_t first_at_ = 0;  // the attempt's first events taken so far
    std::size_t frame_at_ = 0;  // the next of event_frames_ to deliver
    async::PollWait wait_;
    delivery::detail::RelayWaitSources sources_;  // the current wait's
    // The item in hand: the event being delivered, or the failure that ends the stream.
    std::optional<relay::RelayOutcome> current_;
    encode::FrameList event_frames_;  // each event's frames, reused across the stream
    // What an inline run stopped at, for the coroutine to go on with once its wait ends.
    std::optional<Step> handed_;
    std::exception_ptr inline_error_;
};

}  // namespace cvn::stream_task
