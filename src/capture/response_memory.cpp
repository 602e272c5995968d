// Owns the reserved byte count and the permits of teed response bodies.
#include "capture/response_memory.hpp"

#include <mutex>
#include <utility>

namespace cvn::capture {

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

struct ResponseMemory::State final : async::detail::WaitCore {
    explicit State(std::uint64_t permits) : available(permits) {}

    // Serves front waiters while the free permits cover them (under the lock).
    void serve_locked();
    void give_back(std::uint64_t n) {
        std::lock_guard lock(mutex);
        available = sat_add(available, n);
        serve_locked();
    }

    std::uint64_t available;
    bool closed = false;
    async::detail::WaitList waiters;
};

namespace {

// The permits travel inside the waiter, so a waiter whose coroutine is destroyed before it
// resumes still gives them back.
struct CountWaiter final : async::detail::Waiter {
    CountWaiter(std::shared_ptr<ResponseMemory::State> s, std::uint64_t n) : state(std::move(s)), need(n) {}
    ~CountWaiter() override {
        if (granted > 0) state->give_back(granted);
    }
    std::shared_ptr<ResponseMemory::State> state;
    std::uint64_t need;
    std::uint64_t granted = 0;
};

}  // namespace

void ResponseMemory::State::serve_locked() {
    while (!closed && !waiters.empty()) {
        auto* front = static_cast<CountWaiter*>(waiters.front());
        if (available < front->need) break;
        available -= front->need;
        front->granted = front->need;
        async::detail::WaitList::settle(*front, async::detail::WaitStatus::woken);
    }
}

std::shared_ptr<ResponseMemory> ResponseMemory::make(std::uint64_t limit) {
    return std::shared_ptr<ResponseMemory>(new ResponseMemory(limit));
}

ResponseMemory::ResponseMemory(std::uint64_t limit) : limit_(limit), state_(std::make_shared<State>(limit)) {}

ResponseMemory::~ResponseMemory() { close(); }

bool ResponseMemory::charge(std::uint64_t n) noexcept {
    std::uint64_t current = reserved_.load();
    for (;;) {
        if (n > limit_ || current > limit_ - n) return false;
        if (reserved_.compare_exchange_weak(current, current + n)) return true;
    }
}

void ResponseMemory::uncharge(std::uint64_t n) noexcept {
    std::uint64_t current = reserved_.load();
    while (!reserved_.compare_exchange_weak(current, current > n ? current - n : 0)) {
    }
}

boost::asio::awaitable<std::uint64_t> ResponseMemory::acquire(std::uint64_t n) {
    std::shared_ptr<State> state = state_;
    if (n == 0 || n > limit_) co_return 0;
    if (const std::uint64_t quick = try_acquire(n); quick > 0) co_return quick;
    CVN_ASYNC_RETURN_IF_CANCELLED(std::uint64_t{0});
    auto waiter = std::make_shared<CountWaiter>(state, n);
    auto attempt = [&]() -> std::optional<async::detail::WaitStatus> {
        if (state->closed) return async::detail::WaitStatus::closed;
        if (state->waiters.empty() && state->available >= n) {
            state->available -= n;
            waiter->granted = n;
            return async::detail::WaitStatus::woken;
        }
        state->waiters.push_back(waiter);
        return std::nullopt;
    };
    const async::detail::WaitStatus status = co_await async::detail::wait(*state, waiter, attempt, std::nullopt);
    if (status == async::detail::WaitStatus::woken) co_return std::exchange(waiter->granted, 0);
    {
        // A waiter that left the front may have been all that held the next ones back.
        std::lock_guard lock(state->mutex);
        state->serve_locked();
    }
    co_return 0;
}

std::uint64_t ResponseMemory::try_acquire(std::uint64_t n) {
    if (n == 0 || n > limit_) return 0;
    std::lock_guard lock(state_->mutex);
    if (state_->closed || !state_->waiters.empty() || state_->available < n) return 0;
    state_->available -= n;
    return n;
}

void ResponseMemory::release(std::uint64_t n) noexcept {
    if (n > 0) state_->give_back(n);
}

void ResponseMemory::close() noexcept {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.settle_all(async::detail::WaitStatus::closed);
}

bool ResponseMemory::closed() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::uint64_t ResponseMemory::available() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

std::size_t ResponseMemory::waiting() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
        reset();
        memory_ = std::move(other.memory_);
        bytes_ = std::exchange(other.bytes_, 0);
        permits_ = std::exchange(other.permits_, 0);
    }
    return *this;
}

bool MemoryReservation::charge(std::uint64_t n) noexcept {
    if (n == 0) return true;
    if (!memory_ || !memory_->charge(n)) return false;
    bytes_ += n;
    return true;
}

void MemoryReservation::uncharge_all() noexcept {
    if (memory_ && bytes_ > 0) memory_->uncharge(bytes_);
    bytes_ = 0;
}

void MemoryReservation::trim_permits() noexcept {
    if (permits_ > bytes_ && memory_) {
        memory_->release(permits_ - bytes_);
        permits_ = bytes_;
    }
}

void MemoryReservation::reset() noexcept {
    if (memory_) {
        uncharge_all();
        if (permits_ > 0) memory_->release(permits_);
    }
    permits_ = 0;
    memory_.reset();
}

}  // namespace cvn::capture
