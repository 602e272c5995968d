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
        if (event.kind != Event::Kind::need_more) co_return event;
        auto piece = co_await body_.next();
        if (!piece) {
            failed_ = true;
            failure_ = piece.error() == server::BodyError::too_large ? ErrorKind::too_large : ErrorKind::malformed;
            continue;
        }
        if (piece->empty()) {
            parser_.finish();
            continue;
        }
        if (piece->size() > limit_ - read_) {
            failed_ = true;
            failure_ = ErrorKind::too_large;
            continue;
        }
        read_ += piece->size();
        parser_.feed(*piece);
    }
}

}  // namespace cvn::multipart
