// Owns the per-thread lists of freed coroutine frames.
#include "async/frame_allocator.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "per_thread.hpp"

namespace cvn::async::detail {

namespace {

// Classes 64 bytes apart up to 1 KiB, then 256 bytes apart up to 8 KiB; larger frames are rare
// and go to malloc.
constexpr std::size_t kSmallStep = 64;
constexpr std::size_t kSmallLimit = 1024;
constexpr std::size_t kLargeStep = 256;
constexpr std::size_t kLargeLimit = 8192;
constexpr std::size_t kClasses = kSmallLimit / kSmallStep + (kLargeLimit - kSmallLimit) / kLargeStep;
// A class keeps at most this many bytes of blocks, and never fewer than kMinKept blocks: enough
// for the frames a shard's concurrent requests free between two uses of a size.
constexpr std::size_t kKeptBytesPerClass = 32 * 1024;
constexpr std::size_t kMinKept = 8;
constexpr std::size_t kMaxKept = 64;

constexpr std::size_t class_of(std::size_t bytes) noexcept {
    if (bytes <= kSmallLimit) return bytes == 0 ? 0 : (bytes - 1) / kSmallStep;
    return kSmallLimit / kSmallStep + (bytes - kSmallLimit - 1) / kLargeStep;
}

constexpr std::size_t block_size(std::size_t cls) noexcept {
    constexpr std::size_t small_classes = kSmallLimit / kSmallStep;
    if (cls < small_classes) return (cls + 1) * kSmallStep;
    return kSmallLimit + (cls - small_classes + 1) * kLargeStep;
}

constexpr std::array<std::uint8_t, kClasses> kKeptLimit = [] {
    std::array<std::uint8_t, kClasses> limits{};
    for (std::size_t c = 0; c < kClasses; ++c) {
        const std::size_t by_bytes = kKeptBytesPerClass / block_size(c);
        limits[c] = static_cast<std::uint8_t>(by_bytes < kMinKept ? kMinKept : (by_bytes > kMaxKept ? kMaxKept : by_bytes));
    }
    return limits;
}();

static_assert(block_size(class_of(1)) == 64 && block_size(class_of(1024)) == 1024);
static_assert(block_size(class_of(1025)) == 1280 && block_size(class_of(kLargeLimit)) == kLargeLimit);
static_assert(class_of(kLargeLimit) == kClasses - 1);

// Trivially destructible, so a frame freed while the thread's destructors run (after the drain
// below ran) still finds it, closed.
struct FreeLists {
    std::array<void*, kClasses> heads{};
    std::array<std::uint8_t, kClasses> counts{};
    bool armed = false;   // the drain is registered for this thread
    bool closed = false;  // the thread is ending: blocks go straight back to malloc
};

constinit thread_local FreeLists t_lists;
// Where this thread's lists are, once looked up (the lists are too large for the spare static
// block; a pointer is not).
CVN_FAST_TLS constinit thread_local FreeLists* t_lists_at = nullptr;

// This thread's lists, looked up once per call: the compiler would otherwise read the thread's
// storage again after every call it makes.
FreeLists& here() noexcept {
    FreeLists* lists = t_lists_at;
    if (lists == nullptr) [[unlikely]] {
        lists = &t_lists;
        t_lists_at = lists;
    }
    asm("" : "+r"(lists));
    return *lists;
}

void release(FreeLists& lists) noexcept {
    for (std::size_t c = 0; c < kClasses; ++c) {
        void* block = lists.heads[c];
        while (block != nullptr) {
            void* next = *static_cast<void**>(block);
            std::free(block);
            block = next;
        }
        lists.heads[c] = nullptr;
        lists.counts[c] = 0;
    }
}

struct Drain {
    ~Drain() {
        t_lists.closed = true;
        release(t_lists);
    }
};
thread_local Drain t_drain;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers see each frame freed and made again.
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

}  // namespace

void* allocate_frame(std::size_t bytes) {
    if (kRecycle && bytes <= kLargeLimit) {
        FreeLists& lists = here();
        const std::size_t cls = class_of(bytes);
        if (void* block = lists.heads[cls]) {
            lists.heads[cls] = *static_cast<void**>(block);
            --lists.counts[cls];
            return block;
        }
        if (void* block = std::malloc(block_size(cls))) return block;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    throw std::bad_alloc();
}

void deallocate_frame(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (kRecycle && bytes <= kLargeLimit) {
        FreeLists& lists = here();
        const std::size_t cls = class_of(bytes);
        if (!lists.closed && lists.counts[cls] < kKeptLimit[cls]) {
            if (!lists.armed) {
                lists.armed = true;
                [[maybe_unused]] Drain& registered = t_drain;  // drains the lists when the thread ends
            }
            *static_cast<void**>(block) = lists.heads[cls];
            lists.heads[cls] = block;
            ++lists.counts[cls];
            return;
        }
    }
    std::free(block);
}

void release_frame_blocks() noexcept { release(t_lists); }

}  // namespace cvn::async::detail
