// A FIFO of provider events for the relay's per-event stages. std::deque allocates on
// construction and again on every move, and a relay state is built and moved a few times per
// attempt; this queue allocates only once something is queued, and lends its room on when emptied.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "events.hpp"
#include "spare_buffers.hpp"

namespace cvn::events {

class EventQueue {
public:
    using iterator = std::vector<ProviderEvent>::iterator;
    using const_iterator = std::vector<ProviderEvent>::const_iterator;

    EventQueue() noexcept = default;
    EventQueue(EventQueue&& other) noexcept
        : items_(std::move(other.items_)), head_(std::exchange(other.head_, 0)) {}
    EventQueue& operator=(EventQueue&& other) noexcept {
        items_ = std::move(other.items_);
        head_ = std::exchange(other.head_, 0);
        return *this;
    }

    [[nodiscard]] bool empty() const noexcept { return head_ == items_.size(); }
    [[nodiscard]] std::size_t size() const noexcept { return items_.size() - head_; }

    ProviderEvent& front() noexcept { return items_[head_]; }
    const ProviderEvent& front() const noexcept { return items_[head_]; }
    ProviderEvent& back() noexcept { return items_.back(); }
    const ProviderEvent& back() const noexcept { return items_.back(); }

    // By reference: an event moved in moves once, not through a parameter as well. A queue
    // without room takes lent room first, so an event through the stages allocates nothing.
    void push_back(ProviderEvent&& event) {
        take_room();
        items_.push_back(std::move(event));
    }
    void push_back(const ProviderEvent& event) {
        take_room();
        items_.push_back(event);
    }
    // Room for n more events in one step, where a batch of them is known to be coming. A queue
    // without room first takes room an earlier queue of this thread gave back.
    void reserve_more(std::size_t n) {
        take_room(n);
        items_.reserve(items_.size() + n);
    }
    // An emptied queue's room goes to the thread's spares for the next queue, so a stream
    // between two pieces holds none (a larger room is freed); a queue still holding events
    // keeps its room.
    void give_room_back() noexcept {
        if (!empty()) return;
        head_ = 0;
        ThreadSpares<SpareEvents>::give_back(items_);
    }
    // Frees this thread's spare room (the gateway at idle).
    static void release_spare_room() noexcept { ThreadSpares<SpareEvents>::release(); }
    // The list behind the queue, for a producer that appends a batch in place (and may take back
    // what it appended); the queued events before the batch stay as they are.
    std::vector<ProviderEvent>& items() noexcept { return items_; }
    template <typename... Args>
    ProviderEvent& emplace_back(Args&&... args) {
        take_room();
        return items_.emplace_back(std::forward<Args>(args)...);
    }
    void pop_front() {
        // The slot stays (moved from) until the queue runs empty, so a pop rarely shifts; a
        // queue that never quite drains drops its popped half now and then instead of growing.
        if (++head_ == items_.size()) {
            clear();
        } else if (head_ >= kCompactAfter && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() noexcept {
        items_.clear();
        head_ = 0;
    }

    iterator begin() noexcept { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    const_iterator end() const noexcept { return items_.end(); }

private:
    void take_room(std::size_t n = 1) noexcept {
        if (items_.capacity() == 0) ThreadSpares<SpareEvents>::take(items_, n);
    }

    static constexpr std::size_t kCompactAfter = 64;
#if defined(__SANITIZE_ADDRESS__)
    static constexpr std::size_t kSpareEvents = 0;  // each queue's own room: AddressSanitizer sees its reuse
#else
    static constexpr std::size_t kSpareEvents = 64;
#endif
    // A pass over a shard's streams drains each queue before the next fills, so a few suffice.
    struct SpareEvents : SpareRoom<std::vector<ProviderEvent>> {
        SpareEvents() noexcept : SpareRoom(kSpareEvents, 8) {}
    };
    std::vector<ProviderEvent> items_;
    std::size_t head_ = 0;
};

}  // namespace cvn::events
