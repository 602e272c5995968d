// A request body that arrives in one piece.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <utility>

#include "server.hpp"

namespace cvn::test_support {

class TextBody final : public server::BodyStream {
public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}
    boost::asio::awaitable<std::expected<std::string, server::BodyError>> next() override {
        co_return std::exchange(text_, std::string());
    }

private:
    std::string text_;
};

}  // namespace cvn::test_support
