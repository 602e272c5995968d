// The Messages encoders: stream frames and bodies for tables of event lists, compared with the
// checked-in golden outputs under tests/e2e/golden/messages (which the SDK test in
// tests/e2e/test_messages_golden.py validates); every refusal of an incoherent stream with its
// exact text; the terminal objects. CVN_WRITE_GOLDEN=<dir> writes the golden files instead.
#include "encode_messages.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dialects/messages.hpp"
#include "encode_messages/aggregate.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

// Cases name only the settings they change; g++ 12 warns about every member left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace cvn::encode_messages {
namespace {

using namespace cvn::events;
using Events = std::vector<ProviderEvent>;

// ---------------------------------------------------------------------------------------------
// Event builders

ProviderEvent text(std::string s) { return TextDelta{std::move(s)}; }
// The index 0 and item id "msg_item" are fixed, so every provider text delta in these tables
// belongs to one provider item. text_held_behind_tool sends one straight after a plain text delta.
ProviderEvent provider_text(std::string s) { return ProviderTextDelta{0, "msg_item", std::move(s)}; }
ProviderEvent refusal(std::string s) { return RefusalDelta{std::move(s)}; }
ProviderEvent thinking(std::uint32_t i, std::string s) { return ThinkingDelta{i, std::move(s)}; }
ProviderEvent signature(std::uint32_t i, std::string s) { return ThinkingSignature{i, std::move(s)}; }
// Index 7 is used by no thinking or signature event in the tables, so a redacted block cannot be
// mistaken for a part of one of them.
ProviderEvent redacted(std::string s) { return RedactedThinking{7, std::move(s)}; }
// The output index and summary index together tell summary parts apart, while the item id stays
// "rs_1". The merged reasoning cases step idx from 0 to 1 under one output to begin a second part.
ProviderEvent summary(std::uint32_t out, std::uint32_t idx, std::string s) {
    return ReasoningSummaryDelta{out, idx, "rs_1", std::move(s)};
}
ProviderEvent reasoning_text(std::string s) { return ReasoningTextDelta{std::move(s)}; }
// The route matters as well as the text: one stream may not mix routes, and
// reasoning_route_changed shows that even an empty delta from "route-b" after "route-a" is
// refused. Leave the default alone unless the case is about routes.
ProviderEvent reasoning_content(std::string s, std::string route = "route-a") {
    return ReasoningContentDelta{std::move(route), std::move(s)};
}
// The index ties later argument and completion events to this call, while the id and name must be
// repeated unchanged at completion. Reusing either the index or the id for a second start is a
// refusal case.
ProviderEvent tool_start(std::uint32_t i, std::string id, std::string name, bool custom = false) {
    ToolCallStarted e;
    e.index = i;
    e.call_id = std::move(id);
    e.name = std::move(name);
    e.custom = custom;
    return e;
}
ProviderEvent tool_args(std::uint32_t i, std::string s) { return ToolArgumentsDelta{i, std::move(s)}; }
// Shared by the client tool and server tool completions. The raw argument text is kept as given,
// without parsing, because the encoders compare it byte for byte with what was streamed.
CompletedToolCall call(std::string id, std::string name, std::string raw, bool custom = false) {
    CompletedToolCall c;
    c.call_id = std::move(id);
    c.name = std::move(name);
    c.raw_arguments = std::move(raw);
    c.custom = custom;
    return c;
}
// For a stream case, raw must equal the joined tool_args pieces of that index: {"city": and
// "Paris"} need {"city":"Paris"}. Body cases may leave the pieces out, since the body is built
// from the completion; the same events given to the stream encoder are refused.
ProviderEvent tool_done(std::uint32_t i, std::string id, std::string name, std::string raw, bool custom = false) {
    return ToolCallCompleted{i, call(std::move(id), std::move(name), std::move(raw), custom)};
}
ProviderEvent server_start(std::uint32_t i, std::string id, std::string name) {
    return ServerToolUseStarted{i, std::move(id), std::move(name)};
}
ProviderEvent server_args(std::uint32_t i, std::string s) { return ServerToolArgumentsDelta{i, std::move(s)}; }
// Follows the same rule as tool_done for streams, but the custom flag stays false. Body cases also
// use it without a matching server_start, which the stream encoder refuses.
ProviderEvent server_done(std::uint32_t i, std::string id, std::string name, std::string raw) {
    return ServerToolUseCompleted{i, call(std::move(id), std::move(name), std::move(raw))};
}
ProviderEvent server_result(std::string block) { return ServerToolResult{3, std::move(block)}; }
ProviderEvent citation(std::string c) { return CitationDelta{0, std::move(c)}; }
// An absent count is not the same as zero: usage(std::nullopt, 4) reports output tokens with the
// input unknown. The arguments run input, output, cached, written, and since they share one type a
// swapped pair still compiles.
ProviderEvent usage(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out,
                    std::optional<std::uint64_t> cached = {}, std::optional<std::uint64_t> written = {}) {
    TokenUsage u;
    u.input_tokens = in;
    u.output_tokens = out;
    u.cached_input_tokens = cached;
    u.cache_creation_input_tokens = written;
    return Usage{u};
}
// The text must be valid JSON, because the parse result is dereferenced without a check. Malformed
// input belongs in the citation and server result builders, which carry raw text.
ProviderEvent safeguard(std::string json_text) { return SafeguardResults{*json::parse_json_value(json_text)}; }
ProviderEvent complete() { return Completed{}; }
ProviderEvent stop_at(std::string s) { return CompletedAtStopSequence{std::move(s)}; }
ProviderEvent failed(records::FailureClass c, std::string message) {
    return Failed{build_failure(c, std::move(message))};
}

// Valid JSON kept as text, since a citation event carries its payload unparsed. The golden cases
// place it both before and after the text it cites, to cover a citation that arrives when no text
// block is open yet.
const std::string kCitation =
    R"({"type":"web_search_result_location","url":"https://a.example/","title":"A","encrypted_index":"e1","cited_text":"alpha"})";

// The request count is set apart from the results, so a case can ask for 0, 1 or 2 requests over
// the same two results. The second result has an empty URL on purpose, which puts that edge into
// the golden outputs.
records::WebSearchAdmission web_search(std::uint32_t requests) {
    records::WebSearchAdmission w;
    w.query = "weather in Paris";
    w.requests = requests;
    w.results = {{"https://a.example/", "A"}, {"", "No url"}};
    return w;
}

// One round has just a query and the other just a pattern, so both search tool names come up: a
// query gives tool_search_tool_bm25 and a lone pattern gives tool_search_tool_regex. The second
// round matches two tools, the first a single one.
std::vector<records::ToolSearchRound> tool_search_rounds() {
    records::ToolSearchRound bm25;
    bm25.call_id = "call_ts_0";
    bm25.query = "weather";
    bm25.matched = {"get_weather"};
    records::ToolSearchRound regex;
    regex.call_id = "call_ts_1";
    regex.pattern = "^get_";
    regex.matched = {"get_time", "get_date"};
    return {bm25, regex};
}

// ---------------------------------------------------------------------------------------------
// Golden files

// Next to this source file. A compiler cache may make __FILE__ relative to the build directory,
// which is where the test binary lives.
std::filesystem::path golden_dir() {
    // The environment variable wins over any path worked out from the source file, which helps
    // when the binary runs where the source tree is not at its build-time place.
    if (const char* dir = std::getenv("CVN_GOLDEN_DIR")) return dir;
    std::filesystem::path source(__FILE__);
    // /proc/self/exe is a Linux link to the running binary, so a relative source path is resolved
    // from the binary's directory and not from the current directory, which the test runner may
    // choose freely.
    if (source.is_relative()) source = std::filesystem::read_symlink("/proc/self/exe").parent_path() / source;
    // The two parent steps drop the file name and then "unit": tests/unit/encode_messages_test.cpp
    // becomes tests, and from there tests/e2e/golden/messages. Moving this source file to another
    // depth breaks the lookup.
    return source.parent_path().parent_path() / "e2e" / "golden" / "messages";
}

// The comparison is byte for byte. The ASSERT inside leaves just this helper, so after a missing
// file the caller's loop goes on to its next case, and one run reports each missing or differing
// file.
void expect_golden(const std::string& name, std::string_view actual) {
    // In write mode nothing is compared and the helper returns early, so a passing run with this
    // variable set says nothing about the output. The written files have to be checked before they
    // replace the golden ones.
    if (const char* out = std::getenv("CVN_WRITE_GOLDEN")) {
        std::filesystem::create_directories(out);
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the next case runs. Binary mode keeps the frame newlines exactly as the
        // encoder made them.
        std::ofstream(std::filesystem::path(out) / name, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(golden_dir() / name, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << (golden_dir() / name);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "differs from golden file " << name;
}

// ---------------------------------------------------------------------------------------------
// Stream driver

struct Settings {
    // Copied into the admission record. Left empty, it leaves a turn without usage reporting zero
    // input tokens, as the exact frames test below shows.
    std::optional<std::uint64_t> estimate;
    // Handed to the encoders next to visible as a plain positional bool. Swapping the two still
    // compiles and would show up just as changed golden output.
    bool exposed = false;
    bool visible = false;
    // The sealed form of the provider's reasoning content. A completed turn with reasoning content
    // and finished tool calls is refused when this is empty, while the sealed_reasoning cases
    // supply it and pass.
    std::optional<std::string> carrier;
    std::optional<records::WebSearchAdmission> web_search;
    std::vector<records::ToolSearchRound> rounds;
    std::vector<std::string> ignored;
};

// The id "req_1" and alias "claude-test" feed the output: message and hosted tool ids are derived
// from the request id, and the alias is the model name in the body. Changing either one changes
// the golden files and the hand-written expectations.
records::Admission admission_of(const Settings& setup) {
    records::Admission a;
    a.request_id = "req_1";
    a.alias = "claude-test";
    a.ignored_parameters = setup.ignored;
    a.web_search = setup.web_search;
    a.tool_search_rounds = setup.rounds;
    a.input_token_estimate = setup.estimate;
    return a;
}

// Returns the whole stream as one string, or the error of a refused event. The carrier and the two
// flags travel beside the admission record because they are not part of it.
std::expected<std::string, PublicError> run_stream(const Settings& setup, const Events& events) {
    return encode_buffered_messages_stream(admission_of(setup), events, setup.carrier, setup.exposed, setup.visible);
}

struct StreamCase {
    // Also the stem of the golden file, so it must be unique in this table and usable as a file
    // name. Body cases may repeat a name, as merged_reasoning does, because their files end in
    // .json and not .sse.
    const char* name;
    Settings setup;
    Events events;
};

// Each entry lists events in arrival order, which need not be the order of the blocks in the
// output. Renaming a case means renaming its golden file, and adding one needs a new file, or the
// lookup fails.
std::vector<StreamCase> stream_cases() {
    // Complete JSON that is streamed without a completion event, so incomplete_with_tool shows a
    // turn cut off by the missing completion and not by broken argument text.
    const std::string big_args = R"({"city":"Paris","unit":"celsius"})";
    // In interleaved_tool_calls the second call gets {"b": then 2 then }, with the first call's
    // arguments and completion in between. Its pieces still have to join to {"b":2}, the text its
    // completion carries, or the stream would be refused.
    return {
        {"plain_text", {}, {text("Hello"), text(", world"), usage(10, 2), complete()}},
        {"thinking_then_tool_call",
         {},
         {thinking(0, "Let me "), thinking(0, "check."), signature(0, "sig-1"), tool_start(1, "toolu_1", "get_weather"),
          tool_args(1, R"({"city":)"), tool_args(1, R"("Paris"})"),
          tool_done(1, "toolu_1", "get_weather", R"({"city":"Paris"})"), usage(20, 9), complete()}},
        {"interleaved_tool_calls",
         {},
         {tool_start(0, "toolu_a", "first"), tool_start(1, "toolu_b", "second"), tool_args(1, R"({"b":)"),
          tool_args(0, R"({"a":1})"), tool_args(1, "2"), tool_done(0, "toolu_a", "first", R"({"a":1})"),
          tool_args(1, "}"), tool_done(1, "toolu_b", "second", R"({"b":2})"), complete()}},
        {"text_held_behind_tool",
         {},
         {tool_start(0, "toolu_1", "lookup"), tool_args(0, R"({"q":)"), text("Held "), provider_text("text"),
          tool_args(0, R"("x"})"), tool_done(0, "toolu_1", "lookup", R"({"q":"x"})"), text(" and live"), complete()}},
        {"citation_first", {}, {citation(kCitation), text("alpha"), citation(kCitation), text(" beta"), complete()}},
        {"redacted_thinking", {}, {redacted("opaque=="), text("After"), complete()}},
        {"merged_reasoning",
         {.visible = true},
         {summary(0, 0, "First"), summary(0, 1, "Second"), reasoning_text("Third"), text("Answer"),
          reasoning_text("Later"), complete()}},
        {"reasoning_content_exposed",
         {.exposed = true},
         {summary(0, 0, "dropped"), reasoning_content("raw thoughts"), text("Answer"), complete()}},
        {"hosted_web_search", {.web_search = web_search(2)}, {text("Sunny [1]"), usage(5, 3), complete()}},
        {"hosted_web_and_tool_search",
         {.web_search = web_search(1), .rounds = tool_search_rounds()},
         {text("Found tools"), complete()}},
        {"refusal", {}, {text("I can"), refusal("I can't help with that."), complete()}},
        {"sealed_reasoning",
         {.carrier = "sealed-carrier-1"},
         {reasoning_content("hidden plan"), text("Calling"), tool_start(0, "toolu_1", "act"), tool_args(0, "{}"),
          tool_done(0, "toolu_1", "act", "{}"), complete()}},
        {"failed_after_text", {}, {text("partial"), failed(records::FailureClass::timeout, "provider timed out")}},
        {"stop_sequence", {}, {text("one two"), stop_at("END")}},
        {"incomplete_with_tool", {}, {tool_start(0, "toolu_1", "never_done"), tool_args(0, big_args), Incomplete{}}},
        {"paused_turn",
         {},
         {server_start(0, "srvtoolu_p", "web_search"), server_args(0, R"({"query":"q"})"), PausedTurn{}}},
        {"estimate_and_ignored_parameters",
         {.estimate = 1200, .ignored = {"temperature", "top_k"}},
         {text("ok"), usage(std::nullopt, 4), complete()}},
        {"text_block_started_twice", {}, {TextBlockStarted{0}, TextBlockStarted{1}, text(""), complete()}},
        {"signature_before_thinking", {}, {signature(3, "only-sig"), text("Then text"), complete()}},
        {"empty_deltas_schedule_blocks", {}, {thinking(5, ""), text(""), thinking(5, "late"), complete()}},
        {"merged_reasoning_held_behind_tool",
         {.visible = true},
         {tool_start(0, "toolu_1", "f"), summary(0, 0, "A"), text("T"), summary(0, 1, "B"),
          tool_done(0, "toolu_1", "f", ""), summary(0, 1, "C"), complete()}},
        {"safeguard_results",
         {},
         {text("x"), safeguard(R"({"flagged":false})"), safeguard(R"({"flagged":true,"score":0.5})"),
          usage(100, 5, 30, 80), complete()}},
        {"silent_events",
         {},
         {GeminiThoughtPart{}, EncryptedReasoning{0, "rs_1", "enc"}, ProviderTextAnnotation{0, "m", "{}"},
          ProviderOutputItemStarted{}, text("visible"), complete()}},
    };
}

// A case that is refused ends the whole test at the ASSERT, since there is no output to compare. A
// golden mismatch is recorded and the loop goes on, with the trace naming the case.
TEST(MessagesStream, MatchesGoldenFrames) {
    for (const auto& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        auto out = run_stream(c.setup, c.events);
        ASSERT_TRUE(out) << out.error().message;
        expect_golden(std::string(c.name) + ".sse", *out);
    }
}

// The plainest turn spelled out, so the golden files have one hand-checked anchor.
TEST(MessagesStream, PlainTextFramesExactly) {
    // Two text events are sent to show that each becomes its own delta frame inside a single
    // block: the block opens once, "A" and "B" follow separately, and it is closed by the terminal
    // event.
    auto out = run_stream({}, {text("A"), text("B"), complete()});
    ASSERT_TRUE(out);
    // Derived with the same helper and request id instead of being spelled out, so this test pins
    // the frame layout and not the id scheme.
    const std::string id = encode::derive_prefixed_id("msg", "req_1");
    // No usage event was sent, so both usage objects hold four zeros. The text also fixes the
    // member order and the blank line that ends each frame, which a comparison of parsed JSON
    // would miss.
    EXPECT_EQ(*out,
              "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"" + id +
                  "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-test\",\"content\":[],"
                  "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":0,"
                  "\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"output_tokens\":0}}}\n\n"
                  "event: ping\ndata: {\"type\":\"ping\"}\n\n"
                  "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
                  "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
                  "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                  "\"delta\":{\"type\":\"text_delta\",\"text\":\"A\"}}\n\n"
                  "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                  "\"delta\":{\"type\":\"text_delta\",\"text\":\"B\"}}\n\n"
                  "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
                  "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
                  "\"stop_sequence\":null},\"usage\":{\"input_tokens\":0,\"cache_creation_input_tokens\":0,"
                  "\"cache_read_input_tokens\":0,\"output_tokens\":0}}\n\n"
                  "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

// Frames go out as the provider's events arrive: the open block's content at once, held
// content only when its block opens.
TEST(MessagesStream, ReleasesHeldBlocksInScheduleOrder) {
    // Drives the encoder one event at a time, because a buffered run shows the final frame order
    // but not which event released which frame.
    MessagesEncoder encoder("req_1", "m", {});
    FrameList frames;
    ASSERT_TRUE(encoder.start(frames));
    // Clearing the list first means the returned names belong to this one event. An empty result
    // therefore says that the event was accepted but its content is waiting.
    auto step = [&](const ProviderEvent& e) {
        frames.clear();
        // EXPECT is used because a googletest ASSERT returns without a value and cannot stand in a
        // lambda that returns a vector.
        EXPECT_TRUE(encoder.encode(e, frames));
        std::vector<std::string> names;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            std::string_view f = frames[i];
            // The prefix "event: " is 7 characters long and the name runs to the first newline.
            // For "event: ping" the newline is at 11, so 11 - 7 = 4 characters are taken, giving
            // "ping".
            names.emplace_back(f.substr(7, f.find('\n') - 7));
        }
        return names;
    };
    using V = std::vector<std::string>;
    // The first block opens at once, since nothing is ahead of it. Expectations with several names
    // need extra parentheses, because the macro would otherwise split its arguments at the commas
    // inside the braces.
    EXPECT_EQ(step(tool_start(0, "t0", "a")), V{"content_block_start"});
    // Block 1 takes its place in the order here, but gives no frame while block 0 is open, as two
    // blocks may not be open together.
    EXPECT_EQ(step(tool_start(1, "t1", "b")), V{});
    EXPECT_EQ(step(tool_args(1, "{")), V{});
    EXPECT_EQ(step(tool_args(0, "{}")), V{"content_block_delta"});
    // The text becomes a third block behind both tool calls. It has to wait even though text has
    // no completion event of its own, because the index order follows the order in which blocks
    // began.
    EXPECT_EQ(step(text("held")), V{});
    EXPECT_GT(encoder.schedule().buffered_bytes(), 0u);
    // Block 0 closes, block 1 opens with its held "{", closes only at its completion.
    EXPECT_EQ(step(tool_done(0, "t0", "a", "{}")),
              (V{"content_block_stop", "content_block_start", "content_block_delta"}));
    // Block 1 is now the open one, so this piece goes straight out. Together with the "{" released
    // before, it makes the "{}" that the completion below must repeat.
    EXPECT_EQ(step(tool_args(1, "}")), V{"content_block_delta"});
    // Completing the second call closes its block and lets the text block open with its held
    // "held". With no block left behind it, the buffer count falls back to zero.
    EXPECT_EQ(step(tool_done(1, "t1", "b", "{}")),
              (V{"content_block_stop", "content_block_start", "content_block_delta"}));
    EXPECT_EQ(encoder.schedule().buffered_bytes(), 0u);
    // The text block stayed open for further text, so the terminal event closes it before the two
    // closing message frames.
    EXPECT_EQ(step(complete()), (V{"content_block_stop", "message_delta", "message_stop"}));
    // The total covers two tool blocks and one text block. The start count stays at zero because
    // it covers blocks added as hosted content, and this encoder was given none.
    EXPECT_EQ(encoder.block_count(), 3u);
    EXPECT_EQ(encoder.start_block_count(), 0u);
}

// Tool calls and text interleaved in many seeded orders: each block reassembles to exactly what
// its call streamed, blocks open in the order they began, and nothing is held at the end.
TEST(MessagesStream, InterleavingsReassembleExactly) {
    // A fixed seed makes each run build the same 200 event lists, so a failing round number can be
    // reproduced.
    std::uint64_t state = 42;
    auto next = [&](std::uint64_t bound) {
        // A linear congruential generator; unsigned overflow wraps modulo 2^64, which is the
        // reduction it needs. The result is taken from the high bits because the low bits of such
        // a generator repeat with short periods. The bound must not be zero, as it is used as a
        // divisor.
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % bound;
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Gives 1 to 4 calls, so there is a tool call in each round. Each call is later given 0 to
        // 3 argument pieces.
        const std::uint32_t calls = 1 + static_cast<std::uint32_t>(next(4));
        // Collects the pieces per call. It serves twice: as the raw text of the completion event,
        // which must match what was streamed, and as the content expected back from the frames.
        std::vector<std::string> expected(calls);
        std::vector<std::size_t> pieces_left(calls);
        Events events;
        std::string expected_text;
        std::vector<std::uint32_t> started;
        std::vector<std::string> block_order;  // "tool:i" or "text"
        // Tracks whether the newest block is text. Text after text joins that block, even with
        // tool arguments in between, while a new tool start comes behind it and makes the next
        // text open another block.
        bool text_is_last = false;
        for (std::uint32_t i = 0; i < calls; ++i) pieces_left[i] = next(4);
        std::uint32_t next_start = 0;
        std::vector<bool> done(calls, false);
        for (;;) {
            // Holds one entry for starting the next call and one for each unfinished started call,
            // so progress becomes likelier as more calls are open. It is empty once each call has
            // started and finished, which ends the loop; text alone cannot prolong it.
            std::vector<int> choices;
            if (next_start < calls) choices.push_back(0);
            for (std::uint32_t i : started) {
                if (!done[i]) choices.push_back(1);
            }
            if (choices.empty()) break;
            // One time in three a text piece is sent, otherwise a tool action is drawn from the
            // list. The check above ensures that the list is not empty, so the bound given to next
            // is not zero.
            const int action = next(3) == 0 ? 2 : choices[next(choices.size())];
            if (action == 0) {
                events.push_back(tool_start(next_start, "call_" + std::to_string(next_start), "f"));
                block_order.push_back("tool:" + std::to_string(next_start));
                started.push_back(next_start++);
                text_is_last = false;
            } else if (action == 1) {
                std::uint32_t i = started[next(started.size())];
                // The draw is over started calls, finished ones included. Hitting a finished one
                // adds no event and draws again, and the list of choices proves that an unfinished
                // one is still there to be found.
                if (done[i]) continue;
                if (pieces_left[i] == 0) {
                    // A call drawn with 0 pieces completes here with empty raw text and no
                    // argument event, which covers a tool block without deltas.
                    events.push_back(tool_done(i, "call_" + std::to_string(i), "f", expected[i]));
                    done[i] = true;
                } else {
                    --pieces_left[i];
                    // Pieces such as "p42" are not JSON. The stream encoder is expected to pass
                    // argument text on as it comes, whereas the body fold refuses completed
                    // arguments that do not parse.
                    std::string piece = "p" + std::to_string(next(100));
                    expected[i] += piece;
                    events.push_back(tool_args(i, piece));
                }
            } else {
                std::string piece = "t" + std::to_string(next(100));
                expected_text += piece;
                events.push_back(text(piece));
                // An entry is added when the text opens a new block, not per piece: text, text,
                // tool start, text gives "text", "tool:0", "text" if that was the first call.
                if (!text_is_last) block_order.push_back("text");
                text_is_last = true;
            }
        }
        events.push_back(complete());

        MessagesEncoder encoder("req_1", "m", {});
        // Not cleared between events here, so it gathers the frames of the whole turn for the
        // replay below.
        FrameList frames;
        ASSERT_TRUE(encoder.start(frames));
        for (const auto& e : events) ASSERT_TRUE(encoder.encode(e, frames));
        EXPECT_EQ(encoder.schedule().buffered_bytes(), 0u);

        std::vector<std::string> opened;
        std::vector<std::string> content;
        // Index of the block now open, or empty between blocks. The checks on it prove that starts
        // and stops alternate and that a delta belongs to the open block.
        std::optional<std::uint64_t> open;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            std::string_view frame = frames[f];
            const std::size_t data = frame.find("data: ") + 6;
            // The JSON starts after the 6 characters of "data: ", and the last 2 characters are
            // the newlines that end the frame. Both are cut off before parsing.
            auto value = json::parse_json_value(frame.substr(data, frame.size() - data - 2));
            ASSERT_TRUE(value);
            const std::string& type = value->find("type")->as_string();
            if (type == "content_block_start") {
                ASSERT_FALSE(open);
                open = value->find("index")->as_u64();
                // Compared before the new block is added, so the expected indexes are 0, 1, 2 and
                // so on without gaps.
                EXPECT_EQ(*open, opened.size());
                const json::Value& block = *value->find("content_block");
                const std::string& kind = block.find("type")->as_string();
                // Drops the 5 characters of "call_" so that id "call_2" becomes "tool:2", the form
                // used in block_order.
                opened.push_back(kind == "text" ? "text" : "tool:" + block.find("id")->as_string().substr(5));
                content.emplace_back();
            } else if (type == "content_block_delta") {
                ASSERT_TRUE(open);
                EXPECT_EQ(value->find("index")->as_u64(), *open);
                const json::Value& delta = *value->find("delta");
                // Tool deltas carry their text in partial_json and text deltas in text. Trying
                // both lets one path rebuild either kind of block.
                const json::Value* piece = delta.find("partial_json");
                if (!piece) piece = delta.find("text");
                content.back() += piece->as_string();
            } else if (type == "content_block_stop") {
                open.reset();
            }
        }
        EXPECT_EQ(opened, block_order);
        // Text is compared as one joined string, because the generator kept its pieces together
        // and not per block. The order check above already covers where the text blocks fall.
        std::string text_seen;
        for (std::size_t b = 0; b < opened.size(); ++b) {
            if (opened[b] == "text") {
                text_seen += content[b];
            } else {
                // The number after "tool:" is the call index, so "tool:2" is compared with
                // expected[2]. This catches pieces sent to the wrong block even when the total
                // content is right.
                EXPECT_EQ(content[b], expected[std::stoul(opened[b].substr(5))]) << opened[b];
            }
        }
        EXPECT_EQ(text_seen, expected_text);
    }
}

TEST(MessagesStream, HostedBlocksCountAsStartBlocks) {
    MessagesEncoder encoder("req_1", "m", {});
    records::Admission a = admission_of({.web_search = web_search(2), .rounds = tool_search_rounds()});
    // Must run before start, because the hosted blocks are sent while the stream is being started
    // and not in answer to a provider event.
    append_hosted_tool_blocks_to_messages(encoder, a);
    FrameList frames;
    ASSERT_TRUE(encoder.start(frames));
    // The web search and two tool search rounds give six blocks together. The request count of 2
    // is a usage figure; the terminal event below leaves the total at six.
    EXPECT_EQ(encoder.start_block_count(), 6u);
    ASSERT_TRUE(encoder.encode(complete(), frames));
    EXPECT_EQ(encoder.block_count(), 6u);
}

// ---------------------------------------------------------------------------------------------
// Refusals of incoherent or unrepresentable streams

struct RefusalCase {
    const char* name;
    Settings setup;
    Events events;
    // A view is enough because the messages are string literals, which live as long as the
    // program. Do not fill it from a temporary string.
    std::string_view message;
};

// The last event of each list is the one that must fail. The events before it have to be
// acceptable, or the case would pass or fail for a different reason than its name says.
std::vector<RefusalCase> refusal_cases() {
    const std::string not_json = "{not json";
    // Some cases turn on small differences. completion_changed_bytes streams {"x":1} and completes
    // with {"x": 1}, equal as JSON but not as bytes. reasoning_calls_incomplete supplies a
    // carrier, so the refusal comes from call "b", which has no completion, and not from missing
    // sealing.
    return {
        {"after_terminal", {}, {complete(), text("late")}, "Messages stream received an event after its terminal."},
        {"after_failed",
         {},
         {failed(records::FailureClass::internal, "x"), failed(records::FailureClass::internal, "y")},
         "Messages stream received an event after its terminal."},
        {"image",
         {},
         {Image{"data:image/png;base64,AA=="}},
         "Generated image output requires Chat Completions or the Images API."},
        {"chat_logprobs", {}, {ChoiceLogprobsDelta{}}, "Chat token probabilities cannot be projected on this surface."},
        {"responses_logprobs",
         {},
         {ProviderResponsesLogprobs{}},
         "Responses probability events cannot be projected on this surface."},
        {"hosted_item_started",
         {},
         {HostedToolItemStarted{}},
         "Messages cannot represent a provider-hosted Responses tool item."},
        {"hosted_item_progress",
         {},
         {HostedToolItemProgress{}},
         "Messages cannot represent a provider-hosted Responses tool item."},
        {"hosted_item_completed",
         {},
         {HostedToolItemCompleted{}},
         "Messages cannot represent a provider-hosted Responses tool item."},
        {"unsealed_reasoning",
         {},
         {reasoning_content("plan"), tool_start(0, "t", "f"), tool_done(0, "t", "f", ""), complete()},
         "Messages reasoning content was not sealed by the gateway authority."},
        {"unsealed_reasoning_at_stop_sequence",
         {},
         {reasoning_content("plan"), tool_start(0, "t", "f"), tool_done(0, "t", "f", ""), stop_at("S")},
         "Messages reasoning content was not sealed by the gateway authority."},
        {"tool_index_twice",
         {},
         {tool_start(0, "a", "f"), tool_start(0, "b", "f")},
         "A Chat tool-call ID was started twice."},
        {"tool_call_id_twice",
         {},
         {tool_start(0, "a", "f"), tool_start(1, "a", "f")},
         "A Chat tool-call ID was started twice."},
        {"args_before_start", {}, {tool_args(0, "{}")}, "Messages tool arguments arrived before tool-call start."},
        {"args_after_completion",
         {},
         {tool_start(0, "a", "f"), tool_done(0, "a", "f", ""), tool_args(0, "{}")},
         "Messages tool arguments arrived after completion."},
        {"custom_tool",
         {},
         {tool_start(0, "a", "f", true), tool_args(0, "x"), tool_done(0, "a", "f", "x", true)},
         "Messages cannot represent a custom tool call."},
        {"completion_without_start",
         {},
         {tool_done(0, "a", "f", "")},
         "Chat tool completion changed or duplicated its identity."},
        {"completion_twice",
         {},
         {tool_start(0, "a", "f"), tool_done(0, "a", "f", ""), tool_done(0, "a", "f", "")},
         "Chat tool completion changed or duplicated its identity."},
        {"completion_renamed",
         {},
         {tool_start(0, "a", "f"), tool_done(0, "a", "g", "")},
         "Chat tool completion changed or duplicated its identity."},
        {"completion_changed_bytes",
         {},
         {tool_start(0, "a", "f"), tool_args(0, R"({"x":1})"), tool_done(0, "a", "f", R"({"x": 1})")},
         "Messages tool completion changed streamed identity or bytes."},
        {"completion_bytes_without_arguments",
         {},
         {tool_start(0, "a", "f"), tool_done(0, "a", "f", "{}")},
         "Messages tool completion changed streamed identity or bytes."},
        {"server_index_twice",
         {},
         {server_start(0, "s", "web_search"), server_start(0, "s2", "web_search")},
         "A Messages server tool index was started twice."},
        {"server_args_before_start",
         {},
         {server_args(0, "{}")},
         "Messages server tool arguments arrived before its start."},
        {"server_args_after_completion",
         {},
         {server_start(0, "s", "web_search"), server_done(0, "s", "web_search", ""), server_args(0, "{}")},
         "Messages server tool arguments arrived after completion."},
        {"server_completion_without_start",
         {},
         {server_done(0, "s", "web_search", "")},
         "Messages server tool completion omitted its started tool use."},
        {"server_completion_twice",
         {},
         {server_start(0, "s", "web_search"), server_done(0, "s", "web_search", ""),
          server_done(0, "s", "web_search", "")},
         "Messages server tool completion omitted its started tool use."},
        {"server_completion_changed_id",
         {},
         {server_start(0, "s", "web_search"), server_done(0, "t", "web_search", "")},
         "Messages server tool completion changed streamed identity or bytes."},
        {"server_completion_changed_bytes",
         {},
         {server_start(0, "s", "web_search"), server_args(0, "{}"), server_done(0, "s", "web_search", "{ }")},
         "Messages server tool completion changed streamed identity or bytes."},
        {"citation_not_json", {}, {text("a"), citation(not_json)}, "Messages citation was not valid JSON."},
        {"server_result_not_json", {}, {server_result(not_json)}, "Messages server tool result was not valid JSON."},
        {"reasoning_route_changed",
         {},
         {reasoning_content("a", "route-a"), reasoning_content("", "route-b")},
         "Chat reasoning content changed provider route."},
        {"reasoning_calls_incomplete",
         {.carrier = "c"},
         {reasoning_content("plan"), tool_start(0, "a", "f"), tool_start(1, "b", "g"), tool_done(0, "a", "f", ""),
          complete()},
         "Chat reasoning content requires complete unique tool calls."},
    };
}

TEST(MessagesStream, RefusesIncoherentStreamsWithExactText) {
    for (const auto& c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        auto out = run_stream(c.setup, c.events);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message, c.message);
        // Each refusal reports the same status, code and type, since the fault lies in the
        // provider's stream and not in the client's request. The message is what tells the cases
        // apart.
        EXPECT_EQ(out.error().status_code, 502);
        EXPECT_EQ(out.error().code, "invalid_provider_stream");
        EXPECT_EQ(out.error().error_type, "api_error");
    }
}

TEST(MessagesStream, StartOrderIsChecked) {
    MessagesEncoder encoder("req_1", "m", {});
    FrameList frames;
    // The refused early event does not spoil the encoder: start still succeeds afterwards.
    auto early = encoder.encode(text("x"), frames);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "Messages stream must be started before provider events.");
    ASSERT_TRUE(encoder.start(frames));
    const std::size_t after_start = frames.size();
    auto again = encoder.start(frames);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Messages stream was started more than once.");
    // A second start must not add another message_start to frames that may already be on their way
    // to the client.
    EXPECT_EQ(frames.size(), after_start);
}

// A failing call appends nothing, also when it had built frames before it failed.
TEST(MessagesStream, FailedCallAppendsNoFrames) {
    MessagesEncoder encoder("req_1", "m", {});
    // Set directly so that start meets a good event followed by a bad one. The first can already
    // have built frames when the second fails, which is the case where a partial append would
    // show.
    encoder.hosted_web_search = HostedToolBlocks{{server_start(0, "s", "web_search"), server_result("{bad")}, 1};
    FrameList frames;
    auto started = encoder.start(frames);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "Messages server tool result was not valid JSON.");
    EXPECT_TRUE(frames.empty());
    // The encoder counts as started even though start failed, so a failed start is not something a
    // caller can simply try again.
    EXPECT_TRUE(encoder.started());

    MessagesEncoder sealed("req_1", "m", {});
    ASSERT_TRUE(sealed.start(frames));
    const std::size_t before = frames.size();
    // Accepted without a carrier, because whether sealing is needed is settled at the terminal
    // event, once it is known that the turn has completed tool calls.
    ASSERT_TRUE(sealed.encode(reasoning_content("plan"), frames));
    ASSERT_TRUE(sealed.encode(tool_start(0, "t", "f"), frames));
    ASSERT_TRUE(sealed.encode(tool_done(0, "t", "f", ""), frames));
    const std::size_t before_terminal = frames.size();
    EXPECT_GT(before_terminal, before);
    ASSERT_FALSE(sealed.encode(complete(), frames));
    // The terminal would close the turn with several frames. None may appear after the refusal, or
    // the client would see a turn that looks finished.
    EXPECT_EQ(frames.size(), before_terminal);
    // The refused terminal still uses up the encoder's terminal state, so the failure event on the
    // next line is refused too. A caller has to report the error by other means than this encoder.
    EXPECT_TRUE(sealed.terminal());
    EXPECT_FALSE(sealed.encode(failed(records::FailureClass::internal, "x"), frames));
}

// The holding bound: what waits behind the open block may reach exactly 64 MiB.
TEST(MessagesStream, HoldingLimitEdge) {
    // Allocated once and shared by the cases, as it holds 64 * 1024 * 1024 = 67,108,864 bytes. The
    // limit itself must be accepted and a single byte more refused.
    const std::string limit_text(kBufferedBlockLimit, 'a');
    struct Edge {
        const char* name;
        std::vector<std::string> held;
        bool accepted;
    };
    const Edge edges[] = {
        {"exactly_the_limit", {limit_text}, true},
        {"one_byte_over", {limit_text, "b"}, false},
    };
    for (const auto& edge : edges) {
        SCOPED_TRACE(edge.name);
        MessagesEncoder encoder("req_1", "m", {});
        FrameList frames;
        ASSERT_TRUE(encoder.start(frames));
        // Opens a tool block that is not completed, so the text below has to wait and counts
        // towards the bound.
        ASSERT_TRUE(encoder.encode(tool_start(0, "t", "f"), frames));
        Status last;
        for (const auto& held : edge.held) {
            // The second edge reaches the limit with its first piece and fails on the one byte
            // that follows, which shows that the bound covers the sum of held pieces and not the
            // size of one event.
            last = encoder.encode(text(held), frames);
            if (!last) break;
        }
        EXPECT_EQ(last.has_value(), edge.accepted);
        if (!last) {
            EXPECT_EQ(last.error().message, "Messages stream buffered blocks exceeded the gateway response limit.");
        }
    }
    // The bound is charged before content reaches even the open block.
    MessagesEncoder encoder("req_1", "m", {});
    FrameList frames;
    ASSERT_TRUE(encoder.start(frames));
    ASSERT_TRUE(encoder.encode(text("open"), frames));
    // A text block is open, so this content would not have to wait, yet its 67,108,865 bytes are
    // refused. The bound therefore also limits a single delta.
    auto over = encoder.encode(text(limit_text + "x"), frames);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "Messages stream buffered blocks exceeded the gateway response limit.");
}

// ---------------------------------------------------------------------------------------------
// Bodies

struct BodyCase {
    const char* name;
    Settings setup;
    Events events;
    // The expected names in the order they were first seen. Two web_search completions at one
    // index give one entry, and a call that was started but not completed gives none.
    std::vector<std::string> tool_names;
    bool incomplete = false;
};

// The body fold works from completed calls and is less strict than the stream encoder:
// redacted_and_server_tool completes index 2 twice and index 9 without a start, both of which the
// stream refuses. tool_keeps_its_position checks that a call holds the place of its start, ahead
// of text that arrived before its completion.
std::vector<BodyCase> body_cases() {
    return {
        {"text_tool_text",
         {},
         {text("Before "), text("tool"), tool_start(0, "toolu_1", "f"), tool_args(0, R"({"a":1})"),
          tool_done(0, "toolu_1", "f", R"({"a":1})"), text("After"), usage(12, 7), complete()},
         {"f"}},
        {"tool_keeps_its_position",
         {},
         {tool_start(0, "toolu_1", "f"), text("meanwhile"), tool_done(0, "toolu_1", "f", "{}"), complete()},
         {"f"}},
        {"unfinished_tool_call_dropped", {}, {tool_start(0, "toolu_1", "f"), text("only text"), complete()}, {}},
        {"thinking_and_signature",
         {},
         {signature(1, "sig-first"), thinking(0, "zero"), thinking(1, "one"), text("t"), thinking(1, " more"),
          complete()},
         {}},
        {"merged_reasoning",
         {.visible = true},
         {summary(0, 0, "A"), summary(0, 1, "B"), text("text"), reasoning_text("C"), reasoning_text("D"), complete()},
         {}},
        {"reasoning_content_exposed",
         {.exposed = true},
         {summary(0, 0, "hidden"), reasoning_content("raw"), complete()},
         {}},
        {"citations", {}, {citation(kCitation), text("alpha"), citation(kCitation), complete()}, {}},
        {"redacted_and_server_tool",
         {},
         {redacted("opaque"), server_start(2, "srvtoolu_x", "web_search"),
          server_done(2, "srvtoolu_x", "web_search", R"({"query":"a"})"),
          server_done(2, "srvtoolu_x", "web_search", R"({"query":"b"})"),
          server_done(9, "srvtoolu_y", "code_execution", "{}"),
          server_result(R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_x","content":[]})"), complete()},
         {"web_search", "code_execution"}},
        {"sealed_reasoning",
         {.carrier = "sealed-carrier-1"},
         {reasoning_content("plan"), tool_start(0, "toolu_1", "act"), tool_done(0, "toolu_1", "act", "{}"), complete()},
         {"act"}},
        {"incomplete_skips_sealing",
         {},
         {reasoning_content("plan"), tool_start(0, "toolu_1", "act"), tool_done(0, "toolu_1", "act", "{}"),
          Incomplete{}},
         {"act"},
         true},
        {"stop_sequence_usage_safeguards_ignored",
         {.ignored = {"temperature"}},
         {text("one"), usage(100, 5, 30, 80), usage(std::nullopt, 9), safeguard(R"({"n":1})"), safeguard(R"({"n":2})"),
          stop_at("")},
         {}},
        {"hosted_web_and_tool_search",
         {.web_search = web_search(0), .rounds = tool_search_rounds()},
         {text("answer"), usage(3, 4), complete()},
         {}},
        {"hosted_web_search_kept_when_provider_searched",
         {.web_search = web_search(1)},
         {server_start(0, "srvtoolu_p", "web_search"), server_done(0, "srvtoolu_p", "web_search", "{}"), complete()},
         {"web_search"}},
    };
}

// Takes the same settings as run_stream, so a case can be moved between the two tables. Success
// covers failed turns as well, so callers must look at the outcome's failure before using its
// body.
BodyOutcome run_body(const Settings& setup, const Events& events) {
    return aggregate_messages_body_with_hosted_tools(admission_of(setup), events, setup.carrier, setup.exposed,
                                                     setup.visible);
}

TEST(MessagesBody, MatchesGoldenBodies) {
    for (const auto& c : body_cases()) {
        SCOPED_TRACE(c.name);
        auto out = run_body(c.setup, c.events);
        ASSERT_TRUE(out) << out.error().message;
        // A failed turn also comes back as a successful result, so the check above is not enough
        // to show that there is a body.
        EXPECT_FALSE(out->failure);
        EXPECT_EQ(out->tool_names, c.tool_names);
        EXPECT_EQ(out->incomplete, c.incomplete);
        // The comparison is on serialized text, so the order of the members counts as well as
        // their values.
        expect_golden(std::string(c.name) + ".json", json::serialize_json_value(out->body));
    }
}

TEST(MessagesBody, FailedAndRefusedTurnsCarryTheirFailure) {
    // Built once, so that the event in the list and the expected failure read from it cannot drift
    // apart.
    const auto timeout = failed(records::FailureClass::timeout, "provider timed out");
    struct Case {
        const char* name;
        Settings setup;
        Events events;
        records::Failure failure;
        std::vector<std::string> tool_names;
        bool incomplete;
    };
    // A reported failure takes precedence over an earlier refusal: refusal then timeout yields the
    // timeout. A refusal followed by a normal or incomplete terminal yields the provider refusal
    // failure instead, and the incomplete flag is still kept.
    const Case cases[] = {
        {"failed_after_refusal", {}, {refusal("no"), timeout}, timeout.get_if<Failed>()->failure, {}, false},
        {"failed_keeps_names_of_unstarted_completion",
         {},
         {tool_done(0, "a", "f", "{}"), timeout},
         timeout.get_if<Failed>()->failure,
         {"f"},
         false},
        {"refused_complete",
         {},
         {text("x"), refusal("no"), usage(1, 2), complete()},
         dialects::build_provider_refused_failure(),
         {},
         false},
        {"refused_incomplete",
         {},
         {provider_text("x"), ProviderRefusalDelta{0, "i", "no"}, Incomplete{}},
         dialects::build_provider_refused_failure(),
         {},
         true},
        {"refused_with_web_search",
         {.web_search = web_search(1)},
         {refusal("no"), complete()},
         dialects::build_provider_refused_failure(),
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run_body(c.setup, c.events);
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->failure);
        EXPECT_EQ(*out->failure, c.failure);
        // Text received before the failure is not returned as a partial body, not even when hosted
        // web search results were available.
        EXPECT_TRUE(out->body.is_null());
        EXPECT_EQ(out->tool_names, c.tool_names);
        EXPECT_EQ(out->incomplete, c.incomplete);
    }
    auto refused = run_body({}, {refusal("no"), usage(1, 2), complete()});
    ASSERT_TRUE(refused && refused->usage);
    // The tokens of a refused turn were still used, so the usage has to survive although there is
    // no body to carry it.
    EXPECT_EQ(refused->usage->output_tokens, 2u);
}

TEST(MessagesBody, RefusesWithItsErrors) {
    struct Case {
        const char* name;
        Settings setup;
        Events events;
        std::uint16_t status;
        std::string_view code;
        std::string_view message;
    };
    // The same general text is expected for each payload that does not parse, so the client learns
    // neither which value failed nor what it held.
    constexpr std::string_view internal =
        "The gateway request failed. Retry the request; if this persists, ask the gateway operator to inspect the "
        "server logs.";
    // Payloads that fail to parse give status 500, while a stream that is missing its terminal or
    // contradicts itself gives 502. Empty arguments fall in the first group: "" is not JSON, so
    // the body fold refuses a completion that the stream encoder accepts.
    const Case cases[] = {
        {"empty", {}, {}, 502, "all_routes_failed", "Provider stream ended without a terminal result."},
        {"hosted_without_terminal",
         {.web_search = web_search(1), .rounds = tool_search_rounds()},
         {text("x")},
         502,
         "all_routes_failed",
         "Provider stream ended without a terminal result."},
        {"arguments_not_json",
         {},
         {tool_start(0, "a", "f"), tool_done(0, "a", "f", "{"), complete()},
         500,
         "internal_error",
         internal},
        {"empty_arguments",
         {},
         {tool_start(0, "a", "f"), tool_done(0, "a", "f", ""), complete()},
         500,
         "internal_error",
         internal},
        {"citation_not_json", {}, {citation("nope"), complete()}, 500, "internal_error", internal},
        {"server_result_not_json", {}, {server_result(""), complete()}, 500, "internal_error", internal},
        {"unsealed",
         {},
         {reasoning_content("p"), tool_start(0, "a", "f"), tool_done(0, "a", "f", "{}"), complete()},
         502,
         "invalid_provider_stream",
         "Messages reasoning content was not sealed by the gateway authority."},
        {"tracker_completion_twice",
         {},
         {tool_start(0, "a", "f"), tool_done(0, "a", "f", "{}"), tool_done(0, "a", "f", "{}"), complete()},
         502,
         "invalid_provider_stream",
         "Chat tool completion changed or duplicated its identity."},
        {"tracker_reasoning_with_unfinished_call",
         {},
         {reasoning_content("p"), tool_start(0, "a", "f"), complete()},
         502,
         "invalid_provider_stream",
         "Chat reasoning content requires complete unique tool calls."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run_body(c.setup, c.events);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().status_code, c.status);
        EXPECT_EQ(out.error().code, c.code);
        EXPECT_EQ(out.error().message, c.message);
        EXPECT_EQ(out.error().error_type, "api_error");
    }
}

TEST(MessagesBody, NoHostedToolsEqualsThePlainFold) {
    const Events events{text("a"), tool_start(0, "t", "f"), tool_done(0, "t", "f", "{}"), usage(1, 1), complete()};
    const std::vector<std::string> none;
    const std::optional<std::string> no_carrier;
    // The request id and alias must be the ones admission_of sets, because both sides are compared
    // whole. The plain fold takes no hosted tools, and the empty settings on the next line give
    // the other path none to add.
    auto plain = aggregate_messages_body({"req_1", "claude-test", none, no_carrier}, events);
    auto hosted = run_body({}, events);
    ASSERT_TRUE(plain && hosted);
    EXPECT_EQ(plain->body, hosted->body);
    EXPECT_EQ(plain->tool_names, hosted->tool_names);
}

// ---------------------------------------------------------------------------------------------
// Terminal objects

TEST(MessagesTerminal, UsageFromTokenUsage) {
    struct Case {
        std::optional<TokenUsage> usage;
        std::string_view expected;
    };
    // Unwraps the record from the event builder, so the same argument order applies here. The
    // lookup cannot be null, since usage() always builds a Usage event.
    auto u = [](std::optional<std::uint64_t> in, std::optional<std::uint64_t> out, std::optional<std::uint64_t> cached,
                std::optional<std::uint64_t> written) {
        return usage(in, out, cached, written).get_if<Usage>()->usage;
    };
    // Uncached input is what remains after both cache counts: 100 - 30 - 20 = 50. With 80 written
    // it would be 100 - 30 - 80 = -10, which is held at 0 and not wrapped. If input or output is
    // absent, all four counts are zero, even when cache counts are present; absent cache counts
    // alone are taken as zero.
    const Case cases[] = {
        {std::nullopt,
         R"({"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0})"},
        {u(100, 5, 30, 80),
         R"({"input_tokens":0,"cache_creation_input_tokens":80,"cache_read_input_tokens":30,"output_tokens":5})"},
        {u(100, 5, 30, 20),
         R"({"input_tokens":50,"cache_creation_input_tokens":20,"cache_read_input_tokens":30,"output_tokens":5})"},
        {u(std::nullopt, 5, 1, 1),
         R"({"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0})"},
        {u(7, std::nullopt, 1, 1),
         R"({"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0})"},
        {u(7, 3, std::nullopt, std::nullopt),
         R"({"input_tokens":7,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":3})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::serialize_json_value(build_messages_usage(c.usage)), c.expected);
}

TEST(MessagesTerminal, DeltaObject) {
    struct Case {
        ProviderEvent terminal;
        // Says whether the turn used a tool. It changes the reason from end_turn to tool_use for a
        // completed turn, but incomplete, paused and stop sequence terminals keep their own
        // reason.
        bool tool_use;
        std::optional<std::string> safeguards;
        std::string_view expected;
    };
    // An empty stop sequence stays "" and does not become null, so a match on empty text can be
    // told from no match. The failed terminal is treated like a completed one here, because the
    // failure itself is not part of this object.
    const Case cases[] = {
        {complete(), false, {}, R"({"stop_reason":"end_turn","stop_sequence":null})"},
        {complete(), true, {}, R"({"stop_reason":"tool_use","stop_sequence":null})"},
        {Incomplete{}, true, {}, R"({"stop_reason":"max_tokens","stop_sequence":null})"},
        {PausedTurn{}, true, {}, R"({"stop_reason":"pause_turn","stop_sequence":null})"},
        {stop_at(""), true, {}, R"({"stop_reason":"stop_sequence","stop_sequence":""})"},
        {stop_at("END"), false, R"({"a":[1]})",
         R"({"stop_reason":"stop_sequence","stop_sequence":"END","safeguard_results":{"a":[1]}})"},
        {failed(records::FailureClass::internal, "x"), true, {}, R"({"stop_reason":"tool_use","stop_sequence":null})"},
    };
    for (const auto& c : cases) {
        // Declared outside the call so that the pointer passed below stays valid while the object
        // is built. A null pointer leaves out the safeguard_results member entirely.
        std::optional<json::Value> safeguards;
        if (c.safeguards) safeguards = *json::parse_json_value(*c.safeguards);
        EXPECT_EQ(json::serialize_json_value(
                      build_messages_delta(c.terminal, c.tool_use, safeguards ? &*safeguards : nullptr)),
                  c.expected);
    }
}

TEST(MessagesTerminal, ErrorObject) {
    struct Case {
        std::uint16_t status;
        std::string_view type;
        std::optional<std::string> param;
        std::optional<records::RefusalReason> reason;
        std::string_view expected;
    };
    // The first expectation needs the R"j( delimiter because its message ends in )" and that would
    // close a plain raw string early. An empty param is treated like an absent one. Statuses such
    // as 401 or 429 decide the type whatever was passed in, while at 400 the type "refusal"
    // becomes api_error and invalid_request_error is kept.
    const Case cases[] = {
        {400,
         "invalid_request_error",
         "temperature",
         {},
         R"j({"type":"error","error":{"type":"invalid_request_error","message":"M (param: temperature)"}})j"},
        {400,
         "invalid_request_error",
         "",
         {},
         R"({"type":"error","error":{"type":"invalid_request_error","message":"M"}})"},
        {409,
         "invalid_request_error",
         {},
         {},
         R"({"type":"error","error":{"type":"invalid_request_error","message":"M"}})"},
        {502, "api_error", {}, {}, R"({"type":"error","error":{"type":"api_error","message":"M"}})"},
        {400, "refusal", {}, {}, R"({"type":"error","error":{"type":"api_error","message":"M"}})"},
        {401,
         "invalid_request_error",
         {},
         {},
         R"({"type":"error","error":{"type":"authentication_error","message":"M"}})"},
        {403, "x", {}, {}, R"({"type":"error","error":{"type":"permission_error","message":"M"}})"},
        {404, "x", {}, {}, R"({"type":"error","error":{"type":"not_found_error","message":"M"}})"},
        {413, "x", {}, {}, R"({"type":"error","error":{"type":"request_too_large","message":"M"}})"},
        {429, "x", {}, {}, R"({"type":"error","error":{"type":"rate_limit_error","message":"M"}})"},
        {503, "x", {}, {}, R"({"type":"error","error":{"type":"overloaded_error","message":"M"}})"},
        {400,
         "invalid_request_error",
         {},
         records::RefusalReason::cbrn,
         R"({"type":"error","error":{"type":"invalid_request_error","message":"M","refusal_reason":"cbrn"}})"},
    };
    for (const auto& c : cases) {
        PublicError e = build_public_error(c.status, "code", "M", c.type);
        e.param = c.param;
        e.refusal_reason = c.reason;
        EXPECT_EQ(json::serialize_json_value(build_messages_error_object(e)), c.expected);
    }
    // Checks the full frame for a provider refusal, including the blank line at its end. The
    // refusal gives no specific reason, and the member is then written as "unspecified" and not
    // left out.
    EXPECT_EQ(
        format_messages_error_event(dialects::build_provider_refused_failure()),
        "event: error\ndata: "
        R"({"type":"error","error":{"type":"invalid_request_error","message":"provider refused the request","refusal_reason":"unspecified"}})"
        "\n\n");
}

TEST(MessagesHosted, ToolSearchNamesAndInputs) {
    struct Case {
        std::optional<std::string> query;
        std::optional<std::string> pattern;
        std::optional<std::string> declared;
        std::string_view name;
        std::string_view input;
    };
    // A query wins when a pattern is set too, and with neither the input is an empty query. The
    // declared name "tool_search" is used as it stands, but "tool_searc" and "my_tool_search" are
    // not accepted and fall back to the name chosen from the query or pattern.
    const Case cases[] = {
        {"q", {}, {}, "tool_search_tool_bm25", R"({"query":"q"})"},
        {{}, "^a", {}, "tool_search_tool_regex", R"({"pattern":"^a"})"},
        {"q", "^a", {}, "tool_search_tool_bm25", R"({"query":"q"})"},
        {{}, {}, {}, "tool_search_tool_bm25", R"({"query":""})"},
        {"q", {}, "tool_search", "tool_search", R"({"query":"q"})"},
        {"q", {}, "tool_searc", "tool_search_tool_bm25", R"({"query":"q"})"},
        {{}, "p", "my_tool_search", "tool_search_tool_regex", R"({"pattern":"p"})"},
    };
    for (const auto& c : cases) {
        records::ToolSearchRound round;
        round.query = c.query;
        round.pattern = c.pattern;
        round.declared_name = c.declared;
        auto events = build_tool_search_message_blocks(std::span(&round, 1), "req_1");
        // One round expands to four events, with the argument delta at position 1 and the
        // completion at position 2. The ASSERT must come first, since the lines below index into
        // the list.
        ASSERT_EQ(events.size(), 4u);
        const auto& done = *events[2].get_if<ServerToolUseCompleted>();
        EXPECT_EQ(done.call.name, c.name);
        EXPECT_EQ(done.call.raw_arguments, c.input);
        // The streamed argument text must equal the completion's raw text, because these events
        // pass through the same encoder that refuses a completion whose bytes have changed.
        EXPECT_EQ(events[1].get_if<ServerToolArgumentsDelta>()->text, c.input);
        EXPECT_EQ(done.index, kFirstToolSearchBlockIndex);
        // The id comes from the request id and the round's position, so it is stable across runs
        // and differs between rounds. The search call id of the round itself is not used.
        EXPECT_EQ(done.call.call_id, encode::derive_prefixed_id("srvtoolu", "req_1:tool_search:0"));
    }
}

TEST(MessagesHosted, UsageMembers) {
    json::Value usage = *json::parse_json_value(R"({"input_tokens":1,"server_tool_use":{"x":1}})");
    // Adds to the server_tool_use object that is already there, so the member "x" survives.
    insert_tool_search_server_tool_use(usage, 2);
    EXPECT_EQ(json::serialize_json_value(usage),
              R"({"input_tokens":1,"server_tool_use":{"x":1,"tool_search_requests":2}})");
    // Replaces the whole server_tool_use object: "x" and the earlier count of 2 are gone
    // afterwards. When both kinds of search ran, the web search count therefore has to be inserted
    // before the tool search count. A count of 0 is still written.
    insert_web_search_server_tool_use(usage, 0);
    insert_tool_search_server_tool_use(usage, 3);
    EXPECT_EQ(json::serialize_json_value(usage),
              R"({"input_tokens":1,"server_tool_use":{"web_search_requests":0,"tool_search_requests":3}})");
    // A usage value that is not an object is left as it was by both functions, so a caller need
    // not test its kind first.
    json::Value not_object("text");
    insert_web_search_server_tool_use(not_object, 1);
    insert_tool_search_server_tool_use(not_object, 1);
    EXPECT_EQ(not_object, json::Value("text"));
}

}  // namespace
}  // namespace cvn::encode_messages
