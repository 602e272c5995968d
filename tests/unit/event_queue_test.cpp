// The event queue's room handed from one queue to the next on a thread.
#include "events/event_queue.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvn::events {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRoomKept = false;  // each queue has its own room there, so reuse stays visible
#else
constexpr bool kRoomKept = true;
#endif

TEST(EventQueue, OnlyAnEmptyQueuesRoomGoesToTheNextQueue) {
    EventQueue::release_spare_room();
    struct Case {
        const char* name;
        std::size_t reserved;  // the first queue's room
        std::size_t left;      // events still queued when it gives its room back
        bool keeps_room;       // the first queue still has room afterwards
        bool reused;           // the next queue starts in that room
    };
    const Case cases[] = {
        {"an emptied queue", 20, 0, false, true},
        {"a queue that still holds events", 20, 1, true, false},
        {"a room larger than is kept is freed", 4096, 0, false, false},
    };
    for (const Case& c : cases) {
        EventQueue::release_spare_room();
        EventQueue first;
        first.reserve_more(c.reserved);
        for (std::size_t i = 0; i < c.left + 2; ++i) first.emplace_back(TextDelta{std::to_string(i)});
        first.pop_front();
        first.pop_front();
        const std::size_t room = first.items().capacity();
        first.give_room_back();
        // Whatever it gave, the first queue keeps its events.
        ASSERT_EQ(first.size(), c.left) << c.name;
        if (c.left > 0) {
            EXPECT_EQ(first.front(), ProviderEvent(TextDelta{"2"})) << c.name;
        }
        EXPECT_EQ(first.items().capacity() > 0, c.keeps_room) << c.name;

        EventQueue next;
        next.reserve_more(1);
        const bool reused = next.items().capacity() == room && first.items().capacity() == 0;
        EXPECT_EQ(reused, c.reused && kRoomKept) << c.name;
        EXPECT_TRUE(next.empty()) << c.name;
        next.emplace_back(TextDelta{"n"});
        EXPECT_EQ(next.front(), ProviderEvent(TextDelta{"n"})) << c.name;
    }
    EventQueue::release_spare_room();
}

// The stages append one event at a time (stop sequences, tool calls): an append into a queue
// without room takes lent room too, rather than allocating once per event.
TEST(EventQueue, AnAppendIntoAQueueWithoutRoomTakesLentRoom) {
    EventQueue::release_spare_room();
    for (const bool by_copy : {false, true}) {
        EventQueue first;
        first.reserve_more(8);
        first.emplace_back(TextDelta{"a"});
        first.pop_front();
        const std::size_t room = first.items().capacity();
        first.give_room_back();

        EventQueue next;
        const ProviderEvent event(TextDelta{"b"});
        if (by_copy) {
            next.push_back(event);
        } else {
            next.emplace_back(TextDelta{"b"});
        }
        EXPECT_EQ(next.items().capacity() == room, kRoomKept) << by_copy;
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next.front(), event);
    }
    EventQueue::release_spare_room();
}

}  // namespace
}  // namespace cvn::events
