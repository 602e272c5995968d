// The waiting machinery shared by the async primitives (one-shot, watch, FIFO semaphore,
// bounded channel): a FIFO list of suspended waiters guarded by the primitive's own mutex,
// and the one place that suspends a coroutine (or a plain thread) on such a list.
//
// Owns: nothing global except, per execution context, the registry of suspended coroutines
// (wait_list.cpp), which lets a runtime be destroyed while tasks still wait on a primitive.
//
// How a primitive uses it: its shared state derives from WaitCore; an operation that cannot
// finish at once calls wait()/wait_blocking() with an Attempt that re-checks the state under
// the lock and either finishes (returns a status) or links the waiter (returns nullopt).
// Whoever settles a waiter (a release, a send, close, the deadline, a cancellation) does so
// under that lock, so exactly one of them decides its outcome; a suspended task is then resumed
// by a post to its executor (within a ResumeHere scope on its thread: when the scope ends), never under the lock.
// A wait that can finish when it starts finishes inline: no post, no timer, no allocation; one
// that suspends keeps its state in its waiter, so it allocates nothing beyond the waiter.
// So that a loop of such waits cannot starve the other tasks of its thread, every
// kTurnsBeforeYield-th operation in a row that did not suspend posts once before it runs
// (CVN_ASYNC_TAKE_TURN).
//
// Asio's rule for cancellation applies to callers: a coroutine that races operations
// (awaitable_operators, parallel_group) or is cancelled from another task must run on a strand
// when the io_context has several threads; Asio's cancellation slots are not thread-safe.
// Everything else here (sends, releases, closes, timers) may happen on any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "async/frame_allocator.hpp"

namespace cvn::async {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Why a wait ended without its result.
enum class WaitError : std::uint8_t {
    closed,     // the primitive was closed, or the other side went away
    timed_out,  // the deadline passed first
    cancelled,  // the waiting task was cancelled (Asio cancellation slot) before it was served
};

// Why a non-waiting attempt failed.
enum class TryError : std::uint8_t {
    would_block,  // no permit, no room or nothing to take right now
    closed,
};

std::string_view to_string(WaitError error) noexcept;
std::string_view to_string(TryError error) noexcept;

namespace detail {

enum class WaitStatus : std::uint8_t { pending, woken, closed, timed_out, cancelled };

// Maps a settled non-woken status to the public error.
WaitError to_wait_error(WaitStatus status) noexcept;

struct Suspension;  // the suspended task: handler, deadline timer (wait_list.cpp)
// Ends a suspension in place: it lives in its waiter's room, so suspending allocates nothing.
struct SuspensionDeleter {
    void operator()(Suspension* s) const noexcept;
};
using SuspensionPtr = std::unique_ptr<Suspension, SuspensionDeleter>;
class WaitList;

// Base of every primitive's shared state: the mutex that guards the state and its waiters.
// Always owned by a shared_ptr (the primitive's handles hold it).
class WaitCore : public std::enable_shared_from_this<WaitCore> {
public:
    mutable std::mutex mutex;

protected:
    WaitCore() = default;
    ~WaitCore() = default;
};

// One waiting operation. Primitives derive from it to carry a value slot (a handed-over item,
// a permit). All members are guarded by the owning WaitCore's mutex until the waiter is
// settled; after that they belong to the resumed operation.
class Waiter {
public:
    Waiter() noexcept = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    virtual ~Waiter();

    [[nodiscard]] WaitStatus status() const noexcept { return status_; }
    [[nodiscard]] bool pending() const noexcept { return status_ == WaitStatus::pending; }

protected:
    // Runs under the owning core's lock once the waiter has been settled (a waiter that stands
    // for a wait elsewhere passes the word on from here).
    virtual void on_settled() noexcept {}

private:
    friend class WaitList;
    friend struct WaitAccess;
    friend void rearm(Waiter& waiter) noexcept;
    friend void unlink_if_pending(WaitCore& core, Waiter& waiter) noexcept;

    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    WaitList* list_ = nullptr;
    std::shared_ptr<Waiter> self_;  // keeps a linked waiter alive
    WaitStatus status_ = WaitStatus::pending;
    template <typename W>
    friend class WithRoom;

    // Where a suspension of this waiter lives (make_waiter's waiters have it); without it the
    // suspension is allocated. A source slot of a wait over several (FirstOf) never suspends,
    // and so carries none.
    std::byte* room_ = nullptr;
    SuspensionPtr suspension_;                    // set while a coroutine is suspended
    std::condition_variable* blocked_ = nullptr;  // set while a thread is blocked
};

// Room for a suspension (wait_list.cpp checks that it fits).
inline constexpr std::size_t kSuspensionRoom = 176;

// A waiter of type `W` with the room its suspension takes, so that suspending allocates nothing.
template <typename W>
class WithRoom final : public W {
public:
    template <typename... Args>
    explicit WithRoom(Args&&... args) : W(std::forward<Args>(args)...) {
        static_cast<Waiter&>(*this).room_ = storage_;
    }
    // The suspension ends while its room still exists.
    ~WithRoom() override { static_cast<Waiter&>(*this).suspension_.reset(); }

private:
    alignas(std::max_align_t) std::byte storage_[kSuspensionRoom];
};

// A waiter of type `W` (Waiter or a primitive's own) in a block of the thread's frame lists: a
// wait that suspends makes one, and it is freed where the wait resumes, almost always the same
// shard.
template <typename W, typename... Args>
[[nodiscard]] std::shared_ptr<W> make_waiter(Args&&... args) {
    return std::allocate_shared<WithRoom<W>>(FrameBlockAllocator<WithRoom<W>>{}, std::forward<Args>(args)...);
}

// Intrusive FIFO of pending waiters. Every member function requires the owning core's lock.
class WaitList {
public:
    WaitList() noexcept = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    ~WaitList() = default;

    [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] Waiter* front() const noexcept { return head_; }

    void push_back(std::shared_ptr<Waiter> waiter);

    // Settles a linked waiter: unlinks it, records the status and resumes its task (a post to
    // the task's executor, or a notify of the blocked thread).
    static void settle(Waiter& waiter, WaitStatus status);
    void settle_all(WaitStatus status);

private:
    friend struct WaitAccess;
    void unlink(Waiter& waiter) noexcept;

    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    std::size_t size_ = 0;
};

// A borrowed callable `std::optional<WaitStatus>()`, run under the core's lock: a status ends
// the operation at once (the waiter was not linked); nullopt means it linked the waiter.
class Attempt {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Attempt>)
    Attempt(F& f) noexcept  // NOLINT(google-explicit-constructor)
        : object_(static_cast<void*>(&f)),
          call_([](void* object) -> std::optional<WaitStatus> { return (*static_cast<F*>(object))(); }) {}

    std::optional<WaitStatus> operator()() const { return call_(object_); }

private:
    void* object_;
    std::optional<WaitStatus> (*call_)(void*);
};

// Makes a settled waiter pending again for its next wait. It must be linked nowhere and have
// no task suspended on it.
void rearm(Waiter& waiter) noexcept;

// Takes a waiter out of `core`'s list when it is still linked there (under the core's lock).
void unlink_if_pending(WaitCore& core, Waiter& waiter) noexcept;

// Suspends the calling coroutine until `waiter` is settled, `deadline` passes (timed_out) or
// the coroutine's cancellation slot fires (cancelled; terminal, partial and total cancellation
// all withdraw a waiter that has not been served). `attempt` runs first, under the lock, when
// the returned awaitable starts; a status from it completes the wait inline. A deadline that
// has already passed is checked after it, so a result that is available at the deadline is
// still taken. A suspended wait resumes on the coroutine's executor. `core` must stay alive
// until the awaitable completes (the primitive's handle guarantees it).
boost::asio::awaitable<WaitStatus> wait(WaitCore& core, std::shared_ptr<Waiter> waiter, Attempt attempt,
                                        std::optional<Deadline> deadline);

// Parks the calling task as wait() does when its attempt links the waiter, awaited as an
// operation: no coroutine frame of its own stays allocated while the task waits. For a caller
// that has already tried its fast path, taken its turn (CVN_ASYNC_TAKE_TURN) and checked that it
// was not cancelled (CVN_ASYNC_RETURN_IF_CANCELLED): `attempt` runs once more under the lock, and
// an outcome found then (the state moved since the caller's own check), or a deadline already
// passed, is posted to the task rather than run in place.
class ParkInitiation {
public:
    template <typename Handler>
    void operator()(Handler&& handler, WaitCore* core, std::shared_ptr<Waiter> waiter, Attempt attempt,
                    std::optional<Deadline> deadline) const {
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
        start(*core, std::move(waiter), attempt, deadline, std::move(executor), slot,
              std::move_only_function<void(WaitStatus)>(std::forward<Handler>(handler)));
    }

private:
    static void start(WaitCore& core, std::shared_ptr<Waiter> waiter, Attempt attempt,
                      std::optional<Deadline> deadline, boost::asio::any_io_executor executor,
                      boost::asio::cancellation_slot slot, std::move_only_function<void(WaitStatus)> resume);
};

class [[nodiscard]] Park {
public:
    Park(WaitCore& core, std::shared_ptr<Waiter> waiter, Attempt attempt, std::optional<Deadline> deadline) noexcept
        : core_(&core), waiter_(std::move(waiter)), attempt_(attempt), deadline_(deadline) {}

    // Asio also awaits a callable taking its frame pointer; the constraint keeps this from
    // being read as one.
    template <typename Token>
        requires(!std::is_pointer_v<std::remove_cvref_t<Token>>)
    auto operator()(Token&& token) && {
        return boost::asio::async_initiate<Token, void(WaitStatus)>(ParkInitiation{}, token, core_, std::move(waiter_),
                                                                    attempt_, deadline_);
    }

private:
    WaitCore* core_;
    std::shared_ptr<Waiter> waiter_;
    Attempt attempt_;
    std::optional<Deadline> deadline_;
};

[[nodiscard]] inline Park park(WaitCore& core, std::shared_ptr<Waiter> waiter, Attempt attempt,
                               std::optional<Deadline> deadline) noexcept {
    return Park(core, std::move(waiter), attempt, deadline);
}

// What park would answer a task that is cancelled already (and so must not await it): the
// attempt's outcome when it finishes at once, else `cancelled` with the waiter withdrawn.
[[nodiscard]] WaitStatus attempt_cancelled(WaitCore& core, Waiter& waiter, Attempt attempt);

// In a coroutine that has taken its turn: sets `status` (a WaitStatus) from a park on `core`, or,
// when the coroutine is cancelled already (Asio would throw at the co_await), from
// attempt_cancelled, as wait() would answer: what is there is still taken.
#define CVN_ASYNC_PARK(status, core, waiter, attempt, deadline)                                                    \
    do {                                                                                                            \
        const ::boost::asio::cancellation_state cvn_park_state_ = co_await ::boost::asio::this_coro::cancellation_state; \
        if (cvn_park_state_.cancelled() != ::boost::asio::cancellation_type::none)                                  \
            status = ::cvn::async::detail::attempt_cancelled(core, *(waiter), attempt);                             \
        else                                                                                                        \
            status = co_await ::cvn::async::detail::park(core, waiter, attempt, deadline);                          \
    } while (false)

// The same for a thread outside the runtime: blocks the calling thread. Never call it on a
// runtime thread.
WaitStatus wait_blocking(WaitCore& core, std::shared_ptr<Waiter> waiter, Attempt attempt,
                         std::optional<Deadline> deadline);

// True when `executor` is an io_context's and this thread is running that io_context.
[[nodiscard]] bool runs_here(const boost::asio::any_io_executor& executor) noexcept;

// While one is alive on a thread, waiters settled there whose tasks run on this thread's
// io_context (the first kHeld of them) are resumed when the scope ends, in the order settled,
// after the settling locks were released, rather than by a post: a sender that hands its item
// to a receiver parked on its own shard runs that receiver at once, and the upstream's pass runs
// the readers its bytes woke. Every other resumption is posted.
class ResumeHere {
public:
    static constexpr std::size_t kHeld = 8;

    ResumeHere() noexcept;
    ~ResumeHere();
    ResumeHere(const ResumeHere&) = delete;
    ResumeHere& operator=(const ResumeHere&) = delete;

    // Under the settling lock: keeps `resume` for the scope's end when it may run here.
    [[nodiscard]] static bool hold(const boost::asio::any_io_executor& executor,
                                   std::move_only_function<void(WaitStatus)>& resume, WaitStatus status) noexcept;
    // Under the settling lock: keeps `call(*core)` for the scope's end, in the same order as the
    // held resumptions, when `executor` runs here; false when it cannot be kept.
    [[nodiscard]] static bool defer(const boost::asio::any_io_executor& executor, void (*call)(WaitCore&) noexcept,
                                    std::shared_ptr<WaitCore> core) noexcept;

private:
    struct Held {
        std::move_only_function<void(WaitStatus)> resume;
        WaitStatus status = WaitStatus::pending;
        void (*call)(WaitCore&) noexcept = nullptr;
        std::shared_ptr<WaitCore> core;
    };
    // Built only as a resumption is kept: most scopes keep none, and building and destroying
    // eight empty slots cost more than the rest of the scope.
    union Slot {
        Slot() noexcept {}
        ~Slot() {}
        Held held;
    };
    ResumeHere* outer_;
    std::size_t count_ = 0;
    Slot slots_[kHeld];
};

// Operations in a row on this thread that completed without suspending, after which the next
// one yields (a post to its own executor) before it runs.
inline constexpr unsigned kTurnsBeforeYield = 32;

// Counts an operation on this thread; true (and the count starts again) when it should yield.
bool turn_due() noexcept;
// A real suspension lets the thread's other tasks run: the count starts again.
void turns_reset() noexcept;
// One post to the calling coroutine's executor. Never co_await it in a cancelled coroutine.
boost::asio::awaitable<void> yield_turn();

// Yields once every kTurnsBeforeYield operations that did not suspend. A coroutine cancelled
// already does not yield (Asio would throw at the co_await); one cancelled during the yield runs
// `on_cancelled` (a statement) before it takes anything: the race it lost has discarded its result.
#define CVN_ASYNC_TAKE_TURN_OR(on_cancelled)                                                            \
    do {                                                                                                \
        if (::cvn::async::detail::turn_due()) {                                                         \
            const ::boost::asio::cancellation_state cvn_before_ =                                       \
                co_await ::boost::asio::this_coro::cancellation_state;                                  \
            if (cvn_before_.cancelled() == ::boost::asio::cancellation_type::none) {                    \
                co_await ::cvn::async::detail::yield_turn();                                            \
                const ::boost::asio::cancellation_state cvn_after_ =                                    \
                    co_await ::boost::asio::this_coro::cancellation_state;                              \
                if (cvn_after_.cancelled() != ::boost::asio::cancellation_type::none) { on_cancelled; } \
            }                                                                                           \
        }                                                                                               \
    } while (false)

// The same, answering the result given when cancelled during the yield.
#define CVN_ASYNC_TAKE_TURN(...) CVN_ASYNC_TAKE_TURN_OR(co_return __VA_ARGS__)

// Answers `result` from the calling coroutine when it has already been cancelled. Asio
// refuses to start any co_await in such a coroutine (it throws operation_aborted), so a
// primitive checks this before it suspends and answers `cancelled` as a value instead.
#define CVN_ASYNC_RETURN_IF_CANCELLED(result)                                                                       \
    do {                                                                                                            \
        const ::boost::asio::cancellation_state cvn_state_ = co_await ::boost::asio::this_coro::cancellation_state; \
        if (cvn_state_.cancelled() != ::boost::asio::cancellation_type::none) co_return result;                     \
    } while (false)

}  // namespace detail

// A condition of a primitive that one wait can watch beside others (FirstOf). `link` runs under
// the core's lock: true when the condition holds now, else it links the waiter into the list
// the primitive settles when the condition may have come to hold, and answers false.
struct WatchPoint {
    std::shared_ptr<detail::WaitCore> core;
    bool (*link)(detail::WaitCore& core, const std::shared_ptr<detail::Waiter>& waiter, std::int64_t arg) = nullptr;
    std::int64_t arg = 0;
};

}  // namespace cvn::async
