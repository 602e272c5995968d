// Owns the decoding of relayed bytes for capture records and the caller-facing transport value.
#include "capture/response.hpp"

#include <algorithm>
#include <array>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::capture {

namespace {

constexpr std::uint64_t kWireRequestLimit = 3'670'016;

std::optional<json::Value> read_one_json(std::string_view bytes) {
    auto parsed = json::parse_json_value(bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

void redact_pairs(records::StringPairs& pairs) {
    for (auto& [name, value] : pairs) {
        if (is_credential_header(name)) value = std::string(kRedactedValue);
    }
}

// A wire request's own "headers" member: an object of names or a list of [name, value] pairs.
void redact_value_headers(json::Value& headers) {
    if (json::Object* o = headers.if_object()) {
        for (json::Member& m : *o) {
            // A null holds no value to hide and stays null.
            if (is_credential_header(m.key) && !m.value.is_null()) m.value = json::Value(kRedactedValue);
        }
    } else if (json::Array* a = headers.if_array()) {
        for (json::Value& pair : *a) {
            json::Array* p = pair.if_array();
            // Entries that are not a pair starting with a string are left as they are. ["Cookie",
            // "a=b"] becomes ["Cookie", "[redacted]"].
            if (p == nullptr || p->size() != 2 || !(*p)[0].is_string()) continue;
            if (is_credential_header((*p)[0].as_string())) (*p)[1] = json::Value(kRedactedValue);
        }
    }
}

// Builds the response, measures it, and while it is above prepared_limit drops the later half of
// the frames and tries again, marking the result truncated. Five frames become 2, then 1, then 0;
// if even the empty list does not fit, there is no response.
std::optional<records::Response> prepare_sse(RelayCapture& relay) {
    DecodedEvents decoded = decode_capture_sse_events(relay.raw);
    std::vector<json::Value> frames = std::move(decoded.events);
    bool truncated = relay.truncated;
    for (;;) {
        std::optional<std::string> source;
        if (!decoded.raw.empty()) {
            // The source text is built before the scrub, so it keeps the frames' characters as
            // decoded and the raw texts of out-of-range numbers.
            source = build_capture_events_json(frames, decoded.raw);
            for (json::Value& f : frames) scrub_nul_characters(f);
        } else {
            json::Value all{json::Array(std::move(frames))};
            source = scrub_nul_characters(all);
            frames = std::move(all.as_array());
        }
        records::SseResponse r{relay.status, std::move(frames), truncated, relay.client_disconnected,
                               std::move(source)};
        records::Response response = std::move(r);
        if (serialized_response_size(response) <= relay.prepared_limit) return response;
        auto& sse = std::get<records::SseResponse>(response);
        frames = std::move(sse.frames);
        // The frames in the response may have been scrubbed in place, so a source text, when there
        // is one, is read back to start the next round from the unscrubbed values. If it does not
        // parse as an array, the frames from the response are used.
        if (sse.source_json) {
            if (auto back = read_one_json(*sse.source_json); back && back->is_array())
                frames = std::move(back->as_array());
        }
        if (frames.empty()) return std::nullopt;
        frames.resize(frames.size() / 2);
        // Raw texts point at positions of the full list; the halved list keeps its own.
        std::erase_if(decoded.raw, [&](const auto& r) { return r.first >= frames.size(); });
        truncated = true;
    }
}

}  // namespace

// Gathers data lines until a blank line closes the event. The lines `data: {"a":` and `data: 1}`
// followed by a blank line are joined with LF and parsed as one object. Lines of other kinds are
// skipped, and data not yet closed by a blank line when the body ends gives no event.
DecodedEvents decode_capture_sse_events(std::string_view body) {
    DecodedEvents out;
    std::string data;
    bool pending = false;
    std::size_t start = 0;
    while (start < body.size()) {
        const std::size_t lf = body.find('\n', start);
        if (lf == std::string_view::npos) break;  // a final piece without LF is ignored
        std::string_view line = body.substr(start, lf - start);
        start = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            if (!pending) continue;
            auto parsed = read_one_json(data);
            if (parsed) {
                // The position is taken before the push, so it names the event about to be added.
                // It also keeps raw in ascending order, which build_capture_events_json needs.
                if (holds_out_of_range_number(*parsed)) out.raw.emplace_back(out.events.size(), data);
                out.events.push_back(std::move(*parsed));
            } else {
                // Text that is not JSON, such as [DONE], is kept as a string value in its place
                // among the events.
                out.events.emplace_back(json::lossy_utf8(data));
            }
            data.clear();
            pending = false;
            continue;
        }
        if (line.size() >= 5 && line.starts_with("data:")) {
            std::string_view rest = line.substr(5);
            // Only one space after the colon belongs to the framing; further spaces are data.
            if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            if (pending) data.push_back('\n');
            data.append(rest);
            pending = true;
        }
    }
    return out;
}

// The raw list must be sorted by position, because next only moves forward. Three events with a
// raw text at position 1 give [e0,text,e2]. The raw text keeps digits that the parsed event may
// not hold exactly.
std::string build_capture_events_json(const std::vector<json::Value>& events,
                                      const std::vector<std::pair<std::size_t, std::string>>& raw) {
    std::string out = "[";
    std::size_t next = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0) out.push_back(',');
        while (next < raw.size() && raw[next].first < i) ++next;
        if (next < raw.size() && raw[next].first == i) {
            std::string_view text = raw[next].second;
            // These four characters are the whitespace JSON allows around a value, so trimming
            // them does not change its meaning.
            while (!text.empty() &&
                   (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' || text.front() == '\r'))
                text.remove_prefix(1);
            while (!text.empty() &&
                   (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
                text.remove_suffix(1);
            out.append(text);
        } else {
            json::serialize_json_value(events[i], out);
        }
    }
    out.push_back(']');
    return out;
}

// Folds ASCII capitals in the given name only, so the entries of kNames must be lower case to
// match at all. Names are compared whole: "X-Api-Key" matches, "x-api-key-id" does not.
bool is_credential_header(std::string_view name) noexcept {
    static constexpr std::array<std::string_view, 9> kNames = {
        "authorization", "proxy-authorization", "cookie",     "set-cookie", "x-api-key",
        "api-key",       "x-goog-api-key",      "x-amz-security-token", "xi-api-key"};
    return std::ranges::any_of(kNames, [&](std::string_view n) {
        return n.size() == name.size() && std::ranges::equal(n, name, [](char a, char b) {
                   return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
               });
    });
}

namespace {

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query parameter's name as a server reads it: "%6B%65%79" is "key" too.
bool names_key(std::string_view name) {
    std::string decoded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // A percent sign counts as an escape only with two hex digits after it inside the name;
        // otherwise it is taken literally. "%6B" gives 6 * 16 + 11 = 107, the letter k.
        const int hi = name[i] == '%' && i + 2 < name.size() ? hex_digit(name[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_digit(name[i + 2]) : -1;
        if (lo >= 0) {
            decoded.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            decoded.push_back(name[i]);
        }
        // Leaves at the fourth decoded character, so a long name is never decoded in full.
        if (decoded.size() > 3) return false;
    }
    return decoded == "key";
}

}  // namespace

// Works on the part between the first '?' and the next '#'. "/v1?a=1&%6Bey=abc#f" becomes
// "/v1?a=1&%6Bey=[redacted]#f": the name keeps its spelling. A parameter without '=' has no value
// to replace and is copied.
std::string redact_url_key(std::string_view url) {
    const std::size_t query = url.find('?');
    if (query == std::string_view::npos) return std::string(url);
    // Without a '#' the search gives npos, which min turns into the URL's length, so the final
    // substr yields an empty tail instead of throwing.
    const std::size_t fragment = std::min(url.find('#', query), url.size());
    std::string out(url.substr(0, query + 1));
    std::string_view rest = url.substr(query + 1, fragment - query - 1);
    for (bool first = true;; first = false) {
        const std::size_t amp = rest.find('&');
        const std::string_view param = rest.substr(0, amp);
        if (!first) out.push_back('&');
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && names_key(param.substr(0, eq))) {
            out.append(param.substr(0, eq + 1)).append(kRedactedValue);
        } else {
            out.append(param);
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    out.append(url.substr(fragment));
    return out;
}

json::Value build_relay_transport(RelayOutcome outcome) {
    RelayMetadata& m = outcome.metadata;
    redact_pairs(m.headers);
    json::Value wire = m.wire_request ? std::move(*m.wire_request) : json::Value();
    if (json::Object* w = wire.if_object()) {
        if (json::Value* h = w->find("headers")) redact_value_headers(*h);
        if (json::Value* url = w->find("url"); url != nullptr && url->is_string()) {
            *url = json::Value(redact_url_key(url->as_string()));
        }
        std::string_view kind;
        json::Value body;
        if (outcome.body.empty()) {
            kind = "empty";
        } else if (auto parsed = read_one_json(outcome.body)) {
            kind = "json";
            // The parsed value may not hold such a number exactly, so the body's text is kept
            // beside it.
            if (holds_out_of_range_number(*parsed)) w->insert("body_source_json", outcome.body);
            body = std::move(*parsed);
        } else {
            kind = "text";
            body = json::Value(json::lossy_utf8(outcome.body));
        }
        // The marker is taken out of the record and, when it was present, overrides the kind found
        // above.
        if (w->remove("body_dropped_for_memory")) kind = "dropped";
        w->insert("body_kind", std::string(kind));
        w->insert("body", std::move(body));
        // Measured with the body in place. Above the limit the body becomes null and its source
        // text goes, while the URL, headers and other members stay, with truncated set.
        if (serialized_json_size(wire) > kWireRequestLimit) {
            w->insert("body", json::Value());
            w->remove("body_source_json");
            w->insert("body_kind", "dropped");
            w->insert("truncated", true);
        }
    }
    json::Array headers;
    headers.reserve(m.headers.size());
    for (auto& [name, value] : m.headers) {
        json::Array pair;
        pair.emplace_back(std::move(name));
        pair.emplace_back(std::move(value));
        headers.emplace_back(std::move(pair));
    }
    json::Object t;
    t.insert_new("wire_request", std::move(wire));
    t.insert_new("headers", json::Value(std::move(headers)));
    t.insert_new("timing", std::move(m.timing));
    t.insert_new("relay_completed", m.relay_completed);
    t.insert_new("client_disconnected", m.client_disconnected);
    json::Value transport{std::move(t)};
    // Runs last so that one pass covers the wire request, the headers and the timing together.
    scrub_nul_characters(transport);
    return transport;
}

// A spilled body is handed on without being parsed or measured here. An event stream can be
// shortened to fit by prepare_sse. Any other body is kept whole or not at all: it must be one JSON
// value and fit prepared_limit.
std::optional<records::Response> prepare_capture_response(RelayCapture relay) {
    relay.outcome.reset();
    if (relay.spilled) {
        return records::SpilledResponse{std::move(relay.spilled), relay.status, relay.event_stream, relay.truncated,
                                        relay.client_disconnected};
    }
    if (relay.event_stream) return prepare_sse(relay);
    // Part of a single JSON body is of no use as a record, unlike a stream, whose finished frames
    // can still be kept.
    if (relay.truncated || relay.client_disconnected) return std::nullopt;
    auto body = read_one_json(relay.raw);
    if (!body) return std::nullopt;
    std::optional<std::string> source;
    if (holds_out_of_range_number(*body)) {
        scrub_nul_characters(*body);
        source = relay.raw;
    } else {
        source = scrub_nul_characters(*body);
    }
    records::Response response = records::JsonResponse{relay.status, std::move(*body), std::move(source)};
    if (serialized_response_size(response) > relay.prepared_limit) return std::nullopt;
    return response;
}

}  // namespace cvn::capture
