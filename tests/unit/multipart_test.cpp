/*
 * Drives a pull-style multipart parser through whole forms and compares what comes out with fixed
 * texts. The caller asks the parser for events, feeds bytes when it answers need_more, calls
 * finish once the input has run out, and stops at end or error. The framing tests fold that
 * exchange into one string, so a table row holds a body and its reading. Boundary extraction and
 * media type checks are plain tables of accepted and refused values. The last test runs the
 * asynchronous reader over a scripted request body, where the body's own end, fault or size
 * decides the result.
 */
#include "multipart.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "multipart_body.hpp"
#include "support/run_awaitable.hpp"

namespace {

using cvn::multipart::ErrorKind;
using cvn::multipart::Event;
using cvn::multipart::Parser;

// Events flattened to text, data pieces joined, so that any split of the input reads the same.
std::string read_all(const std::string& boundary, const std::string& body, std::size_t piece) {
    Parser parser(boundary);
    std::string out;
    std::size_t fed = 0;
    bool in_data = false;
    // The bound turns a parser that keeps answering without reaching end or error into a failed
    // comparison ending in LOOP, instead of a test that hangs.
    for (int guard = 0; guard < 1'000'000; ++guard) {
        const Event e = parser.next();
        // need_more leaves the bracket open, because content cut by a feed is still one run:
        // "whis" and "per" fed apart read as [whisper], not [whis][per].
        if (e.kind != Event::Kind::data && e.kind != Event::Kind::need_more && in_data) {
            out += "]";
            in_data = false;
        }
        switch (e.kind) {
            case Event::Kind::need_more:
                // With an empty body this holds at the first need_more, so finish is called
                // without any feed; that is how the empty row of the framing table gets its
                // MALFORMED.
                if (fed >= body.size()) {
                    parser.finish();
                } else {
                    // The last piece may be short: 11 bytes in pieces of 5 go in as 5, 5 and 1.
                    const std::size_t n = std::min(piece, body.size() - fed);
                    parser.feed(std::string_view(body).substr(fed, n));
                    fed += n;
                }
                break;
            case Event::Kind::part_begin:
                // A dash marks an absent header value, which keeps it distinct from one that is
                // present but empty.
                out += "<" + e.headers.name.value_or("-") + "|" + e.headers.filename.value_or("-") + "|" +
                       e.headers.content_type.value_or("-") + ">";
                break;
            case Event::Kind::data:
                if (!in_data) out += "[";
                in_data = true;
                out += std::string(e.data);
                break;
            case Event::Kind::part_end: out += "/"; break;
            case Event::Kind::end: return out + "END";
            case Event::Kind::error: return out + (e.error == ErrorKind::too_large ? "TOO_LARGE" : "MALFORMED");
        }
    }
    return out + "LOOP";
}

TEST(MultipartParser, EverySplitOfTheBodyReadsTheSame) {
    // A preamble, padding after a delimiter, a quoted filename with escapes, content that holds
    // a near-delimiter, a part without headers, and an epilogue.
    const std::string body =
        "preamble to ignore\r\n"
        "--b0undary\r\n"
        "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
        "whisper\r\n"
        "--b0undary  \r\n"
        "content-disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\".wav\"\r\n"
        "Content-Type:  audio/wav \r\n\r\n"
        "\r\n--b0undar\r\n"
        "--b0undary\r\n"
        "\r\n"
        "\r\n"
        "--b0undary--\r\nepilogue";
    // The near-delimiter stays in the content with the CRLF before it, while the CRLF before a
    // real delimiter belongs to the delimiter and is dropped. The third part has neither headers
    // nor content, so no brackets appear for it.
    const std::string expected = "<model|-|->[whisper]/<file|a \"q\".wav|audio/wav>[\r\n--b0undar]/<-|-|->/END";
    // A piece of one byte puts a cut inside every delimiter, escape and CRLF; the last size feeds
    // the whole body at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13}, body.size()}) {
        EXPECT_EQ(read_all("b0undary", body, piece), expected) << "piece " << piece;
    }
}

TEST(MultipartParser, FramingCases) {
    struct Case {
        const char* body;
        const char* expected;
    };
    // In the row without a closing delimiter, the content "no close" comes out as "no c": the last
    // four bytes could still begin the five-byte delimiter CRLF--B, so they are held back, and
    // finish then reports the error.
    const Case cases[] = {
        {"--B\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--B--", "<a|-|->[x]/END"},
        {"--B\r\n\r\n\r\n--B--\r\n", "<-|-|->/END"},
        {"--B--", "END"},
        {"", "MALFORMED"},
        {"--B\r\nContent-Disposition: form-data; name=a\r\n\r\nno close", "<a|-|->[no c]MALFORMED"},
        {"--B\r\nno colon here\r\n\r\nx\r\n--B--", "MALFORMED"},
        {"--B\r\nContent-Disposition: form-data; name=\"open\r\n\r\nx\r\n--B--", "MALFORMED"},
        {"--Bjunk\r\n\r\n\r\n--B--", "MALFORMED"},
        {"--B\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; name=b\r\n\r\n\r\n--B--",
         "MALFORMED"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_all("B", c.body, 3), c.expected) << c.body;
}

TEST(MultipartParser, HeaderBlockPastItsLimitIsTooLarge) {
    // The padding alone fills the limit, so the header name in front of it already takes the block
    // past it, whatever follows.
    std::string body = "--B\r\nX-Pad: " + std::string(Parser::kMaxHeaderBlock, 'p') + "\r\n\r\nx\r\n--B--";
    EXPECT_EQ(read_all("B", body, 4096), "TOO_LARGE");
}

TEST(MultipartParser, ContentIsHandedOutAsItArrives) {
    Parser parser("B");
    EXPECT_EQ(parser.next().kind, Event::Kind::need_more);
    // The fed string is a temporary that is gone after this statement, so the events below depend
    // on the parser holding the bytes itself.
    parser.feed("--B\r\n\r\n" + std::string(1000, 'a'));
    EXPECT_EQ(parser.next().kind, Event::Kind::part_begin);
    // The delimiter CRLF--B has 5 bytes, so 4 are held back and 996 of the 1000 arrive in this one
    // event.
    const Event data = parser.next();
    ASSERT_EQ(data.kind, Event::Kind::data);
    // All but the few bytes that could start a delimiter.
    EXPECT_EQ(data.data.size(), 1000 - (std::string("\r\n--B").size() - 1));
}

TEST(MultipartBoundary, FromContentType) {
    struct Case {
        const char* value;
        std::optional<std::string> boundary;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;BOUNDARY=\"a b;c\"", "a b;c"},
        {"multipart/form-data; charset=utf-8; boundary=x1", "x1"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"unclosed", std::nullopt},
        {"multipart/form-data; boundary=\"ends with space \"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cvn::multipart::boundary_from_content_type(c.value), c.boundary) << c.value;
    // Seventy characters is the longest boundary accepted; the next check shows 71 refused.
    EXPECT_EQ(cvn::multipart::boundary_from_content_type("multipart/form-data; boundary=" + std::string(70, 'x')),
              std::string(70, 'x'));
    EXPECT_EQ(cvn::multipart::boundary_from_content_type("multipart/form-data; boundary=" + std::string(71, 'x')),
              std::nullopt);
}

TEST(MultipartMediaType, OnlyTypeSlashSubtypeWithParameters) {
    for (const char* ok : {"audio/wav", "audio/mpeg; rate=24000", "audio/ogg;codecs=\"opus\"", "x-a/b.c+d"}) {
        EXPECT_TRUE(cvn::multipart::is_valid_media_type(ok)) << ok;
    }
    // The value with a CRLF would add a header line of its own if it were copied into a response
    // or a form, so control characters must be refused along with incomplete types and parameters.
    for (const char* bad : {"", "audio", "audio/", "/wav", "audio/wav\r\nX-Evil: 1", "audio/wav; rate", "a b/c",
                            "audio/wav\x7f", "audio/wav; =1"}) {
        EXPECT_FALSE(cvn::multipart::is_valid_media_type(bad)) << bad;
    }
}

// A request body handed out in the given pieces, then its end, or a fault in place of the end.
class PiecesBody final : public cvn::server::BodyStream {
public:
    PiecesBody(std::vector<std::string> pieces, std::optional<cvn::server::BodyError> fault)
        : pieces_(pieces.begin(), pieces.end()), fault_(fault) {}
    boost::asio::awaitable<std::expected<std::string, cvn::server::BodyError>> next() override {
        // An empty string means the end of the body, so the scripted pieces must not be empty
        // themselves.
        if (!pieces_.empty()) {
            std::string piece = std::move(pieces_.front());
            pieces_.pop_front();
            co_return piece;
        }
        if (fault_) co_return std::unexpected(*fault_);
        ended = true;
        co_return std::string();
    }
    // Set when the end was actually read, which shows that the reader went on past the closing
    // delimiter.
    bool ended = false;

private:
    std::deque<std::string> pieces_;
    std::optional<cvn::server::BodyError> fault_;
};

boost::asio::awaitable<Event> last_event(cvn::multipart::BodyReader& reader) {
    for (;;) {
        Event e = co_await reader.next();
        if (e.kind == Event::Kind::end || e.kind == Event::Kind::error) co_return e;
    }
}

TEST(MultipartBodyReader, TheFormEndsWithItsBody) {
    const std::string form = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nxy\r\n--b--";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::optional<cvn::server::BodyError> fault;
        std::size_t limit;
        Event::Kind kind;
        ErrorKind error;
    };
    // In the last row the form fits with 10 bytes to spare and the 64-byte epilogue breaks the
    // limit, so dropped bytes count too.
    const std::vector<Case> cases = {
        {"epilogue read and dropped", {form, "\r\n", "epilogue"}, std::nullopt, 1024, Event::Kind::end, {}},
        // The client left once the form was whole: nothing may be served for it.
        {"gone after the closing delimiter", {form + "\r\n"}, cvn::server::BodyError::closed, 1024,
         Event::Kind::error, ErrorKind::malformed},
        {"epilogue past the limit", {form, std::string(64, 'e')}, std::nullopt, form.size() + 10, Event::Kind::error,
         ErrorKind::too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PiecesBody body(c.pieces, c.fault);
        cvn::multipart::BodyReader reader(body, "b", c.limit);
        boost::asio::io_context ctx;
        const Event e = cvn::test_support::run(ctx, last_event(reader));
        EXPECT_EQ(e.kind, c.kind);
        // The error field has no meaning for a form that ended well, so it is compared for
        // failures alone.
        if (c.kind == Event::Kind::end) {
            EXPECT_TRUE(body.ended);
        } else {
            EXPECT_EQ(e.error, c.error);
        }
    }
}

}  // namespace
