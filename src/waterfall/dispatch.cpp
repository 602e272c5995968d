// Signing, deadlines and the provider request of one attempt. The signed body is sent byte for
// byte as signed; nothing here re-renders it.
#include "waterfall/dispatch.hpp"

#include <algorithm>
#include <cmath>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/reading.hpp"
#include "records/string_map.hpp"
#include "respond.hpp"

namespace cvn::waterfall {
namespace asio = boost::asio;

// Written straight from the views: the body is the provider's whole request, and a JSON value
// of it would be one more copy per attempt.
std::string build_sign_dispatch_request(std::string_view request_id, std::string_view url, std::string_view body,
                                        std::optional<std::string_view> escaped_body) {
    // The fixed text and the three pairs of quotes take 36 bytes, so 48 covers them; an 800-byte
    // body is given 900 to leave room for escapes.
    std::string out;
    // A guess, not a count: an exact size would scan the body once more, and the writer grows
    // the room if the body's escapes pass it.
    out.reserve(48 + request_id.size() + url.size() +
                (escaped_body ? escaped_body->size() : body.size() + body.size() / 8));
    out += R"({"request_id":)";
    json::write_json_string(request_id, out);
    out += R"(,"url":)";
    json::write_json_string(url, out);
    out += R"(,"body":)";
    // An escaped body must already be valid JSON string content without its outer quotes, because
    // it is copied between them unchecked. When it is given, the plain body is ignored, so both
    // must stand for the same bytes.
    if (escaped_body) {
        out += '"';
        out += *escaped_body;
        out += '"';
    } else {
        json::write_json_string(body, out);
    }
    out += '}';
    return out;
}

namespace {

// The usual reply read from its text: an object whose `headers` member is an object of
// strings, its other members scalars, no key repeated at either level. The map is the one the
// tree gives (the same insertions in the same order); anything else is left to the tree (none).
std::optional<records::StringMap> read_plain_signed_dispatch(std::string_view reply) {
    // Every early return here means "not the plain shape", not "bad reply"; the caller then parses
    // the whole text again, so giving up costs time but never changes the answer.
    json::TextReader r(reply);
    // Skipped scalars are checked as the parse checks them.
    r.set_checked_skips(true);
    if (r.peek_ws() != '{' || !r.enter()) return std::nullopt;
    r.eat();
    std::optional<records::StringMap> headers;
    // Room for four distinct top-level keys; a fifth sends the reply to the tree parser.
    std::string seen[4];
    std::size_t members = 0;
    bool first = true;
    for (;;) {
        auto key = r.next_member(first);
        if (!key) return std::nullopt;
        if (!*key) break;
        if (members == std::size(seen)) return std::nullopt;
        // The tree parser decides what a repeated key means, so this reader does not pick a
        // winner.
        for (std::size_t i = 0; i < members; ++i)
            if (seen[i] == **key) return std::nullopt;
        // The key is copied before the reader moves on, as the later checks still need it.
        seen[members++].assign(**key);
        const int c = r.peek_ws();
        // Other members are only skipped, and a nested object or array among them ends the quick
        // reading.
        if (seen[members - 1] != "headers") {
            if (c == '{' || c == '[' || !r.skip_value()) return std::nullopt;
            continue;
        }
        if (c != '{' || !r.enter()) return std::nullopt;
        r.eat();
        headers.emplace();
        bool first_header = true;
        std::string name;
        for (;;) {
            auto header = r.next_member(first_header);
            if (!header) return std::nullopt;
            if (!*header) break;
            name.assign(**header);
            // Only string values under new names are taken. The name is checked before the value
            // is read, so nothing already in the map is replaced.
            if (r.peek_ws() != '"' || headers->contains(name)) return std::nullopt;
            r.eat();
            std::string value;
            if (!r.parse_string_into(value)) return std::nullopt;
            headers->emplace(std::move(name), std::move(value));
        }
        if (!r.end_map()) return std::nullopt;
        r.leave();
    }
    if (!r.end_map()) return std::nullopt;
    r.leave();
    // Text left over after the closing brace must not pass, so the end of the input is checked
    // before the map is handed out.
    if (!r.finish()) return std::nullopt;
    // Still empty when the reply had no headers member, which also leads to the tree parser and
    // from there to none.
    return headers;
}

}  // namespace

// Tries the quick reader and falls back to the strict parser, so none comes back only when the
// second one fails too, or when headers is missing, is not an object or cannot be read as a string
// map.
std::optional<records::StringMap> read_signed_dispatch(std::string_view reply) {
    if (auto plain = read_plain_signed_dispatch(reply)) return plain;
    // 129 leaves room for containers 128 deep.
    auto parsed = json::parse_strict_json_value(reply, 129);
    if (!parsed) return std::nullopt;
    json::Value* headers = parsed->find("headers");
    if (!headers || !headers->is_object()) return std::nullopt;
    // The parsed reply is ours to take apart: its values are moved into the map.
    auto map = records::read_buffered_string_map(records::Input::owned(*headers));
    if (!map) return std::nullopt;
    return std::move(*map);
}

std::vector<server::Header> rung_header_list(const records::DeploymentWire& rung) {
    std::vector<server::Header> headers;
    headers.reserve(rung.headers.size());
    for (const auto& [name, value] : rung.headers) headers.push_back({name, value});
    return headers;
}

// A signed value replaces the first header with exactly the same name, in its place; names not
// found are appended. With a: 1, b: 2 and signed b: 3, c: 4 the list becomes a: 1, b: 3, c: 4.
void merge_signed_headers(std::vector<server::Header>& headers, records::StringMap signed_headers) {
    headers.reserve(headers.size() + signed_headers.size());
    for (auto& [name, value] : signed_headers) {
        auto same =
            std::find_if(headers.begin(), headers.end(), [&](const server::Header& h) { return h.name == name; });
        if (same != headers.end()) {
            same->value = std::move(value);
        } else {
            headers.push_back({name, std::move(value)});
        }
    }
}

// Asks the control plane to sign this rung's URL and body, then lays the returned headers over the
// given ones. A failed call and an unreadable reply end in the same provider_authentication
// failure. The request and the rung are held by reference across the suspension, so both must
// outlive the awaited call.
asio::awaitable<std::expected<std::vector<server::Header>, records::Failure>> sign_dispatch(
    const WaterfallRequest& request, const records::DeploymentWire& rung, std::vector<server::Header> headers) {
    const auto signing_failed = [] {
        return build_failure(records::FailureClass::provider_authentication, std::string(kSigningFailedMessage));
    };
    const std::optional<std::string>& escaped = rung.upstream_body_escaped.text;
    // A rung without an upstream body is signed with an empty one, unless escaped text is present,
    // which takes precedence.
    std::string text = build_sign_dispatch_request(
        request.request_id, rung.url, rung.upstream_body ? std::string_view(*rung.upstream_body) : std::string_view(),
        escaped ? std::optional<std::string_view>(*escaped) : std::nullopt);
    ControlPlaneReply reply = co_await request.control_plane_caller().call(kSignDispatchMethod, std::move(text));
    if (!reply) co_return std::unexpected(signing_failed());
    auto signed_headers = read_signed_dispatch(*reply);
    if (!signed_headers) co_return std::unexpected(signing_failed());
    merge_signed_headers(headers, std::move(*signed_headers));
    co_return headers;
}

namespace {

double seconds_of(nanoseconds d) noexcept { return static_cast<double>(d.count()) / 1e9; }

double token_seconds(const WaterfallRequest& request, const records::DeploymentWire& rung) noexcept {
    // The rung's own rate wins over the request's.
    const double rate =
        rung.time_to_first_byte_seconds_per_million_input_tokens.value_or(request.seconds_per_million_input_tokens);
    // Zero, negative and NaN estimates all count as no tokens, so they cannot shorten the
    // allowance.
    const double tokens = request.estimated_input_tokens > 0.0 ? request.estimated_input_tokens : 0.0;
    // 200,000 tokens at 30 seconds per million add 6 seconds.
    return tokens / 1'000'000.0 * rate;
}

double at_least_a_millisecond(double seconds) noexcept {
    // NaN compares false and falls to the floor too.
    return seconds >= 0.001 ? seconds : 0.001;
}

}  // namespace

// A base from the rung or else the request, plus the time for the input tokens: a base of 10
// seconds and 6 for tokens allow 16. The floor keeps a negative sum from giving a deadline in the
// past.
double first_byte_allowance_seconds(const WaterfallRequest& request, const records::DeploymentWire& rung) noexcept {
    const double base = rung.time_to_first_byte_base_seconds.value_or(seconds_of(request.time_to_first_byte));
    return at_least_a_millisecond(base + token_seconds(request, rung));
}

double first_token_allowance_seconds(const WaterfallRequest& request, const records::DeploymentWire& rung) noexcept {
    const double base = rung.time_to_first_token_base_seconds.value_or(seconds_of(request.time_to_first_token));
    return at_least_a_millisecond(base + token_seconds(request, rung));
}

nanoseconds allowance_duration(double seconds) noexcept { return records::clamped_seconds(seconds, 0.001); }

// Both deadlines count from the same instant, so the caller should pass the moment the attempt
// begins.
AttemptTiming compute_attempt_timing(const WaterfallRequest& request, const records::DeploymentWire& rung,
                                     Instant now) noexcept {
    AttemptTiming timing;
    timing.progress_window = records::attempt_timeout(rung);
    timing.first_byte_deadline = now + allowance_duration(first_byte_allowance_seconds(request, rung));
    timing.first_token_deadline = now + allowance_duration(first_token_allowance_seconds(request, rung));
    // The request's own first-byte deadline caps the first token as well. With allowances of 10
    // and 30 seconds and a cap 20 seconds away, the deadlines fall at 10 and 20.
    if (request.first_byte_deadline) {
        timing.first_byte_deadline = std::min(timing.first_byte_deadline, *request.first_byte_deadline);
        timing.first_token_deadline = std::min(timing.first_token_deadline, *request.first_byte_deadline);
    }
    return timing;
}

// The nearer deadline sets the wait, and one already past gives zero rather than a negative
// duration: 5 seconds left for the request but a first-byte deadline 2 seconds ago yields 0.
nanoseconds compute_header_wait(Instant request_deadline, Instant first_byte_deadline, Instant now) noexcept {
    const nanoseconds to_request = std::max(nanoseconds(request_deadline - now), nanoseconds(0));
    const nanoseconds to_first_byte = std::max(nanoseconds(first_byte_deadline - now), nanoseconds(0));
    return std::min(to_request, to_first_byte);
}

upstream::UpstreamRequest build_attempt_request(const WaterfallRequest& request, const records::DeploymentWire& rung,
                                                const std::optional<json::Value>& repaired_body,
                                                std::vector<server::Header> headers, events::ProviderDialect dialect,
                                                nanoseconds header_wait) {
    upstream::UpstreamRequest out;
    out.header_wait = header_wait;
    out.client = request.upstream_client;
    out.url = rung.url;
    out.headers = std::move(headers);
    out.idempotency_key = rung.idempotency_key;
    // A repaired body comes first, then the rung's upstream body, then its payload. The upstream
    // body goes out as raw bytes because those are the bytes sign_dispatch put in its request; the
    // other two are handed over as JSON values.
    if (!repaired_body && rung.upstream_body) {
        out.raw_body = *rung.upstream_body;
    } else if (repaired_body) {
        out.json_body = *repaired_body;
    } else {
        out.json_body = rung.upstream_payload.get();
    }
    out.dialect = dialect;
    out.streamed = request.streamed;
    return out;
}

}  // namespace cvn::waterfall
