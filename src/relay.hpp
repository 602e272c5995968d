// The relay of one upstream response: pulls the provider body through the framing decoder and
// the dialect normalizer, runs every event through the per-event stage, enforces the request
// deadline, the first-token deadline and the progress window, and hands the events out one at a
// time (or collected, for answers sent as one JSON body).
//
// Owns: the RelayState of one attempt (the body, the decoder, the two event queues, the clocks
// of the deadline rules and the tables of the per-event stage; the normalizer's share lives in
// its dialects::StreamState). One task owns a state at a time; it takes no locks of its own and
// holds the meter's lock only inside the meter's calls. Dropping a state closes the stream.
//
// Time comes from a RelayClock and the body is a BodySource, so tests run the deadline rules
// on a scripted clock and body; production uses steady_clock and the upstream client's body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "async/first_of.hpp"
#include "dialects.hpp"
#include "events.hpp"
#include "eventstream.hpp"
#include "metrics.hpp"
#include "records/failure.hpp"
#include "settlement/meter.hpp"
#include "stop_sequences.hpp"
#include "upstream.hpp"

namespace cvn::relay {

using events::ProviderEvent;
using records::Failure;
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// ---------------------------------------------------------------------------------------------
// Time and body

class RelayClock {
public:
    virtual ~RelayClock() = default;
    [[nodiscard]] virtual Instant now() const = 0;
    [[nodiscard]] virtual WallTime wall_now() const = 0;
};

// steady_clock and system_clock.
[[nodiscard]] std::shared_ptr<const RelayClock> system_relay_clock();

// The provider body as its one consumer pulls it.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next chunk, an empty string at the end (and on every later call), or an error:
    // `timed_out` once `wake_at` has passed with nothing received, `cancelled` when the waiting
    // coroutine was cancelled (nothing is lost; the next call goes on).
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, upstream::BodyError>> next(
        Instant wake_at) = 0;
    // Without waiting: what next() would answer now (`timed_out` once `wake_at` has passed with
    // nothing received), or nothing yet. Only a source that can be watched answers it.
    [[nodiscard]] virtual std::optional<std::expected<std::string, upstream::BodyError>> try_next(Instant wake_at);
    // Settled when try_next may have something new; none for a source that can only be waited on.
    [[nodiscard]] virtual std::optional<async::WatchPoint> ready_point() const;
    // Takes back a chunk the relay is done with, for the source to buffer the next one in.
    virtual void recycle(std::string chunk);
};

// The upstream client's body behind the interface (its buffer pauses the transfer when the
// relay falls behind).
[[nodiscard]] std::unique_ptr<BodySource> make_upstream_body_source(upstream::ResponseBody body);

// ---------------------------------------------------------------------------------------------
// Capture seam: what the capture collector observes of a relay. Implementations lock inside.

class CaptureObserver {
public:
    virtual ~CaptureObserver() = default;
    virtual void observe_event(const ProviderEvent& event) = 0;
    virtual void observe_frames(std::vector<dialects::ChoiceLogprobsRecord> records, bool overflow) = 0;
};

// ---------------------------------------------------------------------------------------------
// Members of the per-event stage

struct InterceptedToolCall {
    std::string call_id;
    std::string name;
    std::string raw_arguments;
    friend bool operator==(const InterceptedToolCall&, const InterceptedToolCall&) = default;
};

inline constexpr std::size_t kMaxInterceptedCalls = 8;
inline constexpr std::uint64_t kMaxInterceptedBytes = 65'536;

// The calls of one tool that the gateway runs itself, taken out of the stream.
struct ToolInterception {
    std::optional<std::string> intercepted_tool_name;
    std::set<std::uint32_t> intercepted_indexes;
    std::vector<InterceptedToolCall> intercepted_calls;  // completion order, at most 8
    std::uint64_t intercepted_bytes = 0;                 // saturating
    bool interception_overflow = false;
};

// Only the first tool call passes when the deployment serializes tool calls.
struct SingleToolCallMode {
    enum class State : std::uint8_t { off, armed, locked };
    State state = State::off;
    std::uint32_t locked_index = 0;
    std::set<std::uint32_t> suppressed_tool_indexes;
};

struct NativeToolTranslation {
    std::string name;
    std::optional<std::string> namespace_;
    bool custom = false;
};

// What the per-event stage keeps for a stream with tools or stop sequences.
struct StageTables {
    std::set<std::string> open_server_tool_uses;
    std::set<std::string> open_hosted_tool_items;
    std::set<std::uint32_t> open_anthropic_tool_calls;
    ToolInterception interception;
    SingleToolCallMode single_tool_call;
    std::map<std::string, NativeToolTranslation, std::less<>> native_tool_names;
    std::set<std::uint32_t> translated_custom_indexes;
    std::optional<StopSequenceMatcher> stop_matcher;
};

// Logprobs records taken while no capture is attached (at most 64 KiB).
inline constexpr std::uint64_t kKeptLogprobsLimit = 65'536;
struct KeptLogprobs {
    std::vector<dialects::ChoiceLogprobsRecord> records;
    std::uint64_t total_bytes = 0;
    bool overflow = false;
};

// ---------------------------------------------------------------------------------------------
// The relay state

struct RelayState {
    RelayState(dialects::StreamState stream_state, std::unique_ptr<BodySource> body_source,
               Instant first_token_deadline, std::shared_ptr<const RelayClock> clock);
    // The stream state made in place (it is 1.3 KB; create_relay_state's way).
    RelayState(events::ProviderDialect dialect, std::optional<std::string> reasoning_route_digest,
               std::unique_ptr<BodySource> body_source, Instant first_token_deadline,
               std::shared_ptr<const RelayClock> clock);
    RelayState(RelayState&&) noexcept = default;
    RelayState& operator=(RelayState&&) = delete;
    // Closes the stream first, so what is still queued is shown to the meter.
    ~RelayState();

    // The normalizer's share: dialect, flags, usage, tool tables, output budget, held terminal.
    dialects::StreamState stream;
    bool is_anthropic = false;
    framing::StreamDecoder decoder;
    std::unique_ptr<BodySource> body;  // null once closed, failed or at its end
    bool body_ended = false;

    events::EventQueue pending_events;  // committed, not yet through the stage
    events::EventQueue ready_events;    // through the stage, waiting to be handed out

    Instant first_token_deadline;
    bool first_token_armed = true;
    bool disarm_on_progress = false;
    std::optional<Instant> last_progress;
    std::optional<Instant> handed_out_at;
    // The clock as the running poll first read it in its current stretch of work, for the stamps
    // and checks of that stretch: one read rather than one per stamp. A stretch ends at every call
    // into the body (which may take time) and with the poll; outside a poll every reading is fresh.
    std::optional<Instant> poll_instant;
    bool poll_open = false;
    [[nodiscard]] Instant poll_now() {
        if (poll_instant) return *poll_instant;
        const Instant now = clock->now();
        if (poll_open) poll_instant = now;
        return now;
    }
    // The end of the body wait a poll without waiting gave back unfinished: the next such poll
    // waits to the same instant, as one waiting poll would have.
    std::optional<Instant> parked_until;
    bool first_byte_recorded = false;
    std::optional<WallTime> first_output_at;

    // Per-event stage. A stream of text alone never makes its tables.
    Boxed<StageTables> tables;
    StageTables& stage_tables() { return tables ? *tables : tables.emplace(); }
    // A provider-run tool is in progress (its use or item is open).
    [[nodiscard]] bool provider_tool_open() const noexcept {
        return tables && (!tables->open_server_tool_uses.empty() || !tables->open_hosted_tool_items.empty());
    }
    [[nodiscard]] bool anthropic_tool_call_open() const noexcept {
        return tables && !tables->open_anthropic_tool_calls.empty();
    }
    // The interception holds calls, complete or still streaming.
    [[nodiscard]] bool calls_intercepted() const noexcept {
        return tables && (!tables->interception.intercepted_calls.empty() ||
                          !tables->interception.intercepted_indexes.empty());
    }
    events::EventList stage_scratch;  // reused by each event's pass through the stage

    // Observers and retained records.
    KeptLogprobs kept_logprobs;
    // The gateway asked for the log probabilities (the capture probe), not the client.
    bool logprobs_injected = false;
    std::shared_ptr<CaptureObserver> capture;
    std::shared_ptr<settlement::StreamMeter> meter;
    // The tier verdict last given to `meter` (nothing given yet while null): most frames leave the
    // verdict as it was, and the meter's write takes its lock.
    const settlement::StreamMeter* tier_meter = nullptr;
    settlement::ServiceTierResolution metered_tier;
    // The provider name of a customer-owned connection; failures are reworded for it.
    std::optional<std::string> connected_credential;

    std::shared_ptr<const RelayClock> clock;
    metrics::GatewayMetrics* metrics = &metrics::gateway_metrics();

private:
    struct LiveMark {
        bool live = true;
        LiveMark() = default;
        LiveMark(LiveMark&& other) noexcept : live(other.live) { other.live = false; }
        LiveMark& operator=(LiveMark&&) = delete;
    };
    LiveMark live_;
};

// Takes the body out of the response (the rest is released).
[[nodiscard]] RelayState create_relay_state(upstream::UpstreamResponse response, events::ProviderDialect dialect,
                                            Instant first_token_deadline,
                                            std::optional<std::string> reasoning_route_digest);
// The same over any body and clock.
[[nodiscard]] RelayState create_relay_state(std::unique_ptr<BodySource> body, events::ProviderDialect dialect,
                                            Instant first_token_deadline,
                                            std::optional<std::string> reasoning_route_digest,
                                            std::shared_ptr<const RelayClock> clock);

// ---------------------------------------------------------------------------------------------
// Polling

struct StreamEnd {
    friend bool operator==(const StreamEnd&, const StreamEnd&) = default;
};
// The wait was cancelled before anything arrived; polling again goes on where it stopped.
struct NotReady {
    friend bool operator==(const NotReady&, const NotReady&) = default;
};
using RelayOutcome = std::variant<ProviderEvent, Failure, StreamEnd, NotReady>;

// The next event, a failure, or the end of the stream. After the end or a failure the caller
// polls no more.
[[nodiscard]] boost::asio::awaitable<RelayOutcome> poll_relay_event(RelayState& state, Instant request_deadline,
                                                                    std::chrono::nanoseconds progress_window,
                                                                    Instant request_sent_at);

// The same, except that it never waits for the body: when the body has nothing yet it answers
// NotReady and sets `wait` (the body's ready point and the instant to poll again by, or a yield
// while a held terminal waits). The next call goes on where this one stopped. A body that cannot
// be watched is waited on as by poll_relay_event.
[[nodiscard]] boost::asio::awaitable<RelayOutcome> poll_relay_event_now(RelayState& state, Instant request_deadline,
                                                                        std::chrono::nanoseconds progress_window,
                                                                        Instant request_sent_at, async::PollWait& wait);

// The next outcome when it needs no wait for the body (what was received already, the end, a
// deadline already passed), as poll_relay_event would give it; nothing when the body has to be
// awaited, which poll_relay_event then does. No coroutine is made for the answered polls.
[[nodiscard]] std::optional<RelayOutcome> poll_relay_event_buffered(RelayState& state, Instant request_deadline,
                                                                    std::chrono::nanoseconds progress_window,
                                                                    Instant request_sent_at);

// poll_relay_event_now without a coroutine: nothing only for a body that cannot be watched,
// which poll_relay_event_now then waits on.
[[nodiscard]] std::optional<RelayOutcome> poll_relay_event_inline(RelayState& state, Instant request_deadline,
                                                                  std::chrono::nanoseconds progress_window,
                                                                  Instant request_sent_at, async::PollWait& wait);

// What the attempt hands to a route with a started stream.
struct AttemptStream {
    RelayState relay;
    std::optional<events::TokenUsage> settled_usage;
    std::vector<ProviderEvent> prefetched_events;  // taken by the attempt, to be seen first
    std::vector<std::string> settled_tool_names;
};

inline constexpr std::uint64_t kCollectedEventsLimit = 67'108'864;

// The events up to and including the terminal event, for answers sent as one body.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<ProviderEvent>, Failure>> collect_relay_events(
    AttemptStream& stream, Instant request_deadline, std::chrono::nanoseconds progress_window, Instant request_sent_at);

// Appends under the 64 MiB estimate; past it, the output-limit failure (the event is released).
[[nodiscard]] std::expected<void, Failure> push_collected_event(std::uint64_t& total, std::vector<ProviderEvent>& list,
                                                                ProviderEvent event);

// A copy of the reported usage when there is one, else the fallback.
[[nodiscard]] std::optional<events::TokenUsage> resolve_stream_usage(const RelayState& state,
                                                                     std::optional<events::TokenUsage> fallback);
[[nodiscard]] std::optional<std::string> clone_reported_provider(const RelayState& state);

// ---------------------------------------------------------------------------------------------
// Stages around the per-event stage

// Commits the events of one frame or end step: retained logprobs, the meter, the pending queue.
void flush_retained_frames(RelayState& state, events::EventList events);
// As above, moving the events out of `events` and leaving it empty with its room kept.
void commit_frame_events(RelayState& state, events::EventList& events);

// The request deadline, then (unless a provider-run tool is open) the first-token deadline or
// the progress window.
[[nodiscard]] std::optional<Failure> check_stream_deadlines(const RelayState& state, Instant request_deadline,
                                                            std::chrono::nanoseconds progress_window);

// Ends the upstream stream early: releases the body, brings the held terminal and every
// pending event into the ready queue, shows the ready events to the meter and lets it go.
void close_provider_stream(RelayState& state);

// Ends the stream on a failure: the failure to report, or nothing when events took its place.
[[nodiscard]] std::optional<Failure> fail_provider_stream(RelayState& state, Failure failure);

// Transport failure while time is left before the deadline, else the deadline failure.
[[nodiscard]] Failure build_transport_or_deadline_failure(const RelayState& state, Instant request_deadline);

inline constexpr std::string_view kRequestDeadlineMessage = "gateway execution deadline exceeded";
inline constexpr std::string_view kFirstTokenMessage = "provider did not send the first token in time";
inline constexpr std::string_view kNoProgressMessage = "provider stopped making progress; retry the request";
inline constexpr std::string_view kTransportMessage = "provider transport failed; retry the request";
inline constexpr std::string_view kEndedWithoutTerminalMessage = "provider stream ended without a terminal event";

}  // namespace cvn::relay
