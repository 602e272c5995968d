// Owns the shared state of one stop flag; see stop_flag.hpp.
#include "python/stop_flag.hpp"

#include <atomic>

namespace cvn {

namespace detail {
// Joins a sender and a receiver through one shared state block, where sender_alive and the
// receivers count tell each end whether the other still exists. Moving an end passes the pointer
// on and leaves the source empty, so these markers change only on construction, destruction or
// overwriting. A request takes effect only while a receiver is counted.
struct StopFlagState {
    std::stop_source source;
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::size_t> receivers{0};
    std::atomic<bool> sender_alive{true};
};
}  // namespace detail

StopFlagPair make_stop_flag() {
    auto state = std::make_shared<detail::StopFlagState>();
    return StopFlagPair{StopSender(state), StopReceiver(state)};
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
    if (this != &other) {
        // Overwriting a sender closes its old flag, just as destroying it would.
        if (state_) state_->sender_alive.store(false, std::memory_order_release);
        state_ = std::move(other.state_);
    }
    return *this;
}

StopSender::~StopSender() {
    if (state_) state_->sender_alive.store(false, std::memory_order_release);
}

void StopSender::request_stop() noexcept {
    // Repeated requests with a live receiver still count: two calls take version from 0 to 2,
    // though the stop source changes only on the first.
    if (!state_ || state_->receivers.load(std::memory_order_acquire) == 0) return;
    // Counter first, so a waiter woken by the stop already reads the new version.
    state_->version.fetch_add(1, std::memory_order_acq_rel);
    state_->source.request_stop();
}

StopReceiver::StopReceiver(std::shared_ptr<detail::StopFlagState> state) noexcept : state_(std::move(state)) {
    state_->receivers.fetch_add(1, std::memory_order_acq_rel);
}

StopReceiver& StopReceiver::operator=(StopReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) state_->receivers.fetch_sub(1, std::memory_order_acq_rel);
        state_ = std::move(other.state_);
    }
    return *this;
}

StopReceiver::~StopReceiver() {
    if (state_) state_->receivers.fetch_sub(1, std::memory_order_acq_rel);
}

bool StopReceiver::stop_requested() const noexcept { return state_ && state_->source.stop_requested(); }

bool StopReceiver::closed() const noexcept {
    // sender_alive is loaded first: seeing false with acquire also makes the sender's earlier stop
    // visible, so a stopped flag is not mistaken for a closed one.
    return state_ && !state_->sender_alive.load(std::memory_order_acquire) && !state_->source.stop_requested();
}

std::uint64_t StopReceiver::version() const noexcept {
    return state_ ? state_->version.load(std::memory_order_acquire) : 0;
}

// An empty receiver yields a token with no stop state, on which callbacks never run.
std::stop_token StopReceiver::token() const noexcept { return state_ ? state_->source.get_token() : std::stop_token(); }

}  // namespace cvn
