// Replay window: the entry map, its bounds (count, bytes, age) and the reservation lifecycle.
#include "replay.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cvn::replay {

namespace detail {

// An entry starts in flight, with no response and size 0, and becomes completed once when its
// response is published. Eviction and expiry touch only completed entries.
struct ReplayEntry {
    SharedStoredResponse response;  // none while in flight
    std::size_t size = 0;
    // Recency stamp drawn from the window's counter; the lowest value is the least recently used.
    std::uint64_t sequence = 0;
    // Differs for each reservation, so a stale handle cannot complete or remove a newer entry
    // stored under the same key.
    std::uint64_t owner_token = 0;
    async::Watch<ReplayState>::Sender changes;
    Clock::time_point expiry{};  // meaningful once completed

    [[nodiscard]] bool completed() const noexcept { return response != nullptr; }
};

using EntryMap = std::unordered_map<records::ReplayKey, ReplayEntry, records::ReplayKeyHash>;

// Held through shared_ptr by the window and its reservations, so a reservation can still release
// its entry after the window is gone. The two const members are read without the mutex, which
// guards the rest.
struct WindowState {
    WindowState(ReplayLimits l, std::function<Clock::time_point()> n) : limits(l), now(std::move(n)) {}

    const ReplayLimits limits;
    const std::function<Clock::time_point()> now;

    mutable std::mutex mutex;
    EntryMap entries;
    // Equals the sum of the entries' sizes; it must change together with them, in take_out and on
    // publishing.
    std::size_t total_bytes = 0;
    std::uint64_t sequence = 0;
    std::uint64_t tokens = 0;
};

}  // namespace detail

namespace {

using detail::EntryMap;
using detail::ReplayEntry;
using detail::WindowState;

// Entries taken out under the lock are destroyed after it is released: a stored response can be
// large, and closing its watch wakes waiters.
using Graveyard = std::vector<ReplayEntry>;

// The caller holds the mutex. Erasing from an unordered_map invalidates only the erased iterator,
// which the loops that call this while holding other iterators rely on.
void take_out(WindowState& w, EntryMap::iterator it, Graveyard& graveyard) {
    w.total_bytes -= it->second.size;
    graveyard.push_back(std::move(it->second));
    w.entries.erase(it);
}

// Scans the whole map and returns nothing when every entry is in flight.
std::optional<EntryMap::iterator> find_oldest_replay_entry(EntryMap& entries) {
    std::optional<EntryMap::iterator> oldest;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (!it->second.completed()) continue;
        if (!oldest || it->second.sequence < (*oldest)->second.sequence) oldest = it;
    }
    return oldest;
}

// Least recently used completed entries go first; in-flight entries are never evicted.
void evict_replay_entries(WindowState& w, std::size_t max_entries, std::size_t max_bytes, Graveyard& graveyard) {
    if (w.entries.size() <= max_entries && w.total_bytes <= max_bytes) return;
    std::vector<EntryMap::iterator> completed;
    for (auto it = w.entries.begin(); it != w.entries.end(); ++it) {
        if (it->second.completed()) completed.push_back(it);
    }
    std::sort(completed.begin(), completed.end(),
              [](const auto& a, const auto& b) { return a->second.sequence < b->second.sequence; });
    // Stops as soon as both bounds hold. With a limit of 100 bytes and entries of 40, 50 and 30
    // from oldest to newest, the total of 120 drops to 80 after the first removal and the other
    // two stay. If only in-flight entries remain, the count may stay above its bound.
    for (auto it : completed) {
        if (w.entries.size() <= max_entries && w.total_bytes <= max_bytes) break;
        take_out(w, it, graveyard);
    }
}

void remove_in_flight(WindowState& w, const records::ReplayKey& key, std::uint64_t owner_token, Graveyard& graveyard) {
    auto it = w.entries.find(key);
    // A missing key, a foreign token or a completed entry changes nothing, so a second call for
    // the same reservation has no effect.
    if (it == w.entries.end() || it->second.owner_token != owner_token || it->second.completed()) return;
    // Must come before take_out, which moves the sender away. Waiters see the release and stop
    // waiting.
    it->second.changes.send(ReplayState{ReplayState::Kind::released, nullptr});
    take_out(w, it, graveyard);
}

void remove_locked_out(const std::shared_ptr<WindowState>& w, const records::ReplayKey& key, std::uint64_t token) {
    Graveyard graveyard;
    std::lock_guard lock(w->mutex);
    remove_in_flight(*w, key, token, graveyard);
    // The lock is released before the graveyard (declared first) is destroyed.
}

}  // namespace

// Reaches the shared state behind the handles.
struct WindowAccess {
    static const std::shared_ptr<WindowState>& state(const ReplayWindow& w) noexcept { return w.state_; }
    static ReplayReservation make(records::ReplayKey key, std::shared_ptr<WindowState> state, std::uint64_t token) {
        ReplayReservation r;
        r.key_ = std::move(key);
        r.state_ = std::move(state);
        r.token_ = token;
        r.done_ = false;
        return r;
    }
    // Spends the reservation; the state handle to act on, or null when it was already spent.
    static std::shared_ptr<WindowState> spend(ReplayReservation& r) noexcept {
        if (r.done_) return nullptr;
        // Only the state handle is taken; the key and token stay in the reservation, and callers
        // use them after spending it.
        r.done_ = true;
        return std::move(r.state_);
    }
};

std::size_t stored_response_size(const StoredResponse& response) noexcept {
    // Counts content type, body and header names and values. A content type of 10 bytes, a body of
    // 100 and one header of 4 plus 2 give 116.
    std::size_t size = response.content_type.size() + response.body.size();
    for (const auto& [name, value] : response.headers) size += name.size() + value.size();
    return size;
}

ReplayWindow::ReplayWindow(ReplayLimits limits, std::function<Clock::time_point()> now) {
    if (!now) now = [] { return Clock::now(); };
    state_ = std::make_shared<WindowState>(limits, std::move(now));
}

const ReplayLimits& ReplayWindow::limits() const noexcept { return state_->limits; }

std::size_t ReplayWindow::entry_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

std::size_t ReplayWindow::total_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->total_bytes;
}

ReplayReservation::ReplayReservation(ReplayReservation&& other) noexcept
    : key_(std::move(other.key_)), state_(std::move(other.state_)), token_(other.token_), done_(other.done_) {
    other.done_ = true;
}

ReplayReservation& ReplayReservation::operator=(ReplayReservation&& other) noexcept {
    if (this != &other) {
        // The old reservation moves into a local whose destructor releases its entry, so assigning
        // over a live handle does not leave that entry in flight.
        ReplayReservation old(std::move(*this));
        key_ = std::move(other.key_);
        state_ = std::move(other.state_);
        token_ = other.token_;
        done_ = other.done_;
        other.done_ = true;
    }
    return *this;
}

ReplayReservation::~ReplayReservation() {
    // Dropping an unspent reservation releases its entry, so waiters are not left pending when the
    // owner gives up or fails.
    if (auto state = WindowAccess::spend(*this)) remove_locked_out(state, key_, token_);
}

std::expected<ReplayLookup, PublicError> reserve_replay_entry(const ReplayWindow& window,
                                                              const records::ReplayKey& key) {
    const auto& state = WindowAccess::state(window);
    WindowState& w = *state;
    Graveyard graveyard;
    std::lock_guard lock(w.mutex);

    // The clock is called with the mutex held, so the supplied function must not call back into
    // this window.
    const Clock::time_point now = w.now();
    for (auto it = w.entries.begin(); it != w.entries.end();) {
        // Taken before take_out can erase the current entry and invalidate its iterator.
        auto next = std::next(it);
        // The boundary counts as expired: with a ttl of 60, an entry completed at 100 is removed
        // when the clock reads 160.
        if (it->second.completed() && it->second.expiry <= now) take_out(w, it, graveyard);
        it = next;
    }

    // A conflicting key need not equal the stored one, so a hash lookup would miss it and every
    // entry is compared.
    for (const auto& [stored, entry] : w.entries) {
        if (records::is_replay_conflict(stored, key)) return std::unexpected(build_idempotency_body_conflict_error());
    }

    if (auto hit = w.entries.find(key); hit != w.entries.end()) {
        // A hit makes the entry recent for eviction but does not extend its expiry.
        hit->second.sequence = ++w.sequence;
        if (hit->second.completed()) return ReplayLookup(hit->second.response);
        return ReplayLookup(ReplayWait{hit->second.changes.subscribe()});
    }

    // Makes a slot for the new entry. With a limit of 3, one entry in flight and two completed,
    // the older completed one goes. If all three are in flight nothing can go, and the caller gets
    // the window-full error.
    while (w.entries.size() >= w.limits.max_entries) {
        auto oldest = find_oldest_replay_entry(w.entries);
        if (!oldest) return std::unexpected(build_replay_window_full_error());
        take_out(w, *oldest, graveyard);
    }

    auto [changes, first_receiver] = async::Watch<ReplayState>::make(ReplayState{});
    ReplayEntry entry;
    entry.sequence = ++w.sequence;
    entry.owner_token = ++w.tokens;
    entry.changes = std::move(changes);
    const std::uint64_t token = entry.owner_token;
    w.entries.emplace(key, std::move(entry));
    evict_replay_entries(w, w.limits.max_entries, w.limits.max_bytes, graveyard);
    return ReplayLookup(WindowAccess::make(key, state, token));
}

boost::asio::awaitable<std::expected<SharedStoredResponse, PublicError>> await_replay_result(ReplayWait wait) {
    auto settled =
        co_await wait.receiver.wait_for([](const ReplayState& s) { return s.kind != ReplayState::Kind::pending; });
    // A release, or a wait that ends without a state, falls through to the unavailable error.
    if (settled && settled->kind == ReplayState::Kind::completed && settled->response) {
        co_return std::move(settled->response);
    }
    co_return std::unexpected(build_replay_unavailable_error());
}

std::expected<void, PublicError> publish_replay_result(ReplayReservation reservation, StoredResponse response) {
    const records::ReplayKey key = reservation.key();
    const std::uint64_t token = reservation.owner_token();
    auto state = WindowAccess::spend(reservation);
    if (!state) return std::unexpected(build_keyed_operation_conflict_error());
    WindowState& w = *state;

    const std::size_t size = stored_response_size(response);
    // A response of exactly the limit is accepted. A larger one could not fit even in an empty
    // window, so the entry is released and its waiters are told. This happens before the lock
    // below because remove_locked_out takes the same non-recursive mutex.
    if (size > w.limits.max_bytes) {
        remove_locked_out(state, key, token);
        return std::unexpected(build_replay_result_too_large_error());
    }

    auto shared = std::make_shared<const StoredResponse>(std::move(response));
    Graveyard graveyard;
    std::lock_guard lock(w.mutex);
    auto it = w.entries.find(key);
    // The entry may have been removed through remove_replay_entry, and the key reserved again,
    // since this reservation was made. The token check leaves the newer owner's entry alone.
    if (it == w.entries.end() || it->second.owner_token != token || it->second.completed()) {
        return std::unexpected(build_keyed_operation_conflict_error());
    }
    ReplayEntry& entry = it->second;
    entry.response = shared;
    entry.size = size;
    entry.expiry = w.now() + w.limits.ttl;
    // Sent under the lock: a reservation that follows always finds the entry completed.
    entry.changes.send(ReplayState{ReplayState::Kind::completed, std::move(shared)});
    w.total_bytes += size;
    // Stamped as newest before eviction, so older completed entries are removed first to make room
    // for this response.
    entry.sequence = ++w.sequence;
    evict_replay_entries(w, w.limits.max_entries, w.limits.max_bytes, graveyard);
    return {};
}

void release_replay_reservation(ReplayReservation reservation) {
    // The reference stays valid because spending leaves the key in place and the reservation lives
    // until the function returns.
    const records::ReplayKey& key = reservation.key();
    const std::uint64_t token = reservation.owner_token();
    if (auto state = WindowAccess::spend(reservation)) remove_locked_out(state, key, token);
}

// Works from the token without the reservation itself. If the owner publishes afterwards, it gets
// the conflict error.
void remove_replay_entry(const ReplayWindow& window, const records::ReplayKey& key, std::uint64_t owner_token) {
    remove_locked_out(WindowAccess::state(window), key, owner_token);
}

}  // namespace cvn::replay
