// The HTTP vocabulary shared by the server, the upstream client and the error classifiers: a
// header pair, a header list with case-blind lookup, and the one byte rule for header names and
// values. Owns no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::server {

// One header as received or to be sent; the bytes are kept as they are (Latin-1 when read as
// text).
struct Header {
    std::string name;
    std::string value;
};

// Request headers in arrival order; names compare without regard to ASCII letter case.
class Headers {
public:
    Headers() = default;
    explicit Headers(std::vector<Header> items) : items_(std::move(items)) {}

    void add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }
    // First value of `name`, or nothing.
    [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
    // Every value of `name`, in arrival order.
    [[nodiscard]] std::vector<std::string_view> find_all(std::string_view name) const;
    [[nodiscard]] const std::vector<Header>& items() const noexcept { return items_; }
    [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }

private:
    std::vector<Header> items_;
};

// Equal bytes, ASCII letters compared without regard to case.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// A usable header name: one or more token characters (RFC 9110 tchar).
[[nodiscard]] bool is_token(std::string_view name) noexcept;

// A usable header value: no byte below 0x20 other than tab, and no 0x7F. Bytes from 0x80 up are
// allowed (Latin-1 text, UTF-8). So CR, LF and NUL can never split a head.
[[nodiscard]] bool is_header_value(std::string_view bytes) noexcept;

}  // namespace cvn::server
