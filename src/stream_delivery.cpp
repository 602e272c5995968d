// Body limit, the SSE body channel and its producer, frame delivery under a deadline, the
// keep-alive wait and the final frames of a keyed stream.
#include "stream_delivery.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <span>
#include <utility>

#include "encode_responses.hpp"
#include "server/helpers.hpp"

namespace asio = boost::asio;

namespace cvn::delivery {

asio::awaitable<std::expected<std::string, server::BodyError>> read_request_bytes(server::BodyStream& body,
                                                                                 std::size_t limit) {
    std::string out;
    for (;;) {
        auto piece = co_await body.next();
        if (!piece) co_return std::unexpected(piece.error());
        if (piece->empty()) co_return out;
        if (piece->size() > limit - out.size()) co_return std::unexpected(server::BodyError::too_large);
        out += *piece;
    }
}

asio::awaitable<std::expected<std::string, PublicError>> read_request_body(server::BodyStream& body,
                                                                           std::size_t limit) {
    auto bytes = co_await read_request_bytes(body, limit);
    if (!bytes && bytes.error() == server::BodyError::timed_out) co_return std::unexpected(build_request_timeout_error());
    if (!bytes) co_return std::unexpected(build_request_too_large_error());
    co_return std::move(*bytes);
}

namespace {

// Frames in order to the client; a failed write closes the channel so the stream task learns
// the client is gone. The body ends when the senders are gone.
asio::awaitable<void> forward_body_channel(std::shared_ptr<BodyChannel::Receiver> receiver,
                                           server::ResponseWriter& writer) {
    // While this loop waits for a frame, one sent on this shard goes straight to the writer
    // when the writer takes it at once: no resumption of the loop per frame.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    receiver->set_direct(executor, [&writer](std::string_view frame) { return writer.try_write(frame); });
    struct ClearDirect {
        BodyChannel::Receiver& receiver;
        ~ClearDirect() { receiver.clear_direct(); }
    } clear{*receiver};
    for (;;) {
        auto frame = co_await receiver->receive();
        if (!frame) break;
        const bool written = co_await writer.write(*frame);
        if (!written) break;
    }
    receiver->close();
}

class SteadyDeliveryClock final : public DeliveryClock {
public:
    [[nodiscard]] Clock::time_point now() const override { return Clock::now(); }
    std::optional<async::WatchPoint> watch_until(Clock::time_point) override { return std::nullopt; }
};

std::string_view response_request_id(const server::HeaderPairs& headers) {
    for (const auto& [name, value] : headers) {
        if (name == "x-request-id") return value;
    }
    return {};
}

}  // namespace

SseBody open_sse_body(std::size_t capacity) {
    auto [sender, receiver] = BodyChannel::make(capacity);
    auto shared = std::make_shared<BodyChannel::Receiver>(std::move(receiver));
    server::StreamProducer producer = [shared](server::ResponseWriter& writer) {
        return forward_body_channel(shared, writer);
    };
    return SseBody{std::move(sender), std::move(producer)};
}

DeliveryClock& steady_delivery_clock() noexcept {
    static SteadyDeliveryClock clock;
    return clock;
}

asio::awaitable<bool> send_before_deadline(async::Deadline deadline, const BodySender& sender, std::string frame) {
    if (deadline <= async::Clock::now()) co_return false;
    // The channel tries the send first, so room that exists at the deadline is still used.
    auto sent = co_await sender.send_until(std::move(frame), deadline);
    co_return sent.has_value();
}

asio::awaitable<bool> deliver_sse_chunk(async::Deadline deadline, DeliveryState& state, std::string frame) {
    if (state.keep_relaying_after_disconnect && state.sender.is_closed()) co_return true;
    // (g++ 12 mis-assembles a co_await inside a condition: keep each result in a local.)
    const bool sent = co_await send_before_deadline(deadline, state.sender, std::move(frame));
    if (sent) {
        state.last_delivery = state.clock->now();
        co_return true;
    }
    co_return (state.keep_relaying_after_disconnect && state.sender.is_closed());
}

void send_keepalive(DeliveryState& state) {
    (void)state.sender.try_send_copy(kKeepAliveFrame);
    state.last_delivery = state.clock->now();
}

namespace detail {

void list_relay_wait_sources(DeliveryState& state, const async::PollWait& wait, RelayWaitSources& out) {
    // Listed in the order of preference, so that the first that holds ends the wait.
    out.count = 0;
    if (!state.keep_relaying_after_disconnect) out.points[out.count++] = state.sender.closed_point();
    out.relay_at = out.count;
    if (wait.ready) out.points[out.count++] = *wait.ready;
    const Clock::time_point due = state.last_delivery + kKeepAliveInterval;
    out.deadline = wait.until;
    if (auto clock_point = state.clock->watch_until(due)) {
        out.points[out.count++] = std::move(*clock_point);
    } else if (!out.deadline || due < *out.deadline) {
        out.deadline = due;
    }
}

std::optional<RelayWake> read_relay_wake(const DeliveryState& state, const async::PollWait& wait,
                                         const RelayWaitSources& sources, const async::FirstOf::Woken& woken) {
    if (woken.cancelled) return RelayWake::client_gone;
    if (!state.keep_relaying_after_disconnect && state.sender.is_closed()) return RelayWake::client_gone;
    const bool relay_ready = wait.ready && (woken.sources & (1u << sources.relay_at)) != 0;
    if (relay_ready || (wait.until && async::Clock::now() >= *wait.until)) return RelayWake::poll;
    if (state.clock->now() - state.last_delivery >= kKeepAliveInterval) return RelayWake::tick;
    // Woken early (a timer armed for an earlier wait, a clock that moved too little): again.
    return std::nullopt;
}

asio::awaitable<RelayWake> wait_relay_step(DeliveryState& state, const async::PollWait& wait) {
    const bool watch_client = !state.keep_relaying_after_disconnect;
    if (watch_client && state.sender.is_closed()) co_return RelayWake::client_gone;
    if (wait.yield) {
        CVN_ASYNC_RETURN_IF_CANCELLED(RelayWake::client_gone);
        co_await async::detail::yield_turn();
        co_return RelayWake::poll;
    }
    if (!state.waits) state.waits = std::make_unique<async::FirstOf>(co_await asio::this_coro::executor);
    RelayWaitSources sources;
    for (;;) {
        list_relay_wait_sources(state, wait, sources);
        const async::FirstOf::Woken woken = co_await state.waits->wait(sources.listed(), sources.deadline);
        if (auto wake = read_relay_wake(state, wait, sources, woken)) co_return *wake;
    }
}

}  // namespace detail

asio::awaitable<bool> settle_stream_terminal(settlement::RequestGuard& guard, std::optional<events::TokenUsage> usage,
                                             std::vector<std::string> tool_names,
                                             std::optional<events::ProviderEvent> terminal, bool settle_cut_off) {
    if (!terminal) {
        if (!settle_cut_off) co_return true;
        const bool delivered =
            co_await settlement::settle_cancelled_request(guard, std::move(tool_names), std::move(usage));
        co_return delivered;
    }
    settlement::SettleOutcome outcome = settlement::SettleOutcome::completed;
    std::optional<records::Failure> failure;
    if (terminal->get_if<events::Incomplete>() != nullptr) {
        outcome = settlement::SettleOutcome::incomplete;
    } else if (auto* failed = terminal->get_if<events::Failed>()) {
        outcome = settlement::SettleOutcome::failed;
        failure = sanitize_malformed_response_failure(std::move(failed->failure));
    }
    const bool delivered = co_await settlement::settle_request(guard, outcome, std::move(failure), std::move(usage),
                                                               std::move(tool_names), settlement::Finality::final);
    co_return delivered;
}

asio::awaitable<void> deliver_responses_failure(async::Deadline deadline, const BodySender& sender,
                                                encode_responses::ResponsesEncoder& encoder, records::Failure failure) {
    if (encoder.terminated) co_return;
    const events::ProviderEvent failed(events::Failed{std::move(failure)});
    auto batch = encode_responses::encode_responses_event(encoder, failed);
    if (!batch) co_return;
    // Copied out: the batch belongs to the encoder and is reused by its next call.
    std::vector<std::string> frames = (*batch)->to_strings();
    for (auto& frame : frames) {
        const bool sent = co_await send_before_deadline(deadline, sender, std::move(frame));
        if (!sent) break;
    }
}

void ReplayCapture::append(std::string_view frame) {
    if (!complete_) return;
    if (frame.size() > limit_ - bytes_.size()) {
        complete_ = false;
        std::string().swap(bytes_);
        return;
    }
    bytes_.append(frame);
}

asio::awaitable<void> publish_sse_replay(std::vector<std::string> terminal_frames, async::Deadline deadline,
                                         const BodySender& sender, Boxed<replay::ReplayReservation> reservation,
                                         ReplayCapture& capture, const server::HeaderPairs& headers) {
    const std::string request_id(response_request_id(headers));
    if (reservation && reservation->active()) {
        for (const auto& frame : terminal_frames) capture.append(frame);
        if (!capture.complete()) {
            replay::release_replay_reservation(std::move(*reservation));
            server::log_stream_delivery_end(request_id, "replay_capture_overflow");
        } else {
            replay::StoredResponse stored{200, std::string(kSseReplayContentType), headers, capture.take()};
            if (!replay::publish_replay_result(std::move(*reservation), std::move(stored))) {
                server::log_stream_delivery_end(request_id, "replay_publication_failed");
            }
        }
    }
    // Only the replay entry is given up above: the connected client still gets the end.
    for (auto& frame : terminal_frames) {
        // A frame the channel takes at once needs no wait (the send would try the same first).
        if (deadline > async::Clock::now() && sender.try_send(std::move(frame))) continue;
        const bool sent = co_await send_before_deadline(deadline, sender, std::move(frame));
        if (!sent) {
            server::log_stream_delivery_end(request_id, "terminal_delivery_closed_or_deadline");
            break;
        }
    }
}

}  // namespace cvn::delivery
