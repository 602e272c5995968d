// The bedrock_converse_stream dialect: ConverseStream events as binary event-stream messages,
// one frame per message named by its event or exception type. Usage and the terminal event come
// only from the closing "metadata" event, with the stop reason that "messageStop" recorded.
// The normalizer owns the set of tool calls whose block stopped without completing them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dialects.hpp"

namespace cvn::dialects::bedrock {

[[nodiscard]] std::unique_ptr<DialectNormalizer> make_bedrock_normalizer();

// The one-hour part of the cache writes from "cacheDetails", when the breakdown accounts for
// every written token.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> read_bedrock_cache_details(
    const json::Object& usage, std::uint64_t cache_write);

// The provider detail of an exception payload: its "message", redacted; never fails.
[[nodiscard]] std::optional<std::string> read_bedrock_exception_detail(std::string_view payload);

}  // namespace cvn::dialects::bedrock
