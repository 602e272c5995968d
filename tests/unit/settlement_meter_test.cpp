// The stream meter: capped copies, usage until the terminal, terminal rules, content kinds and
// the service-tier verdict.
#include "settlement/meter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "respond.hpp"

namespace {

using namespace cvn::settlement;
namespace ev = cvn::events;
using cvn::json::Value;
using ev::ProviderEvent;

// An absent count stays nullopt, which the meter treats differently from zero.
ev::TokenUsage usage(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out) {
    ev::TokenUsage u;
    u.input_tokens = in;
    u.output_tokens = out;
    return u;
}

ev::CompletedToolCall named_call(std::string call_id, std::string name) {
    ev::CompletedToolCall call;
    call.call_id = std::move(call_id);
    call.name = std::move(name);
    return call;
}

ProviderEvent thought(Value part) { return ev::GeminiThoughtPart{std::make_shared<const Value>(std::move(part))}; }

// The cap is measured in bytes but the dropped amount in characters. With 6 bytes of room, "abcde"
// takes 5 and the 3-byte euro sign does not fit in the last one, so 5 bytes are stored and the
// euro sign, x and y count as 3 dropped. Nothing after the first character that does not fit is
// stored, even if it is small enough: with 2 bytes of room, the emoji and the z are both dropped.
TEST(StreamMeter, CappedCopyNeverSplitsACharacterAndCountsTheRest) {
    const std::string euro = "\xe2\x82\xac";       // 3 bytes
    const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
    struct Case {
        const char* name;
        std::size_t filled;
        std::string text;
        std::size_t stored;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"fits", 0, "hello", 5, 0},
        {"exactly fills", kStreamCopyCap - 5, "hello", 5, 0},
        {"ten bytes into six of room", kStreamCopyCap - 6, "0123456789", 6, 4},
        {"room ends inside a character", kStreamCopyCap - 6, "abcde" + euro + "xy", 5, 3},
        {"four-byte character straddles the cap", kStreamCopyCap - 2, emoji + "z", 0, 2},
        {"full copy stores nothing", kStreamCopyCap, "ab" + euro, 0, 3},
        {"over-full copy stores nothing", kStreamCopyCap + 3, "abc", 0, 3},
    };
    for (const auto& c : cases) {
        std::string buffer(c.filled, 'x');
        // Starts at 10 rather than zero to show that the call adds to the running total instead of
        // overwriting it.
        std::uint64_t overflow = 10;
        EXPECT_EQ(append_capped_text(buffer, overflow, c.text), c.dropped) << c.name;
        EXPECT_EQ(buffer.size(), c.filled + c.stored) << c.name;
        // The stored part must be an exact prefix of the input, and an over-full buffer must be
        // neither trimmed nor extended.
        EXPECT_EQ(buffer.substr(c.filled), c.text.substr(0, c.stored)) << c.name;
        EXPECT_EQ(overflow, 10 + c.dropped) << c.name;
    }
}

// Events go in one at a time and snapshots are read in between. Once a terminal is recorded, usage
// is frozen and a second terminal event is ignored, but text is still collected.
TEST(StreamMeter, UsageChangesOnlyBeforeTheTerminal) {
    auto meter = create_stream_meter();
    meter_stream_event(*meter, ev::Usage{usage(std::nullopt, std::nullopt)});
    EXPECT_FALSE(snapshot_stream_meter(*meter).usage);  // reports neither count
    meter_stream_event(*meter, ev::Usage{usage(10, std::nullopt)});
    // Each count is merged separately: input keeps 10 over the later 8, and output goes from
    // absent to 20. A later, smaller report therefore cannot lower a count.
    meter_stream_event(*meter, ev::Usage{usage(8, 20)});
    EXPECT_EQ(snapshot_stream_meter(*meter).usage, usage(10, 20));  // merged by the larger value

    meter_stream_event(*meter, ev::Completed{});
    // Would raise both counts to 99 if usage were still open after the terminal.
    meter_stream_event(*meter, ev::Usage{usage(99, 99)});
    meter_stream_event(*meter, ev::TextDelta{"after"});
    const cvn::records::Failure failure = cvn::build_failure(cvn::records::FailureClass::transport, "gone");
    meter_stream_event(*meter, ev::Failed{failure});
    auto snap = snapshot_stream_meter(*meter);
    EXPECT_EQ(snap.usage, usage(10, 20));
    EXPECT_EQ(snap.output.text, "after");
    ASSERT_TRUE(snap.terminal);
    EXPECT_EQ(snap.terminal->kind(), ev::EventKind::completed);  // the first terminal wins here
    EXPECT_TRUE(snap.terminal_at && snap.terminal_elapsed);

    // record_stream_terminal ignores an event that is not terminal but, unlike meter_stream_event,
    // replaces a terminal already held. Here the stored Completed survives the text delta and then
    // gives way to the Failed.
    record_stream_terminal(*meter, ev::TextDelta{"not terminal"});
    EXPECT_EQ(snapshot_stream_meter(*meter).terminal->kind(), ev::EventKind::completed);
    record_stream_terminal(*meter, ev::Failed{failure});
    EXPECT_EQ(snapshot_stream_meter(*meter).terminal, ProviderEvent(ev::Failed{failure}));  // the last wins here
}

// One event of each kind goes through a single meter, and the two strings below show where each
// landed. The one-letter payloads make a misplaced or missing event visible in the result.
TEST(StreamMeter, ContentKindsFillTextReasoningToolsAndImages) {
    auto meter = create_stream_meter();
    const std::vector<ProviderEvent> events = {
        ev::TextDelta{"t1"},
        ev::RefusalDelta{"r"},
        ev::ProviderTextDelta{0, "item", "p"},
        ev::ProviderRefusalDelta{0, "item", "q"},
        ev::ToolArgumentsDelta{0, "{a}"},
        ev::ServerToolArgumentsDelta{0, "{b}"},
        ev::ReasoningSummaryDelta{0, 0, "item", "s"},
        ev::ThinkingDelta{0, "k"},
        ev::ReasoningTextDelta{"x"},
        ev::ReasoningContentDelta{"digest", "c"},
        thought(Value(cvn::json::Object{{"thought", true}, {"text", "hidden"}})),
        thought(Value(cvn::json::Object{{"text", "shown"}})),
        thought(Value(cvn::json::Object{{"thought", "true"}, {"text", "+"}})),  // only JSON true hides
        thought(Value(cvn::json::Object{{"text", 5}})),
        thought(Value("not an object")),
        ev::Image{"data:image/png;base64,AA=="},
        ev::Image{"data:image/png;base64,AA=="},
        ev::ToolCallCompleted{0, named_call("c1", "lookup")},
        ev::ToolCallCompleted{1, named_call("c2", "lookup")},
        ev::ServerToolUseCompleted{0, named_call("c3", "web_fetch")},
        ev::HostedToolItemCompleted{0, "i1", "web_search_call", "{}"},
        ev::HostedToolItemCompleted{0, "i2", "message", "{}"},
        ev::EncryptedReasoning{0, "item", "opaque"},
    };
    for (const auto& e : events) meter_stream_event(*meter, e);
    const auto snap = snapshot_stream_meter(*meter);
    // Answer text, refusals and both kinds of tool arguments share one text copy, in arrival
    // order.
    EXPECT_EQ(snap.output.text, "t1rpq{a}{b}");
    // Summary, thinking, reasoning text and reasoning content give "skxc", with the digest left
    // out. Of the thought parts, the one marked with JSON true adds nothing, the string "true"
    // does not hide its "+", and a non-string text or a non-object part is skipped without an
    // error.
    EXPECT_EQ(snap.output.reasoning, "skxcshown+");
    // Two identical images count twice, because images are counted and not compared.
    EXPECT_EQ(snap.output.images, 2u);
    // Names are unique, so two calls to lookup leave one entry. A hosted item is listed by its
    // type, and the "message" item is left out as it is not a tool.
    EXPECT_EQ(snap.tool_names, (std::vector<std::string>{"lookup", "web_fetch", "web_search_call"}));
    EXPECT_FALSE(snap.usage);
    EXPECT_FALSE(snap.terminal);
}

TEST(StreamMeter, OverflowOfLongStreamsIsCountedNotKept) {
    auto meter = create_stream_meter();
    const std::string chunk(1000, 'a');
    // 1100 chunks of 1000 ASCII characters make 1,100,000, with one byte per character. Whatever
    // the copy cannot hold must therefore appear in the overflow count, including the rest of the
    // chunk that crosses the cap. The text counter stays at zero because each copy has its own.
    for (int i = 0; i < 1100; ++i) meter_stream_event(*meter, ev::ThinkingDelta{0, chunk});
    const auto snap = snapshot_stream_meter(*meter);
    EXPECT_EQ(snap.output.reasoning.size(), kStreamCopyCap);
    EXPECT_EQ(snap.output.reasoning_overflow_chars, 1'100'000u - kStreamCopyCap);
    EXPECT_EQ(snap.output.text_overflow_chars, 0u);
}

TEST(StreamMeter, RelayWritesKeepTheFirstOutputAndCopyTheTier) {
    auto meter = create_stream_meter();
    const WallTime first = std::chrono::system_clock::now();
    meter->set_first_output_at(first);
    // Five seconds later than the first write, and ignored: the first output time is set once.
    meter->set_first_output_at(first + std::chrono::seconds(5));
    ServiceTierResolution tier{"flex", TierResolution::confirmed};
    meter->set_service_tier(tier);
    const auto snap = snapshot_stream_meter(*meter);
    EXPECT_EQ(snap.first_output_at, first);
    EXPECT_EQ(snap.service_tier, tier);

    // A replacement meter keeps the creation times it is given.
    auto next = create_stream_meter(meter->started_at(), meter->started_wall());
    EXPECT_EQ(next->started_at(), meter->started_at());
    EXPECT_EQ(next->started_wall(), meter->started_wall());
    EXPECT_EQ(snapshot_stream_meter(*next).service_tier, ServiceTierResolution{});

    // A restarted meter is that replacement in place: only the creation times stay.
    meter->meter_event(ev::TextDelta{"hi"});
    meter->meter_event(ev::Usage{usage(3, 4)});
    meter->meter_event(ev::Completed{});
    // Everything collected goes, including the tier and first output time set above, so the same
    // meter can measure another run against the original start.
    meter->restart();
    const auto restarted = snapshot_stream_meter(*meter);
    EXPECT_EQ(restarted.started_at, next->started_at());
    EXPECT_EQ(restarted.started_wall, next->started_wall());
    EXPECT_FALSE(restarted.usage || restarted.terminal || restarted.terminal_at || restarted.first_output_at);
    EXPECT_TRUE(restarted.output.text.empty());
    EXPECT_EQ(restarted.service_tier, ServiceTierResolution{});
}

// Reported values fold from left to right into one verdict. Null and missing members leave it
// alone, a known name confirms a tier, a different known tier makes it conflicting, and an
// unrecognised or non-string value makes it unknown. Aliases are mapped before comparing, so
// "standard" then "default" agree. Conflicting and unknown both clear the served tier and are
// final: "turbo" then "default" stays unknown, and a conflict outlasts a later "odd".
TEST(ServiceTier, ReportedValuesFoldIntoOneVerdict) {
    struct Case {
        const char* name;
        std::vector<std::optional<Value>> values;  // nullopt: the member was missing
        ServiceTierResolution expected;
    };
    const Case cases[] = {
        {"nothing reported", {}, {std::nullopt, TierResolution::missing}},
        {"null changes nothing", {Value(nullptr), std::nullopt}, {std::nullopt, TierResolution::missing}},
        {"standard then default", {Value("standard"), Value("default")}, {"default", TierResolution::confirmed}},
        {"fast is priority", {Value("fast")}, {"priority", TierResolution::confirmed}},
        {"flex", {Value("flex"), Value(nullptr)}, {"flex", TierResolution::confirmed}},
        {"default then flex conflicts", {Value("default"), Value("flex")}, {std::nullopt, TierResolution::conflicting}},
        {"conflict is kept",
         {Value("default"), Value("flex"), Value("default"), Value("odd")},
         {std::nullopt, TierResolution::conflicting}},
        {"unrecognised first", {Value("turbo"), Value("default")}, {std::nullopt, TierResolution::unknown}},
        {"case matters", {Value("Default")}, {std::nullopt, TierResolution::unknown}},
        {"number is unknown", {Value(1)}, {std::nullopt, TierResolution::unknown}},
        {"confirmed then unknown", {Value("priority"), Value(true)}, {std::nullopt, TierResolution::unknown}},
    };
    for (const auto& c : cases) {
        ServiceTierResolution r;
        // A missing member is passed as a null pointer and a JSON null as a pointer to a null
        // value, so both forms are exercised.
        for (const auto& v : c.values) observe_service_tier(r, v ? &*v : nullptr);
        EXPECT_EQ(r, c.expected) << c.name;
    }
    EXPECT_EQ(tier_resolution_name(TierResolution::conflicting), "conflicting");
}

}  // namespace
