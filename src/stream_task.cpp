// The shared core of the live stream tasks. See stream_task.hpp.
#include "stream_task.hpp"

#include <utility>

#include "async/wait_list.hpp"
#include "dialects/messages.hpp"
#include "model_route.hpp"
#include "respond.hpp"
#include "route_chat.hpp"
#include "server/helpers.hpp"

namespace cvn::stream_task {

namespace asio = boost::asio;
using events::ProviderEvent;
using records::Failure;
using records::FailureClass;

namespace {

settlement::InFlightCounter raised(settlement::InFlightCounter counter) {
    if (counter) counter->fetch_add(1, std::memory_order_acq_rel);
    return counter;
}

}  // namespace

// The count is raised before any other member is built, so a member that throws lowers it again.
StreamTask::StreamTask(settlement::InFlightCounter counter) : in_flight(raised(std::move(counter))) {}

asio::awaitable<std::optional<relay::RelayOutcome>> AttemptRelay::poll(async::PollWait& wait) {
    relay::RelayOutcome outcome = co_await relay::poll_relay_event_now(relay_, deadline_, window_, started_at_, wait);
    if (std::holds_alternative<relay::NotReady>(outcome)) co_return std::nullopt;
    co_return outcome;
}

bool AttemptRelay::poll_inline(async::PollWait& wait, std::optional<relay::RelayOutcome>& item) {
    auto outcome = relay::poll_relay_event_inline(relay_, deadline_, window_, started_at_, wait);
    if (!outcome) return false;
    if (!std::holds_alternative<relay::NotReady>(*outcome)) item = std::move(*outcome);
    return true;
}

void hand_over(StreamTask& task, Handover from) {
    task.rung_timeout = model_route::rung_timeout(from.admission, from.started->route_depth);
    task.attempt = std::shared_ptr<waterfall::StartedAttempt>(std::move(from.started));
    task.admission = std::move(from.admission);
    task.guard = std::move(from.guard);
    task.deadline = from.deadline;
    task.permit = std::move(from.permit);
    task.sender = std::move(from.sender);
    task.segment_guarded = from.segment_guarded;
}

void release(StreamTask& task) {
    task.attempt.reset();
    settlement::drop_request_guard(task.guard);
    task.permit.release();
}

StreamRun::StreamRun(StreamTask& task, bool keep_relaying_after_disconnect)
    : task_(task), state_(task.sender, keep_relaying_after_disconnect), relay_(task.attempt->relay),
      relay_source_(task) {
    if (task.segment_guarded) {
        guard_state_ = std::make_unique<guardrails::StreamGuardState>(task.admission.request_id);
    }
}

// The loop's state lives in the run's members and its steps are plain functions, so that the
// coroutine frame held across every wait of the stream stays small.
asio::awaitable<void> StreamRun::run() {
    // The route spawns the task just before it answers, and a spawn runs the task at once: it
    // would encode and deliver every event the attempt holds before the answer's head went out.
    // The handler's end reaches the connection's writer through a completion queued after this
    // task's first turn, so the head is written during the second.
    co_await async::detail::yield_turn();
    co_await async::detail::yield_turn();
    const bool started = co_await open();
    if (!started) co_return;
    for (;;) {
        Step step = next_step();
        while (step == Step::poll || step == Step::wait) {
            if (step == Step::poll) {
                co_await poll_source();
                step = polled_step();
                continue;
            }
            // Once the stream's FirstOf exists the common wait is made here rather than in
            // wait_relay_step, so that no frame of the step's stays across it. A client already
            // gone needs no look of its own: its close is the wait's first source, which then
            // holds at once, and the wake reads it as gone.
            if (wait_.yield || !state_.waits) {
                const delivery::detail::RelayWake wake = co_await delivery::detail::wait_relay_step(state_, wait_);
                step = woken_step(wake);
                continue;
            }
            delivery::detail::list_relay_wait_sources(state_, wait_, sources_);
            // An unguarded stream takes the body's chunks in place while it waits (continue_inline).
            async::InlineContinuation* in_place = guard_state_ || !wait_.ready ? nullptr : this;
            const async::FirstOf::Woken woken =
                co_await state_.waits->wait(sources_.listed(), sources_.deadline, in_place, sources_.relay_at);
            if (inline_error_) std::rethrow_exception(std::exchange(inline_error_, nullptr));
            if (handed_) {
                step = *std::exchange(handed_, std::nullopt);
                continue;
            }
            const auto wake = delivery::detail::read_relay_wake(state_, wait_, sources_, woken);
            if (wake) step = woken_step(*wake);
        }
        if (step == Step::yield) {
            // Inline sends complete without suspending, so they count towards the yield as the
            // channel's own would.
            const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() == asio::cancellation_type::none) co_await async::detail::yield_turn();
            step = deliver_step();
        }
        while (step == Step::deliver) {
            const bool delivered = co_await deliver(event_frames_[frame_at_]);
            if (!delivered) co_return;
            ++frame_at_;
            step = deliver_step();
        }
        if (step == Step::next) continue;
        if (step == Step::process) {
            const bool go_on = co_await process(std::move(std::get<ProviderEvent>(*current_)));
            if (!go_on) co_return;
            continue;
        }
        co_await end(step);
        co_return;
    }
}

bool StreamRun::continue_inline() noexcept {
    try {
        async::FirstOf::Woken woken;
        woken.sources = 1u << sources_.relay_at;
        const auto wake = delivery::detail::read_relay_wake(state_, wait_, sources_, woken);
        // The client gone, or nothing to poll: the coroutine reads the wake itself.
        if (!wake || *wake != delivery::detail::RelayWake::poll) return false;
        Step step = woken_step(*wake);
        while (step == Step::next) step = next_step();
        if (step == Step::wait && !wait_.yield && wait_.ready) {
            delivery::detail::RelayWaitSources next;
            delivery::detail::list_relay_wait_sources(state_, wait_, next);
            // The same points, and a deadline no earlier than the armed one (a later one only
            // wakes the task early, and it looks at its clocks).
            if (same_wait(next)) {
                sources_.deadline = next.deadline;
                return true;
            }
        }
        handed_ = step;
    } catch (...) {
        inline_error_ = std::current_exception();
    }
    return false;
}

bool StreamRun::same_wait(const delivery::detail::RelayWaitSources& next) const noexcept {
    if (next.count != sources_.count || next.relay_at != sources_.relay_at) return false;
    for (std::size_t i = 0; i < next.count; ++i) {
        const async::WatchPoint& a = next.points[i];
        const async::WatchPoint& b = sources_.points[i];
        if (a.core != b.core || a.link != b.link || a.arg != b.arg) return false;
    }
    if (!next.deadline) return true;
    return sources_.deadline && *next.deadline >= *sources_.deadline;
}

asio::awaitable<bool> StreamRun::open() {
    // The surfaces read the rungs (their reasoning flags) when they are built; from here nothing
    // does, and the rungs carry the provider's request bodies.
    records::Route().swap(task_.admission.route);
    usage_ = task_.attempt->usage;
    tool_names_ = std::move(task_.attempt->tool_names);
    task_.attempt->tool_names.clear();
    refusal_seen_ = task_.attempt->refusal_seen;
    copy_first_token();

    encode::FrameList frames;
    if (!start_frames(frames)) {
        co_await fail(build_failure(FailureClass::internal, std::string(kEncodeFailure)));
        co_return false;
    }
    const bool started = co_await deliver_all(frames);
    if (!started) co_return false;
    co_return true;
}

StreamRun::Step StreamRun::next_step() {
    if (std::chrono::steady_clock::now() >= task_.deadline) return Step::cancel_deadline;
    auto& first = task_.attempt->first_events;
    if (first_at_ < first.size()) {
        current_.emplace(std::move(first[first_at_++]));
        // Their storage goes once they are all taken, not with the attempt at the stream's end.
        if (first_at_ == first.size()) {
            std::vector<ProviderEvent>().swap(first);
            first_at_ = 0;
        }
        return event_step();
    }
    wait_ = {};
    current_.reset();
    switch (delivery::relay_first_pass(state_, relay_source_, wait_, current_)) {
        case delivery::RelayPass::client_gone: return Step::cancel_closed;
        case delivery::RelayPass::poll: return Step::poll;
        case delivery::RelayPass::wait: return Step::wait;
        case delivery::RelayPass::item: break;
    }
    return polled_step();
}

asio::awaitable<void> StreamRun::poll_source() {
    auto polled = co_await relay_source_.poll(wait_);
    current_ = std::move(polled);
}

StreamRun::Step StreamRun::woken_step(delivery::detail::RelayWake wake) {
    if (wake == delivery::detail::RelayWake::client_gone) return Step::cancel_closed;
    if (wake == delivery::detail::RelayWake::tick) {
        delivery::send_keepalive(state_);
        return Step::wait;
    }
    wait_ = {};
    current_.reset();
    if (!relay_source_.poll_inline(wait_, current_)) return Step::poll;
    return polled_step();
}

StreamRun::Step StreamRun::polled_step() {
    if (!current_) return Step::wait;
    if (std::holds_alternative<Failure>(*current_)) {
        usage_ = relay::resolve_stream_usage(relay_, usage_);
        return Step::fail;
    }
    if (std::holds_alternative<relay::StreamEnd>(*current_)) {
        usage_ = relay::resolve_stream_usage(relay_, usage_);
        current_.emplace(
            build_failure(FailureClass::malformed_response, "provider stream ended without a terminal event"));
        return Step::fail;
    }
    return event_step();
}

// The common step made here rather than in process(), so that an event whose frames the channel
// takes at once costs no coroutine frame.
StreamRun::Step StreamRun::event_step() {
    const ProviderEvent& event = std::get<ProviderEvent>(*current_);
    if (guard_state_ || event.is_terminal()) return Step::process;
    note_event(event);
    event_frames_.clear();
    // Room for an ordinary event's frames, so that they do not grow the list step by step.
    event_frames_.take_room(512);
    if (!encode_frames(event, event_frames_)) {
        current_.emplace(build_failure(FailureClass::internal, std::string(kEncodeFailure)));
        return Step::fail;
    }
    frame_at_ = 0;
    if (async::detail::turn_due()) return Step::yield;
    return deliver_step();
}

StreamRun::Step StreamRun::deliver_step() {
    for (; frame_at_ < event_frames_.size(); ++frame_at_) {
        if (!deliver_at_once(event_frames_[frame_at_])) return Step::deliver;
    }
    // Out: the room waits for the stream's next event among the thread's spares.
    event_frames_.give_room_back();
    return Step::next;
}

asio::awaitable<void> StreamRun::end(Step step) {
    switch (step) {
        case Step::cancel_deadline: co_await cancel("delivery_deadline"); break;
        case Step::cancel_closed: co_await cancel("subscriber_closed"); break;
        default: {
            Failure failure = std::move(std::get<Failure>(*current_));
            current_.reset();
            co_await fail(std::move(failure));
            break;
        }
    }
}

void StreamRun::copy_first_token() {
    if (!task_.guard.first_token_at && relay_.first_output_at) task_.guard.first_token_at = relay_.first_output_at;
}

void StreamRun::log_end(std::string_view reason) const {
    if (writes_endings_) server::log_stream_delivery_end(task_.admission.request_id, reason);
}

asio::awaitable<bool> StreamRun::deliver(std::string_view frame) {
    keep_copy(frame);
    const bool delivered = co_await delivery::deliver_sse_chunk(task_.deadline, state_, std::string(frame));
    if (delivered) co_return true;
    co_await cancel("subscriber_closed_or_delivery_deadline");
    co_return false;
}

bool StreamRun::deliver_at_once(std::string_view frame) {
    if (state_.keep_relaying_after_disconnect && state_.sender.is_closed()) {
        keep_copy(frame);
        return true;
    }
    if (task_.deadline <= async::Clock::now()) return false;
    if (!state_.sender.try_send_copy(frame)) return false;
    keep_copy(frame);
    state_.last_delivery = state_.clock->now();
    return true;
}

asio::awaitable<bool> StreamRun::deliver_all(const encode::FrameList& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool delivered = co_await deliver(frames[i]);
        if (!delivered) co_return false;
    }
    co_return true;
}

asio::awaitable<void> StreamRun::cancel(std::string_view reason) {
    relay::close_provider_stream(relay_);
    log_end(reason);
    // Nothing is sent once the terminal was settled: the guard is no longer armed.
    (void)co_await settlement::settle_cancelled_request(task_.guard, tool_names_, usage_);
}

asio::awaitable<void> StreamRun::fail(Failure failure, bool logged) {
    relay::close_provider_stream(relay_);
    if (!logged) log_end("provider_or_encoding_failure");
    co_await end_failed(sanitize_malformed_response_failure(std::move(failure)));
}

asio::awaitable<bool> StreamRun::seal_completion(const encode::ReasoningSealTracker& tracker,
                                                 std::optional<std::string>& carrier) {
    co_return co_await seal_input(encode::finish_reasoning_seal_request(tracker), carrier);
}

asio::awaitable<bool> StreamRun::seal_input(std::expected<std::optional<encode::ReasoningSealRequest>, PublicError> input,
                                            std::optional<std::string>& carrier) {
    if (!input) {
        log_end("provider_or_encoding_failure");
        co_await fail(
            build_failure(FailureClass::malformed_response, "provider returned malformed reasoning continuation data"),
            true);
        co_return false;
    }
    auto sealed = co_await route_chat::call_seal_reasoning_content(
        task_.guard.control_plane(), task_.admission.request_id, task_.attempt->route_depth, *input);
    if (!sealed) {
        log_end("provider_or_encoding_failure");
        co_await fail(std::move(sealed.error()), true);
        co_return false;
    }
    if (*sealed) carrier = std::move(**sealed);
    co_return true;
}

void StreamRun::note_event(const ProviderEvent& event) {
    encode::accumulate_settlement_event(event, usage_, tool_names_);
    if (event.get_if<events::Failed>()) usage_ = relay::resolve_stream_usage(relay_, usage_);
    copy_first_token();
    if (dialects::carries_refusal_text(event)) refusal_seen_ = true;
}

asio::awaitable<bool> StreamRun::process(ProviderEvent event) {
    note_event(event);

    // Refusal text already shown: the client sees a normal finish, the settlement the refusal.
    ProviderEvent handed = event;
    if (const auto* failed = event.get_if<events::Failed>();
        failed && refusal_seen_ && failed->failure.failure_class == FailureClass::refusal) {
        handed = ProviderEvent(events::Completed{});
    }
    const bool terminal = event.is_terminal();
    if (!guard_state_) {
        if (terminal) {
            std::vector<ProviderEvent> released;
            released.push_back(std::move(handed));
            co_await finish(std::move(event), std::move(released));
            co_return false;
        }
        // One list for every event of the stream: cleared, its room kept.
        event_frames_.clear();
        if (!encode_frames(handed, event_frames_)) {
            co_await fail(build_failure(FailureClass::internal, std::string(kEncodeFailure)));
            co_return false;
        }
        co_return co_await deliver_all(event_frames_);
    }

    guardrails::ReleasedEvents released = co_await guardrails::guard_output_stream(
        std::move(handed), guard_state_.get(), task_.guard.control_plane(), terminal);
    if (!released) {
        co_await fail(std::move(released.error()));
        co_return false;
    }
    if (terminal) {
        co_await finish(std::move(event), std::move(*released));
        co_return false;
    }
    for (const ProviderEvent& out : *released) {
        event_frames_.clear();
        if (!encode_frames(out, event_frames_)) {
            co_await fail(build_failure(FailureClass::internal, std::string(kEncodeFailure)));
            co_return false;
        }
        const bool delivered = co_await deliver_all(event_frames_);
        if (!delivered) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> StreamRun::encode_before_terminal(std::span<const ProviderEvent> handed, encode::FrameList& out) {
    for (std::size_t i = 0; i + 1 < handed.size(); ++i) {
        if (!encode_frames(handed[i], out)) {
            co_await fail(build_failure(FailureClass::internal, std::string(kEncodeFailure)));
            co_return false;
        }
    }
    co_return true;
}

}  // namespace cvn::stream_task
