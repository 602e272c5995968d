// A provider body that plays the steps a test scripts: chunks, transport faults, cancelled reads,
// pauses on a FakeClock, and holds that last until the test pushes more. After the last step the
// body ends. It answers awaited reads (next) and, when made watchable, reads without waiting
// (try_next, with a ready point) as the upstream client's body does. With an AwaitCounter each
// read counts as one await point: the read numbered `hang_at` answers nothing until resume().
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/wait_list.hpp"
#include "relay.hpp"
#include "support/await_points.hpp"
#include "support/fake_clock.hpp"

namespace cvn::test_support {

struct Chunk {
    std::string bytes;
};
// Time passing on the FakeClock before the next step; a read that would wake earlier times out
// and leaves the rest of the pause.
struct Pause {
    std::chrono::nanoseconds length;
};
struct Fault {
    upstream::TransportError error;
};
// One read answers `cancelled`, as a read whose waiting coroutine was cancelled.
struct Cancel {};
// Nothing arrives until the test pushes: a read times out at its wake instant on the clock (an
// awaited read without a clock waits until cancelled).
struct Hold {};
using BodyStep = std::variant<Chunk, Pause, Fault, Cancel, Hold>;

inline std::vector<BodyStep> chunk_steps(const std::vector<std::string>& chunks) {
    std::vector<BodyStep> steps;
    for (const auto& c : chunks) steps.emplace_back(Chunk{c});
    return steps;
}

// What the body saw; it outlives the body.
struct BodyLog {
    bool closed = false;
    std::vector<std::chrono::nanoseconds> waits;  // wake instant minus now, at every awaited read
};

struct ScriptedBodyOptions {
    std::shared_ptr<FakeClock> clock = nullptr;       // none: real time, and no pauses
    std::shared_ptr<BodyLog> log = nullptr;           // optional
    std::shared_ptr<AwaitCounter> counter = nullptr;  // optional
    bool watchable = false;
};

class ScriptedBody final : public relay::BodySource {
public:
    using Read = std::expected<std::string, upstream::BodyError>;
    using Options = ScriptedBodyOptions;

    explicit ScriptedBody(std::vector<BodyStep> steps, Options options = {})
        : options_(std::move(options)), core_(std::make_shared<Core>()) {
        core_->steps.assign(steps.begin(), steps.end());
    }
    ~ScriptedBody() override {
        if (options_.log) options_.log->closed = true;
    }

    boost::asio::awaitable<Read> next(relay::Instant wake_at) override {
        if (options_.log) options_.log->waits.push_back(wake_at - now());
        if (options_.counter && options_.counter->next_hangs()) co_await hang_forever();
        std::optional<Read> read = play(wake_at);
        if (read) co_return std::move(*read);
        if (options_.clock) {  // held: nothing comes before the wake instant
            options_.clock->advance(std::max(wake_at - now(), std::chrono::nanoseconds(0)));
            co_return timed_out();
        }
        co_await wait_until_dropped();
        co_return std::unexpected(upstream::BodyError{upstream::BodyError::Kind::cancelled, {}});
    }

    std::optional<Read> try_next(relay::Instant wake_at) override {
        if (!options_.watchable) return std::nullopt;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->hung) return std::nullopt;
            if (options_.counter && options_.counter->next_hangs()) {
                core_->hung = true;
                return std::nullopt;
            }
        }
        if (auto read = play(wake_at)) return read;
        if (now() >= wake_at) return timed_out();
        return std::nullopt;
    }

    std::optional<async::WatchPoint> ready_point() const override {
        if (!options_.watchable) return std::nullopt;
        return async::WatchPoint{core_, &link, 0};
    }

    // Whether a counted read is hanging; resume() lets the reads go on where they stopped.
    [[nodiscard]] bool hung() const {
        std::lock_guard lock(core_->mutex);
        return core_->hung;
    }
    void resume() {
        std::lock_guard lock(core_->mutex);
        core_->hung = false;
        core_->watchers.settle_all(async::detail::WaitStatus::woken);
    }

    // Queues a chunk ahead of the first hold (at the end without one) and wakes a waiting reader.
    void push(std::string bytes) {
        std::lock_guard lock(core_->mutex);
        auto& steps = core_->steps;
        const auto hold = std::find_if(steps.begin(), steps.end(),
                                       [](const BodyStep& s) { return std::holds_alternative<Hold>(s); });
        steps.insert(hold, Chunk{std::move(bytes)});
        core_->watchers.settle_all(async::detail::WaitStatus::woken);
    }

private:
    struct Core final : async::detail::WaitCore {
        std::deque<BodyStep> steps;
        bool hung = false;  // a counted read that never answers
        async::detail::WaitList watchers;
    };
    // Holds while a read would answer at once.
    static bool link(async::detail::WaitCore& c, const std::shared_ptr<async::detail::Waiter>& w, std::int64_t) {
        auto& core = static_cast<Core&>(c);
        const bool held = core.hung || (!core.steps.empty() && std::holds_alternative<Hold>(core.steps.front()));
        if (!held) return true;
        core.watchers.push_back(w);
        return false;
    }

    relay::Instant now() const { return options_.clock ? options_.clock->now() : std::chrono::steady_clock::now(); }
    static Read timed_out() { return std::unexpected(upstream::BodyError{upstream::BodyError::Kind::timed_out, {}}); }

    // The answer of the next steps, or none while held.
    std::optional<Read> play(relay::Instant wake_at) {
        std::lock_guard lock(core_->mutex);
        auto& steps = core_->steps;
        while (!steps.empty()) {
            if (std::holds_alternative<Hold>(steps.front())) return std::nullopt;
            if (auto* pause = std::get_if<Pause>(&steps.front())) {
                if (!options_.clock) {
                    ADD_FAILURE() << "a pause needs a fake clock";
                    steps.pop_front();
                    continue;
                }
                const auto room = std::max(wake_at - now(), std::chrono::nanoseconds(0));
                if (pause->length > room) {
                    options_.clock->advance(room);
                    pause->length -= room;
                    return timed_out();
                }
                options_.clock->advance(pause->length);
                steps.pop_front();
                continue;
            }
            BodyStep step = std::move(steps.front());
            steps.pop_front();
            if (auto* chunk = std::get_if<Chunk>(&step)) return std::move(chunk->bytes);
            if (auto* fault = std::get_if<Fault>(&step)) {
                return std::unexpected(upstream::BodyError{upstream::BodyError::Kind::transport, fault->error});
            }
            return std::unexpected(upstream::BodyError{upstream::BodyError::Kind::cancelled, {}});
        }
        return std::string();
    }

    Options options_;
    std::shared_ptr<Core> core_;
};

}  // namespace cvn::test_support
