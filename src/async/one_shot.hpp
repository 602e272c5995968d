// A single-value channel: one sender, one receiver, at most one value.
//
// Owns: the slot shared by the two ends.
//
// Semantics:
// - Sender::send(value) never blocks and may be called from any thread, including threads
//   outside the runtime (the receiver is woken by a post to its executor). It consumes the
//   sender: the handle is empty afterwards. It answers false, and drops the value, when the
//   receiver is already gone.
// - Destroying a sender that has not sent tells the receiver `closed` (sender dropped).
// - Receiver::receive() waits for the value: the value, or `closed` when the sender was dropped
//   without sending (also for every receive after the value was taken), or `cancelled` when the
//   waiting coroutine was cancelled, or `timed_out` when a deadline was given and passed first (a
//   value there at the deadline is still taken); a receive that ended without the value leaves
//   it, if it comes later, for a later receive or try_receive.
// - Destroying the receiver makes later sends answer false; a value already sent is dropped,
//   and a receive still pending (started from this handle) answers `closed`.
// - Handles are move-only; one receive at a time.
#pragma once

#include "async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace cvn::async {

template <typename T>
class OneShot {
    struct State final : detail::WaitCore {
        std::optional<T> value;
        bool sender_gone = false;  // sent or dropped: nothing more will come
        bool receiver_gone = false;
        detail::WaitList receivers;
    };

public:
    class Sender;
    class Receiver;

    [[nodiscard]] static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }

    class Sender {
    public:
        Sender() noexcept = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                drop();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { drop(); }

        // Delivers the value; false when the receiver is gone. Sending on an empty handle
        // (already sent or moved from) is a programming fault.
        bool send(T value) {
            if (!state_) throw std::logic_error("OneShot::Sender::send on an empty sender");
            auto state = std::move(state_);
            std::optional<T> dropped;
            bool delivered = false;
            {
                std::lock_guard lock(state->mutex);
                state->sender_gone = true;
                if (state->receiver_gone) {
                    dropped.emplace(std::move(value));
                } else {
                    state->value.emplace(std::move(value));
                    delivered = true;
                }
                state->receivers.settle_all(detail::WaitStatus::woken);
            }
            return delivered;
        }

        // True when the receiver is gone (a send would be discarded).
        [[nodiscard]] bool is_closed() const noexcept {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->receiver_gone;
        }
        [[nodiscard]] bool empty() const noexcept { return !state_; }

    private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
        void drop() noexcept {
            if (!state_) return;
            auto state = std::move(state_);
            std::lock_guard lock(state->mutex);
            state->sender_gone = true;
            state->receivers.settle_all(detail::WaitStatus::woken);
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() noexcept = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                drop();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Receiver() { drop(); }

        // The returned operation holds the slot itself.
        [[nodiscard]] boost::asio::awaitable<std::expected<T, WaitError>> receive(
            std::optional<Deadline> deadline = std::nullopt) const {
            return receive_impl(state_, deadline);
        }

        // `would_block` while the value may still come, `closed` when it never will.
        [[nodiscard]] std::expected<T, TryError> try_receive() {
            if (!state_) return std::unexpected(TryError::closed);
            if (auto ready = take(*state_)) {
                if (*ready) return std::move(**ready);
                return std::unexpected(TryError::closed);
            }
            return std::unexpected(TryError::would_block);
        }

    private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

        static boost::asio::awaitable<std::expected<T, WaitError>> receive_impl(std::shared_ptr<State> state,
                                                                                std::optional<Deadline> deadline) {
            if (!state) co_return std::unexpected(WaitError::closed);
            CVN_ASYNC_TAKE_TURN(std::unexpected(WaitError::cancelled));
            if (auto ready = take(*state)) co_return std::move(*ready);
            CVN_ASYNC_RETURN_IF_CANCELLED(std::unexpected(WaitError::cancelled));
            auto waiter = detail::make_waiter<detail::Waiter>();
            auto attempt = [&]() -> std::optional<detail::WaitStatus> {
                if (state->value || state->sender_gone) return detail::WaitStatus::woken;
                state->receivers.push_back(waiter);
                return std::nullopt;
            };
            const auto status = co_await detail::park(*state, waiter, attempt, deadline);
            if (status != detail::WaitStatus::woken) co_return std::unexpected(detail::to_wait_error(status));
            auto ready = take(*state);
            if (ready) co_return std::move(*ready);
            co_return std::unexpected(WaitError::closed);
        }

        // nullopt while the value may still come; otherwise the value or `closed`.
        static std::optional<std::expected<T, WaitError>> take(State& state) {
            std::lock_guard lock(state.mutex);
            if (state.value) {
                std::expected<T, WaitError> out(std::move(*state.value));
                state.value.reset();
                return out;
            }
            if (state.sender_gone) return std::expected<T, WaitError>(std::unexpected(WaitError::closed));
            return std::nullopt;
        }

        void drop() noexcept {
            if (!state_) return;
            auto state = std::move(state_);
            std::optional<T> dropped;
            std::lock_guard lock(state->mutex);
            state->receiver_gone = true;
            dropped = std::move(state->value);
            state->value.reset();
            // A receive still running on a copy of the slot ends too.
            state->receivers.settle_all(detail::WaitStatus::closed);
            // `dropped` dies after the lock is released (declared before the guard).
        }
        std::shared_ptr<State> state_;
    };
};

}  // namespace cvn::async
