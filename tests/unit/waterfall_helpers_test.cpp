// The waterfall's helpers: the keyed jitter, the order of a started attempt's first events and
// the fixed failures.
#include "waterfall/helpers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace cvn::waterfall {
namespace {

using events::EventKind;
using events::ProviderEvent;

TEST(WaterfallHelpers, SipHashMatchesTheReferenceVectors) {
    // Keys 00..0f; messages 00 01 02 ... of the given length (SipHash-2-4 reference values).
    std::uint64_t k0 = 0, k1 = 0;
    // Byte i lands at bit 8*i, lowest byte first, so k0 becomes 0x0706050403020100 and k1 in the
    // next loop 0x0f0e0d0c0b0a0908. This is the little-endian reading of the key bytes 00..0f that
    // the reference values assume.
    for (int i = 0; i < 8; ++i) k0 |= static_cast<std::uint64_t>(i) << (8 * i);
    for (int i = 0; i < 8; ++i) k1 |= static_cast<std::uint64_t>(i + 8) << (8 * i);
    // Bytes are pushed one by one because the first is 0, which would end a C string at once.
    // message(0) is empty and message(15) holds 00 to 0e.
    auto message = [](int len) {
        std::string m;
        for (int i = 0; i < len; ++i) m.push_back(static_cast<char>(i));
        return m;
    };
    // The last two arguments are the round counts. Length 0 exercises the final block alone;
    // length 15 is one whole 8-byte word plus a tail of seven bytes, the longest tail there is.
    EXPECT_EQ(siphash(k0, k1, message(0), 2, 4), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash(k0, k1, message(15), 2, 4), 0xa129ca6149be45e5ULL);
    // The jitter's 1-3 variant differs from 2-4 and from itself under another key.
    EXPECT_NE(siphash(k0, k1, message(15), 1, 3), siphash(k0, k1, message(15), 2, 4));
    EXPECT_NE(siphash(k0, k1, "abc", 1, 3), siphash(k0 + 1, k1, "abc", 1, 3));
}

TEST(WaterfallHelpers, JitterStaysBelowOneAndMovesOnEveryDraw) {
    // Equal doubles collapse in the set, so its size counts distinct draws. With 1000 draws, a
    // size above 990 leaves room for at most nine repeats.
    std::set<double> draws;
    for (int i = 0; i < 1000; ++i) {
        const double d = draw_backoff_jitter("req-1", 3);
        EXPECT_GE(d, 0.0);
        EXPECT_LT(d, 1.0);
        draws.insert(d);
    }
    // The same text and number give different values as the thread's key moves on.
    EXPECT_GT(draws.size(), 990u);
    // The start value -1 fails the lower bound unless the thread really wrote a draw. The join
    // must come before the checks, since it is what makes the write visible here.
    double other = -1.0;
    std::thread([&] { other = draw_backoff_jitter("req-1", 3); }).join();
    EXPECT_GE(other, 0.0);
    EXPECT_LT(other, 1.0);
}

TEST(WaterfallHelpers, StartedAttemptEventsOrder) {
    events::TokenUsage usage;
    usage.input_tokens = 1;
    usage.output_tokens = 2;
    struct Case {
        const char* name;
        bool held;
        int queued;
        ProviderEvent current;
        bool with_usage;
        std::vector<EventKind> expected;
    };
    const Case cases[] = {
        {"current alone", false, 0, events::TextDelta{"a"}, true, {EventKind::text_delta}},
        {"held, queued, then current",
         true,
         2,
         events::TextDelta{"a"},
         true,
         {EventKind::reasoning_text_delta, EventKind::gemini_thought_part, EventKind::gemini_thought_part,
          EventKind::text_delta}},
        {"terminal with usage", false, 0, events::Completed{}, true, {EventKind::usage, EventKind::completed}},
        {"terminal without usage", false, 0, events::Completed{}, false, {EventKind::completed}},
        {"incomplete after held",
         true,
         0,
         events::Incomplete{},
         true,
         {EventKind::reasoning_text_delta, EventKind::usage, EventKind::incomplete}},
    };
    for (const Case& c : cases) {
        std::optional<ProviderEvent> held;
        if (c.held) held = ProviderEvent(events::ReasoningTextDelta{"r"});
        std::vector<ProviderEvent> queued(c.queued, ProviderEvent(events::GeminiThoughtPart{}));
        std::optional<events::TokenUsage> u;
        if (c.with_usage) u = usage;
        // Held and queued are passed as lvalues and must come back empty, so one event cannot be
        // handed on twice. The expected order is held, queued, usage before a terminal event, then
        // the current event.
        auto list = collect_started_attempt_events(held, queued, c.current, u);
        std::vector<EventKind> got;
        for (const auto& e : list) got.push_back(e.kind());
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_FALSE(held.has_value()) << c.name;
        EXPECT_TRUE(queued.empty()) << c.name;
        // Usage sits directly before the terminal event, hence size() - 2. Both conditions
        // together guarantee at least two entries, so the index cannot wrap.
        if (c.with_usage && c.current.is_terminal()) {
            const auto* carried = list[list.size() - 2].get_if<events::Usage>();
            ASSERT_NE(carried, nullptr) << c.name;
            EXPECT_EQ(carried->usage, usage) << c.name;
        }
    }
    EXPECT_GE(new_event_pair_list().capacity(), 2u);
}

TEST(WaterfallHelpers, FixedFailures) {
    const records::Failure budget = build_tool_search_budget_failure();
    EXPECT_EQ(budget.failure_class, records::FailureClass::internal);
    EXPECT_EQ(budget.safe_message.size(), 42u);
    // Negating the OR demands that both hints are false; the AND further down demands that both
    // are true.
    EXPECT_FALSE(budget.retryable_same_deployment || budget.failover_eligible);

    const records::Failure retry = build_empty_turn_failure(false);
    EXPECT_EQ(retry.failure_class, records::FailureClass::empty_completion);
    EXPECT_EQ(retry.safe_message.size(), 160u);
    EXPECT_TRUE(retry.retryable_same_deployment && retry.failover_eligible);
    const records::Failure image = build_empty_turn_failure(true);
    EXPECT_FALSE(image.retryable_same_deployment || image.failover_eligible);
    // The flag changes only the two retry hints, not the text.
    EXPECT_EQ(image.safe_message, retry.safe_message);

    EXPECT_EQ(build_tool_search_bound_failure().safe_message, "gateway tool search calls exceeded the per-dial bound");
}

}  // namespace
}  // namespace cvn::waterfall
