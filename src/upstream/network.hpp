// Which provider addresses and endpoints the gateway may connect to when public upstreams are
// required: the one address test, the URL test built on it, and the resolver check that applies
// it to a whole name-resolution answer. Pure functions apart from the blocking lookup.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/failure.hpp"

namespace cvn::upstream {

// The parts of an absolute URL that the endpoint check looks at.
struct ParsedUrl {
    std::string scheme;               // lower case
    std::optional<std::string> user;  // absent or empty: no user name
    std::optional<std::string> password;
    std::optional<std::uint16_t> port;  // only when the URL names one
    bool port_zero = false;             // the URL names port 0
    std::string host;                   // as written after normalisation; IPv6 in brackets
    bool has_fragment = false;          // a '#', even with nothing after it
};

// Parses an absolute URL (libcurl's URL parser, which also normalises numeric IPv4 hosts);
// none when it does not parse.
[[nodiscard]] std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// True when the address may be used as a provider address.
[[nodiscard]] bool is_public_provider_ip(const boost::asio::ip::address& address) noexcept;

// transport, "provider endpoint is not allowed; configure a public HTTPS endpoint", failover
// eligible, everything else at its default.
[[nodiscard]] records::Failure build_endpoint_not_allowed_failure();

// None when the URL may be used; else the endpoint failure. Host names pass (their addresses
// are checked when they are resolved).
[[nodiscard]] std::optional<records::Failure> check_public_https_endpoint(const ParsedUrl& url);

// The host as an IP literal (brackets stripped), or none for a host name.
[[nodiscard]] std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view host);

inline constexpr std::string_view kNonPublicDnsMessage = "provider DNS must resolve only to public addresses";

// The resolver's check on one answer: the addresses unchanged, or the refusal text when the
// answer is empty or any address is not public (one bad address refuses the whole answer).
[[nodiscard]] std::expected<std::vector<boost::asio::ip::address>, std::string> check_resolved_addresses(
    std::vector<boost::asio::ip::address> addresses);

using ResolvedAddresses = std::expected<std::vector<boost::asio::ip::address>, std::string>;

// Blocking lookup through the operating system's resolver, then the check above. Errors carry
// the resolver's own message. Call it off the runtime threads.
[[nodiscard]] ResolvedAddresses resolve_public_addresses(const std::string& host);

// A blocking lookup such as resolve_public_addresses.
using AddressLookup = std::function<ResolvedAddresses(const std::string& host)>;

// At most this many lookups run at once in the process; one more is refused at once.
inline constexpr int kMaxLookupThreads = 64;
inline constexpr std::string_view kLookupsBusyMessage = "too many provider name lookups in progress";

enum class LookupStop : std::uint8_t { timed_out, cancelled };

// Runs `lookup` on a thread of its own, so a slow answer holds up nobody else, and waits for it
// until `deadline` (none: unbounded) or the waiting coroutine's cancellation. A lookup given up
// on finishes on its thread and its answer is dropped.
[[nodiscard]] boost::asio::awaitable<std::expected<ResolvedAddresses, LookupStop>> lookup_addresses(
    AddressLookup lookup, std::string host, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace cvn::upstream
