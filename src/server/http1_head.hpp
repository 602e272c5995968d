// The HTTP/1.1 request parser of the transport: Beast's parse of the request line, fields and
// body framing, with the head kept straight in the `Request`'s own form (the pairs in the order,
// names and values Beast's field store gave them: arrival order, a repeated name right after its
// last field) and the body handed into the reader's buffer as Beast's buffer_body takes it. No
// field store is filled and copied out.
//
// Owns: the head of one request and the body buffer it is given; one parser per request.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_headers.hpp"

namespace cvn::server {

class Http1RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    using verb = boost::beast::http::verb;
    using field = boost::beast::http::field;

    Http1RequestParser() = default;

    [[nodiscard]] verb method() const noexcept { return verb_; }
    [[nodiscard]] const std::string& method_string() const noexcept { return method_; }
    [[nodiscard]] const std::string& target() const noexcept { return target_; }
    [[nodiscard]] unsigned version() const noexcept { return version_; }
    [[nodiscard]] const std::vector<Header>& fields() const noexcept { return fields_; }
    // The head's parts, moved out once the request holds them.
    std::string take_method() noexcept { return std::move(method_); }
    std::string take_target() noexcept { return std::move(target_); }
    // The request keeps its fields as long as it lives: the room reserved for a long head goes
    // when this one used little of it.
    std::vector<Header> take_fields() noexcept {
        if (fields_.capacity() - fields_.size() > 4) fields_.shrink_to_fit();
        return std::move(fields_);
    }

    // These read the fields, so only until take_fields().
    // How many Host fields came (any letter case).
    [[nodiscard]] std::size_t host_count() const noexcept { return hosts_; }
    // The value of the first Expect field, or nothing.
    [[nodiscard]] std::optional<std::string_view> expect() const noexcept { return value_at(expect_); }
    // The values of the Transfer-Encoding fields, in arrival order.
    [[nodiscard]] std::vector<std::string_view> transfer_encodings() const;
    // What Beast's message says of the head: for HTTP/1.1 no "close" in the first Connection
    // field, before it a "keep-alive" there.
    [[nodiscard]] bool message_keep_alive() const;

    // The room the next body bytes go to; null room makes the parse stop with need_buffer.
    void body_room(char* data, std::size_t size) noexcept {
        body_data_ = data;
        body_size_ = size;
    }
    [[nodiscard]] std::size_t body_room_left() const noexcept { return body_size_; }

    // Whether `unparsed`, the bytes a chunked body's parse left for want of more, holds a
    // chunk-size line ended by a bare LF: Beast waits for its CR for as long as the client likes.
    [[nodiscard]] bool chunk_line_ends_in_bare_lf(std::string_view unparsed) const noexcept;

private:
    void on_request_impl(verb method, boost::beast::string_view method_str, boost::beast::string_view target,
                         int version, boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(field name, boost::beast::string_view name_string, boost::beast::string_view value,
                       boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
        return take_body(body, ec);
    }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, boost::beast::error_code&) override {
        chunk_left_ = size;
        if (size != 0) after_chunk_data_ = true;
    }
    std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override {
        const std::size_t taken = take_body(body, ec);
        chunk_left_ = remain - taken;
        return taken;
    }
    void on_finish_impl(boost::beast::error_code&) override {}

    std::size_t take_body(boost::beast::string_view body, boost::beast::error_code& ec) noexcept;

    verb verb_ = verb::unknown;
    std::string method_;
    std::string target_;
    unsigned version_ = 11;
    [[nodiscard]] std::optional<std::string_view> value_at(std::size_t at) const noexcept {
        if (at == kNone) return std::nullopt;
        return std::string_view(fields_[at].value);
    }

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<Header> fields_;
    // Where the fields the transport reads are among them.
    std::size_t hosts_ = 0;
    std::size_t connection_ = kNone;  // the first Connection field
    std::size_t expect_ = kNone;      // the first Expect field
    std::vector<std::size_t> codings_;  // every Transfer-Encoding field
    char* body_data_ = nullptr;
    std::size_t body_size_ = 0;
    std::uint64_t chunk_left_ = 0;   // bytes of the current chunk's data still to come
    bool after_chunk_data_ = false;  // a chunk's data was read: its CRLF comes before the next size
};

}  // namespace cvn::server
