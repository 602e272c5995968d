// The streamed output guardrail on a scripted control plane: what each event releases, which
// calls it makes with what held text, how segments end, the settled count, the refused kinds,
// and the reasoning forms held back like the answer text.
#include "guardrails/stream.hpp"

#include <gtest/gtest.h>

#include "guardrails/output.hpp"
#include "json/writer.hpp"
#include "support/fake_control_plane.hpp"
#include "support/run_awaitable.hpp"

namespace cvn::guardrails {
namespace {

using events::ProviderEvent;
using records::Failure;
using records::FailureClass;
using test_support::FakeControlPlane;
using test_support::Reply;

// A scripted allow has two halves: release is the text that may go out now, perhaps rewritten, and
// pending is the text to keep back for the next call. Going through the JSON writer keeps any text
// validly escaped.
std::string allow(std::string release, std::string pending = "") {
    json::Object o;
    o.insert_new("action", json::Value("allow"));
    o.insert_new("release", json::Value(std::move(release)));
    o.insert_new("pending", json::Value(std::move(pending)));
    return json::serialize_json_value(json::Value(std::move(o)));
}

// The expected argument of one segment call. Calls are compared as text, so this must serialise
// exactly as the guard does, including the member order. settled_bytes is the count before the
// call, not after it.
std::string argument(std::string_view pending, bool final, std::uint64_t settled) {
    json::Object o;
    o.insert_new("request_id", json::Value("req-1"));
    o.insert_new("pending", json::Value(pending));
    o.insert_new("final", json::Value(final));
    o.insert_new("settled_bytes", json::Value(settled));
    return json::serialize_json_value(json::Value(std::move(o)));
}

// Plays one stream through the guard. The state, the released events and the failure live as long
// as the object, so a test can feed in steps and look at what is held in between.
struct Stream {
    std::shared_ptr<FakeControlPlane> plane = std::make_shared<FakeControlPlane>();
    StreamGuardState state{"req-1"};
    std::vector<ProviderEvent> out;
    std::optional<Failure> failure;

    void script(std::vector<Reply> replies) { plane->script(kEnforceOutputSegmentMethod, std::move(replies)); }
    // Feeds events until one fails; returns what the guard let out.
    std::vector<ProviderEvent> feed(std::vector<ProviderEvent> events) {
        for (ProviderEvent& event : events) {
            // Read before the event is moved into the guard, since a moved-from event must not be
            // asked whether it is terminal.
            const bool terminal = event.is_terminal();
            ReleasedEvents released =
                test_support::run(guard_output_stream(std::move(event), &state, *plane, terminal));
            if (!released) {
                // A failure ends the stream: the events after it are not fed, and what was
                // released before it stays in out.
                failure = released.error();
                break;
            }
            for (ProviderEvent& e : *released) out.push_back(std::move(e));
        }
        return out;
    }
    std::vector<std::string> calls() const { return plane->texts(kEnforceOutputSegmentMethod); }
};

// A null state means that no guard is active. The image and the citation are used on purpose,
// because an active guard refuses both.
TEST(StreamGuard, WithoutAStateEveryEventPassesAlone) {
    FakeControlPlane plane;
    for (ProviderEvent event : {ProviderEvent(events::TextDelta{"a"}), ProviderEvent(events::Image{"data:x"}),
                                ProviderEvent(events::CitationDelta{0, "{}"})}) {
        // The event is moved into the call, so the expected value needs its own copy.
        const ProviderEvent copy = event;
        EXPECT_EQ(test_support::run(guard_output_stream(std::move(event), nullptr, plane, false)),
                  ReleasedEvents(std::vector<ProviderEvent>{copy}));
    }
    EXPECT_TRUE(plane.calls().empty());
}

// The first call sends "Hel" and keeps all of it, so 3 - 3 = 0 bytes are settled. The second sends
// "Hello" and keeps nothing, which settles 5. The terminal then ends the segment with a final call
// that carries no text but reports those 5 bytes.
TEST(StreamGuard, HeldTextIsSentWholeUntilReleased) {
    Stream s;
    // Nothing released, all kept; then the next delta's call carries both texts; then a rewrite.
    s.script({allow("", "Hel"), allow("HELLO", ""), allow("")});
    EXPECT_EQ(s.feed({events::TextDelta{"Hel"}}), std::vector<ProviderEvent>{});
    EXPECT_EQ(s.feed({events::TextDelta{"lo"}, events::Completed{}}),
              (std::vector<ProviderEvent>{events::TextDelta{"HELLO"}, events::Completed{}}));
    EXPECT_EQ(s.calls(), (std::vector<std::string>{argument("Hel", false, 0), argument("Hello", false, 0),
                                                   argument("", true, 5)}));
    EXPECT_EQ(s.state.settled_bytes, 5u);
    // The final call closes the segment. An owner left behind would make the next text look like a
    // continuation of it.
    EXPECT_FALSE(s.state.owner);
}

// The reply keeps 6 bytes where 3 were sent. Settled is sent minus kept, and in unsigned
// arithmetic 3 - 6 would wrap to a huge count, so nothing is added. The reply's pending is still
// taken over as it stands.
TEST(StreamGuard, APendingLongerThanSentSettlesNothing) {
    Stream s;
    s.script({allow("", "abcdef")});
    s.feed({events::TextDelta{"abc"}});
    EXPECT_EQ(s.state.settled_bytes, 0u);
    EXPECT_EQ(s.state.pending, "abcdef");
}

// An owner is more than an output index: the event kind and the item id count too. When it
// changes, the held text is decided by a final call before the new text is looked at, so text from
// two places never mixes in one call.
TEST(StreamGuard, ANewOwnerEndsTheSegmentFirst) {
    struct Case {
        const char* name;
        ProviderEvent first;
        ProviderEvent second;
    };
    const Case cases[] = {
        {"text, then refusal", events::TextDelta{"a"}, events::RefusalDelta{"b"}},
        {"same output index, another item", events::ProviderTextDelta{0, "m1", "a"},
         events::ProviderTextDelta{0, "m2", "b"}},
        {"answer text, then reasoning text", events::TextDelta{"a"}, events::ReasoningTextDelta{"b"}},
    };
    for (const Case& c : cases) {
        Stream s;
        s.script({allow("", "a"), allow("a"), allow("", "b")});
        // Only the first event is out at this point: the final call released its "a", while "b" is
        // held in the new segment. That "a" settled 1 byte, which is why the third call reports 1.
        EXPECT_EQ(s.feed({c.first, c.second}), std::vector<ProviderEvent>{c.first}) << c.name;
        EXPECT_EQ(s.calls(),
                  (std::vector<std::string>{argument("a", false, 0), argument("a", true, 0), argument("b", false, 1)}))
            << c.name;
    }
    // Text of the same owner joins the open segment.
    Stream same;
    // With kind, index and item all equal, the second delta extends the held text to "ab", and no
    // final call comes between them.
    same.script({allow("", "a"), allow("", "ab")});
    same.feed({events::ProviderTextDelta{0, "m1", "a"}, events::ProviderTextDelta{0, "m1", "b"}});
    EXPECT_EQ(same.calls(), (std::vector<std::string>{argument("a", false, 0), argument("ab", false, 0)}));
}

// Usage carries no text and does not wait, so it overtakes the held text. A block start must not:
// the text before it belongs to the earlier block, so it is released first, and the same holds for
// the terminal.
TEST(StreamGuard, PassedEventsGoFirstBoundariesAndTerminalsEndTheSegment) {
    Stream s;
    s.script({allow("", "held"), allow("held"), allow("", "more"), allow("more")});
    EXPECT_EQ(s.feed({events::TextDelta{"held"}, events::Usage{}, events::TextBlockStarted{1},
                      events::TextDelta{"more"}, events::Completed{}}),
              (std::vector<ProviderEvent>{events::Usage{}, events::TextDelta{"held"}, events::TextBlockStarted{1},
                                          events::TextDelta{"more"}, events::Completed{}}));
    // Two calls for each of the two segments: one when the text arrives and one final call when
    // the segment ends. Usage adds none.
    EXPECT_EQ(s.calls().size(), 4u);

    // No open segment: a boundary and a terminal pass alone, without a call.
    Stream idle;
    EXPECT_EQ(idle.feed({events::TextBlockStarted{0}, events::Completed{}}),
              (std::vector<ProviderEvent>{events::TextBlockStarted{0}, events::Completed{}}));
    EXPECT_TRUE(idle.calls().empty());
}

// There is no text to decide, so no call is made, but the segment is open all the same. The
// terminal therefore still makes a final call, with empty pending; an empty release then produces
// no text event.
TEST(StreamGuard, AnEmptyDeltaOpensASegmentWithoutACall) {
    Stream s;
    s.script({allow("")});
    EXPECT_EQ(s.feed({events::TextDelta{""}}), std::vector<ProviderEvent>{});
    EXPECT_TRUE(s.calls().empty());
    EXPECT_EQ(s.feed({events::Completed{}}), std::vector<ProviderEvent>{events::Completed{}});
    EXPECT_EQ(s.calls(), std::vector<std::string>{argument("", true, 0)});
}

// There are two ways to end here. Kinds the stream guard cannot inspect piece by piece are refused
// without a call, and a decision that blocks or cannot be read fails after one call. A block
// without its own failure gives the incomplete failure here, not the blocked one of the buffered
// check.
TEST(StreamGuard, RefusalsAndUnreadableDecisionsEndTheStream) {
    const Failure incomplete = build_guardrail_incomplete_failure();
    const Failure own = build_failure(FailureClass::refusal, "not this");
    struct Case {
        const char* name;
        ProviderEvent event;
        std::optional<Reply> reply;
        Failure failure;
    };
    // A null release or pending is unreadable, although an absent one counts as empty text: null
    // is not taken to mean that nothing is held.
    const Case cases[] = {
        {"image", events::Image{"data:x"}, std::nullopt, incomplete},
        {"tool call", events::ToolCallStarted{}, std::nullopt, incomplete},
        {"citation", events::CitationDelta{0, "{}"}, std::nullopt, incomplete},
        {"log probabilities", events::ChoiceLogprobsDelta{}, std::nullopt, incomplete},
        {"block with a failure", events::TextDelta{"x"},
         Reply{R"({"action":"block","failure":{"failure_class":"refusal","safe_message":"not this"}})"}, own},
        {"block without one", events::TextDelta{"x"}, Reply{R"({"action":"block"})"}, incomplete},
        {"null release", events::TextDelta{"x"}, Reply{R"({"action":"allow","release":null})"}, incomplete},
        {"null pending", events::TextDelta{"x"}, Reply{R"(["allow","",null])"}, incomplete},
        {"bridge error", events::TextDelta{"x"}, test_support::internal_error(), incomplete},
    };
    for (const Case& c : cases) {
        Stream s;
        // The refused kinds get no script, so the call count below must be 0 for them.
        if (c.reply) s.script({*c.reply});
        s.feed({c.event});
        EXPECT_EQ(s.failure, c.failure) << c.name;
        EXPECT_EQ(s.calls().size(), c.reply ? 1u : 0u) << c.name;
        if (c.reply) {
            EXPECT_EQ(s.state.pending, "x") << c.name;  // a refusal leaves the state as it was
        }
    }
}

// The redacted thinking belongs to another owner than the reasoning text, so its arrival closes
// the first segment and lets "[r]" out, while "opaque" itself waits for the terminal.
TEST(StreamGuard, ReasoningTheClientSeesIsHeldLikeText) {
    Stream s;
    s.script({allow("", "secret"), allow("[r]"), allow("", "opaque"), allow("OPAQUE")});
    EXPECT_EQ(s.feed({events::ReasoningTextDelta{"secret"}, events::RedactedThinking{2, "opaque"}}),
              std::vector<ProviderEvent>{events::ReasoningTextDelta{"[r]"}});
    EXPECT_EQ(s.feed({events::Completed{}}),
              (std::vector<ProviderEvent>{events::ReasoningTextDelta{"[r]"}, events::RedactedThinking{2, "OPAQUE"},
                                          events::Completed{}}));
    EXPECT_EQ(s.calls()[0], argument("secret", false, 0));
    // The count follows the text that was sent, not what was released: "secret" has 6 bytes
    // although its release "[r]" has only 3.
    EXPECT_EQ(s.calls()[2], argument("opaque", false, 6));
}

// Thinking, summaries and route reasoning arrive whether or not the client is shown them; each
// is held in a segment of its own place and released there.
TEST(StreamGuard, EveryReasoningFormIsHeldWhereItBelongs) {
    struct Case {
        const char* name;
        ProviderEvent a, b;  // one owner's two deltas
        ProviderEvent c;     // the next owner's
        ProviderEvent ab_released, c_released;
    };
    // Each row changes one part of the place: the summary part, the block index or the route. The
    // released event must carry the place of its own segment, and the two deltas of one owner come
    // out joined as a single event.
    const Case cases[] = {
        {"summary, then its next part", events::ReasoningSummaryDelta{1, 0, "rs", "a"},
         events::ReasoningSummaryDelta{1, 0, "rs", "b"}, events::ReasoningSummaryDelta{1, 1, "rs", "c"},
         events::ReasoningSummaryDelta{1, 0, "rs", "AB"}, events::ReasoningSummaryDelta{1, 1, "rs", "C"}},
        {"thinking, then another block", events::ThinkingDelta{0, "a"}, events::ThinkingDelta{0, "b"},
         events::ThinkingDelta{2, "c"}, events::ThinkingDelta{0, "AB"}, events::ThinkingDelta{2, "C"}},
        {"route reasoning, then another route", events::ReasoningContentDelta{"r1", "a"},
         events::ReasoningContentDelta{"r1", "b"}, events::ReasoningContentDelta{"r2", "c"},
         events::ReasoningContentDelta{"r1", "AB"}, events::ReasoningContentDelta{"r2", "C"}},
    };
    for (const Case& c : cases) {
        Stream s;
        s.script({allow("", "a"), allow("", "ab"), allow("AB"), allow("", "c"), allow("C")});
        // Both deltas have been sent and nothing is out yet, since each reply kept its whole text.
        EXPECT_EQ(s.feed({c.a, c.b}), std::vector<ProviderEvent>{}) << c.name;
        EXPECT_EQ(s.feed({c.c, events::Completed{}}),
                  (std::vector<ProviderEvent>{c.ab_released, c.c_released, events::Completed{}}))
            << c.name;
        // The third call ends the first segment because "c" has another owner. It settles the 2
        // bytes of "ab", so both calls for "c" report 2.
        EXPECT_EQ(s.calls(), (std::vector<std::string>{argument("a", false, 0), argument("ab", false, 0),
                                                       argument("ab", true, 0), argument("c", false, 2),
                                                       argument("c", true, 2)}))
            << c.name;
        EXPECT_FALSE(s.failure) << c.name;
    }
}

// A thought part is one JSON value and cannot be split across segments, so its text is decided in
// a single final call. The answer is written back into a copy of the part, with the signature
// beside it left as it was.
TEST(StreamGuard, AThoughtPartIsDecidedWholeAndKeepsItsSignature) {
    json::Object with_text;
    with_text.insert_new("text", json::Value("thinking aloud"));
    with_text.insert_new("thoughtSignature", json::Value("sig"));
    // Copied from the original before the text is changed, so the two differ in that one member
    // and the comparison would show a lost signature.
    json::Object rewritten = with_text;
    *rewritten.find("text") = json::Value("[hidden]");
    json::Object signature_only;
    signature_only.insert_new("thought", json::Value(true));
    signature_only.insert_new("thoughtSignature", json::Value("sig"));
    // The event holds a shared pointer to a constant value, so a rewrite has to build a new value
    // instead of changing the one it was given.
    const auto part = [](json::Object o) {
        return ProviderEvent(events::GeminiThoughtPart{std::make_shared<const json::Value>(std::move(o))});
    };

    Stream s;
    s.script({allow("", "a"), allow("a"), allow("[hidden]")});
    EXPECT_EQ(s.feed({events::TextDelta{"a"}, part(with_text), part(signature_only)}),
              (std::vector<ProviderEvent>{events::TextDelta{"a"}, part(rewritten), part(signature_only)}));
    // The open text segment ends first; the part's text goes in one final call; the part without
    // text needs none.
    EXPECT_EQ(s.calls(), (std::vector<std::string>{argument("a", false, 0), argument("a", true, 0),
                                                   argument("thinking aloud", true, 1)}));
}

// Objects are read by name, in any order and with unknown members ignored; arrays by position:
// action, release, pending, failure.
TEST(SegmentDecision, ObjectAndArrayForms) {
    auto object = read_segment_decision(R"({"pending":"p","x":1,"action":"allow"})");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->pending, "p");
    // An absent release reads as empty text, so a reply may leave it out when nothing goes out.
    EXPECT_EQ(object->release, "");
    auto array = read_segment_decision(R"(["allow","r","p",null])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->release, "r");
    EXPECT_FALSE(array->failure);
    // A fifth element is one more than the array form has, and the reply is rejected instead of
    // being cut to four.
    EXPECT_FALSE(read_segment_decision(R"(["allow","r","p",null,1])"));
    // The action is the one member without a default: a release alone does not say that the text
    // was allowed.
    EXPECT_FALSE(read_segment_decision(R"({"release":"r"})"));
}

}  // namespace
}  // namespace cvn::guardrails
