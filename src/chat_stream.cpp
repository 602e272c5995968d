// The live chat stream task. See chat_stream.hpp.
#include "chat_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include <deque>
#include <utility>
#include <vector>

#include "dialects/messages.hpp"
#include "encode.hpp"
#include "encode/chat.hpp"
#include "relay.hpp"
#include "respond.hpp"
#include "route_chat.hpp"
#include "server/helpers.hpp"

namespace cvn::chat_stream {

namespace asio = boost::asio;
using events::ProviderEvent;
using records::Failure;
using records::FailureClass;

namespace {

constexpr std::string_view kEncodeFailure = "gateway could not encode the provider stream";

asio::awaitable<relay::RelayOutcome> poll_attempt(std::shared_ptr<waterfall::StartedAttempt> attempt,
                                                  waterfall::Instant deadline, std::chrono::nanoseconds window,
                                                  waterfall::Instant started_at) {
    co_return co_await relay::poll_relay_event(attempt->relay, deadline, window, started_at);
}

struct AttemptPoll {
    std::shared_ptr<waterfall::StartedAttempt> attempt;
    waterfall::Instant deadline;
    std::chrono::nanoseconds window;
    waterfall::Instant started_at;
    asio::awaitable<relay::RelayOutcome> operator()() const {
        return poll_attempt(attempt, deadline, window, started_at);
    }
};

bool is_completion(const ProviderEvent& event) {
    return event.is_completion();
}

class ChatStreamRun {
public:
    explicit ChatStreamRun(ChatStreamTask& task)
        : task_(task),
          state_(task.sender, task.reservation.has_value()),
          relay_(task.attempt->relay),
          poller_(AttemptPoll{task.attempt, task.deadline, task.rung_timeout, task.guard.started_at}) {}

    asio::awaitable<void> run() {
        auto& admission = task_.admission;
        const std::size_t depth = task_.attempt->route_depth;
        encoder_ = encode::make_chat_encoder(admission, task_.created, encode::reasoning_view(admission, depth));
        usage_ = task_.attempt->usage;
        tool_names_ = std::move(task_.attempt->tool_names);
        task_.attempt->tool_names.clear();
        refusal_seen_ = task_.attempt->refusal_seen;
        copy_first_token();

        encode::FrameList frames;
        if (!encode::start_chat_stream(encoder_, frames)) {
            co_await fail(build_failure(FailureClass::internal, std::string(kEncodeFailure)));
            co_return;
        }
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const bool delivered = co_await deliver(frames[i]);
            if (!delivered) co_return;
        }
        for (auto& event : task_.attempt->first_events) pending_.push_back(std::move(event));
        task_.attempt->first_events.clear();

        for (;;) {
            if (std::chrono::steady_clock::now() >= task_.deadline) {
                co_await cancel("delivery_deadline");
                co_return;
            }
            ProviderEvent event;
            if (!pending_.empty()) {
                event = std::move(pending_.front());
                pending_.pop_front();
            } else {
                auto item = co_await delivery::relay_with_keepalive(state_, poller_);
                if (!item) {
                    co_await cancel("subscriber_closed");
                    co_return;
                }
                if (std::holds_alternative<relay::NotReady>(*item)) continue;
                if (auto* failure = std::get_if<Failure>(&*item)) {
                    usage_ = relay::resolve_stream_usage(relay_, usage_);
                    co_await fail(std::move(*failure));
                    co_return;
                }
                if (std::holds_alternative<relay::StreamEnd>(*item)) {
                    usage_ = relay::resolve_stream_usage(relay_, usage_);
                    co_await fail(build_failure(FailureClass::malformed_response,
                                                "provider stream ended without a terminal event"));
                    co_return;
                }
                event = std::move(std::get<ProviderEvent>(*item));
            }
            const bool go_on = co_await process(std::move(event));
            if (!go_on) co_return;
        }
    }

private:
    void copy_first_token() {
        if (!task_.guard.first_token_at && relay_.first_output_at) task_.guard.first_token_at = relay_.first_output_at;
    }

    // One frame into the channel (and the replay copy); false when the task has ended.
    asio::awaitable<bool> deliver(std::string_view frame) {
        if (task_.reservation) {
            capture_.append(frame);
            if (!capture_.complete()) state_.keep_relaying_after_disconnect = false;
        }
        const bool delivered = co_await delivery::deliver_sse_chunk(task_.deadline, state_, std::string(frame));
        if (delivered) co_return true;
        co_await cancel("subscriber_closed_or_delivery_deadline");
        co_return false;
    }

    asio::awaitable<void> cancel(std::string_view reason) {
        relay::close_provider_stream(relay_);
        server::log_stream_delivery_end(task_.admission.request_id, reason);
        (void)co_await settlement::settle_cancelled_request(task_.guard, tool_names_, usage_);
    }

    // Everything that fails before settlement ends here.
    asio::awaitable<void> fail(Failure failure, bool logged = false) {
        relay::close_provider_stream(relay_);
        if (!logged) server::log_stream_delivery_end(task_.admission.request_id, "provider_or_encoding_failure");
        const Failure sanitized = sanitize_malformed_response_failure(std::move(failure));
        encode::FrameList frames;
        encode::encode_chat_stream_failure(encoder_, sanitized, frames);
        const bool accepted =
            co_await settlement::settle_request(task_.guard, settlement::SettleOutcome::failed, sanitized, usage_,
                                                tool_names_, settlement::Finality::final);
        if (!accepted) {
            server::log_stream_delivery_end(task_.admission.request_id, "settlement_unavailable");
            co_return;
        }
        co_await publish(frames.to_strings());
    }

    asio::awaitable<void> publish(std::vector<std::string> frames) {
        co_await delivery::publish_sse_replay(std::move(frames), task_.deadline, state_.sender,
                                              std::move(task_.reservation), capture_, task_.response_headers);
        task_.reservation.reset();
    }

    // False when the task has ended.
    asio::awaitable<bool> process(ProviderEvent event) {
        encode::accumulate_settlement_event(event, usage_, tool_names_);
        if (event.get_if<events::Failed>()) usage_ = relay::resolve_stream_usage(relay_, usage_);
        copy_first_token();
        if (dialects::carries_refusal_text(event)) refusal_seen_ = true;

        // Refusal text already shown: the client sees a normal finish, the settlement the refusal.
        ProviderEvent handed = event;
        if (const auto* failed = event.get_if<events::Failed>();
            failed && refusal_seen_ && failed->failure.failure_class == FailureClass::refusal) {
            handed = ProviderEvent(events::Completed{});
        }
        if (!event.is_terminal()) {
            encode::FrameList frames;
            if (!encode::encode_chat_event(encoder_, handed, frames)) {
                co_await fail(build_failure(FailureClass::internal, std::string(kEncodeFailure)));
                co_return false;
            }
            for (std::size_t i = 0; i < frames.size(); ++i) {
                const bool delivered = co_await deliver(frames[i]);
                if (!delivered) co_return false;
            }
            co_return true;
        }
        co_await finish(std::move(event), std::move(handed));
        co_return false;
    }

    asio::awaitable<void> finish(ProviderEvent event, ProviderEvent handed) {
        relay::close_provider_stream(relay_);
        if (is_completion(event)) {
            auto input = encode::finish_reasoning_seal_request(encoder_.seal);
            if (!input) {
                server::log_stream_delivery_end(task_.admission.request_id, "provider_or_encoding_failure");
                co_await fail(build_failure(FailureClass::malformed_response,
                                            "provider returned malformed reasoning continuation data"),
                              true);
                co_return;
            }
            auto sealed = co_await route_chat::call_seal_reasoning_content(
                task_.guard.control_plane(), task_.admission.request_id, task_.attempt->route_depth, *input);
            if (!sealed) {
                server::log_stream_delivery_end(task_.admission.request_id, "provider_or_encoding_failure");
                co_await fail(std::move(sealed.error()), true);
                co_return;
            }
            if (*sealed) encoder_.reasoning_carrier = std::move(**sealed);
        }
        const bool accepted = co_await delivery::settle_stream_terminal(task_.guard, usage_, tool_names_, event, false);
        if (!accepted) {
            server::log_stream_delivery_end(task_.admission.request_id, "settlement_unavailable");
            co_return;
        }
        encode::FrameList frames;
        if (!encode::encode_chat_event(encoder_, handed, frames)) {
            server::log_stream_delivery_end(task_.admission.request_id, "terminal_encoding_failed");
            co_return;
        }
        co_await publish(frames.to_strings());
    }

    ChatStreamTask& task_;
    delivery::DeliveryState state_;
    relay::RelayState& relay_;
    delivery::RelayPoller<relay::RelayOutcome> poller_;
    encode::ChatEncoder encoder_;
    std::optional<events::TokenUsage> usage_;
    std::vector<std::string> tool_names_;
    bool refusal_seen_ = false;
    delivery::ReplayCapture capture_;
    std::deque<ProviderEvent> pending_;
};

settlement::InFlightCounter raised(settlement::InFlightCounter counter) {
    if (counter) counter->fetch_add(1, std::memory_order_acq_rel);
    return counter;
}

}  // namespace

// The count is raised before any other member is built, so a member that throws lowers it again.
ChatStreamTask::ChatStreamTask(settlement::InFlightCounter counter) : in_flight(raised(std::move(counter))) {}

asio::awaitable<void> run_chat_stream(ChatStreamTask task) {
    {
        ChatStreamRun run(task);
        co_await run.run();
    }
    // Release order: relay, reservation, guard (settles if still armed), permit; the count comes
    // down with the task.
    task.attempt.reset();
    task.reservation.reset();
    settlement::drop_request_guard(task.guard);
    task.permit.release();
}

}  // namespace cvn::chat_stream
