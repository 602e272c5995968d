// The control-plane bridge: call path, worker threads and close.
#include <Python.h>

#include "bridge.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "async/block_allocator.hpp"
#include "async/operation.hpp"
#include "async/service_memo.hpp"
#include "async/spawn.hpp"
#include "per_thread.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"
#include "runtime.hpp"

namespace asio = boost::asio;

namespace cvn {

namespace bridge_detail {

using Clock = std::chrono::steady_clock;

// How a call ended, as the caller hears it.
enum class CallEnd : std::uint8_t {
    replied,    // the worker's reply
    dropped,    // sent, but the worker could not make a reply
    cancelled,  // the caller stopped waiting (before or after its job was sent)
    refused,    // nothing was sent: the bridge is closed or has no worker left
};

struct CallResult {
    CallEnd end = CallEnd::refused;
    ControlPlaneReply reply;  // meaningful when replied
    // The call's argument, back from the worker: the caller's thread made it and frees it. A free
    // on the worker takes that thread's allocator lock, and while the thread allocated the worker
    // slept on it, with the reply not yet sent.
    std::string spent;
};

class CallRegistry;
struct Core;

// Posts `fn` to the executor a shard's coroutine runs on. On the io_context's own executor type
// the post makes one operation, with no type-erased function wrapped around it first.
template <typename Fn>
void post_to(const asio::any_io_executor& executor, Fn&& fn) {
    using Plain = asio::io_context::executor_type;
    using Tracked = std::decay_t<decltype(asio::require(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;
    if (const Plain* plain = executor.target<Plain>()) {
        asio::post(*plain, std::forward<Fn>(fn));
    } else if (const Tracked* tracked = executor.target<Tracked>()) {
        asio::post(*tracked, std::forward<Fn>(fn));
    } else {
        asio::post(executor, std::forward<Fn>(fn));
    }
}

// What a post hands to the caller's executor, kept in the job so that the posted function
// holds only the job and fits inside a move_only_function.
struct Delivery {
    std::move_only_function<void(CallResult)> fn;
    CallResult result;
};
enum DeliverySlot : std::size_t { continuation_slot = 0, late_slot = 1 };

// One call. The caller's coroutine frame, the core's FIFOs, the worker running it, the
// caller's cancellation handler, the per-context registry and a posted delivery each hold a
// reference.
struct Job : std::enable_shared_from_this<Job> {
    Job(Core& owner, std::string_view name, std::string text) noexcept
        : core(owner), method(name), argument(std::move(text)) {}

    Core& core;
    const std::string_view method;
    std::string argument;         // handed back with the reply (CallResult::spent)
    Clock::time_point started{};  // the permit's instant; read by the caller after the reply

    // Guarded by the core's mutex.
    Job* prev = nullptr;
    Job* next = nullptr;
    std::shared_ptr<Job> linked;                         // the FIFO's reference while the job is in one
    bool parked = false;                                 // in the permit FIFO: nothing sent yet
    std::move_only_function<void(CallResult)> complete;  // the caller's continuation; empty once taken
    LateReply late;  // set when a caller keeping late replies stopped waiting after the job was sent
    asio::any_io_executor executor;                      // where the continuation runs
    runtime::ReplyInbox* inbox = nullptr;                // the caller's shard, when it runs there

    CallRegistry* registry = nullptr;  // the caller's context's, set before the job is submitted
    // Guarded by the registry's mutex.
    Job* reg_prev = nullptr;
    Job* reg_next = nullptr;
    std::shared_ptr<Job> registered;

    // Each slot is posted at most once: the continuation (a reply, or the cancelled end of a
    // caller keeping late replies), then perhaps the late reply.
    std::array<Delivery, 2> deliveries;
};

// Runs a job's delivery on the caller's executor. Destroyed unrun (its context shut down), it
// drops the delivery too, which holds the caller's coroutine and, through it, the job.
class PostedDelivery {
public:
    PostedDelivery(std::shared_ptr<Job> job, DeliverySlot slot) noexcept : job_(std::move(job)), slot_(slot) {}
    PostedDelivery(PostedDelivery&&) noexcept = default;
    PostedDelivery& operator=(PostedDelivery&&) = delete;
    ~PostedDelivery() {
        if (job_) Delivery dropped = std::move(job_->deliveries[slot_]);
    }
    void operator()() {
        // Taken out member by member (no empty delivery made and assigned over it), and left
        // as an empty one is, so that a cancellation still in the slot finds nothing queued.
        std::shared_ptr<Job> job = std::exchange(job_, nullptr);
        Delivery& queued = job->deliveries[slot_];
        std::move_only_function<void(CallResult)> fn = std::move(queued.fn);
        queued.fn = nullptr;
        CallResult result = std::move(queued.result);
        queued.result.end = CallEnd::refused;
        job = nullptr;  // the continuation holds the caller, and through it the job
        fn(std::move(result));
    }

private:
    std::shared_ptr<Job> job_;
    DeliverySlot slot_;
};

// Job storage kept per thread: a call's job is made on its caller's shard and almost always
// released there too, so each shard keeps reusing its own few blocks.
class KeptJobBlocks {
public:
    static void* take(std::size_t bytes) {
        KeptJobBlocks* kept = here();
        if (kept == nullptr || kept->count_ == 0 || kept->bytes_ != bytes) return ::operator new(bytes);
        return kept->blocks_[--kept->count_];
    }
    static void give(void* block, std::size_t bytes) noexcept {
        KeptJobBlocks* kept = here();
        if (kept == nullptr || kept->count_ == kKept || (kept->count_ > 0 && kept->bytes_ != bytes)) {
            ::operator delete(block);
            return;
        }
        kept->bytes_ = bytes;
        kept->blocks_[kept->count_++] = block;
    }
    static void release() noexcept {
        if (KeptJobBlocks* kept = PerThread<KeptJobBlocks>::peek()) kept->free_all();
    }
    ~KeptJobBlocks() { free_all(); }

private:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr std::size_t kKept = 0;  // AddressSanitizer sees every block reused
#else
    static constexpr std::size_t kKept = 16;
#endif
    // Null once the thread's cache is destroyed: blocks released after that are freed at once.
    static KeptJobBlocks* here() noexcept { return PerThread<KeptJobBlocks>::get(); }
    void free_all() noexcept {
        while (count_ > 0) ::operator delete(blocks_[--count_]);
    }
    std::array<void*, kKept == 0 ? 1 : kKept> blocks_{};
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

template <typename T>
using JobAllocator = async::BlockAllocator<T, KeptJobBlocks::take, KeptJobBlocks::give>;

// Intrusive FIFO of jobs; the core's mutex guards it.
class JobFifo {
public:
    [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }

    void push_back(std::shared_ptr<Job> job) noexcept {
        Job& j = *job;
        j.linked = std::move(job);
        j.prev = tail_;
        j.next = nullptr;
        if (tail_ != nullptr)
            tail_->next = &j;
        else
            head_ = &j;
        tail_ = &j;
    }

    [[nodiscard]] bool more_than_one() const noexcept { return head_ != tail_; }

    std::shared_ptr<Job> pop_front() noexcept { return head_ == nullptr ? nullptr : unlink(*head_); }

    std::shared_ptr<Job> unlink(Job& j) noexcept {
        if (j.prev != nullptr)
            j.prev->next = j.next;
        else
            head_ = j.next;
        if (j.next != nullptr)
            j.next->prev = j.prev;
        else
            tail_ = j.prev;
        j.prev = j.next = nullptr;
        return std::move(j.linked);
    }

private:
    Job* head_ = nullptr;
    Job* tail_ = nullptr;
};

// A worker's parking place: its own futex word, and the job a caller hands it.
struct Worker {
    // asked: release_sleeping_workers woke it, asleep, to run a release; it sleeps again after.
    enum : std::uint32_t { idle = 0, sleeping = 1, woken = 2, asked = 3 };
    std::atomic<std::uint32_t> signal{idle};
    // Only the worker itself touches the budget: how long it spins before it sleeps.
    std::chrono::nanoseconds spin_budget{0};
    // Long waits in a row since the last short one (worker only).
    unsigned long_waits = 0;
    // Guarded by the core's mutex.
    std::shared_ptr<Job> handed;
    Worker* below = nullptr;  // the next idle worker down the stack
    bool woken_for_ready = false;  // counted in the core's waking
    bool in_call = false;          // counted in the core's running
    Clock::time_point call_started{};
    // What release_sleeping_workers asks of it, set before its signal says asked, and how many
    // releases it has run.
    std::atomic<void (*)() noexcept> release{nullptr};
    std::atomic<std::uint32_t> releases{0};
};

struct Core : std::enable_shared_from_this<Core> {
    explicit Core(std::size_t n) : free_permits(n), live_workers(n), workers(n) {
        for (auto& w : workers) w = std::make_unique<Worker>();
    }

    mutable std::mutex mutex;
    std::size_t free_permits;
    JobFifo parked;            // callers waiting for a permit, in arrival order
    JobFifo ready;             // jobs holding a permit that no worker has taken yet, in sending order
    Worker* idle = nullptr;     // top of the stack of idle workers: the spinner, else the most recently active one
    Worker* spinner = nullptr;  // the one idle worker spinning, kept on top so the next job finds it awake
    std::size_t running = 0;    // workers inside a call
    std::size_t waking = 0;     // workers woken for the ready jobs that have not taken one yet
    Worker* watcher = nullptr;  // off the idle stack, on a timed wait while jobs may queue behind a call
    std::size_t live_workers;   // workers that have not ended
    bool closed = false;
    std::vector<std::unique_ptr<Worker>> workers;  // fixed at start
};

// Every call whose continuation the bridge holds, per execution context. When the context
// shuts down, those continuations (the callers' coroutines) are destroyed, as Asio destroys
// its own pending handlers: a parked job is unlinked unsent, a sent one runs on unanswered.
class CallRegistry final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit CallRegistry(asio::execution_context& context) : service(context) {}
    ~CallRegistry() override { async::detail::ServiceMemo<CallRegistry>::note_destroyed(); }

    // Under the job's core lock.
    bool add(const std::shared_ptr<Job>& job) {
        std::lock_guard lock(mutex_);
        if (shut_down_) return false;
        Job& j = *job;
        j.registered = job;
        j.reg_prev = nullptr;
        j.reg_next = head_;
        if (head_ != nullptr) head_->reg_prev = &j;
        head_ = &j;
        return true;
    }

    // Posts the job's continuation to its executor. Under the job's core lock; the caller
    // holds a reference of its own. The post still touches the context after the continuation
    // is queued (it wakes a thread), so a shutdown waits for posts in flight: a context made
    // just for one call may be destroyed as soon as that call's continuation has run. Unless
    // `last`, the job stays registered, as a late reply is still to be posted. `sender` is the
    // poster's own reference, if it gives one up: every reference this thread holds is dropped
    // before the post (the delivery's keeps the job), so the job's block is never freed here
    // but on the caller's thread, whose job blocks it refills. Nothing of the job is touched
    // after the post.
    void post(Job& j, DeliverySlot slot, std::move_only_function<void(CallResult)> complete, CallResult result,
              bool last = true, std::shared_ptr<Job> sender = nullptr) {
        std::shared_ptr<Job> keep;
        {
            std::lock_guard lock(mutex_);
            if (j.registered && last) {
                if (j.reg_prev != nullptr)
                    j.reg_prev->reg_next = j.reg_next;
                else
                    head_ = j.reg_next;
                if (j.reg_next != nullptr) j.reg_next->reg_prev = j.reg_prev;
                j.reg_prev = j.reg_next = nullptr;
                keep = std::move(j.registered);
            }
            ++posting_;
        }
        asio::any_io_executor executor = last ? std::move(j.executor) : j.executor;
        runtime::ReplyInbox* const inbox = j.inbox;
        if (last) j.inbox = nullptr;
        j.deliveries[slot] = Delivery{std::move(complete), std::move(result)};
        PostedDelivery run(j.shared_from_this(), slot);
        keep = nullptr;
        sender = nullptr;
        // A shard spinning for this reply takes it from its inbox: no post, no wake-up.
        if (runtime::inbox_open(inbox)) {
            std::move_only_function<void()> handed(std::move(run));
            if (!runtime::deliver_reply(inbox, handed)) post_to(executor, std::move(handed));
        } else {
            post_to(executor, std::move(run));
        }
        std::lock_guard lock(mutex_);
        if (--posting_ == 0 && shut_down_) posted_.notify_all();
    }

private:
    void shutdown() override;

    std::mutex mutex_;
    std::condition_variable posted_;
    Job* head_ = nullptr;
    std::size_t posting_ = 0;
    bool shut_down_ = false;
};

// Takes the caller's continuation (once) and posts it with `result`. Under the core lock, so
// the registry's shutdown either sees the continuation or it is already queued in the context.
// `sender`: the calling thread's reference to the job, given up with the post (see post).
void complete_locked(Job& job, CallResult result, std::shared_ptr<Job> sender = nullptr) {
    if (job.complete) {
        auto complete = std::move(job.complete);
        job.complete = nullptr;
        job.registry->post(job, continuation_slot, std::move(complete), std::move(result), true, std::move(sender));
        return;
    }
    if (!job.late) return;  // the caller has gone: the reply is discarded
    // Posted even without a reply, so the function is destroyed outside the lock.
    auto late = [late = std::move(job.late)](CallResult r) mutable {
        if (r.end == CallEnd::replied && r.reply) late(std::move(*r.reply));
    };
    job.late = nullptr;
    job.registry->post(job, late_slot, std::move(late), std::move(result), true, std::move(sender));
}

void CallRegistry::shutdown() {
    std::vector<std::shared_ptr<Job>> pending;
    {
        std::unique_lock lock(mutex_);
        shut_down_ = true;
        posted_.wait(lock, [&] { return posting_ == 0; });
        for (Job* j = head_; j != nullptr;) {
            Job* next = j->reg_next;
            j->reg_prev = j->reg_next = nullptr;
            pending.push_back(std::move(j->registered));
            j = next;
        }
        head_ = nullptr;
    }
    for (auto& job : pending) {
        std::move_only_function<void(CallResult)> dead;
        LateReply dead_late;
        std::shared_ptr<Job> unlinked;
        {
            std::lock_guard lock(job->core.mutex);
            if (job->parked) {
                unlinked = job->core.parked.unlink(*job);
                job->parked = false;
            }
            dead = std::move(job->complete);
            job->complete = nullptr;
            dead_late = std::move(job->late);
            job->late = nullptr;
        }
        // Outside every lock: destroying the coroutine runs its destructors, and may release
        // the last handle of the bridge.
        dead = nullptr;
        dead_late = nullptr;
    }
}

}  // namespace bridge_detail

namespace {

using bridge_detail::CallEnd;
using bridge_detail::CallResult;
using bridge_detail::Clock;
using bridge_detail::Core;
using bridge_detail::Job;
using bridge_detail::Worker;
using python::PyRef;

constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;
constexpr std::string_view kThreadNamePrefix = "gateway-bridge-";
// Linux keeps 15 bytes of a thread name (16 with the terminator).
constexpr std::size_t kKernelNameBytes = 15;

thread_local std::string t_thread_name;

struct WorkerStart {
    std::shared_ptr<Core> core;
    PyRef control_plane;
    std::size_t index = 0;
};

void name_this_thread(std::size_t index) {
    t_thread_name = std::string(kThreadNamePrefix) + std::to_string(index);
    const std::string kernel_name = t_thread_name.substr(0, kKernelNameBytes);
    pthread_setname_np(pthread_self(), kernel_name.c_str());
}

// Takes and drops the raised exception, if any, without printing it.
void discard_exception() noexcept { Py_XDECREF(PyErr_GetRaisedException()); }

// The UTF-8 text of a str (or subclass); nothing when it is not one or has no UTF-8 form.
std::optional<std::string> utf8_of(PyObject* object) {
    if (object == nullptr || !PyUnicode_Check(object)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
        discard_exception();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// What a raised exception tells the client: its public_error_json when usable.
PublicError reply_for_exception(PyRef exception) {
    PyRef attribute = PyRef::steal(PyObject_GetAttrString(exception.get(), "public_error_json"));
    if (!attribute) {
        discard_exception();
        return build_internal_public_error();
    }
    auto text = utf8_of(attribute.get());
    if (!text) return build_internal_public_error();
    auto error = read_public_error_json(*text);
    if (!error) return build_internal_public_error();
    return std::move(*error);
}

// The method names as interned Python strings, made once per worker with the lock held, so a
// call neither builds a new string nor misses the type's method cache.
class MethodNames {
public:
    PyObject* get(std::string_view method) {
        for (auto& [name, object] : names_)
            if (name == method) return object.get();
        PyObject* object = PyUnicode_FromStringAndSize(method.data(), static_cast<Py_ssize_t>(method.size()));
        if (object == nullptr) return nullptr;
        PyUnicode_InternInPlace(&object);
        names_.emplace_back(std::string(method), PyRef::steal(object));
        return object;
    }

private:
    std::vector<std::pair<std::string, PyRef>> names_;
};

// Calls `method(argument)` on the control plane; the lock is held.
PyRef call_method(PyObject* control_plane, MethodNames& names, std::string_view method, std::string_view argument) {
    PyObject* name = names.get(method);
    if (name == nullptr) return {};
    PyRef arg = PyRef::steal(PyUnicode_FromStringAndSize(argument.data(), static_cast<Py_ssize_t>(argument.size())));
    if (!arg) return {};
    // The slot before the arguments may be borrowed by the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* slots[3] = {nullptr, control_plane, arg.get()};
    return PyRef::steal(PyObject_VectorcallMethod(name, slots + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

ControlPlaneReply run_job(PyObject* control_plane, MethodNames& names, Job& job) {
    PyRef result = call_method(control_plane, names, job.method, job.argument);
    if (result) {
        if (auto text = utf8_of(result.get())) return std::move(*text);
        return std::unexpected(build_internal_public_error());
    }
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (!exception) return std::unexpected(build_internal_public_error());
    return std::unexpected(reply_for_exception(std::move(exception)));
}

CallResult run_call(PyObject* control_plane, MethodNames& names, Job& job) noexcept {
    CallResult result;
    try {
        result.reply = run_job(control_plane, names, job);
        result.end = CallEnd::replied;
    } catch (...) {
        // Out of memory or a fault: the caller still hears back, without a value.
        async::report_exception("bridge_call", std::current_exception());
        if (PyErr_Occurred() != nullptr) discard_exception();
        result.end = CallEnd::dropped;
    }
    result.spent = std::move(job.argument);
    return result;
}

// --- Parking -------------------------------------------------------------------------------

// Longer than a request's own gaps between calls on a busy machine (its shard's wake-up
// included), and than a fast provider's answer between a request's last call before the
// exchange and its settle, so the next call of a request finds its worker awake.
constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(300);
// Between checks of the clock while spinning; a sched_yield every so often lets a runtime
// thread on the same CPU go first.
constexpr unsigned kSpinsPerYield = 64;
// Long waits in a row that halve the spin.
constexpr unsigned kLongWaitsBeforeHalving = 4;
// How often the watcher looks at the jobs queued behind a running call.
constexpr std::chrono::nanoseconds kWatchPeriod = std::chrono::milliseconds(1);

// Spinning pays only with a second CPU for the thread that will hand over the next job.
bool spinning_can_pay() {
    static const bool pays = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
        return CPU_COUNT(&set) > 1;
    }();
    return pays;
}

// Sleeps while `word` holds `expected`, at most `timeout` when one is given.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::optional<std::chrono::nanoseconds> timeout = std::nullopt) noexcept {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    timespec relative{};
    if (timeout) {
        relative.tv_sec = static_cast<time_t>(timeout->count() / 1'000'000'000);
        relative.tv_nsec = static_cast<long>(timeout->count() % 1'000'000'000);
    }
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            timeout ? &relative : nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Wakes a worker taken off the idle stack; no lock needed (workers live as long as the core).
void wake(Worker* worker) noexcept {
    if (worker == nullptr) return;
    if (worker->signal.exchange(Worker::woken, std::memory_order_acq_rel) == Worker::sleeping)
        futex_wake(worker->signal);
}

// Waits, without the interpreter lock, until a caller or the close wakes this worker: a bounded
// spin first when it is the spinner (chosen at parking, at most one at a time, so an idle bridge
// takes at most one CPU for at most kMaxSpin), then its own futex; the watcher (`watch`) for at
// most kWatchPeriod.
void await_wake(Core& core, Worker& self, bool spin, bool watch) noexcept {
    const auto parked_at = Clock::now();
    if (spin) {
        const auto until = parked_at + self.spin_budget;
        for (unsigned i = 1;; ++i) {
            if (self.signal.load(std::memory_order_acquire) == Worker::woken) return;
            if (i % kSpinsPerYield == 0) {
                if (Clock::now() >= until) break;
                sched_yield();
            } else {
                runtime::cpu_relax();
            }
        }
        // Handed a job meanwhile, it is no longer the spinner and the signal says woken.
        std::lock_guard lock(core.mutex);
        if (core.spinner == &self) core.spinner = nullptr;
    }
    std::uint32_t expected = Worker::idle;
    if (self.signal.compare_exchange_strong(expected, Worker::sleeping, std::memory_order_acq_rel)) {
        for (;;) {
            const std::uint32_t now = self.signal.load(std::memory_order_acquire);
            if (now == Worker::sleeping) {
                if (!watch) {
                    futex_wait(self.signal, Worker::sleeping);
                    continue;
                }
                if (const auto left = parked_at + kWatchPeriod - Clock::now(); left > left.zero()) {
                    futex_wait(self.signal, Worker::sleeping, left);
                    continue;
                }
                // Time to look again, unless a wake came meanwhile.
                std::uint32_t was = Worker::sleeping;
                if (self.signal.compare_exchange_strong(was, Worker::idle, std::memory_order_acq_rel)) return;
                continue;
            }
            if (now != Worker::asked) break;
            self.release.load(std::memory_order_acquire)();
            self.releases.fetch_add(1, std::memory_order_release);
            // Back to sleep, unless a caller's wake came meanwhile.
            std::uint32_t was = Worker::asked;
            if (!self.signal.compare_exchange_strong(was, Worker::sleeping, std::memory_order_acq_rel)) break;
        }
    }
    if (watch) return;  // a watcher's wait says nothing of the gaps between calls
    // Adapt: a wake that came soon after parking says a spin would have caught it; a run of
    // long waits halves the spin, down to none, so an idle bridge stops costing CPU. One long
    // wait alone does not: a request's calls come in quick succession around one or two long
    // gaps (the provider, the client), and halving on each of those would let the spin decay
    // and the short gaps grow by a wake-up on both sides until no spin ever catches a call.
    if (!spinning_can_pay()) return;
    if (Clock::now() - parked_at < kMaxSpin) {
        self.spin_budget = kMaxSpin;
        self.long_waits = 0;
    } else if (++self.long_waits >= kLongWaitsBeforeHalving) {
        self.long_waits = 0;
        self.spin_budget /= 2;
        if (self.spin_budget < std::chrono::microseconds(1)) self.spin_budget = {};
    }
}

// --- Queue operations, under the core's lock --------------------------------------------------

// The top of the idle stack, taken off it; nothing when no worker is idle.
Worker* pop_idle_locked(Core& core) {
    Worker* worker = core.idle;
    if (worker == nullptr) return nullptr;
    core.idle = worker->below;
    worker->below = nullptr;
    if (core.spinner == worker) core.spinner = nullptr;
    return worker;
}

// Gives a job holding a permit to the most recently idled worker (returned, to be woken after
// the lock), or queues it for the next worker that finishes.
Worker* dispatch_locked(Core& core, std::shared_ptr<Job> job) {
    if (Worker* worker = pop_idle_locked(core)) {
        worker->handed = std::move(job);
        return worker;
    }
    core.ready.push_back(std::move(job));
    return nullptr;
}

// A call running longer than this is taken to be waiting on something other than the
// interpreter lock (I/O, a sleep), so the jobs queued behind it go to another worker.
constexpr std::chrono::nanoseconds kStaleCall = std::chrono::microseconds(200);

// Whether a worker is awake to take the next ready job soon: woken for it, or inside a call
// that started less than kStaleCall ago.
bool fresh_worker_awake_locked(const Core& core, Clock::time_point now) {
    if (core.waking != 0) return true;
    if (core.running == 0) return false;
    for (const auto& w : core.workers)
        if (w->in_call && now - w->call_started < kStaleCall) return true;
    return false;
}

// An idle worker made the watcher (to be woken after the lock) when there is none and jobs wait.
Worker* arm_watcher_locked(Core& core) {
    if (core.watcher != nullptr || core.ready.empty()) return nullptr;
    Worker* worker = pop_idle_locked(core);
    core.watcher = worker;
    return worker;
}

// The workers to wake (after the lock) for the ready jobs: one to take them when no worker is
// awake to (the jobs of one shard's turn then wake one worker, which runs them back to back
// holding the interpreter lock, where a worker each would pass the lock from one to the next),
// and a watcher when jobs are left queued behind a call, in case that call blocks.
struct ReadyWakes {
    Worker* taker = nullptr;
    Worker* watcher = nullptr;
};

ReadyWakes wake_for_ready_locked(Core& core) {
    ReadyWakes wakes;
    if (core.ready.empty()) return wakes;
    const bool behind = fresh_worker_awake_locked(core, Clock::now());
    if (!behind) {
        Worker* worker = pop_idle_locked(core);
        if (worker == nullptr) worker = std::exchange(core.watcher, nullptr);
        if (worker != nullptr) {
            worker->woken_for_ready = true;
            ++core.waking;
            wakes.taker = worker;
        }
    }
    if (behind || core.ready.more_than_one()) wakes.watcher = arm_watcher_locked(core);
    return wakes;
}

void start_call_locked(Core& core, Worker& self, Clock::time_point now) {
    ++core.running;
    self.in_call = true;
    self.call_started = now;
}

// A permit comes back from a finished job: to the longest-waiting caller, whose job is then
// sent, or to the pool.
void return_permit_locked(Core& core) {
    if (auto next = core.parked.pop_front()) {
        next->parked = false;
        next->started = Clock::now();
        core.ready.push_back(std::move(next));
    } else {
        ++core.free_permits;
    }
}

// A worker ends; the last one answers whatever is still waiting, as nobody else will.
void worker_ended_locked(Core& core) {
    if (--core.live_workers != 0) return;
    while (auto job = core.ready.pop_front()) {
        Job& dropped = *job;
        bridge_detail::complete_locked(dropped, {CallEnd::dropped, {}}, std::move(job));
        return_permit_locked(core);
    }
    while (auto job = core.parked.pop_front()) {
        job->parked = false;
        bridge_detail::complete_locked(*job, {CallEnd::refused, {}});
    }
}

// --- The worker ------------------------------------------------------------------------------

// Puts an idle worker on the idle stack; `spin` says whether it spins before it sleeps.
void park_locked(Core& core, Worker& self, bool& spin) {
    // A spin pays only on an otherwise idle CPU: while another worker is inside a call, or more
    // requests are active than half the CPUs, the shards are busy too and a spinner would take
    // their time (under a closed load of 64 connections on two CPUs its yields and clock reads
    // were a quarter of the workers' CPU).
    spin = self.spin_budget.count() > 0 && core.spinner == nullptr && core.running == 0 &&
           runtime::few_requests_active();
    if (!spin && core.idle != nullptr && core.idle == core.spinner) {
        // Below the spinner: the next job goes to the worker that is awake.
        self.below = core.idle->below;
        core.idle->below = &self;
    } else {
        self.below = core.idle;
        core.idle = &self;
    }
    if (spin) core.spinner = &self;
}

// The next job for this worker, or nothing once the bridge has closed and no job is left. The
// interpreter lock is held on entry and on return, and let go only while the worker parks.
std::shared_ptr<Job> next_job(Core& core, Worker& self) {
    for (;;) {
        bool spin = false;
        bool watch = false;
        std::shared_ptr<Job> job;
        Worker* watcher = nullptr;  // for the jobs left behind this one
        {
            std::lock_guard lock(core.mutex);
            const auto now = Clock::now();
            if (self.woken_for_ready) {
                self.woken_for_ready = false;
                --core.waking;
            }
            // The watcher takes a job only from behind a call that has gone stale.
            const bool watching = core.watcher == &self;
            if (self.handed) {
                job = std::move(self.handed);
            } else if (!watching || !fresh_worker_awake_locked(core, now)) {
                job = core.ready.pop_front();
            }
            if (job) {
                if (watching) core.watcher = nullptr;
                start_call_locked(core, self, now);
                watcher = arm_watcher_locked(core);
            } else if (core.closed) {
                if (watching) core.watcher = nullptr;
                worker_ended_locked(core);
                return nullptr;
            } else {
                self.signal.store(Worker::idle, std::memory_order_relaxed);
                // The watcher watches on, off the idle stack, while a call runs or a job waits.
                watch = watching && (core.running + core.waking != 0 || !core.ready.empty());
                if (watching && !watch) core.watcher = nullptr;
                if (!watch) park_locked(core, self, spin);
            }
        }
        if (job) {
            wake(watcher);
            return job;
        }
        python::GilRelease unlocked;
        await_wake(core, self, spin, watch);
    }
}

// Answers `job` and hands its permit on; the next job when one is ready (the worker keeps the
// interpreter lock for it). The worker's reference goes with the reply, so the job is freed on
// its caller's thread.
std::shared_ptr<Job> finish_job(Core& core, Worker& self, std::shared_ptr<Job> job, CallResult result) {
    std::shared_ptr<Job> next;
    Worker* watcher = nullptr;  // for the jobs left behind the next one
    {
        std::lock_guard lock(core.mutex);
        Job& answered = *job;
        bridge_detail::complete_locked(answered, std::move(result), std::move(job));
        return_permit_locked(core);
        next = core.ready.pop_front();
        if (next) {
            self.call_started = Clock::now();
            watcher = arm_watcher_locked(core);
        } else {
            --core.running;
            self.in_call = false;
        }
    }
    wake(watcher);
    return next;
}

// The worker loop; the interpreter lock is held except while the worker is parked.
void run_bridge_worker(Core& core, Worker& self, PyObject* control_plane) {
    MethodNames names;
    for (std::shared_ptr<Job> job = next_job(core, self); job;) {
        CallResult result = run_call(control_plane, names, *job);
        std::shared_ptr<Job> next = finish_job(core, self, std::move(job), std::move(result));
        job = next ? std::move(next) : next_job(core, self);
    }
    PyRef result = call_method(control_plane, names, control_plane_method("close_thread_resources"), "{}");
    if (!result) discard_exception();
}

void bridge_worker_main(std::unique_ptr<WorkerStart> start) {
    name_this_thread(start->index);
    python::GilAcquire attached;
    Core& core = *start->core;
    Worker& self = *core.workers[start->index];
    if (spinning_can_pay()) self.spin_budget = kMaxSpin;
    try {
        run_bridge_worker(core, self, start->control_plane.get());
    } catch (...) {
        async::report_exception("bridge_worker", std::current_exception());
        if (PyErr_Occurred() != nullptr) discard_exception();
        std::lock_guard lock(core.mutex);
        if (core.live_workers != 0 && !core.closed) worker_ended_locked(core);
    }
    start->control_plane.reset();  // while the lock is still held
    start->core.reset();
}

void* worker_entry(void* raw) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(raw));
    try {
        bridge_worker_main(std::move(start));
    } catch (...) {
        async::report_exception("bridge_worker", std::current_exception());
    }
    return nullptr;
}

// Starts one worker thread; the OS error code on failure (`start` is then still ours).
int spawn_worker(std::unique_ptr<WorkerStart>& start, pthread_t& handle) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
    int rc = pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    if (rc == 0) rc = pthread_create(&handle, &attr, worker_entry, start.get());
    pthread_attr_destroy(&attr);
    if (rc == 0) static_cast<void>(start.release());  // the thread owns it now
    return rc;
}

// Closes the core: idle workers are woken, and every worker ends once no job is ready.
void close_core(Core& core) {
    std::vector<Worker*> idle;
    {
        std::lock_guard lock(core.mutex);
        core.closed = true;
        for (Worker* w = core.idle; w != nullptr; w = w->below) idle.push_back(w);
        for (Worker* w : idle) w->below = nullptr;
        if (core.watcher != nullptr) idle.push_back(std::exchange(core.watcher, nullptr));
        core.idle = nullptr;
        core.spinner = nullptr;
    }
    for (Worker* w : idle) wake(w);
}

// --- The caller ------------------------------------------------------------------------------

// Weak in effect: the slot may keep this handler after the call has ended, and then it finds
// the continuation gone. It holds the caller's late-reply function until the caller stops
// waiting, so that the function is destroyed with the slot's handler, never under the lock.
struct CancelHandler {
    std::shared_ptr<Job> job;
    mutable LateReply late;
    void operator()(asio::cancellation_type_t type) const {
        constexpr auto withdrawable =
            asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
        if ((type & withdrawable) == asio::cancellation_type::none) return;
        std::shared_ptr<Job> unlinked;
        LateReply withdrawn;
        std::string reply;
        {
            std::lock_guard lock(job->core.mutex);
            if (!job->complete) {
                // The reply is queued for the caller already; when it has a text, a caller keeping
                // late replies hears that it left and the text goes to `late`, as a later reply would.
                if (!late || !withdraw_queued_reply(*job, reply)) return;
                withdrawn = std::move(late);
                late = nullptr;
            } else if (job->parked) {
                // Still waiting for a permit: unlinked, nothing is sent.
                unlinked = job->core.parked.unlink(*job);
                job->parked = false;
                bridge_detail::complete_locked(*job, {CallEnd::cancelled, {}});
            } else if (late) {
                // Sent: the reply will come, and goes to `late` then.
                job->late = std::move(late);
                late = nullptr;
                auto complete = std::move(job->complete);
                job->complete = nullptr;
                job->registry->post(*job, bridge_detail::continuation_slot, std::move(complete),
                                    {CallEnd::cancelled, {}}, false);
            } else {
                bridge_detail::complete_locked(*job, {CallEnd::cancelled, {}});
            }
        }
        // On the caller's executor (the slot is emitted there), outside the lock.
        if (withdrawn) withdrawn(std::move(reply));
    }

    // Under the core lock. The continuation's delivery runs on this executor too, so it is still
    // queued while the slot holds this handler.
    static bool withdraw_queued_reply(Job& job, std::string& reply) {
        CallResult& queued = job.deliveries[bridge_detail::continuation_slot].result;
        if (queued.end != CallEnd::replied || !queued.reply) return false;
        reply = std::move(*queued.reply);
        queued = {CallEnd::cancelled, {}};
        return true;
    }
};

// The core whose wake this shard thread has queued for the end of its turn.
CVN_FAST_TLS constinit thread_local const Core* t_flush_core = nullptr;

// At the end of a shard's turn: the workers for what the turn queued. Destroyed unrun (its
// context shut down), it still wakes them, so the queued jobs' permits come back.
class WakeFlush {
public:
    explicit WakeFlush(std::shared_ptr<Core> core) noexcept : core_(std::move(core)) {}
    WakeFlush(WakeFlush&&) noexcept = default;
    WakeFlush& operator=(WakeFlush&&) = delete;
    ~WakeFlush() { flush(); }
    void operator()() { flush(); }

private:
    void flush() noexcept {
        const std::shared_ptr<Core> core = std::move(core_);
        if (!core) return;
        if (t_flush_core == core.get()) t_flush_core = nullptr;
        ReadyWakes wakes;
        {
            std::lock_guard lock(core->mutex);
            wakes = wake_for_ready_locked(*core);
        }
        wake(wakes.taker);
        wake(wakes.watcher);
    }
    std::shared_ptr<Core> core_;
};

// Sends the job, or parks it until a worker hands it a permit. On the caller's thread.
void submit(std::shared_ptr<Job> job, asio::cancellation_slot slot, LateReply late) {
    Core& core = job->core;
    auto& registry = async::detail::ServiceMemo<bridge_detail::CallRegistry>::of(
        asio::query(job->executor, asio::execution::context));
    job->registry = &registry;
    if (slot.is_connected()) slot.emplace<CancelHandler>(job, std::move(late));
    Worker* woken = nullptr;
    asio::any_io_executor defer_to;  // the shard whose turn's end wakes a worker
    {
        std::lock_guard lock(core.mutex);
        if (core.closed || core.live_workers == 0 || !registry.add(job)) {
            bridge_detail::complete_locked(*job, {CallEnd::refused, {}});
            return;
        }
        if (core.free_permits > 0) {
            --core.free_permits;
            job->started = Clock::now();
            if (job->inbox != nullptr && core.spinner == nullptr) {
                // On a shard with no worker spinning: queued, and the wake waits for the end of the
                // shard's turn, so the jobs of one turn wake one worker.
                if (t_flush_core != &core) defer_to = job->executor;
                core.ready.push_back(std::move(job));
            } else {
                woken = dispatch_locked(core, std::move(job));
            }
        } else {
            job->parked = true;
            core.parked.push_back(std::move(job));
        }
    }
    wake(woken);
    if (!defer_to) return;
    t_flush_core = &core;
    try {
        bridge_detail::post_to(defer_to, WakeFlush{core.shared_from_this()});
    } catch (...) {
        // Not queued: the flush object woke the workers as it went.
        t_flush_core = nullptr;
    }
}

struct CallInitiation {
    template <typename Handler>
    void operator()(Handler&& handler, std::shared_ptr<Job> job, LateReply late) const {
        auto slot = asio::get_associated_cancellation_slot(handler);
        job->executor = asio::get_associated_executor(handler);
        job->inbox = runtime::reply_inbox_for(job->executor);
        // The caller's shard keeps polling for a while rather than sleep through the reply. The
        // slot is the handler's own, asked again at the completion: kept beside the handler the
        // function no longer fits its inline room and would allocate.
        job->complete = [handler = std::forward<Handler>(handler),
                         awaited = runtime::AwaitedReply::here()](CallResult result) mutable {
            awaited.arrived();
            if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) slot.clear();
            std::move(handler)(std::move(result));
        };
        submit(std::move(job), slot, std::move(late));
    }
};

}  // namespace

std::string BridgeStartError::message() const {
    return "failed to start bridge worker " + std::to_string(index) + ": " + description;
}

std::string_view current_thread_name() noexcept { return t_thread_name; }

void release_bridge_job_blocks() noexcept { bridge_detail::KeptJobBlocks::release(); }

ControlPlaneBridge::ControlPlaneBridge(std::size_t workers, std::shared_ptr<Core> core, std::vector<pthread_t> handles,
                                       metrics::GatewayMetrics& metrics)
    : worker_count_(workers), core_(std::move(core)), workers_(std::move(handles)), metrics_(metrics) {}

std::expected<std::shared_ptr<ControlPlaneBridge>, BridgeStartError> ControlPlaneBridge::start(
    PyObject* control_plane, std::uint64_t callback_permits, metrics::GatewayMetrics& metrics) {
    const std::size_t n = bridge_worker_count(callback_permits);
    auto core = std::make_shared<Core>(n);

    std::vector<pthread_t> handles;
    handles.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto start = std::make_unique<WorkerStart>();
        start->core = core;
        start->control_plane = PyRef::borrow(control_plane);
        start->index = i;
        pthread_t handle{};
        if (int rc = spawn_worker(start, handle); rc != 0) {
            // The started workers see the bridge closed and end by themselves.
            close_core(*core);
            for (pthread_t started : handles) pthread_detach(started);
            return std::unexpected(BridgeStartError{i, std::system_category().message(rc)});
        }
        handles.push_back(handle);
    }
    return std::shared_ptr<ControlPlaneBridge>(new ControlPlaneBridge(n, std::move(core), std::move(handles), metrics));
}

ControlPlaneBridge::~ControlPlaneBridge() {
    close_core(*core_);
    std::vector<pthread_t> workers;
    {
        std::lock_guard lock(workers_mutex_);
        workers.swap(workers_);
    }
    if (workers.empty()) return;
    // The workers need the interpreter lock for their last jobs and close_thread_resources.
    std::optional<python::GilRelease> unlocked;
    if (python::gil_held_here()) unlocked.emplace();
    for (pthread_t worker : workers) pthread_join(worker, nullptr);
}

std::size_t ControlPlaneBridge::release_sleeping_workers(void (*release)() noexcept) {
    // A worker is asked only from asleep, by its own futex word, so the wake cannot be lost; a
    // caller's wake replaces `asked` and the worker, done with the release, takes the job.
    std::vector<std::pair<Worker*, std::uint32_t>> asked;
    asked.reserve(core_->workers.size());
    for (const auto& worker : core_->workers) {
        worker->release.store(release, std::memory_order_relaxed);
        const std::uint32_t before = worker->releases.load(std::memory_order_acquire);
        std::uint32_t sleeping = Worker::sleeping;
        if (!worker->signal.compare_exchange_strong(sleeping, Worker::asked, std::memory_order_acq_rel)) continue;
        futex_wake(worker->signal);
        asked.emplace_back(worker.get(), before);
    }
    // Bounded all the same: the release is a few frees, but the machine may be loaded.
    const auto until = Clock::now() + std::chrono::seconds(1);
    std::size_t answered = 0;
    for (const auto& [worker, before] : asked) {
        while (worker->releases.load(std::memory_order_acquire) == before && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (worker->releases.load(std::memory_order_acquire) != before) ++answered;
    }
    return answered;
}

std::size_t ControlPlaneBridge::available_permits() const noexcept {
    std::lock_guard lock(core_->mutex);
    return core_->free_permits;
}

boost::asio::awaitable<ControlPlaneReply> ControlPlaneBridge::call(std::string_view method, std::string argument) {
    return call_keeping_late_reply(method, std::move(argument), nullptr);
}

boost::asio::awaitable<ControlPlaneReply> ControlPlaneBridge::call_keeping_late_reply(std::string_view method,
                                                                                    std::string argument,
                                                                                    LateReply late) {
    const std::shared_ptr<ControlPlaneBridge> bridge = shared_from_this();
    {
        // Asio refuses to start an operation in a coroutine already cancelled; nothing is sent.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return std::unexpected(build_internal_public_error());
    }
    auto job = std::allocate_shared<Job>(bridge_detail::JobAllocator<Job>{}, *bridge->core_, method, std::move(argument));
    const CallInitiation initiation;
    CallResult result = co_await async::operation<void(CallResult)>(initiation, job, std::move(late));
    switch (result.end) {
        case CallEnd::replied: bridge->metrics_.bridge_call_ms.record(job->started); co_return std::move(result.reply);
        case CallEnd::dropped:
            bridge->metrics_.bridge_call_ms.record(job->started);
            co_return std::unexpected(build_internal_public_error());
        case CallEnd::cancelled:  // the job, if sent, runs on; its reply is discarded or goes to `late`
        case CallEnd::refused: break;
    }
    co_return std::unexpected(build_internal_public_error());
}

}  // namespace cvn
