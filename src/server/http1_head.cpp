// The transport's HTTP/1.1 request parser (see the header).
#include "server/http1_head.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace cvn::server {

namespace http = boost::beast::http;

void Http1RequestParser::on_request_impl(verb method, boost::beast::string_view method_str,
                                         boost::beast::string_view target, int version, boost::beast::error_code&) {
    verb_ = method;
    method_.assign(method_str.data(), method_str.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
}

void Http1RequestParser::on_field_impl(field name, boost::beast::string_view name_string,
                                       boost::beast::string_view value, boost::beast::error_code&) {
    // Beast's field store refuses these; a head that holds one fails as it did.
    constexpr std::size_t kMost = std::numeric_limits<std::uint16_t>::max();
    if (name_string.size() + 2 > kMost) throw std::length_error("field name too large");
    if (value.size() + 2 > kMost) throw std::length_error("field value too large");
    // Room for an ordinary head from the first field on: no growth step by step.
    if (fields_.empty()) fields_.reserve(16);
    const std::string_view spelled(name_string.data(), name_string.size());
    // Beast's store keeps a repeated name (in any case) right after its last field, and the
    // Request has always had the pairs in that order.
    std::size_t at = fields_.size();
    for (std::size_t k = fields_.size(); k-- > 0;) {
        if (ascii_iequals(fields_[k].name, spelled)) {
            at = k + 1;
            break;
        }
    }
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(at),
                   Header{std::string(spelled), std::string(value.data(), value.size())});
    if (at + 1 != fields_.size()) {
        // The noted places behind it moved on by one.
        for (std::size_t* noted : {&connection_, &expect_})
            if (*noted != kNone && *noted >= at) ++*noted;
        for (std::size_t& noted : codings_)
            if (noted >= at) ++noted;
    }
    switch (name) {
        case field::host: ++hosts_; break;
        case field::connection:
            if (connection_ == kNone) connection_ = at;
            break;
        case field::expect:
            if (expect_ == kNone) expect_ = at;
            break;
        case field::transfer_encoding: codings_.push_back(at); break;
        default: break;
    }
}

std::size_t Http1RequestParser::take_body(boost::beast::string_view body, boost::beast::error_code& ec) noexcept {
    // As buffer_body's reader: without room, or with too little, the parse stops for more.
    if (body_data_ == nullptr) {
        ec = http::error::need_buffer;
        return 0;
    }
    const std::size_t n = std::min(body.size(), body_size_);
    if (n != 0) std::memcpy(body_data_, body.data(), n);
    body_data_ += n;
    body_size_ -= n;
    if (n != body.size()) ec = http::error::need_buffer;
    return n;
}

bool Http1RequestParser::chunk_line_ends_in_bare_lf(std::string_view unparsed) const noexcept {
    if (!chunked() || is_done() || chunk_left_ != 0) return false;
    if (after_chunk_data_) {
        // The CRLF that ends the last chunk's data; anything else Beast refuses itself.
        if (!unparsed.starts_with("\r\n")) return false;
        unparsed.remove_prefix(2);
    }
    const auto lf = unparsed.find('\n');
    return lf != std::string_view::npos && (lf == 0 || unparsed[lf - 1] != '\r');
}

std::vector<std::string_view> Http1RequestParser::transfer_encodings() const {
    std::vector<std::string_view> out;
    out.reserve(codings_.size());
    for (const std::size_t at : codings_) out.emplace_back(fields_[at].value);
    return out;
}

bool Http1RequestParser::message_keep_alive() const {
    const auto connection = value_at(connection_);
    if (version_ < 11) {
        if (!connection) return false;
        return http::token_list{boost::beast::string_view(connection->data(), connection->size())}.exists("keep-alive");
    }
    if (!connection) return true;
    return !http::token_list{boost::beast::string_view(connection->data(), connection->size())}.exists("close");
}

}  // namespace cvn::server
