// The per-event stage on events put straight into the pending queue: the open-tool sets,
// progress and the first-token disarm, interception, the single-tool-call lock, native tool
// names and the connected-credential rewrite.
#include "relay/stage.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "support/fake_clock.hpp"

namespace cvn::relay {
namespace {

using events::ProviderDialect;
using namespace events;

// The body is null because these tests fill the pending queue by hand and do not read from a
// stream. The clock stands still at 42 s, a value the progress tests look for, and the first-token
// deadline lies at 100 s, well after it.
RelayState make_state(ProviderDialect dialect = ProviderDialect::openai_compatible) {
    return create_relay_state(nullptr, dialect, Instant(std::chrono::seconds(100)), std::nullopt,
                              std::make_shared<test_support::FakeClock>(Instant(std::chrono::seconds(42))));
}

// Runs every event through the stage; the ready queue afterwards.
std::expected<std::vector<ProviderEvent>, Failure> stage_all(RelayState& state, std::vector<ProviderEvent> input) {
    // Events are moved in the given order, since the open-tool sets and the single-call lock
    // depend on which event comes first.
    for (auto& event : input) state.pending_events.push_back(std::move(event));
    for (;;) {
        // The result has three meanings: an error ends the run at once, true means that the stage
        // did some work and should be called again, and false means that nothing is left to move.
        auto moved = apply_stop_sequences(state);
        if (!moved) return std::unexpected(moved.error());
        if (!*moved) break;
    }
    std::vector<ProviderEvent> out(std::make_move_iterator(state.ready_events.begin()),
                                   std::make_move_iterator(state.ready_events.end()));
    // Moving out of the queue leaves emptied events behind. Clearing them lets a later call on the
    // same state return its own events alone.
    state.ready_events.clear();
    return out;
}

// The call id is derived from the index, here and in completed(), so a start and a completion with
// the same index describe the same call.
ProviderEvent started(std::uint32_t index, std::string name) {
    ToolCallStarted e;
    e.index = index;
    e.call_id = "call_" + std::to_string(index);
    e.name = std::move(name);
    return e;
}
ProviderEvent args(std::uint32_t index, std::string text) { return ToolArgumentsDelta{index, std::move(text)}; }
ProviderEvent completed(std::uint32_t index, std::string name, std::string raw) {
    ToolCallCompleted e;
    e.index = index;
    e.call.call_id = "call_" + std::to_string(index);
    e.call.name = std::move(name);
    e.call.raw_arguments = std::move(raw);
    return e;
}
// These events describe the output item that wraps a function call. They carry the same index as
// the call, which is how the single-call lock can drop them together with it.
ProviderEvent tool_item(std::uint32_t index, bool done) {
    if (done)
        return ProviderOutputItemCompleted{index, ProviderItemKind::function_call, "fc", std::nullopt, std::nullopt};
    return ProviderOutputItemStarted{index, ProviderItemKind::function_call, "fc", std::nullopt, std::nullopt};
}

std::vector<std::string> kinds(const std::vector<ProviderEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(event_kind_name(e.kind()));
    return out;
}

// Each kind of open tool has its own set and key: server tools go by use id, hosted items by item
// id and Anthropic calls by index. The deadline rules depend on these sets, so an entry left
// behind would change how long a silent stream may last.
TEST(RelayStage, OpenToolSetsFollowTheirPairs) {
    RelayState state = make_state(ProviderDialect::anthropic_messages);
    // All seven events pass through, even the results with an unknown id or unreadable content,
    // which merely leave the sets alone. The image item is not recorded as open, while the web
    // search and the tool listing are.
    auto staged = stage_all(state, {
                                       ServerToolUseStarted{0, "srv_1", "web_search"},
                                       ServerToolResult{0, R"({"tool_use_id":"never_started"})"},
                                       ServerToolResult{0, "not json"},
                                       HostedToolItemStarted{1, "ws_1", "web_search_call", "{}"},
                                       HostedToolItemStarted{2, "img_1", "image_generation", "{}"},
                                       HostedToolItemStarted{3, "mcp_1", "mcp_list_tools", "{}"},
                                       started(4, "f"),
                                   });
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->size(), 7u);
    EXPECT_EQ(state.stage_tables().open_server_tool_uses, (std::set<std::string>{"srv_1"}));
    EXPECT_EQ(state.stage_tables().open_hosted_tool_items, (std::set<std::string>{"mcp_1", "ws_1"}));
    EXPECT_EQ(state.stage_tables().open_anthropic_tool_calls, (std::set<std::uint32_t>{4}));

    // The closing event is matched by id alone: mcp_1 is closed although its completion carries a
    // different tool name.
    ASSERT_TRUE(stage_all(state, {ServerToolResult{0, R"({"tool_use_id":"srv_1"})"},
                                  HostedToolItemCompleted{1, "ws_1", "web_search_call", "{}"},
                                  HostedToolItemCompleted{3, "mcp_1", "other", "{}"}, completed(4, "f", "{}")}));
    EXPECT_TRUE(state.stage_tables().open_server_tool_uses.empty());
    EXPECT_TRUE(state.stage_tables().open_hosted_tool_items.empty());
    EXPECT_TRUE(state.stage_tables().open_anthropic_tool_calls.empty());

    // The same start event under another dialect leaves the Anthropic set empty.
    RelayState compatible = make_state();
    ASSERT_TRUE(stage_all(compatible, {started(0, "f")}));
    EXPECT_TRUE(compatible.stage_tables().open_anthropic_tool_calls.empty());
}

// Progress means that the event brings real content. The answer feeds last_progress, so an event
// wrongly counted here would keep a stalled stream alive.
TEST(RelayStage, ProgressTable) {
    auto part = [](std::string json) {
        return ProviderEvent(GeminiThoughtPart{std::make_shared<const json::Value>(*json::parse_json_value(json))});
    };
    // Events with a text payload count only when it is not empty. A Gemini part needs a non-empty
    // string: an empty signature or the number 5 as text is not enough. A tool start counts by
    // itself, while item starts, usage and the terminal do not.
    const std::pair<ProviderEvent, bool> cases[] = {
        {TextDelta{""}, false},
        {TextDelta{"a"}, true},
        {ReasoningTextDelta{"r"}, true},
        {ToolArgumentsDelta{0, ""}, false},
        {Image{""}, false},
        {Image{"data:image/png;base64,AA"}, true},
        {ThinkingSignature{0, "sig"}, true},
        {RedactedThinking{0, ""}, false},
        {EncryptedReasoning{0, "rs", "blob"}, true},
        {part(R"({"text":"t"})"), true},
        {part(R"({"thoughtSignature":""})"), false},
        {part(R"({"text":5})"), false},
        {started(0, "f"), true},
        {CitationDelta{0, "{}"}, true},
        {ProviderOutputItemStarted{}, false},
        {Usage{}, false},
        {Completed{}, false},
    };
    for (const auto& [event, progress] : cases) {
        EXPECT_EQ(is_progress_event(event), progress) << event_kind_name(event.kind());
    }
}

TEST(RelayStage, ProgressDisarmsTheFirstTokenDeadlineOnlyWhenAsked) {
    RelayState state = make_state();
    ASSERT_TRUE(stage_all(state, {TextDelta{""}}));
    // Empty text has gone through the stage, yet no progress time has been set.
    EXPECT_FALSE(state.last_progress);
    ASSERT_TRUE(stage_all(state, {TextDelta{"a"}}));
    // The time comes from the relay's clock, which stands at 42 s. Since disarm_on_progress was
    // left unset, the first-token deadline stays armed in spite of the progress.
    EXPECT_EQ(state.last_progress, Instant(std::chrono::seconds(42)));
    EXPECT_TRUE(state.first_token_armed);

    // A completed intercepted call is progress although the stream never shows it.
    RelayState intercepted = make_state();
    intercepted.disarm_on_progress = true;
    // Naming the tool is what switches interception on; its events are then collected instead of
    // being passed to the ready queue.
    intercepted.stage_tables().interception.intercepted_tool_name = "search";
    auto staged = stage_all(intercepted, {completed(0, "search", "{}")});
    ASSERT_TRUE(staged);
    EXPECT_TRUE(staged->empty());
    EXPECT_TRUE(intercepted.last_progress);
    EXPECT_FALSE(intercepted.first_token_armed);
}

// Interception is bounded both by the number of calls and by the size of their arguments. Going
// past either bound sets a flag and stores nothing more, but the calls are still kept out of the
// stream.
TEST(RelayStage, InterceptionCollectsEightCallsAndFlagsTheRest) {
    RelayState state = make_state();
    state.stage_tables().interception.intercepted_tool_name = "search";
    std::vector<ProviderEvent> input{TextDelta{"a"}};
    // Ten intercepted calls are sent: 0 to 7 are stored, 8 and 9 only raise the flag. The text
    // before them and the call to another tool after them come through, which gives exactly two
    // visible events.
    for (std::uint32_t i = 0; i < 10; ++i) {
        input.push_back(started(i, "search"));
        input.push_back(args(i, "{}"));
        input.push_back(completed(i, "search", "{\"q\":" + std::to_string(i) + "}"));
    }
    input.push_back(started(10, "other"));
    auto staged = stage_all(state, std::move(input));
    ASSERT_TRUE(staged);
    EXPECT_EQ(kinds(*staged), (std::vector<std::string>{"text_delta", "tool_call_started"}));
    ASSERT_EQ(state.stage_tables().interception.intercepted_calls.size(), 8u);
    EXPECT_EQ(state.stage_tables().interception.intercepted_calls[7], (InterceptedToolCall{"call_7", "search", "{\"q\":7}"}));
    EXPECT_TRUE(state.stage_tables().interception.interception_overflow);
    // An index is tracked between the start and the completion of its call and removed afterwards,
    // also for the calls beyond the limit.
    EXPECT_TRUE(state.stage_tables().interception.intercepted_indexes.empty());

    RelayState bytes = make_state();
    bytes.stage_tables().interception.intercepted_tool_name = "search";
    // The size bound is inclusive and counts the arguments alone: 65,536 bytes fit although the
    // call also has an id and a name. One more byte in the next call passes it, and that call is
    // not stored.
    ASSERT_TRUE(stage_all(bytes, {completed(0, "search", std::string(65'536, 'x'))}));
    EXPECT_FALSE(bytes.stage_tables().interception.interception_overflow);
    ASSERT_TRUE(stage_all(bytes, {completed(1, "search", "y")}));
    EXPECT_TRUE(bytes.stage_tables().interception.interception_overflow);
    EXPECT_EQ(bytes.stage_tables().interception.intercepted_calls.size(), 1u);
}

// Once armed, the lock takes the index of the first tool call it sees and drops what belongs to
// any other index, so a client that asked for one call at a time gets one.
TEST(RelayStage, SerializedToolCallsPassOnlyTheFirstIndex) {
    RelayState state = make_state();
    state.stage_tables().single_tool_call.state = SingleToolCallMode::State::armed;
    // The two calls are interleaved and call 1 even finishes first. Index 0 still wins because it
    // started first; the start, arguments, completion and both item events of index 1 disappear,
    // and the text is not affected.
    auto staged =
        stage_all(state, {started(0, "a"), started(1, "b"), args(0, "{}"), args(1, "{}"), completed(1, "b", "{}"),
                          completed(0, "a", "{}"), tool_item(1, false), tool_item(1, true), TextDelta{"t"}});
    ASSERT_TRUE(staged);
    EXPECT_EQ(kinds(*staged), (std::vector<std::string>{"tool_call_started", "tool_arguments_delta",
                                                        "tool_call_completed", "text_delta"}));
    for (const auto& e : *staged) {
        if (const auto* s = e.get_if<ToolCallStarted>()) {
            EXPECT_EQ(s->index, 0u);
        }
    }
    EXPECT_EQ(state.stage_tables().single_tool_call.suppressed_tool_indexes, (std::set<std::uint32_t>{1}));
}

// The client knows a tool by its own name, so both the start and the completion have to be
// renamed. A custom tool also takes plain text, where the provider sends a JSON object with an
// input field.
TEST(RelayStage, NativeNamesAreTranslatedAndCustomInputArrivesWhole) {
    RelayState state = make_state();
    // The three values are the client's tool name, its optional namespace and whether it is a
    // custom tool, as the checks below show.
    state.stage_tables().native_tool_names["shell_native"] = NativeToolTranslation{"shell", std::string("tools"), false};
    state.stage_tables().native_tool_names["patch_native"] = NativeToolTranslation{"apply_patch", std::nullopt, true};
    // The shell call keeps its three events. The two argument pieces of the patch call are
    // withheld, and one delta with the unwrapped input is sent just before the completion. Its
    // text is "*** diff", taken from the completed arguments and not from the pieces, which spell
    // "diff".
    auto staged = stage_all(state, {started(0, "shell_native"), args(0, "{}"), completed(0, "shell_native", "{}"),
                                    started(1, "patch_native"), args(1, "{\"input\":"), args(1, "\"diff\"}"),
                                    completed(1, "patch_native", R"({"input":"*** diff"})")});
    ASSERT_TRUE(staged);
    ASSERT_EQ(kinds(*staged),
              (std::vector<std::string>{"tool_call_started", "tool_arguments_delta", "tool_call_completed",
                                        "tool_call_started", "tool_arguments_delta", "tool_call_completed"}));
    const auto& shell = *(*staged)[0].get_if<ToolCallStarted>();
    EXPECT_EQ(shell.name, "shell");
    EXPECT_EQ(shell.namespace_, "tools");
    EXPECT_FALSE(shell.custom);
    EXPECT_EQ((*staged)[2].get_if<ToolCallCompleted>()->call.namespace_, "tools");
    const auto& patch = *(*staged)[3].get_if<ToolCallStarted>();
    EXPECT_EQ(patch.name, "apply_patch");
    EXPECT_TRUE(patch.custom);
    EXPECT_EQ((*staged)[4], ProviderEvent(ToolArgumentsDelta{1, "*** diff"}));
    EXPECT_EQ((*staged)[5].get_if<ToolCallCompleted>()->call.raw_arguments, "*** diff");
    EXPECT_TRUE(state.stage_tables().translated_custom_indexes.empty());

    // The completed arguments must be an object with a string under input. Text that is not JSON,
    // a number, a missing field and an array each end the stream with the same failure.
    for (const char* raw : {"not json", R"({"input":5})", R"({"other":"x"})", R"(["input"])"}) {
        RelayState bad = make_state();
        bad.stage_tables().native_tool_names["patch_native"] = NativeToolTranslation{"apply_patch", std::nullopt, true};
        auto failed = stage_all(bad, {started(0, "patch_native"), completed(0, "patch_native", raw)});
        ASSERT_FALSE(failed) << raw;
        EXPECT_EQ(failed.error().safe_message, kTranslatedCustomToolMessage);
        EXPECT_EQ(failed.error().failure_class, records::FailureClass::malformed_response);
        // Neither another try on the same deployment nor a move to a different one is allowed for
        // this failure.
        EXPECT_FALSE(failed.error().retryable_same_deployment);
        EXPECT_FALSE(failed.error().failover_eligible);
    }
}

// With a connected credential the key belongs to the customer, so a failure gets a different
// message and is marked as customer-owned before it is handed out.
TEST(RelayStage, FailuresAreRewordedForAConnectedCredential) {
    RelayState state = make_state();
    state.connected_credential = "acme";
    Failure auth;
    auth.failure_class = records::FailureClass::provider_authentication;
    auth.safe_message = "provider rejected the key";
    state.stage_tables().open_hosted_tool_items.insert("ws");
    auto staged = stage_all(state, {Failed{auth}});
    ASSERT_TRUE(staged);
    ASSERT_EQ(staged->size(), 1u);
    const Failure& rewritten = (*staged)[0].get_if<Failed>()->failure;
    EXPECT_NE(rewritten.safe_message, auth.safe_message);
    EXPECT_TRUE(rewritten.customer_owned);
    // The failed event passes through without clearing the open-tool sets.
    EXPECT_EQ(state.stage_tables().open_hosted_tool_items.size(), 1u);

    RelayState plain = make_state();
    auto untouched = stage_all(plain, {Failed{auth}});
    // Without a connected credential the failure stays equal in every field to the one put in.
    EXPECT_EQ((*untouched)[0].get_if<Failed>()->failure, auth);
}

}  // namespace
}  // namespace cvn::relay
