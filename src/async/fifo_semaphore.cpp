// FIFO semaphore: permit count, waiter queue and the direct hand-off of returned permits.
#include "async/fifo_semaphore.hpp"

#include <utility>

namespace cvn::async {

namespace detail {

// Grants and takes back counted permits, with callers suspended in a queue when too few are free.
// FifoSemaphore and each non-empty Permit share one SemaphoreState, whose mutex guards the count,
// the closed flag and the queue. An acquire tries try_acquire_on first and parks a PermitWaiter if
// that would block. Dropping or shrinking a Permit leads to give_back, which raises the count and
// lets serve_locked move permits into the front waiters before waking them.
struct SemaphoreState final : WaitCore {
    explicit SemaphoreState(std::size_t permits) : available(permits) {}

    // Takes back n permits carried by `self` (the permit's own reference to this state).
    static void give_back(std::shared_ptr<SemaphoreState> self, std::size_t n) noexcept;
    // Serves the front waiters while the free permits cover them (under the lock).
    void serve_locked(const std::shared_ptr<SemaphoreState>& self);

    // Excludes permits already moved into a woken waiter, even if its coroutine has not resumed
    // yet.
    std::size_t available;
    bool closed = false;
    WaitList waiters;
};

namespace {

// The permits travel inside the waiter, so a waiter whose coroutine is destroyed before it
// resumes still gives them back.
struct PermitWaiter : Waiter {
    explicit PermitWaiter(std::size_t n) noexcept : need(n) {}
    std::size_t need;
    Permit permit;
};

}  // namespace

void SemaphoreState::serve_locked(const std::shared_ptr<SemaphoreState>& self) {
    while (!closed && !waiters.empty()) {
        // The cast holds because acquire_impl alone queues waiters here, and it makes each one a
        // PermitWaiter.
        auto* front = static_cast<PermitWaiter*>(waiters.front());
        // Stops rather than skips: with 5 free and needs of 2, 1 and 4, the first two are served
        // and the third waits with 2 left over.
        if (available < front->need) break;
        available -= front->need;
        // The waiter's permit is still empty, so this assignment's release() does nothing; giving
        // back a held one would lock the mutex already held here. It is filled before the settle
        // because acquire_impl moves it out once woken.
        front->permit = Permit(self, front->need);
        WaitList::settle(*front, WaitStatus::woken);
    }
}

void SemaphoreState::give_back(std::shared_ptr<SemaphoreState> self, std::size_t n) noexcept {
    SemaphoreState& state = *self;
    {
        std::lock_guard lock(state.mutex);
        state.available += n;
        state.serve_locked(self);
    }
    // `self` is dropped here, outside the lock: it may be the last reference.
}

}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // Gives back the permits held so far before the new ones replace them; without the self
        // check, a self-move would lose its own.
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

void Permit::release() noexcept {
    // Moving state_ out leaves the permit empty, so a later release() or the destructor gives
    // nothing back twice.
    if (state_) detail::SemaphoreState::give_back(std::move(state_), std::exchange(count_, 0));
}

void Permit::shrink_to(std::size_t n) noexcept {
    if (n == 0) {
        release();
    } else if (state_ && n < count_) {
        // Passes a copy of state_, since the permit stays held: shrinking 5 to 2 returns 3.
        detail::SemaphoreState::give_back(state_, count_ - n);
        count_ = n;
    }
}

FifoSemaphore::FifoSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

FifoSemaphore::~FifoSemaphore() { close(); }

boost::asio::awaitable<std::expected<Permit, WaitError>> FifoSemaphore::acquire() {
    return acquire_impl(state_, 1, std::nullopt);
}

boost::asio::awaitable<std::expected<Permit, WaitError>> FifoSemaphore::acquire(std::size_t n) {
    return acquire_impl(state_, n, std::nullopt);
}

boost::asio::awaitable<std::expected<Permit, WaitError>> FifoSemaphore::acquire_until(Deadline deadline) {
    return acquire_impl(state_, 1, deadline);
}

// Static, with the state taken by value, so the coroutine frame owns a reference and never reads
// the semaphore object.
boost::asio::awaitable<std::expected<Permit, WaitError>> FifoSemaphore::acquire_impl(
    std::shared_ptr<detail::SemaphoreState> state, std::size_t n, std::optional<Deadline> deadline) {
    CVN_ASYNC_TAKE_TURN(std::unexpected(WaitError::cancelled));
    if (auto quick = try_acquire_on(state, n))
        co_return std::move(*quick);
    else if (quick.error() == TryError::closed)
        co_return std::unexpected(WaitError::closed);
    if (deadline && Clock::now() >= *deadline) co_return std::unexpected(WaitError::timed_out);
    CVN_ASYNC_RETURN_IF_CANCELLED(std::unexpected(WaitError::cancelled));

    auto waiter = detail::make_waiter<detail::PermitWaiter>(n);
    // Repeats the checks of try_acquire_on under the lock, because permits may return or the
    // semaphore may close after that first try unlocked.
    auto attempt = [&]() -> std::optional<detail::WaitStatus> {
        if (state->closed) return detail::WaitStatus::closed;
        if (state->waiters.empty() && state->available >= n) {
            state->available -= n;
            waiter->permit = Permit(state, n);
            return detail::WaitStatus::woken;
        }
        state->waiters.push_back(waiter);
        return std::nullopt;
    };
    const detail::WaitStatus status = co_await detail::park(*state, waiter, attempt, deadline);
    if (status == detail::WaitStatus::woken) co_return std::move(waiter->permit);
    // With 2 free, a departing waiter for 3 may unblock one for 1. A front waiter for a single
    // permit waits only when none are free, so its leaving frees nobody.
    if (n > 1) {
        // A waiter that left the front may have been all that held the next ones back.
        std::lock_guard lock(state->mutex);
        state->serve_locked(state);
    }
    co_return std::unexpected(detail::to_wait_error(status));
}

std::expected<Permit, TryError> FifoSemaphore::try_acquire(std::size_t n) { return try_acquire_on(state_, n); }

std::expected<Permit, TryError> FifoSemaphore::try_acquire_on(const std::shared_ptr<detail::SemaphoreState>& state,
                                                              std::size_t n) {
    std::lock_guard lock(state->mutex);
    if (state->closed) return std::unexpected(TryError::closed);
    // Permits can be free while waiters queue, when the front one needs more, so the count alone
    // does not decide.
    if (!state->waiters.empty() || state->available < n) return std::unexpected(TryError::would_block);
    state->available -= n;
    return Permit(state, n);
}

void FifoSemaphore::close() noexcept {
    std::lock_guard lock(state_->mutex);
    // Set under the same lock as the settling, so no acquirer can queue itself after the waiters
    // were answered.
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
