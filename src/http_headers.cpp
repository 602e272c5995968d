// Owns the header byte rule and the case-blind comparison every header lookup uses.
#include "http_headers.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace cvn::server {

namespace {

// Every answer's header names pass here, some twice: one load per byte.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

unsigned char ascii_lower(unsigned char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_token(std::string_view name) noexcept {
    if (name.empty()) return false;
    // Eight lookups joined per step and one test: every answer's names pass here, some twice,
    // and almost all of them are tokens.
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) {
        const bool all = kTokenChars[p[i]] & kTokenChars[p[i + 1]] & kTokenChars[p[i + 2]] & kTokenChars[p[i + 3]] &
                         kTokenChars[p[i + 4]] & kTokenChars[p[i + 5]] & kTokenChars[p[i + 6]] & kTokenChars[p[i + 7]];
        if (!all) return false;
    }
    bool all = true;
    for (; i < n; ++i) all &= kTokenChars[p[i]];
    return all;
}

bool is_header_value(std::string_view bytes) noexcept {
    // Eight bytes at a time while none is below 0x20 (tab included) or 0x7F: each answer's values
    // pass here, some twice.
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    std::size_t i = 0;
    for (; bytes.size() - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        const std::uint64_t del = w ^ (ones * 0x7F);
        if ((((w - ones * 0x20) & ~w) | ((del - ones) & ~del)) & highs) break;
    }
    for (; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const auto& h : items_)
        if (ascii_iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::vector<std::string_view> Headers::find_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : items_)
        if (ascii_iequals(h.name, name)) out.emplace_back(h.value);
    return out;
}

}  // namespace cvn::server
