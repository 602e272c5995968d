// What the delivery worker makes of a relayed response before it writes the record: the event
// stream decoded into frames, the capture Response within its limit, and the transport value of
// the host's caller-facing relay (with credential header values redacted). All parsing of
// relayed bytes happens here, on the worker, never on a request path or a Python thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/collector.hpp"
#include "json/value.hpp"
#include "records/capture_writers.hpp"

namespace cvn::capture {

struct DecodedEvents {
    std::vector<json::Value> events;
    // (event position, data text) of events holding numbers beyond 64 bits.
    std::vector<std::pair<std::size_t, std::string>> raw;
};
[[nodiscard]] DecodedEvents decode_capture_sse_events(std::string_view body);
// "[" + the events (a kept raw text in place of its event) + "]".
[[nodiscard]] std::string build_capture_events_json(const std::vector<json::Value>& events,
                                                    const std::vector<std::pair<std::size_t, std::string>>& raw);

// Header names whose values a capture never keeps.
[[nodiscard]] bool is_credential_header(std::string_view name) noexcept;
inline constexpr std::string_view kRedactedValue = "[redacted]";
// A recorded URL with the value of each `key` query parameter (a provider key travels there)
// replaced by "[redacted]" in place; every other byte unchanged.
[[nodiscard]] std::string redact_url_key(std::string_view url);

[[nodiscard]] json::Value build_relay_transport(RelayOutcome outcome);
[[nodiscard]] std::optional<records::Response> prepare_capture_response(RelayCapture relay);

}  // namespace cvn::capture
