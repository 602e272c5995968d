// The keep-alive pump's cost per streamed delta: a client that asks for the next delta only once
// it has received the previous frame, so every delta finds the pump waiting, as unpaced upstream
// reads do. Reports heap allocations (the global operator new is replaced), handlers the
// io_context ran (posts and completions) and time per delta on one thread.
// Usage: stream_pump_bench [thousand deltas, default 200]
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <string>

#include "stream_delivery.hpp"

#include "counting_new.hpp"

namespace {

namespace asio = boost::asio;
using namespace cvn;

// The provider's deltas as the relay hands them out: taken without waiting, or a ready point.
struct Deltas final : async::detail::WaitCore {
    std::deque<std::string> items;
    async::detail::WaitList watchers;
};

bool link_deltas(async::detail::WaitCore& core, const std::shared_ptr<async::detail::Waiter>& waiter, std::int64_t) {
    auto& deltas = static_cast<Deltas&>(core);
    if (!deltas.items.empty()) return true;
    deltas.watchers.push_back(waiter);
    return false;
}

class DeltaRelay final : public delivery::RelaySource<std::string> {
public:
    explicit DeltaRelay(std::shared_ptr<Deltas> deltas) : deltas_(std::move(deltas)) {}
    asio::awaitable<std::optional<std::string>> poll(async::PollWait& wait) override {
        std::optional<std::string> item;
        {
            std::lock_guard lock(deltas_->mutex);
            if (!deltas_->items.empty()) {
                item = std::move(deltas_->items.front());
                deltas_->items.pop_front();
            }
        }
        if (!item) wait.ready = async::WatchPoint{deltas_, &link_deltas, 0};
        co_return item;
    }

private:
    std::shared_ptr<Deltas> deltas_;
};

void push_delta(Deltas& deltas, std::string item) {
    std::lock_guard lock(deltas.mutex);
    deltas.items.push_back(std::move(item));
    deltas.watchers.settle_all(async::detail::WaitStatus::woken);
}

asio::awaitable<void> pump(delivery::BodySender sender, std::shared_ptr<Deltas> provider, std::size_t& delivered) {
    delivery::DeliveryState state(std::move(sender), false);
    DeltaRelay relay(std::move(provider));
    for (;;) {
        auto item = co_await delivery::relay_with_keepalive(state, relay);
        if (!item || item->empty()) co_return;
        const bool sent =
            co_await delivery::deliver_sse_chunk(async::Clock::now() + std::chrono::hours(1), state, std::move(*item));
        if (!sent) co_return;
        ++delivered;
    }
}

// Takes each frame and only then hands the provider the next delta.
asio::awaitable<void> client(delivery::BodyChannel::Receiver frames, std::shared_ptr<Deltas> provider,
                             std::size_t count, std::size_t warm, std::size_t& allocations_at_warm,
                             std::chrono::steady_clock::time_point& warm_at,
                             std::chrono::steady_clock::time_point& done_at) {
    const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"hello\"}}]}\n\n";
    push_delta(*provider, delta);
    for (std::size_t i = 1; i <= count; ++i) {
        auto frame = co_await frames.receive();
        if (!frame) co_return;
        if (i == warm) {
            allocations_at_warm = g_allocations;
            warm_at = std::chrono::steady_clock::now();
        }
        if (i == count) done_at = std::chrono::steady_clock::now();
        push_delta(*provider, i == count ? std::string() : delta);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200) * 1000;
    const std::size_t warm = count / 10;
    asio::io_context ctx(1);
    auto [body_sender, body_receiver] = delivery::BodyChannel::make(64);
    auto provider = std::make_shared<Deltas>();
    std::size_t delivered = 0;
    std::size_t allocations_at_warm = 0;
    std::chrono::steady_clock::time_point warm_at;
    std::chrono::steady_clock::time_point done_at;
    // Connected slots, as the server's request tasks have: each suspension installs a handler.
    asio::cancellation_signal pump_cancel;
    asio::cancellation_signal client_cancel;
    asio::co_spawn(ctx, pump(std::move(body_sender), provider, delivered),
                   asio::bind_cancellation_slot(pump_cancel.slot(), asio::detached));
    asio::co_spawn(ctx, client(std::move(body_receiver), provider, count, warm, allocations_at_warm, warm_at, done_at),
                   asio::bind_cancellation_slot(client_cancel.slot(), asio::detached));
    const std::size_t handlers = ctx.run();
    const auto elapsed = done_at - warm_at;
    const double measured = static_cast<double>(count - warm);
    std::printf("deltas %zu  allocations per delta %.2f  handlers per delta %.2f  ns per delta %.0f\n", delivered,
                static_cast<double>(g_allocations - allocations_at_warm) / measured,
                static_cast<double>(handlers) / static_cast<double>(count),
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / measured);
    return 0;
}
