// Buffers given back for the next user to take: state that holds bytes or events only for a
// moment (a read, a batch of frames, an event's frames, a piece's events) keeps no room of its
// own in between, so a thousand streams between two events hold none. One owner thread uses a set.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "per_thread.hpp"

namespace cvn {

// `Buffer` is a string or a vector: max_capacity counts its elements.
template <typename Buffer>
class SpareRoom {
public:
    SpareRoom(std::size_t max_capacity, std::size_t max_count) noexcept
        : max_capacity_(max_capacity), max_count_(max_count) {}

    // Keeps `buffer`'s room (a buffer of at most max_capacity, while fewer than max_count are
    // kept) or frees it; what it held is dropped either way.
    void give_back(Buffer& buffer) noexcept {
        buffer.clear();
        if (buffer.capacity() <= Buffer().capacity()) return;  // no room of its own
        if (buffer.capacity() <= max_capacity_ && room_for_one()) {
            // Moved rather than swapped: a moved string or vector is left empty, without room.
            spares_.push_back(std::move(buffer));
            if (buffer.capacity() > Buffer().capacity()) Buffer().swap(buffer);
        } else {
            Buffer().swap(buffer);
        }
    }

    // An empty `buffer` with room for fewer than `size` elements takes a kept buffer's room.
    void take(Buffer& buffer, std::size_t size) noexcept {
        if (!buffer.empty() || buffer.capacity() >= size || spares_.empty()) return;
        buffer = std::move(spares_.back());
        spares_.pop_back();
    }

    // Frees every kept buffer (the gateway at idle).
    void release() noexcept { std::vector<Buffer>().swap(spares_); }

    [[nodiscard]] std::size_t size() const noexcept { return spares_.size(); }

private:
    // The list takes its whole room at once, so keeping a buffer never allocates.
    bool room_for_one() noexcept {
        if (spares_.size() >= max_count_) return false;
        if (spares_.capacity() < max_count_) {
            try {
                spares_.reserve(max_count_);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        return true;
    }

    std::vector<Buffer> spares_;
    std::size_t max_capacity_;
    std::size_t max_count_;
};

using SpareBuffers = SpareRoom<std::string>;

// The calling thread's list of one kind (`Room`, a SpareRoom whose default constructor sets its
// limits). A thread whose list is gone (late in its exit) keeps no spare: a buffer given back is
// freed, a taker takes none.
template <typename Room>
struct ThreadSpares {
    template <typename Buffer>
    static void give_back(Buffer& buffer) noexcept {
        if (Room* room = PerThread<Room>::get()) {
            room->give_back(buffer);
        } else {
            Buffer().swap(buffer);
        }
    }
    template <typename Buffer>
    static void take(Buffer& buffer, std::size_t size) noexcept {
        if (Room* room = PerThread<Room>::get()) room->take(buffer, size);
    }
    static void release() noexcept {
        if (Room* room = PerThread<Room>::peek()) room->release();
    }
};

}  // namespace cvn
