// Owns the capture size measures, the cuts of the intake bounds and the capture request reader.
#include "capture/bounds.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/capture_config.hpp"
#include "records/reading.hpp"

namespace cvn::capture {

namespace {

// Measures captured JSON, replaces NULs in it, joins streamed fragments and turns a begin text
// into a CaptureRequest cut to its limit. read_capture_request comes first and keeps the context's
// source text when its numbers need it. bound_capture_request then cuts in stages, measuring again
// with serialized_request_size after each one and stopping once the limit is met. The functions
// hold no state of their own; what may be shared is the context pointer, so the context is copied
// before a cut when somebody else holds it too.
constexpr std::uint64_t kEnvelopeCap = 4'110'000;
// Taken off the limit before the context is cut, because the context is not the whole request: the
// ids, the protocol and the member added after the cut still need room.
constexpr std::uint64_t kContextSlack = 4096;
// Covers the keys cut_messages writes after the list was measured. With 20-digit counts the four
// members take at most 154 bytes, commas included.
constexpr std::uint64_t kMessageSlack = 256;
// Both the length above which a string may be cut and the floor for what is kept of it, before the
// step back to a character boundary.
constexpr std::size_t kShortString = 4096;
constexpr double kTwo64 = 18446744073709551616.0;
// The comparison includes the bound itself because a double cannot hold the first integer past it:
// -9223372036854775809 rounds to exactly -2^63.
constexpr double kMinusTwo63 = -9223372036854775808.0;

// The result points into the tree, so the value must not gain or lose elements while the pointers
// are in use. Keys are not collected, and a string of exactly 4096 bytes is left alone.
void collect_long_strings(json::Value& v, std::vector<std::string*>& out) {
    switch (v.kind()) {
        case json::Kind::string:
            if (v.as_string().size() > kShortString) out.push_back(&v.as_string());
            break;
        case json::Kind::array:
            for (json::Value& e : v.as_array()) collect_long_strings(e, out);
            break;
        case json::Kind::object:
            for (json::Member& m : v.as_object()) collect_long_strings(m.value, out);
            break;
        default: break;
    }
}

// Every NUL becomes U+FFFD; a member name that then collides takes the first free "~n" suffix,
// so no member is lost.
void scrub_in_place(json::Value& v) {
    switch (v.kind()) {
        case json::Kind::string:
            if (v.as_string().find('\0') != std::string::npos) v.as_string() = replace_nul(v.as_string());
            break;
        case json::Kind::array:
            for (json::Value& e : v.as_array()) scrub_in_place(e);
            break;
        case json::Kind::object: {
            json::Object& o = v.as_object();
            // Names are collected first and renamed in a second loop, since removing and inserting
            // members during the walk would disturb it.
            std::vector<std::string> named;
            for (json::Member& m : o) {
                scrub_in_place(m.value);
                if (m.key.find('\0') != std::string::npos) named.push_back(m.key);
            }
            for (const std::string& key : named) {
                json::Value value = std::move(*o.find(key));
                o.remove(key);
                const std::string base = replace_nul(key);
                std::string name = base;
                for (std::uint64_t n = 1; o.contains(name); ++n) name = base + "~" + std::to_string(n);
                o.insert_new(std::move(name), std::move(value));
            }
            break;
        }
        default: break;
    }
}

// Equal values, object members compared by name whatever their order.
bool same_value(const json::Value& a, const json::Value& b) {
    if (a.is_object() && b.is_object()) {
        const json::Object& x = a.as_object();
        const json::Object& y = b.as_object();
        // Equal sizes plus a match for each member of one side suffice because names do not repeat
        // within an object: {"a":1,"b":2} equals {"b":2,"a":1}.
        if (x.size() != y.size()) return false;
        return std::ranges::all_of(x, [&](const json::Member& m) {
            const json::Value* other = y.find(m.key);
            return other != nullptr && same_value(m.value, *other);
        });
    }
    if (a.is_array() && b.is_array()) {
        return std::ranges::equal(a.as_array(), b.as_array(), same_value);
    }
    return a == b;
}

// Gives a context this request alone holds. A use count above one means another holder would see
// the change, so the value is copied before the first write.
json::Value& private_context(CaptureRequest& request) {
    if (!request.context) request.context = std::make_shared<json::Value>();
    if (request.context.use_count() > 1) request.context = std::make_shared<json::Value>(*request.context);
    return *request.context;
}

// The result stays an array holding one system message, so readers of the list still find a list.
// A dropped list reads, for example, "[12 messages (5000000 bytes) not captured: over capture
// limit]".
json::Value message_placeholder(std::uint64_t count, std::uint64_t bytes, bool first_pass) {
    std::string text = "[";
    text += std::to_string(count);
    text += " messages (";
    text += std::to_string(bytes);
    text += " bytes) not captured: ";
    text += first_pass ? "over the 4 MiB cap even with every string truncated]" : "over capture limit]";
    json::Object o;
    o.insert_new("role", "system");
    o.insert_new("truncated", true);
    o.insert_new("content", std::move(text));
    json::Array a;
    a.push_back(json::Value(std::move(o)));
    return json::Value(std::move(a));
}

// Cuts a message list to the target: strings first, then the placeholder. Writes the four
// message keys into limits (kept in place when present).
void cut_messages(json::Value& messages, std::uint64_t target, bool first_pass, json::Object& limits) {
    // Measured before anything is cut: truncation counts down from this size, and messages_bytes
    // reports it.
    const std::uint64_t before = serialized_json_size(messages);
    const Truncation cut = truncate_capture_strings(messages, target, before);
    std::uint64_t dropped = 0;
    if (cut.size > target) {
        // The count must be read before the next line overwrites the list. Anything but an array
        // counts as zero messages.
        dropped = messages.is_array() ? messages.as_array().size() : 0;
        messages = message_placeholder(dropped, before, first_pass);
    }
    limits.insert("messages_truncated", true);
    limits.insert("messages_bytes", before);
    limits.insert("messages_truncated_strings", cut.shortened);
    limits.insert("messages_dropped", dropped);
}

records::Result<std::shared_ptr<json::Value>> read_shared_value(records::Input in) {
    auto v = records::read_json_value(in);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::make_shared<json::Value>(std::move(*v));
}

constexpr auto kRequestRecord =
    records::record<CaptureRequest>("struct Request", records::field<&CaptureRequest::request_id>("request_id"),
                                    records::field<&CaptureRequest::scope, &records::read_identity_scope>("scope"),
                                    records::field<&CaptureRequest::protocol, &records::read_protocol>("protocol"),
                                    records::field<&CaptureRequest::model_id>("model_id", records::Presence::optional),
                                    records::field<&CaptureRequest::context, &read_shared_value>("context"))
        .refuse_unknown_keys();

// The source slice of the top-level "context" member of an object text.
std::optional<std::string_view> context_source(std::string_view text) {
    json::TextReader r(text);
    if (r.peek_ws() != '{') return std::nullopt;
    r.eat();
    bool first = true;
    std::optional<std::string_view> found;
    for (;;) {
        auto key = r.next_member(first);
        if (!key) return std::nullopt;
        if (!*key) break;
        const bool is_context = **key == "context";
        r.peek_ws();
        // The blanks are already skipped, so the slice starts at the first character of the value.
        const std::size_t start = r.offset();
        if (!r.skip_value()) return std::nullopt;
        if (is_context) found = text.substr(start, r.offset() - start);
    }
    // The slice is given out only once the whole text has been walked to its end; malformed text
    // after the context still yields nothing.
    if (!r.end_map() || !r.finish()) return std::nullopt;
    return found;
}

bool is_white_space(std::uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

// The measured size includes both quotes; callers that need the full literal add the 2 back.
std::uint64_t escaped_length(std::string_view text) noexcept { return json::json_string_size(text) - 2; }

std::uint64_t serialized_json_size(const json::Value& value) noexcept { return json::serialized_size(value); }

std::uint64_t json_value_heap_size(const json::Value& value) noexcept {
    switch (value.kind()) {
        case json::Kind::string: return value.as_string().capacity();
        case json::Kind::array: {
            std::uint64_t n = 0;
            for (const json::Value& e : value.as_array())
                n = sat_add(n, sat_add(sizeof(json::Value), json_value_heap_size(e)));
            return n;
        }
        case json::Kind::object: {
            std::uint64_t n = 0;
            for (const json::Member& m : value.as_object()) {
                n = sat_add(n, sizeof(json::Member) + m.key.capacity());
                n = sat_add(n, json_value_heap_size(m.value));
            }
            return n;
        }
        // Numbers, booleans and null live in their own slot, which the parent array or object has
        // counted. The slot of the outermost value is not counted.
        default: return 0;
    }
}

bool holds_out_of_range_number(const json::Value& value) noexcept {
    switch (value.kind()) {
        case json::Kind::f64: {
            const double d = value.as_f64();
            return d >= kTwo64 || d <= kMinusTwo63;
        }
        case json::Kind::array:
            return std::ranges::any_of(value.as_array(),
                                       [](const json::Value& e) { return holds_out_of_range_number(e); });
        case json::Kind::object:
            return std::ranges::any_of(value.as_object(),
                                       [](const json::Member& m) { return holds_out_of_range_number(m.value); });
        default: return false;
    }
}

Truncation truncate_capture_strings(json::Value& value, std::uint64_t target, std::uint64_t size) {
    // The size given must be the exact serialized size of the value, because the loop below
    // subtracts from it instead of measuring again.
    if (target >= size) return {0, size};
    std::vector<std::string*> strings;
    collect_long_strings(value, strings);
    // Cutting the longest first touches few strings, and the stable sort keeps document order
    // among equal lengths, so the same input gives the same cut.
    std::ranges::stable_sort(strings, [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    Truncation out{0, size};
    for (std::string* s : strings) {
        if (out.size <= target) break;
        const std::uint64_t len = s->size();
        // The 64 pays for the appended note, which is 32 bytes plus the digits. With size 10000,
        // target 8000 and a plain string of 9000, over is 2064, 6936 bytes stay and the note takes
        // 36, which leaves a size of 7972.
        const std::uint64_t over = sat_add(out.size - target, 64);
        // At least 4096 bytes are aimed for; the loop then steps back over UTF-8 continuation
        // bytes so that no character is split.
        std::size_t keep = static_cast<std::size_t>(std::max<std::uint64_t>(sat_sub(len, over), kShortString));
        while (keep > 0 && (static_cast<unsigned char>((*s)[keep]) & 0xC0) == 0x80) --keep;
        // The cut counts raw bytes but the size counts escaped ones, so the string is measured
        // escaped before and after.
        const std::uint64_t before = escaped_length(*s);
        const std::uint64_t removed = len - keep;
        s->resize(keep);
        s->append(" [truncated for capture: " + std::to_string(removed) + " bytes]");
        out.size = sat_add(out.size - before, escaped_length(*s));
        ++out.shortened;
    }
    return out;
}

bool holds_nul(const json::Value& value) noexcept {
    switch (value.kind()) {
        case json::Kind::string: return value.as_string().find('\0') != std::string::npos;
        case json::Kind::array:
            return std::ranges::any_of(value.as_array(), [](const json::Value& e) { return holds_nul(e); });
        case json::Kind::object:
            return std::ranges::any_of(value.as_object(), [](const json::Member& m) {
                return m.key.find('\0') != std::string::npos || holds_nul(m.value);
            });
        default: return false;
    }
}

std::string replace_nul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> scrub_nul_characters(json::Value& value) {
    if (!holds_nul(value)) return std::nullopt;
    std::string before = json::serialize_json_value(value);
    scrub_in_place(value);
    return before;
}

bool merge_capture_delta_field(json::Object& object, std::string_view key, const json::Value& value) {
    // A null fragment succeeds without creating the key.
    if (value.is_null()) return true;
    json::Value* existing = object.find(key);
    if (existing == nullptr) {
        object.insert_new(std::string(key), value);
        return true;
    }
    if (existing->is_string()) {
        if (!value.is_string()) return false;
        // "Hel" followed by "lo" gives "Hello". A fragment of another kind is refused and leaves
        // the object as it was.
        existing->as_string() += value.as_string();
        return true;
    }
    if (existing->is_array()) {
        if (!value.is_array()) return false;
        for (const json::Value& e : value.as_array()) existing->as_array().push_back(e);
        return true;
    }
    return same_value(*existing, value);
}

bool is_capture_terminal_shape(records::Protocol protocol, const json::Value& value) noexcept {
    const json::Object* o = value.if_object();
    if (o == nullptr) return false;
    switch (protocol) {
        case records::Protocol::chat_completions: {
            const json::Value* choices = o->find("choices");
            const json::Array* a = choices ? choices->if_array() : nullptr;
            if (a == nullptr || a->empty()) return false;
            // Each choice needs a finish reason that is a non-empty string, so one unfinished
            // choice makes the whole response unfinished.
            return std::ranges::all_of(*a, [](const json::Value& c) {
                const json::Value* f = c.find("finish_reason");
                return c.is_object() && f != nullptr && f->is_string() && !f->as_string().empty();
            });
        }
        case records::Protocol::responses: {
            const json::Value* s = o->find("status");
            return s != nullptr && s->is_string() && (s->as_string() == "completed" || s->as_string() == "incomplete");
        }
        case records::Protocol::messages: {
            const json::Value* t = o->find("type");
            const json::Value* c = o->find("content");
            const json::Value* r = o->find("stop_reason");
            // A null stop_reason does not count as finished; it must be a string.
            return t != nullptr && t->is_string() && t->as_string() == "message" && c != nullptr && c->is_array() &&
                   r != nullptr && r->is_string();
        }
    }
    return false;
}

std::uint64_t decimal_digits(std::uint64_t n) noexcept {
    // Starts at one because zero is still written as one digit; 12345 goes through four divisions
    // and gives 5.
    std::uint64_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

bool is_blank(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        bool ok = true;
        const std::size_t n = json::decode_utf8(text, i, cp, ok);
        // Bytes that are not valid UTF-8 count as content, so such a text is not blank. An empty
        // text never enters the loop and is blank.
        if (!ok || !is_white_space(cp)) return false;
        i += n;
    }
    return true;
}

// The 512 limit counts the bytes of the whole text, white space at its ends included.
bool is_capture_identifier(std::string_view text) noexcept { return text.size() <= 512 && !is_blank(text); }

std::optional<CaptureRequest> read_capture_request(std::string_view text) {
    auto read = records::read_text(text, [](records::Input in) { return records::read_record(in, kRequestRecord); });
    if (!read) return std::nullopt;
    CaptureRequest request = std::move(*read);
    json::Value& context = *request.context;
    const json::Value* kept = context.find("source_json");
    // A source text the host supplied itself is kept as it came; a null one is treated as absent.
    if (kept != nullptr && !kept->is_null()) return request;
    if (!holds_out_of_range_number(context)) return request;
    auto source = context_source(text);
    // Out-of-range numbers have lost digits as doubles, so without their source the request is
    // refused rather than kept inexact.
    if (!source || !context.is_object()) return std::nullopt;
    context.as_object().insert("source_json", std::string(*source));
    return request;
}

std::uint64_t serialized_request_size(const CaptureRequest& r) noexcept {
    // The constant is the part of the text that does not vary. Each string adds 2 for its quotes,
    // and an absent model or context adds 4 for null.
    std::uint64_t n = 112;
    n = sat_add(n, escaped_length(r.request_id) + 2);
    n = sat_add(n, escaped_length(r.scope.organization_id) + 2);
    n = sat_add(n, escaped_length(r.scope.identity_id) + 2);
    n = sat_add(n, escaped_length(r.scope.application_id) + 2);
    n = sat_add(n, records::name_of(r.protocol).size() + 2);
    n = sat_add(n, r.model_id ? escaped_length(*r.model_id) + 2 : 4);
    return sat_add(n, r.context ? serialized_json_size(*r.context) : 4);
}

std::uint64_t bound_capture_request(CaptureRequest& request, std::uint64_t limit) {
    std::uint64_t size = serialized_request_size(request);
    // Compared with the smaller of the two bounds, because a request within the limit may still
    // hold a list above the envelope cap.
    if (size <= std::min(limit, kEnvelopeCap)) return size;
    // Without the expected shape nothing is cut and the size is returned as it is. The caller has
    // to compare the result with its limit.
    if (!request.context || !request.context->is_object()) return size;
    {
        const json::Value* body = request.context->find("request");
        if (body == nullptr || !body->is_object()) return size;
    }
    json::Object& context = private_context(request).as_object();
    json::Object limits;
    // Looked up again after private_context: the pointer found earlier may belong to the shared
    // original, which must not change.
    json::Object& body = context.find("request")->as_object();
    if (json::Value* messages = body.find("messages"); messages && serialized_json_size(*messages) > kEnvelopeCap) {
        cut_messages(*messages, kEnvelopeCap, true, limits);
    }
    if (json::Value* tools = body.find("tools"); tools && serialized_json_size(*tools) > kEnvelopeCap) {
        if (json::Array* list = tools->if_array()) {
            for (json::Value& tool : *list) {
                json::Object* t = tool.if_object();
                json::Value* parameters = t ? t->find("parameters") : nullptr;
                if (parameters == nullptr) continue;
                json::Object stub;
                stub.insert_new("truncated", true);
                // The size goes into the stub before the stub replaces the schema it measures.
                stub.insert_new("bytes", serialized_json_size(*parameters));
                *parameters = json::Value(std::move(stub));
            }
        }
        limits.insert("tools_schemas_truncated", true);
    }
    if (!limits.empty()) {
        // The source text still holds all that was just cut, so keeping it would undo the saving.
        if (context.remove("source_json")) limits.insert("source_json_omitted", true);
        context.insert("capture_limits", json::Value(std::move(limits)));
    }
    size = serialized_request_size(request);
    if (size <= limit) return size;

    context.remove("source_json");
    json::Value& whole = *request.context;
    const std::uint64_t target = sat_sub(limit, kContextSlack);
    const Truncation cut = truncate_capture_strings(whole, target, serialized_json_size(whole));
    whole.as_object().insert("context_truncated_strings", cut.shortened);
    size = serialized_request_size(request);
    if (size <= limit) return size;

    // Drop the envelope: only the messages and what was cut remain.
    json::Value messages;
    // The messages are moved out before whole is replaced below, which destroys the old tree. A
    // request without messages goes on with a null.
    if (json::Value* m = whole.as_object().find("request")->find("messages")) messages = std::move(*m);
    json::Object kept_limits;
    if (const json::Value* l = whole.find("capture_limits"); l && l->is_object()) kept_limits = l->as_object();
    kept_limits.insert("request_envelope_dropped", true);
    json::Object replaced;
    replaced.insert_new("schema_version", 1);
    json::Object only_messages;
    only_messages.insert_new("messages", std::move(messages));
    replaced.insert_new("request", json::Value(std::move(only_messages)));
    replaced.insert_new("capture_limits", json::Value(std::move(kept_limits)));
    whole = json::Value(std::move(replaced));
    size = serialized_request_size(request);
    if (size <= limit) return size;

    json::Value& list = *whole.find("request")->find("messages");
    const std::uint64_t m = serialized_json_size(list);
    // All that is not the list, plus the slack, comes off the limit, and what remains is the
    // target. With limit 10000, size 15000 and a list of 14000, rest is 1256 and the target 8744.
    const std::uint64_t rest = sat_add(size - m, kMessageSlack);
    cut_messages(list, sat_sub(limit, rest), false, whole.find("capture_limits")->as_object());
    return serialized_request_size(request);
}

}  // namespace cvn::capture
