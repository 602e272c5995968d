// A watched value: one sender sets it, any number of receivers read it and await changes.
//
// Owns: the current value, its version counter and the tasks waiting for a change.
//
// Semantics:
// - The value always exists (created with an initial value). Every send() stores a new value,
//   advances the version and wakes every waiting receiver; sending without receivers is fine.
//   send() never blocks and may be called from any thread, including threads outside the
//   runtime.
// - A receiver remembers the version it has seen. A new receiver (make(), subscribe(), copy)
//   has seen the version current at that moment; get() reads without marking.
// - changed(): completes as soon as the version differs from the seen one and marks it seen;
//   `closed` once the sender is gone and nothing new is left to see; `cancelled` when the
//   waiting coroutine was cancelled.
// - wait_for(pred): the first value, starting with the current one, for which pred holds
//   (pred runs without the lock on a copy of the value). `closed` when the sender is gone and
//   the last value does not satisfy pred; `cancelled` as above. Waiters need not race with
//   each other: every waiter sees the settled value.
// - Destroying the sender closes the watch; receivers keep reading the last value.
// - T must be copyable; keep it cheap to copy (a flag, an enum, a shared_ptr).
#pragma once

#include "async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace cvn::async {

template <typename T>
class Watch {
    struct State final : detail::WaitCore {
        explicit State(T initial) : value(std::move(initial)) {}
        T value;
        std::uint64_t version = 0;
        bool closed = false;
        detail::WaitList waiters;
    };

public:
    class Sender;
    class Receiver;

    [[nodiscard]] static std::pair<Sender, Receiver> make(T initial) {
        auto state = std::make_shared<State>(std::move(initial));
        return {Sender(state), Receiver(state, 0)};
    }

    class Sender {
    public:
        Sender() noexcept = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { close(); }

        // Sending on an empty (closed or moved-from) sender is a programming fault.
        void send(T value) {
            if (!state_) throw std::logic_error("Watch::Sender::send on an empty sender");
            T old = std::move(value);
            {
                std::lock_guard lock(state_->mutex);
                std::swap(old, state_->value);
                ++state_->version;
                state_->waiters.settle_all(detail::WaitStatus::woken);
            }
            // `old` (the previous value) is released outside the lock.
        }

        [[nodiscard]] T get() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        [[nodiscard]] Receiver subscribe() const {
            std::lock_guard lock(state_->mutex);
            return Receiver(state_, state_->version);
        }

        // Closes the watch now (the destructor does it too); the handle is empty afterwards.
        void close() noexcept {
            if (!state_) return;
            auto state = std::move(state_);
            std::lock_guard lock(state->mutex);
            state->closed = true;
            state->waiters.settle_all(detail::WaitStatus::woken);
        }

    private:
        friend class Watch;
        explicit Sender(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() noexcept = default;

        [[nodiscard]] T get() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        [[nodiscard]] bool is_closed() const noexcept {
            std::lock_guard lock(state_->mutex);
            return state_->closed;
        }

        [[nodiscard]] boost::asio::awaitable<std::expected<void, WaitError>> changed() {
            std::shared_ptr<State> state = state_;
            CVN_ASYNC_TAKE_TURN(std::unexpected(WaitError::cancelled));
            for (;;) {
                {
                    std::lock_guard lock(state->mutex);
                    if (state->version != seen_) {
                        seen_ = state->version;
                        co_return std::expected<void, WaitError>();
                    }
                    if (state->closed) co_return std::unexpected(WaitError::closed);
                }
                CVN_ASYNC_RETURN_IF_CANCELLED(std::unexpected(WaitError::cancelled));
                auto waiter = detail::make_waiter<detail::Waiter>();
                VersionAttempt attempt{state.get(), seen_, waiter};
                const auto status = co_await detail::park(*state, waiter, attempt, std::nullopt);
                if (status != detail::WaitStatus::woken) co_return std::unexpected(detail::to_wait_error(status));
            }
        }

        template <typename Pred>
        [[nodiscard]] boost::asio::awaitable<std::expected<T, WaitError>> wait_for(Pred pred) {
            std::shared_ptr<State> state = state_;
            CVN_ASYNC_TAKE_TURN(std::unexpected(WaitError::cancelled));
            for (;;) {
                std::optional<T> current;
                bool closed = false;
                {
                    std::lock_guard lock(state->mutex);
                    current.emplace(state->value);
                    seen_ = state->version;
                    closed = state->closed;
                }
                if (pred(static_cast<const T&>(*current))) co_return std::move(*current);
                if (closed) co_return std::unexpected(WaitError::closed);
                CVN_ASYNC_RETURN_IF_CANCELLED(std::unexpected(WaitError::cancelled));
                auto waiter = detail::make_waiter<detail::Waiter>();
                VersionAttempt attempt{state.get(), seen_, waiter};
                const auto status = co_await detail::park(*state, waiter, attempt, std::nullopt);
                if (status != detail::WaitStatus::woken) co_return std::unexpected(detail::to_wait_error(status));
            }
        }

    private:
        friend class Watch;
        Receiver(std::shared_ptr<State> state, std::uint64_t seen) noexcept : state_(std::move(state)), seen_(seen) {}

        // Under the lock: done when the version moved past `seen` or the watch closed.
        struct VersionAttempt {
            State* state;
            std::uint64_t seen;
            std::shared_ptr<detail::Waiter> waiter;
            std::optional<detail::WaitStatus> operator()() {
                if (state->version != seen || state->closed) return detail::WaitStatus::woken;
                state->waiters.push_back(waiter);
                return std::nullopt;
            }
        };

        std::shared_ptr<State> state_;
        std::uint64_t seen_ = 0;
    };
};

}  // namespace cvn::async
