// Tool-call assembly: where the argument value closes, how tails, phantoms and cut-off calls
// end, and what a completed call carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/tool_arguments.hpp"

namespace cvn::events {
namespace {

// Builds a call that counts as started, with the flags custom, server, closed and done left at
// their defaults. Tests set the ones they need before appending, because custom changes how pieces
// are taken.
OpenToolCall started_call(std::string name = "f") {
    OpenToolCall call;
    call.call_id = "call_1";
    call.name = std::move(name);
    call.started = true;
    return call;
}

// Here forwarded holds one entry for each piece. An empty optional means the whole piece went to
// the tail, which differs from an empty string, the result of an empty piece.
struct AppendCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::optional<std::string>> forwarded;
    std::string arguments;
    std::string tail;
    bool closed;
};

// Arguments are scanned as they arrive, and the value closes when the bracket depth returns to
// zero. White space directly after the close still belongs to the arguments; from the first other
// character on, everything goes to the tail, later spaces included. So "{}", "x", " y" leaves "{}"
// and the tail "x y".
TEST(AppendToolArguments, TracksWhereTheTopLevelValueCloses) {
    // The string and escape state has to survive between pieces. When a piece ends in a backslash,
    // the quote that opens the next one is escaped, so the brace after it is still string text and
    // must not close the value. A closing bracket at depth zero must not push the depth below
    // zero, or the object after it would never close. A bare number opens no bracket and so never
    // closes.
    const AppendCase cases[] = {
        {"object in two pieces", {"{\"a\":", "1}"}, {"{\"a\":", "1}"}, "{\"a\":1}", "", true},
        {"second copy after spaces",
         {"{\"a\":1}", "  {\"a\":1}"},
         {"{\"a\":1}", "  "},
         "{\"a\":1}  ",
         "{\"a\":1}",
         true},
        {"text after the close in the same piece", {"{} \n{}x"}, {"{} \n"}, "{} \n", "{}x", true},
        {"no leading space goes to the tail", {"{}", "[]"}, {"{}", std::nullopt}, "{}", "[]", true},
        {"a tail keeps growing", {"{}", "x", " y"}, {"{}", std::nullopt, std::nullopt}, "{}", "x y", true},
        {"brace inside a string", {"{\"a\":\"}\"", "}"}, {"{\"a\":\"}\"", "}"}, "{\"a\":\"}\"}", "", true},
        {"escaped quote inside a string",
         {"{\"a\":\"\\\"}", "\"}"},
         {"{\"a\":\"\\\"}", "\"}"},
         "{\"a\":\"\\\"}\"}",
         "",
         true},
        {"escape split across pieces",
         {"{\"a\":\"\\", "\"}\"}"},
         {"{\"a\":\"\\", "\"}\"}"},
         "{\"a\":\"\\\"}\"}",
         "",
         true},
        {"closing bracket at depth zero is ignored", {"]{", "}"}, {"]{", "}"}, "]{}", "", true},
        {"a bare number never closes", {"12", "3"}, {"12", "3"}, "123", "", false},
        {"empty piece", {""}, {""}, "", "", false},
    };
    for (const AppendCase& c : cases) {
        // One call takes all the pieces of a row, since the depth, string state and tail carry
        // over from piece to piece.
        OpenToolCall call = started_call();
        std::vector<std::optional<std::string>> forwarded;
        for (const std::string& piece : c.pieces) forwarded.push_back(append_tool_arguments(call, piece));
        EXPECT_EQ(forwarded, c.forwarded) << c.name;
        EXPECT_EQ(call.arguments, c.arguments) << c.name;
        EXPECT_EQ(call.tail, c.tail) << c.name;
        EXPECT_EQ(call.closed, c.closed) << c.name;
    }
}

// Custom input is free text with no JSON boundary, so "{}" does not close it and what follows is
// still forwarded. Nothing may reach the tail, or the text would lose its end.
TEST(AppendToolArguments, CustomCallsTakeEveryPieceWhole) {
    OpenToolCall call = started_call();
    call.custom = true;
    EXPECT_EQ(append_tool_arguments(call, "{} trailing"), "{} trailing");
    EXPECT_EQ(append_tool_arguments(call, "}}"), "}}");
    EXPECT_EQ(call.arguments, "{} trailing}}");
    EXPECT_TRUE(call.tail.empty());
}

struct CompleteCase {
    const char* name;
    std::vector<std::string> pieces;
    bool custom;
    // Empty when the call fails; else its raw arguments.
    std::optional<std::string> raw_arguments;
    // Compared in full, including the byte count, so the row's text and its message have to change
    // together.
    std::string failure;  // safe message, when it fails
};

// Completion decides what a tail means. Repeats of the value, empty literals and Unicode white
// space are dropped; other text makes the call fail. White space taken in before the tail began
// stays in the raw arguments, which is why the first row ends in two spaces.
TEST(CompleteToolCall, TailsObjectsAndBounds) {
    // The object {"a":1} has 7 bytes, so the stray character is at column 8 and the reported size
    // of 8 includes the tail. [1] is valid JSON but fails because arguments must be an object.
    // Custom input is not parsed at all.
    const CompleteCase cases[] = {
        {"duplicate value dropped", {"{\"a\":1}", "  {\"a\":1} {\"a\":1}"}, false, "{\"a\":1}  ", ""},
        {"empty literals dropped", {"{}", " {} [] \"\" "}, false, "{} ", ""},
        {"tail of Unicode white space ignored", {"{\"a\":1}", "\xC2\xA0"}, false, "{\"a\":1}", ""},
        {"trailing letter fails",
         {"{\"a\":1}x"},
         false,
         std::nullopt,
         "streamed tool arguments are not valid JSON: trailing characters at line 1 column 8 (8 bytes)"},
        {"extra closing brace fails",
         {"{\"a\":1}}"},
         false,
         std::nullopt,
         "streamed tool arguments are not valid JSON: trailing characters at line 1 column 8 (8 bytes)"},
        {"array fails", {"[1]"}, false, std::nullopt, "streamed tool arguments must decode to an object (3 bytes)"},
        {"custom input is free text", {"not json"}, true, "not json", ""},
    };
    for (const CompleteCase& c : cases) {
        OpenToolCall call = started_call();
        call.custom = c.custom;
        for (const std::string& piece : c.pieces) (void)append_tool_arguments(call, piece);
        EventList events;
        auto result = complete_tool_call(3, call, events);
        // The call is marked done on failure as well as on success.
        EXPECT_TRUE(call.done) << c.name;
        if (!c.raw_arguments) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().safe_message, c.failure) << c.name;
            EXPECT_EQ(result.error().failure_class, records::FailureClass::malformed_response);
            // Broken arguments come from the provider, so the failure lets another deployment be
            // tried.
            EXPECT_TRUE(result.error().failover_eligible);
            continue;
        }
        ASSERT_TRUE(result) << c.name;
        // Only the completion is emitted here, because append_tool_arguments already returned the
        // argument text for forwarding.
        ASSERT_EQ(events.size(), 1u) << c.name;
        const auto* completed = events[0].get_if<ToolCallCompleted>();
        ASSERT_NE(completed, nullptr) << c.name;
        EXPECT_EQ(completed->index, 3u);
        EXPECT_EQ(completed->call.raw_arguments, *c.raw_arguments) << c.name;
        EXPECT_EQ(completed->call.custom, c.custom);
    }
}

// A started function call without arguments completes as "{}". The delta comes first, so a reader
// that joins the deltas ends up with the same text as the completed call.
TEST(CompleteToolCall, StartedCallsWithoutArgumentsAndPhantoms) {
    OpenToolCall plain = started_call();
    EventList events;
    ASSERT_TRUE(complete_tool_call(0, plain, events));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(*events[0].get_if<ToolArgumentsDelta>(), (ToolArgumentsDelta{0, "{}"}));
    EXPECT_EQ(events[1].get_if<ToolCallCompleted>()->call.raw_arguments, "{}");

    OpenToolCall server = started_call();
    // The server flag changes the kinds of the two events, not their number or order.
    server.server = true;
    events.clear();
    ASSERT_TRUE(complete_tool_call(1, server, events));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind(), EventKind::server_tool_arguments_delta);
    EXPECT_EQ(events[1].kind(), EventKind::server_tool_use_completed);

    OpenToolCall custom = started_call();
    // Empty text is valid custom input, so no "{}" is made up for it and no delta is sent.
    custom.custom = true;
    events.clear();
    ASSERT_TRUE(complete_tool_call(2, custom, events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get_if<ToolCallCompleted>()->call.raw_arguments, "");

    // Neither started nor given arguments: dropped without an event and left open.
    OpenToolCall phantom;
    phantom.call_id = "x";
    events.clear();
    ASSERT_TRUE(complete_tool_call(4, phantom, events));
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(phantom.done);
}

// The limits count characters, not bytes: 256 two-byte characters pass at 512 bytes, while 257
// single-byte ones fail. A namespace may be absent, but one that is present must not be empty.
TEST(CompleteToolCall, BoundsInCharacters) {
    struct Case {
        const char* name;
        std::string call_id;
        std::string tool_name;
        std::optional<std::string> namespace_;
        bool ok;
    };
    std::string multibyte_name;
    for (int i = 0; i < 256; ++i) multibyte_name += "\xC3\xA9";
    const Case cases[] = {
        {"empty id", "", "f", std::nullopt, false},
        {"name of 257", "id", std::string(257, 'n'), std::nullopt, false},
        {"name of 256 multi-byte characters", "id", multibyte_name, std::nullopt, true},
        {"empty namespace", "id", "f", std::string(), false},
        {"namespace of 256", "id", "f", std::string(256, 's'), true},
        {"id of 65,537", std::string(65'537, 'i'), "f", std::nullopt, false},
    };
    for (const Case& c : cases) {
        OpenToolCall call = started_call(c.tool_name);
        call.call_id = c.call_id;
        call.namespace_ = c.namespace_;
        (void)append_tool_arguments(call, "{}");
        EventList events;
        auto result = complete_tool_call(0, call, events);
        EXPECT_EQ(result.has_value(), c.ok) << c.name;
        if (!result) {
            // Every broken bound gives this same message. The 2 bytes are the size of the
            // arguments "{}", not of the id, name or namespace that is out of range.
            EXPECT_EQ(result.error().safe_message, "streamed tool call is incomplete (2 bytes)") << c.name;
        }
    }
}

// Call 0 stops inside a string and call 2 inside an array, so both are dropped. Call 1 is whole
// and completes. Cut calls do not make the close fail; any_cut is the only sign the caller gets of
// them.
TEST(CloseOpenToolCalls, CutOffCallsAreDroppedAndReported) {
    ToolCallTable table;
    table.emplace(2, started_call());
    table.emplace(0, started_call());
    table.emplace(1, started_call());
    (void)append_tool_arguments(table[0], "{\"a\":\"cut");
    (void)append_tool_arguments(table[1], "{}");
    (void)append_tool_arguments(table[2], "{\"b\":[1,");
    auto closed = close_open_tool_calls(table, "stop");
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->any_cut);
    ASSERT_EQ(closed->events.size(), 1u);
    EXPECT_EQ(closed->events[0].get_if<ToolCallCompleted>()->index, 1u);
    // Dropped calls are marked done too, which is what keeps the second pass from handling them
    // again.
    for (auto& [index, call] : table) EXPECT_TRUE(call.done) << index;
    // A second pass finds nothing open.
    auto again = close_open_tool_calls(table, "stop");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->events.empty());
}

// A call counts as cut when its text begins an object, leading spaces allowed, and simply runs
// out. {"a" could still go on with a colon, so it is cut. {"a" 1 is already wrong before its end
// and no further text could mend it, so it is not. Neither is an array, empty text or a finished
// object.
TEST(CloseOpenToolCalls, CutTestNeedsAnObjectEndedByTheText) {
    const std::pair<const char*, bool> cases[] = {
        {"{\"a\":\"x", true},  {"  {\"a\":[", true}, {"{\"a\"", true},    {"{\"a\":1}", false},
        {"{\"a\":1}}", false}, {"[1,", false},       {"{\"a\" 1", false}, {"", false},
    };
    for (const auto& [arguments, cut] : cases) {
        OpenToolCall call = started_call();
        // The text is set directly, without append_tool_arguments, so closed and tail keep their
        // defaults and the text alone decides.
        call.arguments = arguments;
        EXPECT_EQ(drop_if_cut_mid_fragment(call, "stream_end"), cut) << arguments;
        // A call that is not cut stays open, so it can still go through normal completion.
        EXPECT_EQ(call.done, cut) << arguments;
    }
}

// An incomplete response is closed more strictly than a normal one. Call 3 was started but has no
// arguments, and it is dropped here, where complete_tool_call would have given it "{}". Call 2
// completes because free text has no end that could be missing.
TEST(CloseToolCallsAtIncomplete, OnlyObjectsAndCustomCallsComplete) {
    ToolCallTable table;
    table.emplace(0, started_call());
    table.emplace(1, started_call());
    table.emplace(2, started_call());
    table.emplace(3, started_call());
    (void)append_tool_arguments(table[0], "{\"ok\":true}");
    (void)append_tool_arguments(table[1], "{\"half\":");
    table[2].custom = true;
    (void)append_tool_arguments(table[2], "free");
    auto events = close_tool_calls_at_incomplete(table);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0].get_if<ToolCallCompleted>()->index, 0u);
    EXPECT_EQ((*events)[1].get_if<ToolCallCompleted>()->index, 2u);
    // Calls 1 and 3 produce no event, but they are marked done so that they do not remain open.
    EXPECT_TRUE(table[1].done);
    EXPECT_TRUE(table[3].done);
}

}  // namespace
}  // namespace cvn::events
