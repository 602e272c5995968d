/*
 * Writes binary event-stream messages byte by byte, feeds them to the decoder in chosen chunks and
 * compares the frames or the exact error text. The header helpers make header bytes, message()
 * wraps them with lengths and checksums, and run() drives one decoder over a list of chunks and
 * then finishes it. Tests that look at the decoder between chunks, or at frames after an error,
 * call the decode functions themselves. The last test goes through the dialect-based decoder,
 * where the same calls reach either text or binary framing.
 */
#include "eventstream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cvn::framing {
namespace {

// An event of nullopt stands for a message whose headers name no event. It takes part in the
// comparison, so a frame with the right data and a wrong event still fails a test.
ProviderFrame frame(std::string data, std::optional<std::string> event = std::nullopt) {
    return ProviderFrame{std::move(data), std::move(event)};
}

// Appends big-endian, highest byte first, so 16 becomes 00 00 00 10. It appends in place because
// message() takes checksums over what the string holds so far.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

// One header in wire form.
std::string string_header(std::string_view name, std::string_view value, std::uint8_t type = 7) {
    // The wire order is a one-byte name length, the name, a one-byte type, a two-byte big-endian
    // value length and the value. For ":event-type" with "chunk" that is 1 + 11 + 1 + 2 + 5 = 20
    // bytes. Type 7 is a string; passing 6 makes a byte array, which has the same layout.
    std::string h;
    h.push_back(static_cast<char>(name.size()));
    h.append(name);
    h.push_back(static_cast<char>(type));
    put_u16(h, static_cast<std::uint16_t>(value.size()));
    h.append(value);
    return h;
}
// Writes no value length, so it suits the fixed-width types. For types 6 and 7 the caller must put
// the length field into value_bytes, which lets a test make that field short or untrue.
std::string raw_header(std::string_view name, std::uint8_t type, std::string_view value_bytes) {
    std::string h;
    h.push_back(static_cast<char>(name.size()));
    h.append(name);
    h.push_back(static_cast<char>(type));
    h.append(value_bytes);
    return h;
}

// A well-formed message around the given header bytes and payload; `headers_length` overrides
// the declared H (checksums stay right).
std::string message(std::string_view headers, std::string_view payload,
                    std::optional<std::uint32_t> headers_length = std::nullopt) {
    // The result is a 12-byte prelude (total length, headers length, checksum of those eight
    // bytes), then headers, payload and a four-byte checksum. The fixed 16 in the total is the
    // prelude plus that last checksum, so message("", "x") declares 17.
    std::string m;
    put_u32(m, static_cast<std::uint32_t>(16 + headers.size() + payload.size()));
    put_u32(m, headers_length.value_or(static_cast<std::uint32_t>(headers.size())));
    // The argument is computed before put_u32 appends, so this checksum covers exactly the two
    // length fields.
    put_u32(m, crc32(m));
    m.append(headers);
    m.append(payload);
    // Covers everything before it, the prelude checksum included, so it has to come last.
    put_u32(m, crc32(m));
    return m;
}

// Stops at the first error and drops the frames gathered until then, so a caller sees either all
// frames or one error text. Finishing is part of every successful run, which means leftover bytes
// of an incomplete message also come back as an error.
std::expected<FrameList, std::string> run(const std::vector<std::string>& chunks) {
    EventStreamDecoder d;
    FrameList frames;
    for (const auto& c : chunks) {
        if (auto r = decode_eventstream_bytes(d, c, frames); !r) return std::unexpected(r.error());
    }
    auto last = finish_eventstream_decoder(d);
    if (!last) return std::unexpected(last.error());
    // A binary stream has no half-open frame to hand over at its end. This is EXPECT because the
    // ASSERT macros return without a value, which a function with a result type does not allow.
    EXPECT_FALSE(last->has_value());
    return frames;
}

TEST(Crc32, IsTheIeeeChecksumAndCanBeTakenInPieces) {
    EXPECT_EQ(crc32("123456789"), 0xCBF43926U);
    EXPECT_EQ(crc32(""), 0U);
    // The second argument is the checksum so far: the result for "12345" is carried into "6789"
    // and must equal the checksum of all nine digits.
    EXPECT_EQ(crc32("6789", crc32("12345")), 0xCBF43926U);
}

// An exception message takes its exception type even when an event type is present. In the other
// cases the event type wins over the exception type whatever their order, and the exception type
// serves when it stands alone.
TEST(EventStreamDecoder, ChoosesTheEventFromTheHeaders) {
    struct Case {
        const char* name;
        std::string headers;
        std::optional<std::string> event;
    };
    const std::string exception_msg = string_header(":message-type", "exception");
    // In the row of other header types, each value has the width its type demands: none for 0 and
    // 1, then 1, 2, 4 and 8 bytes for 2 to 5, and 8 and 16 for 8 and 9. A wrong width would shift
    // the reading position, and the ":event-type" header at the end would not be found.
    const Case cases[] = {
        {"no headers", "", std::nullopt},
        {"event type", string_header(":event-type", "contentBlockDelta"), "contentBlockDelta"},
        {"exception message uses the exception type",
         string_header(":event-type", "chunk") + exception_msg +
             string_header(":exception-type", "throttlingException"),
         "throttlingException"},
        {"error message without either type", string_header(":message-type", "error"), std::nullopt},
        {"exception type alone", string_header(":exception-type", "validationException"), "validationException"},
        {"event type before a lone exception type",
         string_header(":exception-type", "x") + string_header(":event-type", "messageStop"), "messageStop"},
        {"later header replaces earlier",
         string_header(":event-type", "first") + string_header(":event-type", "second"), "second"},
        {"byte-array event type is skipped", string_header(":event-type", "chunk", 6), std::nullopt},
        {"names are case-sensitive and keep their colon",
         string_header(":Event-Type", "a") + string_header("event-type", "b"), std::nullopt},
        {"other header types are skipped",
         raw_header(":date", 8, std::string(8, '\0')) + raw_header("t", 0, "") + raw_header("f", 1, "") +
             raw_header("b", 2, "x") + raw_header("s", 3, "xx") + raw_header("i", 4, "xxxx") +
             raw_header("l", 5, std::string(8, 'x')) + raw_header("u", 9, std::string(16, 'x')) +
             string_header(":event-type", "ok"),
         "ok"},
        {"string headers with other names are not used", string_header(":content-type", "application/json"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = run({message(c.headers, "{\"p\":1}")});
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        EXPECT_EQ(*got, FrameList{frame("{\"p\":1}", c.event)}) << c.name;
    }
}

TEST(EventStreamDecoder, LengthBoundsAreCheckedFromTheFirstFourBytes) {
    const std::string error = "provider event-stream message length is invalid";
    // 15 is one below the smallest message and the third value one above the largest; the outer
    // two are the ends of the 32-bit range.
    for (std::uint32_t total : {0U, 15U, kEventStreamMaxLength + 1, 0xFFFFFFFFU}) {
        std::string head;
        put_u32(head, total);
        EventStreamDecoder d;
        FrameList frames;
        // Three bytes cannot settle the length, so they are accepted. The fourth completes it and
        // must bring the error at once, without waiting for the rest of the prelude.
        ASSERT_TRUE(decode_eventstream_bytes(d, head.substr(0, 3), frames).has_value());
        auto r = decode_eventstream_bytes(d, head.substr(3), frames);
        ASSERT_FALSE(r.has_value()) << total;
        EXPECT_EQ(r.error(), error);
    }
    // Sixteen bytes, with neither headers nor payload, is the lower bound and still yields a frame
    // with empty data.
    EXPECT_EQ(run({message("", "")}), FrameList{frame("")});
    const std::string biggest = message("", std::string(kEventStreamMaxLength - 16, 'a'));
    ASSERT_EQ(biggest.size(), kEventStreamMaxLength);
    auto got = run({biggest});
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), 1U);
    EXPECT_EQ(got->front().data.size(), kEventStreamMaxLength - 16);
}

TEST(EventStreamDecoder, RefusesBrokenMessages) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // Takes the message by value, so good stays intact for the other rows, and changes a single
    // bit.
    auto flip = [](std::string m, std::size_t at) {
        m[at] = static_cast<char>(m[at] ^ 0x01);
        return m;
    };
    // This message is 38 bytes: prelude 0 to 11, headers 12 to 31, payload 32 and 33, checksum 34
    // to 37. So offset 9 hits the prelude checksum, 7 the low byte of the headers length, and size
    // - 5 the closing brace of the payload.
    const std::string good = message(string_header(":event-type", "chunk"), "{}");
    const std::string truncated = "provider event-stream header is truncated";
    // Rows built with message() carry valid checksums, so their errors come from the later checks.
    // For the headers overflow, the total is 20 while 16 + 5 declared header bytes need 21.
    const Case cases[] = {
        {"prelude checksum", flip(good, 9), "provider event-stream prelude checksum failed"},
        {"headers length under the prelude checksum", flip(good, 7), "provider event-stream prelude checksum failed"},
        {"message checksum", flip(good, good.size() - 1), "provider event-stream message checksum failed"},
        {"payload byte", flip(good, good.size() - 5), "provider event-stream message checksum failed"},
        {"headers overflow", message("", "abcd", 5), "provider event-stream headers overflow the message"},
        {"name runs past the headers", message("\x05:a", ""), truncated},
        {"type byte missing", message(std::string("\x02:a"), ""), truncated},
        {"fixed value runs past the headers", message(raw_header("i", 4, "xx"), ""), truncated},
        {"length field runs past the headers", message(raw_header("s", 7, std::string(1, '\0')), ""), truncated},
        {"announced bytes run past the headers", message(raw_header("s", 6, std::string("\x00\x05xx", 4)), ""),
         truncated},
        {"name not UTF-8", message(string_header("\xff", "v"), ""), "provider event-stream header name is not UTF-8"},
        {"type above 9", message(raw_header("x", 10, ""), ""), "provider event-stream header type is unsupported"},
        {"string value not UTF-8", message(string_header("other", "\xc3"), ""), build_eventstream_header_utf8_error()},
        {"byte array value may be any bytes, payload may not", message(string_header("b", "\xff", 6), "\xff"),
         "provider event-stream payload is not UTF-8"},
    };
    for (const auto& c : cases) {
        // The intact message goes first, so each error is also shown to surface after a message
        // that decoded.
        auto got = run({good, c.bytes});
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
    // The table compares against this same function, so its text has to be pinned separately.
    EXPECT_EQ(build_eventstream_header_utf8_error(), "provider event-stream header value is not UTF-8");
}

TEST(EventStreamDecoder, ChunkThatCompletesAFrameAndThenFailsReturnsOnlyTheError) {
    EventStreamDecoder d;
    FrameList frames = {frame("earlier")};
    std::string bad = message("", "x");
    // Damages the last checksum byte, so the second message fails after the first, in the same
    // chunk, has decoded.
    bad.back() = static_cast<char>(bad.back() ^ 0x10);
    auto r = decode_eventstream_bytes(d, message("", "a") + bad, frames);
    ASSERT_FALSE(r.has_value());
    // The frame "a" must not be appended: a failing call leaves the caller's list as it was.
    EXPECT_EQ(frames, FrameList{frame("earlier")});
}

TEST(EventStreamDecoder, EverySplitPointGivesTheSameFrames) {
    const std::string body =
        message(string_header(":event-type", "messageStart"), "{\"role\":\"assistant\"}") + message("", "") +
        message(string_header(":message-type", "exception") + string_header(":exception-type", "throttlingException"),
                "{\"message\":\"slow down\"}");
    const FrameList expected = {frame("{\"role\":\"assistant\"}", "messageStart"), frame(""),
                                frame("{\"message\":\"slow down\"}", "throttlingException")};
    for (std::size_t i = 0; i <= body.size(); ++i) {
        // Starting at i makes the middle chunk empty once per round, which tests every single
        // split point and shows that an empty chunk changes nothing.
        for (std::size_t j = i; j <= body.size(); j += 3) {
            ASSERT_EQ(run({body.substr(0, i), body.substr(i, j - i), body.substr(j)}), expected)
                << "split at " << i << " and " << j;
        }
    }
    std::vector<std::string> bytes;
    for (char c : body) bytes.emplace_back(1, c);
    EXPECT_EQ(run(bytes), expected);
}

TEST(EventStreamDecoder, BodyEndingInsideAMessageFails) {
    const std::string m = message(string_header(":event-type", "chunk"), "{}");
    // The cuts end inside the length field, right after it, right after the prelude, and one byte
    // short of a full message.
    for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{12}, m.size() - 1}) {
        EventStreamDecoder d;
        FrameList frames;
        ASSERT_TRUE(decode_eventstream_bytes(d, m + m.substr(0, cut), frames).has_value()) << cut;
        EXPECT_EQ(frames.size(), 1U);
        // Bytes of the finished first message no longer count as pending; only the cut tail does.
        EXPECT_EQ(d.pending_size(), cut);
        auto end = finish_eventstream_decoder(d);
        ASSERT_FALSE(end.has_value()) << cut;
        EXPECT_EQ(end.error(), "provider stream ended inside an event-stream message");
    }
}

TEST(StreamDecoder, DialectChoosesTheFraming) {
    using events::ProviderDialect;
    for (auto d : {ProviderDialect::openai_responses, ProviderDialect::anthropic_messages,
                   ProviderDialect::openai_compatible, ProviderDialect::gemini_generate_content}) {
        auto decoder = make_stream_decoder(d);
        EXPECT_TRUE(std::holds_alternative<SseDecoder>(decoder));
        // The blank line closes the first event, while "data: b" stays buffered. Finishing then
        // releases it as a frame, where the binary decoder would report an error for leftover
        // input.
        EXPECT_EQ(decode_stream_bytes(decoder, "data: a\n\ndata: b"), FrameList{frame("a")});
        auto end = finish_stream_decoder(decoder);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(*end, frame("b"));
    }

    auto bedrock = make_stream_decoder(ProviderDialect::bedrock_converse_stream);
    EXPECT_TRUE(std::holds_alternative<EventStreamDecoder>(bedrock));
    EXPECT_EQ(decode_stream_bytes(bedrock, message("", "p")), FrameList{frame("p")});
    // The four letters of "data" read as a big-endian length give 0x64617461, which is over the
    // limit, so text sent to the binary decoder fails on its first bytes.
    EXPECT_EQ(decode_stream_bytes(bedrock, "data: a\n\n").error(), "provider event-stream message length is invalid");

    auto decision = make_stream_decoder(ProviderDialect::typesafe_halvorn);
    // Making this decoder succeeds; the refusal comes on use, even for an empty chunk, and again
    // on finishing.
    EXPECT_EQ(decode_stream_bytes(decision, "").error(), "decision models do not stream");
    EXPECT_EQ(finish_stream_decoder(decision).error(), "decision models do not stream");
}

}  // namespace
}  // namespace cvn::framing
