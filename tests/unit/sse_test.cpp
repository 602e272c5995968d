/*
 * Feeds server-sent event text to an incremental decoder and compares the frames or the exact
 * error text. Bytes go in chunk by chunk, completed frames come out on a blank line, and a finish
 * step then deals with whatever is still pending. The decoder holds the partial line and the
 * unfinished event between calls, so most tests replay one body under different chunk boundaries
 * and require the same result. Others pin down the size limit, the storage behind views and
 * recycled texts, and which error is reported first.
 */
#include "sse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cvn::framing {
namespace {

// A frame without an event line carries nullopt, which differs from an event with an empty name,
// so the default matters when frames are compared.
ProviderFrame frame(std::string data, std::optional<std::string> event = std::nullopt) {
    return ProviderFrame{std::move(data), std::move(event)};
}

// Runs the chunks and the finish step; the frames, or the first error.
std::expected<FrameList, std::string> run(const std::vector<std::string>& chunks,
                                          std::uint64_t limit = kSseDefaultSizeLimit) {
    // The decoder lives for one run and the limit is set before any bytes arrive. Frames gathered
    // before an error are dropped, because the result holds either the full list or the error.
    SseDecoder d;
    d.set_size_limit(limit);
    FrameList frames;
    for (const auto& c : chunks) {
        if (auto r = decode_sse_bytes(d, c, frames); !r) return std::unexpected(r.error());
    }
    auto last = finish_sse_decoder(d);
    if (!last) return std::unexpected(last.error());
    // The outer layer is the error and the inner one says whether the end of input produced a
    // frame. A body that ends on a blank line leaves nothing pending, so nothing is added.
    if (*last) frames.push_back(std::move(**last));
    return frames;
}

std::expected<FrameList, std::string> run_whole(const std::string& body) { return run({body}); }

TEST(SseDecoder, DecodesEventsAsWritten) {
    struct Case {
        const char* name;
        std::string body;
        FrameList frames;
    };
    // The line feed alone ends a line, and one carriage return before it is dropped: "data:
    // a\r\r\n" gives "a\r". Data lines are joined with a line feed, so a bare "data" followed by
    // "data: b" gives an empty line, then "b". One space after the colon is removed and any
    // further ones belong to the value.
    const Case cases[] = {
        {"line feeds", "data: a\n\n", {frame("a")}},
        {"carriage return and line feed", "data: a\r\n\r\n", {frame("a")}},
        {"two carriage returns keep one", "data: a\r\r\n\n", {frame("a\r")}},
        {"lone carriage return is a character", "data: a\rb\n\n", {frame("a\rb")}},
        {"two data lines, second without space", "data: a\ndata:b\n\n", {frame("a\nb")}},
        {"empty data line", "data:\n\n", {frame("")}},
        {"two spaces keep one", "data:  a\n\n", {frame(" a")}},
        {"event name", "event: delta\ndata: x\n\n", {frame("x", "delta")}},
        {"last event line wins", "event: a\nevent: b\ndata: x\n\n", {frame("x", "b")}},
        {"event without data yields nothing and is not inherited", "event: ping\n\ndata: x\n\n", {frame("x")}},
        {"comment alone yields nothing", ": keep-alive\n\n", {}},
        {"id and retry ignored", "id: 7\nretry: 10\ndata: x\n\n", {frame("x")}},
        {"field names are case-sensitive", "Data: no\nDATA: no\ndata: yes\n\n", {frame("yes")}},
        {"mid-stream data without colon adds an empty line", "data\ndata: b\n\n", {frame("\nb")}},
        {"value keeps later colons", "data: a: b\n\n", {frame("a: b")}},
        {"a value may start with a colon", "data:: x\n\n", {frame(": x")}},
        {"a longer name that starts with data is another field", "datas: no\ndata x\ndata: y\n\n", {frame("y")}},
        {"several events", "data: 1\n\ndata: 2\n\n\n\ndata: 3\n\n", {frame("1"), frame("2"), frame("3")}},
        {"unterminated data line at the end", "data: 1\n\ndata: tail", {frame("1"), frame("tail")}},
        {"terminated data line without blank line", "event: e\ndata: tail\n", {frame("tail", "e")}},
        {"unterminated data line with carriage return", "data: tail\r", {frame("tail")}},
        {"unterminated comment at the end", "data: 1\n\n: bye", {frame("1")}},
        {"unterminated empty line", "data: 1\n\n\r", {frame("1")}},
        {"empty body", "", {}},
        {"multi-byte UTF-8", "data: \xc3\xa9\xe2\x82\xac\n\n", {frame("\xc3\xa9\xe2\x82\xac")}},
    };
    for (const auto& c : cases) {
        auto got = run_whole(c.body);
        // The assertion has to come before the dereference below, since an expected that holds an
        // error has no frames to read. It also ends the table at the first row that fails to
        // decode.
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.frames) << c.name;
    }
}

TEST(SseDecoder, RefusesBrokenBodies) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;
    };
    // Error texts are matched in full, here and in the later tests, so a change of wording in the
    // decoder has to be made in these strings too.
    const std::string utf8 = "provider stream contains invalid UTF-8";
    const std::string incomplete = "provider stream ended with an incomplete SSE field";
    // At the end of input an unterminated data line with its colon still counts, as the previous
    // test shows, while a bare "data" or an unterminated event, id or retry line is an error.
    // "data: \xc3" has its colon but is refused for its cut-off character.
    const Case cases[] = {
        {"invalid UTF-8 in a line", "data: \xff\n\n", utf8},
        {"invalid UTF-8 in a comment", ": \xc3\n", utf8},
        {"invalid UTF-8 in the last line", "data: \xc3", utf8},
        {"last line data without colon", "data: 1\n\ndata", incomplete},
        {"unterminated event line", "event: x", incomplete},
        {"unterminated id line", "data: a\nid: 1", incomplete},
        {"unterminated retry line", "retry: 1", incomplete},
    };
    for (const auto& c : cases) {
        auto got = run_whole(c.body);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

TEST(SseDecoder, EverySplitPointGivesTheSameFrames) {
    const std::string body =
        ": comment\r\nevent: first\r\ndata: one\r\ndata:two\r\n\r\nid: 3\nretry: 5\ndata:  three\n\n"
        "event: ignored\n\ndata\ndata: \xc3\xa9\r\r\n\nevent: last\ndata: tail";
    // The third frame comes from a bare "data" line, which gives an empty first line, and from a
    // value ending in two carriage returns, of which one stays. The "ignored" event has no data
    // and leaves no trace in it.
    const FrameList expected = {frame("one\ntwo", "first"), frame(" three"), frame("\n\xc3\xa9\r"),
                                frame("tail", "last")};
    ASSERT_EQ(run_whole(body), expected);
    // Both loops run up to and including body.size(), and j starts at i, so empty chunks at the
    // start, in the middle and at the end are covered along with every pair of cuts.
    for (std::size_t i = 0; i <= body.size(); ++i) {
        for (std::size_t j = i; j <= body.size(); ++j) {
            auto got = run({body.substr(0, i), body.substr(i, j - i), body.substr(j)});
            ASSERT_EQ(got, expected) << "split at " << i << " and " << j;
        }
    }
    // With one byte per chunk, the two-byte character and each carriage return and line feed pair
    // are always split.
    std::vector<std::string> bytes;
    for (char c : body) bytes.emplace_back(1, c);
    EXPECT_EQ(run(bytes), expected);
}

// The views the relay reads: shown in the chunk where they can be, in the decoder's storage
// otherwise. Each chunk is overwritten once its frames are read, so a view left pointing into an
// earlier chunk shows up as a wrong frame.
TEST(SseDecoder, ViewsGiveTheCopiedFramesAtEverySplit) {
    const std::string body =
        "data: one\n\nevent: e1\ndata: two\n\ndata: a\ndata: b\n\n: note\r\nevent: e2\r\ndata: three\r\n\r\n"
        "event: dropped\n\ndata: " + std::string(40, 'x') + "\n\ndata: \xc3\xa9\n\nevent: e3\ndata: tail";
    const FrameList expected = {frame("one"),   frame("two", "e1"),          frame("a\nb"),
                                frame("three", "e2"), frame(std::string(40, 'x')), frame("\xc3\xa9"),
                                frame("tail", "e3")};
    ASSERT_EQ(run_whole(body), expected);
    // Cuts must be in ascending order; n cuts give n + 1 chunks, the last one running to the end
    // of the body.
    auto run_views = [&](const std::vector<std::size_t>& cuts) {
        SseDecoder d;
        FrameList got;
        std::size_t at = 0;
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            const std::size_t end = i < cuts.size() ? cuts[i] : body.size();
            // The chunk must stay alive and unchanged while its views are read, because a view may
            // point straight into it.
            std::string chunk = body.substr(at, end - at);
            at = end;
            auto views = decode_sse_views(d, chunk);
            if (!views) {
                // The fatal assertion macros return void, which a lambda returning frames cannot
                // do, so a failure is recorded and the partial list is returned.
                ADD_FAILURE() << views.error();
                return got;
            }
            for (const FrameView& v : *views) {
                // Both texts are copied out here, before the chunk is overwritten.
                got.push_back(frame(std::string(v.data),
                                    v.event ? std::optional<std::string>(std::string(*v.event)) : std::nullopt));
            }
            std::fill(chunk.begin(), chunk.end(), '#');
        }
        auto last = finish_sse_decoder(d);
        EXPECT_TRUE(last.has_value());
        if (last && *last) got.push_back(std::move(**last));
        return got;
    };
    for (std::size_t i = 0; i <= body.size(); ++i) {
        // The second cut moves three bytes at a time, so not every pair is tried, but the first
        // cut still visits every position.
        for (std::size_t j = i; j <= body.size(); j += 3) {
            ASSERT_EQ(run_views({i, j}), expected) << "split at " << i << " and " << j;
        }
    }
}

TEST(SseDecoder, RecycledFrameTextsLeaveNothingInTheNextFrame) {
    // A consumer that hands every frame's text back, as the relay does: a long frame's storage
    // goes to a shorter one, an event name and a multi-line event follow.
    const std::string body = "data: " + std::string(300, 'x') + "\n\ndata: b\n\nevent: e\ndata: c1\ndata: c2\n\n"
                             "data: " + std::string(20000, 'y') + "\n\ndata: d\n\ndata: tail";
    const FrameList expected = {frame(std::string(300, 'x')), frame("b"), frame("c1\nc2", "e"),
                                frame(std::string(20000, 'y')), frame("d"), frame("tail")};
    // The first line is 306 bytes long without its line feed, so a step of 301 cuts inside it. The
    // body's own size gives a single chunk, and a step of 1 spreads every line over many.
    for (std::size_t step : {body.size(), std::size_t{1}, std::size_t{7}, std::size_t{301}}) {
        SseDecoder d;
        FrameList got;
        for (std::size_t at = 0; at < body.size(); at += step) {
            FrameList frames;
            ASSERT_TRUE(decode_sse_bytes(d, std::string_view(body).substr(at, step), frames).has_value());
            for (ProviderFrame& f : frames) {
                // The frame is copied before its text is moved away on the next line; in the other
                // order the list would receive a moved-from string.
                got.push_back(f);
                d.recycle(std::move(f.data));
            }
        }
        auto last = finish_sse_decoder(d);
        ASSERT_TRUE(last.has_value());
        if (*last) got.push_back(std::move(**last));
        EXPECT_EQ(got, expected) << "chunks of " << step;
    }
}

TEST(SseDecoder, FramesLeaveAsSoonAsTheirBlankLineArrives) {
    SseDecoder d;
    auto first = decode_sse_bytes(d, "data: a\n");
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->empty());
    auto second = decode_sse_bytes(d, "\ndata: b");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, FrameList{frame("a")});
    // Only "data: b" is pending, 7 bytes. The bytes of the event that was just completed no longer
    // count.
    EXPECT_EQ(d.pending_size(), 7U);
}

TEST(SseDecoder, SizeLimitCountsTheEventIncludingItsPartialLine) {
    const std::string head = "data: ";
    // A line of exactly n bytes with its line feed, then the blank line: n + 1 bytes in all.
    auto event_of = [&](std::size_t n) { return head + std::string(n - head.size() - 1, 'x') + "\n\n"; };
    const std::string error = "provider stream event exceeds the size limit";
    // The blank line's feed counts towards the limit. event_of(limit - 1) is exactly limit bytes
    // and passes, and its data is limit - 8 bytes long: the line less the 6-byte prefix and its
    // line feed. event_of(limit) is one byte more and is refused.
    for (std::uint64_t limit : {kSseDefaultSizeLimit, kSseImageOutputSizeLimit}) {
        auto at = run({event_of(limit - 1)}, limit);
        ASSERT_TRUE(at.has_value()) << limit;
        ASSERT_EQ(at->size(), 1U);
        EXPECT_EQ(at->front().data.size(), limit - head.size() - 2);

        auto over = run({event_of(limit)}, limit);
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error(), error);

        // Still unterminated: refused from the chunk that crosses the limit.
        SseDecoder d;
        d.set_size_limit(limit);
        FrameList frames;
        // Exactly limit bytes without a line feed are still accepted as a pending line; the single
        // byte that follows is what fails.
        ASSERT_TRUE(decode_sse_bytes(d, std::string(limit, 'x'), frames).has_value());
        auto r = decode_sse_bytes(d, "x", frames);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), error);
    }
    // Earlier lines of the event count together with the partial line.
    auto split = run({"data: aaaa\n", "data: bb"}, 19);
    // The first line is 11 bytes with its feed and the partial one is 8, which makes 19 and just
    // fits. One more "b" makes 20.
    EXPECT_TRUE(split.has_value());
    split = run({"data: aaaa\n", "data: bbb"}, 19);
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error(), error);
    // The count restarts with each event; the unterminated last line counts at the end.
    EXPECT_TRUE(run({"data: aaaa\n\n", "data: bbbb\n\n", "data: bbb"}, 12).has_value());
    // The first event fills the limit exactly with 12 bytes, and the tail of 13 bytes is then over
    // it by itself.
    EXPECT_EQ(run({"data: aaaa\n\n", "data: bbbbbbb"}, 12).error(), error);
}

TEST(SseDecoder, ChunkThatCompletesAFrameAndThenFailsReturnsOnlyTheError) {
    SseDecoder d;
    // The list already holds a frame, which shows that a failing call leaves the caller's list as
    // it was: "a" is complete before the bad line, yet it is not appended.
    FrameList frames = {frame("earlier")};
    auto r = decode_sse_bytes(d, "data: a\n\ndata: \xff\n", frames);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "provider stream contains invalid UTF-8");
    EXPECT_EQ(frames, FrameList{frame("earlier")});

    SseDecoder small;
    // The first event takes 9 bytes and fits within 10; the 16 bytes after it do not.
    small.set_size_limit(10);
    auto over = decode_sse_bytes(small, "data: a\n\ndata: 0123456789");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "provider stream event exceeds the size limit");
}

// A whole chunk's lines are judged as UTF-8 in one pass; byte by byte every line is judged on
// its own. Both must give the same frames and the same first error.
TEST(SseDecoder, ChunkWideUtf8CheckMatchesLineByLine) {
    struct Case {
        const char* name;
        std::string body;
        std::uint64_t limit;
    };
    // Two rows with a limit of 12 fix the order of errors. "data: aaaaaaaa" is 15 bytes with its
    // feed, so the size error precedes the bad byte after it. With the lines swapped, the bad line
    // is only 8 bytes and the UTF-8 error comes first.
    const Case cases[] = {
        {"valid multi-byte lines", "data: \xc3\xa9\r\ndata: \xf0\x9f\x98\x80\n\n: \xe2\x82\xac\n\n", kSseDefaultSizeLimit},
        {"invalid in a later line", "data: a\n\ndata: b\ndata: \xff\n\n", kSseDefaultSizeLimit},
        {"truncated sequence before a line feed", "data: \xe2\x82\ndata: x\n\n", kSseDefaultSizeLimit},
        {"truncated sequence before a carriage return", "data: \xc3\r\n\n", kSseDefaultSizeLimit},
        {"surrogate in a comment", ": \xed\xa0\x80\ndata: a\n\n", kSseDefaultSizeLimit},
        {"over the limit before the invalid line", "data: aaaaaaaa\ndata: \xff\n\n", 12},
        {"invalid line before the one over the limit", "data: \xff\ndata: aaaaaaaa\n\n", 12},
        {"invalid bytes only in the partial last line", "data: a\n\ndata: \xc3", kSseDefaultSizeLimit},
        {"invalid partial line after valid ones", "data: \xc3\xa9\n\ndata: \xff", kSseDefaultSizeLimit},
        {"event name with invalid bytes", "event: \x80\ndata: a\n\n", kSseDefaultSizeLimit},
    };
    for (const auto& c : cases) {
        std::vector<std::string> bytes;
        for (char ch : c.body) bytes.emplace_back(1, ch);
        // Comparing the whole results covers frames and error text alike, so a row needs no
        // expected value of its own.
        EXPECT_EQ(run({c.body}, c.limit), run(bytes, c.limit)) << c.name;
        // Split after the first line too: the completed pending line is judged alone.
        const std::size_t nl = c.body.find('\n') + 1;
        // The first chunk stops just before the line feed, so the second one starts with it. Every
        // body in the table needs at least one line feed, or this arithmetic would go out of
        // range.
        EXPECT_EQ(run({c.body.substr(0, nl - 1), c.body.substr(nl - 1)}, c.limit), run(bytes, c.limit)) << c.name;
    }
    // Long ASCII runs (passed over in blocks) with a multi-byte, a truncated or an invalid
    // sequence on either side of each block boundary.
    for (const std::size_t offset : {0, 1, 57, 58, 59, 63, 64, 65, 121, 122, 123, 186, 250}) {
        // The 6-byte prefix shifts each offset: 58 puts the sequence at byte 64 of the body, and
        // 57 starts it at byte 63, so a two-byte character straddles that boundary. Likewise 122,
        // 186 and 250 land on 128, 192 and 256.
        for (const std::string bytes : {"\xc3\xa9", "\xe2\x82", "\xff", "\xf0\x9f\x98\x80"}) {
            const std::string body = "data: " + std::string(offset, 'a') + bytes + "\n\ndata: " + std::string(130, 'b') +
                                     "\n\n";
            std::vector<std::string> one_by_one;
            for (char ch : body) one_by_one.emplace_back(1, ch);
            EXPECT_EQ(run({body}, kSseDefaultSizeLimit), run(one_by_one, kSseDefaultSizeLimit)) << offset;
            // The extra event is 208 bytes long and moves the same sequence to another position in
            // the chunk. It also adds a frame, so only success or failure can be compared.
            const std::string later = "data: " + std::string(200, 'b') + "\n\n" + body;
            EXPECT_EQ(run({later}, kSseDefaultSizeLimit).has_value(), run({body}, kSseDefaultSizeLimit).has_value())
                << offset;
        }
    }
}

// The line is passed without its line feed. A single trailing carriage return goes, an empty line
// is valid, and an encoded surrogate is refused because UTF-8 does not allow it.
TEST(SseLine, DropsOneCarriageReturnAndChecksUtf8) {
    EXPECT_EQ(decode_sse_line("abc\r"), "abc");
    EXPECT_EQ(decode_sse_line("abc\r\r"), "abc\r");
    EXPECT_EQ(decode_sse_line(""), "");
    EXPECT_EQ(decode_sse_line("\xed\xa0\x80").error(), "provider stream contains invalid UTF-8");
}

}  // namespace
}  // namespace cvn::framing
