// The rules the dispatch applies around every dialect, the output budget and the end rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dialects.hpp"
#include "dialects/fields.hpp"
#include "dialects/messages.hpp"
#include "dialects/openai/compatible.hpp"
#include "eventstream.hpp"
#include "json/reader.hpp"
#include "respond.hpp"

namespace cvn::dialects {
namespace {

using events::EventKind;

// A normalizer whose per-frame behaviour the test writes.
class Scripted final : public DialectNormalizer {
public:
    using Step = std::function<std::expected<void, Failure>(StreamState&, EventList&)>;
    // Each step answers one frame, so the script must hold at least as many steps as the dispatch
    // is expected to pass on.
    explicit Scripted(std::vector<Step> steps) : steps_(std::move(steps)) {}
    // The frame's content is ignored. What a step writes to the state and the event list is all
    // the dispatch gets to work with.
    std::expected<void, Failure> normalize_frame(StreamState& state, const FrameView&, EventList& events) override {
        // The index advances before the step runs, so a step that fails still counts as a frame
        // read. With at(), a frame beyond the script throws std::out_of_range and fails the test
        // instead of reading past the vector.
        return steps_.at(next_++)(state, events);
    }
    // Lets a test tell a frame the dispatch never handed over from one that was handled but gave
    // no events.
    std::size_t frames_read() const { return next_; }

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
};

// Puts the script where the dialect's own normalizer would be, so a test runs the real dispatch
// for that dialect around invented frame results. The pointer given through out does not own the
// script: the state does, so it must not be used after the state is gone.
StreamState scripted_state(ProviderDialect dialect, std::vector<Scripted::Step> steps, Scripted** out = nullptr) {
    StreamState state(dialect);
    auto normalizer = std::make_unique<Scripted>(std::move(steps));
    // Taken before the move, which empties the local pointer. The address stays good because
    // moving a unique_ptr does not move the object it owns.
    if (out) *out = normalizer.get();
    state.normalizer = std::move(normalizer);
    return state;
}

// A nullopt counter means not reported, which is different from a reported zero. The usage test
// depends on that difference.
TokenUsage usage_of(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out) {
    TokenUsage u;
    u.input_tokens = in;
    u.output_tokens = out;
    return u;
}

TEST(NormalizeProviderFrame, NothingIsReadAfterATerminalEvent) {
    Scripted* script = nullptr;
    StreamState state = scripted_state(ProviderDialect::anthropic_messages,
                                       {[](StreamState&, EventList& e) {
                                            e.emplace_back(events::Completed{});
                                            return std::expected<void, Failure>{};
                                        },
                                        [](StreamState&, EventList& e) {
                                            // This step must not run. It is in the script so that
                                            // reading a second frame would show up as an extra
                                            // event and a higher count, not as an exception from
                                            // at().
                                            e.emplace_back(events::TextDelta{"late"});
                                            return std::expected<void, Failure>{};
                                        }},
                                       &script);
    EventList events;
    ASSERT_TRUE(normalize_provider_frame(state, {}, events));
    EXPECT_TRUE(state.terminal_produced);
    // The call still succeeds after the end, even though the frame carries an error object. Late
    // input is ignored, not reported.
    ASSERT_TRUE(normalize_provider_frame(state, {"{\"error\":{}}", std::nullopt}, events));
    EXPECT_EQ(events.size(), 1u);
    // The event count alone could not rule out that the frame was read and its events dropped, so
    // the script's own counter is checked too.
    EXPECT_EQ(script->frames_read(), 1u);
}

TEST(NormalizeProviderFrame, UsageNeverDecreasesAcrossFramesAndEvents) {
    // A block dialect reports 10 input tokens, then 8 in the slot and 7 in an event.
    StreamState state =
        scripted_state(ProviderDialect::anthropic_messages,
                       {[](StreamState& s, EventList&) {
                            s.reported_usage = usage_of(10, 1);
                            return std::expected<void, Failure>{};
                        },
                        [](StreamState& s, EventList& e) {
                            s.reported_usage = usage_of(8, 2);
                            // The 7 is below the 10 already known and is raised to it, while the 5
                            // is above the 2 in the slot and stands. The event leaves the dispatch
                            // as (10, 5).
                            e.emplace_back(events::Usage{usage_of(7, 5)});
                            // The missing input count is filled with the known 10, and the output
                            // count 3 is raised to the 5 of the event before it. Events in one
                            // frame are therefore folded in order, each seeing the result of the
                            // last.
                            e.emplace_back(events::Usage{usage_of(std::nullopt, 3)});
                            return std::expected<void, Failure>{};
                        },
                        [](StreamState& s, EventList&) {
                            // The step overwrites the slot and then fails. Counter by counter, 4
                            // loses to 10 and 9 beats 5, which gives the (10, 9) expected at the
                            // end.
                            s.reported_usage = usage_of(4, 9);
                            return std::expected<void, Failure>(std::unexpected(build_malformed_stream_failure("x")));
                        }});
    EventList events;
    ASSERT_TRUE(normalize_provider_frame(state, {}, events));
    EXPECT_EQ(state.reported_usage, usage_of(10, 1));
    ASSERT_TRUE(normalize_provider_frame(state, {}, events));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].get_if<events::Usage>()->usage, usage_of(10, 5));
    EXPECT_EQ(events[1].get_if<events::Usage>()->usage, usage_of(10, 5));
    EXPECT_EQ(state.reported_usage, usage_of(10, 5));
    // The fold happens also when the frame fails.
    ASSERT_FALSE(normalize_provider_frame(state, {}, events));
    EXPECT_EQ(state.reported_usage, usage_of(10, 9));
}

TEST(NormalizeProviderFrame, AFailureDiscardsTheFramesEventsButKeepsEarlierOnes) {
    StreamState state =
        scripted_state(ProviderDialect::gemini_generate_content, {[](StreamState& s, EventList& e) {
                           e.emplace_back(events::TextDelta{"a"});
                           // Only events are rolled back on failure. What the step wrote to the
                           // state before failing stays, as the check on the stop reason shows.
                           s.stop_reason = "kept";
                           return std::expected<void, Failure>(std::unexpected(build_malformed_stream_failure("bad")));
                       }});
    EventList events;
    // The caller may collect many frames in one list, so a failure has to cut the list back to its
    // length before the frame and must not clear it.
    events.emplace_back(events::TextDelta{"earlier"});
    auto result = normalize_provider_frame(state, {}, events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().safe_message, "bad");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get_if<events::TextDelta>()->text, "earlier");
    EXPECT_EQ(state.stop_reason, "kept");
    // The discarded text does not count as output. The flag has to follow the events that were
    // kept, because the end and failure rules choose their result by it.
    EXPECT_FALSE(state.output_begun);
}

TEST(NormalizeProviderFrame, OutputBegunRule) {
    struct Case {
        const char* name;
        ProviderEvent event;
        bool begins;
    };
    // Empty text and empty arguments do not begin output, and neither do usage, signatures or
    // plain reasoning text. A tool start does so even before any arguments, and so does reasoning
    // content, unlike reasoning text.
    const Case cases[] = {
        {"empty text", events::TextDelta{""}, false},
        {"text", events::TextDelta{"a"}, true},
        {"reasoning text", events::ReasoningTextDelta{"r"}, false},
        {"reasoning content", events::ReasoningContentDelta{"d", "r"}, true},
        {"tool start", events::ToolCallStarted{0, "id", "f", false, {}, {}}, true},
        {"empty arguments", events::ToolArgumentsDelta{0, ""}, false},
        {"image", events::Image{"data:x"}, true},
        {"usage", events::Usage{}, false},
        {"thinking signature", events::ThinkingSignature{0, "sig"}, false},
    };
    for (const Case& c : cases) {
        ProviderEvent event = c.event;
        // A new state for each row keeps a flag set by one case from leaking into the next. The
        // lambda holds its own copy of the event.
        StreamState state = scripted_state(ProviderDialect::anthropic_messages, {[event](StreamState&, EventList& e) {
                                               e.push_back(event);
                                               return std::expected<void, Failure>{};
                                           }});
        EventList events;
        ASSERT_TRUE(normalize_provider_frame(state, {}, events));
        EXPECT_EQ(state.output_begun, c.begins) << c.name;
        EXPECT_FALSE(state.terminal_produced) << c.name;
    }
}

TEST(NormalizeProviderFrame, DecisionModelsDoNotServeChatStreams) {
    // Uses the real factory and not a script, because the refusal belongs to the dialect itself.
    // Another deployment may still serve the request, but repeating it on the same one would meet
    // the same refusal, hence failover without retry.
    StreamState state = make_stream_state(ProviderDialect::typesafe_halvorn);
    EventList events;
    auto result = normalize_provider_frame(state, {"{}", std::nullopt}, events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().failure_class, records::FailureClass::malformed_response);
    EXPECT_EQ(result.error().safe_message, "decision models do not serve chat streams");
    EXPECT_TRUE(result.error().failover_eligible);
    EXPECT_FALSE(result.error().retryable_same_deployment);
}

// ---------------------------------------------------------------------------------------------

TEST(SharedRoutines, SanitizeLogIdentifier) {
    // A key that is too long is cut, here from 40 to 32 characters, but one with a space or a
    // non-ASCII byte is replaced as a whole. Nothing of a rejected key reaches the result.
    const std::pair<std::string, std::string> cases[] = {
        {"", "non-identifier"},
        {"a b", "non-identifier"},
        {"a-b.c_d", "a-b.c_d"},
        {std::string(40, 'k'), std::string(32, 'k')},
        {"caf\xC3\xA9", "non-identifier"},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(sanitize_log_identifier(key), expected) << key;
}

TEST(SharedRoutines, SafeLogIdentifierAllowsSixtyFourBytes) {
    EXPECT_EQ(safe_log_identifier(std::string(64, 'a')), std::string(64, 'a'));
    // Unlike the sanitizer above, this routine does not shorten: 65 bytes is one too many and the
    // whole value is replaced.
    EXPECT_EQ(safe_log_identifier(std::string(65, 'a')), "non-identifier");
    EXPECT_EQ(safe_log_identifier("has space"), "non-identifier");
    EXPECT_EQ(safe_log_identifier(""), "non-identifier");
}

TEST(SharedRoutines, MeasureJsonSizeAtTheLimit) {
    // {"a":"…"} is 8 bytes around the text.
    json::Object exact;
    // The opening {"a":" takes 6 bytes and the closing "} takes 2. The letter x needs no escape,
    // so each one adds exactly one byte and the total lands on the limit, which is still allowed.
    exact.insert_new("a", json::Value(std::string(kJsonMeasureLimit - 8, 'x')));
    JsonSize size = measure_json_size(json::Value(exact));
    EXPECT_EQ(size.bytes, kJsonMeasureLimit);
    EXPECT_TRUE(size.within_limit);
    json::Object over;
    // Taking away 7 instead of 8 leaves the text one byte longer, the smallest document that is
    // over the limit.
    over.insert_new("a", json::Value(std::string(kJsonMeasureLimit - 7, 'x')));
    size = measure_json_size(json::Value(over));
    EXPECT_EQ(size.bytes, kJsonMeasureLimit + 1);
    EXPECT_FALSE(size.within_limit);
}

TEST(SharedRoutines, ParseFrameJson) {
    // Valid JSON that is not an object gets its own message, apart from the syntax error below.
    auto array = parse_frame_json("[1]");
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().safe_message, "provider stream event must be a JSON object");
    auto brace = parse_frame_json("{");
    ASSERT_FALSE(brace);
    // Only the start and the end of the message are checked, since the text between them comes
    // from the JSON reader. The size at the end is that of the frame, one byte here.
    EXPECT_TRUE(brace.error().safe_message.starts_with("provider stream event is not valid JSON: "));
    EXPECT_TRUE(brace.error().safe_message.ends_with(" (1 bytes)"));
    EXPECT_TRUE(brace.error().failover_eligible);
}

TEST(SharedRoutines, ProviderDetail) {
    const std::vector<std::string> none;
    // A control character ends the detail: the text from \x01 onward is dropped, not joined to
    // what came before. The escape stops at the h, which is not a hex digit.
    EXPECT_EQ(build_provider_detail("bad_code", "stop\x01here", none), "bad_code: stop");
    EXPECT_EQ(build_provider_detail(std::nullopt, "  many   words  here ", none), "many words here");
    // An empty code counts as no code, so with no message either there is no detail at all, not an
    // empty string.
    EXPECT_EQ(build_provider_detail("", std::nullopt, none), std::nullopt);
    // A code that is not a plain identifier is replaced by the placeholder, while the message
    // beside it is kept.
    EXPECT_EQ(build_provider_detail("x y", "m", none), "non-identifier: m");
    auto cut = build_provider_detail(std::nullopt, std::string(300, 'w'), none);
    ASSERT_TRUE(cut);
    EXPECT_EQ(count_characters(*cut), 240u);
}

TEST(SharedRoutines, RefusalContent) {
    records::ChatLogprobs with_refusal{std::nullopt, std::vector<records::TokenLogprob>{{"no", -0.1, {}, {}}}};
    // The refusal list is present but has no tokens. Presence alone must not count as a refusal,
    // so this differs from the case above only in being empty.
    records::ChatLogprobs empty_refusal{std::nullopt, std::vector<records::TokenLogprob>{}};
    EXPECT_TRUE(detect_refusal_event(events::RefusalDelta{"no"}));
    EXPECT_FALSE(detect_refusal_event(events::RefusalDelta{""}));
    EXPECT_TRUE(detect_refusal_event(events::ProviderRefusalDelta{0, "i", "no"}));
    EXPECT_TRUE(detect_refusal_event(events::ChoiceLogprobsDelta{0, with_refusal}));
    EXPECT_FALSE(detect_refusal_event(events::ChoiceLogprobsDelta{0, empty_refusal}));
    // The same word as ordinary text is not a refusal. The kind of event decides, not its wording.
    EXPECT_FALSE(detect_refusal_event(events::TextDelta{"no"}));
}

// ---------------------------------------------------------------------------------------------

TEST(OutputBudget, OneLimitOnTheSumOfTheThreeCounters) {
    constexpr std::uint64_t MiB = 1 << 20;
    StreamState state(ProviderDialect::openai_compatible);
    // The three charges go to separate counters, 40 + 20 + 4 = 64 MiB, and together they use the
    // budget exactly. Reaching the limit is allowed.
    ASSERT_TRUE(charge_output_budget(state, 40 * MiB));
    ASSERT_TRUE(charge_image_output(state, 20 * MiB));
    ASSERT_TRUE(charge_reasoning_output(state, 4 * MiB));
    EXPECT_EQ(state.tool_output_bytes + state.image_output_bytes + state.reasoning_output_bytes, kOutputBudgetBytes);
    // The image counter holds only 20 MiB, so this single byte can fail only because the limit
    // applies to the sum.
    auto over = charge_image_output(state, 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().failure_class, records::FailureClass::provider_internal);
    EXPECT_EQ(over.error().safe_message, kOutputLimitMessage);
    EXPECT_FALSE(over.error().failover_eligible);
    EXPECT_EQ(state.image_output_bytes, 20 * MiB + 1);  // raised before the test
}

TEST(OutputBudget, EntryLimitCountsDistinctIndexes) {
    StreamState state(ProviderDialect::openai_compatible);
    for (std::uint32_t i = 0; i < kMaxOpenTableEntries; ++i) {
        ASSERT_TRUE(admit_tool_call_index(state, i)) << i;
        // Admission only checks and does not record. The caller adds the entry, and without this
        // line the table would stay empty and the limit would not be reached.
        state.open_tool_calls.emplace(i, events::OpenToolCall{});
    }
    // An index that is already open passes even when the table is full, so further deltas for a
    // running call are not cut off. Only a new index is refused.
    EXPECT_TRUE(admit_tool_call_index(state, 7));
    EXPECT_FALSE(admit_tool_call_index(state, kMaxOpenTableEntries));
}

// ---------------------------------------------------------------------------------------------

TEST(FinishProviderStream, EndsByDialectAndOutput) {
    {
        StreamState state(ProviderDialect::gemini_generate_content);
        state.output_begun = true;
        state.reported_usage = usage_of(3, 4);
        auto end = finish_provider_stream(state);
        ASSERT_TRUE(end);
        ASSERT_EQ(end->size(), 2u);
        EXPECT_EQ((*end)[0].get_if<events::Usage>()->usage, usage_of(3, 4));
        EXPECT_EQ((*end)[1].kind(), EventKind::completed);
        // The usage is moved out into its event, so the slot is empty afterwards and the same
        // counts cannot be sent twice.
        EXPECT_FALSE(state.reported_usage);
        EXPECT_TRUE(state.terminal_produced);
    }
    {
        StreamState state(ProviderDialect::anthropic_messages);
        auto end = finish_provider_stream(state);
        ASSERT_TRUE(end);
        // Without output or a terminal event the result is a success with an empty list. The
        // caller has to check terminal_produced to learn that the stream did not end properly.
        EXPECT_TRUE(end->empty());
        EXPECT_FALSE(state.terminal_produced);
    }
    {
        // openai_compatible with a declared finish ends through its own rule even before output.
        StreamState state(ProviderDialect::openai_compatible);
        state.declared_finish_reason = "length";
        auto end = finish_provider_stream(state);
        ASSERT_TRUE(end);
        ASSERT_EQ(end->size(), 1u);
        // The declared reason decides the kind of end: "length" gives incomplete, not completed.
        // No usage was reported, so the terminal event stands alone.
        EXPECT_EQ((*end)[0].kind(), EventKind::incomplete);
    }
}

TEST(FinishProviderStream, SettlesCallsWithoutArgumentsAfterOutput) {
    StreamState state(ProviderDialect::openai_compatible);
    state.output_begun = true;
    auto call = [](std::string id, std::string arguments) {
        events::OpenToolCall c;
        c.call_id = std::move(id);
        c.name = "f";
        c.arguments = std::move(arguments);
        // Marks the call as already announced, so settling it adds no start event to the end list.
        c.started = true;
        return c;
    };
    events::OpenToolCall empty = call("a", "");
    events::OpenToolCall with_args = call("b", "{}");
    // These arguments break off in the middle of the object and do not parse, which sets this call
    // apart from the one with no arguments at all.
    events::OpenToolCall cut = call("c", "{\"x\":");
    state.open_tool_calls.emplace(0, empty);
    state.open_tool_calls.emplace(1, with_args);
    state.open_tool_calls.emplace(2, cut);
    auto end = finish_provider_stream(state);
    ASSERT_TRUE(end);
    // Of the three calls only index 1, with the complete object {}, gives an event. The empty call
    // and the cut call are left out, and the stream ends as incomplete.
    ASSERT_EQ(end->size(), 2u);
    const auto* completed = (*end)[0].get_if<events::ToolCallCompleted>();
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->index, 1u);
    EXPECT_EQ((*end)[1].kind(), EventKind::incomplete);
}

TEST(ResolveStreamFailure, GeminiFailuresDependOnOutput) {
    Failure transport = build_failure(records::FailureClass::transport, "provider transport failed; retry the request");
    transport.failover_eligible = true;
    transport.provider_detail = "body read failed";
    {
        StreamState state(ProviderDialect::gemini_generate_content);
        // Once output has begun, even a failure marked for failover becomes a normal end of the
        // stream: the usage so far, then incomplete.
        state.output_begun = true;
        state.reported_usage = usage_of(1, 2);
        auto resolved = resolve_stream_failure(state, transport);
        ASSERT_TRUE(resolved);
        ASSERT_EQ(resolved->size(), 2u);
        EXPECT_EQ((*resolved)[0].kind(), EventKind::usage);
        EXPECT_EQ((*resolved)[1].kind(), EventKind::incomplete);
        EXPECT_TRUE(state.terminal_produced);
    }
    {
        StreamState state(ProviderDialect::gemini_generate_content);
        // Before output the failure stays a failure but changes class: a malformed stream comes
        // back as a transport failure that may be retried on the same deployment.
        auto resolved = resolve_stream_failure(state, build_malformed_stream_failure("x"));
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().failure_class, records::FailureClass::transport);
        EXPECT_TRUE(resolved.error().retryable_same_deployment);
        // The same state serves again, since resolving to a failure sets no terminal. The provider
        // detail has to survive the change of class.
        auto with_detail = resolve_stream_failure(state, transport);
        ASSERT_FALSE(with_detail);
        EXPECT_EQ(with_detail.error().provider_detail, "body read failed");
    }
    {
        // Not eligible for anything: passes unchanged on Gemini; every failure passes elsewhere.
        StreamState gemini(ProviderDialect::gemini_generate_content);
        gemini.output_begun = true;
        Failure fixed = build_failure(records::FailureClass::malformed_response, "fixed");
        // Output has begun here too, so it is the missing eligibility that keeps the failure from
        // turning into an incomplete end.
        EXPECT_EQ(resolve_stream_failure(gemini, fixed).error(), fixed);
        EXPECT_EQ(resolve_stream_failure(gemini, build_output_limit_failure()).error().safe_message,
                  kOutputLimitMessage);
        StreamState compatible(ProviderDialect::openai_compatible);
        compatible.output_begun = true;
        EXPECT_EQ(resolve_stream_failure(compatible, transport).error(), transport);
    }
    {
        // A held terminal takes the failure's place, with a copy of the usage first.
        StreamState state(ProviderDialect::gemini_generate_content);
        // Output has not begun in this state, so the held event alone is what turns the failure
        // into a success.
        state.held_terminal = ProviderEvent(events::Completed{});
        state.held_at = std::chrono::steady_clock::now();
        state.reported_usage = usage_of(5, 6);
        auto resolved = resolve_stream_failure(state, transport);
        ASSERT_TRUE(resolved);
        ASSERT_EQ(resolved->size(), 2u);
        EXPECT_EQ((*resolved)[1].kind(), EventKind::completed);
        // The slot keeps its value here, unlike in finish_provider_stream, which empties it.
        EXPECT_EQ(state.reported_usage, usage_of(5, 6));
    }
}

// ---------------------------------------------------------------------------------------------
// Framing and the dialect together: any split of the body gives the same events.

std::vector<ProviderEvent> drive(const std::vector<std::string>& chunks) {
    StreamState state = make_stream_state(ProviderDialect::openai_compatible);
    framing::StreamDecoder decoder = framing::make_stream_decoder(ProviderDialect::openai_compatible);
    EventList events;
    framing::FrameList frames;
    for (const std::string& chunk : chunks) {
        // The list is reused for each chunk. Emptying it first makes sure a frame from an earlier
        // chunk is not normalized again.
        frames.clear();
        EXPECT_TRUE(framing::decode_stream_bytes(decoder, chunk, frames));
        for (const ProviderFrame& frame : frames) {
            EXPECT_TRUE(normalize_provider_frame(state, frame, events));
        }
    }
    auto last = framing::finish_stream_decoder(decoder);
    EXPECT_TRUE(last);
    // The outer test is for a decoder failure, the inner one for whether an unterminated rest was
    // left over. Both must hold before the frame is read.
    if (last && *last) {
        EXPECT_TRUE(normalize_provider_frame(state, **last, events));
    }
    // Has to come after the decoder's last frame, which may still change the state that decides
    // how the stream ends.
    auto end = finish_provider_stream(state);
    EXPECT_TRUE(end);
    if (end) {
        for (ProviderEvent& e : *end) events.push_back(std::move(e));
    }
    for (ProviderEvent& e : events) {
        // Gateway call ids differ per run.
        if (auto* start = e.get_if<events::ToolCallStarted>()) start->call_id = "id";
        // The id appears in both the start and the completed event, so both are overwritten.
        // Missing one would make equal runs compare as different.
        if (auto* done = e.get_if<events::ToolCallCompleted>()) done->call.call_id = "id";
    }
    return events;
}

// Replaces real line feeds only, and the replacement may be longer than one byte. The quotes and
// escapes inside the JSON are left as they are.
std::string with_line_ends(std::string body, std::string_view end) {
    std::string out;
    for (char c : body) {
        if (c == '\n') {
            out.append(end);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

TEST(FramedNormalizer, EverySplitPointGivesTheSameEvents) {
    // The body is built so that cuts fall in awkward places: é is two bytes, a comment line stands
    // between events, and the tool arguments {"a" and :1} arrive in separate frames, the first
    // before the function name is known.
    const std::string body =
        "data: {\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9\"}}]}\n\n"
        ": keepalive\n\n"
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"f\",\"arguments\":\":1}\"}}]}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3}}\n\n"
        "data: [DONE]\n\n";
    // With \r\n one of the cuts falls between the two characters, where a decoder could take a
    // single line end for two.
    for (std::string_view end : {"\n", "\r\n"}) {
        const std::string text = with_line_ends(body, end);
        const std::vector<ProviderEvent> whole = drive({text});
        // Fixes the size of the reference list, so that the comparisons below cannot pass merely
        // because every run lost the same events.
        ASSERT_EQ(whole.size(), 7u);
        EXPECT_EQ(whole.back().kind(), EventKind::completed);
        // Both ends are included, so the first and the last round pass one empty chunk, which the
        // decoder has to accept without effect.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            ASSERT_EQ(drive({text.substr(0, cut), text.substr(cut)}), whole) << "cut at " << cut;
        }
        // One byte per chunk puts a boundary at every position at once, which a body cut in two
        // cannot show.
        std::vector<std::string> bytes;
        for (char c : text) bytes.emplace_back(1, c);
        EXPECT_EQ(drive(bytes), whole);
    }
}

TEST(FramedNormalizer, CarriageReturnsAloneDoNotEndLines) {
    // With CR line ends the body is one unterminated line; its data is not one JSON object.
    const std::string text = with_line_ends("data: {\"choices\":[]}\n\ndata: [DONE]\n\n", "\r");
    StreamState state = make_stream_state(ProviderDialect::openai_compatible);
    framing::StreamDecoder decoder = framing::make_stream_decoder(ProviderDialect::openai_compatible);
    framing::FrameList frames;
    // Each round has its own decoder but shares the stream state. That works because the failing
    // frame produces no terminal event; if it did, later frames would be skipped with success and
    // the check for a failure would stop the test.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        framing::StreamDecoder split = framing::make_stream_decoder(ProviderDialect::openai_compatible);
        ASSERT_TRUE(framing::decode_stream_bytes(split, text.substr(0, cut), frames));
        ASSERT_TRUE(framing::decode_stream_bytes(split, text.substr(cut), frames));
        // The list is never cleared, so this also shows that no earlier round delivered a frame
        // while decoding.
        EXPECT_TRUE(frames.empty());
        auto last = framing::finish_stream_decoder(split);
        // The whole body comes out only when the decoder is finished, as a single leftover frame.
        ASSERT_TRUE(last && *last);
        EventList events;
        auto result = normalize_provider_frame(state, **last, events);
        ASSERT_FALSE(result);
        // The reader accepts {"choices":[]} and skips the carriage returns as JSON whitespace,
        // then meets the second "data:" where the text should end. The error is therefore about
        // trailing content and not about the object.
        EXPECT_TRUE(result.error().safe_message.starts_with("provider stream event is not valid JSON: trailing"));
    }
}

}  // namespace
}  // namespace cvn::dialects
