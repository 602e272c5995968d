// The provider's explicit context cache (Gemini cachedContents) for one attempt: the pure rules
// that tie a cache to the deployment's own endpoint (endpoint, resource prefix and names, the
// creation plan, timestamps, the cache-bound copy of the rung), and the step that asks the
// control plane what to do, does the provider-side work it cannot do itself and reports every
// outcome back.
//
// Owns: nothing between attempts; every attempt on a qualifying rung asks again. No diagnostic
// line here: a cache URL can carry a `key=` credential.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "control_plane.hpp"
#include "http_headers.hpp"
#include "json/value.hpp"
#include "records/deployment.hpp"
#include "records/explicit_cache.hpp"
#include "records/failure.hpp"
#include "upstream.hpp"

namespace cvn::waterfall {

using CacheInstant = std::chrono::steady_clock::time_point;

// A URL as the cache rules compare it: scheme, host and port as written (host folded to lower
// case), the path, and the query as decoded form pairs.
struct CacheUrl {
    std::string scheme;
    bool userinfo = false;  // a user name or password is written
    std::string host;
    std::optional<std::uint16_t> port;  // only when the URL names one other than 443
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;

    // scheme://host[:port]path[?query], the query form-encoded; none with user information.
    [[nodiscard]] std::string text() const;

    // An absolute URL without whitespace or fragment; none otherwise.
    [[nodiscard]] static std::optional<CacheUrl> parse(std::string_view text);
};

// The cachedContents collection of one deployment and the prefix its resource names carry.
struct CacheEndpoint {
    CacheUrl url;
    std::string resource_prefix;
    std::string version;  // the path's first segment
    std::string location;  // Vertex AI only
    std::string project;   // Vertex AI only
};

[[nodiscard]] std::optional<CacheEndpoint> resolve_gemini_cache_endpoint(std::string_view deployment_url);

// 1 to 256 bytes of ASCII letters, digits, '-', '.', '_', and neither "." nor "..".
[[nodiscard]] bool is_plain_path_segment(std::string_view segment) noexcept;
[[nodiscard]] bool is_cache_resource_name(std::string_view prefix, std::string_view name) noexcept;

// The endpoint carrying the control plane's prefix, or the accounting failure.
[[nodiscard]] std::expected<CacheEndpoint, records::Failure> adopt_cache_resource_prefix(CacheEndpoint endpoint,
                                                                                          std::string_view prefix);

// Whether the control plane's creation plan targets exactly this endpoint with a payload whose
// expireTime is `expires_at` (300 s ahead at most, more than 5 s ahead).
[[nodiscard]] bool check_cache_create_plan(const CacheUrl& endpoint_url, std::string_view plan_url,
                                           const json::Value& payload, double expires_at);

// RFC 3339 in UTC ("Z" or "+00:00"), year 1970 to 9999, up to nine fraction digits.
[[nodiscard]] std::optional<double> parse_utc_timestamp(std::string_view text) noexcept;
// Unix seconds; +infinity before 1970.
[[nodiscard]] double now_unix_seconds() noexcept;

// The rung's headers without content-type, content-length and idempotency-key.
[[nodiscard]] std::vector<server::Header> copy_cache_request_headers(const records::StringMap& headers);

struct CacheExpiring {};
using AttachedCache = std::variant<records::DeploymentWire, CacheExpiring, records::Failure>;
// A copy of the rung sending `payload`, when `payload` names `name` in cachedContent.
[[nodiscard]] AttachedCache attach_cached_content(const records::DeploymentWire& rung, json::Value payload,
                                                  std::string_view name, std::string_view prefix,
                                                  double expires_at);

[[nodiscard]] records::Failure build_cache_accounting_failure();
[[nodiscard]] std::optional<records::Failure> check_execution_deadline(CacheInstant deadline, CacheInstant now);

// ---------------------------------------------------------------------------------------------
// Provider exchanges

struct CacheHttpRequest {
    std::string method;
    std::string url;
    std::vector<server::Header> headers;
    std::string body;
};

// A response: its status, and for a 2xx one the body read as JSON (none when it was larger than
// 65,536 bytes, unreadable or not JSON).
struct CacheHttpAnswer {
    std::uint16_t status = 0;
    std::optional<json::Value> json;
};
enum class CacheSendError : std::uint8_t { refused_url, no_answer };

// Sends one cache request, bounded as a whole by `deadline`.
class CacheTransport {
public:
    virtual ~CacheTransport() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<CacheHttpAnswer, CacheSendError>> send(
        CacheHttpRequest request, CacheInstant deadline) = 0;
};

// Over the upstream client (its public-upstreams check included).
[[nodiscard]] std::shared_ptr<CacheTransport> upstream_cache_transport(
    std::shared_ptr<upstream::UpstreamClient> client);

struct CreatedCache {
    std::string name;
    std::string expire_time;
    std::optional<std::string> create_time;
    std::uint64_t total_tokens = 0;
};

struct CreateAnswer {
    std::optional<std::uint16_t> http_status;
    std::optional<CreatedCache> created;
};

struct RenewAnswer {
    std::string_view outcome;  // "renewed", "failed" or "unknown"
    std::optional<std::string> expire_time;
};

[[nodiscard]] boost::asio::awaitable<std::optional<std::uint64_t>> count_cache_tokens(
    CacheTransport& transport, const records::DeploymentWire& rung, const json::Value& payload,
    CacheInstant deadline);
[[nodiscard]] boost::asio::awaitable<CreateAnswer> create_cached_content(CacheTransport& transport,
                                                                         const CacheEndpoint& endpoint,
                                                                         const records::DeploymentWire& rung,
                                                                         const json::Value& payload,
                                                                         double expires_at, CacheInstant deadline);
[[nodiscard]] boost::asio::awaitable<RenewAnswer> renew_cached_content(
    CacheTransport& transport, const CacheEndpoint& endpoint, const records::DeploymentWire& rung,
    std::string_view resource_name, const records::RenewGrant& grant, double previous_expires_at,
    CacheInstant request_deadline);

// ---------------------------------------------------------------------------------------------
// The step

struct CacheNoChange {};
using CacheStepResult = std::variant<CacheNoChange, records::Failure, records::DeploymentWire>;

struct CacheStepInput {
    CacheInstant request_deadline{};
    std::string_view request_id;
    const records::DeploymentWire* rung = nullptr;
    bool bypass = false;
};

[[nodiscard]] boost::asio::awaitable<CacheStepResult> run_explicit_cache_step(const CacheStepInput& input,
                                                                              ControlPlane& control_plane,
                                                                              CacheTransport& transport);

}  // namespace cvn::waterfall
