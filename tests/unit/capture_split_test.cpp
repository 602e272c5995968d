/*
 * Checks how a capture is split into a small JSON record and part files that hold its long pieces.
 * Tests build a PendingCapture, pass it to split_capture_record with a store and a size limit,
 * then parse the record and read the parts from disk. Where a piece was moved out, the record
 * holds a one-member object: the key is the split's marker key and the value is the part's index.
 * Parts are charged to the store's budget and go with the split, so leftover files are counted
 * after its release. Spilled responses start as parts themselves and come out as event frames or a
 * parsed body.
 */
#include "capture/split.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/spill_dir.hpp"

namespace cvn::capture {
namespace {

namespace fs = std::filesystem;

// A spill directory whose part store the splits write to.
struct Store : test_support::SpillDir {
    using SpillDir::SpillDir;
};

// Puts the given request at request.context.request and leaves response, transport and wire text
// unset, so each test adds just what it examines.
PendingCapture capture_with(json::Value request) {
    PendingCapture c;
    c.request.request_id = "req";
    c.request.scope = {"o", "i", "a"};
    json::Object context;
    context.insert_new("schema_version", json::Value(1));
    context.insert_new("request", std::move(request));
    c.request.context = std::make_shared<json::Value>(json::Value(std::move(context)));
    c.captured_at = 1.5;
    return c;
}

using test_support::read_file;

// Two levels are named request: the record's own and the one inside its context. The reference
// points into record, which must outlive it.
const json::Value& inner_request(const json::Value& record) {
    return *record.find("request")->find("context")->find("request");
}

TEST(CaptureSplit, MarkerKeysAreHexDigestsThatDifferPerSplit) {
    const std::string a = make_marker_key("same");
    // The argument is the same both times, so the difference between the keys has to come from
    // something else.
    const std::string b = make_marker_key("same");
    ASSERT_EQ(a.size(), kPartMarkerPrefix.size() + 24);
    EXPECT_TRUE(a.starts_with(kPartMarkerPrefix));
    // The search starts after the prefix, and npos means that all 24 characters there are
    // lower-case hex digits.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", kPartMarkerPrefix.size()), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_EQ(json::serialize_json_value(make_part_marker(a, 3)), "{\"" + a + "\":3}");
}

TEST(CaptureSplit, ContextCopyLosesOnlyTheRequestMessagesInOrder) {
    auto v = json::parse_json_value(R"({"a":1,"request":{"x":1,"messages":[1],"y":2},"messages":3})");
    // Only the messages directly inside request go. The top-level member of the same name stays,
    // and so does the order of the rest.
    EXPECT_EQ(json::serialize_json_value(clone_context_without_messages(*v)),
              R"({"a":1,"request":{"x":1,"y":2},"messages":3})");
    auto flat = json::parse_json_value(R"({"request":[1]})");
    // A request that is an array has no messages member, so the copy equals the source.
    EXPECT_EQ(clone_context_without_messages(*flat), *flat);
}

TEST(CaptureSplit, MessagesAreWrittenInPiecesNeverWholeInMemory) {
    // A long list of messages, one message longer than a piece, with escapes where the long one is
    // cut into slices.
    const std::string slice_edge = std::string(kPartBufferBytes - 1, 'a') + "\"\n\x01" + std::string(10, 'b');
    json::Array messages;
    // This gives about four million characters of content. The letter runs from 'c' to 'v' and
    // changes with each message, so a lost or repeated piece shows in the comparison.
    for (int i = 0; i < 4000; ++i) {
        json::Object m;
        m.insert_new("role", json::Value("user"));
        m.insert_new("content", json::Value(std::string(1000, static_cast<char>('c' + i % 20))));
        messages.emplace_back(std::move(m));
    }
    json::Object long_one;
    // The key needs an escape as well. In the value, the quote sits at index kPartBufferBytes - 1
    // with the newline and control byte after it, so the escapes lie across a cut made at the
    // buffer's length.
    long_one.insert_new("role\t", json::Value(slice_edge));
    long_one.insert_new("n", json::Value(-1.5));
    messages.emplace_back(std::move(long_one));
    // The long list has to stay first, because the refusal check below uses cases[0] and needs a
    // value that takes many pieces.
    const json::Value cases[] = {
        json::Value(std::move(messages)), json::Value(), json::Value(json::Array{}), json::Value(slice_edge),
        *json::parse_json_value(R"([{"a":[1,-2,3.25e-7,true,null,{}]},"\u0000"])"),
    };
    for (const json::Value& value : cases) {
        std::string written;
        std::size_t largest = 0;
        std::size_t pieces = 0;
        ASSERT_TRUE(write_json_in_pieces(value, [&](std::string_view piece) {
            written.append(piece);
            largest = std::max(largest, piece.size());
            ++pieces;
            return true;
        }));
        const std::string whole = json::serialize_json_value(value);
        EXPECT_EQ(written, whole);
        // A piece ends once it holds a buffer's worth: past that by one value or one escaped slice.
        EXPECT_LE(largest, 2 * kPartBufferBytes);
        // A text ten buffers long must come in at least five pieces, so handing it over whole
        // would fail. For the small values the division gives 0.
        EXPECT_GE(pieces, whole.size() / (2 * kPartBufferBytes));
    }
    // The first refusal ends the writing.
    std::size_t offered = 0;
    // The comma expression counts the call and then returns false, which tells the writer to stop.
    EXPECT_FALSE(write_json_in_pieces(cases[0], [&](std::string_view) { return ++offered, false; }));
    EXPECT_EQ(offered, 1u);
}

TEST(CaptureSplit, StringsAtTheThresholdMoveInDocumentOrderAndShorterOnesStay) {
    Store s;
    json::Object request;
    // messages becomes part 0 although it is only a few bytes long: it moves whole, whatever its
    // size.
    request.insert_new("messages", json::Value(json::Array{json::Value("hi \"q\"\n\x1f")}));
    // The length counted is that of the string without its quotes. 4096 characters move, while the
    // 4095 below stay, although they take 4097 bytes as JSON.
    request.insert_new("at", json::Value(std::string(4096, 'a')));
    request.insert_new("below", json::Value(std::string(4095, 'b')));
    request.insert_new("later", json::Value(json::Array{json::Value(std::string(5000, 'c'))}));
    PendingCapture c = capture_with(json::Value(std::move(request)));
    const auto context_before = c.request.context;

    auto split = split_capture_record(c, *s.store, 1 << 20);
    ASSERT_TRUE(split);
    // This compares pointers and not contents: the capture must still hold the very same context
    // object.
    EXPECT_EQ(c.request.context, context_before) << "the capture keeps its own context";
    auto record = json::parse_json_value(split->record);
    ASSERT_TRUE(record);
    const json::Value& inner = inner_request(*record);
    const std::string& key = split->marker_key;
    EXPECT_EQ(*inner.find("messages"), make_part_marker(key, 0));
    EXPECT_EQ(*inner.find("at"), make_part_marker(key, 1));
    EXPECT_EQ(inner.find("below")->as_string().size(), 4095u);
    // A long string inside an array is replaced in place, so its marker sits at the same index.
    EXPECT_EQ(inner.find("later")->as_array()[0], make_part_marker(key, 2));
    ASSERT_EQ(split->parts.size(), 3u);
    // A part holds JSON text with quotes and escapes, so it can stand exactly where its marker is.
    EXPECT_EQ(read_file(split->parts[0].part->path()), R"(["hi \"q\"\n\u001f"])");
    EXPECT_EQ(read_file(split->parts[1].part->path()), "\"" + std::string(4096, 'a') + "\"");
    for (const SplitPart& p : split->parts) {
        EXPECT_FALSE(p.frames);
        // The stated size is the file's size with quotes: 4098 for the 4096 characters of part 1.
        EXPECT_EQ(p.size, fs::file_size(p.part->path()));
    }
    split.reset();
    EXPECT_EQ(s.files(), 0u) << "released parts leave no file";
}

TEST(CaptureSplit, TheSecondPassAt4096BytesRunsOnlyWhenTheFirstDoesNotFit) {
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::size_t parts;  // 0: no split
    };
    const Case cases[] = {
        {"fits after the first pass", 1 << 20, 1},
        {"fits only after the 4096-byte pass", 4096, 2},
        {"never fits", 256, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The first pass uses this threshold of 16384, so big (20000) moves and mid (6000) stays.
        // Under a limit of 4096 the record is then still too long, and the second pass moves mid
        // as well. At 256 the record is too long even with both moved out.
        Store s(16384);
        json::Object request;
        request.insert_new("big", json::Value(std::string(20000, 'x')));
        request.insert_new("mid", json::Value(std::string(6000, 'y')));
        PendingCapture c = capture_with(json::Value(std::move(request)));
        {
            auto split = split_capture_record(c, *s.store, k.limit);
            ASSERT_EQ(split.has_value(), k.parts != 0);
            if (split) {
                EXPECT_EQ(split->parts.size(), k.parts);
                EXPECT_LE(split->record.size(), k.limit);
            }
        }
        // The split was released at the end of the block above. In the row that never fits, this
        // shows that giving up removes the parts already written.
        EXPECT_EQ(s.files(), 0u);
    }
}

TEST(CaptureSplit, APartThatCannotBeKeptFailsTheSplitAndLeavesNoFile) {
    Store s(4096, 4000);  // too small for one 5000-byte string
    json::Object request;
    request.insert_new("t", json::Value(std::string(5000, 'x')));
    PendingCapture c = capture_with(json::Value(std::move(request)));
    // The limit would leave room for the string inside the record, but a string over the threshold
    // is not put back when its part cannot be stored. The whole split fails.
    EXPECT_FALSE(split_capture_record(c, *s.store, 1 << 20));
    EXPECT_EQ(s.files(), 0u);
    // The failed attempt must return whatever it had reserved, or later captures would find less
    // room.
    EXPECT_EQ(s.store->budget()->bytes_in_use.load(), 0u);
}

}  // namespace
}  // namespace cvn::capture

namespace cvn::capture {
namespace {

// A complete part holding `bytes`, as a spill writer leaves it.
std::shared_ptr<SpillPart> spilled_part(const Store& s, std::string_view bytes) {
    // Writing directly, without the queue, means the part is settled and its file readable on
    // return. The function returns a value, so it uses EXPECT and not ASSERT.
    auto part = create_spill_part(s.store->budget());
    PartFileWriter writer(part);
    EXPECT_TRUE(writer.write(bytes));
    EXPECT_TRUE(writer.finish());
    return part;
}

TEST(CaptureSplit, ASpilledStreamBecomesOneFramesLinePerEventWithData) {
    struct Case {
        const char* name;
        std::string stream;
        bool incomplete;
        std::string lines;
        bool truncated;
    };
    // Each payload that parses as JSON is written again in compact form, so {"a": 1} loses its
    // space. The bare x does not parse and becomes the string "x". Two data lines are joined by a
    // newline, which is only white space between 1 and 2, so the event still fits on one line.
    const Case cases[] = {
        {"an object and a bare text", "data: {\"a\": 1}\n\ndata:x\n\n", false, "{\"a\":1}\n\"x\"\n", false},
        {"data lines of one event are joined", "data: [1,\ndata: 2]\r\n\r\n", false, "[1,2]\n", false},
        {"other fields are ignored", "event: e\nid: 1\n: note\ndata: 3\n\n", false, "3\n", false},
        {"an event not ended by a blank line is lost", "data: 1\n\ndata: 2\n", false, "1\n", false},
        {"lost bytes mark it truncated", "data: 1\n\n", true, "1\n", true},
        {"an empty stream", "", false, "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Store s;
        PendingCapture c = capture_with(json::Value(json::Object{}));
        auto part = spilled_part(s, k.stream);
        // Only this flag tells the split that bytes are missing, as the stream text of that row
        // looks whole.
        part->incomplete.store(k.incomplete);
        // After the part and the status, the first flag selects an event stream over a JSON body,
        // and the last says that the client disconnected.
        c.response = records::SpilledResponse{part, 200, true, false, true};
        auto split = split_capture_record(c, *s.store, 1 << 20);
        ASSERT_TRUE(split);
        auto record = json::parse_json_value(split->record);
        const json::Value& response = *record->find("response");
        // Even an empty stream gives a frames part, whose file is empty.
        ASSERT_EQ(split->parts.size(), 1u);
        EXPECT_TRUE(split->parts[0].frames);
        EXPECT_EQ(read_file(split->parts[0].part->path()), k.lines);
        // The client left in every row, yet truncated follows the lost-bytes flag alone. The row
        // whose last event has no blank line is not marked either.
        EXPECT_EQ(json::serialize_json_value(response),
                  R"({"kind":"sse","status":200,"frames":{")" + split->marker_key + R"(":0},"truncated":)" +
                      (k.truncated ? "true" : "false") + R"(,"client_disconnected":true,"source_json":null})");
        EXPECT_TRUE(std::holds_alternative<records::SpilledResponse>(*c.response)) << "the capture keeps its response";
    }
}

TEST(CaptureSplit, ASpilledBodyIsKeptOnlyWhenWholeAndParsed) {
    struct Case {
        const char* name;
        std::string body;
        bool incomplete;
        bool disconnected;
        bool kept;
    };
    // Each dropped row differs from the whole one in a single way. The 200 nested arrays are
    // well-formed JSON, but deeper than the reader goes.
    const Case cases[] = {
        {"whole", R"({"ok":true})", false, false, true},
        {"lost bytes", R"({"ok":true})", true, false, false},
        {"client left", R"({"ok":true})", false, true, false},
        {"not JSON", R"({"ok":)", false, false, false},
        {"nested past the reader's depth", std::string(200, '[') + std::string(200, ']'), false, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Store s;
        PendingCapture c = capture_with(json::Value(json::Object{}));
        // Both provider fields are filled so that the dropped rows can show them turning null
        // along with the response.
        c.provider_reasoning = "thought";
        c.provider_tool_calls_json = "[]";
        auto part = spilled_part(s, k.body);
        part->incomplete.store(k.incomplete);
        c.response = records::SpilledResponse{part, 201, false, false, k.disconnected};
        auto split = split_capture_record(c, *s.store, 1 << 20);
        ASSERT_TRUE(split);
        auto record = json::parse_json_value(split->record);
        const json::Value& response = *record->find("response");
        if (k.kept) {
            EXPECT_EQ(json::serialize_json_value(response),
                      R"({"kind":"json","status":201,"body":{"ok":true},"source_json":null})");
            EXPECT_EQ(*record->find("provider_reasoning"), json::Value("thought"));
        } else {
            // A body that cannot be kept does not fail the split. The record is still made, with a
            // null response.
            EXPECT_TRUE(response.is_null());
            EXPECT_TRUE(record->find("provider_reasoning")->is_null());
            EXPECT_TRUE(record->find("provider_tool_calls_json")->is_null());
        }
    }
}

}  // namespace
}  // namespace cvn::capture

namespace cvn::capture {
namespace {

TEST(CaptureSplit, AStreamThatFilledTheSpillBudgetStillKeepsItsFrames) {
    constexpr std::uint64_t kBudget = 1 << 16;
    Store s(4096, kBudget);
    const auto& budget = s.store->budget();
    // As a teed stream spills: Open, one Data per event until the budget refuses, then Finish.
    auto part = create_spill_part(budget);
    // Asks for room to be left in the budget, because the split later writes the frames while the
    // spilled stream is still on disk.
    part->keep_headroom();
    ASSERT_FALSE(s.store->offer_spill(SpillMessage{SpillMessage::Kind::open, false, part, nullptr}));
    // One event is 19 bytes, so 4000 of them make 76000, more than the 65536 of the budget. Some
    // of the stream is therefore bound to be refused.
    const std::string event = "data: {\"n\":12345}\n\n";
    std::uint64_t peak = 0;
    for (int i = 0; i < 4000; ++i) {
        budget->queued_bytes.fetch_add(event.size());
        ASSERT_FALSE(s.store->offer_spill(
            SpillMessage{SpillMessage::Kind::data, false, part, std::make_shared<const std::string>(event)}));
        // Sampled after each offer, as the writer reserves bytes on its own thread while this loop
        // runs.
        peak = std::max(peak, budget->bytes_in_use.load());
    }
    ASSERT_FALSE(s.store->offer_spill(SpillMessage{SpillMessage::Kind::finish, false, part, nullptr}));
    const SpillPart::Awaited spilled = part->await(std::chrono::seconds(30));
    ASSERT_TRUE(spilled.complete);
    // Both flags hold at once: the file was finished properly, but it lacks the refused bytes.
    ASSERT_TRUE(part->incomplete.load());
    // Counts the whole events that reached the disk: 40 bytes, for example, would give 2.
    const std::uint64_t events = spilled.size / event.size();
    ASSERT_GT(events, 0u);

    PendingCapture c = capture_with(json::Value(json::Object{}));
    c.response = records::SpilledResponse{part, 200, true, false, false};
    // c.response now holds the test's only handle, so resetting it later can free the spilled
    // bytes.
    part.reset();
    {
        auto split = split_capture_record(c, *s.store, 1 << 20);
        ASSERT_TRUE(split);
        // Taken while the split and c.response are both alive, when the stream and its frames are
        // charged together.
        peak = std::max(peak, budget->bytes_in_use.load());
        auto record = json::parse_json_value(split->record);
        const json::Value& response = *record->find("response");
        ASSERT_TRUE(response.is_object()) << split->record;
        EXPECT_TRUE(response.find("truncated")->as_bool());
        ASSERT_EQ(split->parts.size(), 1u);
        std::string lines;
        // A 19-byte event becomes a 12-byte line, so the frames need less than two thirds of the
        // room the stream takes.
        for (std::uint64_t i = 0; i < events; ++i) lines += "{\"n\":12345}\n";
        EXPECT_EQ(read_file(split->parts[0].part->path()), lines);
    }
    c.response.reset();
    EXPECT_LE(peak, kBudget);
    // The spill writer lets go of its last message's reference just after it settles the part.
    for (int i = 0; i < 10'000 && budget->bytes_in_use.load() != 0; ++i) {
        // Polls for about ten seconds at most and stops as soon as the count reaches zero.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(budget->bytes_in_use.load(), 0u);
}

}  // namespace
}  // namespace cvn::capture

namespace cvn::capture {
namespace {

// `text` with every "$K" replaced by the split's marker key.
std::string with_key(std::string text, const std::string& key) {
    // The search goes on after the inserted key, so replaced text is never scanned again. A text
    // without "$K" comes back unchanged.
    for (std::size_t at = text.find("$K"); at != std::string::npos; at = text.find("$K", at + key.size())) {
        text.replace(at, 2, key);
    }
    return text;
}

// Gives the JSON literal, with quotes and escapes, that a string's part file should hold.
std::string literal_of(std::string_view s) {
    std::string out;
    json::write_json_string(s, out);
    return out;
}

TEST(CaptureSplit, AWireRequestTextIsParsedIntoTheTransportWithItsLongStringsInParts) {
    const std::string x(5000, 'x');
    // body is null here and gets filled from the wire text, while body_kind changes to text when
    // that does not parse. The url and the headers must come through as they are.
    const std::string wire = R"({"wire_request":{"url":"u","body_kind":"json","body":null},"headers":[]})";
    struct Case {
        const char* name;
        std::string transport;
        std::string text;
        std::string expected;  // the record's transport
        std::vector<std::string> parts;
    };
    // Long strings go to parts while the text is being parsed. In the third row x is already part
    // 0 when the stray comma ends the parse, so the raw text becomes part 1 and no marker names
    // part 0. In the last row wire_request is a string with no place for a body, so part 0 again
    // has no marker.
    const Case cases[] = {
        {"JSON", wire, R"({"model":"m","input":")" + x + R"("})",
         R"({"wire_request":{"url":"u","body_kind":"json","body":{"model":"m","input":{"$K":0}}},"headers":[]})",
         {literal_of(x)}},
        {"not JSON", wire, "plain " + x,
         R"({"wire_request":{"url":"u","body_kind":"text","body":{"$K":0}},"headers":[]})", {literal_of("plain " + x)}},
        {"a parse that fails after a part keeps it", wire, R"({"input":")" + x + R"(",)",
         R"({"wire_request":{"url":"u","body_kind":"text","body":{"$K":1}},"headers":[]})",
         {literal_of(x), literal_of(R"({"input":")" + x + R"(",)")}},
        {"bad UTF-8 is replaced in the text", wire, "\xff" + x,
         R"({"wire_request":{"url":"u","body_kind":"text","body":{"$K":0}},"headers":[]})",
         {literal_of("\xef\xbf\xbd" + x)}},
        {"a wire request that is not an object keeps the transport", R"({"wire_request":"described"})",
         R"({"input":")" + x + R"("})", R"({"wire_request":"described"})", {literal_of(x)}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Store s;
        PendingCapture c = capture_with(json::Value(json::Object{}));
        c.transport = *json::parse_json_value(k.transport);
        c.wire_request_text = k.text;
        auto split = split_capture_record(c, *s.store, 1 << 20);
        ASSERT_TRUE(split);
        auto record = json::parse_json_value(split->record);
        EXPECT_EQ(json::serialize_json_value(*record->find("transport")), with_key(k.expected, split->marker_key));
        ASSERT_EQ(split->parts.size(), k.parts.size());
        // The order matters: a marker's number is the index into this list.
        for (std::size_t i = 0; i < k.parts.size(); ++i) EXPECT_EQ(read_file(split->parts[i].part->path()), k.parts[i]);
        EXPECT_EQ(c.wire_request_text, k.text) << "the capture keeps its text";
    }
}

TEST(CaptureSplit, ASpilledBodyHasItsLongStringsReadIntoPartsAndKeepsThemWhenDropped) {
    const std::string y(6000, 'y');
    struct Case {
        const char* name;
        std::string body;
        std::string response;
    };
    // Both bodies hold the same 6000-character string, which becomes a part as it is read. The
    // second body then breaks off, so its response is null.
    const Case cases[] = {
        {"parsed", R"({"a":[")" + y + R"(","s"]})",
         R"({"kind":"json","status":200,"body":{"a":[{"$K":0},"s"]},"source_json":null})"},
        {"cut after the long string", R"({"a":[")" + y + R"(",)", "null"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Store s;
        PendingCapture c = capture_with(json::Value(json::Object{}));
        c.response = records::SpilledResponse{spilled_part(s, k.body), 200, false, false, false};
        auto split = split_capture_record(c, *s.store, 1 << 20);
        ASSERT_TRUE(split);
        auto record = json::parse_json_value(split->record);
        EXPECT_EQ(json::serialize_json_value(*record->find("response")), with_key(k.response, split->marker_key));
        // The count is one in both rows: dropping the body does not take back a part already
        // written, so a part may have no marker in the record.
        ASSERT_EQ(split->parts.size(), 1u);
        EXPECT_EQ(read_file(split->parts[0].part->path()), literal_of(y));
    }
}

}  // namespace
}  // namespace cvn::capture
