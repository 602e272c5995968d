// Counted field readers.
#include "dialects/fields.hpp"

#include "json/reader.hpp"

namespace cvn::dialects {

namespace {

// Only a non-negative integer within the persistable range; floats (also 5.0) are refused.
std::optional<std::uint64_t> accepted_count(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    const std::uint64_t* n = v->if_u64();
    // Values from 2^63 up fit the type but not the limit. They give the same empty result as a
    // wrong type, so callers report one message for both.
    if (n == nullptr || *n > kMaxPersistableCount) return std::nullopt;
    return *n;
}

std::string with_suffix(std::string_view label, std::string_view suffix) {
    std::string text;
    text.reserve(label.size() + suffix.size());
    text.append(label).append(suffix);
    return text;
}

std::unexpected<std::string> overflow(std::string_view label) {
    return std::unexpected(with_suffix(label, " token total overflows a persistable count"));
}

}  // namespace

std::expected<std::uint64_t, std::string> read_block_index(const json::Object& object, std::string_view label) {
    // The test is on the optional, not on the number, so index 0 is accepted. A missing index is
    // an error here, unlike a missing count in read_optional_count.
    if (auto n = accepted_count(object.find("index"))) return *n;
    return std::unexpected(with_suffix(label, " must be a non-negative integer"));
}

std::expected<std::string, std::string> read_required_text(const json::Object& object, std::string_view key,
                                                           std::string_view label) {
    const json::Value* v = object.find(key);
    if (v != nullptr) {
        if (const std::string* s = v->if_string()) return *s;
    }
    return std::unexpected(with_suffix(label, " must be text"));
}

std::expected<std::optional<std::uint64_t>, std::string> read_optional_count(const json::Object& object,
                                                                             std::string_view key,
                                                                             std::string_view label) {
    const json::Value* v = object.find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
    if (auto n = accepted_count(v)) return n;
    // Label "usage" and key "input_tokens" give "usage.input_tokens must be a non-negative
    // integer".
    std::string text;
    text.append(label).append(".").append(key).append(" must be a non-negative integer");
    return std::unexpected(std::move(text));
}

std::expected<std::uint64_t, std::string> sum_persistable_counts(std::uint64_t a, std::uint64_t b,
                                                                 std::string_view label) {
    std::uint64_t sum = 0;
    // Two separate limits: the builtin catches a wrap past 2^64-1, the comparison catches sums
    // that fit the type but not the limit. For example, 2^63-1 plus 1 does not wrap, yet is
    // refused.
    if (__builtin_add_overflow(a, b, &sum) || sum > kMaxPersistableCount) return overflow(label);
    return sum;
}

std::expected<std::uint64_t, std::string> sum_persistable_counts(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                                                 std::string_view label) {
    std::uint64_t sum = 0;
    // Only a wrap needs catching here. Adding c cannot bring a sum that is already too large back
    // under the limit, so the next test still refuses it.
    if (__builtin_add_overflow(a, b, &sum)) return overflow(label);
    if (__builtin_add_overflow(sum, c, &sum) || sum > kMaxPersistableCount) return overflow(label);
    return sum;
}

bool is_unicode_whitespace(std::uint32_t cp) noexcept {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    switch (cp) {
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        // The run of typographic spaces. U+200B, the zero width space just after it, is not
        // White_Space and is kept.
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

namespace {

// Length of the white-space character at s[i], or 0 when there is none.
std::size_t whitespace_at(std::string_view s, std::size_t i) noexcept {
    std::uint32_t cp = 0;
    bool ok = true;
    std::size_t n = json::decode_utf8(s, i, cp, ok);
    // Bytes that do not decode give 0, so trimming stops at them and leaves them in the text.
    return ok && is_unicode_whitespace(cp) ? n : 0;
}

// Length of the white-space character that ends s[..end), or 0.
std::size_t whitespace_before(std::string_view s, std::size_t end) noexcept {
    std::size_t start = end;
    // Three bytes back are enough, since every white-space character lies below U+10000. U+3000 is
    // E3 80 80: two continuation bytes are passed and the loop stops at E3.
    for (std::size_t back = 0; back < 3 && start > 0; ++back) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    std::size_t n = whitespace_at(s, start);
    // The character must end exactly at end. In the bytes 20 80 the search lands on the space,
    // whose length 1 falls short of the stray byte, so nothing is trimmed.
    return start + n == end ? n : 0;
}

}  // namespace

std::string_view trim_leading_unicode_whitespace(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = whitespace_at(text, i);
        if (n == 0) break;
        i += n;
    }
    return text.substr(i);
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
    // Trimming the front first leaves an all-white text empty, so the backward loop does not run
    // for it.
    text = trim_leading_unicode_whitespace(text);
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t n = whitespace_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(0, end);
}

std::size_t count_characters(std::string_view text) noexcept {
    std::size_t n = 0;
    // Counts bytes that do not continue a character, so C3 A9 counts once. The text is not
    // validated.
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace cvn::dialects
