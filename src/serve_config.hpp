// ServeConfig: the server configuration that `serve` reads from its config_json, and the
// refusal of values the server cannot represent or honour.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "records/reading.hpp"

namespace cvn {

struct ServeConfig {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t max_active_requests = 64;
    double request_timeout_seconds = 120.0;
    double connect_timeout_seconds = 5.0;
    bool public_upstreams_only = false;
    double time_to_first_byte_seconds = 15.0;
    double time_to_first_byte_seconds_per_million_input_tokens = 240.0;
    double time_to_first_token_seconds = 120.0;
    double pre_first_byte_budget_seconds = 90.0;
    std::uint64_t callback_permits = 4;
    bool native_usage_enabled = true;
    double graceful_timeout_seconds = 10.0;
};

// Bridge workers are operating-system threads; more than this cannot be honoured sensibly.
inline constexpr std::uint64_t kMaxCallbackPermits = 1024;
// The admission semaphore holds fewer than 2^61 permits.
inline constexpr std::uint64_t kMaxActiveRequestsLimit = std::uint64_t{1} << 61;

// Reads the configuration text (object or array form, JSON text rules with positions).
records::Result<ServeConfig> read_serve_config(std::string_view config_json);

// Refuses what the server cannot hold: a negative or non-finite request timeout, any
// seconds value of 2^63 ns or more, too many bridge workers or admission permits. The text
// follows "invalid serve config: " like a reading error.
std::expected<void, std::string> check_serve_config(const ServeConfig& config);

// Both steps, with the "invalid serve config: " prefix on failure.
std::expected<ServeConfig, std::string> load_serve_config(std::string_view config_json);

}  // namespace cvn
