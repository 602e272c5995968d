/*
 * Tests the delivery side of a stream: reading the request body up to a limit, sending frames
 * under a deadline, keep-alives, the replay copy, failure frames and settlement. Most keep-alive
 * tests use PumpFixture, where a relay task works against a fake provider, a manual clock and the
 * client's channel, and moves on only when the test polls the io_context. Both fakes work alike:
 * link either reports that the condition already holds or lists the waiter, and a later push or
 * advance wakes it. Deadlines run on the real clock. The last test goes through a real server and
 * socket.
 */
#include "stream_delivery.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "encode_responses.hpp"
#include "server/helpers.hpp"
#include "support/fake_control_plane.hpp"
#include "support/loopback_socket.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cvn::async::BoundedChannel;
using namespace cvn::delivery;

using cvn::test_support::run;

// Every frame waiting in the channel, in order.
std::vector<std::string> drain(const BodyChannel::Receiver& receiver) {
    std::vector<std::string> frames;
    while (auto frame = receiver.try_receive()) frames.push_back(std::move(*frame));
    return frames;
}

const std::string kKeepAlive(kKeepAliveFrame);

// --- body limit ------------------------------------------------------------------------------

// A body of `size` bytes in pieces of at most 64 KiB, then optionally an error instead of the end.
class GeneratedBody final : public cvn::server::BodyStream {
public:
    GeneratedBody(std::size_t size, std::optional<cvn::server::BodyError> error) : remaining_(size), error_(error) {}

    // An empty string marks the end of the body. The error is kept back until all bytes are out:
    // with size 10 and closed, the first call returns ten bytes and the second the error.
    asio::awaitable<std::expected<std::string, cvn::server::BodyError>> next() override {
        ++pulls_;
        if (remaining_ == 0) {
            if (error_) co_return std::unexpected(*error_);
            co_return std::string();
        }
        const std::size_t n = std::min<std::size_t>(remaining_, 64 * 1024);
        remaining_ -= n;
        co_return std::string(n, 'a');
    }

    [[nodiscard]] std::size_t pulls() const noexcept { return pulls_; }

private:
    std::size_t remaining_;
    std::optional<cvn::server::BodyError> error_;
    std::size_t pulls_ = 0;
};

TEST(RequestBody, ReadWithinTheLimitAndRefusedPastItOrWhenUnreadable) {
    using cvn::server::BodyError;
    struct Case {
        const char* name;
        std::size_t size;
        std::optional<BodyError> error;
        bool read;
        // The default covers client gone and bad framing too: both are expected as
        // request_too_large with status 413, and just the late body has a code of its own.
        const char* code = "request_too_large";
    };
    const std::vector<Case> cases = {
        {"empty", 0, std::nullopt, true},
        {"several pieces", 3 * 64 * 1024 + 5, std::nullopt, true},
        {"exactly the limit", kRequestBodyLimit, std::nullopt, true},
        {"one byte past the limit", kRequestBodyLimit + 1, std::nullopt, false},
        {"client gone", 10, BodyError::closed, false},
        {"bad framing", 10, BodyError::malformed, false},
        // A body that was late is neither too large nor unreadable.
        {"read timed out", 10, BodyError::timed_out, false, "request_timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        GeneratedBody body(c.size, c.error);
        auto result = run(ctx, read_request_body(body));
        if (c.read) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->size(), c.size);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().status_code, std::string_view(c.code) == "request_timeout" ? 408 : 413);
    }
}

TEST(RequestBody, StopsPullingAtTheFirstPiecePastTheLimit) {
    asio::io_context ctx;
    GeneratedBody body(kRequestBodyLimit + 10 * 64 * 1024, std::nullopt);
    auto result = run(ctx, read_request_body(body));
    ASSERT_FALSE(result.has_value());
    // As many whole 64 KiB pieces as the limit holds fit, and the next one goes past. If the limit
    // were 128 KiB, two would fit and the third would end the reading, giving 3 pulls; at least
    // nine more pieces' worth stays unread.
    EXPECT_EQ(body.pulls(), kRequestBodyLimit / (64 * 1024) + 1);
}

// --- sending under a deadline ----------------------------------------------------------------

TEST(SendBeforeDeadline, SendsOnlyBeforeTheDeadlineIntoAnOpenChannel) {
    enum class Channel { room, full, closed };
    struct Case {
        const char* name;
        Channel channel;
        std::chrono::milliseconds deadline_from_now;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"room and time", Channel::room, 1h, true},
        {"deadline already passed, even with room", Channel::room, -1ms, false},
        {"deadline now, even with room", Channel::room, 0ms, false},
        {"no room before the deadline", Channel::full, 20ms, false},
        {"client gone", Channel::closed, 1h, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        auto [sender, receiver] = BodyChannel::make(1);
        if (c.channel == Channel::full) {
            ASSERT_TRUE(sender.try_send(std::string("data: earlier\n\n")));
        }
        if (c.channel == Channel::closed) receiver.close();
        // Taken after the setup, so a full channel counts its earlier frame: it holds 1 before and
        // must still hold 1 after a send that failed.
        const std::size_t before = receiver.size();

        // The deadline is worked out from the real clock just before the run. With 0 ms it is
        // already reached when the send looks at the time, and a deadline that is reached counts
        // as missed even when there is room.
        const bool sent = run(ctx, send_before_deadline(cvn::async::Clock::now() + c.deadline_from_now, sender,
                                                        std::string("data: x\n\n")));
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(receiver.size(), before + (c.sent ? 1 : 0));
    }
}

// --- keep-alive cadence ----------------------------------------------------------------------

// Time moves only when the test says so.
class ManualClock final : public DeliveryClock {
public:
    [[nodiscard]] Clock::time_point now() const override {
        std::lock_guard lock(core_->mutex);
        return core_->now;
    }
    // The instant travels as a bare tick count since the epoch, which link compares with now in
    // the same unit.
    std::optional<cvn::async::WatchPoint> watch_until(Clock::time_point at) override {
        return cvn::async::WatchPoint{core_, &link, at.time_since_epoch().count()};
    }
    // Wakes the whole list, even watchers whose instant is still ahead, so a woken task must read
    // the clock again before it sends anything. Advancing 999 ms wakes the keep-alive wait and yet
    // gives no frame.
    void advance(Clock::duration d) {
        std::lock_guard lock(core_->mutex);
        core_->now += d;
        core_->watchers.settle_all(cvn::async::detail::WaitStatus::woken);
    }
    [[nodiscard]] std::size_t registrations() const {
        std::lock_guard lock(core_->mutex);
        return core_->watchers.size();
    }

private:
    struct Core final : cvn::async::detail::WaitCore {
        Clock::time_point now{};
        cvn::async::detail::WaitList watchers;
    };
    // True means the instant is already reached and nothing is listed; false means the waiter is
    // now on the list until something settles it. link takes no lock itself: check and push_back
    // must both run under the core's mutex, or an advance between them would go unnoticed and the
    // waiter would sleep on.
    static bool link(cvn::async::detail::WaitCore& c, const std::shared_ptr<cvn::async::detail::Waiter>& w,
                     std::int64_t at) {
        auto& core = static_cast<Core&>(c);
        if (core.now.time_since_epoch().count() >= at) return true;
        core.watchers.push_back(w);
        return false;
    }
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// The provider side of a relay: items the test pushes (an empty one for the end), handed out by
// polls that never wait.
class FakeProvider final : public RelaySource<std::string> {
public:
    // nullopt says that nothing is there yet, unlike an empty string, which is the item that ends
    // the stream. With nothing there, wait.ready tells the caller what to wait for before it polls
    // again.
    asio::awaitable<std::optional<std::string>> poll(cvn::async::PollWait& wait) override {
        ++polls;
        std::optional<std::string> item;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->items.empty()) {
                item = std::move(core_->items.front());
                core_->items.pop_front();
            }
        }
        // Set after the lock is gone, so a push may slip in before the caller waits. link looks at
        // items again and returns true in that case, which keeps the push from being lost.
        if (!item) wait.ready = ready_point();
        co_return item;
    }
    [[nodiscard]] cvn::async::WatchPoint ready_point() const { return cvn::async::WatchPoint{core_, &link, 0}; }
    void push(std::string item) {
        std::lock_guard lock(core_->mutex);
        // The item goes in before the wake-up and under the same lock, so a woken task finds it
        // when it polls.
        core_->items.push_back(std::move(item));
        core_->watchers.settle_all(cvn::async::detail::WaitStatus::woken);
    }
    // Waits linked on this provider right now.
    [[nodiscard]] std::size_t registrations() const {
        std::lock_guard lock(core_->mutex);
        return core_->watchers.size();
    }
    int polls = 0;

private:
    struct Core final : cvn::async::detail::WaitCore {
        std::deque<std::string> items;
        cvn::async::detail::WaitList watchers;
    };
    static bool link(cvn::async::detail::WaitCore& c, const std::shared_ptr<cvn::async::detail::Waiter>& w,
                     std::int64_t) {
        auto& core = static_cast<Core&>(c);
        if (!core.items.empty()) return true;
        core.watchers.push_back(w);
        return false;
    }
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// The stream task: relays items and delivers each as a frame until the end or the client leaves.
asio::awaitable<void> stream_task(DeliveryState& state, RelaySource<std::string>& relay,
                                  std::vector<std::string>& log) {
    for (;;) {
        // No item means that the client is gone or the task was cancelled; both end up as "client
        // gone" in the log.
        auto item = co_await relay_with_keepalive(state, relay);
        if (!item) {
            log.push_back("client gone");
            co_return;
        }
        if (item->empty()) {
            log.push_back("end");
            co_return;
        }
        // The real-clock deadline lies an hour ahead, so in these tests a send does not fail for
        // lack of time.
        const bool goes_on = co_await deliver_sse_chunk(cvn::async::Clock::now() + 1h, state, std::move(*item));
        if (!goes_on) {
            log.push_back("delivery stopped");
            co_return;
        }
        // Logged whenever the stream goes on, which for a keyed stream includes a frame dropped
        // because its client had left.
        log.push_back("delivered");
    }
}

// Holds one stream and both of its ends. The helpers change one thing and then call ctx.poll,
// which runs whatever is ready and returns without blocking, so the task is back in its wait, or
// finished, when a helper returns. start has to come first; advance and push have nothing to wake
// before it.
struct PumpFixture {
    asio::io_context ctx;
    ManualClock clock;
    FakeProvider provider;
    // Optional so that reset can destroy the receiver, which is how a test makes the client leave.
    std::optional<BodyChannel::Receiver> client;
    std::optional<DeliveryState> state;
    std::vector<std::string> log;
    asio::cancellation_signal stop;

    PumpFixture(std::size_t capacity, bool keyed) {
        auto [sender, receiver] = BodyChannel::make(capacity);
        client.emplace(std::move(receiver));
        state.emplace(std::move(sender), keyed, clock);
    }
    void start() {
        asio::co_spawn(ctx, stream_task(*state, provider, log),
                       asio::bind_cancellation_slot(stop.slot(), asio::detached));
        ctx.poll();
    }
    void advance(Clock::duration d) {
        clock.advance(d);
        ctx.poll();
    }
    void push(std::string item) {
        provider.push(std::move(item));
        ctx.poll();
    }
    std::vector<std::string> frames() { return drain(*client); }
    // Works only while the task still runs, because the task writes the "end" entry when it takes
    // the empty item.
    void finish() {
        push("");
        EXPECT_EQ(log.back(), "end");
    }
    // Nothing of the task's waits is left on the provider, the clock or the client's channel.
    void expect_unregistered() {
        EXPECT_EQ(provider.registrations(), 0u);
        EXPECT_EQ(clock.registrations(), 0u);
        if (client) EXPECT_EQ(client->close_watchers(), 0u);
    }
};

TEST(KeepAlive, FramesEveryNineHundredMillisecondsNeverGetOne) {
    PumpFixture f(16, false);
    f.start();
    std::vector<std::string> expected;
    // The five gaps add up to 4.5 s, yet none reaches a second, because each delivered frame
    // starts the count afresh.
    for (int i = 0; i < 5; ++i) {
        f.advance(900ms);
        const std::string frame = "data: " + std::to_string(i) + "\n\n";
        f.push(frame);
        expected.push_back(frame);
    }
    EXPECT_EQ(f.frames(), expected);
    f.finish();
}

TEST(KeepAlive, SlowProviderGetsOneAfterEachIdleSecondWithoutInterruptingThePoll) {
    PumpFixture f(16, false);
    f.start();
    f.advance(999ms);
    EXPECT_TRUE(f.frames().empty());
    f.advance(1ms);
    EXPECT_EQ(f.frames(), std::vector<std::string>{kKeepAlive});  // at 1 s
    f.advance(999ms);
    EXPECT_TRUE(f.frames().empty());
    f.advance(1ms);
    EXPECT_EQ(f.frames(), std::vector<std::string>{kKeepAlive});  // at 2 s
    // Now at 2.5 s. The frame delivered here moves the next keep-alive from 3 s to 3.5 s, so 999
    // ms later there is none and one more millisecond brings it.
    f.advance(500ms);
    // The ticks did not poll the provider again: one poll, its wait still registered.
    EXPECT_EQ(f.provider.polls, 1);
    EXPECT_EQ(f.provider.registrations(), 1u);
    f.push("data: late\n\n");
    EXPECT_EQ(f.frames(), std::vector<std::string>{"data: late\n\n"});
    // The delivery resets the cadence: the next keep-alive is due a second after it.
    f.advance(999ms);
    EXPECT_TRUE(f.frames().empty());
    f.advance(1ms);
    EXPECT_EQ(f.frames(), std::vector<std::string>{kKeepAlive});
    f.finish();
}

TEST(KeepAlive, FullChannelSkipsItAndTheNextIsDueASecondLater) {
    PumpFixture f(1, false);
    // Fills the one slot before the task starts, so the first keep-alive finds no room.
    ASSERT_TRUE(f.state->sender.try_send(std::string("data: unread\n\n")));
    f.start();
    f.advance(1s);  // due, but the slow client has not taken the frame yet
    // Reading the frame frees the slot, but the skipped keep-alive is not made up for: nothing
    // comes until 2 s on the manual clock.
    EXPECT_EQ(f.frames(), std::vector<std::string>{"data: unread\n\n"});
    f.advance(999ms);
    EXPECT_TRUE(f.frames().empty());
    f.advance(1ms);
    EXPECT_EQ(f.frames(), std::vector<std::string>{kKeepAlive});
    f.finish();
}

TEST(KeepAlive, ClientLeavingEndsAnUnkeyedStreamWhileTheProviderIsSilent) {
    PumpFixture f(16, false);
    f.start();
    f.client.reset();
    f.ctx.poll();
    EXPECT_EQ(f.log, std::vector<std::string>{"client gone"});
    f.expect_unregistered();
}

TEST(KeepAlive, CancelledTaskLeavesNoWaitRegistered) {
    PumpFixture f(16, false);
    f.start();
    ASSERT_EQ(f.provider.registrations(), 1u);
    // Cancellation reaches the wait, which returns no item, so the log reads the same as when a
    // client leaves.
    f.stop.emit(asio::cancellation_type::terminal);
    f.ctx.poll();
    EXPECT_EQ(f.log, std::vector<std::string>{"client gone"});
    f.expect_unregistered();
}

// Several sources hold by the time the waiting task runs: the client first, then the item, then
// the keep-alive.
TEST(KeepAlive, SourcesReadyTogetherArePreferredInOrder) {
    struct Case {
        const char* name;
        bool keyed;
        bool client_leaves;
        bool item;
        bool tick_due;
        std::vector<std::string> log;
        std::vector<std::string> frames;  // read when the client stays
    };
    const std::vector<Case> cases = {
        {"client, item and tick", false, true, true, true, {"client gone"}, {}},
        {"client and tick", false, true, false, true, {"client gone"}, {}},
        {"item and tick", false, false, true, true, {"delivered"}, {"data: x\n\n"}},
        {"keyed: the client's leaving is not watched", true, true, true, true, {"delivered"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PumpFixture f(16, c.keyed);
        f.start();
        if (c.client_leaves) f.client.reset();
        // Pushes to the provider and moves the clock directly instead of through the fixture's
        // helpers, which would run the task after each step. All sources of the case are ready
        // before the single poll below.
        if (c.item) f.provider.push("data: x\n\n");
        if (c.tick_due) f.clock.advance(1s);
        f.ctx.poll();
        EXPECT_EQ(f.log, c.log);
        // In the item and tick case the delivery restarts the second, so the keep-alive that was
        // due is not sent after it.
        if (f.client) EXPECT_EQ(f.frames(), c.frames);
        // Checked just for a finished task; one that delivered has gone round its loop and is
        // waiting again.
        if (f.log.back() == "client gone") f.expect_unregistered();
    }
}

// A relay that had nothing at its first poll, with what it asked to wait for, and the item for
// its second.
class RelayAskingToWait final : public RelaySource<std::string> {
public:
    explicit RelayAskingToWait(cvn::async::PollWait first) : first_(std::move(first)) {}
    asio::awaitable<std::optional<std::string>> poll(cvn::async::PollWait& wait) override {
        if (++polls == 1) {
            // Hands over the wait under test exactly once; the second poll yields the item
            // whatever woke the caller, so a count of 2 shows that the wait ended when it should.
            wait = first_;
            co_return std::nullopt;
        }
        co_return std::string("data: x\n\n");
    }
    int polls = 0;

private:
    cvn::async::PollWait first_;
};

TEST(KeepAlive, RelayIsPolledAgainWhenWhatItAskedForHolds) {
    FakeProvider quiet;  // a ready point that never holds
    struct Case {
        const char* name;
        cvn::async::PollWait wait;
    };
    // Instants in a PollWait are taken from the real clock, while keep-alives follow the manual
    // one, which stands still here.
    const auto passed = cvn::async::Clock::now() - 1ms;
    const std::vector<Case> cases = {
        {"its instant has passed", {std::nullopt, passed, false}},
        {"its instant has passed while its ready point stays quiet", {quiet.ready_point(), passed, false}},
        {"a turn for the thread's other tasks", {std::nullopt, std::nullopt, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        ManualClock clock;
        auto [sender, receiver] = BodyChannel::make(4);
        DeliveryState state(std::move(sender), false, clock);
        RelayAskingToWait relay(c.wait);
        auto item = run(ctx, relay_with_keepalive(state, relay));
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(*item, "data: x\n\n");
        EXPECT_EQ(relay.polls, 2);
        EXPECT_TRUE(drain(receiver).empty());  // no keep-alive was due
        // The second case has a ready point that never fires, so its registration, if one was
        // made, has to be removed when the instant ends the wait.
        EXPECT_EQ(quiet.registrations(), 0u);
        EXPECT_EQ(clock.registrations(), 0u);
    }
}

TEST(KeepAlive, KeyedStreamKeepsRelayingAfterTheClientLeft) {
    PumpFixture f(16, true);
    f.start();
    f.push("data: 1\n\n");
    f.client.reset();
    f.advance(3s);  // keep-alives into a closed channel do no harm
    f.push("data: 2\n\n");
    f.push("data: 3\n\n");
    f.finish();
    EXPECT_EQ(f.log, (std::vector<std::string>{"delivered", "delivered", "delivered", "end"}));
}

TEST(DeliverChunk, GoesOnOnlyWhenDeliveredOrKeyedWithTheClientGone) {
    // gone closes the receiver; too_late keeps it open and puts the deadline 1 ms in the past.
    enum class Client { open, gone, too_late };
    struct Case {
        const char* name;
        bool keyed;
        Client client;
        bool goes_on;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"delivered", false, Client::open, true, true},
        {"delivered, keyed", true, Client::open, true, true},
        {"client gone", false, Client::gone, false, false},
        {"client gone, keyed: dropped", true, Client::gone, true, false},
        {"deadline passed", false, Client::too_late, false, false},
        {"deadline passed, keyed, client still there", true, Client::too_late, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        ManualClock clock;
        auto [sender, receiver] = BodyChannel::make(4);
        DeliveryState state(std::move(sender), c.keyed, clock);
        // Moves the clock away from zero, where it stood when state was made. A delivery then
        // records 5 s and differs from an untouched last_delivery, which stays at zero.
        clock.advance(5s);
        if (c.client == Client::gone) receiver.close();
        const auto deadline = cvn::async::Clock::now() + (c.client == Client::too_late ? -1ms : 1h);

        // goes_on and delivered are separate answers: a keyed stream whose client is gone goes on
        // with nothing in the channel, but a missed deadline with the client still there stops a
        // keyed stream too.
        EXPECT_EQ(run(ctx, deliver_sse_chunk(deadline, state, std::string("data: x\n\n"))), c.goes_on);
        EXPECT_EQ(receiver.size(), c.delivered ? 1u : 0u);
        // Only a delivery counts for the keep-alive cadence.
        EXPECT_EQ(state.last_delivery, c.delivered ? clock.now() : Clock::time_point{});
    }
}

// --- final frames of a keyed stream ----------------------------------------------------------

cvn::records::ReplayKey key_of(std::string operation) {
    return cvn::records::ReplayKey{"org", "id", "rev", "chat", std::move(operation), "body", std::nullopt};
}

TEST(PublishSseReplay, ClientGetsTheEndEvenWhenOnlyTheReplayEntryIsGivenUp) {
    enum class Keyed { no, yes, overflowing, lost };
    struct Case {
        const char* name;
        Keyed keyed;
        bool client_gone;
        const char* reason;  // the stream_delivery_end line, or "" for none
    };
    const std::vector<Case> cases = {
        {"not keyed", Keyed::no, false, ""},
        {"keyed and published", Keyed::yes, false, ""},
        {"replay copy would pass its limit", Keyed::overflowing, false, "replay_capture_overflow"},
        {"entry no longer ours", Keyed::lost, false, "replay_publication_failed"},
        {"client gone", Keyed::no, true, "terminal_delivery_closed_or_deadline"},
    };
    const std::vector<std::string> terminal = {"data: last\n\n", "data: [DONE]\n\n"};
    const cvn::server::HeaderPairs headers = {{"x-request-id", "req-7"}, {"x-gateway-alias", "fast"}};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        cvn::replay::ReplayWindow window;
        const auto key = key_of("op");
        std::optional<cvn::replay::ReplayReservation> reservation;
        if (c.keyed != Keyed::no) {
            auto lookup = cvn::replay::reserve_replay_entry(window, key);
            ASSERT_TRUE(lookup.has_value());
            reservation.emplace(std::get<cvn::replay::ReplayReservation>(std::move(*lookup)));
        }
        // The reservation object stays in hand while the entry behind it is taken out of the
        // window, so publishing finds nothing that belongs to it.
        if (c.keyed == Keyed::lost) cvn::replay::remove_replay_entry(window, key, reservation->owner_token());
        // The first frame is 13 bytes and fits into 20; the "data: last" frame adds 12, and 25
        // passes the limit during the final frames.
        ReplayCapture capture(c.keyed == Keyed::overflowing ? 20 : kReplayCaptureLimit);
        capture.append("data: first\n\n");  // delivered earlier in the stream

        auto [sender, receiver] = BodyChannel::make(8);
        if (c.client_gone) receiver.close();
        testing::internal::CaptureStderr();
        run(ctx, publish_sse_replay(terminal, cvn::async::Clock::now() + 1h, sender, std::move(reservation), capture,
                                    headers));
        const std::string err = testing::internal::GetCapturedStderr();

        if (*c.reason == '\0') {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err, std::string("cvn-gateway-native: {\"event\":\"stream_delivery_end\","
                                       "\"request_id\":\"req-7\",\"reason\":\"") +
                               c.reason + "\"}\n");
        }
        // Holds for the overflow and the lost entry too: trouble with the replay copy must not
        // cost the client its final frames.
        if (!c.client_gone) {
            EXPECT_EQ(drain(receiver), terminal);
        }

        // Reserving the same key again shows what was left behind: a stored response if publishing
        // worked, otherwise a fresh reservation. In the unkeyed cases the key was not reserved
        // before at all.
        auto again = cvn::replay::reserve_replay_entry(window, key);
        ASSERT_TRUE(again.has_value());
        if (c.keyed != Keyed::yes) {
            // Nothing stored: the next twin runs afresh.
            EXPECT_TRUE(std::holds_alternative<cvn::replay::ReplayReservation>(*again));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<cvn::replay::SharedStoredResponse>(*again));
        const auto& stored = *std::get<cvn::replay::SharedStoredResponse>(*again);
        EXPECT_EQ(stored.status, 200);
        EXPECT_EQ(stored.content_type, "text/event-stream; charset=utf-8");
        EXPECT_EQ(stored.headers, headers);
        // The stored body is the earlier capture followed by the terminal frames, 13 + 12 + 14 =
        // 39 bytes, in the order the client got them.
        EXPECT_EQ(stored.body, "data: first\n\ndata: last\n\ndata: [DONE]\n\n");
    }
}

TEST(ReplayCapture, AFrameThatWouldPassTheLimitDiscardsTheWholeCopy) {
    ReplayCapture capture(10);
    capture.append("12345");
    capture.append("67890");  // exactly the limit
    EXPECT_TRUE(capture.complete());
    EXPECT_EQ(capture.bytes(), "1234567890");
    capture.append("x");
    EXPECT_FALSE(capture.complete());
    EXPECT_EQ(capture.bytes(), "");
    capture.append("");  // nothing comes back after the loss
    EXPECT_FALSE(capture.complete());
}

TEST(ResponsesFailure, SentOnlyWhileTheStreamIsStartedAndNotYetEnded) {
    namespace er = cvn::encode_responses;
    const auto failure = cvn::build_failure(cvn::records::FailureClass::provider_internal, "provider fell over");
    for (const char* state : {"started", "never started", "already ended"}) {
        SCOPED_TRACE(state);
        asio::io_context ctx;
        auto encoder = er::new_responses_encoder("req-1", "model-a", 1700000000, cvn::records::ResponsesEnvelope{});
        if (std::string_view(state) != "never started") {
            // The stream has to be started before an event is encoded, so the already ended case
            // passes through here as well and then ends with Completed.
            ASSERT_TRUE(er::start_responses_stream(encoder));
        }
        if (std::string_view(state) == "already ended") {
            ASSERT_TRUE(er::encode_responses_event(encoder, cvn::events::ProviderEvent(cvn::events::Completed{})));
        }
        // Made after the encoder has reached its state, so the channel holds just what
        // deliver_responses_failure sends.
        auto [sender, receiver] = BodyChannel::make(16);
        run(ctx, deliver_responses_failure(cvn::async::Clock::now() + 1h, sender, encoder, failure));
        const auto frames = drain(receiver);
        if (std::string_view(state) != "started") {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_FALSE(frames.empty());
        EXPECT_NE(frames.back().find("response.failed"), std::string::npos) << frames.back();
        EXPECT_TRUE(encoder.terminated);
        // Once ended, a second failure adds nothing.
        run(ctx, deliver_responses_failure(cvn::async::Clock::now() + 1h, sender, encoder, failure));
        EXPECT_TRUE(drain(receiver).empty());
    }
}

// --- settling from the terminal event --------------------------------------------------------

TEST(SettleStreamTerminal, OutcomeFollowsTheTerminalEvent) {
    using namespace cvn::events;
    struct Case {
        const char* name;
        std::optional<ProviderEvent> terminal;
        // Matters in the cases without a terminal event: true still makes one settle call, false
        // makes none.
        bool settle_cut_off;
        const char* expect;  // a piece of the one call's text, or "" for no call
    };
    // The provider's own words go in here, and the case expects kMalformedResponseMessage in the
    // call instead.
    auto malformed = cvn::build_failure(cvn::records::FailureClass::malformed_response, "bad json from provider");
    const std::vector<Case> cases = {
        {"complete", ProviderEvent(Completed{}), false, "\"outcome\":\"completed\""},
        {"stop sequence", ProviderEvent(CompletedAtStopSequence{"END"}), false, "\"outcome\":\"completed\""},
        {"paused turn", ProviderEvent(PausedTurn{}), false, "\"outcome\":\"completed\""},
        {"incomplete", ProviderEvent(Incomplete{}), false, "\"outcome\":\"incomplete\""},
        {"failed, sanitized", ProviderEvent(Failed{malformed}), false, cvn::kMalformedResponseMessage.data()},
        {"no terminal, cut off", std::nullopt, true, "\"request_id\":\"req-1\""},
        {"no terminal, nothing asked", std::nullopt, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        auto control_plane = std::make_shared<cvn::test_support::FakeControlPlane>();
        cvn::metrics::GatewayMetrics metrics;
        cvn::settlement::SettlementLink link;
        link.control_plane = control_plane;
        link.metrics = &metrics;
        auto guard = cvn::settlement::open_request_guard(link, std::make_shared<std::atomic<std::uint64_t>>(0), "req-1",
                                                         Clock::now(), ctx.get_executor());
        cvn::settlement::start_guard_attempt(guard, "att-1");
        TokenUsage usage;
        usage.input_tokens = 11;
        usage.output_tokens = 22;

        testing::internal::CaptureStderr();  // the sanitized failure writes its own line
        const bool settled = run(ctx, settle_stream_terminal(guard, usage, {"lookup"}, c.terminal, c.settle_cut_off));
        (void)testing::internal::GetCapturedStderr();
        EXPECT_TRUE(settled);
        if (*c.expect == '\0') {
            EXPECT_TRUE(control_plane->calls().empty());
            // No settlement has disarmed this guard, so the test does it before the guard goes out
            // of scope.
            cvn::settlement::disarm_request_guard(guard);
            continue;
        }
        const auto calls = control_plane->calls();
        // The settlement and the finalizing come in one call, after which the guard is no longer
        // armed.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "settle");
        const std::string& call = calls[0].text;
        EXPECT_NE(call.find(c.expect), std::string::npos) << call;
        EXPECT_NE(call.find("\"finalize\":true"), std::string::npos) << call;
        EXPECT_NE(call.find("lookup"), std::string::npos) << call;
        EXPECT_FALSE(guard.armed);
    }
}

// --- through the real server -----------------------------------------------------------------

// Two frames, then a provider that never speaks: the pump keeps the idle stream alive until the
// client leaves.
asio::awaitable<void> loopback_stream(BodySender sender, std::shared_ptr<std::promise<std::string>> outcome) {
    DeliveryState state(std::move(sender), false);
    for (const char* frame : {"data: 1\n\n", "data: 2\n\n"}) {
        const bool delivered = co_await deliver_sse_chunk(cvn::async::Clock::now() + 20s, state, frame);
        if (!delivered) {
            outcome->set_value("delivery failed");
            co_return;
        }
    }
    // Nothing is pushed to it, so no item can end the wait below; it lasts until the client
    // leaves.
    FakeProvider silent;
    auto item = co_await relay_with_keepalive(state, silent);
    const bool unregistered = silent.registrations() == 0;
    // A promise takes one value, and each path through here sets it once: the failed delivery
    // returns before this line.
    outcome->set_value(!item ? (unregistered ? "client gone" : "client gone, still registered") : "item");
}

asio::awaitable<cvn::server::Response> sse_handler(std::shared_ptr<std::promise<std::string>> outcome,
                                                   cvn::server::Request&) {
    // The two ends part here: the sender goes to the stream task, the producer into the response
    // that the server writes out.
    SseBody body = open_sse_body(4);
    const auto executor = co_await asio::this_coro::executor;
    // Spawned on its own instead of awaited, because the stream lasts as long as the client does
    // while the response must be returned first. The strand keeps its steps from running at the
    // same time on the two threads.
    asio::co_spawn(asio::make_strand(executor), loopback_stream(std::move(body.sender), outcome), asio::detached);
    co_return cvn::server::build_sse_response({{"x-request-id", "req-1"}}, std::move(body.producer));
}

TEST(SseBody, FramesAndKeepAlivesReachTheClientAndItsLeavingClosesTheChannel) {
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto finished = outcome->get_future();
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    // Port 0 lets the system pick a free port, which server.port() reports for the connection.
    auto bound = cvn::server::Server::bind(ctx.get_executor(), "127.0.0.1", 0,
                                           [outcome](cvn::server::Request& r) { return sse_handler(outcome, r); });
    ASSERT_TRUE(bound.has_value()) << bound.error();
    cvn::server::Server server = std::move(*bound);
    auto served = asio::co_spawn(asio::make_strand(ctx), server.run(), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&ctx] { ctx.run(); });

    const int fd = cvn::test_support::connect_to_loopback(server.port());
    ASSERT_GE(fd, 0);
    // A receive that gets nothing for 20 s returns an error, so a silent server fails the test
    // instead of hanging it.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = "GET /stream HTTP/1.1\r\nHost: test\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

    // Read until the idle stream has sent its first keep-alive after both frames.
    std::string received;
    char buf[4096];
    while (received.find(kKeepAlive) == std::string::npos) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        // Covers a closed connection, an error and the timeout; the checks after the loop then
        // report what did arrive.
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_NE(received.find("text/event-stream"), std::string::npos) << received;
    const auto first = received.find("data: 1\n\n");
    const auto second = received.find("data: 2\n\n");
    const auto keepalive = received.find(kKeepAlive);
    ASSERT_NE(first, std::string::npos) << received;
    ASSERT_NE(second, std::string::npos) << received;
    ASSERT_NE(keepalive, std::string::npos) << received;
    EXPECT_LT(first, second);
    EXPECT_LT(second, keepalive);

    // The next keep-alives find the connection gone; the pump learns it from the channel.
    ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(finished.get(), "client gone");

    // The order matters: the server is told to stop and its run is given time to finish while the
    // threads still work, then the guard and the context are released and the threads joined. A
    // thread still joinable at its destruction would end the program.
    server.stop();
    EXPECT_EQ(served.wait_for(20s), std::future_status::ready);
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
}

}  // namespace
