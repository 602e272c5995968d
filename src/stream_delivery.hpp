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
// Threads: a stream task that uses relay_with_keepalive runs on a strand (it races waits).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "async/bounded_channel.hpp"
#include "async/one_shot.hpp"
#include "encode_responses/state.hpp"
#include "events.hpp"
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

// The whole body, or 413 "request_too_large" as soon as more than `limit` bytes arrive or the
// body cannot be read (client gone, bad framing, timeout).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, PublicError>> read_request_body(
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
    // Completes at `at` or when the waiting task is cancelled (no error either way).
    virtual boost::asio::awaitable<void> sleep_until(Clock::time_point at) = 0;
};

// The monotonic clock and the runtime's timers.
[[nodiscard]] DeliveryClock& steady_delivery_clock() noexcept;

// ---------------------------------------------------------------------------------------------
// Frame delivery

struct DeliveryState {
    DeliveryState(BodySender body_sender, bool keep_relaying, DeliveryClock& delivery_clock = steady_delivery_clock())
        : last_delivery(delivery_clock.now()),
          sender(std::move(body_sender)),
          keep_relaying_after_disconnect(keep_relaying),
          clock(&delivery_clock) {}

    Clock::time_point last_delivery;  // a frame or keep-alive last went into the channel
    BodySender sender;
    // Set while the request holds a replay reservation: the stream runs to its end after the
    // client left, so that its result can still be published.
    bool keep_relaying_after_disconnect = false;
    DeliveryClock* clock;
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

namespace detail {

using ReadyReceiver = async::OneShot<bool>::Receiver;
enum class RelayWake : std::uint8_t { client_gone, item_ready, tick };

// Waits for the first of: the client going away (unless the stream keeps relaying), the poll's
// item, the keep-alive tick; preferred in that order when several are ready.
boost::asio::awaitable<RelayWake> wait_relay_step(DeliveryState& state, ReadyReceiver& ready);

template <typename Item>
struct PollSlot {
    std::optional<Item> item;
    std::exception_ptr error;
};

template <typename Item>
boost::asio::awaitable<void> run_relay_poll(std::function<boost::asio::awaitable<Item>()> poll,
                                            std::shared_ptr<PollSlot<Item>> slot,
                                            async::OneShot<bool>::Sender ready) {
    try {
        Item item = co_await poll();
        slot->item.emplace(std::move(item));
    } catch (...) {
        slot->error = std::current_exception();
    }
    ready.send(true);
}

}  // namespace detail

// The relay's next item, polled in a task of its own so that a keep-alive tick never interrupts
// a read half-way: a poll that is still running when a tick comes keeps running, and the next
// relay_with_keepalive call picks its item up. `poll` must own (share) what it reads, since a
// pending poll may outlive the call that started it; destroying the poller cancels it.
template <typename Item>
class RelayPoller {
public:
    using Poll = std::function<boost::asio::awaitable<Item>()>;

    explicit RelayPoller(Poll poll) : poll_(std::move(poll)) {}
    RelayPoller(const RelayPoller&) = delete;
    RelayPoller& operator=(const RelayPoller&) = delete;
    ~RelayPoller() {
        if (pending_ && cancel_) cancel_->emit(boost::asio::cancellation_type::terminal);
    }

    // Starts a poll on `executor` unless one is pending.
    void start(const boost::asio::any_io_executor& executor) {
        if (pending_) return;
        auto [sender, receiver] = async::OneShot<bool>::make();
        ready_ = std::move(receiver);
        slot_ = std::make_shared<detail::PollSlot<Item>>();
        cancel_ = std::make_shared<boost::asio::cancellation_signal>();
        pending_ = true;
        // The handler keeps the signal alive for as long as the task can touch its slot.
        boost::asio::co_spawn(executor, detail::run_relay_poll<Item>(poll_, slot_, std::move(sender)),
                              boost::asio::bind_cancellation_slot(
                                  cancel_->slot(), [keep = cancel_](const std::exception_ptr&) {}));
    }

    [[nodiscard]] detail::ReadyReceiver& ready() noexcept { return ready_; }

    // The finished poll's item; rethrows what the poll threw.
    Item take() {
        pending_ = false;
        auto slot = std::move(slot_);
        if (slot->error) std::rethrow_exception(slot->error);
        // A poll task destroyed unfinished (its runtime went away) leaves nothing.
        if (!slot->item) throw std::runtime_error("relay poll ended without an item");
        return std::move(*slot->item);
    }

private:
    Poll poll_;
    bool pending_ = false;
    detail::ReadyReceiver ready_;
    std::shared_ptr<detail::PollSlot<Item>> slot_;
    std::shared_ptr<boost::asio::cancellation_signal> cancel_;
};

// One relay item exactly as the poll yields it, or ClientGone. While the relay waits, the client
// gets a keep-alive comment after each full second in which nothing was delivered.
template <typename Item>
boost::asio::awaitable<std::expected<Item, ClientGone>> relay_with_keepalive(DeliveryState& state,
                                                                               RelayPoller<Item>& relay) {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        if (!state.keep_relaying_after_disconnect && state.sender.is_closed()) co_return std::unexpected(ClientGone{});
        if (state.clock->now() - state.last_delivery >= kKeepAliveInterval) send_keepalive(state);
        relay.start(executor);
        const detail::RelayWake wake = co_await detail::wait_relay_step(state, relay.ready());
        if (wake == detail::RelayWake::client_gone) co_return std::unexpected(ClientGone{});
        if (wake == detail::RelayWake::item_ready) co_return relay.take();
        send_keepalive(state);
    }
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
                                                std::optional<replay::ReplayReservation> reservation,
                                                ReplayCapture& capture, const server::HeaderPairs& headers);

}  // namespace cvn::delivery
