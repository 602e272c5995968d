// An allocator over a pair of functions that keep blocks per thread for one kind of short-lived
// state (coroutine frames, JSON members, bridge jobs): the block comes back from the thread's
// list rather than from malloc.
#pragma once

#include <cstddef>

namespace cvn::async {

template <typename T, void* (*Take)(std::size_t), void (*Give)(void*, std::size_t) noexcept>
struct BlockAllocator {
    using value_type = T;
    // Spelled out: the standard rebind only carries type parameters.
    template <typename U>
    struct rebind {
        using other = BlockAllocator<U, Take, Give>;
    };
    BlockAllocator() noexcept = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U, Take, Give>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(Take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { Give(p, n * sizeof(T)); }
    friend bool operator==(const BlockAllocator&, const BlockAllocator&) noexcept { return true; }
};

}  // namespace cvn::async
