// The runtime: one single-threaded io_context (a shard) per processor of the process's CPU set,
// each run by its own thread. A connection, its requests, their upstream transfers and their
// stream tasks stay on the shard that accepted the connection, so the data path needs no
// strands and a post is a push onto the shard's private queue.
//
// Owns: the shards, their threads and the order of their teardown (every shard stopped and
// joined, then every shard's services shut down, only then any shard destroyed, so a resume one
// shard posts to another while its handlers are destroyed never lands in freed memory), and
// each shard's wait for replies from other threads: while one is due, the shard keeps polling
// its queue for a few tens of microseconds rather than sleep, as waking a sleeping thread costs
// more than such a reply takes, and after the last one it lingers as long for the next work (a
// keep-alive client's next request).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace cvn::runtime {

// Logical processors in this process's affinity set (at least 1).
[[nodiscard]] unsigned cpu_set_size() noexcept;

// Whether the gateway has no more requests active than half its CPUs (at least one). Above
// that the shards have work of their own coming, and a thread spinning for the next call or
// reply takes CPU that the threads running the requests need. Any thread.
[[nodiscard]] bool few_requests_active() noexcept;

// The shard of the calling thread among `shards`: the one whose io_context (or strand) this
// thread is running now; nothing on any other thread.
[[nodiscard]] std::optional<std::size_t> shard_here(std::span<const boost::asio::any_io_executor> shards) noexcept;

// Whether the calling thread is the shard thread of `executor`'s io_context: what is posted there
// runs on this thread, and only on it.
[[nodiscard]] bool on_own_shard(const boost::asio::any_io_executor& executor) noexcept;

// Whether `executor` belongs to a shard of the runtime the calling thread serves, and that
// shard still runs what is posted to it (so a post from here is picked up, never stranded).
[[nodiscard]] bool sibling_shard_running(const boost::asio::any_io_executor& executor) noexcept;

// One turn of a spin-wait: lets the core's other hardware thread run.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

struct ShardWait;  // runtime.cpp

// One reply the calling thread's shard awaits from another thread (a control-plane call) or from
// a peer (an upstream head), from here() until arrived() or destruction. Empty, and free, off a shard's thread. The reply still
// reaches the shard by a post as usual; this only tells the shard that one is due.
class AwaitedReply {
public:
    AwaitedReply() noexcept = default;
    [[nodiscard]] static AwaitedReply here() noexcept;
    AwaitedReply(AwaitedReply&& other) noexcept : wait_(std::exchange(other.wait_, nullptr)) {}
    AwaitedReply& operator=(AwaitedReply&& other) noexcept {
        if (this != &other) {
            arrived();
            wait_ = std::exchange(other.wait_, nullptr);
        }
        return *this;
    }
    ~AwaitedReply() { arrived(); }
    // Idempotent. Any thread may end it (a teardown destroys the reply's handler elsewhere).
    void arrived() noexcept {
        if (wait_ != nullptr) end(std::exchange(wait_, nullptr));
    }

private:
    explicit AwaitedReply(ShardWait* wait) noexcept : wait_(wait) {}
    static void end(ShardWait* wait) noexcept;
    ShardWait* wait_ = nullptr;  // the shard's, which outlives its handlers
};

// A reply for the calling thread's shard, handed over from another thread. While the shard
// spins for a reply it takes replies from its inbox on its next pass; a post would make the
// spinning shard and the answering thread meet on the io_context's mutex (the post wakes the
// reactor while holding it), and the shard would sleep on that lock instead of spinning.
using ReplyInbox = ShardWait;
// The inbox of the shard whose io_context `executor` is, when the calling thread runs that
// shard; null otherwise (take it on the caller's thread, when the call starts).
[[nodiscard]] ReplyInbox* reply_inbox_for(const boost::asio::any_io_executor& executor) noexcept;
// Hands `fn` to the inbox's shard, which runs it on its thread: true when taken (`fn` is then
// moved from), false when the shard is not spinning and the caller should post as usual.
// Any thread.
[[nodiscard]] bool deliver_reply(ReplyInbox* inbox, std::move_only_function<void()>& fn);
// Whether deliver_reply would take a reply now (a hint: the shard may stop spinning meanwhile,
// and deliver_reply then answers false). Any thread.
[[nodiscard]] bool inbox_open(const ReplyInbox* inbox) noexcept;

class Shards {
public:
    // Starts `count` shards (at least 1), each running until stop().
    explicit Shards(unsigned count);
    ~Shards();
    Shards(const Shards&) = delete;
    Shards& operator=(const Shards&) = delete;

    [[nodiscard]] const std::vector<boost::asio::any_io_executor>& executors() const noexcept { return executors_; }
    [[nodiscard]] std::size_t size() const noexcept { return executors_.size(); }
    // The replies shard `shard` awaits now (for diagnostics and tests).
    [[nodiscard]] std::size_t replies_due(std::size_t shard) const noexcept;

    // Lets the shards' threads end (once idle work is gone they would not) and joins them.
    void stop();
    // stop(), then ends what the shards still hold: the services of every shard shut down
    // before any shard is destroyed. Idempotent; the destructor calls it.
    void destroy();

    struct Context;

private:
    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<boost::asio::any_io_executor> executors_;
    std::vector<std::thread> threads_;
    std::shared_ptr<struct Group> group_;
};

}  // namespace cvn::runtime
