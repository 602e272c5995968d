// Clocks the tests drive: a relay clock that moves only when told, and a waterfall clock that
// reads real time but records its sleeps and returns at once (with an AwaitCounter, the sleep
// numbered `hang_at` lasts until cancelled).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "relay.hpp"
#include "support/await_points.hpp"
#include "waterfall/request.hpp"

namespace cvn::test_support {

class FakeClock final : public relay::RelayClock {
public:
    explicit FakeClock(relay::Instant start = relay::Instant(std::chrono::hours(1000))) : start_(start), now_(start) {}
    relay::Instant now() const override { return now_; }
    relay::WallTime wall_now() const override { return relay::WallTime(now_.time_since_epoch()); }
    void advance(std::chrono::nanoseconds by) { now_ += by; }
    relay::Instant start() const { return start_; }

private:
    relay::Instant start_;
    relay::Instant now_;
};

class SleepRecordingClock final : public waterfall::WaterfallClock {
public:
    explicit SleepRecordingClock(std::shared_ptr<AwaitCounter> counter = nullptr) : counter_(std::move(counter)) {}
    std::vector<std::chrono::nanoseconds> sleeps;
    waterfall::Instant now() const override { return std::chrono::steady_clock::now(); }
    boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) override {
        sleeps.push_back(delay);
        if (counter_ && counter_->next_hangs()) co_await hang_forever();
    }

private:
    std::shared_ptr<AwaitCounter> counter_;
};

}  // namespace cvn::test_support
