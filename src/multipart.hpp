// A streaming multipart/form-data reader (RFC 7578 framing over RFC 2046 delimiters): bytes go
// in as they arrive, parts come out as events, and no part's content is ever held whole by the
// reader. Used by every route that takes an upload; the callers decide what a part means.
//
// Owns: per parser, the bytes fed and not yet handed out (at most one fed piece plus a
// delimiter's length, or one header block up to its limit).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::multipart {

// The boundary parameter of a multipart Content-Type value (quoted or not, 1 to 70 bytes); none
// when the value names no usable boundary.
[[nodiscard]] std::optional<std::string> boundary_from_content_type(std::string_view content_type);

// The first parameter `name` (lower case) of a media type value, unquoted; none when it is absent
// or the parameter list is malformed.
[[nodiscard]] std::optional<std::string> content_type_parameter(std::string_view content_type, std::string_view name);

// A media type as `type/subtype` with optional `; name=value` parameters (tokens, or quoted
// strings for values), white space allowed around the separators.
[[nodiscard]] bool is_valid_media_type(std::string_view text) noexcept;

struct PartHeaders {
    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;  // trimmed as received
};

enum class ErrorKind : unsigned char {
    malformed,  // bad framing or part headers, or the body ended inside the form
    too_large,  // a part's header block passed the reader's limit, or the body its limit
    timed_out,  // the body stalled or was not whole by its deadline
};

struct Event {
    enum class Kind : unsigned char { need_more, part_begin, data, part_end, end, error };
    Kind kind = Kind::need_more;
    PartHeaders headers;    // part_begin
    std::string_view data;  // data: valid until the next call on the parser
    ErrorKind error = ErrorKind::malformed;

    static Event of(Kind kind) noexcept {
        Event e;
        e.kind = kind;
        return e;
    }
    static Event failed(ErrorKind kind) noexcept {
        Event e = of(Kind::error);
        e.error = kind;
        return e;
    }
};

class Parser {
public:
    static constexpr std::size_t kMaxHeaderBlock = 16 * 1024;

    explicit Parser(std::string boundary);

    // More of the body; call when next() asked for it.
    void feed(std::string_view bytes);
    // The body ended: what is still open becomes an error.
    void finish() noexcept { finished_ = true; }
    // The next event: part_begin, then its data pieces, then part_end, for each part in order;
    // end after the closing delimiter (the epilogue is ignored). need_more when it has to be fed
    // first. After end or error every call repeats it.
    [[nodiscard]] Event next();

private:
    enum class State : unsigned char { preamble, after_delimiter, headers, content, done, failed };
    Event fail(ErrorKind kind);
    Event scan_preamble();
    Event scan_after_delimiter();
    Event scan_headers();
    Event scan_content();
    void compact();

    std::string delimiter_;  // "\r\n--" + boundary
    std::string buffer_;
    std::size_t pos_ = 0;
    State state_ = State::preamble;
    bool finished_ = false;
    ErrorKind failure_ = ErrorKind::malformed;
};

}  // namespace cvn::multipart
