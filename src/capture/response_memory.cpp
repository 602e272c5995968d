// Owns the reserved byte count and the permits of teed response bodies.
#include "capture/response_memory.hpp"

#include <utility>

namespace cvn::capture {

std::shared_ptr<ResponseMemory> ResponseMemory::make(std::uint64_t limit) {
    return std::shared_ptr<ResponseMemory>(new ResponseMemory(limit));
}

ResponseMemory::ResponseMemory(std::uint64_t limit) : limit_(limit), permits_(limit) {}

ResponseMemory::~ResponseMemory() { close(); }

// Comparing with limit_ - n avoids a sum that could wrap, and n <= limit_ is checked first. With
// limit 100 and 70 reserved, a charge of 40 is refused because 70 > 60. A failed exchange reloads
// current and repeats the test, so concurrent charges cannot pass the limit together.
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

boost::asio::awaitable<async::Permit> ResponseMemory::acquire(std::uint64_t n) {
    if (n == 0 || n > limit_) co_return async::Permit();
    auto taken = co_await permits_.acquire(n);
    if (!taken) co_return async::Permit();
    co_return std::move(*taken);
}

async::Permit ResponseMemory::try_acquire(std::uint64_t n) {
    if (n == 0 || n > limit_) return async::Permit();
    auto taken = permits_.try_acquire(n);
    if (!taken) return async::Permit();
    return std::move(*taken);
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
        // Gives back what this reservation holds before taking over the other's; otherwise the old
        // bytes would stay charged with nobody left to return them.
        reset();
        memory_ = std::move(other.memory_);
        bytes_ = std::exchange(other.bytes_, 0);
        permits_ = std::move(other.permits_);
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
    if (permits_.count() > bytes_) permits_.shrink_to(bytes_);
}

void MemoryReservation::reset() noexcept {
    // The bytes and permits go back while memory_ is still held. Uncharging also zeroes bytes_, so
    // a second reset returns nothing twice.
    if (memory_) uncharge_all();
    permits_.release();
    memory_.reset();
}

}  // namespace cvn::capture
