// Owns the shards of one runtime, their threads and the order they are torn down in.
#include "runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "async/spawn.hpp"
#include "metrics.hpp"
#include "per_thread.hpp"

namespace cvn::runtime {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

struct Group {
    std::vector<const asio::io_context*> contexts;
    // How many shards may spin at once: none on a single CPU, else half the CPU set, so the
    // threads that answer (the bridge's workers) and the other shards keep CPUs to run on.
    unsigned spin_slots = 0;
    std::atomic<int> spinning{0};   // shards spinning, lingering ones included
    std::atomic<int> lingering{0};  // of those, the ones spinning with nothing due
};

namespace {

// A reply due later than this is cheaper to sleep through. A call answered by a spinning worker
// comes back within a few µs plus the call itself, one whose worker slept a wake-up later; on a
// virtual machine waking an idle CPU takes some 50 µs, so a shorter spin runs dry on every such
// reply, halves itself to nothing and is never restored: the shard then sleeps for every reply.
constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(250);
// Turns of the spin between checks of the clock. Each turn is a pass through the queue with a
// non-blocking epoll_wait, so this is a few microseconds, after which a sched_yield lets a
// thread sharing the CPU (the one answering, perhaps) go first.
constexpr unsigned kTurnsPerYield = 8;
// A lingering turn that comes back later than this found the shard busy with other work: the
// linger's idle time starts again.
constexpr std::chrono::nanoseconds kBusyTurn = std::chrono::microseconds(50);

}  // namespace

// A shard's replies due from other threads, and its spin while they are.
//
// When the last reply due has come, the spin lingers for the budget: the request it answered
// is about to write its answer, and a keep-alive client's next request comes a round trip
// later, which a sleeping shard would meet with a wake-up. Only while the gateway is nearly
// idle (no more requests active than spin slots); a lingering shard holds its slot only while
// no shard awaiting a reply wants it, and adapts as the spin does (a linger that runs dry
// halves, work that comes within kMaxSpin of going idle restores it).
//
// The spin is a handler that re-posts itself, so the shard's io_context::run never blocks in
// epoll_wait while it is queued: each pass through the queue polls the reactor without waiting
// and runs whatever is ready, the spin last. (A loop of poll() and run_one() calls instead
// would give every call a fresh Asio thread context, throwing its recycled handler memory away
// each time.) Adaptive as the bridge's workers are: a reply during a spin restores the full
// budget, a spin that runs dry halves it, down to none, and a reply that came within kMaxSpin
// of the wait's start while not spinning (a spin would have caught it) restores it.
struct ShardWait {
    ShardWait(asio::io_context& context, Group& runtime) : io(context), group(runtime) {}
    ~ShardWait() { discard_inbox(); }
    asio::io_context& io;
    Group& group;
    std::atomic<std::size_t> awaited{0};  // atomic: a teardown ends waits on another thread

    // Replies handed over while the shard spins: pushed by any thread, taken by the shard.
    struct InboxNode {
        std::move_only_function<void()> fn;
        InboxNode* next = nullptr;
    };
    std::atomic<InboxNode*> inbox{nullptr};  // newest first
    std::atomic<bool> inbox_open{false};     // while spinning: the shard takes from the inbox

    // Runs what the inbox holds, oldest first. Shard thread only.
    void drain_inbox() {
        InboxNode* node = inbox.exchange(nullptr, std::memory_order_seq_cst);
        InboxNode* oldest = nullptr;
        while (node != nullptr) oldest = std::exchange(node, std::exchange(node->next, oldest));
        while (oldest != nullptr) {
            std::unique_ptr<InboxNode> taken(std::exchange(oldest, oldest->next));
            try {
                taken->fn();
            } catch (...) {
                async::report_exception("runtime_shard", std::current_exception());
            }
        }
    }
    // At teardown: what was handed over is destroyed unrun, as posted handlers are.
    void discard_inbox() noexcept {
        for (InboxNode* node = inbox.exchange(nullptr); node != nullptr;)
            delete std::exchange(node, node->next);
    }
    // The rest only on the shard's thread.
    bool spinning = false;   // the spin handler is queued
    bool lingering = false;  // and nothing is due
    std::chrono::nanoseconds budget = kMaxSpin;
    std::chrono::nanoseconds linger_budget = kMaxSpin;
    Clock::time_point idle_since{};    // when the last reply due came
    Clock::time_point linger_until{};  // when this linger gives up
    Clock::time_point last_turn{};     // the linger's last turn
    Clock::time_point since{};  // when the oldest reply still due was asked for
    Clock::time_point until{};  // when this spin gives up
    std::uint64_t arrivals = 0;
    std::uint64_t seen = 0;  // arrivals as of the spin's last turn
    unsigned turns = 0;
};

namespace {

// The runtime this thread runs a shard of; null on every other thread.
CVN_FAST_TLS thread_local const Group* tls_group = nullptr;
// The replies this thread's shard awaits; null off a shard's thread.
CVN_FAST_TLS thread_local ShardWait* tls_wait = nullptr;

// Whether the spin was lingering; it no longer is.
bool end_linger(ShardWait& w) {
    if (!w.lingering) return false;
    w.lingering = false;
    w.group.lingering.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

// Closes the inbox first, then takes what came before the close; a reply handed over after it
// comes with a post of its own (deliver_reply).
void stop_spinning(ShardWait& w) {
    w.spinning = false;
    // Lingering first, so a shard counting the spinners that await replies never sees more
    // lingering than spinning.
    end_linger(w);
    w.group.spinning.fetch_sub(1, std::memory_order_relaxed);
    w.inbox_open.store(false, std::memory_order_seq_cst);
    w.drain_inbox();
}

void halve(std::chrono::nanoseconds& budget) {
    budget /= 2;
    if (budget < std::chrono::microseconds(1)) budget = {};
}

// One turn with nothing due; false once the linger ends.
bool linger_turn(ShardWait& w) {
    Group& g = w.group;
    if (!w.lingering) {
        w.idle_since = Clock::now();
        // More requests active than half the CPUs: a linger would take CPU the threads answering
        // them need.
        if (w.linger_budget.count() == 0 || !few_requests_active()) return false;
        w.lingering = true;
        g.lingering.fetch_add(1, std::memory_order_relaxed);
        w.linger_until = w.idle_since + w.linger_budget;
        w.last_turn = w.idle_since;
        w.turns = 0;
        return true;
    }
    // A shard awaiting a reply took the slot.
    if (g.spinning.load(std::memory_order_relaxed) > static_cast<int>(g.spin_slots)) return false;
    // A slow turn: the shard was busy, not idle, so the linger counts from now. Ending it here
    // put the shard to sleep after a stream's tail (its last frames and teardown come after the
    // settle reply, in one long turn) and the client's next request met a wake-up.
    const auto now = Clock::now();
    if (now - std::exchange(w.last_turn, now) > kBusyTurn) {
        w.idle_since = now;
        w.linger_until = now + w.linger_budget;
        return few_requests_active();
    }
    if (now >= w.linger_until) {
        halve(w.linger_budget);
        return false;
    }
    if (++w.turns % kTurnsPerYield == 0) {
        sched_yield();
    } else {
        cpu_relax();
    }
    return true;
}

// One turn with one reply due; false once the spin ends.
bool spin_turn(ShardWait& w) {
    if (end_linger(w)) {
        // Work came while lingering: the linger paid, and the spin goes on for its reply.
        w.linger_budget = kMaxSpin;
        w.seen = w.arrivals;
        w.until = Clock::now() + w.budget;
    }
    if (w.arrivals != w.seen) {
        w.seen = w.arrivals;
        w.budget = kMaxSpin;
        w.until = Clock::now() + kMaxSpin;
    } else if (++w.turns % kTurnsPerYield == 0) {
        if (Clock::now() >= w.until) {
            halve(w.budget);
            return false;
        }
        sched_yield();
    } else {
        cpu_relax();
    }
    return true;
}

struct Spin {
    ShardWait* wait;
    void operator()() const {
        ShardWait& w = *wait;
        w.drain_inbox();
        // Several due: the shard has other work coming and the answering threads are busy; the
        // CPU is theirs, not the spin's.
        const std::size_t due = w.awaited.load(std::memory_order_relaxed);
        if (due > 1 || !(due == 0 ? linger_turn(w) : spin_turn(w))) {
            stop_spinning(w);
            return;
        }
        try {
            asio::post(w.io, *this);
        } catch (...) {
            stop_spinning(w);
            throw;
        }
    }
};

// Starts the spin for one reply due, or (`linger`) for work to come with none due. A shard
// awaiting a reply may take a lingering shard's slot; a lingering one takes only a free slot.
void start_spinning(ShardWait& w, bool linger = false) {
    if ((linger ? w.linger_budget : w.budget).count() == 0) return;
    if (linger && !few_requests_active()) return;
    Group& g = w.group;
    const int before = g.spinning.fetch_add(1, std::memory_order_relaxed);
    const int taken = linger ? before : before - g.lingering.load(std::memory_order_relaxed);
    if (taken >= static_cast<int>(g.spin_slots)) {
        g.spinning.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    w.spinning = true;
    w.inbox_open.store(true, std::memory_order_seq_cst);
    w.seen = w.arrivals;
    w.turns = 0;
    w.until = Clock::now() + w.budget;
    try {
        asio::post(w.io, Spin{&w});
    } catch (...) {
        stop_spinning(w);
    }
}

}  // namespace

AwaitedReply AwaitedReply::here() noexcept {
    ShardWait* w = tls_wait;
    if (w == nullptr) return {};
    if (w->awaited.fetch_add(1, std::memory_order_relaxed) != 0) return AwaitedReply(w);
    w->since = Clock::now();
    if (w->spinning) return AwaitedReply(w);
    // Work within kMaxSpin of going idle: a linger would have caught it.
    if (w->since - w->idle_since < kMaxSpin) w->linger_budget = kMaxSpin;
    if (w->group.spin_slots > 0) start_spinning(*w);
    return AwaitedReply(w);
}

void AwaitedReply::end(ShardWait* w) noexcept {
    const std::size_t left = w->awaited.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (tls_wait != w) return;
    ++w->arrivals;
    if (w->spinning) return;
    const auto now = Clock::now();
    if (w->budget < kMaxSpin && now - w->since < kMaxSpin) w->budget = kMaxSpin;
    if (w->group.spin_slots == 0) return;
    if (left == 1) {
        // Down to the last one due: a spin pays again.
        w->since = now;
        start_spinning(*w);
    } else if (left == 0) {
        w->idle_since = now;
        start_spinning(*w, true);
    }
}

ReplyInbox* reply_inbox_for(const asio::any_io_executor& executor) noexcept {
    ShardWait* w = tls_wait;
    if (w == nullptr) return nullptr;
    const auto* io = executor.target<asio::io_context::executor_type>();
    if (io == nullptr || &io->context() != &w->io) return nullptr;
    return w;
}

bool on_own_shard(const asio::any_io_executor& executor) noexcept { return reply_inbox_for(executor) != nullptr; }

bool inbox_open(const ReplyInbox* inbox) noexcept {
    return inbox != nullptr && inbox->inbox_open.load(std::memory_order_relaxed);
}

bool deliver_reply(ReplyInbox* inbox, std::move_only_function<void()>& fn) {
    if (inbox == nullptr) return false;
    ShardWait& w = *inbox;
    if (!w.inbox_open.load(std::memory_order_seq_cst)) return false;
    auto* node = new ShardWait::InboxNode{std::move(fn), nullptr};
    node->next = w.inbox.load(std::memory_order_relaxed);
    while (!w.inbox.compare_exchange_weak(node->next, node, std::memory_order_seq_cst)) {
    }
    // Closed meanwhile: the shard's last drain may have missed the node, so a post takes it.
    if (!w.inbox_open.load(std::memory_order_seq_cst)) {
        asio::post(w.io, [&w] { w.drain_inbox(); });
    }
    return true;
}

struct Shards::Context : asio::io_context {
    explicit Context(Group& group) : asio::io_context(1), wait(*this, group) {}
    // Ends every service (destroying the handlers they hold) without freeing the context, so a
    // handler destroyed here may still post to a sibling.
    using asio::execution_context::shutdown;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    ShardWait wait;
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

bool few_requests_active() noexcept {
    static const unsigned slots = std::max(1u, cpu_set_size() / 2);
    return metrics::gateway_metrics().active_requests.load(std::memory_order_relaxed) <= slots;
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
void run_shard(Shards::Context& io, const Group* group, unsigned index) {
    tls_group = group;
    tls_wait = &io.wait;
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
    tls_wait = nullptr;
    tls_group = nullptr;
}

}  // namespace

Shards::Shards(unsigned count) : group_(std::make_shared<Group>()) {
    count = std::max(count, 1u);
    if (const unsigned cpus = cpu_set_size(); cpus > 1) group_->spin_slots = std::max(1u, cpus / 2);
    for (unsigned i = 0; i < count; ++i) {
        auto& c = *contexts_.emplace_back(std::make_unique<Context>(*group_));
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

std::size_t Shards::replies_due(std::size_t shard) const noexcept {
    return contexts_[shard]->wait.awaited.load(std::memory_order_relaxed);
}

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
        for (auto& c : contexts_) {
            c->wait.discard_inbox();
            c->shutdown();
        }
    executors_.clear();
    contexts_.clear();
}

}  // namespace cvn::runtime
