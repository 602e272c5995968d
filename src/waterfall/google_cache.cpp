// The explicit context cache: the rules of its URLs, names and timestamps, the three provider
// exchanges and the step. Nothing here writes a diagnostic line: cache URLs can hold a key.
#include "waterfall/google_cache.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "control_plane.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/preparation.hpp"
#include "respond.hpp"
#include "waterfall/request.hpp"

namespace cvn::waterfall {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using records::DeploymentWire;
using records::Failure;
using records::FailureClass;
using std::chrono::seconds;

namespace {

constexpr std::string_view kGeminiHost = "generativelanguage.googleapis.com";
constexpr std::string_view kVertexGlobalHost = "aiplatform.googleapis.com";
constexpr std::string_view kVertexUsHost = "aiplatform.us.rep.googleapis.com";
constexpr std::string_view kVertexEuHost = "aiplatform.eu.rep.googleapis.com";
constexpr std::string_view kStreamSuffix = ":streamGenerateContent";
constexpr std::string_view kCachedContents = "cachedContents/";
// Resource prefixes keep their trailing slash. A cache name is the prefix followed by one plain
// segment, and the collection URL is the prefix with that slash cut off.
constexpr std::size_t kMaximumAnswerBytes = 65536;

struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

// Copies the part out of curl's own allocation and frees it, so the caller holds an ordinary
// string. With flags 0 the part comes back without percent-decoding, and a port is reported when
// the URL spells one out, not filled in from the scheme.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// Any character with the Unicode White_Space property, in UTF-8.
bool holds_whitespace(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return true;
        // Looks ahead without running off the end: a position past the text reads as 0, which
        // matches none of the byte tests below, so a sequence cut short at the end is not taken
        // for whitespace. As a worked case, U+202F is E2 80 AF and is caught by the 0xAF test.
        const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
        if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return true;
        if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return true;
        if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 ||
                                          at(2) == 0xAF))
            return true;
        if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return true;
        if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return true;
    }
    return false;
}

// Returns -1 for a character that is not a hex digit; form_decode tests for this before it
// combines two digits.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one name or value of a form-encoded query. A percent sign without two hex digits after
// it stays as it is, so decoding cannot fail: "a%2Fb+c" becomes "a/b c", while "%4" and "%zz" come
// out unchanged.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Writes the one spelling that CacheUrl::text uses for a query name or value, appending to `out`.
// Differently escaped inputs meet here after decoding: both "~" and "%7e" are written as "%7E",
// and a space becomes "+".
void form_encode(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // The 0x80 bound keeps bytes of multi-byte characters out of this branch whatever the C
        // locale says about them, so they are percent-encoded.
        if (std::isalnum(c) != 0 && c < 0x80) {
            out.push_back(ch);
        } else if (c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // The bound is inclusive so that a query ending in "&" finishes through an empty piece, which
    // is skipped. "a=1&&b" gives ("a", "1") and ("b", ""), and just the first "=" splits a piece,
    // so "k=x=y" gives the value "x=y". Order and duplicates are kept for the callers to judge.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back(form_decode(piece), std::string());
            } else {
                pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
            }
        }
        start = end + 1;
    }
    return pairs;
}

// Returns at least one part, even for empty text, which is what lets callers use back() and index
// 0. Empty parts are kept: "a//b/" gives "a", "", "b", "". The parts are views into `s`, so the
// text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = s.find(sep, start);
        if (end == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

bool is_region_label(std::string_view label) noexcept {
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

enum class HostKind : std::uint8_t { gemini, vertex_global, vertex_us, vertex_eu, vertex_regional, other };

// Expects a lower-case host, as CacheUrl::parse leaves it. `region` is written just for
// vertex_regional and otherwise stays as the caller passed it.
// "us-central1-aiplatform.googleapis.com" gives the region "us-central1"; a dot or other foreign
// character in the label makes the host `other`.
HostKind classify_host(std::string_view host, std::string& region) {
    if (host == kGeminiHost) return HostKind::gemini;
    if (host == kVertexGlobalHost) return HostKind::vertex_global;
    if (host == kVertexUsHost) return HostKind::vertex_us;
    if (host == kVertexEuHost) return HostKind::vertex_eu;
    const std::string suffix = "-" + std::string(kVertexGlobalHost);
    if (host.size() > suffix.size() && host.ends_with(suffix)) {
        const std::string_view label = host.substr(0, host.size() - suffix.size());
        if (is_region_label(label)) {
            region = std::string(label);
            return HostKind::vertex_regional;
        }
    }
    return HostKind::other;
}

// Stricter than all_digits: a leading zero or more than 20 digits is refused.
// adopt_cache_resource_prefix uses this test for the control plane's project and the looser one to
// see whether the URL's project is numeric at all.
bool is_project_number(std::string_view s) noexcept {
    return !s.empty() && s.size() <= 20 && s.front() != '0' &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_digits(std::string_view s) noexcept {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the whole field as an unsigned number and gives none when anything is left over.
// from_chars takes no sign for an unsigned value, so the one optional "+" is removed by hand and a
// "-" fails.
std::optional<unsigned> fixed_number(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Counts years from March, so the leap day falls at the end of the counted year and month
    // lengths follow one formula. For 1970-01-01 the year becomes 1969, era 4, year of era 369,
    // day of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `month` must be 1 to 12 because it indexes the table; parse_utc_timestamp checks that first in
// the same condition. Century years are leap years when divisible by 400, so February has 29 days
// in 2000 and 28 in 2100.
unsigned days_in_month(unsigned year, unsigned month) noexcept {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string compact(const json::Value& value) { return json::serialize_json_value(value); }

// copy_cache_request_headers has already dropped the rung's own content type, so the one added
// here does not become a duplicate.
std::vector<server::Header> cache_request_headers(const DeploymentWire& rung) {
    std::vector<server::Header> headers = copy_cache_request_headers(rung.headers);
    headers.push_back({"content-type", "application/json"});
    return headers;
}

bool is_2xx(std::uint16_t status) noexcept { return status >= 200 && status <= 299; }

CacheInstant now() { return std::chrono::steady_clock::now(); }

// The time left to `deadline` less `reserve`, at most `cap`; zero when less is left.
std::chrono::nanoseconds budget_before(CacheInstant deadline, std::chrono::nanoseconds reserve,
                                       std::chrono::nanoseconds cap) {
    const auto left = deadline - now();
    // With a reserve of 3 s and a cap of 5 s, 10 s left gives 5 s, 6 s left gives 3 s, and 3 s or
    // less gives zero. Callers read zero as "do not send".
    if (left <= reserve) return std::chrono::nanoseconds::zero();
    return std::min(std::chrono::duration_cast<std::chrono::nanoseconds>(left - reserve), cap);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// URLs, names, times

std::optional<CacheUrl> CacheUrl::parse(std::string_view text) {
    // Whitespace and fragments are refused on the raw text, before curl gets a chance to interpret
    // them.
    if (holds_whitespace(text) || text.find('#') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    const std::string owned(text);
    // The flag lets curl accept schemes it cannot transfer, so a successful parse says nothing
    // about the scheme; resolve_gemini_cache_endpoint checks for https itself.
    if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    CacheUrl out;
    out.scheme = std::move(*scheme);
    for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.host = std::move(*host);
    for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto user = url_part(u.get(), CURLUPART_USER);
    // Credentials are noted as a flag and their text is dropped. text() cannot show them, so
    // callers that must refuse them have to test this flag.
    out.userinfo = (user && !user->empty()) || url_part(u.get(), CURLUPART_PASSWORD).has_value();
    if (auto port = url_part(u.get(), CURLUPART_PORT)) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (ec != std::errc() || end != port->data() + port->size() || value > 65535) return std::nullopt;
        const bool default_port = (out.scheme == "https" && value == 443) || (out.scheme == "http" && value == 80);
        if (!default_port) out.port = static_cast<std::uint16_t>(value);
    }
    out.path = url_part(u.get(), CURLUPART_PATH).value_or("/");
    if (auto query = url_part(u.get(), CURLUPART_QUERY)) out.query = decode_query(*query);
    return out;
}

// Rebuilds the URL in one normal form from the parsed fields, which is what makes two URLs
// comparable as strings. Scheme and host are already lower-case, a default port is gone, and the
// query is encoded afresh; a name without a value is written with a trailing "=". The path is
// written as curl returned it.
std::string CacheUrl::text() const {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    for (std::size_t i = 0; i < query.size(); ++i) {
        out.push_back(i == 0 ? '?' : '&');
        form_encode(query[i].first, out);
        out.push_back('=');
        form_encode(query[i].second, out);
    }
    return out;
}

// Admits names that can be put into a URL path without escaping. A slash, a percent sign or a
// query mark would change the path's structure, and "." or ".." would be read as a step within it,
// so these are refused along with empty and over-long segments.
bool is_plain_path_segment(std::string_view segment) noexcept {
    if (segment.empty() || segment.size() > 256 || segment == "." || segment == "..") return false;
    return std::all_of(segment.begin(), segment.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

// With the prefix "cachedContents/", the name "cachedContents/abc-1" passes, while
// "cachedContents/" fails on the empty rest and "cachedContents/a/b" fails on the slash.
bool is_cache_resource_name(std::string_view prefix, std::string_view name) noexcept {
    return name.starts_with(prefix) && is_plain_path_segment(name.substr(prefix.size()));
}

// Derives the cache collection's URL and resource prefix from the URL of a streaming generation
// call. It accepts exact shapes and gives none for everything else, which run_explicit_cache_step
// takes as "no explicit cache for this rung" and not as an error.
std::optional<CacheEndpoint> resolve_gemini_cache_endpoint(std::string_view deployment_url) {
    auto url = CacheUrl::parse(deployment_url);
    if (!url || url->userinfo || url->scheme != "https" || url->port) return std::nullopt;
    std::string region;
    const HostKind kind = classify_host(url->host, region);
    if (kind == HostKind::other || !url->path.starts_with('/')) return std::nullopt;
    const std::vector<std::string_view> segments = split(std::string_view(url->path).substr(1), '/');
    const std::string_view last = segments.back();
    // The strict size comparison means that some text must precede the suffix, so a path with no
    // model name is turned down here.
    if (last.size() <= kStreamSuffix.size() || !last.ends_with(kStreamSuffix)) return std::nullopt;
    if (!is_plain_path_segment(last.substr(0, last.size() - kStreamSuffix.size()))) return std::nullopt;

    CacheEndpoint endpoint;
    endpoint.version = std::string(segments[0]);
    if (kind == HostKind::gemini) {
        // The size test comes first because the tests after it index into the segments.
        // "/v1beta/models/m:streamGenerateContent" has the three segments required.
        if (segments.size() != 3 || (segments[0] != "v1" && segments[0] != "v1beta") || segments[1] != "models")
            return std::nullopt;
        endpoint.resource_prefix = std::string(kCachedContents);
    } else {
        // "/v1/projects/p/locations/us-central1/publishers/google/models/m:streamGenerateContent"
        // splits into the nine segments required. The project and location must be plain because
        // they are built into the resource prefix below.
        if (segments.size() != 9 || (segments[0] != "v1" && segments[0] != "v1beta1") || segments[1] != "projects" ||
            !is_plain_path_segment(segments[2]) || segments[3] != "locations" || !is_plain_path_segment(segments[4]) ||
            segments[5] != "publishers" || segments[6] != "google" || segments[7] != "models")
            return std::nullopt;
        const std::string_view location = segments[4];
        // The location in the path and the one implied by the host must agree. "us", "eu" and
        // "global" each need their own host; another location needs the regional host with the
        // same label, so "us-central1" in the path with a "europe-west1" host is refused.
        const bool host_fits = location == "us"       ? kind == HostKind::vertex_us
                               : location == "eu"     ? kind == HostKind::vertex_eu
                               : location == "global" ? kind == HostKind::vertex_global
                                                      : kind == HostKind::vertex_regional && region == location;
        if (!host_fits) return std::nullopt;
        endpoint.project = std::string(segments[2]);
        endpoint.location = std::string(location);
        endpoint.resource_prefix = "projects/" + endpoint.project + "/locations/" + endpoint.location + "/cachedContents/";
    }

    std::optional<std::string> key;
    bool alt = false;
    // One alt=sse and, on the Gemini host, one non-empty key are accepted. A repeated or unknown
    // parameter rejects the URL, since it could not be carried over to the cache URL with a known
    // meaning.
    for (const auto& [name, value] : url->query) {
        if (name == "alt" && value == "sse" && !alt) {
            alt = true;
        } else if (name == "key" && !value.empty() && !key && kind == HostKind::gemini) {
            key = value;
        } else {
            return std::nullopt;
        }
    }

    endpoint.url = *url;
    // The collection path is the prefix without its final slash, for example
    // "/v1/projects/p/locations/l/cachedContents". The query is then cleared because alt=sse
    // belongs to streaming; a key is put back alone.
    endpoint.url.path = kind == HostKind::gemini
                            ? "/" + endpoint.version + "/cachedContents"
                            : "/" + endpoint.version + "/" +
                                  endpoint.resource_prefix.substr(0, endpoint.resource_prefix.size() - 1);
    endpoint.url.query.clear();
    if (key) endpoint.url.query.emplace_back("key", std::move(*key));
    return endpoint;
}

// The shared failure for cache state that cannot be matched with what the control plane holds: a
// control-plane error or timeout, an unreadable reply, or a name, prefix or payload that does not
// fit. The message stays general and includes none of those values.
Failure build_cache_accounting_failure() {
    return build_failure(FailureClass::internal,
                         "explicit cache accounting could not be confirmed; contact the gateway operator");
}

// The deadline itself already counts as late. The caller passes the current time in, and the step
// repeats this check after waits so that expired work ends as a timeout.
std::optional<Failure> check_execution_deadline(CacheInstant deadline, CacheInstant at) {
    if (at < deadline) return std::nullopt;
    return build_failure(FailureClass::timeout, "gateway execution deadline exceeded");
}

// Replaces the prefix derived from the URL with the control plane's, once both are known to mean
// the same place. `endpoint.url` is left alone, so it can still hold a textual project while the
// prefix, and the names checked against it, use the project number.
std::expected<CacheEndpoint, Failure> adopt_cache_resource_prefix(CacheEndpoint endpoint, std::string_view prefix) {
    bool fits = false;
    if (endpoint.resource_prefix == kCachedContents) {
        fits = prefix == kCachedContents;
    } else {
        const std::vector<std::string_view> parts = split(prefix, '/');
        // "projects/123/locations/us/cachedContents/" splits into six parts, the last one empty
        // because of the final slash. A textual project in the URL cannot be compared with a
        // number and is let through; a numeric one must be equal.
        fits = parts.size() == 6 && parts[0] == "projects" && parts[2] == "locations" && parts[4] == "cachedContents" &&
               parts[5].empty() && parts[3] == endpoint.location && is_project_number(parts[1]) &&
               (!all_digits(endpoint.project) || parts[1] == endpoint.project);
    }
    if (!fits) return std::unexpected(build_cache_accounting_failure());
    endpoint.resource_prefix = std::string(prefix);
    return endpoint;
}

// Checks a create plan before anything is sent to the provider: the expiry window, the target URL
// and the payload's own expiry must agree with one another. A false result does not end the step;
// run_create still reports an outcome.
bool check_cache_create_plan(const CacheUrl& endpoint_url, std::string_view plan_url, const json::Value& payload,
                             double expires_at) {
    const double wall = now_unix_seconds();
    // The expiry must be more than 5 s and at most 300 s ahead. The comparisons are written in
    // negated form, so a value that does not compare is refused too.
    if (!std::isfinite(expires_at) || !(expires_at > wall + 5.0) || !(expires_at <= wall + 300.0)) return false;
    auto plan = CacheUrl::parse(plan_url);
    if (!plan || plan->userinfo || plan->query != endpoint_url.query) return false;
    // Both sides are in normal form here, so differences in escaping or a spelled-out default port
    // do not matter. User information is tested separately above because text() leaves it out.
    if (plan->text() != endpoint_url.text()) return false;
    const json::Object* object = payload.if_object();
    // A `ttl` would be a second statement of the lifetime beside `expireTime`, so a payload
    // holding one is refused.
    if (!object || object->contains("ttl")) return false;
    const json::Value* expire_time = object->find("expireTime");
    const std::string* text = expire_time ? expire_time->if_string() : nullptr;
    if (!text) return false;
    const auto parsed = parse_utc_timestamp(*text);
    // Exact equality of doubles is intended: the text in the payload must parse to the very value
    // the plan gives.
    return parsed && *parsed == expires_at;
}

std::optional<double> parse_utc_timestamp(std::string_view text) noexcept {
    // The shortest form is 19 characters plus "Z", which is 20. The longest is 19, a dot, nine
    // digits and "+00:00", which is 35.
    if (text.size() < 20 || text.size() > 35) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::nullopt;
    if (text.ends_with("Z")) {
        text.remove_suffix(1);
    } else if (text.ends_with("+00:00")) {
        text.remove_suffix(6);
    } else {
        return std::nullopt;
    }
    // The length is tested again because the suffix is now gone: 20 characters ending in "+00:00"
    // leave just 14, and the fixed positions below would lie beyond the end.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto year = fixed_number(text.substr(0, 4));
    const auto month = fixed_number(text.substr(5, 2));
    const auto day = fixed_number(text.substr(8, 2));
    const auto hour = fixed_number(text.substr(11, 2));
    const auto minute = fixed_number(text.substr(14, 2));
    const auto second = fixed_number(text.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // The month range is tested before days_in_month uses it as an index. A second of 60 is
    // refused, so leap seconds do not parse.
    if (*year < 1970 || *year > 9999 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    double fraction = 0.0;
    const std::string_view rest = text.substr(19);
    if (!rest.empty()) {
        // A dot must be followed by one to nine digits, which also keeps the digit sum below far
        // from overflowing 64 bits.
        if (rest.front() != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
        for (const char c : rest.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        // Digits over a power of ten, so a short decimal fraction (".5") comes out exact.
        std::uint64_t digits = 0;
        for (const char c : rest.substr(1)) digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
        fraction = static_cast<double>(digits) / std::pow(10.0, static_cast<double>(rest.size() - 1));
    }
    const std::int64_t days = days_from_civil(*year, *month, *day);
    // For "1970-01-02T00:00:01.25Z" this is 1 * 86400 + 1 = 86401, and the fraction makes the
    // result 86401.25.
    const double whole = static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second);
    return whole + fraction;
}

double now_unix_seconds() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives infinity, which makes expiry checks fail: no finite expiry
    // lies beyond it, so a plan is refused and a cache counts as expiring.
    if (since.count() < 0) return std::numeric_limits<double>::infinity();
    const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(since);
    return static_cast<double>(ticks.count()) / 1e7;
}

// Names are compared without regard to case. The rung's content length describes a different body,
// its content type is replaced by the JSON one, and its idempotency key is not passed on to these
// separate calls. The extra reserved slot is for the content type that cache_request_headers
// appends.
std::vector<server::Header> copy_cache_request_headers(const records::StringMap& headers) {
    std::vector<server::Header> out;
    out.reserve(headers.size() + 1);
    for (const auto& [name, value] : headers) {
        if (server::ascii_iequals(name, "content-type") || server::ascii_iequals(name, "content-length") ||
            server::ascii_iequals(name, "idempotency-key"))
            continue;
        out.push_back({name, value});
    }
    return out;
}

// Produces the rung that will use the cache. The payload must already name the same resource as
// `name`, and the name must lie under the adopted prefix; a mismatch is a failure, while a valid
// cache with 5 s or less to live is reported as CacheExpiring so that the caller can go on without
// it.
AttachedCache attach_cached_content(const DeploymentWire& rung, json::Value payload, std::string_view name,
                                    std::string_view prefix, double expires_at) {
    const json::Object* object = payload.if_object();
    const json::Value* member = object ? object->find("cachedContent") : nullptr;
    const std::string* named = member ? member->if_string() : nullptr;
    // `named` points into `payload`, so this comparison has to come before the payload is moved
    // into the copy below.
    if (!is_cache_resource_name(prefix, name) || !named || *named != name || !std::isfinite(expires_at)) {
        return build_cache_accounting_failure();
    }
    if (expires_at <= now_unix_seconds() + 5.0) return CacheExpiring{};
    // The caller's rung stays as it was. If the cache is dropped later, the step reports no change
    // and the original is still usable.
    DeploymentWire copy = rung;
    copy.upstream_payload = std::move(payload);
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Provider exchanges

namespace {

class UpstreamCacheTransport final : public CacheTransport {
public:
    explicit UpstreamCacheTransport(std::shared_ptr<upstream::UpstreamClient> client) : client_(std::move(client)) {}

    asio::awaitable<std::expected<CacheHttpAnswer, CacheSendError>> send(CacheHttpRequest request,
                                                                          CacheInstant deadline) override {
        // The two errors differ in what they say about the provider: refused_url means that no
        // request was built or sent, while no_answer leaves open whether one took effect.
        // renew_cached_content relies on this difference.
        if (!client_) co_return std::unexpected(CacheSendError::no_answer);
        auto built = upstream::build_provider_request(*client_, request.url);
        if (!built) co_return std::unexpected(CacheSendError::refused_url);
        built->method = std::move(request.method);
        built->headers = std::move(request.headers);
        built->body = std::move(request.body);
        auto head = co_await client_->exchange(std::move(*built), deadline);
        if (!head) co_return std::unexpected(CacheSendError::no_answer);
        CacheHttpAnswer answer;
        answer.status = head->status;
        // The body is read for a 2xx status alone. If it is too large, cut short or not JSON,
        // `json` stays empty but the status is still returned, so the caller can report it.
        if (is_2xx(head->status)) answer.json = co_await read_cache_response_json(*head, deadline);
        co_return answer;
    }

private:
    // At most 65,536 bytes, refused before reading when the declared size is larger.
    static asio::awaitable<std::optional<json::Value>> read_cache_response_json(upstream::UpstreamResponse& response,
                                                                               CacheInstant deadline) {
        if (auto length = response.headers.find("content-length")) {
            std::uint64_t declared = 0;
            auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
            // A length that does not parse is ignored, because the loop below enforces the limit
            // on the bytes that really arrive.
            if (ec == std::errc() && end == length->data() + length->size() && declared > kMaximumAnswerBytes)
                co_return std::nullopt;
        }
        std::string buffer;
        for (;;) {
            auto piece = co_await response.body.next(deadline);
            if (!piece) co_return std::nullopt;
            if (piece->empty()) break;
            // The size is tested before appending, so the buffer does not grow past the limit. An
            // empty piece marks the end of the body, and the same deadline covers each read.
            if (buffer.size() + piece->size() > kMaximumAnswerBytes) co_return std::nullopt;
            buffer += *piece;
        }
        auto parsed = json::parse_json_value(buffer);
        if (!parsed) co_return std::nullopt;
        co_return std::move(*parsed);
    }

    std::shared_ptr<upstream::UpstreamClient> client_;
};

const json::Object* answer_object(const CacheHttpAnswer& answer) {
    return answer.json ? answer.json->if_object() : nullptr;
}

std::optional<double> timestamp_member(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    const std::string* text = value ? value->if_string() : nullptr;
    if (!text) return std::nullopt;
    return parse_utc_timestamp(*text);
}

}  // namespace

std::shared_ptr<CacheTransport> upstream_cache_transport(std::shared_ptr<upstream::UpstreamClient> client) {
    return std::make_shared<UpstreamCacheTransport>(std::move(client));
}

asio::awaitable<std::optional<std::uint64_t>> count_cache_tokens(CacheTransport& transport, const DeploymentWire& rung,
                                                                 const json::Value& payload, CacheInstant deadline) {
    auto url = CacheUrl::parse(rung.url);
    if (!url || !url->path.ends_with(kStreamSuffix)) co_return std::nullopt;
    // "/v1beta/models/m:streamGenerateContent" becomes "/v1beta/models/m:countTokens", leaving the
    // host and model as they were.
    url->path.replace(url->path.size() - kStreamSuffix.size(), kStreamSuffix.size(), ":countTokens");
    url->query.clear();

    json::Object body;
    if (const json::Object* source = payload.if_object()) {
        // Copies just the members that make up the content to be counted. Others in the create
        // payload, such as `expireTime`, describe the cache and are left out.
        for (const std::string_view key : {"systemInstruction", "contents", "tools", "toolConfig"}) {
            if (const json::Value* value = source->find(key)) body.insert_new(std::string(key), *value);
        }
    }
    CacheHttpRequest request{"POST", url->text(), cache_request_headers(rung), compact(json::Value(std::move(body)))};
    auto answer = co_await transport.send(std::move(request), deadline);
    co_await stop_if_dropped();
    if (!answer || !is_2xx(answer->status)) co_return std::nullopt;
    const json::Object* object = answer_object(*answer);
    const json::Value* total = object ? object->find("totalTokens") : nullptr;
    // A count must be an unsigned integer. Zero is returned as a real count, and run_create
    // compares it with a minimum that is not zero.
    if (!total || !total->is_u64()) co_return std::nullopt;
    co_return total->as_u64();
}

// Sends the create request and fills the answer in stages: `http_status` once a response arrives,
// and `created` when every required member has passed. The caller can therefore tell no response
// from a response that could not be accepted.
asio::awaitable<CreateAnswer> create_cached_content(CacheTransport& transport, const CacheEndpoint& endpoint,
                                                    const DeploymentWire& rung, const json::Value& payload,
                                                    double expires_at, CacheInstant deadline) {
    CacheHttpRequest request{"POST", endpoint.url.text(), cache_request_headers(rung), compact(payload)};
    auto answer = co_await transport.send(std::move(request), deadline);
    co_await stop_if_dropped();
    CreateAnswer out;
    if (!answer) co_return out;
    out.http_status = answer->status;
    if (!is_2xx(answer->status)) co_return out;
    const json::Object* object = answer_object(*answer);
    if (!object) co_return out;
    const json::Value* name = object->find("name");
    const std::string* name_text = name ? name->if_string() : nullptr;
    if (!name_text || !is_cache_resource_name(endpoint.resource_prefix, *name_text)) co_return out;
    const auto expire = timestamp_member(*object, "expireTime");
    // The provider may shorten the lifetime but not extend it beyond the planned expiry.
    if (!expire || !(*expire > 0.0) || !(*expire <= expires_at)) co_return out;
    const json::Value* usage = object->find("usageMetadata");
    const json::Object* usage_object = usage ? usage->if_object() : nullptr;
    const json::Value* total = usage_object ? usage_object->find("totalTokenCount") : nullptr;
    if (!total || !total->is_u64() || total->as_u64() == 0) co_return out;

    CreatedCache created;
    created.name = *name_text;
    // timestamp_member has already shown that this member is a string, so reading it directly
    // holds. The provider's own text is kept and reported, not a reformatted time.
    created.expire_time = object->find("expireTime")->as_string();
    created.total_tokens = total->as_u64();
    const double wall = now_unix_seconds();
    if (const auto created_at = timestamp_member(*object, "createTime");
        created_at && *created_at > 0.0 && *created_at <= wall && *created_at <= *expire) {
        created.create_time = object->find("createTime")->as_string();
    }
    out.created = std::move(created);
    co_return out;
}

// Extends a cache's expiry and sorts the result into three outcomes: "renewed" when a new expiry
// is confirmed, "failed" when the change was not sent or was rejected with a 4xx, and "unknown"
// when it may have taken effect without confirmation.
asio::awaitable<RenewAnswer> renew_cached_content(CacheTransport& transport, const CacheEndpoint& endpoint,
                                                  const DeploymentWire& rung, std::string_view resource_name,
                                                  const records::RenewGrant& grant, double previous_expires_at,
                                                  CacheInstant request_deadline) {
    const double start = now_unix_seconds();
    const auto granted = parse_utc_timestamp(grant.expire_time);
    // The grant must state one expiry twice, as text and as a number, and both must agree exactly.
    // A renewal may reach 3600 s ahead, against 300 s for a create.
    const bool valid = is_cache_resource_name(endpoint.resource_prefix, resource_name) &&
                       std::isfinite(grant.expires_at) && grant.expires_at > start + 5.0 &&
                       grant.expires_at <= start + 3600.0 && granted && *granted == grant.expires_at;
    // Keeps 2 s of the request's time back and spends at most 2 s here: 10 s left gives 2 s, 3.5 s
    // left gives 1.5 s, and 2 s or less means that nothing is sent.
    const auto budget = budget_before(request_deadline, seconds(2), seconds(2));
    if (!valid || budget == std::chrono::nanoseconds::zero()) co_return RenewAnswer{"failed", std::nullopt};

    CacheUrl url = endpoint.url;
    url.path = "/" + endpoint.version + "/" + std::string(resource_name);
    // Added after the copied query, so a key from the endpoint stays in place. The mask limits the
    // update to the expiry.
    url.query.emplace_back("updateMask", "expireTime");
    json::Object body;
    body.insert_new("expireTime", json::Value(grant.expire_time));
    CacheHttpRequest request{"PATCH", url.text(), cache_request_headers(rung), compact(json::Value(std::move(body)))};
    auto answer = co_await transport.send(std::move(request), now() + budget);
    co_await stop_if_dropped();
    if (!answer) {
        co_return RenewAnswer{answer.error() == CacheSendError::refused_url ? "failed" : "unknown", std::nullopt};
    }
    if (answer->status >= 400 && answer->status <= 499) co_return RenewAnswer{"failed", std::nullopt};
    if (!is_2xx(answer->status)) co_return RenewAnswer{"unknown", std::nullopt};
    const json::Object* object = answer_object(*answer);
    const auto renewed = object ? timestamp_member(*object, "expireTime") : std::nullopt;
    // The new expiry must be later than both the old one and the start of this call, and no later
    // than the grant. With an old expiry of 1000, a start of 900 and a grant of 1300, 1200 counts
    // as renewed, while 1000 or 1400 is "unknown".
    if (!renewed || !(std::max(previous_expires_at, start) < *renewed) || !(*renewed <= grant.expires_at)) {
        co_return RenewAnswer{"unknown", std::nullopt};
    }
    co_return RenewAnswer{"renewed", object->find("expireTime")->as_string()};
}

// ---------------------------------------------------------------------------------------------
// The step

namespace {

constexpr std::string_view kPrepareMethod = control_plane_method("prepare_explicit_cache");
constexpr std::string_view kRenewMethod = control_plane_method("renew_explicit_cache");
constexpr std::string_view kFinishMethod = control_plane_method("finish_explicit_cache");

asio::awaitable<void> wait_until(CacheInstant deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

// The reply text, or the accounting failure for an error or a reply later than `deadline`.
asio::awaitable<std::expected<std::string, Failure>> call_cache_control_plane(ControlPlane& control_plane,
                                                                              std::string_view method,
                                                                              std::string argument,
                                                                              CacheInstant deadline) {
    if (now() >= deadline) co_return std::unexpected(build_cache_accounting_failure());
    // The operator waits for whichever side finishes first and cancels the other. Index 0 is the
    // call, and an error reply also lands there because it is a returned value, hence the second
    // test below.
    auto raced = co_await (control_plane.call(method, std::move(argument)) || wait_until(deadline));
    co_await stop_if_dropped();
    if (raced.index() != 0) co_return std::unexpected(build_cache_accounting_failure());
    ControlPlaneReply& reply = std::get<0>(raced);
    if (!reply) co_return std::unexpected(build_cache_accounting_failure());
    co_return std::move(*reply);
}

json::Object identity(const CacheStepInput& input) {
    json::Object object;
    object.insert_new("request_id", json::Value(input.request_id));
    object.insert_new("deployment_id", json::Value(input.rung->deployment_id));
    return object;
}

// Sent under min(request deadline, now + 2 s); its answer, error or timeout are all ignored.
asio::awaitable<void> report_renewal(ControlPlane& control_plane, const CacheStepInput& input,
                                     std::string_view operation_id, std::string_view outcome,
                                     const std::optional<std::string>& expire_time) {
    json::Object argument = identity(input);
    argument.insert_new("operation_id", json::Value(operation_id));
    argument.insert_new("outcome", json::Value(outcome));
    if (expire_time) argument.insert_new("expire_time", json::Value(*expire_time));
    const CacheInstant deadline = std::min(input.request_deadline, now() + seconds(2));
    (void)co_await call_cache_control_plane(control_plane, kRenewMethod, compact(json::Value(std::move(argument))),
                                            deadline);
}

// CacheExpiring has no counterpart in the step's result, so it becomes "no change" and the request
// goes on without the cache.
CacheStepResult from_attached(AttachedCache attached) {
    if (auto* copy = std::get_if<DeploymentWire>(&attached)) return std::move(*copy);
    if (auto* failure = std::get_if<Failure>(&attached)) return std::move(*failure);
    return CacheNoChange{};
}

// Uses a cache that already exists. The payload is attached before a renewal is tried, so a
// mismatch ends the step before the provider is contacted, and the attached copy is kept aside
// until the renewal has shown which expiry to trust.
asio::awaitable<CacheStepResult> run_ready(const CacheStepInput& input, ControlPlane& control_plane,
                                           CacheTransport& transport, CacheEndpoint endpoint,
                                           records::PreparationReady ready) {
    if (auto late = check_execution_deadline(input.request_deadline, now())) co_return std::move(*late);
    auto adopted = adopt_cache_resource_prefix(std::move(endpoint), ready.resource_prefix);
    if (!adopted) co_return std::move(adopted.error());
    AttachedCache attached = attach_cached_content(*input.rung, std::move(ready.payload), ready.resource_name,
                                                   adopted->resource_prefix, ready.expires_at);
    if (!ready.renew || std::holds_alternative<Failure>(attached)) co_return from_attached(std::move(attached));
    const records::RenewGrant& grant = *ready.renew;
    // A cache this close to its end is not renewed, but the grant's operation is still reported as
    // failed so that it does not stay without an outcome.
    if (std::holds_alternative<CacheExpiring>(attached)) {
        co_await report_renewal(control_plane, input, grant.operation_id, "failed", std::nullopt);
        co_return CacheNoChange{};
    }
    RenewAnswer renewed = co_await renew_cached_content(transport, *adopted, *input.rung, ready.resource_name, grant,
                                                        ready.expires_at, input.request_deadline);
    co_await report_renewal(control_plane, input, grant.operation_id, renewed.outcome, renewed.expire_time);
    // Without a confirmed renewal the old expiry stands. It is tested again because the two calls
    // above took time: a cache with 7 s left at first has 4 s after a 3 s wait and is dropped,
    // while one renewed for a further minute is kept.
    double effective = ready.expires_at;
    if (renewed.outcome == "renewed" && renewed.expire_time) {
        if (auto parsed = parse_utc_timestamp(*renewed.expire_time)) effective = *parsed;
    }
    if (effective > now_unix_seconds() + 5.0) co_return std::move(std::get<DeploymentWire>(attached));
    co_return CacheNoChange{};
}

// Creates a cache in up to three steps: an optional token count, the create call and the finish
// report. Once the prefix and operation id are accepted, the report is attempted even when the
// earlier steps were skipped or failed, because the control plane decides from it whether the
// cache may be used.
asio::awaitable<CacheStepResult> run_create(const CacheStepInput& input, ControlPlane& control_plane,
                                            CacheTransport& transport, CacheEndpoint endpoint,
                                            records::PreparationCreate create) {
    auto adopted = adopt_cache_resource_prefix(std::move(endpoint), create.resource_prefix);
    if (!adopted) co_return std::move(adopted.error());
    // The id is checked before the provider is contacted, since a created cache could not be
    // reported without one.
    if (create.operation_id.empty() || create.operation_id.size() > 256) co_return build_cache_accounting_failure();
    const DeploymentWire& rung = *input.rung;
    // Kept as a flag and not returned on, so an unusable plan still reaches the finish report.
    const bool valid = check_cache_create_plan(adopted->url, create.url, create.payload, create.expires_at);

    bool not_created = false;
    if (create.measure_tokens) {
        // With 6 s left the count gets 3 s, and with 20 s it gets the cap of 5 s; the 3 s held
        // back remain for the create call and the report.
        const auto budget = budget_before(input.request_deadline, seconds(3), seconds(5));
        if (!valid || budget == std::chrono::nanoseconds::zero() || create.minimum_tokens == 0) {
            not_created = true;
        } else {
            const auto counted = co_await count_cache_tokens(transport, rung, create.payload, now() + budget);
            // A failed count is treated like one that is too small. With a minimum of 1024, a
            // count of 1000 skips the create and 1024 allows it.
            not_created = !counted || *counted < create.minimum_tokens;
        }
    }

    CreateAnswer created;
    if (!not_created) {
        const double timeout = rung.timeout_seconds;
        const bool timeout_usable = std::isfinite(timeout) && timeout > 0.0;
        // The cap of 300 s also bounds the conversion to nanoseconds, which a very large timeout
        // would overflow. An unusable timeout gives zero, so the create is skipped below.
        const auto cap = timeout_usable ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::duration<double>(std::min(timeout, 300.0)))
                                        : std::chrono::nanoseconds::zero();
        const auto budget = budget_before(input.request_deadline, std::chrono::nanoseconds::zero(), cap);
        if (valid && timeout_usable && budget > std::chrono::nanoseconds::zero()) {
            created = co_await create_cached_content(transport, *adopted, rung, create.payload, create.expires_at,
                                                     now() + budget);
        }
    }

    json::Object argument = identity(input);
    argument.insert_new("operation_id", json::Value(create.operation_id));
    // "not_created" comes from the measuring step alone. A create that was skipped for an invalid
    // plan or for lack of time is reported as "unknown", as is one whose answer was missing or not
    // accepted.
    argument.insert_new("outcome", json::Value(not_created        ? std::string_view("not_created")
                                               : created.created ? std::string_view("ready")
                                                                 : std::string_view("unknown")));
    // Sent for rejected answers as well, so the report carries the provider's status even when
    // there is no cache to describe.
    if (created.http_status) argument.insert_new("http_status", json::Value(*created.http_status));
    if (created.created) {
        argument.insert_new("name", json::Value(created.created->name));
        argument.insert_new("expire_time", json::Value(created.created->expire_time));
        if (created.created->create_time) argument.insert_new("create_time", json::Value(*created.created->create_time));
        argument.insert_new("total_tokens", json::Value(created.created->total_tokens));
    }
    auto reply = co_await call_cache_control_plane(control_plane, kFinishMethod,
                                                   compact(json::Value(std::move(argument))), input.request_deadline);
    if (!reply) co_return std::move(reply.error());
    auto completion = records::read_completion(*reply);
    if (!completion) co_return build_cache_accounting_failure();
    if (auto late = check_execution_deadline(input.request_deadline, now())) co_return std::move(*late);
    auto* ready = std::get_if<records::CompletionReady>(&*completion);
    if (!ready) co_return CacheNoChange{};
    // The control plane says ready although no cache was confirmed here, so there is no
    // provider-given name to attach and the two sides disagree.
    if (!created.created) co_return build_cache_accounting_failure();
    // The name comes from the provider's answer and the payload from the finish reply, so the
    // check inside confirms that both speak of the same cache.
    CacheStepResult result = from_attached(attach_cached_content(rung, std::move(ready->payload), created.created->name,
                                                                 adopted->resource_prefix, ready->expires_at));
    if (auto* copy = std::get_if<DeploymentWire>(&result); copy && rung.automatic_cache) {
        copy->explicit_cache_tokens = created.created->total_tokens;
    }
    co_return result;
}

}  // namespace

// Chooses between using an existing cache, creating one and leaving the rung alone. Up to the
// prepare call a rung that does not qualify simply goes on unchanged; from that call on, a
// control-plane error or an unreadable reply fails the step.
asio::awaitable<CacheStepResult> run_explicit_cache_step(const CacheStepInput& input, ControlPlane& control_plane,
                                                         CacheTransport& transport) {
    const DeploymentWire& rung = *input.rung;
    // A rung with a ready-made `upstream_body` is skipped because the cache is attached through
    // `upstream_payload`, and the exact body would take precedence over it when the request is
    // built.
    if (!rung.explicit_cache || rung.dialect != "gemini_generate_content" || rung.upstream_body || input.bypass) {
        co_return CacheNoChange{};
    }
    auto endpoint = resolve_gemini_cache_endpoint(rung.url);
    if (!endpoint) co_return CacheNoChange{};
    if (auto late = check_execution_deadline(input.request_deadline, now())) co_return std::move(*late);

    auto reply = co_await call_cache_control_plane(control_plane, kPrepareMethod,
                                                   compact(json::Value(identity(input))), input.request_deadline);
    if (!reply) co_return std::move(reply.error());
    auto preparation = records::read_preparation(*reply);
    if (!preparation) co_return build_cache_accounting_failure();
    if (auto* ready = std::get_if<records::PreparationReady>(&*preparation)) {
        co_return co_await run_ready(input, control_plane, transport, std::move(*endpoint), std::move(*ready));
    }
    if (auto* create = std::get_if<records::PreparationCreate>(&*preparation)) {
        co_return co_await run_create(input, control_plane, transport, std::move(*endpoint), std::move(*create));
    }
    // Reached when the preparation asks for neither use nor creation. The call may have used up
    // the remaining time, so the deadline is checked before the rung is passed on unchanged.
    if (auto late = check_execution_deadline(input.request_deadline, now())) co_return std::move(*late);
    co_return CacheNoChange{};
}

}  // namespace cvn::waterfall
