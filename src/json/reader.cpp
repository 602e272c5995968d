// Owns the JSON text grammar, its error texts and positions, and the found-value display.
// Positions follow one rule: an error reports the bytes consumed on the current line when the
// reader noticed it; errors about a bad byte count that byte as consumed (peek_error).
#include "json/reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/scan.hpp"
#include "json/writer.hpp"

namespace cvn::json {

using scan_detail::kHighs;
using scan_detail::skip_plain;

// ---------------------------------------------------------------------------------------------
// Texts

std::string_view syntax_text(Syntax s) noexcept {
    // The switch names its cases without a default and the return after it covers a value outside
    // them, so a new Syntax value needs its own case here or it will read as "expected value". The
    // texts carry no position; error() and peek_error() add that.
    switch (s) {
        case Syntax::eof_while_parsing_list: return "EOF while parsing a list";
        case Syntax::eof_while_parsing_object: return "EOF while parsing an object";
        case Syntax::eof_while_parsing_string: return "EOF while parsing a string";
        case Syntax::eof_while_parsing_value: return "EOF while parsing a value";
        case Syntax::expected_colon: return "expected `:`";
        case Syntax::expected_list_comma_or_end: return "expected `,` or `]`";
        case Syntax::expected_object_comma_or_end: return "expected `,` or `}`";
        case Syntax::expected_some_ident: return "expected ident";
        case Syntax::expected_some_value: return "expected value";
        case Syntax::invalid_escape: return "invalid escape";
        case Syntax::invalid_number: return "invalid number";
        case Syntax::number_out_of_range: return "number out of range";
        case Syntax::invalid_unicode_code_point: return "invalid unicode code point";
        case Syntax::control_character_while_parsing_string:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Syntax::key_must_be_a_string: return "key must be a string";
        case Syntax::lone_leading_surrogate_in_hex_escape: return "lone leading surrogate in hex escape";
        case Syntax::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
        case Syntax::trailing_comma: return "trailing comma";
        case Syntax::trailing_characters: return "trailing characters";
        case Syntax::recursion_limit_exceeded: return "recursion limit exceeded";
    }
    return "expected value";
}

std::string Error::display() const {
    if (!position) return message;
    std::string out = message;
    out += " at line ";
    out += std::to_string(position->line);
    out += " column ";
    out += std::to_string(position->column);
    return out;
}

namespace {

void append_hex(std::string& out, std::uint32_t cp) {
    // A 32-bit value needs at most eight hex digits, so twelve bytes always suffice and the result
    // of to_chars needs no error check. Digits come out in lower case without leading zeros: 0x7F
    // gives "7f".
    char buf[12];
    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
    out.append(buf, r.ptr);
}

// Characters that are quoted by code in error texts rather than printed.
bool is_unprintable(std::uint32_t cp) noexcept {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    switch (cp) {
        case 0x00AD:
        case 0x061C:
        case 0x180E:
        case 0xFEFF: return true;
        default: break;
    }
    // These ranges hold characters that would be invisible or would disturb the line they are
    // printed in: zero-width and direction marks, line and paragraph separators, embedding
    // controls, annotation marks and tag characters.
    return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
           (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

void append_debug_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp;
        bool ok;
        std::size_t n = decode_utf8(s, i, cp, ok);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (!ok) {
                    // A bad sequence also arrives with cp set to U+FFFD, so ok is what tells it
                    // from a real U+FFFD in the text. Each invalid subpart becomes one replacement
                    // character, however many bytes it spans.
                    out += "\xEF\xBF\xBD";
                } else if (is_unprintable(cp)) {
                    out += "\\u{";
                    append_hex(out, cp);
                    out += "}";
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out.push_back('"');
}

// The position stays empty on purpose: these errors are also made where no text is at hand. A
// reader that knows the place fills it in through fix().
Error make_error(std::string msg) { return Error{std::move(msg), std::nullopt}; }

}  // namespace

// Decodes one UTF-8 sequence at s[i]; returns its length, or the length of the maximal invalid
// subpart (cp = U+FFFD) for a bad one.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp, bool& ok) noexcept {
    // The caller must pass i below s.size(), since the first byte is read without a test. The
    // returned length is at least 1 even for a bad byte, so a loop that adds it to i always
    // advances.
    const auto b0 = static_cast<unsigned char>(s[i]);
    ok = true;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need;
    // lo and hi bound the next byte, and are narrowed for the second byte after four lead bytes:
    // 0xE0 and 0xF0 would otherwise allow overlong forms, 0xED would allow surrogates, and 0xF4
    // would allow values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Here b0 is a continuation byte, 0xC0 or 0xC1 (which could begin overlong forms alone),
        // or above 0xF4. None can start a sequence, so just this one byte is given up.
        ok = false;
        cp = 0xFFFD;
        return 1;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            ok = false;
            cp = 0xFFFD;
            return k;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) {
            // The offending byte is not counted, because it may start a character of its own. For
            // E2 82 41 the test fails at k = 2 and the result is 2, so the caller goes on at 41
            // and keeps the letter.
            ok = false;
            cp = 0xFFFD;
            return k;
        }
        // The narrowed bounds apply to the second byte alone; later bytes may be anything from
        // 0x80 to 0xBF. Each adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

void push_utf8(std::string& out, std::uint32_t cp) {
    // Picks the shortest form for cp: 0xE9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29. The value
    // is not checked, so the caller must pass a Unicode scalar value; a surrogate would be written
    // as three bytes that is_valid_utf8() refuses.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    const std::size_t n = s.size();
#if defined(__SSE2__)
    // A long text is nearly always ASCII: its leading run goes 64 bytes a step. A sequence never
    // starts inside ASCII, so the rest is judged as the whole would be.
    const auto load = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + k)); };
    // i never passes n, so the unsigned difference cannot wrap. The four blocks are joined with OR
    // because one set top bit anywhere is enough to stop the run; the loop below then finds where
    // it is.
    while (n - i >= 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(load(0), load(16)), _mm_or_si128(load(32), load(48)));
        if (_mm_movemask_epi8(any) != 0) break;
        i += 64;
    }
#endif
    while (i < n) {
#if defined(__SSE2__)
        // ASCII runs sixteen bytes at a time.
        if (i + 16 <= n) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            if (_mm_movemask_epi8(x) == 0) {
                i += 16;
                continue;
            }
        }
#endif
        // Then eight; a short ASCII tail is judged by the last eight bytes, which hold it.
        if (i + 8 <= n || n >= 8) {
            // For the last few bytes the window slides back to end at n. With n = 20 and i = 16 it
            // covers bytes 12 to 19, and if they are all ASCII i becomes 20 and the loop ends.
            // Bytes before i that are looked at again were already accepted, so a high one among
            // them just sends the text to the single-byte steps below.
            const std::size_t at = i + 8 <= n ? i : n - 8;
            std::uint64_t w;
            std::memcpy(&w, s.data() + at, 8);
            // The mask holds the top bit of each of the eight bytes, so the byte order of the
            // machine does not matter to the test.
            if ((w & 0x8080808080808080ull) == 0) {
                i = at + 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::uint32_t cp;
        bool ok;
        i += decode_utf8(s, i, cp, ok);
        if (!ok) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    // Valid text is copied as it is; the slower rebuild below is for text with at least one bad
    // sequence.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // A replacement takes three bytes where the bad part may have been one, so the result can be
    // longer than the input. The spare eight bytes cover a few such places before the string has
    // to grow.
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp;
        bool ok;
        std::size_t n = decode_utf8(s, i, cp, ok);
        if (ok)
            out.append(s.substr(i, n));
        else
            out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

Found Found::of(const Value& v) {
    // Scalars carry their value into the later message, while arrays and objects are reduced to
    // their kind, so an error text never prints a container's contents. found_of() does the same
    // for Content, and the two must agree for both sources to give the same errors.
    switch (v.kind()) {
        case json::Kind::null: return Found::null();
        case json::Kind::boolean: return Found::boolean(v.as_bool());
        case json::Kind::u64: return Found::unsigned_integer(v.as_u64());
        case json::Kind::i64: return Found::signed_integer(v.as_i64());
        case json::Kind::f64: return Found::floating(v.as_f64());
        case json::Kind::string: return Found::string(v.as_string());
        case json::Kind::array: return Found::sequence();
        case json::Kind::object: return Found::map();
    }
    return Found::null();
}

std::string Found::display() const {
    std::string out;
    // The text is what follows "invalid type: " or "invalid value: " in the errors below. Numbers
    // go through the JSON writer, so 5 reads "integer `5`", and strings are quoted and escaped so
    // that control characters in the input do not reach the message raw.
    switch (kind) {
        case Kind::null: return "null";
        case Kind::boolean: return b ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_integer:
            out = "integer `";
            write_json_u64(u, out);
            out += '`';
            return out;
        case Kind::signed_integer:
            out = "integer `";
            write_json_i64(i, out);
            out += '`';
            return out;
        case Kind::floating:
            out = "floating point `";
            write_json_f64(f, out);
            out += '`';
            return out;
        case Kind::string:
            out = "string ";
            append_debug_string(out, s);
            return out;
        case Kind::sequence: return "sequence";
        case Kind::map: return "map";
    }
    return out;
}

Error custom_error(std::string message) { return make_error(std::move(message)); }

Error invalid_type(const Found& found, std::string_view expected) {
    // The result reads like "invalid type: integer `5`, expected a string". The expected part is
    // used as given, so callers word it to follow "expected".
    std::string m = "invalid type: ";
    m += found.display();
    m += ", expected ";
    m += expected;
    return make_error(std::move(m));
}

Error invalid_value(const Found& found, std::string_view expected) {
    std::string m = "invalid value: ";
    m += found.display();
    m += ", expected ";
    m += expected;
    return make_error(std::move(m));
}

Error invalid_length(std::uint64_t n, std::string_view expected) {
    std::string m = "invalid length ";
    m += std::to_string(n);
    m += ", expected ";
    m += expected;
    return make_error(std::move(m));
}

std::string format_names(std::span<const std::string_view> names) {
    std::string out;
    // The wording depends on the count: one name gives "`a`", two give "`a` or `b`", and three or
    // more give "one of `a`, `b`, `c`".
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) {
        out = "`";
        out += names[0];
        out += "`";
        return out;
    }
    if (names.size() == 2) {
        out = "`";
        out += names[0];
        out += "` or `";
        out += names[1];
        out += "`";
        return out;
    }
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    std::string m = "unknown variant `";
    m += name;
    m += "`, expected ";
    m += format_names(expected);
    return make_error(std::move(m));
}

Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
    std::string m = "unknown field `";
    m += key;
    m += "`, expected ";
    // The empty list is handled here because format_names() would speak of variants, which is the
    // wrong word for fields.
    m += expected.empty() ? std::string("there are no fields") : format_names(expected);
    return make_error(std::move(m));
}

Error missing_field(std::string_view key) {
    std::string m = "missing field `";
    m += key;
    m += "`";
    return make_error(std::move(m));
}

Error duplicate_field(std::string_view key) {
    std::string m = "duplicate field `";
    m += key;
    m += "`";
    return make_error(std::move(m));
}

// ---------------------------------------------------------------------------------------------
// Content

bool operator==(const Content& a, const Content& b) { return a.data_ == b.data_; }

Content to_content(const Value& v) {
    switch (v.kind()) {
        case Kind::null: return Content();
        case Kind::boolean: return Content(v.as_bool());
        case Kind::u64: return Content(v.as_u64());
        case Kind::i64: return Content(v.as_i64());
        case Kind::f64: return Content(v.as_f64());
        case Kind::string: return Content(v.as_string());
        case Kind::array: {
            // Recurses once per level of nesting, so the stack used follows the depth of the
            // value. Members are appended in the order the Object yields them.
            ContentArray a;
            a.reserve(v.as_array().size());
            for (const Value& e : v.as_array()) a.push_back(to_content(e));
            return Content(std::move(a));
        }
        case Kind::object: {
            ContentMembers m;
            m.reserve(v.as_object().size());
            for (const Member& e : v.as_object()) m.push_back(ContentMember{e.key, to_content(e.value)});
            return Content(std::move(m));
        }
    }
    return Content();
}

Value to_value(const Content& c) {
    // The accessors are dereferenced without a test because each case uses the one that matches
    // the kind just switched on. A new kind needs a case here and in to_content(), or it would
    // turn into null.
    switch (c.kind()) {
        case Kind::null: return Value();
        case Kind::boolean: return Value(*c.if_bool());
        case Kind::u64: return Value(*c.if_u64());
        case Kind::i64: return Value(*c.if_i64());
        case Kind::f64: return Value(*c.if_f64());
        case Kind::string: return Value(*c.if_string());
        case Kind::array: {
            Array a;
            a.reserve(c.if_array()->size());
            for (const Content& e : *c.if_array()) a.push_back(to_value(e));
            return Value(std::move(a));
        }
        case Kind::object: {
            Object o;
            o.reserve(c.if_object()->size());
            // A Content object may hold the same key twice, since parse_content_inner() keeps
            // every member it reads. What becomes of the repeat is decided by Object::insert.
            for (const ContentMember& e : *c.if_object()) o.insert(e.key, to_value(e.value));
            return Value(std::move(o));
        }
    }
    return Value();
}

Found found_of(const Content& c) {
    switch (c.kind()) {
        case Kind::null: return Found::null();
        case Kind::boolean: return Found::boolean(*c.if_bool());
        case Kind::u64: return Found::unsigned_integer(*c.if_u64());
        case Kind::i64: return Found::signed_integer(*c.if_i64());
        case Kind::f64: return Found::floating(*c.if_f64());
        case Kind::string: return Found::string(*c.if_string());
        case Kind::array: return Found::sequence();
        case Kind::object: return Found::map();
    }
    return Found::null();
}

Found Number::found() const {
    switch (kind) {
        case Kind::u64: return Found::unsigned_integer(u);
        case Kind::i64: return Found::signed_integer(i);
        case Kind::f64: return Found::floating(f);
    }
    return Found::null();
}

Value Number::value() const {
    switch (kind) {
        case Kind::u64: return Value(u);
        case Kind::i64: return Value(i);
        case Kind::f64: return Value(f);
    }
    return Value();
}

// ---------------------------------------------------------------------------------------------
// TextReader

namespace {

// The byte a one-letter escape stands for, by the letter after the backslash; 0 for the rest
// (the hex escape and the invalid ones, which decode_escape reads).
constexpr std::array<char, 256> kShortUnescape = [] {
    // Entries not set below stay 0. That can serve as the mark for "no short escape" because none
    // of the eight letters decodes to a zero byte.
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}();

int hex_val(char c) noexcept {
    // Both letter cases are taken, and -1 marks a byte that is no hex digit. hex4() relies on the
    // negative result to notice a bad digit.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes an int so that the negative value a peek gives at the end of the text can be passed
// directly; it is simply no digit.
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

const char* skip_plain_string(const char* p, const char* end, bool& high) noexcept {
    return skip_plain_run(p, end, high);
}

Position TextReader::position() const noexcept {
    Position pos{1, 0};
    for (const char* q = begin_; q < p_; ++q) {
        if (*q == '\n') {
            ++pos.line;
            pos.column = 0;
        } else {
            ++pos.column;
        }
    }
    return pos;
}

Position TextReader::peek_position() const noexcept {
    Position pos{1, 0};
    // One byte more than position(), for errors about a byte that was looked at but not taken. In
    // "[1 2]" the reader stands on the 2 with three bytes consumed, and the error names column 4.
    // At the end of the text there is no such byte and both functions agree.
    const char* stop = p_ < end_ ? p_ + 1 : end_;
    for (const char* q = begin_; q < stop; ++q) {
        if (*q == '\n') {
            ++pos.line;
            pos.column = 0;
        } else {
            ++pos.column;
        }
    }
    return pos;
}

Error TextReader::error(Syntax s) const { return Error{std::string(syntax_text(s)), position()}; }
Error TextReader::peek_error(Syntax s) const { return Error{std::string(syntax_text(s)), peek_position()}; }

void TextReader::fix(Error& e) const {
    // A position already set is kept, because the step that noticed the error knew the place
    // better than an outer caller that has since moved on.
    if (!e.position) e.position = position();
}

Status TextReader::enter() {
    // depth_ is the budget left, and the last unit is not handed out: starting from 3, two nested
    // containers may open and the third is refused. Callers enter before they eat the bracket, so
    // that peek_error() counts it exactly once. Each successful enter() needs its leave() when the
    // container closes.
    if (depth_ <= 1) return std::unexpected(peek_error(Syntax::recursion_limit_exceeded));
    --depth_;
    return {};
}

Status TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (p_ == end_) return std::unexpected(error(Syntax::eof_while_parsing_value));
        // The byte is consumed even when it does not match, so the column includes it: "nulx"
        // fails at column 4. The first letter was already eaten by the caller, which passes just
        // the remainder, such as "ull".
        if (*p_++ != expected) return std::unexpected(error(Syntax::expected_some_ident));
    }
    return {};
}

Result<Number> TextReader::parse_number() {
    // The caller has already seen a '-' or a digit at p_, so reading *p_ is within the text. The
    // JSON grammar is checked by hand here while integers are summed in the same pass; start is
    // kept because a float is converted from its own text at the end.
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return std::unexpected(error(Syntax::eof_while_parsing_value));
    const char first = *p_++;
    std::uint64_t significand = 0;
    bool all_zero = true;  // every significand digit is 0
    bool integer_overflow = false;
    int int_digits = 0;  // integer-part digits after leading zeros
    if (first == '0') {
        // A leading zero may not be followed by another digit, so "01" is refused and the column
        // counts the 1.
        if (is_digit(peek())) return std::unexpected(peek_error(Syntax::invalid_number));
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        all_zero = false;
        int_digits = 1;
        while (p_ < end_ && is_digit(*p_)) {
            const auto d = static_cast<std::uint64_t>(*p_ - '0');
            if (!integer_overflow) {
                // Tests before multiplying, so the sum never wraps. With 1844674407370955161 so
                // far, a 5 still fits and gives the largest 64-bit value, while a 6 sets the flag.
                // After that the sum is left alone, but digits are still counted, as the magnitude
                // test at the end needs int_digits.
                if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                    integer_overflow = true;
                else
                    significand = significand * 10 + d;
            }
            ++int_digits;
            ++p_;
        }
    } else {
        return std::unexpected(error(Syntax::invalid_number));
    }

    // An integer too large for 64 unsigned bits is not an error: it is read as a double, like a
    // number with a point or an exponent.
    bool is_float = integer_overflow;
    int leading_fraction_zeros = 0;  // zeros after the point before a non-zero digit, when the integer part is 0
    if (peek() == '.') {
        is_float = true;
        ++p_;
        int digits = 0;
        while (p_ < end_ && is_digit(*p_)) {
            if (*p_ != '0') {
                all_zero = false;
            } else if (all_zero) {
                // all_zero is still true here just when no digit other than 0 has come before, in
                // the integer part or the fraction. So 0.0012 counts 2, and 1.001 counts none.
                ++leading_fraction_zeros;
            }
            ++digits;
            ++p_;
        }
        if (digits == 0) {
            return std::unexpected(peek_error(p_ == end_ ? Syntax::eof_while_parsing_value : Syntax::invalid_number));
        }
    }
    std::int64_t exp = 0;
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        ++p_;
        bool exp_negative = false;
        if (peek() == '+') {
            ++p_;
        } else if (peek() == '-') {
            exp_negative = true;
            ++p_;
        }
        if (p_ == end_) return std::unexpected(error(Syntax::eof_while_parsing_value));
        const char e0 = *p_++;
        if (!is_digit(e0)) return std::unexpected(error(Syntax::invalid_number));
        std::int64_t e = e0 - '0';
        while (p_ < end_ && is_digit(*p_)) {
            const int d = *p_ - '0';
            ++p_;
            // e is at most 2147483647 on entry, so e * 10 + d fits easily in 64 bits, and so does
            // the sum with the digit counts further down.
            if (e * 10 + d > std::numeric_limits<std::int32_t>::max()) {
                // An exponent past 32 bits: huge numbers are out of range, tiny ones are zero.
                if (!all_zero && !exp_negative) return std::unexpected(error(Syntax::number_out_of_range));
                while (p_ < end_ && is_digit(*p_)) ++p_;
                Number n;
                n.kind = Number::Kind::f64;
                n.f = negative ? -0.0 : 0.0;
                return n;
            }
            e = e * 10 + d;
        }
        exp = exp_negative ? -e : e;
    }

    Number n;
    if (!is_float) {
        if (!negative) {
            n.kind = Number::Kind::u64;
            n.u = significand;
        } else if (significand == 0) {
            // An integer cannot hold a negative zero, so "-0" becomes a double to keep its sign.
            n.kind = Number::Kind::f64;
            n.f = -0.0;
        } else if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            // The + 1 admits 9223372036854775808, the magnitude of the smallest int64. Negating in
            // unsigned arithmetic avoids overflow for that value: for 5, 0 - 5 wraps to 2^64 - 5,
            // which converts to -5.
            n.kind = Number::Kind::i64;
            n.i = static_cast<std::int64_t>(0 - significand);
        } else {
            n.kind = Number::Kind::f64;
            // Below the int64 range the value goes on as a double, so precision may be lost but
            // the number is accepted.
            n.f = -static_cast<double>(significand);
        }
        return n;
    }
    n.kind = Number::Kind::f64;
    if (all_zero) {
        // Zero is settled before the conversion, whatever the exponent: "0e999" is 0. This also
        // means that past this point there is a non-zero digit, which the magnitude computed below
        // depends on.
        n.f = negative ? -0.0 : 0.0;
        return n;
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Decimal magnitude: positive means at least 1, so the double range overflowed.
        const std::int64_t magnitude = (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exp;
        // from_chars reports overflow and underflow with the same code, so the size is worked out
        // from the digits. "1e400" gives 1 + 400 = 401 and is refused; "0.001e-400" gives -2 - 400
        // = -402 and becomes zero with its sign kept.
        if (magnitude > 0) return std::unexpected(error(Syntax::number_out_of_range));
        d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) {
        // r.ptr must equal p_, so that the digits checked by hand and the digits converted are the
        // same ones.
        return std::unexpected(error(Syntax::number_out_of_range));
    }
    n.f = d;
    return n;
}

Result<std::uint16_t> TextReader::hex4() {
    if (end_ - p_ < 4) {
        // With fewer than four bytes left the reader moves to the end first, so the error points
        // at the end of the text and not at the start of the escape.
        p_ = end_;
        return std::unexpected(error(Syntax::eof_while_parsing_string));
    }
    int v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        // All four bytes are read and consumed before a bad digit is reported, so the column
        // covers the whole group. A bad digit yields -1, which h & 15 turns into 15; the value is
        // then thrown away because ok is false. "00e9" gives 0xE9.
        const int h = hex_val(p_[k]);
        if (h < 0) ok = false;
        v = (v << 4) | (h & 15);
    }
    p_ += 4;
    if (!ok) return std::unexpected(error(Syntax::invalid_escape));
    return static_cast<std::uint16_t>(v);
}

Status TextReader::parse_escape(std::string& out) {
    // Bytes are passed as 0 to 255 and the end of the text as -1, so a high byte cannot be
    // mistaken for the end. The lambda moves p_ itself, so error() afterwards reports the place
    // the decoder had reached. The backslash is already consumed.
    auto next = [this]() -> int { return p_ == end_ ? -1 : static_cast<unsigned char>(*p_++); };
    if (auto s = decode_escape(next, out)) return std::unexpected(error(*s));
    return {};
}

Result<std::string_view> TextReader::parse_string() {
    // p_ stands just after the opening quote. Without escapes the result is a view of the input;
    // with escapes it is a view of scratch_, which the next escaped string overwrites, so callers
    // must copy or use it before reading on. start marks the first byte not yet copied to
    // scratch_.
    const char* start = p_;
    bool copied = false;
    bool bad_utf8 = false;
    for (;;) {
        // A run of ASCII, the usual case, needs no UTF-8 check.
        std::uint64_t seen = 0;
        p_ = skip_plain(p_, end_, seen);
        if (p_ == end_) return std::unexpected(error(Syntax::eof_while_parsing_string));
        const std::string_view run(start, static_cast<std::size_t>(p_ - start));
        // Runs can be checked one by one because a backslash, being ASCII, cannot lie inside a
        // valid multi-byte sequence. The verdict is just noted, so a bad escape or control
        // character later in the same string is reported in its place.
        if (!bad_utf8 && (seen & kHighs) != 0 && !is_valid_utf8(run)) bad_utf8 = true;
        const char c = *p_;
        if (c == '"') {
            ++p_;
            // Validity is judged on the whole string, once it is closed.
            if (bad_utf8) return std::unexpected(error(Syntax::invalid_unicode_code_point));
            if (!copied) return run;
            scratch_.append(run);
            return std::string_view(scratch_);
        }
        if (c == '\\') {
            if (!copied) {
                // Cleared at the first escape, not on entry, so reading a string without escapes
                // leaves scratch_ untouched. The flag keeps later escapes in the same string from
                // wiping what was gathered.
                scratch_.clear();
                copied = true;
            }
            scratch_.append(run);
            ++p_;
            // A one-letter escape (quotes of JSON text inside a string, mostly) is decoded here.
            if (p_ < end_) {
                if (const char plain = kShortUnescape[static_cast<unsigned char>(*p_)]; plain != 0) {
                    scratch_.push_back(plain);
                    start = ++p_;
                    continue;
                }
            }
            if (auto s = parse_escape(scratch_); !s) return std::unexpected(std::move(s.error()));
            start = p_;
            continue;
        }
        // The control character is taken first so that error(), which counts consumed bytes,
        // includes it in the column.
        ++p_;
        return std::unexpected(error(Syntax::control_character_while_parsing_string));
    }
}

Status TextReader::parse_string_into(std::string& out, std::optional<std::string_view>* escaped) {
    if (escaped) escaped->reset();
    const char* const start = p_;
    std::uint64_t seen = 0;
    // The search moves q and leaves p_ at the start. That lets the fallback below hand the whole
    // string to parse_string(), which then produces its usual value or error.
    const char* q = skip_plain(p_, end_, seen);
    const auto valid = [&](const char* stop) {
        return (seen & kHighs) == 0 || is_valid_utf8(std::string_view(start, static_cast<std::size_t>(stop - start)));
    };
    if (q < end_ && *q == '"' && valid(q)) {
        out.assign(start, q);
        p_ = q + 1;
        // There was no escape, so the raw text and the decoded value are the same bytes, and the
        // raw view can be offered as the string's escaped form. It points into the input and is
        // valid as long as that is.
        if (escaped) escaped->emplace(start, static_cast<std::size_t>(q - start));
        return {};
    }
    // JSON text inside a string escapes only with one letter (quotes, mostly): such a string is
    // found whole first and decoded into room of its escaped size. Anything else (a hex escape,
    // a fault) takes parse_string's way from the start. Escapes are ASCII, so the UTF-8 test of
    // the whole text is the test of each run between them.
    bool slash = false;
    bool fast = q < end_ && *q == '\\';
    while (fast) {
        // q stands on a backslash; the length test comes first because q[1] would otherwise lie
        // past the text. A 'u' has a zero entry in the table, so one hex escape anywhere sends the
        // whole string the slower way.
        if (end_ - q < 2 || kShortUnescape[static_cast<unsigned char>(q[1])] == 0) {
            fast = false;
            break;
        }
        // Remembered because the raw text of a string with "\/" is not what the writer would
        // produce, so it may not be handed out through escaped.
        slash |= q[1] == '/';
        q = skip_plain(q + 2, end_, seen);
        if (q == end_ || (*q != '"' && *q != '\\')) fast = false;
        if (!fast || *q == '"') break;
    }
    if (!fast || !valid(q)) {
        // p_ has not moved, so this starts over from the first byte. escaped stays empty on this
        // path, which tells the caller that there is no raw text to reuse.
        auto s = parse_string();
        if (!s) return std::unexpected(std::move(s.error()));
        out.assign(*s);
        return {};
    }
    // The size before decoding. Each escape shrinks from two bytes to one, so this also bounds the
    // decoded length, and the buffers below rely on that.
    const auto size = static_cast<std::size_t>(q - start);
    // Byte by byte from s into d, to q.
    const auto decode_rest = [q](const char* s, char* d) noexcept {
        while (s < q) {
            if (*s == '\\') {
                *d++ = kShortUnescape[static_cast<unsigned char>(s[1])];
                s += 2;
            } else {
                *d++ = *s++;
            }
        }
        return d;
    };
    if (size < 16) {
        // Short enough for the string's own room.
        char text[16];
        out.assign(text, decode_rest(start, text));
    } else {
        // Sixteen bytes spare: a block is stored whole before its first backslash is known.
        out.resize_and_overwrite(size + 16, [&](char* const begin, std::size_t) noexcept {
            // d never runs ahead of s, as copying moves both alike and an escape moves s by one
            // more. While s is before q, d is therefore less than size bytes in, and a 16-byte
            // store stays within size + 16.
            char* d = begin;
            const char* s = start;
#if defined(__SSE2__)
            const __m128i backslash = _mm_set1_epi8('\\');
            // The load may read past q, the closing quote, but not past end_, which is why both
            // limits are tested.
            while (s < q && end_ - s >= 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
                // Bit k of the mask is set when byte k of the block is a backslash, so the count
                // of trailing zeros is the index of the first one, and an empty mask stands for
                // 16.
                const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, backslash)));
                const auto left = static_cast<std::size_t>(q - s);
                const auto at = mask == 0 ? 16u : static_cast<std::size_t>(std::countr_zero(mask));
                if (at >= left) {
                    // The first backslash, if there is one, lies at or after the closing quote and
                    // belongs to later text. Just left bytes count; what was stored beyond them is
                    // cut off by the length returned at the end.
                    d += left;
                    s = q;
                    break;
                }
                if (at == 16) {
                    s += 16;
                    d += 16;
                    continue;
                }
                // The bytes before the backslash are already in place, and the decoded character
                // then overwrites the copied backslash. With at = 2, d moves on by 3 and s by 4.
                // An escape that begins before q also ends before it, so s[at + 1] may lie outside
                // the block but not outside the string.
                d += at;
                *d++ = kShortUnescape[static_cast<unsigned char>(s[at + 1])];
                s += at + 2;
            }
#endif
            // What remains when fewer than 16 bytes of input are left is decoded byte by byte. The
            // returned count becomes the string's length and drops the spare room.
            return static_cast<std::size_t>(decode_rest(s, d) - begin);
        });
    }
    p_ = q + 1;
    // The writer escapes '/' not at all; every other one-letter escape is its own.
    if (escaped && !slash) escaped->emplace(start, size);
    return {};
}

Result<bool> TextReader::next_element(bool& first) {
    const int c = peek_ws();
    if (c < 0) return std::unexpected(peek_error(Syntax::eof_while_parsing_list));
    // The bracket is left for end_seq() to take, so every list ends through one place. A true
    // result means that an element is due, not that one is there: for "[,", the first call answers
    // true and the value parser then refuses the comma.
    if (c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') return std::unexpected(peek_error(Syntax::expected_list_comma_or_end));
    eat();
    const int d = peek_ws();
    // A comma has just been taken, so a closing bracket here is a trailing comma. For "[1,]" the
    // error names column 4, the bracket itself.
    if (d == ']') return std::unexpected(peek_error(Syntax::trailing_comma));
    if (d < 0) return std::unexpected(peek_error(Syntax::eof_while_parsing_value));
    return true;
}

Status TextReader::end_seq() {
    const int c = peek_ws();
    if (c == ']') {
        eat();
        return {};
    }
    // After next_element() has answered false, the bracket is next and this point is not reached.
    // It is reached when the list is ended with elements still unread, and it tells a dangling
    // comma from further elements.
    if (c == ',') {
        eat();
        if (peek_ws() == ']') return std::unexpected(peek_error(Syntax::trailing_comma));
        return std::unexpected(peek_error(Syntax::trailing_characters));
    }
    if (c < 0) return std::unexpected(peek_error(Syntax::eof_while_parsing_list));
    return std::unexpected(peek_error(Syntax::trailing_characters));
}

Result<bool> TextReader::next_key(bool& first) {
    int c = peek_ws();
    if (c == '}') return false;
    if (c < 0) return std::unexpected(peek_error(Syntax::eof_while_parsing_object));
    // A comma is accepted just between members. In "{,", first is still true, so the comma is not
    // eaten and ends up as "key must be a string".
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (first) {
        first = false;
    } else {
        return std::unexpected(peek_error(Syntax::expected_object_comma_or_end));
    }
    // True leaves the reader on the opening quote: the caller must eat it before parse_string(),
    // which expects to start after it.
    if (c == '"') return true;
    if (c == '}') return std::unexpected(peek_error(Syntax::trailing_comma));
    if (c < 0) return std::unexpected(peek_error(Syntax::eof_while_parsing_value));
    return std::unexpected(peek_error(Syntax::key_must_be_a_string));
}

Status TextReader::parse_colon() {
    const int c = peek_ws();
    if (c == ':') {
        eat();
        return {};
    }
    if (c < 0) return std::unexpected(peek_error(Syntax::eof_while_parsing_object));
    return std::unexpected(peek_error(Syntax::expected_colon));
}

Status TextReader::end_map() {
    const int c = peek_ws();
    if (c == '}') {
        eat();
        return {};
    }
    // Unlike end_seq(), a comma at this point is called trailing whatever follows it.
    if (c == ',') return std::unexpected(peek_error(Syntax::trailing_comma));
    if (c < 0) return std::unexpected(peek_error(Syntax::eof_while_parsing_object));
    return std::unexpected(peek_error(Syntax::trailing_characters));
}

Status TextReader::finish() {
    if (peek_ws() >= 0) return std::unexpected(peek_error(Syntax::trailing_characters));
    return {};
}

Result<Found> TextReader::scan_found() {
    const int c = peek_ws();
    switch (c) {
        case 'n':
            eat();
            if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
            return Found::null();
        case 't':
            eat();
            if (auto s = parse_ident("rue"); !s) return std::unexpected(std::move(s.error()));
            return Found::boolean(true);
        case 'f':
            eat();
            if (auto s = parse_ident("alse"); !s) return std::unexpected(std::move(s.error()));
            return Found::boolean(false);
        case '"': {
            eat();
            auto s = parse_string();
            if (!s) return std::unexpected(std::move(s.error()));
            return Found::string(*s);
        }
        // Containers are recognised by their first byte and left unread, as the message names just
        // their kind; scalars are read in full since their value is printed. The reader therefore
        // stands after a scalar but on the bracket of a container.
        case '[': return Found::sequence();
        case '{': return Found::map();
        default: break;
    }
    if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return std::unexpected(std::move(n.error()));
        return n->found();
    }
    if (c < 0) return std::unexpected(peek_error(Syntax::eof_while_parsing_value));
    return std::unexpected(peek_error(Syntax::expected_some_value));
}

Error TextReader::invalid_type_here(std::string_view expected) {
    auto f = scan_found();
    // Text that is malformed in itself gives its syntax error instead of a type error. Otherwise
    // the position is taken after the scan: in {"a":12} an unwanted 12 is reported at column 7,
    // its last digit.
    if (!f) return std::move(f.error());
    Error e = invalid_type(*f, expected);
    fix(e);
    return e;
}

Result<Value> TextReader::parse_value() {
    // Reads one value and leaves whatever follows it unread; the whole-text functions at the end
    // call finish() for that. A partly filled value is dropped when an error is returned.
    Value value;
    if (auto s = parse_value_into(peek_ws(), value); !s) return std::unexpected(std::move(s.error()));
    return value;
}

// Each value is read into the place it ends up in (a member or element made null first), so a
// nested value is never moved up through its parents.
Status TextReader::parse_value_into(int c, Value& out) {
    switch (c) {
        case -1: return std::unexpected(peek_error(Syntax::eof_while_parsing_value));
        case 'n':
            eat();
            // Nothing is written for null, so out must already be null when this function is
            // called. The new elements, new members and local values passed in by the code here
            // rely on that.
            return parse_ident("ull");
        case 't':
            eat();
            if (auto s = parse_ident("rue"); !s) return s;
            out = Value(true);
            return {};
        case 'f':
            eat();
            if (auto s = parse_ident("alse"); !s) return s;
            out = Value(false);
            return {};
        case '"': {
            eat();
            auto s = parse_string();
            if (!s) return std::unexpected(std::move(s.error()));
            out.emplace_string(*s);
            return {};
        }
        case '[': {
            if (auto s = enter(); !s) return s;
            eat();
            // a refers to the array inside out, and the loop below fills each element where it
            // lies. No element is appended to a while a nested call is still writing to its last
            // one, so that reference stays good.
            Array& a = out.emplace_array();
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                if (auto s = parse_value_into(peek_ws(), a.emplace_back()); !s) return s;
            }
            if (auto s = end_seq(); !s) return s;
            leave();
            return {};
        }
        case '{': {
            if (auto s = enter(); !s) return s;
            eat();
            Object& o = out.emplace_object();
            bool first = true;
            for (;;) {
                // Compact text, the usual form, takes the short way; anything else the checked steps.
                if (p_ < end_ && *p_ == '"' && first) {
                    // The reader stands on the first key's quote. Both short branches leave it on
                    // a quote, as next_key() does when it answers true, so the eat() after them
                    // fits all three ways. A closing brace is left to next_key().
                    first = false;
                } else if (end_ - p_ >= 2 && p_[0] == ',' && p_[1] == '"' && !first) {
                    ++p_;
                } else {
                    auto more = next_key(first);
                    if (!more) return std::unexpected(std::move(more.error()));
                    if (!*more) break;
                }
                eat();
                // The key's text stays valid up to the next string read, past the lookup.
                auto k = parse_string();
                if (!k) return std::unexpected(std::move(k.error()));
                if (p_ < end_ && *p_ == ':') {
                    ++p_;
                } else if (auto s = parse_colon(); !s) {
                    return s;
                }
                const std::size_t present = o.index_of(*k);
                if (present == Object::npos) {
                    // The key goes into the object before the value is read, because the view k
                    // may lie in scratch_, which a string inside the value can overwrite. The
                    // member's value is then filled in place.
                    if (auto s = parse_value_into(peek_ws(), o.insert_new(*k)); !s) return s;
                    continue;
                }
                Value v;
                if (auto s = parse_value_into(peek_ws(), v); !s) return s;
                // Tested after the value is read, so a fault inside the repeated value is reported
                // before the repetition, and the position is the end of that value. Without strict
                // mode {"a":1,"b":2,"a":3} becomes a = 3, b = 2, in that order.
                if (strict_) return std::unexpected(Error{"duplicate JSON key", position()});
                // A repeated key keeps its first place and takes the last value.
                o.at_index(present).value = std::move(v);
            }
            if (auto s = end_map(); !s) return s;
            leave();
            return {};
        }
        default: break;
    }
    if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return std::unexpected(std::move(n.error()));
        if (strict_ && n->kind == Number::Kind::f64 && !std::isfinite(n->f))
            return std::unexpected(Error{"non-finite JSON number", position()});
        out = n->value();
        return {};
    }
    return std::unexpected(peek_error(Syntax::expected_some_value));
}

Result<Content> TextReader::parse_content() { return parse_content_inner(peek_ws()); }

Result<Content> TextReader::parse_content_inner(int c) {
    switch (c) {
        case -1: return std::unexpected(peek_error(Syntax::eof_while_parsing_value));
        case 'n':
            eat();
            if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
            return Content();
        case 't':
            eat();
            if (auto s = parse_ident("rue"); !s) return std::unexpected(std::move(s.error()));
            return Content(true);
        case 'f':
            eat();
            if (auto s = parse_ident("alse"); !s) return std::unexpected(std::move(s.error()));
            return Content(false);
        case '"': {
            eat();
            auto s = parse_string();
            if (!s) return std::unexpected(std::move(s.error()));
            return Content(std::string(*s));
        }
        case '[': {
            if (auto s = enter(); !s) return std::unexpected(std::move(s.error()));
            eat();
            ContentArray a;
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                auto v = parse_content_inner(peek_ws());
                if (!v) return std::unexpected(std::move(v.error()));
                a.push_back(std::move(*v));
            }
            if (auto s = end_seq(); !s) return std::unexpected(std::move(s.error()));
            leave();
            return Content(std::move(a));
        }
        case '{': {
            if (auto s = enter(); !s) return std::unexpected(std::move(s.error()));
            eat();
            ContentMembers m;
            bool first = true;
            for (;;) {
                auto more = next_key(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                eat();
                auto k = parse_string();
                if (!k) return std::unexpected(std::move(k.error()));
                // Copied at once, as the value read next may overwrite the scratch_ the view can
                // point to.
                std::string key(*k);
                if (auto s = parse_colon(); !s) return std::unexpected(std::move(s.error()));
                auto v = parse_content_inner(peek_ws());
                if (!v) return std::unexpected(std::move(v.error()));
                // Members are appended as they come, repeated keys included, and strict_ is not
                // consulted. Code that consumes the Content can thus see a duplicate, which a
                // Value no longer shows.
                m.push_back(ContentMember{std::move(key), std::move(*v)});
            }
            if (auto s = end_map(); !s) return std::unexpected(std::move(s.error()));
            leave();
            return Content(std::move(m));
        }
        default: break;
    }
    if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return std::unexpected(std::move(n.error()));
        switch (n->kind) {
            case Number::Kind::u64: return Content(n->u);
            case Number::Kind::i64: return Content(n->i);
            case Number::Kind::f64: return Content(n->f);
        }
    }
    return std::unexpected(peek_error(Syntax::expected_some_value));
}

Status TextReader::skip_string() {
    for (;;) {
        // Nothing is decoded, and neither UTF-8 nor the pairing of surrogates is checked.
        // skip_string_as_set() therefore uses this way just when checked_skips_ is off.
        std::uint64_t seen = 0;
        p_ = skip_plain(p_, end_, seen);
        if (p_ == end_) return std::unexpected(error(Syntax::eof_while_parsing_string));
        const char c = *p_;
        if (c == '"') {
            ++p_;
            return {};
        }
        if (c != '\\') return std::unexpected(error(Syntax::control_character_while_parsing_string));
        ++p_;
        if (p_ == end_) return std::unexpected(error(Syntax::eof_while_parsing_string));
        switch (*p_++) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': break;
            case 'u':
                // A skipped string is never used, so any four hex digits do.
                if (auto h = hex4(); !h) return std::unexpected(std::move(h.error()));
                break;
            default: return std::unexpected(error(Syntax::invalid_escape));
        }
    }
}

Status TextReader::skip_number() {
    // Follows the grammar without computing a value, so the range is not tested: "1e999" passes
    // here, while parse_number() refuses it.
    if (*p_ == '-') ++p_;
    const int c = p_ < end_ ? static_cast<unsigned char>(*p_++) : 0;
    if (c == '0') {
        if (is_digit(peek())) return std::unexpected(peek_error(Syntax::invalid_number));
    } else if (c >= '1' && c <= '9') {
        while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
        return std::unexpected(error(Syntax::invalid_number));
    }
    if (peek() == '.') {
        ++p_;
        bool any = false;
        while (p_ < end_ && is_digit(*p_)) {
            ++p_;
            any = true;
        }
        if (!any) return std::unexpected(peek_error(Syntax::invalid_number));
    }
    if (peek() == 'e' || peek() == 'E') {
        ++p_;
        if (peek() == '+' || peek() == '-') ++p_;
        const int e = p_ < end_ ? static_cast<unsigned char>(*p_++) : 0;
        if (!is_digit(e)) return std::unexpected(error(Syntax::invalid_number));
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    return {};
}

Status TextReader::skip_string_as_set() {
    // read_value_text() turns checked_skips_ on because its text will be parsed later and must not
    // fail then. In that mode the full string reader runs and its result is dropped.
    if (!checked_skips_) return skip_string();
    auto s = parse_string();
    if (!s) return std::unexpected(std::move(s.error()));
    return {};
}

Status TextReader::skip_number_as_set() {
    if (!checked_skips_) return skip_number();
    auto n = parse_number();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

Status TextReader::skip_value() {
    // Iterative, one frame byte per open container; the depth budget still bounds it.
    std::string frames;
    for (;;) {
        int c = peek_ws();
        // A non-zero frame after the switch means that a container was just opened; zero means
        // that a scalar was just finished. frames holds the enclosing containers, without the one
        // being worked on.
        char frame = 0;
        switch (c) {
            case -1: return std::unexpected(peek_error(Syntax::eof_while_parsing_value));
            case 'n':
                eat();
                if (auto s = parse_ident("ull"); !s) return s;
                break;
            case 't':
                eat();
                if (auto s = parse_ident("rue"); !s) return s;
                break;
            case 'f':
                eat();
                if (auto s = parse_ident("alse"); !s) return s;
                break;
            case '"':
                eat();
                if (auto s = skip_string_as_set(); !s) return s;
                break;
            case '[':
            case '{':
                if (auto s = enter(); !s) return s;
                eat();
                frame = static_cast<char>(c);
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    if (auto s = skip_number_as_set(); !s) return s;
                    break;
                }
                return std::unexpected(peek_error(Syntax::expected_some_value));
        }
        bool accept_comma;
        if (frame) {
            accept_comma = false;
        } else {
            // A scalar outside every container is the whole value. Otherwise the innermost
            // container is taken off the stack while the reader looks at what follows its element.
            if (frames.empty()) return {};
            frame = frames.back();
            frames.pop_back();
            accept_comma = true;
        }
        for (;;) {
            // This loop closes as many containers as end here. In "[[1]]", after the 1, the first
            // ']' closes the inner list and brings back the outer frame, and the second finds
            // frames empty and returns.
            c = peek_ws();
            if (c == ',' && accept_comma) {
                eat();
                // After the comma the outer loop expects a value, or a key for an object. So
                // "[1,]" is refused there as a missing value, and not as a trailing comma.
                break;
            }
            const bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
            if (!closes) {
                if (c < 0)
                    return std::unexpected(
                        peek_error(frame == '[' ? Syntax::eof_while_parsing_list : Syntax::eof_while_parsing_object));
                if (accept_comma)
                    return std::unexpected(peek_error(frame == '[' ? Syntax::expected_list_comma_or_end
                                                                   : Syntax::expected_object_comma_or_end));
                // The container was just opened and is not empty, so no comma is needed and its
                // first element is read next.
                break;
            }
            eat();
            leave();
            if (frames.empty()) return {};
            frame = frames.back();
            frames.pop_back();
            accept_comma = true;
        }
        if (frame == '{') {
            // An object's key and colon are taken here, so that the top of the outer loop deals
            // with values alone.
            c = peek_ws();
            if (c == '"') {
                eat();
            } else if (c < 0) {
                return std::unexpected(peek_error(Syntax::eof_while_parsing_object));
            } else {
                return std::unexpected(peek_error(Syntax::key_must_be_a_string));
            }
            if (auto s = skip_string_as_set(); !s) return s;
            c = peek_ws();
            if (c == ':') {
                eat();
            } else if (c < 0) {
                return std::unexpected(peek_error(Syntax::eof_while_parsing_object));
            } else {
                return std::unexpected(peek_error(Syntax::expected_colon));
            }
        }
        // The container is still open while its next element is read, so it goes back on the
        // stack.
        frames.push_back(frame);
    }
}

Result<std::string_view> TextReader::read_value_text() {
    // Moves past leading whitespace before start is taken, so the returned view begins with the
    // value's first byte and ends with its last.
    peek_ws();
    const char* start = p_;
    const std::uint32_t depth = depth_;
    const bool checked = checked_skips_;
    checked_skips_ = true;
    Status s = skip_value();
    // Restored before the result is looked at, so a failure cannot leave the mode switched on for
    // later skips.
    checked_skips_ = checked;
    if (s) return std::string_view(start, static_cast<std::size_t>(p_ - start));
    // The skip accepts what a parse accepts but words some refusals its own way (a trailing
    // comma): the parse, run again from the start, gives the error.
    p_ = start;
    // A skip that failed inside nested containers has entered them without leaving, so the budget
    // must be put back, or the parse could hit the recursion limit too early.
    depth_ = depth;
    auto v = parse_value();
    if (!v) return std::unexpected(std::move(v.error()));
    // Reached if the parse takes what the skip refused; the skip's error is then returned, so that
    // a refused text is not handed out.
    return std::unexpected(std::move(s.error()));
}

// ---------------------------------------------------------------------------------------------
// Whole-text reads

Result<Value> parse_json_value(std::string_view bytes) {
    TextReader r(bytes);
    auto v = r.parse_value();
    if (!v) return v;
    // Whitespace may follow the value, but nothing else: "1 2" fails with trailing characters at
    // column 3.
    if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
    return v;
}

Result<Value> parse_strict_json_value(std::string_view bytes, std::uint8_t depth_budget) {
    TextReader r(bytes, depth_budget);
    // Must be set before parsing starts, as the duplicate key test reads it member by member. The
    // caller also chooses how deep the text may nest.
    r.set_strict(true);
    auto v = r.parse_value();
    if (!v) return v;
    if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
    return v;
}

Result<Content> parse_buffered_content(std::string_view bytes) {
    TextReader r(bytes);
    // As parse_json_value(), but repeated keys survive in the result.
    auto v = r.parse_content();
    if (!v) return v;
    if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
    return v;
}

}  // namespace cvn::json
