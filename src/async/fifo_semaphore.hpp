// A counting semaphore whose waiters are served strictly in arrival order, with close.
//
// Owns: the permit count and the queue of waiting acquirers (state shared with the permits).
//
// Semantics:
// - An acquisition takes n permits at once (one unless asked for more) as one owned handle
//   (Permit); destroying or release()-ing it gives them back, shrink_to() gives back some.
//   Permits keep the shared state alive, so they may outlive the semaphore object.
// - Strict FIFO: returned permits go straight to the longest-waiting acquirers, the front one
//   first (a front waiter that needs more than is free holds back the ones behind it); while
//   anyone waits try_acquire() never overtakes a waiter. A waiter that leaves the queue lets
//   the ones behind it be served by what is free.
// - close() (idempotent; also done by the destructor): every waiter and every later acquire
//   or try_acquire gets `closed`. Permits held at that time stay valid and are given back as
//   usual; they are never handed out again.
// - acquire_until(deadline): the acquisition is tried first, so a permit that is free when the
//   deadline passes (or has already passed) is still taken; otherwise `timed_out` at the
//   deadline.
// - Cancellation (the coroutine's Asio cancellation slot, e.g. the losing side of an
//   awaitable_operators race or a cancelled co_spawn): a waiter not yet served leaves the queue
//   and the call answers `cancelled`. A permit handed over before the cancellation arrives is
//   returned to the caller, who gives it back by dropping it: no permit is ever lost.
//   A coroutine already cancelled when it would have to wait gets `cancelled` at once.
// - Thread-safe: acquire from any runtime thread; permits may be dropped on any thread,
//   including threads outside the runtime (waking a waiter posts to its executor).
// Serves as the async mutex too: FifoSemaphore(1), hold the permit for the critical section
// (never hold a std::mutex across co_await).
#pragma once

#include "async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <utility>

namespace cvn::async {

namespace detail {
struct SemaphoreState;
}

class Permit {
public:
    Permit() noexcept = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Gives every permit back now; a released or empty permit does nothing.
    void release() noexcept;
    // Keeps n of the permits and gives the rest back (all of them when n is 0).
    void shrink_to(std::size_t n) noexcept;
    [[nodiscard]] bool held() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return held(); }
    [[nodiscard]] std::size_t count() const noexcept { return count_; }

private:
    friend class FifoSemaphore;
    friend struct detail::SemaphoreState;
    Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept
        : state_(std::move(state)), count_(count) {}
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
};

class FifoSemaphore {
public:
    explicit FifoSemaphore(std::size_t permits);
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;
    ~FifoSemaphore();

    // The returned operations hold the semaphore's state; the object may go away meanwhile
    // (it closes on destruction, so they then answer `closed`).
    // Waits without limit for a permit: errors `closed` or `cancelled`.
    [[nodiscard]] boost::asio::awaitable<std::expected<Permit, WaitError>> acquire();
    // Waits without limit for n permits (1 to the semaphore's total) at once.
    [[nodiscard]] boost::asio::awaitable<std::expected<Permit, WaitError>> acquire(std::size_t n);
    // Waits until `deadline`: errors `closed`, `timed_out` or `cancelled`.
    [[nodiscard]] boost::asio::awaitable<std::expected<Permit, WaitError>> acquire_until(Deadline deadline);
    // Never waits: `would_block` when fewer than n permits are free or anyone waits, `closed`
    // after close().
    [[nodiscard]] std::expected<Permit, TryError> try_acquire(std::size_t n = 1);

    void close() noexcept;
    [[nodiscard]] bool is_closed() const noexcept;
    // Snapshots, for metrics and tests.
    [[nodiscard]] std::size_t available() const noexcept;
    [[nodiscard]] std::size_t waiting() const noexcept;

private:
    static boost::asio::awaitable<std::expected<Permit, WaitError>> acquire_impl(
        std::shared_ptr<detail::SemaphoreState> state, std::size_t n, std::optional<Deadline> deadline);
    static std::expected<Permit, TryError> try_acquire_on(const std::shared_ptr<detail::SemaphoreState>& state,
                                                          std::size_t n);
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace cvn::async
