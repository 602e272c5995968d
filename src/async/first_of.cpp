// One wait over several watch points and a lazily moved timer. See first_of.hpp.
#include "async/first_of.hpp"

#include <boost/asio/this_coro.hpp>

#include <cassert>

namespace asio = boost::asio;

namespace cvn::async {

// The word that a source or the timer fired, and the waiter the task suspends on (never linked
// in a list: whoever fires settles it directly).
struct FirstOf::Core final : detail::WaitCore {
    // Under the lock while a wait has slots linked. Between waits no source can reach the core
    // (every slot was unlinked under its source's lock, after which no settle of it runs), so the
    // task reads and resets them without it.
    unsigned fired = 0;
    bool deadline_fired = false;
    // Only on the FirstOf's executor (the task's and the timer handler's): no lock.
    bool timer_armed = false;
    Deadline timer_at{};
    std::uint64_t timer_generation = 0;
    std::shared_ptr<detail::Waiter> main = detail::make_waiter<detail::Waiter>();
    // The FirstOf's executor: an inline run is kept only by a ResumeHere scope on its thread.
    asio::any_io_executor executor;
    // The wait in progress's continuation, the bit and index of its point and the wait's links;
    // set before its points are linked and cleared after they are unlinked, so read here only
    // under the lock or on the FirstOf's thread while the task is suspended. `deferred`: a
    // ResumeHere scope holds a run of it.
    InlineContinuation* continuation = nullptr;
    unsigned inline_bit = 0;
    std::size_t inline_at = 0;
    Linked* linked = nullptr;
    bool deferred = false;

    void fire_locked() {
        if (main->pending()) detail::WaitList::settle(*main, detail::WaitStatus::woken);
    }

    // Under the lock, when `bit` just fired: true when its continuation will run instead.
    bool defer_inline(unsigned bit) {
        if (continuation == nullptr || bit != inline_bit || fired != bit || deferred || deadline_fired ||
            !main->pending())
            return false;
        if (!detail::ResumeHere::defer(executor, &run_inline, shared_from_this())) return false;
        deferred = true;
        return true;
    }

    static void run_inline(detail::WaitCore& base) noexcept;
};

// Linked into a source's list; settled there under that source's lock (lock order: the
// source's, then the core's; the task never holds the core's lock while it takes a source's).
struct FirstOf::Slot final : detail::Waiter {
    Slot(std::shared_ptr<Core> c, unsigned b) : core(std::move(c)), bit(b) {}
    std::shared_ptr<Core> core;
    unsigned bit;

protected:
    void on_settled() noexcept override {
        std::lock_guard lock(core->mutex);
        core->fired |= bit;
        if (core->defer_inline(bit)) return;
        core->fire_locked();
    }
};

// The slots one wait linked; unlinks them on every way out of the wait. It holds the slots
// itself: a task destroyed while suspended (its context shutting down) may outlive the FirstOf.
class FirstOf::Linked {
public:
    Linked(std::span<const WatchPoint> points, const std::array<std::shared_ptr<Slot>, kMaxSources>& slots) noexcept
        : points_(points) {
        for (std::size_t i = 0; i < points.size(); ++i) slots_[i] = slots[i];
    }
    Linked(const Linked&) = delete;
    Linked& operator=(const Linked&) = delete;
    ~Linked() { unlink_all(); }

    // True when the point holds now (nothing linked then).
    bool link(std::size_t i) {
        const WatchPoint& point = points_[i];
        detail::rearm(*slots_[i]);
        bool holds = false;
        {
            std::lock_guard lock(point.core->mutex);
            holds = point.link(*point.core, slots_[i], point.arg);
        }
        if (!holds) linked_ |= 1u << i;
        return holds;
    }

    void unlink_all() noexcept {
        for (std::size_t i = 0; linked_ != 0; ++i) {
            if ((linked_ & (1u << i)) == 0) continue;
            linked_ &= ~(1u << i);
            detail::unlink_if_pending(*points_[i].core, *slots_[i]);
        }
    }

private:
    std::span<const WatchPoint> points_;
    std::array<std::shared_ptr<Slot>, kMaxSources> slots_;
    unsigned linked_ = 0;
};

// The continuation of one wait, known to the core while the wait lasts (on every way out of it).
class FirstOf::Inline {
public:
    Inline(Core& core, InlineContinuation* continuation, std::size_t at, Linked& linked) noexcept
        : core_(core), set_(continuation != nullptr) {
        if (!set_) return;
        core_.continuation = continuation;
        core_.inline_bit = 1u << at;
        core_.inline_at = at;
        core_.linked = &linked;
    }
    Inline(const Inline&) = delete;
    Inline& operator=(const Inline&) = delete;
    ~Inline() {
        if (!set_) return;
        std::lock_guard lock(core_.mutex);
        core_.continuation = nullptr;
        core_.linked = nullptr;
    }

private:
    Core& core_;
    bool set_;
};

// Runs when the scope that kept it ends, on the FirstOf's thread, with no lock held.
void FirstOf::Core::run_inline(detail::WaitCore& base) noexcept {
    auto& core = static_cast<Core&>(base);
    // Declared first so that it ends last: a resumption decided below runs here, unlocked, not posted.
    detail::ResumeHere here;
    InlineContinuation* continuation = nullptr;
    {
        std::lock_guard lock(core.mutex);
        core.deferred = false;
        if (!core.main->pending()) return;  // ended meanwhile: cancelled, or settled by another point
        if (core.continuation == nullptr || core.fired != core.inline_bit || core.deadline_fired) {
            core.fire_locked();
            return;
        }
        continuation = core.continuation;
    }
    const bool go_on = continuation->continue_inline();
    {
        std::lock_guard lock(core.mutex);
        if (!core.main->pending()) return;
        if (!go_on || core.linked == nullptr || core.fired != core.inline_bit || core.deadline_fired) {
            core.fire_locked();
            return;
        }
        core.fired = 0;
    }
    // Linked again outside the core's lock (a source's lock comes first). A point that already
    // holds ends the wait the usual way.
    if (!core.linked->link(core.inline_at)) return;
    std::lock_guard lock(core.mutex);
    core.fired |= core.inline_bit;
    core.fire_locked();
}

FirstOf::FirstOf(asio::any_io_executor executor) : core_(std::make_shared<Core>()), timer_(executor) {
    core_->executor = std::move(executor);
}

FirstOf::~FirstOf() {
    std::lock_guard lock(core_->mutex);
    core_->continuation = nullptr;
    core_->linked = nullptr;
}

void FirstOf::arm_timer(Deadline at) {
    if (core_->timer_armed && core_->timer_at <= at) return;
    core_->timer_armed = true;
    core_->timer_at = at;
    const std::uint64_t generation = ++core_->timer_generation;
    // Moving the timer aborts the wait that was pending; one that had already expired may still
    // run, and its generation tells it apart.
    timer_.expires_at(at);
    timer_.async_wait([core = core_, generation](const boost::system::error_code& ec) {
        if (ec || generation != core->timer_generation) return;
        core->timer_armed = false;
        std::lock_guard lock(core->mutex);
        core->deadline_fired = true;
        core->fire_locked();
    });
}

asio::awaitable<FirstOf::Woken> FirstOf::wait(std::span<const WatchPoint> points, std::optional<Deadline> deadline,
                                              InlineContinuation* continuation, std::size_t inline_at) {
    assert(points.size() <= kMaxSources);
    // Nothing is linked yet, so no source reaches the core (see Core).
    core_->fired = 0;
    core_->deadline_fired = false;
    detail::rearm(*core_->main);
    // A slot is made at the first wait that needs it: a stream's waits use two of them.
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!slots_[i]) slots_[i] = std::make_shared<Slot>(core_, 1u << i);
    }
    Linked linked(points, slots_);
    const Inline kept(*core_, inline_at < points.size() ? continuation : nullptr, inline_at, linked);
    unsigned holds = 0;
    for (std::size_t i = 0; i < points.size() && holds == 0; ++i) {
        if (linked.link(i)) holds |= 1u << i;
    }
    bool passed = false;
    if (holds == 0 && deadline) {
        if (Clock::now() >= *deadline)
            passed = true;
        else
            arm_timer(*deadline);
    }
    Core& core = *core_;
    // Under the core's lock (the wait's own): linked sources may be firing.
    auto attempt = [&core]() -> std::optional<detail::WaitStatus> {
        if (core.fired != 0 || core.deadline_fired) return detail::WaitStatus::woken;
        return std::nullopt;  // suspends; a source or the timer settles `main`
    };
    // Parked on `main` as an operation, so a stream's wait keeps this one frame. As any wait: the
    // thread's turn first (a wait cancelled at its yield ends cancelled, whatever fired
    // meanwhile), then a cancelled task ends cancelled unless a point fired first.
    detail::WaitStatus status = detail::WaitStatus::woken;
    CVN_ASYNC_TAKE_TURN_OR(status = detail::WaitStatus::cancelled);
    if (status != detail::WaitStatus::cancelled && holds == 0 && !passed)
        CVN_ASYNC_PARK(status, core, core.main, attempt, std::nullopt);
    // Unlinked before the flags are read, so a source that fires meanwhile is counted too; after
    // that nothing but this task touches them. A wait cancelled at its yield never ran `attempt`.
    linked.unlink_all();
    Woken woken;
    woken.sources = core.fired | holds;
    woken.deadline = core.deadline_fired || passed;
    woken.cancelled = status == detail::WaitStatus::cancelled;
    co_return woken;
}

}  // namespace cvn::async
