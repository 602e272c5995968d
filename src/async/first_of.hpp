// One wait over several sources at once: watch points of other primitives (a channel's close, a
// body's data, a clock) and one deadline, ending with whichever comes first.
//
// Owns: per FirstOf, one waiter per source slot a wait has used, the waiter its task suspends
// on and a timer that stays armed across waits. Each wait links the slots into the sources'
// lists and unlinks them all before it returns (also when its task is cancelled, throws or is
// destroyed suspended), so a finished wait leaves nothing registered anywhere.
//
// The timer moves only when a wait asks for an earlier instant than the armed one; a later one
// leaves it, so it may end a wait before that wait's own deadline (`deadline` set): callers read
// their clocks rather than trust the flag. One task waits on a FirstOf at a time, on the executor
// it was made with (a strand when the context has several threads); the sources may be settled
// from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <optional>
#include <span>

#include "async/wait_list.hpp"

namespace cvn::async {

// What a wait may run in place of resuming its task when its chosen point fires (FirstOf::wait).
class InlineContinuation {
public:
    // True: the wait goes on over the same points (the fired one is linked again). False: the
    // wait ends as though the point had just fired.
    virtual bool continue_inline() noexcept = 0;

protected:
    ~InlineContinuation() = default;
};

// What a poll that found nothing ready asks its caller to wait for before polling again.
struct PollWait {
    std::optional<WatchPoint> ready;  // settled once there may be something
    std::optional<Deadline> until;    // poll again by then
    bool yield = false;               // poll again once the thread's other tasks have run
};

class FirstOf {
public:
    static constexpr std::size_t kMaxSources = 4;

    struct Woken {
        unsigned sources = 0;   // bit i: points[i] held or was settled
        bool deadline = false;  // the timer (or the deadline, already passed) ended the wait
        bool cancelled = false;
    };

    explicit FirstOf(boost::asio::any_io_executor executor);
    ~FirstOf();
    FirstOf(const FirstOf&) = delete;
    FirstOf& operator=(const FirstOf&) = delete;

    // Ends as soon as one point holds (checked first, in order, without suspending), is settled,
    // or the deadline passes; `cancelled` when the task was cancelled first. At most kMaxSources
    // points, which must stay valid until the wait ends.
    //
    // With a continuation, a settle of points[inline_at] alone on this FirstOf's thread inside a
    // ResumeHere scope does not resume the task: once the scope ends (outside the settling
    // locks) the continuation runs with the task still suspended, and the wait goes on or ends
    // as it answers. A paced stream thus takes each chunk without a resumption or a new wait.
    boost::asio::awaitable<Woken> wait(std::span<const WatchPoint> points, std::optional<Deadline> deadline,
                                       InlineContinuation* continuation = nullptr, std::size_t inline_at = 0);

private:
    struct Core;
    struct Slot;
    class Linked;
    class Inline;

    void arm_timer(Deadline at);

    std::shared_ptr<Core> core_;
    std::array<std::shared_ptr<Slot>, kMaxSources> slots_;
    boost::asio::steady_timer timer_;
};

}  // namespace cvn::async
