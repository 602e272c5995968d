// Owns the streaming JSON reader of the split and the writer of string parts.
#include "capture/json_parts.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "json/writer.hpp"

namespace cvn::capture {

namespace {

// The ordinary reader's bound: containers nest at most 127 deep.
constexpr std::uint32_t kDepthBudget = 128;
// A number is read whole before it is converted; past this it is refused rather than held.
constexpr std::size_t kNumberLimit = 1'048'576;
// Escaped bytes gathered before they go to the part file's writer.
constexpr std::size_t kStagedBytes = 65'536;
constexpr std::string_view kUnreadable = "capture spill file could not be read";

json::Error syntax(json::Syntax s) { return json::Error{std::string(json::syntax_text(s)), std::nullopt}; }

// UTF-8 checked across pieces: a sequence may be cut between two of them.
class Utf8Check {
public:
    // Returns false at the first byte that cannot continue valid UTF-8. The state outlives the
    // call: when a window ends after E2 of E2 82 AC, need_ stays 2 and the next call expects 82. A
    // true result therefore doesn't mean the text ended on a whole character; complete() answers
    // that.
    bool feed(std::string_view bytes) noexcept {
        for (const char ch : bytes) {
            const auto b = static_cast<unsigned char>(ch);
            if (need_ == 0) {
                if (b < 0x80) continue;
                // The second byte's range starts at the full 80..BF and is narrowed below for the
                // four lead bytes that need it.
                lo_ = 0x80;
                hi_ = 0xBF;
                // C0 and C1 are left out because they could only start overlong two-byte forms.
                if (b >= 0xC2 && b <= 0xDF) {
                    need_ = 1;
                } else if (b >= 0xE0 && b <= 0xEF) {
                    need_ = 2;
                    // After E0 a second byte below A0 would be an overlong form; after ED one
                    // above 9F would encode a surrogate (U+D800 to U+DFFF).
                    if (b == 0xE0) lo_ = 0xA0;
                    if (b == 0xED) hi_ = 0x9F;
                } else if (b >= 0xF0 && b <= 0xF4) {
                    need_ = 3;
                    // After F0 a second byte below 90 would be overlong; after F4 one above 8F
                    // would lie past U+10FFFF.
                    if (b == 0xF0) lo_ = 0x90;
                    if (b == 0xF4) hi_ = 0x8F;
                } else {
                    return false;
                }
            } else {
                if (b < lo_ || b > hi_) return false;
                --need_;
                // The narrowed range holds for the second byte alone, so it is widened again for
                // the third and fourth.
                lo_ = 0x80;
                hi_ = 0xBF;
            }
        }
        return true;
    }
    [[nodiscard]] bool complete() const noexcept { return need_ == 0; }

private:
    unsigned need_ = 0;
    unsigned char lo_ = 0x80;
    unsigned char hi_ = 0xBF;
};

// Bytes in memory, or a file read through an 8 KiB buffer as they are needed.
class Source {
public:
    explicit Source(std::string_view text) noexcept : p_(text.data()), end_(text.data() + text.size()) {}
    // Starts with an empty buffer, so the first window() or get() triggers the read. The
    // descriptor is read from its current offset and is not closed here.
    explicit Source(int fd) noexcept : fd_(fd), p_(buffer_), end_(buffer_) {}
    // With a descriptor, p_ and end_ point into this object's own buffer_, so a copy would point
    // into the other object.
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // The bytes buffered at the read position; empty at the end or after a read error.
    std::string_view window() {
        if (p_ == end_) refill();
        return {p_, static_cast<std::size_t>(end_ - p_)};
    }
    // Unchecked: n must not exceed the size of the current window. The bytes of that window stay
    // in place until a later window() or get() has to refill.
    void advance(std::size_t n) noexcept { p_ += n; }
    int get() {
        if (p_ == end_ && !refill()) return -1;
        // The cast keeps bytes from 0x80 up positive, so 0xFF comes back as 255 and can't be taken
        // for the -1 that means the end.
        return static_cast<unsigned char>(*p_++);
    }
    [[nodiscard]] bool read_failed() const noexcept { return read_failed_; }

private:
    bool refill() {
        // Text in memory has no descriptor (fd_ is -1), so its end is final. After a read error no
        // further read is tried.
        if (fd_ < 0 || read_failed_) return false;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                read_failed_ = true;
                return false;
            }
            // A read of 0 bytes makes p_ equal end_, which callers see as an empty window while
            // read_failed_ stays false.
            p_ = buffer_;
            end_ = buffer_ + n;
            return n > 0;
        }
    }

    int fd_ = -1;
    bool read_failed_ = false;
    char buffer_[kSpillReadBuffer];
    const char* p_;
    const char* end_;
};

// The cast matters where char is signed: UTF-8 bytes would be negative there, compare below 0x20
// and stop the run as control characters.
bool is_string_stop(char c) noexcept { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }
bool is_number_byte(char c) noexcept {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
class Reader {
public:
    Reader(Source& in, SplitContext& context, const std::shared_ptr<SpillPart>& lender)
        : in_(in), context_(context), lender_(lender) {}

    // Consumes the input to its end, since trailing bytes are looked for after the value. One
    // Reader serves one run: depth_ isn't restored after a failure.
    json::Result<json::Value> run() {
        auto value = parse_value(peek_ws());
        if (value && peek_ws() >= 0) value = std::unexpected(syntax(json::Syntax::trailing_characters));
        // A read error looks like the end of the text; it is told apart here.
        if (in_.read_failed()) return std::unexpected(json::Error{std::string(kUnreadable), std::nullopt});
        return value;
    }

private:
    using Value = json::Result<json::Value>;

    // Skips whitespace across windows and returns the next byte without consuming it, or -1 at the
    // end. Callers that accept the byte then call advance(1), which is valid because the window is
    // known to hold it.
    int peek_ws() {
        for (;;) {
            const std::string_view w = in_.window();
            if (w.empty()) return -1;
            std::size_t n = 0;
            while (n < w.size() && (w[n] == ' ' || w[n] == '\n' || w[n] == '\t' || w[n] == '\r')) ++n;
            in_.advance(n);
            if (n < w.size()) return static_cast<unsigned char>(w[n]);
        }
    }

    // c is the byte peek_ws() returned and is still unread. Literals and numbers read it again as
    // part of their text, array() and object() step over their bracket themselves, and the opening
    // quote is skipped here because read_string() starts after it.
    Value parse_value(int c) {
        switch (c) {
            case -1: return std::unexpected(syntax(json::Syntax::eof_while_parsing_value));
            case 'n': return literal("null", json::Value());
            case 't': return literal("true", json::Value(true));
            case 'f': return literal("false", json::Value(false));
            case '"': in_.advance(1); return string_value();
            case '[': return array();
            case '{': return object();
            default: break;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return std::unexpected(syntax(json::Syntax::expected_some_value));
    }

    // Checks just the letters of the word. In "nullx" the literal succeeds and the x is refused by
    // the caller, as a trailing character or a missing comma.
    Value literal(std::string_view word, json::Value value) {
        for (const char expected : word) {
            const int c = in_.get();
            if (c < 0) return std::unexpected(syntax(json::Syntax::eof_while_parsing_value));
            if (c != static_cast<unsigned char>(expected)) return std::unexpected(syntax(json::Syntax::expected_some_ident));
        }
        return value;
    }

    // Collects the token across windows, so a number cut by the buffer's edge is joined before it
    // is parsed.
    Value number() {
        token_.clear();
        for (;;) {
            const std::string_view w = in_.window();
            std::size_t n = 0;
            while (n < w.size() && is_number_byte(w[n])) ++n;
            token_.append(w.substr(0, n));
            in_.advance(n);
            if (token_.size() > kNumberLimit) return std::unexpected(syntax(json::Syntax::number_out_of_range));
            // A window with bytes left over ends at a non-number byte, and an empty one is the end
            // of the input; a window used up entirely means the number may go on in the next.
            if (n < w.size() || w.empty()) break;
        }
        // No byte that may follow a number in valid text can extend the token, so the whole
        // token must be one number.
        json::TextReader reader(token_);
        auto n = reader.parse_number();
        if (!n) return std::unexpected(syntax(json::Syntax::invalid_number));
        // For "1-2" the token holds three bytes but the parser stops after the 1, so the offset
        // differs from the size and the number is refused.
        if (reader.offset() != token_.size()) return std::unexpected(syntax(json::Syntax::invalid_number));
        return n->value();
    }

    json::Status enter() {
        // depth_ starts at 128 and each open container takes one, so the 127th level still enters
        // with depth_ at 2 and the 128th finds 1 and is refused. array() and object() give the
        // level back when they close.
        if (depth_ <= 1) return std::unexpected(syntax(json::Syntax::recursion_limit_exceeded));
        --depth_;
        return {};
    }

    Value array() {
        if (auto s = enter(); !s) return std::unexpected(std::move(s.error()));
        in_.advance(1);
        json::Array a;
        int c = peek_ws();
        // An empty array skips the loop; inside it a ']' straight after a comma is an error, so
        // "[]" passes and "[1,]" does not.
        if (c != ']') {
            for (;;) {
                auto v = parse_value(c);
                if (!v) return v;
                a.push_back(std::move(*v));
                c = peek_ws();
                if (c == ']') break;
                if (c != ',') return std::unexpected(syntax(json::Syntax::expected_list_comma_or_end));
                in_.advance(1);
                c = peek_ws();
                if (c == ']') return std::unexpected(syntax(json::Syntax::trailing_comma));
            }
        }
        in_.advance(1);
        ++depth_;
        return json::Value(std::move(a));
    }

    Value object() {
        if (auto s = enter(); !s) return std::unexpected(std::move(s.error()));
        in_.advance(1);
        json::Object o;
        int c = peek_ws();
        if (c != '}') {
            for (;;) {
                if (c != '"') return std::unexpected(syntax(json::Syntax::key_must_be_a_string));
                in_.advance(1);
                std::string key;
                // A key is gathered whole in memory whatever its length; the part threshold
                // applies to string values alone.
                auto read = read_string([&](std::string_view bytes) {
                    key.append(bytes);
                    return true;
                });
                if (!read) return std::unexpected(std::move(read.error()));
                if (peek_ws() != ':') return std::unexpected(syntax(json::Syntax::expected_colon));
                in_.advance(1);
                auto v = parse_value(peek_ws());
                if (!v) return v;
                // The ordinary policy: a repeated key's last value wins at its first position.
                o.insert(std::move(key), std::move(*v));
                c = peek_ws();
                if (c == '}') break;
                if (c != ',') return std::unexpected(syntax(json::Syntax::expected_object_comma_or_end));
                in_.advance(1);
                c = peek_ws();
                if (c == '}') return std::unexpected(syntax(json::Syntax::trailing_comma));
            }
        }
        in_.advance(1);
        ++depth_;
        return json::Value(std::move(o));
    }

    // A string value: kept inline while it is shorter than the threshold, else streamed into a
    // part from the moment it reaches it.
    Value string_value() {
        std::string text;
        std::optional<StringPart> part;
        bool kept = true;
        auto to_part = [&] {
            // The text gathered so far goes into the part first, so later pieces follow it in
            // order. The swap releases the string's memory, which clear() would be free to keep.
            part.emplace(context_, lender_);
            kept = part->append(text);
            std::string().swap(text);
        };
        auto read = read_string([&](std::string_view bytes) {
            if (part) return kept = part->append(bytes);
            text.append(bytes);
            // The length counts decoded bytes. With a threshold of 10 and pieces of 6 and 6, the
            // second brings text to 12, all 12 go to the new part, and later pieces go straight
            // there.
            if (text.size() >= context_.threshold) to_part();
            return kept;
        });
        // A part still open here is dropped with its StringPart: it enters the context in finish()
        // and nowhere else.
        if (!read) return std::unexpected(std::move(read.error()));
        // Reached with effect when the threshold is 0 and the string is empty, since read_string()
        // then hands over no piece at all.
        if (!part && text.size() >= context_.threshold) to_part();
        if (!part) return json::Value(std::move(text));
        auto marker = part->finish(context_);
        if (!marker) return std::unexpected(json::Error{std::string(kPartNotKept), std::nullopt});
        return std::move(*marker);
    }

    // After the opening quote: hands the decoded bytes to `out` in order (false from `out`: the
    // part could not be kept).
    template <class Out>
    json::Status read_string(Out&& out) {
        Utf8Check utf8;
        for (;;) {
            const std::string_view w = in_.window();
            if (w.empty()) return std::unexpected(syntax(json::Syntax::eof_while_parsing_string));
            std::size_t n = 0;
            while (n < w.size() && !is_string_stop(w[n])) ++n;
            const std::string_view run = w.substr(0, n);
            // Checked before the bytes are handed on. A sequence cut at the window's end passes
            // for now and is settled by the next run, an escape or the closing quote.
            if (!utf8.feed(run)) return std::unexpected(syntax(json::Syntax::invalid_unicode_code_point));
            if (!run.empty() && !out(run)) return std::unexpected(json::Error{std::string(kPartNotKept), std::nullopt});
            if (n == w.size()) {
                in_.advance(n);
                continue;
            }
            // The byte is copied out and stepped over before the escape is decoded, because get()
            // may refill the buffer that w points into.
            const char stop = w[n];
            in_.advance(n + 1);
            if (stop == '"') {
                // Without this, a string closing in the middle of a multi-byte sequence would be
                // accepted.
                if (!utf8.complete()) return std::unexpected(syntax(json::Syntax::invalid_unicode_code_point));
                return {};
            }
            if (stop != '\\') return std::unexpected(syntax(json::Syntax::control_character_while_parsing_string));
            escaped_.clear();
            if (auto e = json::decode_escape([this] { return in_.get(); }, escaped_)) return std::unexpected(syntax(*e));
            // An escape's bytes are a whole character: one cut before it makes the text invalid.
            if (!utf8.feed(escaped_)) return std::unexpected(syntax(json::Syntax::invalid_unicode_code_point));
            if (!out(std::string_view(escaped_)))
                return std::unexpected(json::Error{std::string(kPartNotKept), std::nullopt});
        }
    }

    Source& in_;
    SplitContext& context_;
    // Kept as references, so the source, the context and the lender must outlive the Reader.
    const std::shared_ptr<SpillPart>& lender_;
    std::uint32_t depth_ = kDepthBudget;
    // Scratch buffers shared by all values of one run; each use clears them first.
    std::string token_;
    std::string escaped_;
};

}  // namespace

json::Value make_part_marker(std::string_view key, std::uint64_t index) {
    json::Object marker;
    marker.insert_new(std::string(key), json::Value(index));
    return json::Value(std::move(marker));
}

StringPart::StringPart(const SplitContext& context, std::shared_ptr<SpillPart> lender)
    : part_(create_spill_part(context.budget)), writer_(part_) {
    // Set before anything is written, so that even the first bytes are charged to the lender's
    // headroom first.
    writer_.borrow_from(std::move(lender));
    ok_ = writer_.ok();
    // The opening quote is only staged; a short string reaches the writer in one piece, when
    // finish() adds the closing quote.
    escaped_.push_back('"');
}

bool StringPart::append(std::string_view bytes) {
    while (ok_ && !bytes.empty()) {
        const std::string_view piece = bytes.substr(0, kStagedBytes);
        bytes.remove_prefix(piece.size());
        json::append_json_escaped(piece, escaped_);
        if (escaped_.size() >= kStagedBytes) {
            // After a failed write ok_ stays false, and this and later calls drop their remaining
            // bytes.
            ok_ = writer_.write(escaped_).has_value();
            escaped_.clear();
        }
    }
    return ok_;
}

// To be called once, after the last append(): it stages the closing quote and writes what is left.
// Any failed step returns before the context is touched.
std::optional<json::Value> StringPart::finish(SplitContext& context) {
    escaped_.push_back('"');
    if (!ok_ || !writer_.write(escaped_) || !writer_.finish()) return std::nullopt;
    const SpillPart::Awaited done = part_->await(std::chrono::milliseconds(0));
    if (!done.complete) return std::nullopt;
    // The context shares ownership of the part, which so outlives this object. The push comes
    // before the marker, whose index is the part's position: the first part gets 0, the next 1.
    context.parts.push_back(SplitPart{part_, done.size, false});
    return make_part_marker(context.marker_key, context.parts.size() - 1);
}

json::Result<json::Value> read_json_with_parts(std::string_view text, SplitContext& context,
                                               const std::shared_ptr<SpillPart>& lender) {
    Source in(text);
    return Reader(in, context, lender).run();
}

json::Result<json::Value> read_json_with_parts(int fd, SplitContext& context,
                                               const std::shared_ptr<SpillPart>& lender) {
    // The caller keeps ownership of the descriptor, which is left at the end of the file after a
    // successful read.
    Source in(fd);
    return Reader(in, context, lender).run();
}

}  // namespace cvn::capture
