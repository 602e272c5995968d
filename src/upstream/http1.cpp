// See http1.hpp. The faults' codes and texts are libcurl 7.88's for the same bytes, so a transfer
// reads the same whichever connection carried it.
#include "upstream/http1.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>

namespace cvn::upstream::http1 {

using server::ascii_iequals;

namespace {

// Owns one string handed out by curl_url_get, which must go back through curl_free. The pointer
// stays null when the URL lacks the part, and curl_free accepts null. Do not copy an instance:
// both copies would free the same text.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// Needs a CurlText not filled before, since the pointer is overwritten without freeing the old
// one. False covers both a part the URL lacks and a failed lookup.
bool get_part(CURLU* url, CURLUPart part, unsigned flags, CurlText& out) {
    return curl_url_get(url, part, &out.text, flags) == CURLUE_OK && out.text != nullptr;
}

// ASCII letter case folded, for the few header names that change the framing.
bool has_token(std::string_view list, std::string_view token) {
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
        // One element's first word runs to a comma, blank or semicolon, and what follows is
        // skipped up to the next comma. So "gzip, chunked;x=1" yields "gzip" and then "chunked",
        // and the parameter is never compared.
        const std::size_t start = i;
        while (i < list.size() && list[i] != ',' && list[i] != ' ' && list[i] != '\t' && list[i] != ';') ++i;
        if (ascii_iequals(list.substr(start, i - start), token)) return true;
        while (i < list.size() && list[i] != ',') ++i;
    }
    return false;
}

std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
}

bool starts_with_name(std::string_view line, std::string_view name) {
    // The strict size test keeps the colon's index in range, and demanding the colon right there
    // keeps "Connection-Id: 7" from passing for "connection".
    return line.size() > name.size() && line[name.size()] == ':' && ascii_iequals(line.substr(0, name.size()), name);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit in either case, or -1, which the chunk reader takes as the end
// of the number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each head line at most, and the head as a whole (libcurl's bounds).
constexpr std::size_t kMaxHeadLine = 100 * 1024;
// Held against head_bytes_, which is not reset between heads: informational heads, the final head
// and the trailers of one response share these 307200 bytes, line ends included.
constexpr std::size_t kMaxHead = 300 * 1024;
// Hexadecimal digits a chunk size may have (an off_t's).
constexpr int kMaxHexDigits = 16;

}  // namespace

// Lets libcurl split the URL, then refuses whatever the own connections do not take. The fragment
// is not read, so it never reaches the request line.
std::optional<Target> parse_target(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed) return std::nullopt;
    // The flags let a URL without a scheme, or with one libcurl does not support, through the
    // parser. The scheme test below then decides, so "example.com/x" is taken as http.
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
        return std::nullopt;
    CurlText scheme, user, host, port, path, query;
    if (!get_part(parsed.get(), CURLUPART_SCHEME, 0, scheme) || std::strcmp(scheme.text, "http") != 0)
        return std::nullopt;
    if (get_part(parsed.get(), CURLUPART_USER, 0, user)) return std::nullopt;  // libcurl's own authentication
    if (!get_part(parsed.get(), CURLUPART_HOST, 0, host) || host.text[0] == '\0') return std::nullopt;
    for (const char* c = host.text; *c != '\0'; ++c) {
        // A name libcurl would convert (IDN) is left to it.
        if (static_cast<unsigned char>(*c) >= 0x80) return std::nullopt;
    }
    Target t;
    t.host = host.text;
    // Asked without a default-port flag, so a URL that names no port fails this lookup and t.port
    // keeps its 80.
    if (get_part(parsed.get(), CURLUPART_PORT, 0, port)) {
        unsigned value = 0;
        const std::string_view digits(port.text);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole text must be a number from 1 to 65535. Checking before the cast matters: 65536
        // would otherwise wrap to 0 in 16 bits.
        if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
            return std::nullopt;
        t.port = static_cast<std::uint16_t>(value);
    }
    // The multiplier is larger than the highest port, so two ports of one host cannot give the
    // same origin.
    t.origin = std::hash<std::string_view>{}(t.host) * 65599 + t.port;
    t.host_header = t.host;
    if (t.port != 80) t.host_header += ':' + std::to_string(t.port);
    // As libcurl asks for them when it sends the request.
    if (!get_part(parsed.get(), CURLUPART_PATH, CURLU_URLENCODE, path)) return std::nullopt;
    t.path = path.text;
    if (get_part(parsed.get(), CURLUPART_QUERY, 0, query)) {
        // libcurl returns the query without its question mark, so it is put back here.
        t.path += '?';
        t.path += query.text;
    }
    return t;
}

// Compares names only: even "Connection: keep-alive" makes the request not plain. Host, Accept and
// Content-Length may be given, because append_request_head then leaves out its own.
bool plain_request(std::span<const server::Header> headers) noexcept {
    return std::none_of(headers.begin(), headers.end(), [](const server::Header& h) {
        return ascii_iequals(h.name, "transfer-encoding") || ascii_iequals(h.name, "expect") ||
               ascii_iequals(h.name, "connection");
    });
}

void append_request_head(std::string& out, std::string_view method, const Target& target,
                         std::span<const server::Header> headers, std::size_t body_size, bool with_length) {
    // A first pass over the headers finds which defaults the caller replaces and adds up the size,
    // so that the second pass can append into storage already reserved.
    bool host = false, accept = false, length = false;
    // The 64 bytes stand for the fixed text and the lines added here. It is an estimate: the
    // string still grows if it falls short.
    std::size_t size = method.size() + target.path.size() + target.host_header.size() + 64;
    for (const auto& h : headers) {
        host = host || ascii_iequals(h.name, "host");
        accept = accept || ascii_iequals(h.name, "accept");
        length = length || ascii_iequals(h.name, "content-length");
        // Four bytes per header for the colon, the space and the CRLF.
        size += h.name.size() + h.value.size() + 4;
    }
    out.reserve(out.size() + size);
    out.append(method).append(" ").append(target.path).append(" HTTP/1.1\r\n");
    if (!host) out.append("Host: ").append(target.host_header).append("\r\n");
    if (!accept) out.append("Accept: */*\r\n");
    for (const auto& h : headers) {
        out.append(h.name);
        if (h.value.empty()) {
            out.append(":\r\n");
        } else {
            out.append(": ").append(h.value).append("\r\n");
        }
    }
    if (with_length && !length) {
        // A 64-bit size has at most 20 digits, so the conversion cannot run out of room and its
        // error code is dropped.
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body_size);
        static_cast<void>(ec);
        out.append("Content-Length: ").append(digits, end).append("\r\n");
    }
    out.append("\r\n");
}

// ---------------------------------------------------------------------------------------------

ResponseReader::Step ResponseReader::fail(int code, std::string text) {
    // The failed state lasts: later feeds with bytes, and end_of_input, return fault again and
    // leave the first code and text in place.
    state_ = State::failed;
    fault_ = Fault{code, std::move(text)};
    return Step::fault;
}

// Expects `at` to be inside `bytes`. `line` may point into `line_`, so the caller clears `line_`
// only when done with the text, and must clear it before the next line, or the old text would be
// put in front of it.
bool ResponseReader::take_line(std::string_view bytes, std::size_t& at, std::string_view& line) {
    const char* begin = bytes.data() + at;
    const void* lf = std::memchr(begin, '\n', bytes.size() - at);
    const std::size_t n =
        lf == nullptr ? bytes.size() - at : static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
    head_bytes_ += n;
    at += n;
    if (lf == nullptr) {
        // Kept for the next feed: "HTTP/1.1 2" followed by "00 OK\r\n" comes out as one line.
        line_.append(begin, n);
        return false;
    }
    ++at;  // the LF
    ++head_bytes_;
    if (line_.empty()) {
        // Whole within this read, as almost every line is: read where it lies.
        line = std::string_view(begin, n);
    } else {
        line_.append(begin, n);
        line = line_;
    }
    // Done after joining, so a CR that ended one read and an LF that begins the next still make
    // one line end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

ResponseReader::Step ResponseReader::pause(std::size_t at) {
    // Set here alone, so consumed() means something only after a paused step. The state is left as
    // it is, and the refused bytes are offered again when fed.
    consumed_ = at;
    return Step::paused;
}

ResponseReader::Step ResponseReader::bound_head(bool whole, std::size_t line_size) {
    // Also tested while the line is unfinished, so a line that never ends cannot make line_ grow
    // without limit.
    if (line_size > kMaxHeadLine) return fail(CURLE_OUT_OF_MEMORY, "Out of memory");
    // The head as a whole, counted as each line completes.
    if (whole && head_bytes_ > kMaxHead) {
        return fail(CURLE_RECV_ERROR,
                    "Too large response headers: " + std::to_string(head_bytes_) + " > " + std::to_string(kMaxHead));
    }
    return Step::more;
}

// Takes the first line of a head as its status line and later ones as headers. It notes what
// end_head needs to choose the framing; no body state is entered here.
ResponseReader::Step ResponseReader::head_line(std::string_view line, ResponseSink& sink) {
    if (!status_read_) {
        status_read_ = true;
        // "HTTP/d.d ddd ...", as libcurl reads a status line.
        if (line.size() < 5 || !ascii_iequals(line.substr(0, 5), "HTTP/"))
            return fail(CURLE_UNSUPPORTED_PROTOCOL, "Received HTTP/0.9 when not allowed");
        std::string_view rest = line.substr(5);
        int major = -1, minor = -1;
        if (rest.size() >= 1 && is_digit(rest[0])) major = rest[0] - '0';
        // For "HTTP/2 200" the rest is "2 200", and two characters are removed. minor stays -1, so
        // the response does not count as HTTP/1.0 when reuse is decided.
        if (major >= 2 && rest.size() >= 2 && rest[1] == ' ') {
            // "HTTP/2 200": libcurl takes it, framed as any other response here.
            rest.remove_prefix(2);
        } else {
            if (rest.size() < 4 || major < 0 || rest[1] != '.' || !is_digit(rest[2]) || rest[3] != ' ')
                return fail(CURLE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP version in response");
            minor = rest[2] - '0';
            if (major != 1 || minor > 1) {
                return fail(CURLE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP version (" + std::to_string(major) + "." +
                                                            std::to_string(minor) + ") in response");
            }
            rest.remove_prefix(4);
        }
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        unsigned code = 0;
        // Reads up to four digits so that "2000" is seen as too long instead of passing as 200.
        // "099" has three digits but is refused for being below 100.
        std::size_t digits = 0;
        while (digits < rest.size() && digits < 4 && is_digit(rest[digits])) code = code * 10 + (rest[digits++] - '0');
        if (digits != 3 || code < 100) {
            if (digits == 0) return fail(CURLE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP version in response");
            return fail(CURLE_UNSUPPORTED_PROTOCOL, "Unsupported response code in HTTP response");
        }
        status_ = static_cast<std::uint16_t>(code);
        http10_ = minor == 0;
        // What an informational head said about connection or framing must not carry over to the
        // head after it.
        connection_close_ = connection_keep_ = false;
        chunked_ = false;
        length_.reset();
        return Step::more;
    }
    // A line that begins with a blank continues the header before it and needs no colon. front()
    // is valid because feed sends empty lines to end_head instead.
    if (line.front() != ' ' && line.front() != '\t' && line.find(':') == std::string_view::npos)
        return fail(CURLE_WEIRD_SERVER_REPLY, "Header without colon");
    if (starts_with_name(line, "content-length")) {
        const std::string_view value = trim(line.substr(15));
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The number must fill the trimmed value: "5x", "-5" and an empty value all fail. The
        // upper bound is that of a signed 64-bit length.
        if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
            n > static_cast<std::uint64_t>(INT64_MAX)) {
            // (libcurl's words, "value" and all.)
            return fail(CURLE_WEIRD_SERVER_REPLY, "Invalid Content-Length: value");
        }
        length_ = n;
    } else if (starts_with_name(line, "transfer-encoding")) {
        if (has_token(line.substr(18), "chunked")) chunked_ = true;
    } else if (starts_with_name(line, "connection")) {
        const std::string_view value = line.substr(11);
        if (has_token(value, "close")) connection_close_ = true;
        if (has_token(value, "keep-alive")) connection_keep_ = true;
    }
    // Lines of informational heads are parsed above but not handed on, so the sink sees only the
    // final head.
    if (status_ >= 200) sink.head_line(line);
    return Step::more;
}

ResponseReader::Step ResponseReader::end_head(ResponseSink& sink) {
    // Makes head_line read the next line as a status line, which an informational head needs since
    // another head follows it.
    status_read_ = false;
    if (status_ < 200) {
        // An informational head: the real one follows.
        state_ = State::status_line;
        return Step::more;
    }
    head_done_ = true;
    // "close" wins over "keep-alive". Without either, HTTP/1.1 keeps the connection and HTTP/1.0
    // does not.
    keep_alive_ = connection_close_ ? false : (http10_ ? connection_keep_ : true);
    sink.head_end();
    // These statuses have no body, whatever length or encoding the head named, so this test comes
    // before the framing.
    if (status_ == 204 || status_ == 304) {
        state_ = State::done;
        return Step::done;
    }
    // Tested before the length, so a head with both is read as chunks and its Content-Length is
    // ignored.
    if (chunked_) {
        state_ = State::chunk_size;
        chunk_ = 0;
        hex_digits_ = 0;
        return Step::more;
    }
    if (length_) {
        left_ = *length_;
        // An empty body must finish here: feed acts only when bytes are left, so waiting in
        // body_length would hang until something else arrived.
        state_ = left_ == 0 ? State::done : State::body_length;
        return state_ == State::done ? Step::done : Step::more;
    }
    // With neither chunks nor a length, only the connection's end marks the end of the body, so it
    // cannot serve another request.
    keep_alive_ = false;
    state_ = State::body_to_close;
    return Step::more;
}

// Runs the state machine over the bytes. All progress is kept in members, so a response may be cut
// between reads at any byte. After a pause, feed again from consumed(); an empty feed changes
// nothing and returns more.
ResponseReader::Step ResponseReader::feed(std::string_view bytes, ResponseSink& sink) {
    if (!bytes.empty()) started_ = true;
    std::size_t at = 0;
    while (at < bytes.size()) {
        switch (state_) {
            case State::status_line:
            case State::headers: {
                std::string_view line;
                const bool whole = take_line(bytes, at, line);
                // Checked before the return for an unfinished line, so both the gathered part and
                // a finished line are bounded.
                const Step bounded = bound_head(whole, whole ? line.size() : line_.size());
                if (bounded == Step::fault) return bounded;
                if (!whole) return Step::more;
                Step step;
                if (state_ == State::status_line) {
                    state_ = State::headers;
                    step = head_line(line, sink);
                } else if (line.empty()) {
                    step = end_head(sink);
                } else {
                    step = head_line(line, sink);
                }
                // Only now, since head_line and the sink may have been reading a view into line_.
                line_.clear();
                if (step == Step::fault) return step;
                if (step == Step::done) {
                    // Bytes after the end of the response make reusable() false, as they belong to
                    // no request made.
                    excess_ = at < bytes.size();
                    return step;
                }
                break;
            }
            case State::body_length: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - at));
                if (!sink.body(bytes.substr(at, n))) return pause(at);
                at += n;
                left_ -= n;
                if (left_ == 0) {
                    state_ = State::done;
                    excess_ = at < bytes.size();
                    return Step::done;
                }
                break;
            }
            case State::body_to_close:
                if (!sink.body(bytes.substr(at))) return pause(at);
                at = bytes.size();
                break;
            case State::chunk_size: {
                // Only at the start of a size. With "1" read earlier and "a\r\n" arriving now, the
                // shortcut would take the size as 10 instead of 26.
                if (hex_digits_ == 0) {
                    // A whole chunk in this read, "size CRLF data CRLF", as providers send nearly
                    // every one: read in one step; anything else goes byte by byte below.
                    std::size_t i = at;
                    std::uint64_t size = 0;
                    int digits = 0;
                    // Goes one digit past the limit so that a 17-digit size is noticed and left to
                    // the slow path, which reports the fault.
                    for (int v; i < bytes.size() && digits <= kMaxHexDigits && (v = hex_value(bytes[i])) >= 0; ++i) {
                        size = size * 16 + static_cast<std::uint64_t>(v);
                        ++digits;
                    }
                    const std::size_t data = i + 2;
                    // The tests go in order, each keeping the next in range. For "5\r\nhello\r\n"
                    // at 0: i is 1, data is 3, the 7 bytes left equal size + 2, CR and LF lie at 8
                    // and 9, and reading goes on at 10. Size 0 is left out because trailers follow
                    // it.
                    if (digits > 0 && digits <= kMaxHexDigits && size != 0 &&
                        size <= static_cast<std::uint64_t>(INT64_MAX) && data <= bytes.size() && bytes[i] == '\r' &&
                        bytes[i + 1] == '\n' && bytes.size() - data >= size + 2 && bytes[data + size] == '\r' &&
                        bytes[data + size + 1] == '\n') {
                        if (!sink.body(bytes.substr(data, static_cast<std::size_t>(size)))) {
                            // Where the byte-by-byte reading would stand: at the chunk's data.
                            chunk_ = left_ = size;
                            state_ = State::chunk_data;
                            return pause(data);
                        }
                        // The state stays chunk_size with no digits counted, so the next chunk can
                        // take the same shortcut.
                        at = data + static_cast<std::size_t>(size) + 2;
                        break;
                    }
                }
                const int v = hex_value(bytes[at]);
                if (v >= 0) {
                    // Fails on the 17th digit before the multiplication, so chunk_ never overflows
                    // its 64 bits.
                    if (++hex_digits_ > kMaxHexDigits)
                        return fail(CURLE_RECV_ERROR, "Too long hexadecimal number in chunked-encoding");
                    chunk_ = chunk_ * 16 + static_cast<std::uint64_t>(v);
                    ++at;
                    break;
                }
                // Sixteen digits fit the type but may exceed a signed length, as 8000000000000000
                // does. The byte that ended the number is not consumed, since it may be the very
                // LF chunk_line looks for.
                if (hex_digits_ == 0 || chunk_ > static_cast<std::uint64_t>(INT64_MAX))
                    return fail(CURLE_RECV_ERROR, "Illegal or missing hexadecimal sequence in chunked-encoding");
                // The rest of the line (extensions, the CR) is passed over up to its LF.
                state_ = State::chunk_line;
                break;
            }
            case State::chunk_line: {
                const void* lf = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
                if (lf == nullptr) {
                    at = bytes.size();
                    break;
                }
                at = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1;
                // The chunk of size 0 ends the data; the trailer lines and a blank line still have
                // to be read before the response is done.
                if (chunk_ == 0) {
                    state_ = State::trailers;
                } else {
                    left_ = chunk_;
                    state_ = State::chunk_data;
                }
                break;
            }
            case State::chunk_data: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - at));
                if (!sink.body(bytes.substr(at, n))) return pause(at);
                at += n;
                left_ -= n;
                // The line end after the data is a state of its own, since it may come in a later
                // read.
                if (left_ == 0) state_ = State::chunk_data_end;
                break;
            }
            case State::chunk_data_end: {
                const char c = bytes[at++];
                if (c == '\n') {
                    state_ = State::chunk_size;
                    chunk_ = 0;
                    // Both must be zeroed: the next size is built up from chunk_, and hex_digits_
                    // at 0 opens the shortcut again.
                    hex_digits_ = 0;
                } else if (c != '\r') {
                    return fail(CURLE_RECV_ERROR, "Malformed encoding found in chunked-encoding");
                }
                break;
            }
            // Trailer lines are read and dropped, not given to the sink, but they count towards
            // the same bounds as the head.
            case State::trailers: {
                std::string_view line;
                const bool whole = take_line(bytes, at, line);
                const Step bounded = bound_head(whole, whole ? line.size() : line_.size());
                if (bounded == Step::fault) return bounded;
                if (!whole) return Step::more;
                // `line` may have pointed into line_, so from here on only its length may be used.
                line_.clear();
                if (line.empty()) {
                    state_ = State::done;
                    excess_ = at < bytes.size();
                    return Step::done;
                }
                break;
            }
            case State::done:
                // Bytes fed after the response had ended, in a later read, also rule out reuse.
                excess_ = true;
                return Step::done;
            case State::failed: return Step::fault;
        }
    }
    return Step::more;
}

// Call it once the received bytes have been fed: it judges by the state alone. Reaching done or
// failed earlier is simply reported again.
ResponseReader::Step ResponseReader::end_of_input(ResponseSink& sink) {
    switch (state_) {
        case State::status_line:
            // Nothing, or an informational head alone.
            return fail(CURLE_GOT_NOTHING, "Empty reply from server");
        case State::headers:
            // libcurl ends a head cut after its status line as a response without a body.
            keep_alive_ = false;
            head_done_ = true;
            state_ = State::done;
            sink.head_end();
            return Step::done;
        case State::body_length:
            // left_ is above 0 here, as a finished body has moved on to done. Four bytes of a
            // length of 10 report 6 remaining.
            return fail(CURLE_PARTIAL_FILE,
                        "transfer closed with " + std::to_string(left_) + " bytes remaining to read");
        case State::body_to_close:
            state_ = State::done;
            keep_alive_ = false;
            return Step::done;
        case State::done: return Step::done;
        case State::failed: return Step::fault;
        // The chunk and trailer states: even with all data delivered, a missing final blank line
        // is a fault.
        default: return fail(CURLE_PARTIAL_FILE, "transfer closed with outstanding read data remaining");
    }
}

}  // namespace cvn::upstream::http1
