/*
 * Holds the JSON reader that moves long strings into spill files to the results of the ordinary
 * reader, and checks what stays on disk after a read succeeds or fails. Texts reach it from memory
 * and, through a descriptor, from a file; read_both runs both ways and expects one outcome. Each
 * run fills a SplitContext, whose parts list the spilled strings while the returned value keeps
 * numbered placeholders for them. Contexts made from one Spill share its byte budget, but each
 * numbers its parts from zero.
 */
#include "capture/json_parts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "json/writer.hpp"
#include "support/spill_dir.hpp"

namespace cvn::capture {
namespace {

namespace fs = std::filesystem;

// A spill directory without writer threads: the reader writes its parts itself.
struct Spill : test_support::SpillDir {
    explicit Spill(std::uint64_t bytes = 1 << 24) : SpillDir(4096, bytes, false) {}
    [[nodiscard]] SplitContext context(std::uint64_t threshold) const { return {"$k", budget, threshold, {}, false}; }
    // The text in a file of its own, open for reading.
    [[nodiscard]] int file_of(std::string_view text) const {
        const fs::path path = dir / "input";
        // Every call rewrites the same file, so close the descriptor of one text before asking for
        // the next. The stream is a temporary: it is flushed and closed at the end of its
        // statement, before open() runs.
        std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
};

std::string contents(const SplitPart& p) { return test_support::read_file(p.part->path()); }

// Both sources: bytes in memory and a file read through its small buffer.
json::Result<json::Value> read_both(const Spill& spill, std::string_view text, SplitContext& context) {
    auto in_memory = read_json_with_parts(text, context);
    const int fd = spill.file_of(text);
    // The caller's context must come in without parts: this fresh one numbers from zero, and the
    // two values are compared with their placeholders.
    SplitContext again = spill.context(context.threshold);
    auto from_file = read_json_with_parts(fd, again);
    ::close(fd);
    EXPECT_EQ(in_memory.has_value(), from_file.has_value());
    if (in_memory && from_file) {
        EXPECT_EQ(*in_memory, *from_file);
    }
    EXPECT_EQ(context.parts.size(), again.parts.size());
    return in_memory;
}

TEST(CaptureJsonParts, WithoutLongStringsItReadsWhatTheOrdinaryReaderReads) {
    const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    const std::string too_deep = std::string(128, '[') + std::string(128, ']');
    // The numbers stand on edges: 18446744073709551615 is the largest unsigned 64-bit integer, the
    // one after it no longer fits, and 1E-400 is too small for a double. Nesting is read at 127
    // levels and refused at 128.
    const std::string cases[] = {
        R"( {"a": [1, -2, 3.5e2, 18446744073709551615, 18446744073709551616, -0, 1E-400], "b": null} )",
        R"({"k":1,"j":2,"k":3})",
        R"("esc \" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00")",
        "\"caf\xc3\xa9\"",
        R"([true,false,null,{},[]])",
        "\t1\r\n",
        deep_ok,
        // Each of these fails.
        too_deep,
        "\"\xc3\"",
        "\"\xed\xa0\x80\"",
        "\"\xc3\\n\"",
        R"("\ud83d")",
        R"("\ude00")",
        R"("\x")",
        "\"a\nb\"",
        R"([1,])",
        R"({"a":1,})",
        R"({"a" 1})",
        R"({1:2})",
        R"([1 2])",
        R"(01)",
        R"(1.)",
        R"(-)",
        R"(1e99999)",
        R"(tru)",
        R"(nul)",
        R"("open)",
        R"({"a":1} x)",
        R"([1]])",
        "",
        "   ",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.size() > 60 ? text.substr(0, 60) : text);
        Spill spill;
        // No string here comes near 1 MiB, so parts must stay empty, for the failing texts too.
        SplitContext context = spill.context(1 << 20);
        auto ours = read_both(spill, text, context);
        auto ordinary = json::parse_json_value(text);
        ASSERT_EQ(ours.has_value(), ordinary.has_value());
        if (ordinary) {
            EXPECT_EQ(*ours, *ordinary);
        }
        EXPECT_TRUE(context.parts.empty());
    }
}

TEST(CaptureJsonParts, StringValuesAtTheThresholdGoToPartsInDocumentOrder) {
    Spill spill;
    // Eight bytes of decoded text are enough to move: the 7 of 1234567 stay, the escaped value
    // decodes to exactly 8, and two characters of 4 bytes each reach 8 as well.
    SplitContext context = spill.context(8);
    // Member names never move; the escaped value is decoded first and written as the record
    // writer escapes it.
    const std::string text =
        R"({"a name longer than eight": "1234567", "at": "12345678", "esc": "\u0041\"\n\u0001\/xyz", )"
        R"("list": ["short", "\ud83d\ude00\ud83d\ude00"]})";
    auto value = read_both(spill, text, context);
    ASSERT_TRUE(value);
    EXPECT_EQ(json::serialize_json_value(*value),
              R"({"a name longer than eight":"1234567","at":{"$k":0},"esc":{"$k":1},"list":["short",{"$k":2}]})");
    ASSERT_EQ(context.parts.size(), 3u);
    EXPECT_EQ(contents(context.parts[0]), R"("12345678")");
    EXPECT_EQ(contents(context.parts[1]), R"("A\"\n\u0001/xyz")");
    EXPECT_EQ(contents(context.parts[2]), "\"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\"");
    for (const SplitPart& p : context.parts) {
        EXPECT_FALSE(p.frames);
        // The size counts the whole literal: 10 for the first part, 8 digits and two quotes.
        EXPECT_EQ(p.size, fs::file_size(p.part->path()));
    }
}

TEST(CaptureJsonParts, ALongStringReadAcrossTheFileBufferKeepsEveryByte) {
    // Characters and escapes cut by the 8 KiB reads: a 3-byte character, a surrogate-pair escape
    // and a two-byte escape each straddle one boundary.
    std::string raw = "\"";
    std::string decoded;
    // Grows raw to exactly `at` bytes and decoded by the same filler, so both keep describing one
    // string although escapes make raw longer. `at` must not lie below raw.size(), or the unsigned
    // difference wraps round.
    auto pad_to = [&](std::size_t at) {
        const std::size_t n = at - raw.size();
        raw.append(n, 'x');
        decoded.append(n, 'x');
    };
    pad_to(kSpillReadBuffer - 1);
    raw += "\xe2\x82\xac";
    decoded += "\xe2\x82\xac";
    pad_to(2 * kSpillReadBuffer - 5);
    raw += R"(\ud83d\ude00)";
    decoded += "\xf0\x9f\x98\x80";
    pad_to(3 * kSpillReadBuffer - 1);
    raw += R"(\")";
    decoded += "\"";
    pad_to(5 * kSpillReadBuffer + 17);
    raw += "\"";

    Spill spill;
    SplitContext context = spill.context(4096);
    const int fd = spill.file_of("[" + raw + "]");
    auto value = read_json_with_parts(fd, context);
    ::close(fd);
    ASSERT_TRUE(value) << value.error().message;
    ASSERT_EQ(context.parts.size(), 1u);
    std::string literal;
    json::write_json_string(decoded, literal);
    EXPECT_EQ(contents(context.parts[0]), literal);

    // A character cut by the buffer and left unfinished is still refused.
    SplitContext cut = spill.context(4096);
    // The first kSpillReadBuffer bytes of raw end with \xe2, the first byte of a three-byte
    // character; the quote added here lies just past that buffer.
    const int bad = spill.file_of(raw.substr(0, kSpillReadBuffer) + "\"");
    EXPECT_FALSE(read_json_with_parts(bad, cut));
    ::close(bad);
}

TEST(CaptureJsonParts, AReadThatFailsKeepsTheFinishedPartsAndDropsTheUnfinishedOne) {
    const std::string first = '"' + std::string(5000, 'a') + '"';
    // In the first two texts the second string has passed the threshold of 4096 when the error
    // comes, so a part for it was already under way.
    const std::string cases[] = {
        "[" + first + ",\"" + std::string(5000, 'b') + "\xff\"]",  // bad UTF-8 inside the second
        "[" + first + "," + '"' + std::string(5000, 'c'),           // the text ends inside it
        "[" + first + "] x",                                        // more than whitespace after
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(text.size() - 20));
        Spill spill;
        SplitContext context = spill.context(4096);
        EXPECT_FALSE(read_json_with_parts(text, context));
        ASSERT_EQ(context.parts.size(), 1u);
        EXPECT_EQ(contents(context.parts[0]), first);
        EXPECT_EQ(spill.files(), 1u);
    }
}

TEST(CaptureJsonParts, APartTheBudgetCannotHoldFailsTheRead) {
    Spill spill(4096);
    {
        // The context goes out of scope before the last two checks, so a file or bytes still
        // counted there would be left over from the failed part itself.
        SplitContext context = spill.context(16);
        auto value = read_json_with_parts(R"({"a":")" + std::string(5000, 'z') + R"("})", context);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message, kPartNotKept);
        EXPECT_TRUE(context.parts.empty());
    }
    EXPECT_EQ(spill.files(), 0u);
    EXPECT_EQ(spill.budget->bytes_in_use.load(), 0u);
}

}  // namespace
}  // namespace cvn::capture
