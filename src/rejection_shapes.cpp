// The provider error shape readers. Owns no state.
#include "rejection_shapes.hpp"

#include "json/reader.hpp"
#include "stream_errors.hpp"

namespace cvn::rejection_shapes {

namespace {

// Zero-width characters such as U+200B and U+FEFF fall outside these ranges, so both trimmers keep
// them as text.
bool is_unicode_space(std::uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Length of the whitespace character that ends at `end`, or 0.
std::size_t trailing_space(std::string_view s) noexcept {
    // Without this the unsigned `s.size() - 1` below would wrap. It is also what ends the loop in
    // trim_unicode once everything has been trimmed.
    if (s.empty()) return 0;
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::uint32_t cp = 0;
    bool ok = false;
    const std::size_t len = json::decode_utf8(s, start, cp, ok);
    // The decoded character must end exactly where the text ends. For "a" followed by a stray
    // continuation byte, the step back lands on "a", the decoded length is 1 and 0 + 1 is not 2,
    // so the answer is 0 and trimming stops there.
    if (!ok || start + len != s.size()) return 0;
    return is_unicode_space(cp) ? len : 0;
}

const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

// A missing member and a member of another type both answer null, so a numeric "message" reads as
// if it were absent. The pointer refers into `v` and lives no longer than it does.
const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr ? m->if_string() : nullptr;
}

// Leaves out the dot on purpose: is_parameter_path treats it as a separator with rules of its own,
// while is_code_char accepts it as an ordinary character.
bool is_name_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_code_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool is_openai(ProviderDialect d) noexcept {
    return d == ProviderDialect::openai_responses || d == ProviderDialect::openai_compatible;
}

}  // namespace

// Stops at the first byte sequence that does not decode, so malformed text stays in the result.
// The result is a view into the caller's storage.
std::string_view trim_unicode_start(std::string_view text) {
    while (!text.empty()) {
        std::uint32_t cp = 0;
        bool ok = false;
        const std::size_t len = json::decode_utf8(text, 0, cp, ok);
        if (!ok || !is_unicode_space(cp)) break;
        text.remove_prefix(len);
    }
    return text;
}

std::string_view trim_unicode(std::string_view text) {
    // Trimming the start first means text of nothing but whitespace is already empty here, and the
    // loop over trailing_space ends at once.
    text = trim_unicode_start(text);
    while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

// Works byte by byte and changes A to Z only. Multi-byte characters pass through untouched and the
// length stays the same, which lets callers compare the result with lower-case ASCII literals.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string_view> extract_error_message(ProviderDialect dialect, const json::Value& value) {
    switch (dialect) {
        case ProviderDialect::openai_responses:
        case ProviderDialect::openai_compatible: {
            auto fields = stream_errors::read_provider_error_fields(value);
            if (!fields) return std::nullopt;
            return fields->message;
        }
        case ProviderDialect::anthropic_messages:
        case ProviderDialect::gemini_generate_content: {
            const json::Value* error = member(value, "error");
            if (error == nullptr || !error->is_object()) return std::nullopt;
            if (const std::string* m = string_member(*error, "message")) return std::string_view(*m);
            return std::nullopt;
        }
        case ProviderDialect::bedrock_converse_stream:
            // This dialect is read without an "error" envelope: the message is looked up on the
            // top-level value itself.
            if (const std::string* m = string_member(value, "message")) return std::string_view(*m);
            return std::nullopt;
        case ProviderDialect::typesafe_halvorn: return std::nullopt;
    }
    return std::nullopt;
}

// Each dialect only picks a candidate, and the shared check after the switch decides whether it is
// fit to return. A body that does not parse answers none before the dialect is looked at.
std::optional<std::string> read_provider_error_code(ProviderDialect dialect, std::string_view body) {
    auto value = stream_errors::parse_error_body_json(body);
    if (!value) return std::nullopt;
    std::optional<std::string> candidate;
    switch (dialect) {
        case ProviderDialect::openai_responses:
        case ProviderDialect::openai_compatible: {
            auto fields = stream_errors::read_provider_error_fields(*value);
            if (fields) candidate = fields->code;
            break;
        }
        case ProviderDialect::anthropic_messages: {
            const json::Value* error = member(*value, "error");
            if (error == nullptr || !error->is_object()) return std::nullopt;
            const json::Value* code = error->find("code");
            // An explicit JSON null counts as no code and falls back to "type". Any other value
            // settles the choice: if its text fails the check below, "type" is not tried
            // afterwards.
            if (code != nullptr && !code->is_null()) {
                candidate = stream_errors::json_value_text(code);
            } else {
                candidate = stream_errors::json_value_text(error->find("type"));
            }
            break;
        }
        case ProviderDialect::gemini_generate_content: {
            const json::Value* error = member(*value, "error");
            if (error == nullptr || !error->is_object()) return std::nullopt;
            const json::Value* status = error->find("status");
            // A "status" that is present wins whatever its value, and "code" is read only when the
            // member is missing altogether.
            candidate = stream_errors::json_value_text(status != nullptr ? status : error->find("code"));
            break;
        }
        case ProviderDialect::bedrock_converse_stream:
        case ProviderDialect::typesafe_halvorn: return std::nullopt;
    }
    // Long or oddly spelled codes are refused whole, never cut or cleaned. "rate_limit_exceeded"
    // passes, while "rate limit" fails on its space and answers none.
    if (!candidate || candidate->empty() || candidate->size() > 64) return std::nullopt;
    for (char c : *candidate)
        if (!is_code_char(c)) return std::nullopt;
    return candidate;
}

// Tells codes that say nothing about the cause from those that do. The named ones are compared
// without regard to ASCII case.
bool is_generic_error_code(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower == "error" || lower == "bad_request" || lower == "invalid_request" || lower == "invalid_argument" ||
        lower == "invalid_request_body" || lower == "invalid_request_error") {
        return true;
    }
    // A code made up of digits alone, such as "400", is generic, but "400a" is not. Empty text
    // also reaches the final `true`, since the loop finds nothing to object to.
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_model_not_found_code(ProviderDialect dialect, std::string_view body) {
    // Tested before the parse, so other dialects answer without the body being read.
    if (!is_openai(dialect)) return false;
    auto value = stream_errors::parse_error_body_json(body);
    if (!value) return false;
    auto fields = stream_errors::read_provider_error_fields(*value);
    return fields && fields->code && ascii_lower(*fields->code) == "model_not_found";
}

// Only the first choice is examined. It can carry two signals, a finish reason and a policy code
// inside its filter results, and either is enough for a rejection.
std::optional<ContentFilterRejection> read_content_filter_rejection(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const json::Value* choices = value.find("choices");
    if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) return std::nullopt;
    const json::Value& first = choices->as_array().front();
    if (!first.is_object()) return std::nullopt;
    // The finish reason is held back rather than returned at once, because a policy code found
    // below takes precedence as the category.
    std::optional<std::string> finish;
    if (const std::string* f = string_member(first, "finish_reason"); f && (*f == "safety" || *f == "content_filter")) {
        finish = *f;
    }
    const json::Value* error = nullptr;
    if (const json::Value* results = first.find("content_filter_results"); results && results->is_object()) {
        if (const json::Value* e = results->find("error"); e && e->is_object()) error = e;
    }
    std::optional<std::string> message;
    if (error != nullptr) {
        // A message of whitespace alone is dropped, but one with content is kept as received,
        // since trimming serves only the test.
        if (const std::string* m = string_member(*error, "message"); m && !trim_unicode(*m).empty()) message = *m;
        if (const std::string* code = string_member(*error, "code"); code && stream_errors::is_policy_category(*code)) {
            return ContentFilterRejection{*code, std::move(message)};
        }
    }
    // Reached when there is no policy code. An error object with a message alone does not make a
    // rejection, so without a matching finish reason the message is discarded.
    if (finish) return ContentFilterRejection{*finish, std::move(message)};
    return std::nullopt;
}

// Tries error.message, message, detail and then a string-valued error, in that order. For
// {"error": "x", "detail": "y"} the first two find nothing and the answer is "y".
std::optional<std::string> read_error_message_text(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const std::string* chosen = nullptr;
    if (const json::Value* error = value.find("error"); error && error->is_object())
        chosen = string_member(*error, "message");
    if (chosen == nullptr) chosen = string_member(value, "message");
    if (chosen == nullptr) chosen = string_member(value, "detail");
    if (chosen == nullptr) chosen = string_member(value, "error");
    if (chosen == nullptr) return std::nullopt;
    // The choice is final by now: a blank "message" answers none even if "detail" holds text.
    // Callers may therefore rely on a returned text being non-empty and trimmed.
    const std::string_view trimmed = trim_unicode(*chosen);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<WrappedError> decode_wrapped_error_response(std::string_view text) {
    text = trim_unicode_start(text);
    constexpr std::string_view kPrefix = "failed to decode error response:";
    // The prefix matches in any ASCII case because the input is lowered first, so the constant
    // itself must stay in lower case.
    if (text.size() < kPrefix.size() || ascii_lower(text.substr(0, kPrefix.size())) != kPrefix) return std::nullopt;
    const auto raw = text.find("raw: ");
    if (raw == std::string_view::npos) return std::nullopt;
    // 5 is the length of "raw: ", so `rest` begins with the embedded body.
    const std::string_view rest = trim_unicode_start(text.substr(raw + 5));
    if (auto value = stream_errors::parse_error_body_json(rest)) {
        std::optional<std::string> code;
        // A code of "0" is treated as no code, but the message is still returned.
        if (auto fields = stream_errors::read_provider_error_fields(*value);
            fields && fields->code && *fields->code != "0") {
            code = fields->code;
        }
        auto message = read_error_message_text(*value);
        // A body that parses but has no usable message ends here. The text scan below is only for
        // bodies that do not parse.
        if (!message) return std::nullopt;
        return WrappedError{std::move(code), std::move(*message)};
    }
    constexpr std::string_view kKey = "\"message\":\"";
    const auto at = rest.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view quoted = rest.substr(at + kKey.size());
    // If the text breaks off before the closing quote, find answers npos and substr keeps the
    // whole remainder, so a body cut after `"message":"Model busy` still gives "Model busy".
    quoted = quoted.substr(0, quoted.find('"'));
    quoted = trim_unicode(quoted);
    if (quoted.empty()) return std::nullopt;
    return WrappedError{std::nullopt, std::string(quoted)};
}

std::optional<std::string> read_error_metadata(const json::Object& error, std::string_view message) {
    // Surrounding whitespace goes first so that the full stops are at the end when they are
    // removed: "Provider returned error. " becomes "provider returned error" once lowered. Any
    // more specific message returns none below, as it needs no replacement from the metadata.
    std::string_view m = trim_unicode(message);
    while (!m.empty() && m.back() == '.') m.remove_suffix(1);
    const std::string lower = ascii_lower(m);
    if (lower != "provider error" && lower != "provider returned error") return std::nullopt;
    const json::Value* metadata = error.find("metadata");
    if (metadata == nullptr || !metadata->is_object()) return std::nullopt;
    const json::Value* raw = metadata->find("raw");
    if (raw == nullptr) return std::nullopt;
    std::optional<std::string> detail;
    if (const std::string* s = raw->if_string()) {
        // A string `raw` may be JSON or plain text. Text that does not parse is itself the detail,
        // whereas JSON without a readable message answers none instead of being shown raw.
        auto parsed = json::parse_json_value(*s);
        if (!parsed) {
            detail = std::string(trim_unicode(*s));
        } else {
            detail = read_error_message_text(*parsed);
            if (!detail) return std::nullopt;
        }
    } else if (raw->is_object()) {
        detail = read_error_message_text(*raw);
        if (!detail) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Only the plain-text path can arrive here empty, because read_error_message_text never
    // returns an empty string.
    if (detail->empty()) return std::nullopt;
    if (const std::string* name = string_member(*metadata, "provider_name")) {
        const std::string_view trimmed = trim_unicode(*name);
        // One character outside letters, digits, "_", "-", space and "." drops the whole name, and
        // the detail is then returned alone. With the name "Host 1" and the detail "overloaded"
        // the result is "Host 1: overloaded".
        bool ok = !trimmed.empty();
        for (char c : trimmed) {
            ok = ok && (is_name_char(c) || c == ' ' || c == '.');
        }
        if (ok) return std::string(trimmed) + ": " + *detail;
    }
    return detail;
}

namespace {

// Checks the code, then the message, then follows metadata.raw one level down. `depth` starts at 0
// and the descent stops at 128, where that level's own code and message are still checked.
bool mentions_unverifiable_content_at(const json::Value& value, int depth) {
    auto fields = stream_errors::read_provider_error_fields(value);
    if (!fields) return false;
    if (fields->code && *fields->code == "invalid_encrypted_content") return true;
    if (fields->message) {
        const std::string_view m = trim_unicode_start(*fields->message);
        // 22 is the length of the opening phrase including its final space. The match is
        // case-sensitive, and anything may stand between the two phrases.
        if (m.size() >= 22 && m.starts_with("The encrypted content ") &&
            m.find(" could not be verified") != std::string_view::npos) {
            return true;
        }
    }
    // Each level of `raw` is a separately parsed document; bound the chain like any nesting.
    if (fields->error_object == nullptr || depth >= 128) return false;
    const json::Value* metadata = fields->error_object->find("metadata");
    if (metadata == nullptr || !metadata->is_object()) return false;
    const json::Value* raw = metadata->find("raw");
    if (raw == nullptr) return false;
    if (const std::string* s = raw->if_string()) {
        auto parsed = stream_errors::parse_error_body_json(*s);
        return parsed && mentions_unverifiable_content_at(*parsed, depth + 1);
    }
    if (raw->is_object()) return mentions_unverifiable_content_at(*raw, depth + 1);
    return false;
}

}  // namespace

bool mentions_unverifiable_content(const json::Value& value) { return mentions_unverifiable_content_at(value, 0); }

// The backtick must be the very first character. "`top_k`: not supported" has its closing backtick
// at index 6, so 5 characters from index 1 give "top_k". Two adjacent backticks give an empty
// name, which is_parameter_path refuses.
std::optional<std::string> read_backticked_name(std::string_view text) {
    if (text.empty() || text.front() != '`') return std::nullopt;
    const auto close = text.find('`', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(1, close - 1));
}

// Accepts dotted names with numeric indexes, such as "messages[0].content" or "tools.0.name", up
// to 128 bytes. Spaces and other punctuation fail, which is how read_rejected_argument tells a
// path from ordinary prose.
bool is_parameter_path(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    const char first = text.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return false;
    // What the previous piece was: a name character or a closing bracket.
    enum class Prev { name, close, dot };
    // The first character has already been accepted as a name character, so the scan starts at
    // index 1 in that state.
    Prev prev = Prev::name;
    std::size_t i = 1;
    while (i < text.size()) {
        const char c = text[i];
        if (is_name_char(c)) {
            prev = Prev::name;
            ++i;
        } else if (c == '.') {
            if (prev == Prev::dot) return false;
            // A dot needs a name character right after it, which rules out "a.", "a..b" and
            // "a.[0]".
            if (i + 1 >= text.size() || !is_name_char(text[i + 1])) return false;
            prev = Prev::dot;
            ++i;
        } else if (c == '[') {
            if (prev == Prev::dot) return false;
            std::size_t j = i + 1;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
            // Needs at least one digit and then the closing bracket. In "a[12]", i is 1 and j runs
            // from 2 to 4, where the bracket stands, so the scan resumes at 5, the end of the
            // text. "[]" fails because j never moves.
            if (j == i + 1 || j >= text.size() || text[j] != ']') return false;
            prev = Prev::close;
            i = j + 1;
        } else {
            return false;
        }
    }
    return true;
}

std::optional<std::string> read_rejected_argument(ProviderDialect dialect, std::string_view body) {
    auto value = stream_errors::parse_error_body_json(body);
    if (!value) return std::nullopt;
    std::optional<std::string> candidate;
    switch (dialect) {
        case ProviderDialect::openai_responses:
        case ProviderDialect::openai_compatible: {
            auto fields = stream_errors::read_provider_error_fields(*value);
            if (!fields) return std::nullopt;
            // A `param` field wins over the message. If it turns out not to be a path the result
            // is none, and the message is not tried.
            if (fields->param) {
                candidate = fields->param;
            } else if (fields->message) {
                // The full stop sits outside the quotes, so it has to go before the closing quote
                // can be removed: "Unknown parameter: 'input[0].foo'." is reduced step by step to
                // "input[0].foo".
                std::string_view m = *fields->message;
                constexpr std::string_view kUnrecognized = "Unrecognized request argument supplied: ";
                constexpr std::string_view kUnknown = "Unknown parameter: ";
                if (m.starts_with(kUnrecognized)) {
                    m.remove_prefix(kUnrecognized.size());
                } else if (m.starts_with(kUnknown)) {
                    m.remove_prefix(kUnknown.size());
                } else {
                    return std::nullopt;
                }
                while (!m.empty() && m.back() == '.') m.remove_suffix(1);
                while (!m.empty() && m.front() == '\'') m.remove_prefix(1);
                while (!m.empty() && m.back() == '\'') m.remove_suffix(1);
                candidate = std::string(m);
            }
            break;
        }
        case ProviderDialect::anthropic_messages: {
            const json::Value* error = value->find("error");
            if (error == nullptr || !error->is_object()) return std::nullopt;
            const std::string* m = string_member(*error, "message");
            if (m == nullptr) return std::nullopt;
            const auto sep = m->find(": ");
            // Text before the first ": " counts only if it has the form of a path, as in
            // "tools.0.name: Field required". Otherwise the message must open with a backticked
            // name.
            if (sep != std::string::npos && is_parameter_path(std::string_view(*m).substr(0, sep))) {
                candidate = m->substr(0, sep);
            } else {
                candidate = read_backticked_name(*m);
            }
            break;
        }
        case ProviderDialect::gemini_generate_content: {
            const json::Value* error = value->find("error");
            if (error == nullptr || !error->is_object()) return std::nullopt;
            if (const json::Value* details = error->find("details"); details && details->is_array()) {
                for (const json::Value& d : details->as_array()) {
                    const std::string* type = d.is_object() ? string_member(d, "@type") : nullptr;
                    // Matching the end of "@type" accepts whatever prefix stands before the type
                    // name. Details of other types are skipped.
                    if (type == nullptr || !std::string_view(*type).ends_with("google.rpc.BadRequest")) continue;
                    const json::Value* violations = d.find("fieldViolations");
                    if (violations == nullptr || !violations->is_array()) continue;
                    for (const json::Value& v : violations->as_array()) {
                        if (const std::string* field = v.is_object() ? string_member(v, "field") : nullptr) {
                            candidate = *field;
                            // Leaves only the loop over violations; the test after it ends the
                            // loop over details, so the first string field found is the one used.
                            break;
                        }
                    }
                    if (candidate) break;
                }
            }
            if (!candidate) {
                if (const std::string* m = string_member(*error, "message"); m && m->starts_with("* ")) {
                    const auto sep = m->find(": ", 2);
                    // The search starts at 2 to pass over the "* " marker. In "* topK: bad" the
                    // separator is at 6, so 6 - 2 = 4 characters from index 2 give "topK".
                    if (sep != std::string::npos) candidate = m->substr(2, sep - 2);
                }
            }
            break;
        }
        case ProviderDialect::bedrock_converse_stream:
        case ProviderDialect::typesafe_halvorn: return std::nullopt;
    }
    // The one gate for every dialect: whatever was picked above, including an empty field or name,
    // is returned only if it is a well-formed path.
    if (!candidate || !is_parameter_path(*candidate)) return std::nullopt;
    return candidate;
}

}  // namespace cvn::rejection_shapes
