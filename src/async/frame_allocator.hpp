// Coroutine frames of `asio::awaitable` from per-thread free lists by size.
//
// Asio recycles a thread's frames only up to 1,020 bytes and a few at a time, dropping one it
// holds whenever the next frame is larger; a request's route, waterfall and attempt frames are
// larger, so each went through glibc's large-chunk path and its arena lock once per request.
// Asio's frames allocate through `thread_info_base::allocate` with the frame tag; the two
// specializations below take that tag over. Every file of the module must see them before it
// makes a coroutine, so the build force-includes this header: a frame made under one allocator
// and freed under the other would corrupt the heap.
#pragma once

#include <cstddef>

#include <boost/asio/detail/thread_info_base.hpp>

#include "async/block_allocator.hpp"

namespace cvn::async::detail {

// A block of at least `bytes`, aligned for any object; throws std::bad_alloc.
void* allocate_frame(std::size_t bytes);
// `bytes` as given to allocate_frame for this block.
void deallocate_frame(void* block, std::size_t bytes) noexcept;
// Frees the blocks this thread keeps; for the idle-memory task.
void release_frame_blocks() noexcept;

// An allocator over the same lists, for state made and almost always freed on one shard (an
// upstream exchange, a primitive's waiter): the block comes back from the thread's list rather
// than from malloc.
template <typename T>
using FrameBlockAllocator = BlockAllocator<T, allocate_frame, deallocate_frame>;

}  // namespace cvn::async::detail

namespace boost::asio::detail {

template <>
inline void* thread_info_base::allocate(thread_info_base::awaitable_frame_tag, thread_info_base*, std::size_t size,
                                        std::size_t) {
    return cvn::async::detail::allocate_frame(size);
}

template <>
inline void thread_info_base::deallocate(thread_info_base::awaitable_frame_tag, thread_info_base*, void* pointer,
                                         std::size_t size) {
    cvn::async::detail::deallocate_frame(pointer, size);
}

}  // namespace boost::asio::detail
