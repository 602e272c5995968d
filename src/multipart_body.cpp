// The multipart reader over a request body. See multipart_body.hpp.
#include "multipart_body.hpp"

#include <utility>

namespace cvn::multipart {

namespace asio = boost::asio;

BodyReader::BodyReader(server::BodyStream& body, std::string boundary, std::size_t limit)
    : body_(body), parser_(std::move(boundary)), limit_(limit) {}

asio::awaitable<Event> BodyReader::next() {
    for (;;) {
        if (failed_) co_return Event::failed(failure_);
        Event event = parser_.next();
        // The form ends at its closing delimiter; the body is still read to its end (the
        // epilogue dropped), since only a body read whole lets the transport notice a client
        // that leaves while the form is served.
        const bool epilogue = event.kind == Event::Kind::end && !body_ended_;
        if (event.kind != Event::Kind::need_more && !epilogue) co_return event;
        auto piece = co_await body_.next();
        if (!piece) {
            failed_ = true;
            failure_ = piece.error() == server::BodyError::too_large   ? ErrorKind::too_large
                       : piece.error() == server::BodyError::timed_out ? ErrorKind::timed_out
                                                                      : ErrorKind::malformed;
            continue;
        }
        if (piece->empty()) {
            body_ended_ = true;
            parser_.finish();
            continue;
        }
        if (piece->size() > limit_ - read_) {
            failed_ = true;
            failure_ = ErrorKind::too_large;
            continue;
        }
        read_ += piece->size();
        if (!epilogue) parser_.feed(*piece);
    }
}

}  // namespace cvn::multipart
