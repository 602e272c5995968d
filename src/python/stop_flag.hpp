// The one-way stop flag behind a ShutdownHandle: a boolean that only goes from false to true,
// with a sending side (kept by the Python handle) and a waiting side (taken by the server).
// Pure C++, no interpreter involved: waking a waiter never needs the interpreter lock.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

namespace cvn {

namespace detail {
struct StopFlagState;
}
struct StopFlagPair;

// Sets the flag. Move-only; destroying it closes the flag (no stop can come any more).
class StopSender {
public:
    StopSender() noexcept = default;
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&&) noexcept;
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender();

    // While a waiting side exists: sets the flag, advances the change counter and runs every
    // registered std::stop_callback on this thread. Without a waiting side nothing changes.
    // Never blocks beyond a few atomics.
    void request_stop() noexcept;

private:
    friend StopFlagPair make_stop_flag();
    explicit StopSender(std::shared_ptr<detail::StopFlagState> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<detail::StopFlagState> state_;
};

// Observes the flag. Move-only; while one exists, request_stop takes effect.
class StopReceiver {
public:
    StopReceiver() noexcept = default;
    StopReceiver(StopReceiver&&) noexcept = default;
    StopReceiver& operator=(StopReceiver&&) noexcept;
    StopReceiver(const StopReceiver&) = delete;
    StopReceiver& operator=(const StopReceiver&) = delete;
    ~StopReceiver();

    [[nodiscard]] bool stop_requested() const noexcept;
    // True once the sender is gone without having set the flag: a stop can never come.
    [[nodiscard]] bool closed() const noexcept;
    // Advanced by every effective request_stop.
    [[nodiscard]] std::uint64_t version() const noexcept;
    // For waiting: register a std::stop_callback on it (it runs at once when the flag is already
    // set, otherwise on the thread that calls request_stop, so keep it short: post to an
    // executor, notify a condition variable). std::condition_variable_any::wait takes it too.
    [[nodiscard]] std::stop_token token() const noexcept;

private:
    friend StopFlagPair make_stop_flag();
    explicit StopReceiver(std::shared_ptr<detail::StopFlagState> state) noexcept;
    std::shared_ptr<detail::StopFlagState> state_;
};

struct StopFlagPair {
    StopSender sender;
    StopReceiver receiver;
};

// A fresh flag (false) with its two sides.
[[nodiscard]] StopFlagPair make_stop_flag();

}  // namespace cvn
