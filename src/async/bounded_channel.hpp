// A bounded multi-producer, single-consumer channel with backpressure and close in both
// directions.
//
// Owns: the buffer (at most `capacity` items), the queue of senders waiting for room and the
// receiver's wait.
//
// Semantics:
// - A send or try_send that hands its item to a receiver waiting on an io_context this thread
//   runs resumes that receiver before it returns (after the lock), not by a post.
// - Order: items are received in the order they were enqueued. Senders waiting for room are
//   served strictly in arrival order; while any sender waits the buffer is full, so try_send
//   never overtakes it. A receive that finds the buffer empty is handed the next item directly.
// - send(value) waits for room; send_until(value, deadline) tries first (so room that exists
//   at the deadline is still used), then answers `timed_out` at the deadline. try_send never
//   waits and moves from the value only when it was enqueued. send_blocking blocks the calling
//   thread (for threads outside the runtime; never call it on a runtime thread). Every send
//   and try_send may be called from any thread.
// - Receiver gone (destroyed or close()): every waiting and later send answers `closed`
//   (try_send: TryError::closed) and its value is dropped; wait_closed() completes; is_closed()
//   turns true. A closed receiver may still take the items already buffered; destroying it
//   drops them.
// - Senders gone (the last Sender handle destroyed or close()d; copies share the channel):
//   the receiver takes what is buffered, then every receive answers `closed`.
// - A failed send (closed, timed out, cancelled) drops its value; a cancelled or timed-out
//   sender leaves the queue, so the next waiting sender is served in its place.
// - receive()/receive_until() answer `cancelled` when the waiting coroutine is cancelled before
//   an item was handed to it. Prefer receive_until over racing receive() against a timer with
//   awaitable_operators: an item handed over just as the other side wins would be discarded
//   with the losing side's result. receive_blocking serves plain threads (the bridge workers).
// - A receiver may name a consumer that takes items at once on its own thread (set_direct):
//   while the receiver waits with nothing buffered, a send there hands the item to it instead.
// - One consumer: the Receiver is move-only; concurrent receives on it are served in arrival
//   order but there is no reason to make them.
#pragma once

#include "async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace cvn::async {

namespace detail {

// The FIFO of a channel's buffered items. Nothing is allocated until an item has to wait, then
// room for a few that doubles as needed up to the channel's capacity: a paced stream's channel
// is almost always empty, where a std::deque takes a 512-byte block and its map at once.
template <typename T>
class ItemQueue {
public:
    explicit ItemQueue(std::size_t limit) noexcept : limit_(limit) {}
    ItemQueue(const ItemQueue&) = delete;
    ItemQueue& operator=(const ItemQueue&) = delete;

    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] T& front() noexcept { return *slots_[head_]; }

    void push_back(T&& value) {
        if (size_ == room_) grow();
        slots_[(head_ + size_) % room_].emplace(std::move(value));
        ++size_;
    }
    void pop_front() noexcept {
        slots_[head_].reset();
        head_ = (head_ + 1) % room_;
        --size_;
    }
    void swap(ItemQueue& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(room_, other.room_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
        std::swap(limit_, other.limit_);
    }

private:
    static constexpr std::size_t kFirstRoom = 4;

    void grow() {
        std::size_t room = room_ == 0 ? kFirstRoom : room_ * 2;
        if (room > limit_) room = std::max(limit_, room_ + 1);
        auto slots = std::make_unique<std::optional<T>[]>(room);
        for (std::size_t i = 0; i < size_; ++i) slots[i] = std::move(slots_[(head_ + i) % room_]);
        slots_ = std::move(slots);
        room_ = room;
        head_ = 0;
    }

    std::unique_ptr<std::optional<T>[]> slots_;
    std::size_t room_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t limit_;
};

}  // namespace detail

template <typename T>
class BoundedChannel {
    // What a direct consumer is handed: a text channel's consumer reads a view, so a text sent
    // by try_send_copy is copied only when it has to be queued.
    using DirectArg = std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T&>;
    using Direct = std::move_only_function<bool(DirectArg)>;

    struct ItemWaiter : detail::Waiter {
        std::optional<T> value;
    };

    struct State final : detail::WaitCore {
        explicit State(std::size_t cap) : buffer(cap), capacity(cap) {}

        // All below under the lock.
        // Enqueues when possible (to a waiting receiver's consumer or the receiver, else the
        // buffer); moves from `value` only when it went to the receiver or the buffer.
        bool offer(T& value) {
            return take_direct(value) || enqueue(value);
        }
        // To the receiver's consumer, while the receiver waits with nothing buffered and this
        // thread runs the consumer's io_context.
        bool take_direct(DirectArg value) {
            return direct && !receivers.empty() && detail::runs_here(direct_executor) && direct(value);
        }
        bool enqueue(T& value) {
            if (!receivers.empty()) {
                auto* receiver = static_cast<ItemWaiter*>(receivers.front());
                receiver->value.emplace(std::move(value));
                detail::WaitList::settle(*receiver, detail::WaitStatus::woken);
                return true;
            }
            if (!senders_waiting.empty() || buffer.size() >= capacity) return false;
            buffer.push_back(std::move(value));
            return true;
        }

        std::optional<T> pop() {
            if (buffer.empty()) return std::nullopt;
            std::optional<T> out(std::move(buffer.front()));
            buffer.pop_front();
            while (!senders_waiting.empty() && buffer.size() < capacity) {
                auto* sender = static_cast<ItemWaiter*>(senders_waiting.front());
                buffer.push_back(std::move(*sender->value));
                detail::WaitList::settle(*sender, detail::WaitStatus::woken);
            }
            return out;
        }

        [[nodiscard]] bool drained() const noexcept { return buffer.empty() && (senders == 0 || receiver_closed); }

        detail::ItemQueue<T> buffer;
        const std::size_t capacity;
        std::size_t senders = 1;
        // Set once, under the lock; a sender's is_closed() reads it without the lock.
        std::atomic<bool> receiver_closed{false};
        detail::WaitList senders_waiting;
        detail::WaitList receivers;
        detail::WaitList close_watchers;
        // The receiver's last waiter, re-armed for its next wait: a receive that has to wait
        // for every frame would otherwise allocate one per frame.
        std::shared_ptr<ItemWaiter> spare_receiver;
        // The receiver's consumer that may take an item at once (Receiver::set_direct).
        Direct direct;
        boost::asio::any_io_executor direct_executor;
    };

    using SendResult = std::expected<void, WaitError>;
    using ReceiveResult = std::expected<T, WaitError>;

public:
    class Sender;
    class Receiver;

    // Capacity 0 is a programming fault.
    [[nodiscard]] static std::pair<Sender, Receiver> make(std::size_t capacity) {
        if (capacity == 0) throw std::invalid_argument("BoundedChannel capacity must be at least 1");
        auto state = std::make_shared<State>(capacity);
        return {Sender(state), Receiver(state)};
    }

    class Sender {
    public:
        Sender() noexcept = default;
        Sender(const Sender& other) noexcept : state_(other.state_) {
            if (state_) {
                std::lock_guard lock(state_->mutex);
                ++state_->senders;
            }
        }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            close();
            state_ = std::move(other.state_);
            return *this;
        }
        ~Sender() { close(); }

        // The returned operation holds the channel itself; this handle may go away meanwhile.
        [[nodiscard]] boost::asio::awaitable<SendResult> send(T value) const {
            return send_impl(state_, std::move(value), std::nullopt);
        }
        [[nodiscard]] boost::asio::awaitable<SendResult> send_until(T value, Deadline deadline) const {
            return send_impl(state_, std::move(value), deadline);
        }

        std::expected<void, TryError> try_send(T&& value) const {
            detail::ResumeHere here;  // declared first: a receiver handed the item runs after the unlock
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_closed) return std::unexpected(TryError::closed);
            if (state_->offer(value)) return {};
            return std::unexpected(TryError::would_block);
        }

        // try_send of a copy of `text`, made only when the text has to be queued (a consumer
        // taking it at once reads `text` itself).
        std::expected<void, TryError> try_send_copy(std::string_view text) const
            requires std::is_same_v<T, std::string>
        {
            detail::ResumeHere here;
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_closed) return std::unexpected(TryError::closed);
            if (state_->take_direct(text)) return {};
            T value(text);
            if (state_->enqueue(value)) return {};
            return std::unexpected(TryError::would_block);
        }

        SendResult send_blocking(T value, std::optional<Deadline> deadline = std::nullopt) const {
            auto waiter = detail::make_waiter<ItemWaiter>();
            waiter->value.emplace(std::move(value));
            SendAttempt attempt{state_.get(), waiter};
            const auto status = detail::wait_blocking(*state_, waiter, attempt, deadline);
            if (status == detail::WaitStatus::woken) return {};
            return std::unexpected(detail::to_wait_error(status));
        }

        // Completes once the receiver is gone; an error only when the wait was cancelled.
        [[nodiscard]] boost::asio::awaitable<std::expected<void, WaitError>> wait_closed() const {
            return wait_closed_impl(state_);
        }

        [[nodiscard]] bool is_closed() const noexcept { return state_->receiver_closed.load(std::memory_order_acquire); }
        // The receiver's going away, for a wait over several sources.
        [[nodiscard]] WatchPoint closed_point() const { return WatchPoint{state_, &link_closed, 0}; }
        [[nodiscard]] std::size_t capacity() const noexcept { return state_->capacity; }
        [[nodiscard]] bool empty() const noexcept { return !state_; }

        // Releases this handle now (the destructor does it too).
        void close() noexcept {
            if (!state_) return;
            auto state = std::move(state_);
            std::lock_guard lock(state->mutex);
            if (--state->senders == 0) state->receivers.settle_all(detail::WaitStatus::closed);
        }

    private:
        friend class BoundedChannel;
        explicit Sender(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

        struct SendAttempt {
            State* state;
            std::shared_ptr<ItemWaiter> waiter;
            std::optional<detail::WaitStatus> operator()() {
                if (state->receiver_closed) return detail::WaitStatus::closed;
                if (state->offer(*waiter->value)) return detail::WaitStatus::woken;
                state->senders_waiting.push_back(waiter);
                return std::nullopt;
            }
        };

        static boost::asio::awaitable<SendResult> send_impl(std::shared_ptr<State> state, T value,
                                                            std::optional<Deadline> deadline) {
            CVN_ASYNC_TAKE_TURN(std::unexpected(WaitError::cancelled));
            bool closed = false;
            bool offered = false;
            {
                detail::ResumeHere here;
                std::lock_guard lock(state->mutex);
                closed = state->receiver_closed;
                offered = !closed && state->offer(value);
            }
            if (closed) co_return std::unexpected(WaitError::closed);
            if (offered) co_return SendResult();
            if (deadline && Clock::now() >= *deadline) co_return std::unexpected(WaitError::timed_out);
            CVN_ASYNC_RETURN_IF_CANCELLED(std::unexpected(WaitError::cancelled));
            auto waiter = detail::make_waiter<ItemWaiter>();
            waiter->value.emplace(std::move(value));
            SendAttempt attempt{state.get(), waiter};
            const auto status = co_await detail::park(*state, waiter, attempt, deadline);
            if (status == detail::WaitStatus::woken) co_return SendResult();
            co_return std::unexpected(detail::to_wait_error(status));
        }

        struct CloseAttempt {
            State* state;
            std::shared_ptr<detail::Waiter> waiter;
            std::optional<detail::WaitStatus> operator()() {
                if (state->receiver_closed) return detail::WaitStatus::woken;
                state->close_watchers.push_back(waiter);
                return std::nullopt;
            }
        };

        static bool link_closed(detail::WaitCore& core, const std::shared_ptr<detail::Waiter>& waiter, std::int64_t) {
            auto& state = static_cast<State&>(core);
            if (state.receiver_closed) return true;
            state.close_watchers.push_back(waiter);
            return false;
        }

        static boost::asio::awaitable<std::expected<void, WaitError>> wait_closed_impl(std::shared_ptr<State> state) {
            CVN_ASYNC_TAKE_TURN(std::unexpected(WaitError::cancelled));
            {
                std::lock_guard lock(state->mutex);
                if (state->receiver_closed) co_return std::expected<void, WaitError>();
            }
            CVN_ASYNC_RETURN_IF_CANCELLED(std::unexpected(WaitError::cancelled));
            auto waiter = detail::make_waiter<detail::Waiter>();
            CloseAttempt attempt{state.get(), waiter};
            const auto status = co_await detail::park(*state, waiter, attempt, std::nullopt);
            if (status == detail::WaitStatus::woken) co_return std::expected<void, WaitError>();
            co_return std::unexpected(detail::to_wait_error(status));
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

        // The returned operation holds the channel itself.
        [[nodiscard]] boost::asio::awaitable<ReceiveResult> receive() const {
            return receive_impl(state_, std::nullopt);
        }
        [[nodiscard]] boost::asio::awaitable<ReceiveResult> receive_until(Deadline deadline) const {
            return receive_impl(state_, deadline);
        }

        [[nodiscard]] std::expected<T, TryError> try_receive() const {
            std::lock_guard lock(state_->mutex);
            if (auto item = state_->pop()) return std::move(*item);
            if (state_->drained()) return std::unexpected(TryError::closed);
            return std::unexpected(TryError::would_block);
        }

        [[nodiscard]] ReceiveResult receive_blocking(std::optional<Deadline> deadline = std::nullopt) const {
            auto waiter = detail::make_waiter<ItemWaiter>();
            ReceiveAttempt attempt{state_.get(), waiter};
            const auto status = detail::wait_blocking(*state_, waiter, attempt, deadline);
            if (status == detail::WaitStatus::woken) return std::move(*waiter->value);
            return std::unexpected(detail::to_wait_error(status));
        }

        // While this receiver waits with nothing buffered, an item sent on `executor`'s own
        // thread is offered to `consume` first, and the receiver stays parked when it takes it
        // (answers true): a consumer that can take an item at once (the HTTP/1.1 writer) costs
        // no resumption of the receiving task per item. One that answers false leaves the item
        // to the waiting receive, so items keep their order. `consume` runs under the channel's
        // lock and must not touch the channel; clear_direct() drops it.
        void set_direct(boost::asio::any_io_executor executor, Direct consume) {
            std::lock_guard lock(state_->mutex);
            state_->direct_executor = std::move(executor);
            state_->direct = std::move(consume);
        }
        void clear_direct() noexcept {
            Direct dropped;
            std::lock_guard lock(state_->mutex);
            dropped.swap(state_->direct);
            state_->direct_executor = {};
            // `dropped` dies after the lock is released.
        }

        // Refuses further sends; what is buffered can still be received.
        void close() noexcept {
            std::lock_guard lock(state_->mutex);
            close_locked(*state_);
        }

        // True when no sender is left (what is buffered can still be received).
        [[nodiscard]] bool is_closed() const noexcept {
            std::lock_guard lock(state_->mutex);
            return state_->senders == 0;
        }
        [[nodiscard]] std::size_t size() const noexcept {
            std::lock_guard lock(state_->mutex);
            return state_->buffer.size();
        }
        [[nodiscard]] std::size_t waiting_senders() const noexcept {
            std::lock_guard lock(state_->mutex);
            return state_->senders_waiting.size();
        }
        // Waits that watch for this receiver going away.
        [[nodiscard]] std::size_t close_watchers() const noexcept {
            std::lock_guard lock(state_->mutex);
            return state_->close_watchers.size();
        }

    private:
        friend class BoundedChannel;
        explicit Receiver(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

        static void close_locked(State& state) {
            state.receiver_closed.store(true, std::memory_order_release);
            state.senders_waiting.settle_all(detail::WaitStatus::closed);
            state.receivers.settle_all(detail::WaitStatus::closed);
            state.close_watchers.settle_all(detail::WaitStatus::woken);
        }

        void drop() noexcept {
            if (!state_) return;
            auto state = std::move(state_);
            detail::ItemQueue<T> discarded(0);
            std::lock_guard lock(state->mutex);
            close_locked(*state);
            discarded.swap(state->buffer);
            // The discarded items die after the lock is released.
        }

        struct ReceiveAttempt {
            State* state;
            std::shared_ptr<ItemWaiter> waiter;
            std::optional<detail::WaitStatus> operator()() {
                if (auto item = state->pop()) {
                    waiter->value = std::move(item);
                    return detail::WaitStatus::woken;
                }
                if (state->drained()) return detail::WaitStatus::closed;
                state->receivers.push_back(waiter);
                return std::nullopt;
            }
        };

        static boost::asio::awaitable<ReceiveResult> receive_impl(std::shared_ptr<State> state,
                                                                  std::optional<Deadline> deadline) {
            CVN_ASYNC_TAKE_TURN(std::unexpected(WaitError::cancelled));
            std::shared_ptr<ItemWaiter> waiter;
            {
                std::lock_guard lock(state->mutex);
                if (auto item = state->pop()) co_return std::move(*item);
                if (state->drained()) co_return std::unexpected(WaitError::closed);
                // A deadline's timer may still run its handler after the wait ended, so only a
                // wait without one gives its waiter back.
                if (!deadline) waiter = std::move(state->spare_receiver);
            }
            if (deadline && Clock::now() >= *deadline) co_return std::unexpected(WaitError::timed_out);
            CVN_ASYNC_RETURN_IF_CANCELLED(std::unexpected(WaitError::cancelled));
            if (waiter)
                detail::rearm(*waiter);
            else
                waiter = detail::make_waiter<ItemWaiter>();
            ReceiveAttempt attempt{state.get(), waiter};
            // Parked as an operation: a stream's receive keeps one frame while it waits, not two.
            const auto status = co_await detail::park(*state, waiter, attempt, deadline);
            attempt.waiter.reset();
            std::optional<T> value;
            if (status == detail::WaitStatus::woken) value = std::move(waiter->value);
            waiter->value.reset();
            if (!deadline && waiter.use_count() == 1) {
                std::lock_guard lock(state->mutex);
                if (!state->spare_receiver) state->spare_receiver = std::move(waiter);
            }
            if (value) co_return std::move(*value);
            co_return std::unexpected(detail::to_wait_error(status));
        }

        std::shared_ptr<State> state_;
    };
};

}  // namespace cvn::async
