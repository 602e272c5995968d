// The relay: one RelayState per upstream response, polled by its one owner.
#include "relay.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <span>
#include <utility>

#include "encode.hpp"
#include "relay/stage.hpp"
#include "respond.hpp"
#include "stream_errors.hpp"

namespace cvn::relay {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

using Rep = nanoseconds::rep;

// Time from `from` to `to`, zero when `to` is not later; saturates at the largest duration.
nanoseconds span_between(Instant from, Instant to) noexcept {
    const Rep a = from.time_since_epoch().count();
    const Rep b = to.time_since_epoch().count();
    if (b <= a) return nanoseconds(0);
    Rep out = 0;
    if (__builtin_sub_overflow(b, a, &out)) return nanoseconds::max();
    return nanoseconds(out);
}

nanoseconds time_left(const RelayClock& clock, Instant until) { return span_between(clock.now(), until); }
nanoseconds time_since(const RelayClock& clock, Instant since) { return span_between(since, clock.now()); }

// None when the instant cannot be represented.
std::optional<Instant> later_by(Instant at, nanoseconds by) noexcept {
    Rep out = 0;
    if (__builtin_add_overflow(at.time_since_epoch().count(), by.count(), &out)) return std::nullopt;
    return Instant(nanoseconds(out));
}

Instant later_by_saturating(Instant at, nanoseconds by) noexcept {
    return later_by(at, by).value_or(Instant(nanoseconds::max()));
}

nanoseconds ten_times(nanoseconds window) noexcept {
    Rep out = 0;
    if (__builtin_mul_overflow(window.count(), Rep{10}, &out)) return nanoseconds::max();
    return nanoseconds(out);
}

// The progress window, ten times as long while an Anthropic tool call is open.
nanoseconds effective_window(const RelayState& state, nanoseconds progress_window) noexcept {
    return state.anthropic_tool_call_open() ? ten_times(progress_window) : progress_window;
}

class SystemRelayClock final : public RelayClock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

class UpstreamBodySource final : public BodySource {
public:
    explicit UpstreamBodySource(upstream::ResponseBody body) : body_(std::move(body)) {}
    asio::awaitable<std::expected<std::string, upstream::BodyError>> next(Instant wake_at) override {
        co_return co_await body_.next(wake_at);
    }
    std::optional<std::expected<std::string, upstream::BodyError>> try_next(Instant wake_at) override {
        auto piece = body_.try_next();
        if (!piece && std::chrono::steady_clock::now() >= wake_at) {
            return std::unexpected(upstream::BodyError{upstream::BodyError::Kind::timed_out, {}});
        }
        return piece;
    }
    std::optional<async::WatchPoint> ready_point() const override { return body_.ready_point(); }
    void recycle(std::string chunk) override { body_.recycle(std::move(chunk)); }

private:
    upstream::ResponseBody body_;
};

// What a frame's or end step's events show before they are queued: retained logprobs, the meter.
void observe_committed_events(RelayState& state, std::span<const ProviderEvent> events);

bool is_meter_ending(const ProviderEvent& event) noexcept {
    using events::EventKind;
    switch (event.kind()) {
        case EventKind::completed:
        case EventKind::incomplete:
        case EventKind::completed_at_stop_sequence:
        case EventKind::paused_turn:
        case EventKind::usage: return true;
        default: return false;
    }
}

// Which handed-out events set the first output time.
bool counts_as_first_output(const ProviderEvent& event) noexcept {
    return std::visit(
        [](const auto& data) -> bool {
            using namespace events;
            using T = std::remove_cvref_t<decltype(data)>;
            if constexpr (std::is_same_v<T, TextDelta> || std::is_same_v<T, RefusalDelta> ||
                          std::is_same_v<T, ReasoningTextDelta> || std::is_same_v<T, ThinkingDelta> ||
                          std::is_same_v<T, ToolArgumentsDelta> || std::is_same_v<T, ServerToolArgumentsDelta> ||
                          std::is_same_v<T, ProviderTextDelta> || std::is_same_v<T, ProviderRefusalDelta> ||
                          std::is_same_v<T, ReasoningContentDelta> || std::is_same_v<T, ReasoningSummaryDelta>) {
                return !data.text.empty();
            } else if constexpr (std::is_same_v<T, Image>) {
                return !data.url.empty();
            } else {
                return std::is_same_v<T, ToolCallStarted> || std::is_same_v<T, ServerToolUseStarted> ||
                       std::is_same_v<T, HostedToolItemStarted>;
            }
        },
        event.data);
}

Failure transport_failure() {
    Failure failure = build_failure(records::FailureClass::transport, std::string(kTransportMessage));
    failure.retryable_same_deployment = true;
    failure.failover_eligible = true;
    return failure;
}

Failure decoder_failure(std::string message) {
    Failure failure = build_failure(records::FailureClass::malformed_response, std::move(message));
    failure.failover_eligible = true;
    return failure;
}

// The held Gemini terminal's instant, while it still waits.
std::optional<Instant> held_instant(const RelayState& state) noexcept {
    if (state.stream.held_at && !state.stream.terminal_produced) return *state.stream.held_at;
    return std::nullopt;
}

// The rules of one poll read the clock once, at `now`.
bool held_grace_over(Instant held, Instant now, Instant request_deadline, nanoseconds window) {
    return span_between(now, request_deadline) == nanoseconds(0) || span_between(held, now) >= window;
}

bool held_grace_over(const RelayState& state, Instant held, Instant request_deadline, nanoseconds window) {
    return held_grace_over(held, state.clock->now(), request_deadline, window);
}

// The instant the wait ends at: the request deadline or the rule's wake instant, whichever is
// first.
Instant wait_until(const RelayState& state, std::optional<Instant> held, Instant now, Instant request_deadline,
                   nanoseconds window) {
    std::optional<Instant> wake;
    if (held) {
        wake = later_by(*held, window);
    } else if (state.provider_tool_open()) {
        wake = later_by(now, window);
    } else if (state.first_token_armed) {
        wake = state.first_token_deadline;
    } else {
        wake = later_by(state.last_progress.value_or(now), effective_window(state, window));
    }
    nanoseconds wait = span_between(now, request_deadline);
    if (wake) wait = std::min(wait, span_between(now, *wake));
    if (auto at = later_by(now, wait)) return *at;
    return later_by_saturating(now, std::chrono::seconds(946'080'000));
}

// Step 9 for an event that has left its queue.
inline void note_handed_out(RelayState& state, const ProviderEvent& event) {
    if (!state.first_output_at && counts_as_first_output(event)) {
        state.first_output_at = state.clock->wall_now();
        if (state.meter) state.meter->set_first_output_at(*state.first_output_at);
    }
    if (state.meter) {
        settlement::meter_stream_event(*state.meter, event);
        settlement::record_stream_terminal(*state.meter, event);
    }
    state.handed_out_at = state.poll_now();
    if (state.capture) state.capture->observe_event(event);
}

// One frame through the normalizer and the commit; the Gemini hold is stamped on the relay's
// clock, which the grace rule reads.
std::optional<Failure> normalize_and_commit(RelayState& state, const events::FrameView& frame) {
    const bool was_held = state.stream.held_at.has_value();
    // Built straight into the pending queue (a failed frame takes back what it added).
    std::vector<ProviderEvent>& events = state.pending_events.items();
    const std::size_t first = events.size();
    if (auto ok = dialects::normalize_provider_frame(state.stream, frame, events); !ok) return std::move(ok.error());
    if (!was_held && state.stream.held_at) state.stream.held_at = state.poll_now();
    observe_committed_events(state, std::span<const ProviderEvent>(events).subspan(first));
    return std::nullopt;
}

// The body ended: the decoder's tail, then the end rules.
std::optional<Failure> finish_body(RelayState& state) {
    state.body_ended = true;
    state.body.reset();
    auto last = framing::finish_stream_decoder(state.decoder);
    if (!last) return decoder_failure(std::move(last.error()));
    if (*last) {
        if (auto failure = normalize_and_commit(state, **last)) return failure;
    }
    auto ending = dialects::finish_provider_stream(state.stream);
    if (!ending) return std::move(ending.error());
    flush_retained_frames(state, std::move(*ending));
    return std::nullopt;
}

bool cancellation_requested(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::shared_ptr<const RelayClock> system_relay_clock() {
    static const std::shared_ptr<const RelayClock> clock = std::make_shared<SystemRelayClock>();
    return clock;
}

std::optional<std::expected<std::string, upstream::BodyError>> BodySource::try_next(Instant) { return std::nullopt; }

std::optional<async::WatchPoint> BodySource::ready_point() const { return std::nullopt; }
void BodySource::recycle(std::string) {}

std::unique_ptr<BodySource> make_upstream_body_source(upstream::ResponseBody body) {
    return std::make_unique<UpstreamBodySource>(std::move(body));
}

// ---------------------------------------------------------------------------------------------
// State

RelayState::RelayState(dialects::StreamState stream_state, std::unique_ptr<BodySource> body_source,
                       Instant first_token_deadline_at, std::shared_ptr<const RelayClock> relay_clock)
    : stream(std::move(stream_state)), is_anthropic(stream.dialect == events::ProviderDialect::anthropic_messages),
      decoder(framing::make_stream_decoder(stream.dialect)), body(std::move(body_source)),
      first_token_deadline(first_token_deadline_at),
      clock(relay_clock ? std::move(relay_clock) : system_relay_clock()) {}

RelayState::RelayState(events::ProviderDialect dialect, std::optional<std::string> reasoning_route_digest,
                       std::unique_ptr<BodySource> body_source, Instant first_token_deadline_at,
                       std::shared_ptr<const RelayClock> relay_clock)
    : stream(dialect), is_anthropic(dialect == events::ProviderDialect::anthropic_messages),
      decoder(framing::make_stream_decoder(dialect)), body(std::move(body_source)),
      first_token_deadline(first_token_deadline_at),
      clock(relay_clock ? std::move(relay_clock) : system_relay_clock()) {
    stream.reasoning_route_digest = std::move(reasoning_route_digest);
}

RelayState::~RelayState() {
    if (!live_.live) return;
    close_provider_stream(*this);
    pending_events.give_room_back();
}

RelayState create_relay_state(upstream::UpstreamResponse response, events::ProviderDialect dialect,
                              Instant first_token_deadline, std::optional<std::string> reasoning_route_digest) {
    return create_relay_state(make_upstream_body_source(std::move(response.body)), dialect, first_token_deadline,
                              std::move(reasoning_route_digest), system_relay_clock());
}

RelayState create_relay_state(std::unique_ptr<BodySource> body, events::ProviderDialect dialect,
                              Instant first_token_deadline, std::optional<std::string> reasoning_route_digest,
                              std::shared_ptr<const RelayClock> clock) {
    return RelayState(dialect, std::move(reasoning_route_digest), std::move(body), first_token_deadline,
                      std::move(clock));
}

std::optional<events::TokenUsage> resolve_stream_usage(const RelayState& state,
                                                       std::optional<events::TokenUsage> fallback) {
    if (state.stream.reported_usage) return state.stream.reported_usage;
    return fallback;
}

std::optional<std::string> clone_reported_provider(const RelayState& state) { return state.stream.reported_provider; }

// ---------------------------------------------------------------------------------------------
// Stages around the per-event stage

void flush_retained_frames(RelayState& state, events::EventList events) { commit_frame_events(state, events); }

void commit_frame_events(RelayState& state, events::EventList& events) {
    observe_committed_events(state, events);
    for (ProviderEvent& event : events) state.pending_events.push_back(std::move(event));
    events.clear();
}

namespace {

void observe_committed_events(RelayState& state, std::span<const ProviderEvent> events) {
    if (state.stream.retained_logprobs) {
        dialects::RetainedLogprobs& retained = *state.stream.retained_logprobs;
        std::vector<dialects::ChoiceLogprobsRecord> records = std::exchange(retained.records, {});
        KeptLogprobs& kept = state.kept_logprobs;
        if (!state.capture) {
            for (dialects::ChoiceLogprobsRecord& record : records) {
                if (kept.overflow) break;
                const std::uint64_t size = encode::estimate_logprobs_size(
                    std::optional<records::ChatLogprobs>(records::ChatLogprobs{record.content, record.refusal}));
                std::uint64_t total = 0;
                if (__builtin_add_overflow(kept.total_bytes, size, &total) || total > kKeptLogprobsLimit) {
                    kept.overflow = true;
                    break;
                }
                kept.total_bytes = total;
                kept.records.push_back(std::move(record));
            }
            kept.overflow = kept.overflow || retained.overflow;
        } else {
            kept.overflow = kept.overflow || retained.overflow;
            state.capture->observe_frames(std::move(records), kept.overflow);
        }
    }
    if (state.meter) {
        settlement::StreamMeter& meter = *state.meter;
        if (state.tier_meter != &meter || state.metered_tier != state.stream.service_tier) {
            meter.set_service_tier(state.stream.service_tier);
            state.tier_meter = &meter;
            state.metered_tier = state.stream.service_tier;
        }
        if (const auto& usage = state.stream.reported_usage) {
            const bool openai = state.stream.dialect == events::ProviderDialect::openai_responses ||
                                state.stream.dialect == events::ProviderDialect::openai_compatible;
            if (!openai) {
                settlement::meter_stream_event(meter, ProviderEvent(events::Usage{*usage}));
            } else if (usage->input_tokens || usage->output_tokens) {
                // The meter ignores usage once it holds a terminal, as this rule asks.
                settlement::meter_stream_event(meter, ProviderEvent(events::Usage{*usage}));
            }
        }
        for (const ProviderEvent& event : events) {
            if (is_meter_ending(event)) {
                settlement::meter_stream_event(meter, event);
            } else if (const auto* failed = event.get_if<events::Failed>()) {
                events::Failed copy = *failed;
                if (state.connected_credential) {
                    copy.failure = stream_errors::rewrite_failure_for_connected_credential(std::move(copy.failure),
                                                                                           *state.connected_credential);
                }
                settlement::meter_stream_event(meter, ProviderEvent(std::move(copy)));
            }
        }
    }
}

}  // namespace

Failure build_transport_or_deadline_failure(const RelayState& state, Instant request_deadline) {
    if (time_left(*state.clock, request_deadline) > nanoseconds(0)) return transport_failure();
    return build_failure(records::FailureClass::timeout, std::string(kRequestDeadlineMessage));
}

namespace {

std::optional<Failure> check_stream_deadlines_at(const RelayState& state, Instant now, Instant request_deadline,
                                                 nanoseconds progress_window) {
    if (span_between(now, request_deadline) == nanoseconds(0)) {
        return build_transport_or_deadline_failure(state, request_deadline);
    }
    // A provider-run tool may keep the stream silent.
    if (state.provider_tool_open()) return std::nullopt;
    if (state.first_token_armed) {
        if (span_between(now, state.first_token_deadline) > nanoseconds(0)) return std::nullopt;
        Failure failure = build_failure(records::FailureClass::timeout, std::string(kFirstTokenMessage));
        failure.failover_eligible = true;
        return failure;
    }
    if (state.last_progress && span_between(*state.last_progress, now) >= effective_window(state, progress_window)) {
        Failure failure = build_failure(records::FailureClass::transport, std::string(kNoProgressMessage));
        failure.failover_eligible = true;
        return failure;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Failure> check_stream_deadlines(const RelayState& state, Instant request_deadline,
                                              nanoseconds progress_window) {
    return check_stream_deadlines_at(state, state.clock->now(), request_deadline, progress_window);
}

void close_provider_stream(RelayState& state) {
    state.body.reset();
    state.body_ended = true;
    flush_retained_frames(state, dialects::release_held_terminal(state.stream));
    std::optional<Failure> failure;
    for (;;) {
        auto moved = apply_stop_sequences(state);
        if (!moved) {
            state.pending_events.clear();
            failure = std::move(moved.error());
            break;
        }
        if (!*moved) break;
    }
    if (auto meter = std::exchange(state.meter, nullptr)) {
        for (const ProviderEvent& event : state.ready_events) {
            if (!event.get_if<events::Usage>()) settlement::meter_stream_event(*meter, event);
            settlement::record_stream_terminal(*meter, event);
        }
    }
    if (failure) state.ready_events.emplace_back(events::Failed{std::move(*failure)});
}

std::optional<Failure> fail_provider_stream(RelayState& state, Failure failure) {
    state.body_ended = true;
    state.body.reset();
    auto resolved = dialects::resolve_stream_failure(state.stream, std::move(failure));
    if (!resolved) return std::move(resolved.error());
    flush_retained_frames(state, std::move(*resolved));
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Polling

namespace {

struct PollParams {
    Instant request_deadline;
    nanoseconds progress_window;
    Instant request_sent_at;
    async::PollWait* now;  // set for a poll that never waits for the body (see poll_relay_event_now)
    // Set for a collecting poll (never with `now`): the event is appended here rather than moved
    // through the outcome, and the outcome is NotReady.
    std::vector<ProviderEvent>* collected;
};

// Step 9: the event at the front of `from` leaves the relay, built in place in the outcome.
std::optional<RelayOutcome> hand_out_outcome(RelayState& state, events::EventQueue& from) {
    std::optional<RelayOutcome> out(std::in_place, std::in_place_type<ProviderEvent>, std::move(from.front()));
    from.pop_front();
    from.give_room_back();
    note_handed_out(state, std::get<ProviderEvent>(*out));
    return out;
}

// The same into the collected list.
std::optional<RelayOutcome> hand_out_collected(RelayState& state, events::EventQueue& from,
                                               std::vector<ProviderEvent>& into) {
    into.push_back(std::move(from.front()));
    from.pop_front();
    from.give_room_back();
    note_handed_out(state, into.back());
    return RelayOutcome(NotReady{});
}

// Apart, so the outcome's own path returns its one named result in place.
std::optional<RelayOutcome> hand_out(RelayState& state, events::EventQueue& from, const PollParams& p) {
    if (p.collected != nullptr) return hand_out_collected(state, from, *p.collected);
    return hand_out_outcome(state, from);
}

// What a poll waits for when the body has to be awaited.
struct BodyWait {
    Instant wake_at;
    std::optional<Instant> held;
};

// Around a call into the body: what runs meanwhile reads the clock afresh, and so does the rest of
// the stretch.
void leave_clock(RelayState& state) {
    state.poll_open = false;
    state.poll_instant.reset();
}
void resume_clock(RelayState& state) {
    state.poll_open = true;
    state.poll_instant.reset();
}

// One stretch of a poll's work between two calls into the body or two awaits, reading the clock at
// most once (RelayState::poll_now); the first stretch of a poll also takes the consumer's time
// since the last hand-out off the progress window. Only ever a local of a stretch that does not
// await, so no reading outlives its stretch, and a poll's frame destroyed at an await (its task
// cancelled, its context shut down) touches no state.
class PollStretch {
public:
    PollStretch(RelayState& state, bool poll_starts) : state_(state) {
        resume_clock(state_);
        if (!poll_starts) return;
        // The consumer's time between two polls never counts against the progress window.
        if (auto handed = std::exchange(state_.handed_out_at, std::nullopt); handed && state_.last_progress) {
            state_.last_progress =
                later_by_saturating(*state_.last_progress, span_between(*handed, state_.poll_now()));
        }
    }
    PollStretch(const PollStretch&) = delete;
    PollStretch& operator=(const PollStretch&) = delete;
    ~PollStretch() { leave_clock(state_); }

private:
    RelayState& state_;
};

// One piece of the body (or its end, or its error): an outcome to give back, or nothing to go
// on polling. `yield` is set when a held terminal asks to let other tasks run once first.
std::optional<RelayOutcome> take_piece(RelayState& state, const PollParams& p,
                                       std::expected<std::string, upstream::BodyError> item,
                                       const std::optional<Instant>& held, bool& yield) {
    std::optional<Failure> failure;
    if (!item) {
        const upstream::BodyError& error = item.error();
        if (error.kind == upstream::BodyError::Kind::cancelled) return NotReady{};
        if (error.kind == upstream::BodyError::Kind::timed_out) {
            if (held) {
                close_provider_stream(state);
                return std::nullopt;
            }
            if (auto deadline = check_stream_deadlines(state, p.request_deadline, p.progress_window)) {
                return std::move(*deadline);
            }
            return build_transport_or_deadline_failure(state, p.request_deadline);
        }
        failure = transport_failure();
        failure->provider_detail = upstream::describe_transport_error("stream", error.transport);
    } else if (item->empty()) {
        failure = finish_body(state);
    } else {
        std::string chunk = std::move(*item);
        if (held && held_grace_over(state, *held, p.request_deadline, p.progress_window)) {
            close_provider_stream(state);
            return std::nullopt;
        }
        if (!state.first_byte_recorded) {
            state.first_byte_recorded = true;
            state.metrics->time_to_first_byte_ms.record_elapsed(time_since(*state.clock, p.request_sent_at));
        }
        // The frames are read where they lie (mostly in the chunk), before the chunk goes back.
        if (auto frames = framing::decode_stream_views(state.decoder, chunk); !frames) {
            failure = decoder_failure(std::move(frames.error()));
        } else {
            // About one event a frame, in room an emptied queue of this thread lent back.
            if (!frames->empty()) state.pending_events.reserve_more(frames->size());
            for (const events::FrameView& frame : *frames) {
                failure = normalize_and_commit(state, frame);
                if (failure) break;
            }
            framing::release_stream_views(state.decoder);
        }
        if (state.body) state.body->recycle(std::move(chunk));
        // A held terminal waits for a late usage report.
        if (!failure && held_instant(state)) yield = true;
    }
    if (failure) {
        if (auto reported = fail_provider_stream(state, std::move(*failure))) return std::move(*reported);
    }
    return std::nullopt;
}

// The poll as far as it goes without waiting: an outcome, or nothing with `wait` set when the
// body must be awaited (a waiting poll, or a body without a ready point).
std::optional<RelayOutcome> advance(RelayState& state, const PollParams& p, BodyWait& wait) {
    for (;;) {
        if (!state.ready_events.empty()) return hand_out(state, state.ready_events, p);

        auto step = stage_pending_front(state);
        if (!step) return std::move(step.error());
        // The ready queue is empty: an event the stage passes as it is leaves from where it is.
        if (*step == StageStep::passes) return hand_out(state, state.pending_events, p);
        if (*step == StageStep::consumed) continue;

        if (state.body_ended || !state.body) return StreamEnd{};

        const std::optional<Instant> held = held_instant(state);
        const Instant now = state.poll_now();
        if (held) {
            if (held_grace_over(*held, now, p.request_deadline, p.progress_window)) {
                close_provider_stream(state);
                continue;
            }
        } else if (auto failure = check_stream_deadlines_at(state, now, p.request_deadline, p.progress_window)) {
            return std::move(*failure);
        }

        Instant wake_at = wait_until(state, held, now, p.request_deadline, p.progress_window);
        std::optional<async::WatchPoint> ready;
        if (p.now != nullptr) ready = state.body->ready_point();
        if (!ready) {
            state.parked_until.reset();
            wait = BodyWait{wake_at, held};
            return std::nullopt;
        }
        wake_at = state.parked_until.value_or(wake_at);
        leave_clock(state);
        auto piece = state.body->try_next(wake_at);
        resume_clock(state);
        if (!piece) {
            state.parked_until = wake_at;
            p.now->ready = std::move(ready);
            p.now->until = wake_at;
            return NotReady{};
        }
        state.parked_until.reset();
        bool yield = false;
        if (auto out = take_piece(state, p, std::move(*piece), held, yield)) return out;
        if (yield) {
            p.now->yield = true;
            return NotReady{};
        }
    }
}

// The poll with its waits; its frame is made only when the fast path above cannot answer.
asio::awaitable<RelayOutcome> poll_relay(RelayState& state, PollParams p) {
    BodyWait wait;
    std::optional<RelayOutcome> out;
    {
        const PollStretch stretch(state, true);
        out = advance(state, p, wait);
    }
    if (out) co_return std::move(*out);
    for (;;) {
        auto item = co_await state.body->next(wait.wake_at);
        bool yield = false;
        {
            const PollStretch stretch(state, false);
            out = take_piece(state, p, std::move(item), wait.held, yield);
            if (!out && !yield) out = advance(state, p, wait);
        }
        if (out) co_return std::move(*out);
        if (!yield) continue;
        if (p.now != nullptr) {
            p.now->yield = true;
            co_return NotReady{};
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cancellation_requested(cs)) co_return NotReady{};
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        {
            const PollStretch stretch(state, false);
            out = advance(state, p, wait);
        }
        if (out) co_return std::move(*out);
    }
}

}  // namespace

asio::awaitable<RelayOutcome> poll_relay_event(RelayState& state, Instant request_deadline, nanoseconds progress_window,
                                               Instant request_sent_at) {
    return poll_relay(state, PollParams{request_deadline, progress_window, request_sent_at, nullptr, nullptr});
}

asio::awaitable<RelayOutcome> poll_relay_event_now(RelayState& state, Instant request_deadline,
                                                   nanoseconds progress_window, Instant request_sent_at,
                                                   async::PollWait& wait) {
    return poll_relay(state, PollParams{request_deadline, progress_window, request_sent_at, &wait, nullptr});
}

std::optional<RelayOutcome> poll_relay_event_buffered(RelayState& state, Instant request_deadline,
                                                      nanoseconds progress_window, Instant request_sent_at) {
    const PollStretch stretch(state, true);
    BodyWait wait;
    return advance(state, PollParams{request_deadline, progress_window, request_sent_at, nullptr, nullptr}, wait);
}

std::optional<RelayOutcome> poll_relay_event_inline(RelayState& state, Instant request_deadline,
                                                    nanoseconds progress_window, Instant request_sent_at,
                                                    async::PollWait& wait) {
    const PollStretch stretch(state, true);
    BodyWait body_wait;
    return advance(state, PollParams{request_deadline, progress_window, request_sent_at, &wait, nullptr},
                   body_wait);
}

// Room for an ordinary answer's events at once (a role, a few deltas, the finish, the usage),
// rather than growing through every power of two.
constexpr std::size_t kCollectedReserve = 32;

namespace {

// poll_relay_event_buffered for collection: an event goes straight to the end of `into`.
std::optional<RelayOutcome> poll_collected(RelayState& state, Instant request_deadline, nanoseconds progress_window,
                                           Instant request_sent_at, std::vector<ProviderEvent>& into) {
    const PollStretch stretch(state, true);
    BodyWait wait;
    return advance(state, PollParams{request_deadline, progress_window, request_sent_at, nullptr, &into}, wait);
}

// Counts the event against the 64 MiB estimate: the output-limit failure past it.
std::expected<void, Failure> charge_collected_event(std::uint64_t& total, const ProviderEvent& event) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(total, encode::estimate_event_size(event), &sum)) {
        sum = std::numeric_limits<std::uint64_t>::max();
    }
    total = sum;
    if (total > kCollectedEventsLimit) return std::unexpected(dialects::build_output_limit_failure());
    return {};
}

// The steps for an event that has joined the collected list: a failure's usage, the
// settlement's counts and the charge. Whether the event ends the collection.
std::expected<bool, Failure> take_collected_event(AttemptStream& stream, std::uint64_t& total,
                                                  const ProviderEvent& got) {
    if (got.get_if<events::Failed>()) {
        stream.settled_usage = resolve_stream_usage(stream.relay, std::move(stream.settled_usage));
    }
    encode::accumulate_settlement_event(got, stream.settled_usage, stream.settled_tool_names);
    if (auto charged = charge_collected_event(total, got); !charged) return std::unexpected(std::move(charged.error()));
    return got.is_terminal();
}

}  // namespace

std::expected<void, Failure> push_collected_event(std::uint64_t& total, std::vector<ProviderEvent>& list,
                                                  ProviderEvent event) {
    if (auto charged = charge_collected_event(total, event); !charged) return charged;
    list.push_back(std::move(event));
    return {};
}

asio::awaitable<std::expected<std::vector<ProviderEvent>, Failure>> collect_relay_events(AttemptStream& stream,
                                                                                         Instant request_deadline,
                                                                                         nanoseconds progress_window,
                                                                                         Instant request_sent_at) {
    std::uint64_t total = 0;
    std::vector<ProviderEvent> list;
    list.reserve(kCollectedReserve);
    for (ProviderEvent& event : std::exchange(stream.prefetched_events, {})) {
        if (auto pushed = push_collected_event(total, list, std::move(event)); !pushed) {
            co_return std::unexpected(std::move(pushed.error()));
        }
    }
    if (!list.empty() && list.back().is_terminal()) co_return list;
    for (;;) {
        // What is already received needs no coroutine of its own; only a wait for the body does.
        const std::size_t before = list.size();
        std::optional<RelayOutcome> buffered =
            poll_collected(stream.relay, request_deadline, progress_window, request_sent_at, list);
        if (list.size() > before) {
            // The event went straight to the list.
            auto ended = take_collected_event(stream, total, list.back());
            if (!ended) co_return std::unexpected(std::move(ended.error()));
            if (*ended) co_return list;
            continue;
        }
        if (!buffered) {
            RelayOutcome awaited =
                co_await poll_relay_event(stream.relay, request_deadline, progress_window, request_sent_at);
            buffered = std::move(awaited);
        }
        RelayOutcome& outcome = *buffered;
        if (std::holds_alternative<NotReady>(outcome)) {
            // Only a cancelled wait ends a poll unready: the collecting task is going away.
            co_return std::unexpected(build_failure(records::FailureClass::cancelled, "request cancelled"));
        }
        if (!std::holds_alternative<ProviderEvent>(outcome)) {
            stream.settled_usage = resolve_stream_usage(stream.relay, std::move(stream.settled_usage));
        }
        if (auto* failure = std::get_if<Failure>(&outcome)) co_return std::unexpected(std::move(*failure));
        if (std::holds_alternative<StreamEnd>(outcome)) {
            Failure failure =
                build_failure(records::FailureClass::malformed_response, std::string(kEndedWithoutTerminalMessage));
            failure.retryable_same_deployment = true;
            failure.failover_eligible = true;
            co_return std::unexpected(std::move(failure));
        }
        list.push_back(std::move(std::get<ProviderEvent>(outcome)));
        auto ended = take_collected_event(stream, total, list.back());
        if (!ended) co_return std::unexpected(std::move(ended.error()));
        if (*ended) co_return list;
    }
}

}  // namespace cvn::relay
