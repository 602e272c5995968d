/*
 * Exercises a window that answers a repeated keyed request with the response of the first one.
 * Looking up a key gives a fresh reservation, a wait on the request still in flight, the stored
 * response, or an error. Publishing through the reservation, or letting go of it, then settles
 * what waiters and later callers get. The lookup helpers each expect one of these outcomes and
 * check it by a real lookup, which can itself evict or refresh entries. Tests pass in small limits
 * or their own clock where a bound or an age must be hit exactly.
 */
#include "replay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cvn::PublicError;
using cvn::records::ReplayKey;
using namespace cvn::replay;

// The first four parts are fixed, so keys differ only in operation, body and revision. Another
// body under the same operation is a conflict, while another revision with the same body is a
// separate entry.
ReplayKey key_of(std::string operation, std::string body = "body-a", std::optional<std::string> revision = {}) {
    return ReplayKey{"org",           "identity",         "alias-rev", "chat", std::move(operation),
                     std::move(body), std::move(revision)};
}

StoredResponse response_of(std::string body, std::string content_type = "application/json") {
    return StoredResponse{200, std::move(content_type), {{"x-request-id", "req-1"}}, std::move(body)};
}

// A stored response whose charged size is exactly `size` (no headers, empty content type).
StoredResponse response_of_size(std::size_t size) { return StoredResponse{200, "", {}, std::string(size, 'x')}; }

// The caller has to keep the returned handle alive for as long as the key should stay in flight.
// Any other outcome is recorded with ADD_FAILURE, because the ASSERT macros cannot stand in a
// function that returns a value.
ReplayReservation reserve_new(const ReplayWindow& window, const ReplayKey& key) {
    auto lookup = reserve_replay_entry(window, key);
    if (!lookup) {
        ADD_FAILURE() << "reserve failed: " << lookup.error().code;
        return {};
    }
    auto* reservation = std::get_if<ReplayReservation>(&*lookup);
    if (reservation == nullptr) {
        ADD_FAILURE() << "expected a fresh reservation, got index " << lookup->index();
        return {};
    }
    // The handle still sits inside the local lookup. Moving it out leaves that one inactive, so
    // its destruction on return does not end the entry just reserved.
    return std::move(*reservation);
}

// An error counts as false. A reservation won here is dropped with the local lookup on return, so
// the key is free again afterwards, though anything evicted or expired by the lookup stays gone.
bool reserves_anew(const ReplayWindow& window, const ReplayKey& key) {
    auto lookup = reserve_replay_entry(window, key);
    return lookup && std::holds_alternative<ReplayReservation>(*lookup);
}

// Null stands for an error, a wait or a fresh reservation alike. A hit also makes the entry the
// most recently used one, which the eviction tests rely on to choose the victim.
SharedStoredResponse replayed(const ReplayWindow& window, const ReplayKey& key) {
    auto lookup = reserve_replay_entry(window, key);
    if (!lookup || !std::holds_alternative<SharedStoredResponse>(*lookup)) return nullptr;
    return std::get<SharedStoredResponse>(*lookup);
}

PublicError error_of(const std::expected<ReplayLookup, PublicError>& lookup) {
    if (lookup) {
        ADD_FAILURE() << "expected an error, got index " << lookup->index();
        return {};
    }
    return lookup.error();
}

// The original must still be in flight; on a free key the lookup would reserve it instead.
ReplayWait wait_on(const ReplayWindow& window, const ReplayKey& key) {
    auto lookup = reserve_replay_entry(window, key);
    if (!lookup || !std::holds_alternative<ReplayWait>(*lookup)) {
        ADD_FAILURE() << "expected to wait for a twin";
        return {};
    }
    return std::get<ReplayWait>(std::move(*lookup));
}

// Waits for a twin on a single-threaded runtime; `finish` ends the original once the waiter is
// parked, so the wait really suspends.
std::expected<SharedStoredResponse, PublicError> await_with(ReplayWait wait, const std::function<void()>& finish) {
    asio::io_context ctx;
    std::optional<std::expected<SharedStoredResponse, PublicError>> result;
    asio::co_spawn(ctx, await_replay_result(std::move(wait)), [&](std::exception_ptr e, auto value) {
        if (e) std::rethrow_exception(e);
        result.emplace(std::move(value));
    });
    // Runs what is ready without blocking, which brings the coroutine up to its wait. The spawned
    // coroutine counts as outstanding work, so the context does not stop here and run can carry on
    // without a restart.
    ctx.poll();
    EXPECT_FALSE(result.has_value()) << "the twin answered before the original finished";
    finish();
    ctx.run();
    if (!result) return std::unexpected(PublicError{});
    return std::move(*result);
}

void expect_replay_unavailable(const std::expected<SharedStoredResponse, PublicError>& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status_code, 409);
    EXPECT_EQ(result.error().code, "idempotency_replay_unavailable");
    EXPECT_EQ(result.error().message, "The original keyed request ended before publishing a replayable result.");
    EXPECT_EQ(result.error().param, "Idempotency-Key");
}

// --- replay and waiting ----------------------------------------------------------------------

TEST(ReplayWindow, FinishedTwinIsReplayedFromTheSharedResponse) {
    ReplayWindow window;
    const ReplayKey key = key_of("op");
    ASSERT_TRUE(publish_replay_result(reserve_new(window, key), response_of("{\"ok\":true}")));

    SharedStoredResponse first = replayed(window, key);
    SharedStoredResponse second = replayed(window, key);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);  // shared, not copied
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->content_type, "application/json");
    EXPECT_EQ(first->body, "{\"ok\":true}");
    ASSERT_EQ(first->headers.size(), 1u);
    EXPECT_EQ(first->headers[0].second, "req-1");
    EXPECT_EQ(window.total_bytes(), stored_response_size(*first));
}

TEST(ReplayWindow, TwinInFlightReceivesTheOriginalsResponse) {
    ReplayWindow window;
    const ReplayKey key = key_of("op");
    ReplayReservation original = reserve_new(window, key);
    ReplayWait twin = wait_on(window, key);

    auto result = await_with(std::move(twin),
                             [&] { ASSERT_TRUE(publish_replay_result(std::move(original), response_of("done"))); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)->body, "done");
    EXPECT_EQ(*result, replayed(window, key));
}

// A reservation can end by explicit release, by destruction of the handle that holds it, or by
// move assignment over it. Each must wake the twin with an error and remove the entry, so a retry
// is not blocked by a request that gave no result.
TEST(ReplayWindow, OriginalEndingWithoutResultTellsItsTwinsAndFreesTheKey) {
    const std::vector<std::pair<const char*, std::function<void(ReplayReservation&)>>> endings = {
        {"released", [](ReplayReservation& r) { release_replay_reservation(std::move(r)); }},
        {"dropped", [](ReplayReservation& r) { ReplayReservation gone(std::move(r)); }},
        {"overwritten", [](ReplayReservation& r) { r = ReplayReservation(); }},
    };
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        ReplayWindow window;
        const ReplayKey key = key_of("op");
        ReplayReservation original = reserve_new(window, key);
        ReplayWait twin = wait_on(window, key);
        expect_replay_unavailable(await_with(std::move(twin), [&] { end(original); }));
        EXPECT_FALSE(original.active());
        EXPECT_EQ(window.entry_count(), 0u);
        EXPECT_TRUE(reserves_anew(window, key));
    }
}

// Here original passes its claim to moved, and publishing spends moved. Destroying a handle may
// remove an entry only while the handle is active, otherwise the finished response would vanish as
// soon as the publisher's handle went out of scope.
TEST(ReplayWindow, SpentOrMovedReservationDoesNotRemoveAFinishedEntry) {
    ReplayWindow window;
    const ReplayKey key = key_of("op");
    ReplayReservation original = reserve_new(window, key);
    ReplayReservation moved(std::move(original));
    EXPECT_FALSE(original.active());
    EXPECT_TRUE(moved.active());
    ASSERT_TRUE(publish_replay_result(std::move(moved), response_of("kept")));
    // Neither the moved-from handle nor the spent one removes anything on destruction.
    {
        ReplayReservation gone(std::move(original));
    }
    ASSERT_NE(replayed(window, key), nullptr);
}

// Twins arriving from every runtime thread while the original runs: each one is answered with
// the original's one stored response.
asio::awaitable<void> twin(ReplayWindow window, ReplayKey key, std::atomic<int>& arrived, std::mutex& m,
                           std::vector<SharedStoredResponse>& answers) {
    // The window is taken by value yet finds the entry reserved by the test, so copies share one
    // set of entries. The by-value key lives in the coroutine frame and stays valid across the
    // suspension.
    auto lookup = reserve_replay_entry(window, key);
    // Counted after the lookup and before the wait. A twin that looked up only after publication
    // would get the stored response at once and fail the next check.
    ++arrived;
    EXPECT_TRUE(lookup && std::holds_alternative<ReplayWait>(*lookup));
    // An EXPECT followed by co_return, because the ASSERT macros use return, which a coroutine
    // does not allow.
    if (!lookup || !std::holds_alternative<ReplayWait>(*lookup)) co_return;
    auto result = co_await await_replay_result(std::get<ReplayWait>(std::move(*lookup)));
    EXPECT_TRUE(result.has_value());
    if (!result) co_return;
    // Taken after the co_await, so the mutex is not held across a suspension; the twins resume on
    // several threads and share the vector.
    std::lock_guard lock(m);
    answers.push_back(*result);
}

TEST(ReplayWindow, ParallelTwinsAllReceiveTheOneStoredResponse) {
    constexpr int kTwins = 64;
    asio::io_context ctx(4);
    ReplayWindow window;
    const ReplayKey key = key_of("op");
    ReplayReservation original = reserve_new(window, key);
    std::atomic<int> arrived{0};
    std::mutex m;
    std::vector<SharedStoredResponse> answers;
    std::vector<std::future<void>> twins;
    for (int i = 0; i < kTwins; ++i) {
        twins.push_back(asio::co_spawn(ctx, twin(window, key, arrived, m, answers), asio::use_future));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&ctx] { ctx.run(); });
    while (arrived.load() < kTwins) std::this_thread::yield();
    // The counter shows only that each lookup is done. Some twins may not have suspended yet, and
    // a result published before their wait begins must still reach them.
    ASSERT_TRUE(publish_replay_result(std::move(original), response_of("once")));
    for (auto& t : twins) {
        ASSERT_EQ(t.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        t.get();
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kTwins));
    for (const auto& a : answers) EXPECT_EQ(a, answers.front());
    EXPECT_EQ(answers.front()->body, "once");
}

// --- conflicts -------------------------------------------------------------------------------

TEST(ReplayWindow, SameOperationWithAnotherBodyConflictsInFlightAndCompleted) {
    for (const bool completed : {false, true}) {
        SCOPED_TRACE(completed ? "completed" : "in flight");
        ReplayWindow window;
        ReplayReservation original = reserve_new(window, key_of("op", "body-a"));
        if (completed) {
            ASSERT_TRUE(publish_replay_result(std::move(original), response_of("x")));
        }

        // The guardrail revision plays no part in the conflict test.
        for (const auto& revision : {std::optional<std::string>{}, std::optional<std::string>{"g2"}}) {
            const PublicError error = error_of(reserve_replay_entry(window, key_of("op", "body-b", revision)));
            EXPECT_EQ(error.status_code, 409);
            EXPECT_EQ(error.code, "idempotency_conflict");
            EXPECT_EQ(error.message, "The caller operation was reused with a different request body.");
            EXPECT_EQ(error.param, "Idempotency-Key");
        }
        // Another operation is no conflict.
        EXPECT_TRUE(reserves_anew(window, key_of("other-op", "body-b")));
    }
}

TEST(ReplayWindow, KeysDifferingOnlyInGuardrailRevisionAreSeparateEntries) {
    ReplayWindow window;
    ReplayReservation plain = reserve_new(window, key_of("op", "body", std::nullopt));
    ReplayReservation revised = reserve_new(window, key_of("op", "body", "g1"));
    ReplayReservation other = reserve_new(window, key_of("op", "body", "g2"));
    EXPECT_TRUE(plain.active() && revised.active() && other.active());
    EXPECT_EQ(window.entry_count(), 3u);
}

// An entry belongs to one owner token. Removing it by that token leaves the handle without an
// entry, in two variants: for op nothing is there when first publishes, and for op2 the entry
// already belongs to successor. Both must fail alike, and the late response must not land in the
// successor's entry.
TEST(ReplayWindow, PublishingForALostEntryIsAKeyedOperationConflict) {
    ReplayWindow window;
    const ReplayKey key = key_of("op");
    ReplayReservation first = reserve_new(window, key);
    remove_replay_entry(window, key, first.owner_token() + 1);  // another token: left alone
    EXPECT_EQ(window.entry_count(), 1u);
    remove_replay_entry(window, key, first.owner_token());
    EXPECT_EQ(window.entry_count(), 0u);

    // Lost outright, then taken over by a later reservation of the same key.
    auto lost = publish_replay_result(std::move(first), response_of("late"));
    ReplayReservation second = reserve_new(window, key);
    ReplayReservation stale = reserve_new(window, key_of("op2"));
    remove_replay_entry(window, key_of("op2"), stale.owner_token());
    ReplayReservation successor = reserve_new(window, key_of("op2"));
    auto taken_over = publish_replay_result(std::move(stale), response_of("late"));

    for (const auto* result : {&lost, &taken_over}) {
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().status_code, 409);
        EXPECT_EQ(result->error().code, "idempotency_conflict");
        EXPECT_EQ(result->error().message, "The keyed operation no longer belongs to this request.");
        EXPECT_EQ(result->error().param, "Idempotency-Key");
    }
    // The successors are untouched and still publish.
    EXPECT_TRUE(publish_replay_result(std::move(second), response_of("a")));
    EXPECT_TRUE(publish_replay_result(std::move(successor), response_of("b")));
}

// --- bounds ----------------------------------------------------------------------------------

TEST(ReplayWindow, FullOfInFlightEntriesRefusesButEvictsACompletedOne) {
    ReplayWindow window;  // the server's limits
    const std::size_t max = window.limits().max_entries;
    ASSERT_EQ(max, 4096u);
    std::vector<ReplayReservation> held;
    held.reserve(max);
    for (std::size_t i = 0; i < max; ++i) held.push_back(reserve_new(window, key_of("op" + std::to_string(i))));

    const PublicError full = error_of(reserve_replay_entry(window, key_of("one-more")));
    EXPECT_EQ(full.status_code, 429);
    EXPECT_EQ(full.code, "gateway_overloaded");
    EXPECT_EQ(full.message, "The bounded in-process replay window is full.");

    // This leaves a single completed entry, the only one that can give way. The newcomer takes its
    // slot, so the count stays at 4096 rather than reaching 4097.
    ASSERT_TRUE(publish_replay_result(std::move(held[17]), response_of("old")));
    ReplayReservation newcomer = reserve_new(window, key_of("one-more"));
    EXPECT_TRUE(newcomer.active());
    EXPECT_EQ(window.entry_count(), max);
}

TEST(ReplayWindow, ResultLargerThanTheWindowIsRefusedAndTheKeyFreed) {
    ReplayWindow window;  // the server's 64 MiB
    ASSERT_EQ(window.limits().max_bytes, 67'108'864u);
    const ReplayKey fits = key_of("fits");
    // The bound is inclusive: a response of exactly 67,108,864 bytes fits an empty window, one
    // byte more is refused.
    ASSERT_TRUE(publish_replay_result(reserve_new(window, fits), response_of_size(67'108'864)));
    EXPECT_EQ(window.total_bytes(), 67'108'864u);

    const ReplayKey too_big = key_of("too-big");
    auto refused = publish_replay_result(reserve_new(window, too_big), response_of_size(67'108'865));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status_code, 500);
    EXPECT_EQ(refused.error().code, "idempotency_replay_unavailable");
    EXPECT_EQ(refused.error().message, "The completed response exceeds the bounded replay cache.");
    EXPECT_TRUE(reserves_anew(window, too_big));  // a retry runs afresh
    EXPECT_NE(replayed(window, fits), nullptr);   // the earlier result is untouched
}

// Each result is 40 bytes against a bound of 100. Storing a and b gives 80; c would bring 120, so
// one result has to go and the total is 80 again. The replay of a leaves b as the oldest.
TEST(ReplayWindow, ByteBoundEvictsTheLeastRecentlyUsedResult) {
    ReplayWindow window(ReplayLimits{16, 100, 24h});
    ASSERT_TRUE(publish_replay_result(reserve_new(window, key_of("a")), response_of_size(40)));
    ASSERT_TRUE(publish_replay_result(reserve_new(window, key_of("b")), response_of_size(40)));
    ASSERT_NE(replayed(window, key_of("a")), nullptr);  // "a" is now the most recently used

    ASSERT_TRUE(publish_replay_result(reserve_new(window, key_of("c")), response_of_size(40)));
    EXPECT_EQ(window.total_bytes(), 80u);
    EXPECT_NE(replayed(window, key_of("a")), nullptr);
    EXPECT_NE(replayed(window, key_of("c")), nullptr);
    EXPECT_TRUE(reserves_anew(window, key_of("b")));
}

// Here the count of 2 binds, and room is made when a key is reserved, not when its result is
// published. Replaying a makes b the victim for c; then a is the only completed entry left and
// goes for d.
TEST(ReplayWindow, EntryCountBoundEvictsTheLeastRecentlyUsedResult) {
    ReplayWindow window(ReplayLimits{2, 1000, 24h});
    ASSERT_TRUE(publish_replay_result(reserve_new(window, key_of("a")), response_of("1")));
    ASSERT_TRUE(publish_replay_result(reserve_new(window, key_of("b")), response_of("2")));
    ASSERT_NE(replayed(window, key_of("a")), nullptr);
    ReplayReservation c = reserve_new(window, key_of("c"));  // evicts "b", the older result
    EXPECT_NE(replayed(window, key_of("a")), nullptr);
    EXPECT_EQ(window.entry_count(), 2u);
    // Two in flight: nothing completed is left to give way.
    ReplayReservation d = reserve_new(window, key_of("d"));  // evicts "a"
    EXPECT_EQ(error_of(reserve_replay_entry(window, key_of("e"))).code, "gateway_overloaded");
}

// The window reads time through a lambda that refers to now, so changing now moves its clock.
// Publication is at 5 minutes, so at 24 h 5 min less 1 ns the result is still replayed, and at 24
// h 5 min it is gone: an age equal to the limit counts as expired.
TEST(ReplayWindow, ResultExpiresAtItsExactTimeToLive) {
    Clock::time_point now{};
    ReplayWindow window(ReplayLimits{}, [&] { return now; });
    const ReplayKey key = key_of("op");
    ReplayReservation original = reserve_new(window, key);
    now += 5min;  // time in flight does not count: the age starts at publication
    ASSERT_TRUE(publish_replay_result(std::move(original), response_of("x")));

    now += 24h - 1ns;
    EXPECT_NE(replayed(window, key), nullptr);  // a replay does not extend the life
    now += 1ns;
    EXPECT_TRUE(reserves_anew(window, key));
    EXPECT_EQ(window.total_bytes(), 0u);
}

// 48 hours is twice the life of a result under the default limits, yet the lookup still finds the
// original in flight. Expiring it would let a second run start beside the first.
TEST(ReplayWindow, InFlightEntriesNeverExpire) {
    Clock::time_point now{};
    ReplayWindow window(ReplayLimits{}, [&] { return now; });
    const ReplayKey key = key_of("op");
    ReplayReservation original = reserve_new(window, key);
    now += 48h;
    ReplayWait twin = wait_on(window, key);
    auto result = await_with(std::move(twin), [&] {
        ASSERT_TRUE(publish_replay_result(std::move(original), response_of("late but fine")));
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)->body, "late but fine");
}

}  // namespace
