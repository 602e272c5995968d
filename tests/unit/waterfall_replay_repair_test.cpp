// Replayed encrypted reasoning: the repair after a refusal, the proactive strip from the memo,
// the memo's window and bounds, and the strip line.
#include "waterfall/replay_repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "respond.hpp"

namespace cvn::waterfall {
namespace {

using namespace std::chrono_literals;
using records::Failure;
using records::FailureClass;

// A failed parse marks the test failed but does not stop it: the caller gets a default Value and
// goes on, so later checks may fail as a consequence.
json::Value parse(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}
// The payload must have an `input` member, as the result of find is dereferenced unchecked. The
// comparison is on serialized text, so the order of an object's members counts as well as their
// values.
std::string input_of(const json::Value& payload) { return json::serialize_json_value(*payload.find("input")); }

// The mark encrypted_content_unverified is what makes a failure repairable; class and message
// alone are not enough. The detail is the text in which the provider may name the contents it
// refused.
Failure unverified(std::optional<std::string> detail = std::nullopt) {
    Failure f = build_failure(FailureClass::invalid_request, "provider rejected the request");
    f.encrypted_content_unverified = true;
    f.provider_detail = std::move(detail);
    return f;
}

// A fixed instant, passed to each memo call, lets the tests move through the window by adding
// seconds instead of waiting. Its distance from the clock's zero leaves room to go back, as with
// kT0 - 1801s.
const MemoInstant kT0 = MemoInstant{} + 10'000h;

// A record over its own rung, slot and memo, so cases never meet.
struct Fixture {
    // The record keeps raw pointers to its neighbours here. It is declared last and so destroyed
    // first, while the rung, slot, memo and registry it may still read on release are alive.
    // Copying or moving a Fixture would leave the pointers aimed at the old object.
    records::DeploymentWire rung;
    std::optional<json::Value> slot;
    RejectedReasoningMemo memo;
    metrics::GatewayMetrics registry{};
    ReasoningStripRecord record;

    // Passing nullopt as the scope gives a record without a memo key, the state in which nothing
    // can be remembered or looked up.
    explicit Fixture(std::string_view payload, std::optional<std::string> scope = "scope-a") {
        rung.provider = "prov";
        rung.deployment_id = "dep";
        rung.upstream_payload = parse(payload);
        record.memo_key = std::move(scope);
        record.request_id = "req-9";
        record.deployment = &rung;
        record.payload_slot = &slot;
        record.memo = &memo;
        record.registry = &registry;
    }
    // The scope is fixed to "scope-a" whatever the record's key is, so a record without a key must
    // leave all of these lookups false. A lookup is not read-only: a hit slides the entry's
    // window, which does no harm at the same instant.
    bool remembered(std::string_view content) { return memo.recall(hash_pair_sha256("scope-a", content), kT0); }
};

constexpr std::string_view kTurn =
    R"({"model":"m","input":[{"type":"message","role":"user","id":"u1","content":"hi"},)"
    R"({"type":"reasoning","id":"r1","encrypted_content":"gAAA-one"},)"
    R"({"type":"message","role":"assistant","id":"m1","content":"x"},)"
    R"({"type":"function_call","id":"fc1","call_id":"c1","name":"f"},)"
    R"({"type":"function_call_output","call_id":"c1","output":"o"}]})";

TEST(ReplayRepair, DropsReasoningAndTheIdsOfItsTurn) {
    Fixture f(kTurn);
    // Removing r1 opens a run in which the following items lose their ids: m1 and fc1 do. The user
    // message stands before the reasoning and keeps u1. call_id stays everywhere, because it ties
    // the function call to its output.
    ASSERT_TRUE(repair_replayed_input_items(f.record, unverified(), kT0));
    ASSERT_TRUE(f.slot.has_value());
    // Removing `id` moves the object's last member into its place.
    EXPECT_EQ(input_of(*f.slot),
              R"([{"type":"message","role":"user","id":"u1","content":"hi"},)"
              R"({"type":"message","role":"assistant","content":"x"},)"
              R"({"type":"function_call","name":"f","call_id":"c1"},)"
              R"({"type":"function_call_output","call_id":"c1","output":"o"}])");
    EXPECT_EQ(f.record.reactive_strips, 1u);
    EXPECT_TRUE(f.record.stripped && f.record.reactive);
    EXPECT_TRUE(f.remembered("gAAA-one"));
    // The repaired body goes into the slot, so the rung still holds the payload as it was
    // received.
    EXPECT_EQ(input_of(f.rung.upstream_payload), input_of(parse(kTurn))) << "the rung's payload is never changed";
}

TEST(ReplayRepair, RefusesWhenItMayNotOrCannotRepair) {
    struct Case {
        const char* name;
        std::string payload;
        bool mark;
        bool raw_body;
        bool already_reactive;
    };
    // Each row takes away one thing the repair needs: the mark, an editable payload, a first try,
    // a non-null encrypted content, or an array to walk. The null content shows that a reasoning
    // item alone is not enough.
    const Case cases[] = {
        {"failure without the mark", std::string(kTurn), false, false, false},
        {"rung with a signed raw body", std::string(kTurn), true, true, false},
        {"repeat after a repair", std::string(kTurn), true, false, true},
        {"no encrypted reasoning", R"({"input":[{"type":"reasoning","encrypted_content":null}]})", true, false, false},
        {"input not an array", R"({"input":"text"})", true, false, false},
    };
    for (const Case& c : cases) {
        Fixture f(c.payload);
        if (c.raw_body) f.rung.upstream_body = std::string(kTurn);
        f.record.reactive = c.already_reactive;
        Failure failure = unverified();
        failure.encrypted_content_unverified = c.mark;
        // A refusal must leave no trace. Slot, stripped flag and memo are checked too, because a
        // repair that gave up halfway would send a changed body or strip later requests for
        // nothing.
        EXPECT_FALSE(repair_replayed_input_items(f.record, failure, kT0)) << c.name;
        EXPECT_FALSE(f.slot.has_value()) << c.name;
        EXPECT_FALSE(f.record.stripped) << c.name;
        EXPECT_EQ(f.memo.digest_count(), 0u) << c.name;
    }
}

TEST(ReplayRepair, WorksOnTheKeptBodyAndNeverTwice) {
    Fixture f(R"({"input":[{"type":"reasoning","encrypted_content":"first"}]})");
    // A filled slot is the body in force, so it wins over the rung's payload. The two carry
    // different contents, "kept" and "first", which lets the memo show which body was read.
    f.slot = parse(R"({"input":[{"type":"reasoning","encrypted_content":"kept"},)"
                   R"({"type":"reasoning","id":"r2","encrypted_content":null}]})");
    ASSERT_TRUE(repair_replayed_input_items(f.record, unverified(), kT0));
    // A null content is not removed, but it follows a removed item: it loses its id.
    EXPECT_EQ(input_of(*f.slot), R"([{"type":"reasoning","encrypted_content":null}])");
    EXPECT_TRUE(f.remembered("kept"));
    EXPECT_FALSE(f.remembered("first"));
    // The first repair set the record's reactive flag, and that flag refuses the second. Without
    // it, a provider that goes on refusing could be redialled again and again.
    EXPECT_FALSE(repair_replayed_input_items(f.record, unverified(), kT0));
}

TEST(ReplayRepair, RemembersTheContentsTheProviderNamed) {
    // The contents are chosen around the fragment abc...xyz. The first starts with abc and ends
    // with xyz; the second has only the start; the third has the end but starts with abx.
    constexpr std::string_view payload = R"({"input":[{"type":"reasoning","encrypted_content":"abcMIDDLExyz"},)"
                                         R"({"type":"reasoning","encrypted_content":"abcOTHER"},)"
                                         R"({"type":"reasoning","encrypted_content":"abxyz"}]})";
    struct Case {
        const char* name;
        std::optional<std::string> detail;
        std::optional<std::string> scope;
        std::vector<bool> remembered;  // per content, in input order
    };
    // A fragment must match at both ends, which leaves only the first content. A name without dots
    // is compared whole, with the blanks around it ignored. When no name matches or none is given,
    // all three contents are remembered, since any of them may be the refused one.
    const Case cases[] = {
        {"elided fragment", "http 400: The encrypted content abc...xyz could not be verified.", "scope-a",
         {true, false, false}},
        {"whole content", "The encrypted content  abcOTHER  could not be verified", "scope-a", {false, true, false}},
        {"fragment matching none", "The encrypted content zzz...q could not be verified", "scope-a",
         {true, true, true}},
        {"no phrases", "http 400: invalid encrypted reasoning", "scope-a", {true, true, true}},
        {"no detail", std::nullopt, "scope-a", {true, true, true}},
        {"no memo key", "The encrypted content abc...xyz could not be verified", std::nullopt,
         {false, false, false}},
    };
    for (const Case& c : cases) {
        Fixture f(payload, c.scope);
        ASSERT_TRUE(repair_replayed_input_items(f.record, unverified(c.detail), kT0)) << c.name;
        // The strip does not depend on the names: all three items go in each case, even without a
        // memo key. Only what the memo learns differs.
        EXPECT_EQ(f.record.reactive_strips, 3u) << c.name;
        EXPECT_EQ(input_of(*f.slot), "[]") << c.name;
        const char* contents[] = {"abcMIDDLExyz", "abcOTHER", "abxyz"};
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(f.remembered(contents[i]), c.remembered[i]) << c.name << i;
    }
}

TEST(ReplayRepair, MemoWindowRefreshesAndExpires) {
    RejectedReasoningMemo memo;
    const ReasoningDigest a = hash_pair_sha256("s", "a");
    memo.remember(std::span(&a, 1), kT0);
    // Each hit restarts the 1800 s window. The lookup at 1800 s moves it to end at 3600 s, the
    // next one to 5400 s, and one nanosecond later the entry has expired. The order of these lines
    // matters, because each lookup changes what the next one sees.
    EXPECT_TRUE(memo.recall(a, kT0 + 1800s)) << "exactly the window still counts";
    EXPECT_TRUE(memo.recall(a, kT0 + 3600s)) << "the hit slid the window";
    EXPECT_FALSE(memo.recall(a, kT0 + 5400s + 1ns));
    EXPECT_EQ(memo.digest_count(), 0u) << "an expired entry leaves on lookup";
    // Scope and content are separated: ("ab","c") is not ("a","bc").
    EXPECT_NE(hash_pair_sha256("ab", "c"), hash_pair_sha256("a", "bc"));
}

TEST(ReplayRepair, MemoEvictsInFirstInsertionOrder) {
    RejectedReasoningMemo memo;
    std::vector<ReasoningDigest> digests;
    // The loop's <= makes one digest more than the limit, so exactly one entry has to be evicted.
    for (int i = 0; i <= static_cast<int>(kRejectedDigestLimit); ++i) {
        digests.push_back(hash_pair_sha256("s", std::to_string(i)));
    }
    // Digest 0 goes in first and is then refreshed a second later. If a refresh moved an entry to
    // the back, digest 1 would be the one evicted; the later lookups show that digest 0 goes.
    memo.remember(std::span(digests.data(), 2), kT0);
    memo.remember(std::span(digests.data(), 1), kT0 + 1s);  // a refresh keeps its place
    memo.remember(std::span(digests.data() + 2, digests.size() - 2), kT0 + 2s);
    EXPECT_EQ(memo.digest_count(), kRejectedDigestLimit);
    // The queue must match the entries one to one. Had the refresh queued digest 0 a second time,
    // this length would exceed the digest count.
    EXPECT_EQ(memo.queue_length(), kRejectedDigestLimit);
    EXPECT_FALSE(memo.recall(digests[0], kT0 + 3s));
    EXPECT_TRUE(memo.recall(digests[1], kT0 + 3s));
    EXPECT_TRUE(memo.recall(digests.back(), kT0 + 3s));
}

// Attempts on every shard remember and look up at once.
TEST(ReplayRepair, MemoSharedAcrossThreads) {
    RejectedReasoningMemo memo;
    constexpr int kThreads = 4;
    constexpr int kDigests = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop variable changes while earlier
        // threads still run. The memo is captured by reference so that all of them work on the
        // same one.
        threads.emplace_back([&memo, t] {
            for (int i = 0; i < kDigests; ++i) {
                // The thread number serves as scope, so equal content numbers still give different
                // digests: 4 threads times 500 make 2000 entries. The final count therefore also
                // needs a limit of at least 2000, or evictions would lower it.
                const ReasoningDigest d = hash_pair_sha256(std::to_string(t), std::to_string(i));
                memo.remember(std::span(&d, 1), kT0);
                EXPECT_TRUE(memo.recall(d, kT0 + 1s));
            }
        });
    }
    // The joins come before the count, so no thread can still be adding entries when it is read.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(memo.digest_count(), static_cast<std::size_t>(kThreads * kDigests));
}

TEST(ReplayRepair, ProactiveStripDropsRememberedReasoning) {
    constexpr std::string_view payload =
        R"({"input":[{"type":"reasoning","id":"r1","encrypted_content":"R1"},)"
        R"({"type":"message","role":"assistant","id":"m1","content":"a"},)"
        R"({"type":"function_call","id":"f1","call_id":"c"},)"
        R"({"type":"message","role":"user","id":"u1","content":"b"},)"
        R"({"type":"function_call","id":"f2","call_id":"d"},)"
        R"({"type":"reasoning","id":"r2","encrypted_content":"R2"},)"
        R"({"type":7,"role":"assistant","id":"x","n":1},)"
        R"({"type":"reasoning","id":"r3","encrypted_content":"R3"}]})";
    Fixture f(payload);
    const ReasoningDigest known[] = {hash_pair_sha256("scope-a", "R1"), hash_pair_sha256("scope-a", "R2")};
    f.memo.remember(known, kT0);
    const ReasoningDigest stale = hash_pair_sha256("scope-a", "R3");
    // R3 was remembered 1801 s before kT0 and is looked up at kT0 + 1 s, so it is 1802 s old and
    // past the 1800 s window.
    f.memo.remember(std::span(&stale, 1), kT0 - 1801s);
    prepare_reasoning_strip(f.record, false, kT0 + 1s);
    ASSERT_TRUE(f.slot.has_value());
    // Removing R1 costs m1 and f1 their ids. The user message ends that run, so u1 and f2 keep
    // theirs. Removing R2 starts a new run: the item with the numeric type still counts through
    // its assistant role, and R3 stays but loses its id.
    EXPECT_EQ(input_of(*f.slot), R"([{"type":"message","role":"assistant","content":"a"},)"
                                 R"({"type":"function_call","call_id":"c"},)"
                                 R"({"type":"message","role":"user","id":"u1","content":"b"},)"
                                 R"({"type":"function_call","id":"f2","call_id":"d"},)"
                                 R"({"type":7,"role":"assistant","n":1},)"
                                 R"({"type":"reasoning","encrypted_content":"R3"}])");
    EXPECT_EQ(f.record.proactive_strips, 2u);
    EXPECT_TRUE(f.record.stripped && f.record.proactive && !f.record.reactive);
    EXPECT_EQ(f.memo.digest_count(), 2u) << "the stale entry was removed";
}

TEST(ReplayRepair, ProactiveStripNeedsScopeAndAnEditablePayload) {
    constexpr std::string_view payload = R"({"input":[{"type":"reasoning","encrypted_content":"R1"}]})";
    struct Case {
        const char* name;
        std::optional<std::string> scope;
        bool raw_body;
    };
    // The digest is in the memo in both rows, so the missing scope or the signed body is the only
    // reason for not stripping. A signed body cannot be edited without breaking its signature.
    const Case cases[] = {{"no caller scope", std::nullopt, false}, {"signed raw body", "scope-a", true}};
    for (const Case& c : cases) {
        Fixture f(payload, c.scope);
        if (c.raw_body) f.rung.upstream_body = std::string(payload);
        const ReasoningDigest d = hash_pair_sha256("scope-a", "R1");
        f.memo.remember(std::span(&d, 1), kT0);
        prepare_reasoning_strip(f.record, false, kT0);
        EXPECT_FALSE(f.slot.has_value()) << c.name;
        EXPECT_FALSE(f.record.stripped) << c.name;
    }
}

TEST(ReplayRepair, SetUpOfAKeptBodyAndOfARepeat) {
    constexpr std::string_view payload =
        R"({"input":[{"type":"reasoning","encrypted_content":"A"},{"type":"reasoning","encrypted_content":"B"}]})";
    {
        Fixture f(payload);
        // The slot has one encrypted item fewer than the rung's payload: A is gone and B is left.
        // That difference of one is the reactive_strips the set-up must arrive at, as the repair
        // itself ran on an earlier record.
        f.slot = parse(R"({"input":[{"type":"reasoning","encrypted_content":"B"}]})");
        prepare_reasoning_strip(f.record, true, kT0);
        EXPECT_TRUE(f.record.stripped && f.record.reactive && !f.record.proactive);
        EXPECT_EQ(f.record.reactive_strips, 1u);
    }
    {
        // A repeat with an empty slot (the cache retry) strips nothing.
        Fixture f(payload);
        prepare_reasoning_strip(f.record, true, kT0);
        // The reactive flag is set although nothing was stripped. It keeps this repeat from being
        // repaired once more.
        EXPECT_TRUE(f.record.reactive);
        EXPECT_FALSE(f.record.stripped);
        EXPECT_EQ(f.record.reactive_strips, 0u);
    }
}

TEST(ReplayRepair, StripLineOnlyForAnAnsweredStrippedPayload) {
    struct Case {
        const char* name;
        bool stripped, proactive, reactive, responded;
        const char* mode;  // nullptr: no line
        std::uint64_t reactive_count, proactive_count;
    };
    // Reactive wins over proactive when both flags are set. A stripped payload with neither flag
    // is reported as "remembered" and raises no counter. Without an answer or without a strip
    // there is neither line nor count.
    const Case cases[] = {
        {"reactive", true, true, true, true, "reactive", 1, 0},
        {"proactive", true, true, false, true, "proactive", 0, 1},
        {"remembered", true, false, false, true, "remembered", 0, 0},
        {"not answered", true, false, true, false, nullptr, 0, 0},
        {"nothing stripped", false, false, true, true, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // The registry lives outside the inner block, because its counters are read after the
        // record that writes to it has gone.
        metrics::GatewayMetrics registry{};
        testing::internal::CaptureStderr();
        {
            Fixture f(R"({"input":[]})");
            f.record.registry = &registry;
            f.record.stripped = c.stripped;
            f.record.proactive = c.proactive;
            f.record.reactive = c.reactive;
            f.record.responded = c.responded;
            // The strip counts 2 and 3 appear in the line, yet the counters rise by one at most:
            // they count stripped payloads, not removed items.
            f.record.proactive_strips = 2;
            f.record.reactive_strips = 3;
        }  // released here
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.mode) {
            // The whole of stderr is compared, prefix and newline included, so a second line or
            // another order of members fails as well.
            EXPECT_EQ(err, std::string("cvn-gateway-native: {\"event\":\"encrypted_reasoning_stripped\",\"mode\":\"") +
                               c.mode +
                               "\",\"proactive_strips\":2,\"reactive_strips\":3,\"request_id\":\"req-9\","
                               "\"provider\":\"prov\",\"deployment_id\":\"dep\"}\n")
                << c.name;
        } else {
            EXPECT_EQ(err, "") << c.name;
        }
        EXPECT_EQ(registry.encrypted_reasoning_stripped.load(), c.reactive_count) << c.name;
        EXPECT_EQ(registry.encrypted_reasoning_stripped_proactive.load(), c.proactive_count) << c.name;
    }
}

}  // namespace
}  // namespace cvn::waterfall
