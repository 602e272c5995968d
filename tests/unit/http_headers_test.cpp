#include "http_headers.hpp"

#include <gtest/gtest.h>

#include "server/connection.hpp"

#include <string>

namespace {

using cvn::server::ascii_iequals;
using cvn::server::Headers;
using cvn::server::is_header_value;
using cvn::server::is_token;

TEST(HttpHeaders, OneByteRuleForNamesAndValues) {
    struct Case {
        std::string bytes;
        bool token;
        bool value;
    };
    const Case cases[] = {
        {"Content-Type", true, true},
        {"!#$%&'*+-.^_`|~09az", true, true},  // every token punctuation mark
        {"", false, true},                    // an empty value is fine, an empty name is not
        {"a b", false, true},                 // a space inside a value, never in a name
        {"a:b", false, true},
        {"AZ-az", true, true},
        // separators next to letters and digits: a case bit or a digit range off by one lets them in
        {"@", false, true},
        {"[", false, true},
        {"{", false, true},
        {"/", false, true},
        {"\"", false, true},
        {"(),;<=>?", false, true},
        {"a\tb", false, true},     // tab is the one control byte a value may hold
        {"caf\xE9", false, true},  // Latin-1 and UTF-8 bytes (signed char on x86)
        {"\xFF", false, true},
        {"a\rb", false, false},
        {"a\nb", false, false},
        {std::string("a\0b", 3), false, false},
        {"a\x01", false, false},
        {"\x1F", false, false},
        {"a\x7F", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_token(c.bytes), c.token) << c.bytes;
        EXPECT_EQ(is_header_value(c.bytes), c.value) << c.bytes;
    }
    // Names are read eight bytes a step: every byte value at every place of a name across two
    // steps and a tail is judged as the byte alone is.
    const std::string token_bytes = "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (std::size_t at = 0; at < 19; ++at) {
        for (int c = 0; c < 256; ++c) {
            std::string name(19, 'x');
            name[at] = static_cast<char>(c);
            const bool alone = token_bytes.find(static_cast<char>(c)) != std::string::npos;
            ASSERT_EQ(is_token(name), alone) << at << ' ' << c;
            ASSERT_EQ(is_token(name.substr(0, at + 1)), alone) << at << ' ' << c;
        }
    }
    // Long values are scanned in words: a bad byte is found at every place, and the bytes next
    // to the refused ones (0x1F, 0x7F) pass.
    for (char bad : {'\0', '\n', '\r', '\x1F', '\x7F'}) {
        for (std::size_t at = 0; at < 19; ++at) {
            std::string value = "value with \x80\xFF\t\x20\x7E bytes";
            ASSERT_TRUE(is_header_value(value));
            value[at] = bad;
            EXPECT_FALSE(is_header_value(value)) << at;
        }
    }
}

TEST(HttpHeaders, LookupFoldsAsciiLettersOnly) {
    EXPECT_TRUE(ascii_iequals("X-Request-ID", "x-request-id"));
    EXPECT_FALSE(ascii_iequals("x-a", "x-ab"));
    EXPECT_FALSE(ascii_iequals("caf\xC9", "caf\xE9"));  // 0xC9 and 0xE9 differ by the case bit only
    EXPECT_FALSE(ascii_iequals("[", "{"));              // likewise for punctuation

    Headers headers;
    headers.add("Accept", "a");
    headers.add("x-list", "1");
    headers.add("X-LIST", "2");
    EXPECT_EQ(headers.find("accept"), "a");
    EXPECT_EQ(headers.find("X-List"), "1");
    EXPECT_EQ(headers.find("missing"), std::nullopt);
    EXPECT_EQ(headers.find_all("x-list"), (std::vector<std::string_view>{"1", "2"}));
}

// The transport sends a pair unless its bytes could split the head or its name is one of the
// framing headers it writes itself, in any letter case; names only as long as one are kept.
TEST(HttpHeaders, SendableRefusesFramingNamesAndBadBytes) {
    auto reference = [](const cvn::server::Header& h) {
        if (!is_token(h.name) || !is_header_value(h.value)) return false;
        for (const char* framing : {"content-length", "transfer-encoding", "connection"})
            if (ascii_iequals(h.name, framing)) return false;
        return true;
    };
    struct Case {
        std::string name;
        std::string value;
        bool sent;
    };
    const Case cases[] = {
        {"Connection", "close", false},
        {"CONNECTION", "", false},
        {"connectioN", "keep-alive", false},
        {"Content-Length", "5", false},
        {"content-LENGTH", "5", false},
        {"Transfer-Encoding", "chunked", false},
        {"transfer-encodinG", "gzip", false},
        {"Connectio", "x", true},           // one short
        {"Connections", "x", true},         // one long
        {"Connectiom", "x", true},          // the length of one, another name
        {"Content-Lengtz", "5", true},
        {"Transfer-Encodinh", "x", true},
        {"Content-Type", "text/plain", true},
        {"X-Connection", "x", true},
        {"Keep-Alive", "timeout=5", true},  // ten letters, not a framing name
        {"", "x", false},
        {"Bad Name", "x", false},
        {"X-Fine", "split\r\nX-Evil: 1", false},
        {"Connection", "a\nb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cvn::server::Header h{c.name, c.value};
        EXPECT_EQ(cvn::server::sendable(h), c.sent);
        EXPECT_EQ(cvn::server::sendable(h), reference(h));
    }
}

}  // namespace
