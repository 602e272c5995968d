// The multipart/form-data reader. See multipart.hpp.
#include "multipart.hpp"

#include <algorithm>
#include <utility>

#include "http_headers.hpp"
#include "json/reader.hpp"

namespace cvn::multipart {

namespace {

// Only space and tab count as padding. CR and LF do not, so trimming never eats a line break that
// the parser still has to see.
constexpr bool is_space(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII only and independent of the locale: bytes outside A-Z, including those of UTF-8 sequences,
// pass through unchanged.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// One `name=value` parameter list after a leading value, as in Content-Type and
// Content-Disposition. Calls `take(name_lowercase, value)` per parameter; false on bad syntax.
template <class Take>
bool read_parameters(std::string_view rest, Take take) {
    // Each pass consumes one `;` and one pair, so whatever follows a value must be empty or start
    // with `;`. `take` runs as soon as a pair is read: a later syntax error still returns false
    // after earlier pairs were delivered, and callers must then discard them.
    while (true) {
        rest = trim(rest);
        if (rest.empty()) return true;
        if (rest.front() != ';') return false;
        rest.remove_prefix(1);
        rest = trim(rest);
        if (rest.empty()) return true;  // a trailing ';' is common and harmless
        // The search may run past the next `;`: for `; a; b=c` the name becomes `a; b`, which the
        // token check below refuses.
        const auto eq = rest.find('=');
        if (eq == std::string_view::npos) return false;
        const auto name = trim(rest.substr(0, eq));
        if (!server::is_token(name)) return false;
        rest = trim(rest.substr(eq + 1));
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            bool closed = false;
            for (; i < rest.size(); ++i) {
                const char c = rest[i];
                // A backslash makes the next character literal, so `"a\"b"` reads as `a"b` and an
                // escaped quote does not close the value.
                if (c == '\\' && i + 1 < rest.size()) {
                    value.push_back(rest[++i]);
                } else if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    value.push_back(c);
                }
            }
            if (!closed) return false;
            rest.remove_prefix(i);
        } else {
            std::size_t end = 0;
            while (end < rest.size() && rest[end] != ';' && !is_space(rest[end])) ++end;
            value.assign(rest.substr(0, end));
            // An unquoted value must have at least one character; an empty one can only be written
            // as `""`.
            if (value.empty()) return false;
            rest.remove_prefix(end);
        }
        take(to_lower(name), std::move(value));
    }
}

// Tab and 0x20 to 0x7E pass; other control characters and all bytes from 0x7F up do not. An empty
// string passes, so callers that need content check for it themselves.
bool is_visible_text(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b < 0x7F);
    });
}

}  // namespace

// `name` must be given in lower case, because keys arrive lowercased. The first of several equal
// names wins: `x/y; boundary=a; boundary=b` gives `a`. Bad syntax anywhere in the list discards a
// value already found.
std::optional<std::string> content_type_parameter(std::string_view content_type, std::string_view name) {
    const auto semi = content_type.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    std::optional<std::string> found;
    const bool ok = read_parameters(content_type.substr(semi), [&](const std::string& key, std::string value) {
        if (key == name && !found) found = std::move(value);
    });
    if (!ok) return std::nullopt;
    return found;
}

std::optional<std::string> boundary_from_content_type(std::string_view content_type) {
    auto boundary = content_type_parameter(content_type, "boundary");
    // Lengths 1 to 70 pass. The empty case has to leave here, since `back()` below is undefined on
    // an empty string.
    if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
    // RFC 2046 boundary characters; CR and LF could never be matched in a body anyway.
    if (!is_visible_text(*boundary) || boundary->back() == ' ') return std::nullopt;
    return boundary;
}

// Needs `type/subtype` with a token on each side of the slash; parameters are checked for syntax
// only and their values ignored. `audio/wav; rate=8000` passes, `audio` does not.
bool is_valid_media_type(std::string_view text) noexcept {
    if (!is_visible_text(text)) return false;
    const auto semi = text.find(';');
    const auto essence = trim(text.substr(0, semi));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    if (!server::is_token(essence.substr(0, slash)) || !server::is_token(essence.substr(slash + 1))) return false;
    if (semi == std::string_view::npos) return true;
    return read_parameters(text.substr(semi), [](const std::string&, const std::string&) {});
}

// The delimiter includes the line break before the dashes, so that break never reaches a part's
// content: with boundary `b`, `x\r\n--b` yields just `x`.
Parser::Parser(std::string boundary) : delimiter_("\r\n--" + boundary) {
    // The first delimiter may open the body without the line break that precedes the others.
    buffer_ = "\r\n";
}

void Parser::feed(std::string_view bytes) {
    // Consumed bytes are dropped here rather than in the scans, which only advance `pos_`. Erasing
    // shifts the buffer, so no view or offset into it taken before this call stays valid.
    compact();
    buffer_.append(bytes);
}

void Parser::compact() {
    if (pos_ == 0) return;
    buffer_.erase(0, pos_);
    pos_ = 0;
}

// Failure is final: the kind is kept, and every later `next()` reports it again without looking at
// the buffer.
Event Parser::fail(ErrorKind kind) {
    state_ = State::failed;
    failure_ = kind;
    Event e;
    e.kind = Event::Kind::error;
    e.error = kind;
    return e;
}

Event Parser::next() {
    switch (state_) {
        case State::preamble: return scan_preamble();
        case State::after_delimiter: return scan_after_delimiter();
        case State::headers: return scan_headers();
        case State::content: return scan_content();
        case State::done: return Event::of(Event::Kind::end);
        case State::failed: break;
    }
    Event e;
    e.kind = Event::Kind::error;
    e.error = failure_;
    return e;
}

Event Parser::scan_preamble() {
    const std::string_view view(buffer_);
    const auto at = view.find(delimiter_, pos_);
    if (at == std::string_view::npos) {
        // Keep only what could still begin the delimiter.
        const std::size_t keep = delimiter_.size() - 1;
        // Skipped preamble is given up at once, so the buffer does not grow with it; the tail
        // stays because a delimiter may be split between two feeds.
        if (view.size() - pos_ > keep) pos_ = view.size() - keep;
        if (finished_) return fail(ErrorKind::malformed);
        return Event{};
    }
    pos_ = at + delimiter_.size();
    state_ = State::after_delimiter;
    return scan_after_delimiter();
}

Event Parser::scan_after_delimiter() {
    const std::string_view view = std::string_view(buffer_).substr(pos_);
    // Tested before the padding, so the closing dashes must follow the boundary directly. Whatever
    // comes after them is never read.
    if (view.size() >= 2 && view.substr(0, 2) == "--") {
        state_ = State::done;
        return Event::of(Event::Kind::end);
    }
    std::size_t i = 0;
    while (i < view.size() && is_space(view[i])) ++i;
    // Bounds the padding, which is rescanned from `pos_` on each call because nothing is consumed
    // until the line break is seen.
    if (i > 70) return fail(ErrorKind::malformed);
    if (view.size() < i + 2) {
        if (finished_) return fail(ErrorKind::malformed);
        if (view.size() == 1 && view[0] == '-') return Event{};
        return Event{};
    }
    // Text that merely begins with the delimiter ends up here: with boundary `ab`, a line `--abc`
    // in the content fails the whole body.
    if (view.substr(i, 2) != "\r\n") return fail(ErrorKind::malformed);
    pos_ += i + 2;
    state_ = State::headers;
    return scan_headers();
}

Event Parser::scan_headers() {
    const std::string_view view = std::string_view(buffer_).substr(pos_);
    // The block ends at the first empty line; a part without headers starts with it.
    std::size_t end = std::string_view::npos;
    if (view.starts_with("\r\n")) {
        end = 0;
    } else {
        const auto at = view.find("\r\n\r\n");
        // `end` keeps the last header's own line break: for `A: b\r\n\r\n` the match is at 4 and
        // `end` is 6, so every line in the block is terminated and the `eol` search below always
        // succeeds.
        if (at != std::string_view::npos) end = at + 2;
    }
    if (end == std::string_view::npos) {
        if (view.size() > kMaxHeaderBlock) return fail(ErrorKind::too_large);
        if (finished_) return fail(ErrorKind::malformed);
        return Event{};
    }
    // The check above covers only a block still incomplete; one that arrives whole in a single
    // feed is measured here.
    if (end > kMaxHeaderBlock) return fail(ErrorKind::too_large);

    Event e;
    e.kind = Event::Kind::part_begin;
    std::string_view block = view.substr(0, end);
    bool disposition_seen = false;
    while (!block.empty()) {
        const auto eol = block.find("\r\n");
        const auto line = block.substr(0, eol);
        block.remove_prefix(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !server::is_token(line.substr(0, colon))) {
            return fail(ErrorKind::malformed);
        }
        const auto name = line.substr(0, colon);
        const auto value = trim(line.substr(colon + 1));
        // Applies to every header, including those that are otherwise ignored.
        if (!json::is_valid_utf8(value)) return fail(ErrorKind::malformed);
        if (server::ascii_iequals(name, "content-disposition")) {
            // A second disposition is an error, whereas a repeated content type is ignored in
            // favour of the first.
            if (disposition_seen) return fail(ErrorKind::malformed);
            disposition_seen = true;
            const auto semi = value.find(';');
            if (!server::is_token(trim(value.substr(0, semi)))) return fail(ErrorKind::malformed);
            if (semi != std::string_view::npos) {
                const bool ok = read_parameters(value.substr(semi), [&](const std::string& key, std::string v) {
                    if (key == "name" && !e.headers.name) e.headers.name = std::move(v);
                    if (key == "filename" && !e.headers.filename) e.headers.filename = std::move(v);
                });
                if (!ok) return fail(ErrorKind::malformed);
            }
        } else if (server::ascii_iequals(name, "content-type")) {
            if (!e.headers.content_type) e.headers.content_type = std::string(value);
        }
    }
    // Steps over the block and the empty line after it, 8 bytes in the example above.
    pos_ += end + 2;
    state_ = State::content;
    return e;
}

Event Parser::scan_content() {
    const std::string_view view(buffer_);
    const auto at = view.find(delimiter_, pos_);
    // Content is handed out up to the delimiter first, and the following call lands here to close
    // the part. An empty part gives no data event at all.
    if (at == pos_) {
        pos_ += delimiter_.size();
        state_ = State::after_delimiter;
        return Event::of(Event::Kind::part_end);
    }
    std::size_t until = at;
    if (at == std::string_view::npos) {
        // Hand out all but what could be the start of a delimiter split across pieces.
        const std::size_t keep = delimiter_.size() - 1;
        // With a 5-byte delimiter and 10 unread bytes, 6 are handed out and 4 held back.
        until = view.size() > pos_ + keep ? view.size() - keep : pos_;
        if (until == pos_) {
            // Input that ends inside a part fails only now, after the earlier content was already
            // delivered, so a consumer must not treat data as complete before the part's end
            // event.
            if (finished_) return fail(ErrorKind::malformed);
            return Event{};
        }
    }
    Event e;
    e.kind = Event::Kind::data;
    e.data = view.substr(pos_, until - pos_);
    pos_ = until;
    return e;
}

}  // namespace cvn::multipart
