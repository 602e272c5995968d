// FIFO semaphore: permit count, waiter queue and the direct hand-off of returned permits.
#include "async/fifo_semaphore.hpp"

#include <utility>

namespace cvn::async {

namespace detail {

struct SemaphoreState final : WaitCore {
    explicit SemaphoreState(std::size_t permits) : available(permits) {}

    // Takes back the permit carried by `self` (the permit's own reference to this state).
    static void give_back(std::shared_ptr<SemaphoreState> self) noexcept;

    std::size_t available;
    bool closed = false;
    WaitList waiters;
};

namespace {

// The permit travels inside the waiter, so a waiter whose coroutine is destroyed before it
// resumes still gives its permit back.
struct PermitWaiter final : Waiter {
    Permit permit;
};

}  // namespace

void SemaphoreState::give_back(std::shared_ptr<SemaphoreState> self) noexcept {
    SemaphoreState& state = *self;
    {
        std::lock_guard lock(state.mutex);
        if (!state.closed && !state.waiters.empty()) {
            auto* next = static_cast<PermitWaiter*>(state.waiters.front());
            next->permit = Permit(std::move(self));
            WaitList::settle(*next, WaitStatus::woken);
        } else {
            ++state.available;
        }
    }
    // `self`, if still held, is dropped here, outside the lock: it may be the last reference.
}

}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Permit::release() noexcept {
    if (state_) detail::SemaphoreState::give_back(std::move(state_));
}

FifoSemaphore::FifoSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

FifoSemaphore::~FifoSemaphore() { close(); }

boost::asio::awaitable<std::expected<Permit, WaitError>> FifoSemaphore::acquire() {
    return acquire_impl(state_, std::nullopt);
}

boost::asio::awaitable<std::expected<Permit, WaitError>> FifoSemaphore::acquire_until(Deadline deadline) {
    return acquire_impl(state_, deadline);
}

boost::asio::awaitable<std::expected<Permit, WaitError>> FifoSemaphore::acquire_impl(
    std::shared_ptr<detail::SemaphoreState> state, std::optional<Deadline> deadline) {
    CVN_ASYNC_TAKE_TURN(std::unexpected(WaitError::cancelled));
    if (auto quick = try_acquire_on(state))
        co_return std::move(*quick);
    else if (quick.error() == TryError::closed)
        co_return std::unexpected(WaitError::closed);
    if (deadline && Clock::now() >= *deadline) co_return std::unexpected(WaitError::timed_out);
    CVN_ASYNC_RETURN_IF_CANCELLED(std::unexpected(WaitError::cancelled));

    auto waiter = std::make_shared<detail::PermitWaiter>();
    auto attempt = [&]() -> std::optional<detail::WaitStatus> {
        if (state->closed) return detail::WaitStatus::closed;
        if (state->available > 0) {
            --state->available;
            waiter->permit = Permit(state);
            return detail::WaitStatus::woken;
        }
        state->waiters.push_back(waiter);
        return std::nullopt;
    };
    const detail::WaitStatus status = co_await detail::wait(*state, waiter, attempt, deadline);
    if (status == detail::WaitStatus::woken) co_return std::move(waiter->permit);
    co_return std::unexpected(detail::to_wait_error(status));
}

std::expected<Permit, TryError> FifoSemaphore::try_acquire() { return try_acquire_on(state_); }

std::expected<Permit, TryError> FifoSemaphore::try_acquire_on(const std::shared_ptr<detail::SemaphoreState>& state) {
    std::lock_guard lock(state->mutex);
    if (state->closed) return std::unexpected(TryError::closed);
    if (state->available == 0) return std::unexpected(TryError::would_block);
    --state->available;
    return Permit(state);
}

void FifoSemaphore::close() noexcept {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.settle_all(detail::WaitStatus::closed);
}

bool FifoSemaphore::is_closed() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::size_t FifoSemaphore::available() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

std::size_t FifoSemaphore::waiting() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace cvn::async
