// The anthropic_messages dialect: Messages stream events as server-sent events. Usage arrives
// in message_start and message_delta and is kept as provider counters; the stop reason that a
// message_delta declares decides the terminal event at message_stop. Tool blocks open calls in
// the shared table; the normalizer owns the token counters and the set of stopped tool blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "dialects.hpp"

namespace cvn::dialects::anthropic {

[[nodiscard]] std::unique_ptr<DialectNormalizer> make_anthropic_normalizer();

// The provider's token counters of one stream.
struct AnthropicCounters {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cache_creation_tokens;
    std::optional<std::uint64_t> cache_creation_1h_tokens;
    std::uint64_t cache_read_tokens = 0;
};

// The usage the counters stand for; fails when the input total passes 2^63-1.
[[nodiscard]] std::expected<TokenUsage, Failure> build_anthropic_usage(const AnthropicCounters& counters);

// "cache_read_input_tokens": 0 when absent or null.
[[nodiscard]] std::expected<std::uint64_t, std::string> read_anthropic_cache_read(const json::Object& usage);

// The one-hour part of the "cache_creation" breakdown, checked against the total.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, Failure> read_anthropic_cache_creation(
    const json::Object& usage, std::uint64_t total);

}  // namespace cvn::dialects::anthropic
