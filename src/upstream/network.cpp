// The address and endpoint checks for public upstreams. Owns no state.
#include "upstream/network.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "async/one_shot.hpp"
#include "respond.hpp"

namespace cvn::upstream {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Splits provider URLs into parts, decides whether an address is public, and looks up host names
// without blocking the waiting coroutine. A URL goes through parse_absolute_url and then
// check_public_https_endpoint, which can judge only a literal address; a host name passes there
// and is judged once resolve_public_addresses gives its answer to check_resolved_addresses. Both
// paths end in is_public_provider_ip. lookup_addresses runs a blocking lookup on a detached thread
// and waits on a one-shot channel, with one atomic count shared by all calls to cap the threads.
struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
// curl_url_get allocates the string it returns, so this frees it on every way out of url_part;
// curl_free accepts the null left by a failed call.
struct CurlString {
    char* p = nullptr;
    ~CurlString() { curl_free(p); }
};

// libcurl reports a missing part as an error code, so an absent part and a failed read both come
// back as none. The text is copied before CurlString frees it.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    CurlString s;
    if (curl_url_get(u, part, &s.p, flags) != CURLUE_OK || s.p == nullptr) return std::nullopt;
    return std::string(s.p);
}

bool is_public_v4(const boost::asio::ip::address_v4::bytes_type& o) noexcept {
    const unsigned a = o[0], b = o[1], c = o[2];
    if (a == 0 || a == 10 || a == 127) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
    if (a == 192 && b == 88 && c == 99) return false;
    if (a == 192 && b == 168) return false;
    if (a == 198 && (b == 18 || b == 19)) return false;
    if (a == 198 && b == 51 && c == 100) return false;
    if (a == 203 && b == 0 && c == 113) return false;
    return a < 224;
}

bool is_public_v6(const boost::asio::ip::address_v6::bytes_type& o) noexcept {
    if ((o[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
    const unsigned w0 = (unsigned{o[0]} << 8) | o[1];
    const unsigned w1 = (unsigned{o[2]} << 8) | o[3];
    // A /23 is all of w0 plus the top seven bits of w1, so 2001:1ff:: is refused and 2001:200:: is
    // not.
    if (w0 == 0x2001 && w1 < 0x0200) return false;   // 2001::/23
    if (w0 == 0x2001 && w1 == 0x0db8) return false;  // 2001:db8::/32
    if (w0 == 0x2002) return false;                  // 2002::/16
    if (w0 == 0x3fff && w1 < 0x1000) return false;   // 3fff::/20
    return true;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    // libcurl needs a terminated string, which a string_view does not promise.
    const std::string owned(text);
    // The flag lets schemes unknown to libcurl parse too; refusing anything but https is left to
    // check_public_https_endpoint.
    if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    ParsedUrl out;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    out.scheme = std::move(*scheme);
    for (char& c : out.scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.host = std::move(*host);
    out.user = url_part(u.get(), CURLUPART_USER);
    out.password = url_part(u.get(), CURLUPART_PASSWORD);
    // No default-port flag is passed, so a URL without a port leaves out.port unset.
    if (auto port = url_part(u.get(), CURLUPART_PORT)) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        // from_chars stops at the first non-digit, hence the end test. The range test must come
        // before the cast: 65536 would wrap to 0.
        if (ec != std::errc() || end != port->data() + port->size() || value > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(value);
        out.port_zero = value == 0;
    }
    // A '#' always starts the fragment, so the text tells even an empty one apart.
    out.has_fragment = text.find('#') != std::string_view::npos;
    return out;
}

bool is_public_provider_ip(const boost::asio::ip::address& address) noexcept {
    if (address.is_v4()) return is_public_v4(address.to_v4().to_bytes());
    return is_public_v6(address.to_v6().to_bytes());
}

records::Failure build_endpoint_not_allowed_failure() {
    records::Failure f = build_failure(records::FailureClass::transport,
                                       "provider endpoint is not allowed; configure a public HTTPS endpoint");
    f.failover_eligible = true;
    return f;
}

std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view host) {
    // make_address takes the bare form, so "[::1]" becomes "::1" first.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    return address;
}

std::optional<records::Failure> check_public_https_endpoint(const ParsedUrl& url) {
    // An empty user name counts as none, but a password that is present is refused even when
    // empty.
    const bool has_user = url.user && !url.user->empty();
    const bool ok =
        url.scheme == "https" && !has_user && !url.password && !url.has_fragment && !url.port_zero && !url.host.empty();
    if (!ok) return build_endpoint_not_allowed_failure();
    if (auto ip = parse_ip_literal(url.host); ip && !is_public_provider_ip(*ip)) {
        return build_endpoint_not_allowed_failure();
    }
    return std::nullopt;
}

std::expected<std::vector<boost::asio::ip::address>, std::string> check_resolved_addresses(
    std::vector<boost::asio::ip::address> addresses) {
    if (addresses.empty()) return std::unexpected(std::string(kNonPublicDnsMessage));
    for (const auto& a : addresses) {
        if (!is_public_provider_ip(a)) return std::unexpected(std::string(kNonPublicDnsMessage));
    }
    return addresses;
}

ResolvedAddresses resolve_public_addresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        std::string message = rc == EAI_SYSTEM ? std::string("system error") : std::string(gai_strerror(rc));
        return std::unexpected(std::move(message));
    }
    std::vector<boost::asio::ip::address> addresses;
    for (addrinfo* p = result; p != nullptr; p = p->ai_next) {
        // Entries of other families are skipped; if nothing is left, the empty list is refused by
        // the check below.
        if (p->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            boost::asio::ip::address_v4::bytes_type b;
            // Both sides hold the address in network byte order, so no swap is needed.
            std::memcpy(b.data(), &sa->sin_addr, 4);
            addresses.emplace_back(boost::asio::ip::address_v4(b));
        } else if (p->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
            boost::asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, 16);
            addresses.emplace_back(boost::asio::ip::address_v6(b, sa->sin6_scope_id));
        }
    }
    freeaddrinfo(result);
    return check_resolved_addresses(std::move(addresses));
}

namespace {

// Raised by lookup_addresses before its limit check and lowered by a LookupSlot.
std::atomic<int> lookups_running{0};

// Gives the slot back when the lookup's thread ends, or when it never started.
struct LookupSlot {
    ~LookupSlot() { lookups_running.fetch_sub(1, std::memory_order_acq_rel); }
};

}  // namespace

// The outer error means only that the wait ended early. A busy refusal, a thread that did not
// start and a resolver error all travel in the inner ResolvedAddresses.
asio::awaitable<std::expected<ResolvedAddresses, LookupStop>> lookup_addresses(
    AddressLookup lookup, std::string host, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // fetch_add returns the count before this call: 63 admits the 64th lookup, 64 refuses. Adding
    // first makes test and claim one step, so two callers cannot both take the last slot.
    if (lookups_running.fetch_add(1, std::memory_order_acq_rel) >= kMaxLookupThreads) {
        LookupSlot give_back;
        co_return ResolvedAddresses(std::unexpected(std::string(kLookupsBusyMessage)));
    }
    auto [sender, receiver] = async::OneShot<ResolvedAddresses>::make();
    {
        // Held by pointer so that moving it into the thread leaves one owner and the count drops
        // once. If the thread cannot start, destroying the closure returns the slot.
        auto slot = std::make_unique<LookupSlot>();
        try {
            std::thread([lookup = std::move(lookup), host = std::move(host), sender = std::move(sender),
                         slot = std::move(slot)]() mutable {
                // Set beforehand so that a lookup that throws still sends an answer.
                ResolvedAddresses answer = std::unexpected(std::string("name lookup failed"));
                try {
                    answer = lookup(host);
                } catch (const std::exception&) {
                }
                // Released before sending, so a waiter that wakes and starts another lookup finds
                // this slot free.
                slot.reset();
                (void)sender.send(std::move(answer));
            }).detach();
        } catch (const std::system_error&) {
            co_return ResolvedAddresses(std::unexpected(std::string("name lookup could not start")));
        }
    }

    std::expected<ResolvedAddresses, async::WaitError> received = std::unexpected(async::WaitError::closed);
    if (!deadline) {
        received = co_await receiver.receive();
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        // The first to finish cancels the other. When the timer wins, the thread keeps its slot
        // until the lookup returns.
        auto raced = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
        if (raced.index() == 1) co_return std::unexpected(LookupStop::timed_out);
        received = std::move(std::get<0>(raced));
    }
    if (received) co_return std::move(*received);
    if (received.error() == async::WaitError::cancelled) co_return std::unexpected(LookupStop::cancelled);
    co_return ResolvedAddresses(std::unexpected(std::string("name lookup failed")));
}

}  // namespace cvn::upstream
