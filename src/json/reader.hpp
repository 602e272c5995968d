// The one JSON text reader of the system: a pull reader over the received bytes (used directly
// by the record readers so they never build a tree first), the whole-text parses into a value,
// into buffered content and the strict parse, the reading error with its display text, and the
// display of a found value inside error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace cvn::json {

// ---------------------------------------------------------------------------------------------
// Errors

struct Position {
    std::uint64_t line = 0;    // from 1
    std::uint64_t column = 0;  // bytes consumed on that line
    friend bool operator==(const Position&, const Position&) = default;
};

// A reading error: its message and, for errors found in JSON text, where the reader stood.
struct Error {
    std::string message;
    std::optional<Position> position;

    // The message, plus " at line L column C" when there is a position.
    [[nodiscard]] std::string display() const;
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

enum class Syntax : std::uint8_t {
    eof_while_parsing_list,
    eof_while_parsing_object,
    eof_while_parsing_string,
    eof_while_parsing_value,
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_some_ident,
    expected_some_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode_code_point,
    control_character_while_parsing_string,
    key_must_be_a_string,
    lone_leading_surrogate_in_hex_escape,
    unexpected_end_of_hex_escape,
    trailing_comma,
    trailing_characters,
    recursion_limit_exceeded,
};
std::string_view syntax_text(Syntax s) noexcept;

// The value an error text names as found ("integer `5`", "string \"x\"", "map", ...).
struct Found {
    enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, sequence, map };
    Kind kind = Kind::null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string_view s;

    static Found null() { return {}; }
    static Found boolean(bool v) {
        Found x;
        x.kind = Kind::boolean;
        x.b = v;
        return x;
    }
    static Found unsigned_integer(std::uint64_t v) {
        Found x;
        x.kind = Kind::unsigned_integer;
        x.u = v;
        return x;
    }
    static Found signed_integer(std::int64_t v) {
        Found x;
        x.kind = Kind::signed_integer;
        x.i = v;
        return x;
    }
    static Found floating(double v) {
        Found x;
        x.kind = Kind::floating;
        x.f = v;
        return x;
    }
    static Found string(std::string_view v) {
        Found x;
        x.kind = Kind::string;
        x.s = v;
        return x;
    }
    static Found sequence() {
        Found x;
        x.kind = Kind::sequence;
        return x;
    }
    static Found map() {
        Found x;
        x.kind = Kind::map;
        return x;
    }
    static Found of(const Value& v);

    [[nodiscard]] std::string display() const;
};

// The error texts shared by every reader (no position; the text reader adds it).
Error custom_error(std::string message);
Error invalid_type(const Found& found, std::string_view expected);
Error invalid_value(const Found& found, std::string_view expected);
Error invalid_length(std::uint64_t n, std::string_view expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string format_names(std::span<const std::string_view> names);
// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes) noexcept;
// Decodes the UTF-8 sequence at s[i] and returns its length; a bad sequence sets ok false,
// cp U+FFFD, and returns the length of its maximal invalid part.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp, bool& ok) noexcept;
void push_utf8(std::string& out, std::uint32_t cp);

// Decodes one escape after its backslash, taking bytes from next() (-1 at the end) and appending
// the UTF-8 it stands for; the syntax error met, if any. Shared by every reader of strings.
template <class Next>
std::optional<Syntax> decode_escape(Next&& next, std::string& out) {
    auto hex4 = [&](std::uint32_t& unit) -> std::optional<Syntax> {
        unit = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int c = next();
            if (c < 0) return Syntax::eof_while_parsing_string;
            const int h = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (h < 0) ok = false;
            unit = (unit << 4) | static_cast<std::uint32_t>(h & 15);
        }
        if (!ok) return Syntax::invalid_escape;
        return std::nullopt;
    };
    switch (next()) {
        case -1: return Syntax::eof_while_parsing_string;
        case '"': out.push_back('"'); return std::nullopt;
        case '\\': out.push_back('\\'); return std::nullopt;
        case '/': out.push_back('/'); return std::nullopt;
        case 'b': out.push_back('\b'); return std::nullopt;
        case 'f': out.push_back('\f'); return std::nullopt;
        case 'n': out.push_back('\n'); return std::nullopt;
        case 'r': out.push_back('\r'); return std::nullopt;
        case 't': out.push_back('\t'); return std::nullopt;
        case 'u': break;
        default: return Syntax::invalid_escape;
    }
    std::uint32_t high = 0;
    if (auto e = hex4(high)) return e;
    if (high >= 0xDC00 && high <= 0xDFFF) return Syntax::lone_leading_surrogate_in_hex_escape;
    if (high < 0xD800 || high > 0xDBFF) {
        push_utf8(out, high);
        return std::nullopt;
    }
    const int slash = next();
    if (slash < 0) return Syntax::eof_while_parsing_string;
    if (slash != '\\') return Syntax::unexpected_end_of_hex_escape;
    const int u = next();
    if (u < 0) return Syntax::eof_while_parsing_string;
    if (u != 'u') return Syntax::unexpected_end_of_hex_escape;
    std::uint32_t low = 0;
    if (auto e = hex4(low)) return e;
    if (low < 0xDC00 || low > 0xDFFF) return Syntax::lone_leading_surrogate_in_hex_escape;
    push_utf8(out, (((high - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Buffered content: a value seen whole before the reader knows what to build from it. Like a
// Value, except that an object is the list of its (key, value) pairs in input order, so a key
// the text repeats stays twice.

class Content;
struct ContentMember;
using ContentArray = std::vector<Content>;
using ContentMembers = std::vector<ContentMember>;

class Content {
public:
    // Defined below, once ContentMember is complete.
    Content() noexcept;
    Content(std::nullptr_t) noexcept;
    Content(bool b) noexcept;
    Content(std::uint64_t u) noexcept;
    // Only negative values are kept as signed.
    Content(std::int64_t i) noexcept;
    Content(double d) noexcept;
    Content(std::string s) noexcept;
    Content(ContentArray a) noexcept;
    Content(ContentMembers m) noexcept;
    Content(const Content&);
    Content(Content&&) noexcept;
    Content& operator=(const Content&);
    Content& operator=(Content&&) noexcept;
    ~Content();

    [[nodiscard]] Kind kind() const noexcept;
    [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::null; }
    [[nodiscard]] const bool* if_bool() const noexcept;
    [[nodiscard]] const std::uint64_t* if_u64() const noexcept;
    [[nodiscard]] const std::int64_t* if_i64() const noexcept;
    [[nodiscard]] const double* if_f64() const noexcept;
    [[nodiscard]] const std::string* if_string() const noexcept;
    [[nodiscard]] const ContentArray* if_array() const noexcept;
    [[nodiscard]] const ContentMembers* if_object() const noexcept;
    [[nodiscard]] ContentArray* if_array() noexcept;
    [[nodiscard]] ContentMembers* if_object() noexcept;

    friend bool operator==(const Content& a, const Content& b);

private:
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, ContentArray, ContentMembers>
        data_;
};

struct ContentMember {
    std::string key;
    Content value;
    friend bool operator==(const ContentMember&, const ContentMember&) = default;
};

inline Content::Content() noexcept : data_(nullptr) {}
inline Content::Content(std::nullptr_t) noexcept : data_(nullptr) {}
inline Content::Content(bool b) noexcept : data_(b) {}
inline Content::Content(std::uint64_t u) noexcept : data_(u) {}
inline Content::Content(std::int64_t i) noexcept
    : data_(i < 0 ? decltype(data_)(std::in_place_index<3>, i)
                  : decltype(data_)(std::in_place_index<2>, static_cast<std::uint64_t>(i))) {}
inline Content::Content(double d) noexcept : data_(d) {}
inline Content::Content(std::string s) noexcept : data_(std::move(s)) {}
inline Content::Content(ContentArray a) noexcept : data_(std::move(a)) {}
inline Content::Content(ContentMembers m) noexcept : data_(std::move(m)) {}
inline Content::Content(const Content&) = default;
inline Content::Content(Content&&) noexcept = default;
inline Content& Content::operator=(const Content&) = default;
inline Content& Content::operator=(Content&&) noexcept = default;
inline Content::~Content() = default;
inline Kind Content::kind() const noexcept { return static_cast<Kind>(data_.index()); }
inline const bool* Content::if_bool() const noexcept { return std::get_if<bool>(&data_); }
inline const std::uint64_t* Content::if_u64() const noexcept { return std::get_if<std::uint64_t>(&data_); }
inline const std::int64_t* Content::if_i64() const noexcept { return std::get_if<std::int64_t>(&data_); }
inline const double* Content::if_f64() const noexcept { return std::get_if<double>(&data_); }
inline const std::string* Content::if_string() const noexcept { return std::get_if<std::string>(&data_); }
inline const ContentArray* Content::if_array() const noexcept { return std::get_if<ContentArray>(&data_); }
inline const ContentMembers* Content::if_object() const noexcept { return std::get_if<ContentMembers>(&data_); }
inline ContentArray* Content::if_array() noexcept { return std::get_if<ContentArray>(&data_); }
inline ContentMembers* Content::if_object() noexcept { return std::get_if<ContentMembers>(&data_); }

Content to_content(const Value& v);
// Folds repeated keys as a JSON value does: first position, last value.
Value to_value(const Content& c);
Found found_of(const Content& c);

// ---------------------------------------------------------------------------------------------
// The pull reader. It mirrors the grammar step by step so that record readers can interleave
// their own checks with the syntax, and so that every error carries the position where the
// reader noticed it (the bytes consumed on the current line).

struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 };
    Kind kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    [[nodiscard]] Found found() const;
    [[nodiscard]] Value value() const;
};

// The bytes of a string from `p` up to the first that needs a look (a quote, a backslash or a
// control byte), or `end`; `high` is set when one of them is past ASCII. A run ended by its
// closing quote, ASCII or valid UTF-8, is the string's text as `TextReader::parse_string`
// gives it.
const char* skip_plain_string(const char* p, const char* end, bool& high) noexcept;

class TextReader {
public:
    // depth_budget: containers may nest depth_budget - 1 deep.
    explicit TextReader(std::string_view bytes, std::uint8_t depth_budget = 128) noexcept
        : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()), depth_(depth_budget) {}

    // Skips whitespace; the next byte, or -1 at the end.
    int peek_ws() noexcept {
        while (p_ < end_) {
            const char c = *p_;
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++p_;
        }
        return -1;
    }
    [[nodiscard]] int peek() const noexcept { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
    void eat() noexcept { ++p_; }
    [[nodiscard]] std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
    [[nodiscard]] std::string_view rest() const noexcept { return {p_, static_cast<std::size_t>(end_ - p_)}; }

    // Errors at the read position, and one byte past it (where the reader noticed a bad byte).
    [[nodiscard]] Error error(Syntax s) const;
    [[nodiscard]] Error peek_error(Syntax s) const;
    [[nodiscard]] Position position() const noexcept;
    [[nodiscard]] Position peek_position() const noexcept;
    // Gives an error without a position the current one.
    void fix(Error& e) const;
    [[nodiscard]] Error fixed(Error e) const {
        fix(e);
        return e;
    }

    // Containers count against the depth budget.
    Status enter();
    void leave() noexcept { ++depth_; }

    // After the first letter of a literal: the rest must follow ("ull", "rue", "alse").
    Status parse_ident(std::string_view rest);
    // At '-' or a digit.
    Result<Number> parse_number();
    // After the opening quote: the decoded text, valid until the next string is read.
    Result<std::string_view> parse_string();
    // After the opening quote: the decoded text into out (its old contents replaced; kept on a
    // failure, which is parse_string's). With `escaped`, also the text between the quotes when
    // it is exactly what append_json_escaped writes for the decoded text, else none.
    Status parse_string_into(std::string& out, std::optional<std::string_view>* escaped = nullptr);

    // Reads one value (after skipping whitespace).
    Result<Value> parse_value();
    Result<Content> parse_content();
    // Skips one value: scanned for well-formedness only.
    Status skip_value();
    // Reads one value as parse_value checks it, whatever the skips' mode, without building it:
    // its text, from its first byte to its last. A value parse_value refuses fails with
    // parse_value's own error.
    Result<std::string_view> read_value_text();
    // At the top level, after the value: only whitespace may follow.
    Status finish();

    // The invalid-type error for the value at the read position (scalars are consumed to be
    // named; a bad byte is a syntax error). Positioned.
    Error invalid_type_here(std::string_view expected);
    // The found value at the read position, consumed ('[' and '{' are named, not consumed).
    Result<Found> scan_found();

    // Array steps: after '[' (eaten), `first` starts true. True when an element follows.
    Result<bool> next_element(bool& first);
    // After the elements: the closing bracket.
    Status end_seq();
    // Object steps: after '{' (eaten). True when a key follows; the reader then stands on its
    // opening quote (not eaten).
    Result<bool> next_key(bool& first);
    Status parse_colon();
    // next_key, the key and its colon: the key (valid until the next string is read), or none
    // at the object's end; the reader then stands before the member's value.
    Result<std::optional<std::string_view>> next_member(bool& first);
    Status end_map();

    // Strict parsing: repeated keys and non-finite numbers fail with their own texts.
    void set_strict(bool strict) noexcept { strict_ = strict; }
    // Skipped values checked as parse_value checks them (UTF-8, escapes, number range), so a
    // read that skips members accepts exactly the texts a parse accepts.
    void set_checked_skips(bool checked) noexcept { checked_skips_ = checked; }

private:
    Status parse_value_into(int c, Value& out);
    Result<Content> parse_content_inner(int c);
    Status parse_escape(std::string& scratch);
    Status skip_string();
    Status skip_number();
    // The string after its opening quote, or the number here, by the checks of the skip's mode.
    Status skip_string_as_set();
    Status skip_number_as_set();
    Result<std::uint16_t> hex4();

    const char* begin_;
    const char* p_;
    const char* end_;
    std::uint32_t depth_;
    bool strict_ = false;
    bool checked_skips_ = false;
    std::string scratch_;
};

// ---------------------------------------------------------------------------------------------
// Whole-text reads.

// One value, the last of a repeated key winning at the first key's position.
Result<Value> parse_json_value(std::string_view bytes);
// Refuses repeated keys ("duplicate JSON key") and non-finite numbers ("non-finite JSON number");
// containers may nest depth_budget - 1 deep.
Result<Value> parse_strict_json_value(std::string_view bytes, std::uint8_t depth_budget);
// Buffered content: repeated keys kept as separate pairs.
Result<Content> parse_buffered_content(std::string_view bytes);

inline Result<std::optional<std::string_view>> TextReader::next_member(bool& first) {
    auto more = next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<std::string_view>();
    eat();
    auto key = parse_string();
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto colon = parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
    return std::optional<std::string_view>(*key);
}

}  // namespace cvn::json
