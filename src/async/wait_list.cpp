// Suspension of coroutines and threads on a primitive's wait list, and the per-context
// registry that ends suspended waits when their runtime is destroyed.
#include "async/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cassert>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "async/operation.hpp"
#include "async/service_memo.hpp"
#include "per_thread.hpp"

namespace asio = boost::asio;

namespace cvn::async {

std::string_view to_string(WaitError error) noexcept {
    switch (error) {
        case WaitError::closed: return "closed";
        case WaitError::timed_out: return "timed_out";
        case WaitError::cancelled: return "cancelled";
    }
    return "unknown";
}

std::string_view to_string(TryError error) noexcept {
    switch (error) {
        case TryError::would_block: return "would_block";
        case TryError::closed: return "closed";
    }
    return "unknown";
}

namespace detail {

WaitError to_wait_error(WaitStatus status) noexcept {
    switch (status) {
        case WaitStatus::timed_out: return WaitError::timed_out;
        case WaitStatus::cancelled: return WaitError::cancelled;
        default: return WaitError::closed;
    }
}

namespace {

class SuspensionRegistry;

}  // namespace

// A deadline's timer lives apart from its suspension (most waits have none) in a block of the
// thread's frame lists, so that a waiter's room stays small.
struct TimerDeleter {
    void operator()(asio::steady_timer* timer) const noexcept {
        timer->~basic_waitable_timer();
        deallocate_frame(timer, sizeof(asio::steady_timer));
    }
};
using TimerPtr = std::unique_ptr<asio::steady_timer, TimerDeleter>;

TimerPtr make_timer(const asio::any_io_executor& executor, Deadline at) {
    void* room = allocate_frame(sizeof(asio::steady_timer));
    try {
        return TimerPtr(new (room) asio::steady_timer(executor, at));
    } catch (...) {
        deallocate_frame(room, sizeof(asio::steady_timer));
        throw;
    }
}

struct Suspension {
    std::weak_ptr<WaitCore> core;
    std::weak_ptr<Waiter> waiter;
    asio::any_io_executor executor;
    std::move_only_function<void(WaitStatus)> resume;  // the suspended coroutine
    TimerPtr timer;                                    // the deadline, when there is one

    // Registry links, guarded by the registry's mutex.
    SuspensionRegistry* registry = nullptr;
    Suspension* reg_prev = nullptr;
    Suspension* reg_next = nullptr;
    bool registered = false;
    bool allocated = false;  // made with new: its waiter has no room
};

struct WaitAccess {
    static SuspensionPtr& suspension(Waiter& w) noexcept { return w.suspension_; }
    static std::condition_variable*& blocked(Waiter& w) noexcept { return w.blocked_; }
    static void* room(Waiter& w) noexcept {
        static_assert(sizeof(Suspension) <= kSuspensionRoom);
        static_assert(alignof(Suspension) <= alignof(std::max_align_t));
        return w.room_;
    }
    // Withdraws a pending waiter without resuming it; returns the reference that kept it linked.
    static std::shared_ptr<Waiter> withdraw(Waiter& w, WaitStatus status) noexcept {
        w.status_ = status;
        auto keep = std::move(w.self_);
        if (w.list_ != nullptr) w.list_->unlink(w);
        return keep;
    }
};

namespace {

// Every coroutine suspended on a primitive, per execution context. When the context shuts
// down, the suspended coroutines are destroyed (as Asio destroys its own pending handlers), so
// nothing later posts into a destroyed context and no coroutine frame leaks.
class SuspensionRegistry final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit SuspensionRegistry(asio::execution_context& context) : service(context) {}
    ~SuspensionRegistry() override;

    bool add(Suspension& s) {
        std::lock_guard lock(mutex_);
        if (shut_down_) return false;
        s.registry = this;
        s.reg_prev = nullptr;
        s.reg_next = head_;
        if (head_ != nullptr) head_->reg_prev = &s;
        head_ = &s;
        s.registered = true;
        return true;
    }

    void remove(Suspension& s) noexcept {
        std::lock_guard lock(mutex_);
        if (!s.registered) return;
        if (s.reg_prev != nullptr)
            s.reg_prev->reg_next = s.reg_next;
        else
            head_ = s.reg_next;
        if (s.reg_next != nullptr) s.reg_next->reg_prev = s.reg_prev;
        s.registered = false;
    }

private:
    void shutdown() override {
        std::vector<std::pair<std::weak_ptr<WaitCore>, std::weak_ptr<Waiter>>> suspended;
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
            for (Suspension* s = head_; s != nullptr; s = s->reg_next) {
                suspended.emplace_back(s->core, s->waiter);
                s->registered = false;
            }
            head_ = nullptr;
        }
        for (auto& [weak_core, weak_waiter] : suspended) {
            auto core = weak_core.lock();
            auto waiter = weak_waiter.lock();
            if (!core || !waiter) continue;
            std::move_only_function<void(WaitStatus)> dead;
            std::shared_ptr<Waiter> keep;
            {
                std::lock_guard lock(core->mutex);
                if (waiter->pending() && WaitAccess::suspension(*waiter)) {
                    keep = WaitAccess::withdraw(*waiter, WaitStatus::cancelled);
                    dead = std::move(WaitAccess::suspension(*waiter)->resume);
                    WaitAccess::suspension(*waiter).reset();
                }
            }
            // Outside every lock: destroying the coroutine runs its destructors. `waiter`, which
            // held the suspension, outlives it.
            dead = nullptr;
        }
    }

    std::mutex mutex_;
    Suspension* head_ = nullptr;
    bool shut_down_ = false;
};

SuspensionRegistry::~SuspensionRegistry() { ServiceMemo<SuspensionRegistry>::note_destroyed(); }

SuspensionRegistry& registry_of(asio::execution_context& context) {
    return ServiceMemo<SuspensionRegistry>::of(context);
}

void post_resume(const asio::any_io_executor& executor, std::move_only_function<void(WaitStatus)> resume,
                 WaitStatus status) {
    asio::post(executor, [resume = std::move(resume), status]() mutable { resume(status); });
}

// Runs under the core's lock.
void resume_suspension(SuspensionPtr s, WaitStatus status) {
    if (s->registry != nullptr) s->registry->remove(*s);
    s->timer.reset();  // a pending deadline wait ends with operation_aborted
    auto executor = std::move(s->executor);
    auto resume = std::move(s->resume);
    s.reset();
    if (ResumeHere::hold(executor, resume, status)) return;
    post_resume(executor, std::move(resume), status);
}

// One object, so that a function reaching both looks the thread's storage up once.
struct Turns {
    ResumeHere* resume_here = nullptr;
    unsigned in_a_row = 0;
};
CVN_FAST_TLS constinit thread_local Turns t_turns;

// Settles a still pending waiter from a timer or a cancellation slot.
void settle_if_pending(const std::weak_ptr<WaitCore>& weak_core, const std::weak_ptr<Waiter>& weak_waiter,
                       WaitStatus status) {
    auto core = weak_core.lock();
    auto waiter = weak_waiter.lock();
    if (!core || !waiter) return;
    std::lock_guard lock(core->mutex);
    if (waiter->pending()) WaitList::settle(*waiter, status);
}

struct DeadlineHandler {
    std::weak_ptr<WaitCore> core;
    std::weak_ptr<Waiter> waiter;
    void operator()(const boost::system::error_code& ec) const {
        if (!ec) settle_if_pending(core, waiter, WaitStatus::timed_out);
    }
};

// Weak references only: the slot may keep this handler after the wait has ended.
struct CancelHandler {
    std::weak_ptr<WaitCore> core;
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type_t type) const {
        constexpr auto withdrawable =
            asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
        if ((type & withdrawable) != asio::cancellation_type::none)
            settle_if_pending(core, waiter, WaitStatus::cancelled);
    }
};

// Parks the coroutine whose attempt linked `waiter`, unless someone settled the waiter since
// (between the attempt and this call the lock was released): that outcome is posted.
void start_suspension(WaitCore& core, std::shared_ptr<Waiter> waiter, std::optional<Deadline> deadline,
                      asio::any_io_executor executor, asio::cancellation_slot slot,
                      std::move_only_function<void(WaitStatus)> resume) {
    auto& registry = registry_of(asio::query(executor, asio::execution::context));
    std::unique_lock lock(core.mutex);
    if (!waiter->pending()) {
        const WaitStatus status = waiter->status();
        lock.unlock();
        post_resume(executor, std::move(resume), status);
        return;
    }
    void* room = WaitAccess::room(*waiter);
    SuspensionPtr s(room != nullptr ? new (room) Suspension() : new Suspension());
    s->allocated = room == nullptr;
    s->core = core.weak_from_this();
    s->waiter = waiter;
    s->executor = executor;
    s->resume = std::move(resume);
    if (!registry.add(*s)) {
        // The runtime is shutting down: do not park a coroutine nobody would end.
        auto keep = WaitAccess::withdraw(*waiter, WaitStatus::cancelled);
        auto r = std::move(s->resume);
        lock.unlock();
        post_resume(executor, std::move(r), WaitStatus::cancelled);
        return;
    }
    if (deadline) {
        s->timer = make_timer(executor, *deadline);
        s->timer->async_wait(DeadlineHandler{core.weak_from_this(), waiter});
    }
    if (slot.is_connected()) slot.emplace<CancelHandler>(core.weak_from_this(), waiter);
    WaitAccess::suspension(*waiter) = std::move(s);
}

struct SuspendInitiation {
    template <typename Handler>
    void operator()(Handler&& handler, WaitCore* core, std::shared_ptr<Waiter> waiter,
                    std::optional<Deadline> deadline) const {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        start_suspension(*core, std::move(waiter), deadline, std::move(executor), slot,
                         std::move_only_function<void(WaitStatus)>(std::forward<Handler>(handler)));
    }
};

}  // namespace

void ParkInitiation::start(WaitCore& core, std::shared_ptr<Waiter> waiter, Attempt attempt,
                           std::optional<Deadline> deadline, asio::any_io_executor executor,
                           asio::cancellation_slot slot, std::move_only_function<void(WaitStatus)> resume) {
    std::optional<WaitStatus> done;
    {
        std::lock_guard lock(core.mutex);
        done = attempt();
        if (!done && deadline && Clock::now() >= *deadline) {
            auto keep = WaitAccess::withdraw(*waiter, WaitStatus::timed_out);
            done = WaitStatus::timed_out;
        }
    }
    if (done) {
        post_resume(executor, std::move(resume), *done);
        return;
    }
    turns_reset();
    start_suspension(core, std::move(waiter), deadline, std::move(executor), slot, std::move(resume));
}

WaitStatus attempt_cancelled(WaitCore& core, Waiter& waiter, Attempt attempt) {
    std::lock_guard lock(core.mutex);
    if (auto done = attempt()) return *done;
    auto keep = WaitAccess::withdraw(waiter, WaitStatus::cancelled);
    return WaitStatus::cancelled;
}

bool runs_here(const asio::any_io_executor& executor) noexcept {
    using Tracked = std::decay_t<decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                                        asio::execution::outstanding_work.tracked))>;
    if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
    if (const auto* io = executor.target<Tracked>()) return io->running_in_this_thread();
    return false;
}

void SuspensionDeleter::operator()(Suspension* s) const noexcept {
    if (s->allocated)
        delete s;
    else
        s->~Suspension();
}

ResumeHere::ResumeHere() noexcept : outer_(t_turns.resume_here) { t_turns.resume_here = this; }

ResumeHere::~ResumeHere() {
    Turns& turns_here = t_turns;  // this thread's, whatever the calls below run
    turns_here.resume_here = outer_;
    // A resumed task's next suspension is not a turn of this thread's other tasks: the count of
    // the task that held it goes on, so a sender that always finds its receiver parked still
    // yields.
    const unsigned turns = turns_here.in_a_row;
    for (std::size_t i = 0; i < count_; ++i) {
        Held& held = slots_[i].held;
        if (held.call != nullptr) {
            auto core = std::move(held.core);
            const auto call = held.call;
            held.~Held();
            call(*core);
            continue;
        }
        auto resume = std::move(held.resume);
        const WaitStatus status = held.status;
        held.~Held();
        resume(status);
    }
    turns_here.in_a_row = turns;
}

bool ResumeHere::defer(const asio::any_io_executor& executor, void (*call)(WaitCore&) noexcept,
                       std::shared_ptr<WaitCore> core) noexcept {
    ResumeHere* here = t_turns.resume_here;
    if (here == nullptr || here->count_ == kHeld || !runs_here(executor)) return false;
    Held& held = *new (&here->slots_[here->count_].held) Held{};
    ++here->count_;
    held.call = call;
    held.core = std::move(core);
    return true;
}

bool ResumeHere::hold(const asio::any_io_executor& executor, std::move_only_function<void(WaitStatus)>& resume,
                      WaitStatus status) noexcept {
    ResumeHere* here = t_turns.resume_here;
    if (here == nullptr || here->count_ == kHeld || !runs_here(executor)) return false;
    new (&here->slots_[here->count_].held) Held{std::move(resume), status};
    ++here->count_;
    return true;
}

Waiter::~Waiter() = default;

void WaitList::push_back(std::shared_ptr<Waiter> waiter) {
    assert(waiter && waiter->pending() && waiter->list_ == nullptr);
    Waiter& w = *waiter;
    w.self_ = std::move(waiter);
    w.list_ = this;
    w.prev_ = tail_;
    w.next_ = nullptr;
    if (tail_ != nullptr)
        tail_->next_ = &w;
    else
        head_ = &w;
    tail_ = &w;
    ++size_;
}

void WaitList::unlink(Waiter& w) noexcept {
    if (w.prev_ != nullptr)
        w.prev_->next_ = w.next_;
    else
        head_ = w.next_;
    if (w.next_ != nullptr)
        w.next_->prev_ = w.prev_;
    else
        tail_ = w.prev_;
    w.prev_ = w.next_ = nullptr;
    w.list_ = nullptr;
    --size_;
}

void WaitList::settle(Waiter& w, WaitStatus status) {
    assert(w.pending() && status != WaitStatus::pending);
    // A suspended coroutine or a blocked thread still holds the waiter, so `keep` is never the
    // last reference here and no waiter (with its value slot) is destroyed under the lock.
    auto keep = WaitAccess::withdraw(w, status);
    if (w.blocked_ != nullptr) w.blocked_->notify_all();
    if (w.suspension_) resume_suspension(std::move(w.suspension_), status);
    w.on_settled();
}

void WaitList::settle_all(WaitStatus status) {
    while (head_ != nullptr) settle(*head_, status);
}

void rearm(Waiter& w) noexcept {
    assert(w.list_ == nullptr && !w.suspension_ && w.blocked_ == nullptr);
    w.status_ = WaitStatus::pending;
}

void unlink_if_pending(WaitCore& core, Waiter& w) noexcept {
    std::shared_ptr<Waiter> keep;
    {
        std::lock_guard lock(core.mutex);
        if (w.pending() && w.list_ != nullptr) keep = WaitAccess::withdraw(w, WaitStatus::cancelled);
    }
    // `keep` is released outside the lock.
}

bool turn_due() noexcept {
    Turns& turns = t_turns;
    if (++turns.in_a_row < kTurnsBeforeYield) return false;
    turns.in_a_row = 0;
    return true;
}

void turns_reset() noexcept { t_turns.in_a_row = 0; }

asio::awaitable<void> yield_turn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

asio::awaitable<WaitStatus> wait(WaitCore& core, std::shared_ptr<Waiter> waiter, Attempt attempt,
                                 std::optional<Deadline> deadline) {
    CVN_ASYNC_TAKE_TURN(WaitStatus::cancelled);
    {
        std::unique_lock lock(core.mutex);
        if (auto done = attempt()) co_return *done;
        if (deadline && Clock::now() >= *deadline) {
            auto keep = WaitAccess::withdraw(*waiter, WaitStatus::timed_out);
            co_return WaitStatus::timed_out;
        }
    }
    // Linked. A coroutine cancelled already would be refused the suspension (Asio throws), so
    // it withdraws here; a waiter served meanwhile keeps what it was handed.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        std::lock_guard lock(core.mutex);
        if (!waiter->pending()) co_return waiter->status();
        auto keep = WaitAccess::withdraw(*waiter, WaitStatus::cancelled);
        co_return WaitStatus::cancelled;
    }
    turns_reset();
    const SuspendInitiation initiation;
    WaitCore* const at = &core;
    const WaitStatus status = co_await operation<void(WaitStatus)>(initiation, at, std::move(waiter), deadline);
    co_return status;
}

WaitStatus wait_blocking(WaitCore& core, std::shared_ptr<Waiter> waiter, Attempt attempt,
                         std::optional<Deadline> deadline) {
    std::unique_lock lock(core.mutex);
    if (auto done = attempt()) return *done;
    std::condition_variable cv;
    WaitAccess::blocked(*waiter) = &cv;
    while (waiter->pending()) {
        if (!deadline) {
            cv.wait(lock);
        } else if (cv.wait_until(lock, *deadline) == std::cv_status::timeout && waiter->pending()) {
            WaitList::settle(*waiter, WaitStatus::timed_out);
        }
    }
    WaitAccess::blocked(*waiter) = nullptr;
    return waiter->status();
}

}  // namespace detail
}  // namespace cvn::async
