// Owns the shards of one runtime, their threads and the order they are torn down in.
#include "runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <string>

#include "async/spawn.hpp"

namespace cvn::runtime {

namespace asio = boost::asio;

struct Group {
    std::vector<const asio::io_context*> contexts;
};

namespace {

// The runtime this thread runs a shard of; null on every other thread.
thread_local const Group* tls_group = nullptr;

}  // namespace

struct Shards::Context : asio::io_context {
    Context() : asio::io_context(1) {}
    // Ends every service (destroying the handlers they hold) without freeing the context, so a
    // handler destroyed here may still post to a sibling.
    using asio::execution_context::shutdown;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

unsigned cpu_set_size() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::size_t> shard_here(std::span<const asio::any_io_executor> shards) noexcept {
    for (std::size_t i = 0; i < shards.size(); ++i) {
        if (const auto* io = shards[i].target<asio::io_context::executor_type>()) {
            if (io->running_in_this_thread()) return i;
        } else if (const auto* strand = shards[i].target<asio::strand<asio::any_io_executor>>()) {
            if (strand->running_in_this_thread()) return i;
        }
    }
    return std::nullopt;
}

bool sibling_shard_running(const asio::any_io_executor& executor) noexcept {
    const Group* group = tls_group;
    if (group == nullptr || !executor) return false;
    const auto* io = executor.target<asio::io_context::executor_type>();
    if (io == nullptr) return false;
    const asio::io_context& context = io->context();
    if (std::find(group->contexts.begin(), group->contexts.end(), &context) == group->contexts.end()) return false;
    return !context.stopped();
}

namespace {

// A fault escaping a handler must not take the process down.
void run_shard(asio::io_context& io, const Group* group, unsigned index) {
    tls_group = group;
    // Named so profiles and the benchmark can tell the shards from the pools.
    const std::string name = "gateway-shard-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    for (;;) {
        try {
            io.run();
            break;
        } catch (...) {
            async::report_exception("runtime_shard", std::current_exception());
        }
    }
    tls_group = nullptr;
}

}  // namespace

Shards::Shards(unsigned count) : group_(std::make_shared<Group>()) {
    count = std::max(count, 1u);
    for (unsigned i = 0; i < count; ++i) {
        auto& c = *contexts_.emplace_back(std::make_unique<Context>());
        c.work.emplace(c.get_executor());
        executors_.emplace_back(c.get_executor());
        group_->contexts.push_back(&c);
    }
    try {
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([&io = *contexts_[i], group = group_.get(), i] { run_shard(io, group, i); });
        }
    } catch (...) {
        destroy();
        throw;
    }
}

Shards::~Shards() { destroy(); }

void Shards::stop() {
    for (auto& c : contexts_) {
        c->work.reset();
        c->stop();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void Shards::destroy() {
    stop();
    // Destroying a handler can post to another shard, whose queue the next round empties.
    for (int round = 0; round < 3; ++round)
        for (auto& c : contexts_) c->shutdown();
    executors_.clear();
    contexts_.clear();
}

}  // namespace cvn::runtime
