/*
 * Exercises a bounded list of reusable string buffers: give_back empties a buffer and may keep its
 * storage, and take hands that storage to a later string. The constructor's limits are the largest
 * capacity kept, then the number of buffers kept. Each test builds its own list, so no state
 * passes between them.
 */
#include "spare_buffers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using cvn::SpareBuffers;

std::string with_room(std::size_t capacity, std::string_view text = {}) {
    std::string s;
    s.reserve(capacity);
    s.append(text);
    return s;
}

// A buffer handed on must never carry the bytes of its last user: they would be sent again.
TEST(SpareBuffers, AKeptBufferComesBackEmptyWithItsRoom) {
    SpareBuffers spares(1024, 4);
    std::string used = with_room(600, "5\r\nccccc\r\n0\r\n\r\n");
    // 600 bytes is more than a string holds inline, so this pointer names heap storage and can
    // identify the same allocation after it has changed strings.
    const char* storage = used.data();
    spares.give_back(used);
    EXPECT_TRUE(used.empty());
    EXPECT_EQ(spares.size(), 1u);

    std::string next;
    spares.take(next, 100);
    EXPECT_TRUE(next.empty());
    EXPECT_EQ(next.data(), storage);
    EXPECT_EQ(spares.size(), 0u);
}

TEST(SpareBuffers, KeepsOnlyBuffersWithinItsLimits) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t already_kept;
        bool kept;
    };
    // Capacities 1024 and 1025 sit on either side of the limit. In the last row two fillers
    // already occupy both places, so the count stays at 2.
    const Case cases[] = {
        {"room within the limit", 1024, 0, true},
        {"room above the limit", 1025, 0, false},
        {"no room of its own", 0, 0, false},
        {"the list full", 512, 2, false},
    };
    for (const auto& c : cases) {
        SpareBuffers spares(1024, 2);
        for (std::size_t i = 0; i < c.already_kept; ++i) {
            std::string filler = with_room(256);
            spares.give_back(filler);
        }
        std::string buffer = with_room(c.capacity, "x");
        spares.give_back(buffer);
        EXPECT_TRUE(buffer.empty()) << c.name;
        EXPECT_EQ(spares.size(), c.already_kept + (c.kept ? 1 : 0)) << c.name;
        // A buffer not kept lets go of its room.
        if (!c.kept) {
            // An empty string may still report inline capacity, so the bound is a default string's
            // capacity and not zero.
            EXPECT_LE(buffer.capacity(), std::string().capacity()) << c.name;
        }
    }
}

TEST(SpareBuffers, TakesOnlyForAnEmptyBufferShortOfRoom) {
    SpareBuffers spares(1024, 4);
    std::string kept = with_room(800);
    spares.give_back(kept);

    std::string holding = with_room(64, "queued");
    spares.take(holding, 500);  // bytes already queued stay where they are
    EXPECT_EQ(holding, "queued");
    std::string roomy = with_room(700);
    spares.take(roomy, 500);  // room enough already
    EXPECT_EQ(spares.size(), 1u);

    std::string empty;
    spares.take(empty, 500);
    // The request was for 500, but the buffer arrives with the full room of the 800-byte one kept
    // above.
    EXPECT_GE(empty.capacity(), 800u);
    EXPECT_EQ(spares.size(), 0u);

    spares.give_back(empty);
    spares.release();
    EXPECT_EQ(spares.size(), 0u);
}

}  // namespace
