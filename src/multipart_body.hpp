// The multipart reader over a request body: pulls the body piece by piece as the form is read,
// under a byte limit, so an upload is never held whole before its parts are judged.
//
// Owns: the parser and the count of body bytes read; the body stream is borrowed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>

#include "multipart.hpp"
#include "server.hpp"

namespace cvn::multipart {

class BodyReader {
public:
    // `body` must outlive the reader.
    BodyReader(server::BodyStream& body, std::string boundary, std::size_t limit);

    // The parser's next event, never need_more: a body that fails to arrive is malformed, one
    // the transport timed out is timed_out, and one past `limit` (or declared larger than the
    // server takes) is too_large. `end` comes once the body itself has ended.
    [[nodiscard]] boost::asio::awaitable<Event> next();

private:
    server::BodyStream& body_;
    Parser parser_;
    std::size_t limit_;
    std::size_t read_ = 0;
    bool failed_ = false;
    bool body_ended_ = false;
    ErrorKind failure_ = ErrorKind::malformed;
};

}  // namespace cvn::multipart
