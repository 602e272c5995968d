// A per-thread memo of the Asio service a thread last asked a context for.
#pragma once

#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <cstdint>

namespace cvn::async::detail {

// Asio's use_service takes the context's service mutex and walks its services, and a shard asks
// its own context for the same service on every call or suspension. `Service`'s destructor calls
// note_destroyed(): a remembered service holds while that count is what it was when it was
// remembered (a new context may take a destroyed one's address).
template <class Service>
class ServiceMemo {
public:
    static Service& of(boost::asio::execution_context& context) {
        Memo& memo = memo_;
        const std::uint64_t destroyed = destroyed_.load(std::memory_order_acquire);
        if (memo.context == &context && memo.destroyed == destroyed) return *memo.service;
        auto& service = boost::asio::use_service<Service>(context);
        memo = Memo{&context, &service, destroyed};
        return service;
    }

    static void note_destroyed() noexcept { destroyed_.fetch_add(1, std::memory_order_acq_rel); }

private:
    struct Memo {
        boost::asio::execution_context* context = nullptr;
        Service* service = nullptr;
        std::uint64_t destroyed = 0;
    };
    static inline std::atomic<std::uint64_t> destroyed_{0};
    static inline thread_local Memo memo_;
};

}  // namespace cvn::async::detail
