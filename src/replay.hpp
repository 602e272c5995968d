// The idempotent replay window: a bounded in-process map from a keyed operation (ReplayKey) to
// its in-flight or finished response. The first request with a key reserves it and runs; a
// twin arriving meanwhile waits for its result; a twin arriving later gets the stored response;
// the same operation with another body is refused.
//
// Owns: every entry, the stored responses (shared with the requests that replay them), the
// byte total and the counters, behind one mutex that is never held across a wait.
//
// Ending a reservation: `publish_replay_result` and `release_replay_reservation` consume it;
// a reservation destroyed without either removes its in-flight entry at once, so a waiting twin
// is told that no replayable result will come and the next twin reserves afresh. Giving up the
// replay entry never touches the request's own answer: a caller publishes (or releases) and
// then answers its client whatever the outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/watch.hpp"
#include "records/replay_key.hpp"
#include "respond.hpp"
#include "server/gateway_headers.hpp"

namespace cvn::replay {

using Clock = std::chrono::steady_clock;

// A finished answer kept for replay. Streamed answers are stored with status 200 and the
// text/event-stream content type.
struct StoredResponse {
    std::uint16_t status = 200;
    std::string content_type;
    server::HeaderPairs headers;
    std::string body;
};
using SharedStoredResponse = std::shared_ptr<const StoredResponse>;

// What the window charges for a stored response: the content type, every header name and
// value, and the body.
[[nodiscard]] std::size_t stored_response_size(const StoredResponse& response) noexcept;

struct ReplayLimits {
    std::size_t max_entries = 4096;
    std::size_t max_bytes = 64 * 1024 * 1024;
    Clock::duration ttl = std::chrono::hours(24);
};

// What waiters on an in-flight entry are told.
struct ReplayState {
    enum class Kind : std::uint8_t { pending, completed, released };
    Kind kind = Kind::pending;
    SharedStoredResponse response;  // set when completed
};

namespace detail {
struct WindowState;
}

// A handle to one window; copies share it. The server creates one and hands it to the routes.
class ReplayWindow {
public:
    // `now` is the monotonic clock the expiry reads (tests pass their own).
    explicit ReplayWindow(ReplayLimits limits = {}, std::function<Clock::time_point()> now = {});

    [[nodiscard]] const ReplayLimits& limits() const noexcept;
    // Snapshots, for metrics and tests.
    [[nodiscard]] std::size_t entry_count() const;
    [[nodiscard]] std::size_t total_bytes() const;

private:
    friend struct WindowAccess;
    std::shared_ptr<detail::WindowState> state_;
};

// Held by the request that created an in-flight entry. Move-only; see the header comment for
// how it ends.
class ReplayReservation {
public:
    ReplayReservation() noexcept = default;
    ReplayReservation(ReplayReservation&& other) noexcept;
    ReplayReservation& operator=(ReplayReservation&& other) noexcept;
    ReplayReservation(const ReplayReservation&) = delete;
    ReplayReservation& operator=(const ReplayReservation&) = delete;
    ~ReplayReservation();

    [[nodiscard]] const records::ReplayKey& key() const noexcept { return key_; }
    [[nodiscard]] std::uint64_t owner_token() const noexcept { return token_; }
    // False once published, released or moved from.
    [[nodiscard]] bool active() const noexcept { return state_ != nullptr && !done_; }

private:
    friend struct WindowAccess;
    records::ReplayKey key_;
    std::shared_ptr<detail::WindowState> state_;
    std::uint64_t token_ = 0;
    bool done_ = true;
};

// A twin in flight: wait for it with await_replay_result.
struct ReplayWait {
    async::Watch<ReplayState>::Receiver receiver;
};

// Reserved (run the request), a finished twin to answer again, or a twin to wait for.
using ReplayLookup = std::variant<ReplayReservation, SharedStoredResponse, ReplayWait>;

// Errors: 409 "idempotency_conflict" (same operation, other body), 429 "gateway_overloaded"
// (every slot in flight). Never waits.
[[nodiscard]] std::expected<ReplayLookup, PublicError> reserve_replay_entry(const ReplayWindow& window,
                                                                            const records::ReplayKey& key);

// The twin's stored response, or 409 "idempotency_replay_unavailable" when it ended without one
// (also when the waiting task is cancelled).
[[nodiscard]] boost::asio::awaitable<std::expected<SharedStoredResponse, PublicError>> await_replay_result(
    ReplayWait wait);

// Stores the finished response and wakes the waiters. Errors: 500 "idempotency_replay_unavailable"
// when it is larger than the window (the entry is removed so a retry runs afresh); 409
// "idempotency_conflict" when the entry no longer belongs to this reservation. The reservation
// is spent in every case.
std::expected<void, PublicError> publish_replay_result(ReplayReservation reservation, StoredResponse response);

// Gives the entry up (waiters get the unavailable answer); the reservation is spent.
void release_replay_reservation(ReplayReservation reservation);

// Removes the in-flight entry of `key` when it carries `owner_token`; a finished entry or
// another reservation's entry is left alone.
void remove_replay_entry(const ReplayWindow& window, const records::ReplayKey& key, std::uint64_t owner_token);

}  // namespace cvn::replay
