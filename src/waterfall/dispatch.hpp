// One attempt's dispatch: the control plane's signature over a pre-built body, the attempt's
// deadlines, and the provider request that is sent.
//
// Owns nothing: pure functions and one control-plane call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane.hpp"
#include "http_headers.hpp"
#include "records/deployment.hpp"
#include "records/failure.hpp"
#include "upstream.hpp"
#include "waterfall/request.hpp"

namespace cvn::waterfall {

inline constexpr std::string_view kSignDispatchMethod = control_plane_method("sign_dispatch");
inline constexpr std::string_view kSigningFailedMessage = "provider dispatch signing failed";
inline constexpr std::string_view kUnsupportedDialectMessage =
    "gateway engine does not support the resolved provider dialect";

// {"request_id","url","body"} as compact JSON text; `escaped_body`, when given, is the body's
// text as the writer escapes it (copied rather than escaped again).
[[nodiscard]] std::string build_sign_dispatch_request(std::string_view request_id, std::string_view url,
                                                      std::string_view body,
                                                      std::optional<std::string_view> escaped_body = std::nullopt);

// The `headers` object of a sign_dispatch reply; none when the reply is not one JSON value, has
// no `headers` object, or holds a value that is not a string.
[[nodiscard]] std::optional<records::StringMap> read_signed_dispatch(std::string_view reply);

// The rung's headers, in no particular order.
[[nodiscard]] std::vector<server::Header> rung_header_list(const records::DeploymentWire& rung);

// Each signed header replaces one of exactly the same name, else is added.
void merge_signed_headers(std::vector<server::Header>& headers, records::StringMap signed_headers);

// Asks sign_dispatch for the rung's upstream_body and merges the reply into `headers`; any
// fault is the provider_authentication failure "provider dispatch signing failed".
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<server::Header>, records::Failure>> sign_dispatch(
    const WaterfallRequest& request, const records::DeploymentWire& rung, std::vector<server::Header> headers);

// Seconds until the first byte for this rung: its base (else the server's) plus the estimated
// input tokens per million times its rate (else the server's), at least 0.001.
[[nodiscard]] double first_byte_allowance_seconds(const WaterfallRequest& request,
                                                  const records::DeploymentWire& rung) noexcept;
[[nodiscard]] double first_token_allowance_seconds(const WaterfallRequest& request,
                                                   const records::DeploymentWire& rung) noexcept;
// Seconds as a duration that no reply value can overflow.
[[nodiscard]] nanoseconds allowance_duration(double seconds) noexcept;

struct AttemptTiming {
    nanoseconds progress_window{0};
    Instant first_byte_deadline{};
    Instant first_token_deadline{};
};

// Both deadlines are cut to the request's first_byte_deadline when that is earlier.
[[nodiscard]] AttemptTiming compute_attempt_timing(const WaterfallRequest& request, const records::DeploymentWire& rung,
                                                   Instant now) noexcept;

// How long the send may wait for response headers: the smaller of the time left to the
// request deadline and to the attempt's first-byte deadline, never negative.
[[nodiscard]] nanoseconds compute_header_wait(Instant request_deadline, Instant first_byte_deadline,
                                              Instant now) noexcept;

// The request to send: the exact signed body when the rung has one and no repaired body is
// kept, else the repaired body, else the rung's upstream_payload.
[[nodiscard]] upstream::UpstreamRequest build_attempt_request(const WaterfallRequest& request,
                                                              const records::DeploymentWire& rung,
                                                              const std::optional<json::Value>& repaired_body,
                                                              std::vector<server::Header> headers,
                                                              events::ProviderDialect dialect, nanoseconds header_wait);

}  // namespace cvn::waterfall
