/*
 * Tests a batched collector against an in-memory sink whose first answer can be scripted. Records
 * go in through begin and settle, the sink's make turns each update into an object, and offer
 * answers with one flag per update in the batch. The tests then drain the collector and compare
 * its counts, covering retry after a bad answer, release while a sink keeps refusing, and
 * rejection of spill settings at opening.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/collector.hpp"

namespace cvn::capture {
namespace {

records::Configuration configuration() {
    records::Configuration c;
    c.delivery = {16, 64 << 20, 1 << 16};
    // The byte limit below equals 16 requests of the 65,536-byte maximum: 16 * 65,536 = 1 << 20.
    // The tests hold at most two small records, so they stay far under both limits.
    c.maximum_pending_records = 16;
    c.maximum_pending_bytes = 1 << 20;
    c.maximum_request_bytes = 1 << 16;
    c.maximum_response_bytes = 1 << 16;
    c.ttl_seconds = 60;
    c.settlement_required = true;
    c.asynchronous_delivery = true;
    return c;
}

// The id is pasted into the JSON unescaped, so it must not contain quotes, backslashes or control
// characters.
std::string request(std::string_view id) {
    return R"({"request_id":")" + std::string(id) +
           R"(","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},)"
           R"("protocol":"chat_completions","context":{"schema_version":1,"request":{}}})";
}

// How the fake sink answers its first call; later calls accept everything.
enum class First : std::uint8_t { accept, refuse, raise, no_answer, short_answer };

// Set first and make_fails before opening the collector: make and offer read them later, and make
// does so without taking the mutex.
struct FakeSink {
    std::mutex mutex;
    std::vector<std::size_t> calls;
    First first = First::accept;
    bool make_fails = false;

    // Both callbacks capture this, so the fake must outlive the collector that holds them; the
    // tests declare it first so that it is destroyed last.
    CollectorCore::BatchSink sink() {
        CollectorCore::BatchSink s;
        s.make = [this](SinkUpdate& u) {
            if (make_fails) return false;
            u.object = std::make_shared<std::string>(u.text);
            return true;
        };
        s.offer = [this](std::span<SinkUpdate* const> updates) -> std::optional<std::vector<bool>> {
            std::lock_guard lock(mutex);
            calls.push_back(updates.size());
            const std::vector<bool> all(updates.size(), true);
            // The current call is already recorded, so the size is 1 on the first call and the
            // scripted answer applies to that one alone.
            if (calls.size() > 1) return all;
            switch (first) {
                case First::accept: return all;
                case First::refuse: return std::vector<bool>(updates.size(), false);
                case First::raise: throw std::runtime_error("sink down");
                case First::no_answer: return std::nullopt;
                // One flag too few: a batch of two updates gets a single flag.
                case First::short_answer: return std::vector<bool>(updates.size() - 1, true);
            }
            return all;
        };
        return s;
    }
};

TEST(BatchedDelivery, EveryPathGivesEachBudgetBackExactlyOnce) {
    struct Case {
        const char* name;
        First first;
        bool make_fails;
        std::uint64_t successes;
        std::uint64_t failures;
    };
    // Only the first offer can fail, yet two failures are expected, so failures count records, not
    // calls. A record refused once and then accepted appears in both totals. When make fails there
    // is no later success: 0 and 2.
    const Case cases[] = {
        {"accepted", First::accept, false, 2, 0},
        {"refused, then accepted", First::refuse, false, 2, 2},
        {"a raising call, then accepted", First::raise, false, 2, 2},
        {"no usable answer, then accepted", First::no_answer, false, 2, 2},
        {"an answer of the wrong length, then accepted", First::short_answer, false, 2, 2},
        {"records that cannot be made are dropped", First::accept, true, 0, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case needs a new fake, because leftover entries in calls would skip the scripted
        // first answer.
        FakeSink fake;
        fake.first = k.first;
        fake.make_fails = k.make_fails;
        auto opened = CollectorCore::open_batched(configuration(), fake.sink(), {});
        ASSERT_TRUE(opened);
        auto core = *opened;
        for (const char* id : {"a", "b"}) {
            ASSERT_TRUE(core->begin(request(id)));
            core->settle(id, true, false);
        }
        // Drained: every pending record's budget went back; an extra give-back would show as a
        // wrapped in-flight count.
        ASSERT_TRUE(core->drain(Clock::now() + std::chrono::seconds(30)));
        const CaptureCounts n = core->counts();
        EXPECT_EQ(n.pending, 0u);
        EXPECT_EQ(n.bytes, 0u);
        EXPECT_EQ(n.successes, k.successes);
        EXPECT_EQ(n.failures, k.failures);
    }
}

TEST(BatchedDelivery, ARefusingSinkDoesNotHoldTheCollectorsRelease) {
    FakeSink fake;
    CollectorCore::BatchSink refusing = fake.sink();
    // Replaces the fake's offer, which would accept from the second call on, with one that refuses
    // every time. The make callback still points into fake.
    refusing.offer = [](std::span<SinkUpdate* const> updates) {
        return std::optional<std::vector<bool>>(std::vector<bool>(updates.size(), false));
    };
    auto core = *CollectorCore::open_batched(configuration(), refusing, {});
    ASSERT_TRUE(core->begin(request("a")));
    core->settle("a", true, false);
    // The record is never accepted, so the drain runs out its 100 ms and the record still counts
    // as pending.
    EXPECT_FALSE(core->drain(Clock::now() + std::chrono::milliseconds(100)));
    EXPECT_EQ(core->counts().pending, 1u);
    core.reset();  // joins the worker, which gives the refused record up
}

TEST(BatchedDelivery, SpillSettingsAreRefusedByTheRecordSinkOnly) {
    records::Configuration c = configuration();
    c.spill = records::SpillConfiguration{" ", 0, 0, 0, 0};
    auto record = CollectorCore::open_record_sink(c, [](std::string) { return true; });
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), "capture spill requires a destination that accepts split records");
    FakeSink fake;
    auto batched = CollectorCore::open_batched(c, fake.sink(), {});
    ASSERT_FALSE(batched);
    // Opening fails here too, so the error text is what tells the two apart: the batched collector
    // gets as far as checking the spill bounds.
    EXPECT_EQ(batched.error(), "invalid capture spill bounds");
}

}  // namespace
}  // namespace cvn::capture
