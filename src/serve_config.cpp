// Owns the reading and validation of ServeConfig.
#include "serve_config.hpp"

#include <cmath>
#include <string>

namespace cvn {

namespace {

using records::field;
using records::Presence;
using records::record;

// Ties each JSON key to its ServeConfig member. The keys marked Presence::defaulted have
// initialisers in the struct, such as 64 for max_active_requests; host and port carry no such
// mark. A new member needs its own entry here to be read.
constexpr auto kServeConfig = record<ServeConfig>(
    "struct ServeConfig", field<&ServeConfig::host>("host"), field<&ServeConfig::port>("port"),
    field<&ServeConfig::max_active_requests>("max_active_requests", Presence::defaulted),
    field<&ServeConfig::request_timeout_seconds>("request_timeout_seconds", Presence::defaulted),
    field<&ServeConfig::connect_timeout_seconds>("connect_timeout_seconds", Presence::defaulted),
    field<&ServeConfig::public_upstreams_only>("public_upstreams_only", Presence::defaulted),
    field<&ServeConfig::time_to_first_byte_seconds>("time_to_first_byte_seconds", Presence::defaulted),
    field<&ServeConfig::time_to_first_byte_seconds_per_million_input_tokens>(
        "time_to_first_byte_seconds_per_million_input_tokens", Presence::defaulted),
    field<&ServeConfig::time_to_first_token_seconds>("time_to_first_token_seconds", Presence::defaulted),
    field<&ServeConfig::pre_first_byte_budget_seconds>("pre_first_byte_budget_seconds", Presence::defaulted),
    field<&ServeConfig::callback_permits>("callback_permits", Presence::defaulted),
    field<&ServeConfig::native_usage_enabled>("native_usage_enabled", Presence::defaulted),
    field<&ServeConfig::graceful_timeout_seconds>("graceful_timeout_seconds", Presence::defaulted));

// 2^63 nanoseconds: the longest duration the runtime's clocks hold.
constexpr double kMaxSeconds = 9223372036.854775807;

}  // namespace

// Applies none of the range limits, so a config that reads well can still be refused by
// check_serve_config.
records::Result<ServeConfig> read_serve_config(std::string_view config_json) {
    return records::read_text(config_json, [](records::Input in) { return records::read_record(in, kServeConfig); });
}

// Stops at the first broken rule, so the caller gets one message even when several values are out
// of range.
std::expected<void, std::string> check_serve_config(const ServeConfig& c) {
    // The finite test is needed because NaN compares false with everything and would pass both `<
    // 0` and the upper bound below. Zero is accepted.
    if (!std::isfinite(c.request_timeout_seconds) || c.request_timeout_seconds < 0) {
        return std::unexpected(std::string("request_timeout_seconds must be a finite number of seconds, not negative"));
    }
    // The names repeat the JSON keys because they open the error text. A new duration member has
    // no upper bound until it is added here.
    const std::pair<std::string_view, double> seconds[] = {
        {"request_timeout_seconds", c.request_timeout_seconds},
        {"connect_timeout_seconds", c.connect_timeout_seconds},
        {"time_to_first_byte_seconds", c.time_to_first_byte_seconds},
        {"time_to_first_byte_seconds_per_million_input_tokens", c.time_to_first_byte_seconds_per_million_input_tokens},
        {"time_to_first_token_seconds", c.time_to_first_token_seconds},
        {"pre_first_byte_budget_seconds", c.pre_first_byte_budget_seconds},
        {"graceful_timeout_seconds", c.graceful_timeout_seconds},
    };
    // 9223372036 seconds passes and 9223372037 is refused; infinity is refused too.
    for (const auto& [key, value] : seconds) {
        if (value >= kMaxSeconds) {
            return std::unexpected(std::string(key) + " exceeds the longest supported duration");
        }
    }
    // The limit itself is allowed: 1024 passes, 1025 does not.
    if (c.callback_permits > kMaxCallbackPermits) {
        return std::unexpected("callback_permits exceeds " + std::to_string(kMaxCallbackPermits));
    }
    // Here the limit is exclusive, so 2^61 - 1 is the largest accepted value.
    if (c.max_active_requests >= kMaxActiveRequestsLimit) {
        return std::unexpected(std::string("max_active_requests must be below 2^61"));
    }
    return {};
}

// Range checks run only on a config that was read successfully. The final move spares a copy of
// the host string, since `*config` is an lvalue.
std::expected<ServeConfig, std::string> load_serve_config(std::string_view config_json) {
    constexpr std::string_view prefix = "invalid serve config: ";
    auto config = read_serve_config(config_json);
    if (!config) return std::unexpected(std::string(prefix) + config.error().display());
    if (auto ok = check_serve_config(*config); !ok) return std::unexpected(std::string(prefix) + ok.error());
    return std::move(*config);
}

}  // namespace cvn
