// An initiation awaited as an operation behaves as the same initiation awaited through
// use_awaitable: the same result, executor and cancellation slot, and the same end of the
// coroutine when the handler is dropped unrun.
#include "async/operation.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;

enum class Fate { reply, reply_after_cancel, drop };

// What the initiation and the coroutine saw.
struct Seen {
    bool on_coroutine_executor = false;
    bool slot_connected = false;
    bool cancel_reached_slot = false;
    std::string result;
    bool coroutine_finished = false;
    bool frame_destroyed = false;
    bool completion_ran = false;
};

// Completes later with `text + tail`, at once or only once cancelled, or never (the handler
// dropped), as the bridge's call does.
struct Initiation {
    template <typename Handler>
    void operator()(Handler&& handler, Seen* seen, Fate fate, std::string text, const std::string& tail) const {
        // The executor and the slot are read here because the handler is moved into `held` below
        // and must not be asked afterwards.
        const asio::any_io_executor executor = asio::get_associated_executor(handler);
        // The target is non-null only if the executor wraps an io_context's own type. This checks
        // the type, not which io_context it belongs to.
        seen->on_coroutine_executor = executor.target<asio::io_context::executor_type>() != nullptr;
        auto slot = asio::get_associated_cancellation_slot(handler);
        seen->slot_connected = slot.is_connected();
        auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        if (fate == Fate::drop) {
            asio::post(executor, [held] {});  // the last reference goes with the posted function
            return;
        }
        // The text is joined now, "reply" + "!" giving "reply!", because `tail` refers to a local
        // of the caller while this function runs later.
        auto complete = [held, text = std::move(text) + tail]() mutable {
            if (auto s = asio::get_associated_cancellation_slot(*held); s.is_connected()) s.clear();
            std::move(*held)(std::move(text));
        };
        // Without a connected slot no cancel could arrive, so reply_after_cancel also completes at
        // once instead of leaving the coroutine suspended.
        if (fate == Fate::reply || !slot.is_connected()) {
            asio::post(executor, std::move(complete));
            return;
        }
        slot.assign([seen, executor, complete = std::move(complete)](asio::cancellation_type) mutable {
            seen->cancel_reached_slot = true;
            // Posting lets this slot handler return before `complete` runs, since the clear() in
            // there destroys the function stored in the slot.
            asio::post(executor, std::move(complete));
        });
    }
};

// Lives in the coroutine frame, so its destructor runs on a normal end and on destruction while
// suspended; coroutine_finished tells the two apart.
struct FrameGuard {
    Seen* seen;
    ~FrameGuard() { seen->frame_destroyed = true; }
};

asio::awaitable<void> await_once(Seen* seen, Fate fate, bool as_operation) {
    FrameGuard guard{seen};
    const Initiation initiation;
    std::string text = "reply";
    const std::string tail = "!";
    if (as_operation) {
        seen->result = co_await cvn::async::operation<void(std::string)>(initiation, seen, fate, std::move(text), tail);
    } else {
        seen->result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(
            initiation, asio::use_awaitable, seen, fate, std::move(text), tail);
    }
    // Not reached if the co_await throws or never resumes. Another co_await before it would throw
    // by default once the cancel has been emitted.
    seen->coroutine_finished = true;
}

Seen run(Fate fate, bool as_operation) {
    Seen seen;
    asio::io_context io;
    asio::cancellation_signal cancel;
    // The exception is ignored, but a throw still shows: completion_ran is then true while
    // coroutine_finished stays false.
    const auto done = [&seen](std::exception_ptr) { seen.completion_ran = true; };
    asio::co_spawn(io, await_once(&seen, fate, as_operation), asio::bind_cancellation_slot(cancel.slot(), done));
    // The initiation sets slot_connected and assigns the slot within one handler, so when poll_one
    // returns with the flag set, the emit below finds the slot's function in place. The loop also
    // stops when nothing is ready.
    while (!seen.slot_connected && io.poll_one() != 0) {
    }  // until the coroutine has initiated
    // A co_spawned coroutine lets only terminal cancellation through by default.
    if (fate == Fate::reply_after_cancel) cancel.emit(asio::cancellation_type::terminal);
    io.run();
    return seen;
}

TEST(AsyncOperation, AwaitedAsAnOperationItSeesAndEndsAsThroughUseAwaitable) {
    struct Case {
        Fate fate;
        bool cancel_reached_slot;
        std::string result;
        bool finished;
    };
    // The drop row expects an empty result because the assignment from co_await never happens;
    // `finished` also stands for completion_ran, which a dropped handler leaves false.
    const Case cases[] = {
        {Fate::reply, false, "reply!", true},
        {Fate::reply_after_cancel, true, "reply!", true},
        {Fate::drop, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fate));
        const Seen op = run(c.fate, true);
        const Seen plain = run(c.fate, false);
        for (const Seen* seen : {&op, &plain}) {
            EXPECT_TRUE(seen->on_coroutine_executor);
            EXPECT_TRUE(seen->slot_connected);
            EXPECT_EQ(seen->cancel_reached_slot, c.cancel_reached_slot);
            EXPECT_EQ(seen->result, c.result);
            EXPECT_EQ(seen->coroutine_finished, c.finished);
            EXPECT_TRUE(seen->frame_destroyed);  // a dropped handler destroys the coroutine
            EXPECT_EQ(seen->completion_ran, c.finished);
        }
    }
}

}  // namespace
