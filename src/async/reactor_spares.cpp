// Hands back the per-socket state Asio's reactor keeps for sockets that have closed.
#include "async/reactor_spares.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cvn::async {

namespace reactor_spares_detail {

namespace asio = boost::asio;
using Reactor = asio::detail::epoll_reactor;
using State = Reactor::descriptor_state;
using Pool = asio::detail::object_pool<State>;
using Access = asio::detail::object_pool_access;

// The pool, its lock, its free list and the epoll descriptor are private to Asio; an explicit
// instantiation may name private members, which is the way in. A Boost whose reactor lacks one
// of them fails to compile here rather than misbehaving.
template <typename Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type member_of(Tag) { return Member; }
};
struct PoolOf {
    using type = Pool Reactor::*;
    friend type member_of(PoolOf);
};
struct LockOf {
    using type = asio::detail::conditionally_enabled_mutex Reactor::*;
    friend type member_of(LockOf);
};
struct EpollOf {
    using type = int Reactor::*;
    friend type member_of(EpollOf);
};
struct FreeListOf {
    using type = State* Pool::*;
    friend type member_of(FreeListOf);
};
template struct Expose<PoolOf, &Reactor::registered_descriptors_>;
template struct Expose<LockOf, &Reactor::registered_descriptors_mutex_>;
template struct Expose<EpollOf, &Reactor::epoll_fd_>;
template struct Expose<FreeListOf, &Pool::free_list_>;

// The data words of every item in the epoll set, from its /proc fdinfo ("tfd: N events: E
// data: HEX ..." a line), sorted; nothing when it cannot be read.
std::optional<std::vector<std::uintptr_t>> registered_data(int epoll_fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", epoll_fd);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<std::uintptr_t> data;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (!line.starts_with("tfd:")) continue;
        const std::size_t word = line.find("data:");
        if (word == std::string_view::npos) return std::nullopt;  // a format we do not know
        const std::string value(line.substr(word + 5));
        char* stop = nullptr;
        const unsigned long long parsed = std::strtoull(value.c_str(), &stop, 16);
        if (stop == value.c_str()) return std::nullopt;
        data.push_back(static_cast<std::uintptr_t>(parsed));
    }
    std::ranges::sort(data);
    return data;
}

}  // namespace reactor_spares_detail

boost::asio::awaitable<std::size_t> release_reactor_spares() {
    namespace asio = boost::asio;
    using namespace reactor_spares_detail;
    auto executor = co_await asio::this_coro::executor;
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<Reactor>(context)) co_return 0;
    Reactor& reactor = asio::use_service<Reactor>(context);
    Pool& pool = reactor.*member_of(PoolOf{});
    auto& lock_of_pool = reactor.*member_of(LockOf{});
    State* taken = nullptr;
    {
        asio::detail::conditionally_enabled_mutex::scoped_lock lock(lock_of_pool);
        taken = std::exchange(pool.*member_of(FreeListOf{}), nullptr);
    }
    if (taken == nullptr) co_return 0;
    // Read after taking: a state off the list is never registered again, so one epoll does not
    // hold now it never returns later.
    const auto held = registered_data(reactor.*member_of(EpollOf{}));
    // The ones epoll still names go back on the list; the rest are freed below.
    State* freeing = nullptr;
    {
        asio::detail::conditionally_enabled_mutex::scoped_lock lock(lock_of_pool);
        State*& list = pool.*member_of(FreeListOf{});
        while (taken != nullptr) {
            State* next = Access::next(taken);
            const bool in_set = !held || std::ranges::binary_search(*held, reinterpret_cast<std::uintptr_t>(taken));
            Access::next(taken) = in_set ? std::exchange(list, taken) : std::exchange(freeing, taken);
            taken = next;
        }
    }
    // Events the reactor returned before epoll let go of a state may still be queued, naming it
    // (why the reactor itself frees none): all of them run before this post does. A context shut
    // down meanwhile destroys this coroutine unresumed and these states stay unfreed, as whether
    // its queue still names one is not known then.
    co_await asio::post(executor, asio::use_awaitable);
    std::size_t freed = 0;
    while (freeing != nullptr) {
        Access::destroy(std::exchange(freeing, Access::next(freeing)));
        ++freed;
    }
    co_return freed;
}

}  // namespace cvn::async
