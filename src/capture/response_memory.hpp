// A collector's memory for teed response bodies: the bytes that buffers hold across all bodies
// (never above the pending byte bound), and a FIFO semaphore of as many permits as that bound,
// which a body without a spill directory takes whole before it relays a byte, so at most
// bound / response limit bodies stream at once.
//
// Owns: the reserved byte count and the semaphore. Thread-safe: bodies charge and wait on
// runtime threads, the delivery worker gives back on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/fifo_semaphore.hpp"

namespace cvn::capture {

class ResponseMemory : public std::enable_shared_from_this<ResponseMemory> {
public:
    static std::shared_ptr<ResponseMemory> make(std::uint64_t limit);
    ~ResponseMemory();
    ResponseMemory(const ResponseMemory&) = delete;
    ResponseMemory& operator=(const ResponseMemory&) = delete;

    [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }

    // Adds n to the reserved bytes unless that would pass the limit.
    bool charge(std::uint64_t n) noexcept;
    void uncharge(std::uint64_t n) noexcept;
    [[nodiscard]] std::uint64_t reserved() const noexcept { return reserved_.load(); }

    // Waits, in arrival order, until n permits are free and takes them; none once closed (or
    // cancelled, or n above the limit): the caller goes on without permits. Dropping the
    // permits (from any thread) serves the front waiters they now cover.
    [[nodiscard]] boost::asio::awaitable<async::Permit> acquire(std::uint64_t n);
    // Takes n permits when they are free now and nobody waits, or none.
    [[nodiscard]] async::Permit try_acquire(std::uint64_t n);
    // Every waiter and later acquisition goes on without permits.
    void close() noexcept { permits_.close(); }
    [[nodiscard]] bool closed() const noexcept { return permits_.is_closed(); }
    [[nodiscard]] std::uint64_t available() const noexcept { return permits_.available(); }
    [[nodiscard]] std::size_t waiting() const noexcept { return permits_.waiting(); }

private:
    explicit ResponseMemory(std::uint64_t limit);
    std::uint64_t limit_;
    std::atomic<std::uint64_t> reserved_{0};
    async::FifoSemaphore permits_;
};

// Bytes charged to a collector's reserved bytes and permits taken from it, given back when the
// owner goes (the body's state, then the capture that carries what the body kept).
class MemoryReservation {
public:
    MemoryReservation() noexcept = default;
    explicit MemoryReservation(std::shared_ptr<ResponseMemory> memory) noexcept : memory_(std::move(memory)) {}
    MemoryReservation(MemoryReservation&& other) noexcept
        : memory_(std::move(other.memory_)), bytes_(std::exchange(other.bytes_, 0)),
          permits_(std::move(other.permits_)) {}
    MemoryReservation& operator=(MemoryReservation&& other) noexcept;
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;
    ~MemoryReservation() { reset(); }

    [[nodiscard]] const std::shared_ptr<ResponseMemory>& memory() const noexcept { return memory_; }
    [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::uint64_t permits() const noexcept { return permits_.count(); }
    // Charges n more bytes within the collector's limit; false (nothing charged) when refused.
    bool charge(std::uint64_t n) noexcept;
    // Gives every charged byte back.
    void uncharge_all() noexcept;
    // Holds the permits taken for the body (none when it went on without).
    void hold_permits(async::Permit permits) noexcept { permits_ = std::move(permits); }
    // Keeps min(permits, bytes) and gives the rest of the permits back.
    void trim_permits() noexcept;
    // Gives everything back.
    void reset() noexcept;

private:
    std::shared_ptr<ResponseMemory> memory_;
    std::uint64_t bytes_ = 0;
    async::Permit permits_;
};

}  // namespace cvn::capture
