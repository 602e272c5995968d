// The edge between a request and the client's connection: reading a request body within the
// gateway's limit, and delivering a streamed (server-sent-event) response: frames go into a
// bounded body channel before a delivery deadline, idle streams get keep-alive comments, and
// the final frames of a keyed stream are published to the replay window before they are sent.
//
// Owns: the body channel's producer side (the HTTP layer's StreamProducer drains the receiver
// into the ResponseWriter and drops the receiver when the client goes away) and, per stream,
// its DeliveryState. The stream task owns the DeliveryState; nothing here takes a lock apart
// from the replay window's.
//
// Threads: a stream task that uses relay_with_keepalive runs on a strand when its context has
// several threads (its wait's timer and cancellation run on the task's executor).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/bounded_channel.hpp"
#include "async/first_of.hpp"
#include "encode_responses/state.hpp"
#include "events.hpp"
#include "boxed.hpp"
#include "replay.hpp"
#include "respond.hpp"
#include "server.hpp"
#include "server/gateway_headers.hpp"
#include "settlement.hpp"

namespace cvn::delivery {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kRequestBodyLimit = 67'108'864;
inline constexpr std::size_t kReplayCaptureLimit = 67'108'864;
inline constexpr std::string_view kKeepAliveFrame = ": keepalive\n\n";
inline constexpr Clock::duration kKeepAliveInterval = std::chrono::seconds(1);

// ---------------------------------------------------------------------------------------------
// Body limit

// The whole body; 408 "request_timeout" when the transport timed the read out (a stalled body,
// or one not whole by its deadline); otherwise 413 "request_too_large" as soon as more than
// `limit` bytes arrive or the body cannot be read (client gone, bad framing).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, PublicError>> read_request_body(
    server::BodyStream& body, std::size_t limit = kRequestBodyLimit);

// As read_request_body, with why the body did not arrive: too_large past `limit`, else the
// transport's reason, so a route with its own timeout answer can give it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, server::BodyError>> read_request_bytes(
    server::BodyStream& body, std::size_t limit = kRequestBodyLimit);

// ---------------------------------------------------------------------------------------------
// Body channel

using BodyChannel = async::BoundedChannel<std::string>;
using BodySender = BodyChannel::Sender;

struct SseBody {
    BodySender sender;                // the stream task's end; frames go here
    server::StreamProducer producer;  // for server::Response::stream / build_sse_response
};

// A channel of `capacity` frames whose producer writes each frame to the client in order and
// closes the channel when a write fails. The body ends when every sender is gone. Capacity 0 is
// a programming fault.
[[nodiscard]] SseBody open_sse_body(std::size_t capacity);

// ---------------------------------------------------------------------------------------------
// Clock of the keep-alive cadence (tests drive their own)

class DeliveryClock {
public:
    virtual ~DeliveryClock() = default;
    [[nodiscard]] virtual Clock::time_point now() const = 0;
    // What a wait for `at` watches. None for the monotonic clock: the stream's own timer serves.
    // A clock moved by other means gives a point that holds from `at` on (settling it earlier
    // only costs a look at the clock).
    [[nodiscard]] virtual std::optional<async::WatchPoint> watch_until(Clock::time_point at) = 0;
};

// The monotonic clock and the runtime's timers.
[[nodiscard]] DeliveryClock& steady_delivery_clock() noexcept;

// ---------------------------------------------------------------------------------------------
// Frame delivery

struct DeliveryState {
    DeliveryState(BodySender body_sender, bool keep_relaying, DeliveryClock& delivery_clock = steady_delivery_clock())
        : last_delivery(delivery_clock.now()), sender(std::move(body_sender)),
          keep_relaying_after_disconnect(keep_relaying), clock(&delivery_clock) {}

    Clock::time_point last_delivery;  // a frame or keep-alive last went into the channel
    BodySender sender;
    // Set while the request holds a replay reservation: the stream runs to its end after the
    // client left, so that its result can still be published.
    bool keep_relaying_after_disconnect = false;
    DeliveryClock* clock;
    // The relay wait's registrations and keep-alive timer, made at the first wait that suspends.
    std::unique_ptr<async::FirstOf> waits;
};

// True when the frame went into the channel. A deadline that has passed (or is now) drops the
// frame without touching the channel; otherwise the send waits for room until the deadline.
[[nodiscard]] boost::asio::awaitable<bool> send_before_deadline(async::Deadline deadline, const BodySender& sender,
                                                                std::string frame);

// True when the stream may go on: the frame was delivered, or the client is gone but the
// stream keeps relaying for its replay entry (the frame is dropped).
[[nodiscard]] boost::asio::awaitable<bool> deliver_sse_chunk(async::Deadline deadline, DeliveryState& state,
                                                             std::string frame);

// Enqueues a keep-alive without waiting (skipped when the channel is full or closed) and counts
// it as a delivery either way.
void send_keepalive(DeliveryState& state);

// ---------------------------------------------------------------------------------------------
// Relay with keep-alive

struct ClientGone {};

// The relay as the stream task pumps it.
template <typename Item>
class RelaySource {
public:
    virtual ~RelaySource() = default;
    // The next item, never waiting: when there is none yet, nothing, with `wait` set to what to
    // wait for before the next call (which goes on where this one stopped).
    virtual boost::asio::awaitable<std::optional<Item>> poll(async::PollWait& wait) = 0;
    // The same poll without a coroutine frame, when the source can answer so; false: use poll.
    virtual bool poll_inline(async::PollWait& wait, std::optional<Item>& item) {
        static_cast<void>(wait);
        static_cast<void>(item);
        return false;
    }
};

namespace detail {

enum class RelayWake : std::uint8_t { client_gone, poll, tick };

// One wait for the first of: the client going away (unless the stream keeps relaying), what the
// relay's `wait` names, the keep-alive being due; preferred in that order when several hold. A
// cancelled wait answers client_gone (the task is being stopped).
boost::asio::awaitable<RelayWake> wait_relay_step(DeliveryState& state, const async::PollWait& wait);

// The pieces of wait_relay_step's wait on the sources, for a caller that waits on state.waits
// itself (so that no frame of the step's stays across the wait): the sources listed for one wait,
// and what the wait that ended means (nothing: woken early, list and wait again).
struct RelayWaitSources {
    std::array<async::WatchPoint, 3> points;
    std::size_t count = 0;
    std::size_t relay_at = 0;
    std::optional<async::Deadline> deadline;
    [[nodiscard]] std::span<const async::WatchPoint> listed() const noexcept { return {points.data(), count}; }
};
void list_relay_wait_sources(DeliveryState& state, const async::PollWait& wait, RelayWaitSources& out);
[[nodiscard]] std::optional<RelayWake> read_relay_wake(const DeliveryState& state, const async::PollWait& wait,
                                                       const RelayWaitSources& sources,
                                                       const async::FirstOf::Woken& woken);

}  // namespace detail

// One relay item exactly as the relay yields it, or ClientGone. While the relay waits, the client
// gets a keep-alive comment after each full second in which nothing was delivered. A tick never
// interrupts the relay: it is polled again only when what it waits for has come.
template <typename Item>
boost::asio::awaitable<std::expected<Item, ClientGone>> relay_with_keepalive(DeliveryState& state,
                                                                             RelaySource<Item>& relay) {
    if (!state.keep_relaying_after_disconnect && state.sender.is_closed()) co_return std::unexpected(ClientGone{});
    if (state.clock->now() - state.last_delivery >= kKeepAliveInterval) send_keepalive(state);
    for (;;) {
        async::PollWait wait;
        std::optional<Item> item;
        if (!relay.poll_inline(wait, item)) {
            std::optional<Item> polled = co_await relay.poll(wait);
            item = std::move(polled);
        }
        if (item) co_return std::move(*item);
        for (;;) {
            const detail::RelayWake wake = co_await detail::wait_relay_step(state, wait);
            if (wake == detail::RelayWake::client_gone) co_return std::unexpected(ClientGone{});
            if (wake == detail::RelayWake::poll) break;
            send_keepalive(state);
        }
    }
}

enum class RelayPass : std::uint8_t { item, client_gone, wait, poll };

// The first pass of relay_with_keepalive without a coroutine frame, for a caller that drives the
// rest itself (so that no frame of the relay's stays across its waits): `item` set; the client
// gone; `wait` set to what to wait for; or `poll` when the source must be polled by its coroutine.
template <typename Item>
RelayPass relay_first_pass(DeliveryState& state, RelaySource<Item>& relay, async::PollWait& wait,
                           std::optional<Item>& item) {
    if (!state.keep_relaying_after_disconnect && state.sender.is_closed()) return RelayPass::client_gone;
    if (state.clock->now() - state.last_delivery >= kKeepAliveInterval) send_keepalive(state);
    if (!relay.poll_inline(wait, item)) return RelayPass::poll;
    return item ? RelayPass::item : RelayPass::wait;
}

// ---------------------------------------------------------------------------------------------
// Final frames of a stream

// The final settlement from the stream's terminal event: `incomplete` settles "incomplete",
// `failed` settles "failed" with its (sanitized) failure, every other terminal "completed". With
// no terminal event the request is settled as cut off by its client when `settle_cut_off` is
// set, else nothing is sent (true). The usage and tool names travel with the settlement.
[[nodiscard]] boost::asio::awaitable<bool> settle_stream_terminal(settlement::RequestGuard& guard,
                                                                  std::optional<events::TokenUsage> usage,
                                                                  std::vector<std::string> tool_names,
                                                                  std::optional<events::ProviderEvent> terminal,
                                                                  bool settle_cut_off);

// A failed Responses stream ends with its failed event: encoded from `failure` and sent frame by
// frame until one is not delivered. Nothing is sent when the encoder has already emitted its
// terminal event or refuses the event (a stream never started).
boost::asio::awaitable<void> deliver_responses_failure(async::Deadline deadline, const BodySender& sender,
                                                       encode_responses::ResponsesEncoder& encoder,
                                                       records::Failure failure);

// The copy of a keyed stream's delivered frames kept for its replay entry (keep-alives are not
// part of it). A frame that would take it past the limit discards it for good.
class ReplayCapture {
public:
    explicit ReplayCapture(std::size_t limit = kReplayCaptureLimit) : limit_(limit) {}
    void append(std::string_view frame);
    [[nodiscard]] bool complete() const noexcept { return complete_; }
    [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::string take() noexcept { return std::move(bytes_); }

private:
    std::string bytes_;
    std::size_t limit_;
    bool complete_ = true;
};

inline constexpr std::string_view kSseReplayContentType = "text/event-stream; charset=utf-8";

// Publishes a keyed stream's result (the capture plus the terminal frames) before the terminal
// frames go to the client, so a client that saw the end can always have it replayed. A capture
// that overflows or a publication the window refuses gives up only the replay entry (released,
// one stream_delivery_end line): the connected client still receives its terminal frames.
// Without a reservation the frames are only sent. The first frame not delivered ends the
// sending with a "terminal_delivery_closed_or_deadline" line.
boost::asio::awaitable<void> publish_sse_replay(std::vector<std::string> terminal_frames, async::Deadline deadline,
                                                const BodySender& sender,
                                                Boxed<replay::ReplayReservation> reservation,
                                                ReplayCapture& capture, const server::HeaderPairs& headers);

}  // namespace cvn::delivery
