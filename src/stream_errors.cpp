// Provider error classification, upstream failure reading, provider detail and failover rules.
// Owns no state.
#include "stream_errors.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rejection_shapes.hpp"
#include "respond.hpp"

namespace cvn::stream_errors {

using rejection_shapes::ascii_lower;
using rejection_shapes::trim_unicode;

namespace {

bool contains(std::string_view haystack, std::string_view needle) noexcept {
    return haystack.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) noexcept {
    for (auto n : needles)
        if (contains(haystack, n)) return true;
    return false;
}

template <std::size_t N>
bool equals_any(std::string_view text, const std::array<std::string_view, N>& words) noexcept {
    for (auto w : words)
        if (text == w) return true;
    return false;
}

using server::ascii_iequals;

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Gives "http 429" for 429. classify_upstream_failure uses it alone as a detail and, followed by
// ": ", as the prefix of a longer one.
std::string status_detail(std::uint16_t status) { return "http " + std::to_string(status); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Error bodies

std::optional<json::Value> parse_error_body_json(std::string_view body) {
    // Just the first JSON value in the body is read. Text after an object, an array or a string is
    // not looked at, so an object followed by stray bytes still yields the object. An empty body
    // or one of white space alone gives nothing.
    json::TextReader reader(body, 128);
    if (reader.peek_ws() < 0) return std::nullopt;
    auto value = reader.parse_value();
    if (!value) return std::nullopt;
    // A number, true, false or null has no closing mark of its own, so the byte after it decides.
    // In "12x" the next byte is 'x', which is neither white space nor JSON punctuation, and the
    // text is refused. "404 page" passes as the number 404 because a space follows it.
    if (!value->is_object() && !value->is_array() && !value->is_string()) {
        const int next = reader.peek();
        if (next >= 0 && std::string_view(" \t\n\r\",:[]{}").find(static_cast<char>(next)) == std::string_view::npos) {
            return std::nullopt;
        }
    }
    return std::move(*value);
}

// Turns a code that providers send either as a number or as a string into one form, so that the
// word tables below compare text alone: 404 becomes "404". Null, booleans, arrays, objects and the
// empty string count as absent, which lets callers fall through to their next candidate field.
std::optional<std::string> json_value_text(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) {
        std::string out;
        if (value->is_u64()) {
            json::write_json_u64(value->as_u64(), out);
        } else if (value->is_i64()) {
            json::write_json_i64(value->as_i64(), out);
        } else {
            json::write_json_f64(value->as_f64(), out);
        }
        return out;
    }
    if (const std::string* s = value->if_string(); s && !s->empty()) return *s;
    return std::nullopt;
}

namespace {

// Joins a validation error's location into a field path: ["body", "messages", 0, "content"] gives
// "messages[0].content". A leading "body" is dropped, while the same word further on is kept. An
// index with no name before it, or an element that is neither text nor number, voids the whole
// path.
std::optional<std::string> location_path(const json::Value* loc) {
    if (loc == nullptr || !loc->is_array()) return std::nullopt;
    std::string path;
    bool first = true;
    for (const json::Value& e : loc->as_array()) {
        if (const std::string* s = e.if_string()) {
            if (!(first && *s == "body")) {
                if (!path.empty()) path += '.';
                path += *s;
            }
        } else if (e.is_number()) {
            if (path.empty()) return std::nullopt;
            path += '[';
            // The dereference holds because json_value_text returns text for every number.
            path += *json_value_text(&e);
            path += ']';
        } else {
            return std::nullopt;
        }
        first = false;
    }
    // A location of just "body" ends here with an empty path, which is reported as no parameter
    // instead of an empty one.
    if (path.empty()) return std::nullopt;
    return path;
}

}  // namespace

// Tries the error shapes in a fixed order: "error" as a string, "error" as an object, "detail",
// then fields at the top level. The first shape that fits ends the search even when it yields
// nothing. error_object points into `value`, so the value must outlive the result.
std::optional<ProviderErrorFields> read_provider_error_fields(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const json::Value* error = value.find("error");
    if (error != nullptr && error->is_string()) {
        ProviderErrorFields f;
        f.message = std::string_view(error->as_string());
        // With a string "error" the code sits beside it at the top level. The result is returned
        // even without a code, since the message is always there.
        f.code = json_value_text(value.find("code"));
        return f;
    }
    if (error != nullptr && error->is_object()) {
        ProviderErrorFields f;
        if (const json::Value* m = error->find("message"); m && m->is_string())
            f.message = std::string_view(m->as_string());
        f.code = json_value_text(error->find("code"));
        // The type stands in for a code that is missing, empty or not text or number, so a
        // specific code is never hidden by the broader type.
        if (!f.code) f.code = json_value_text(error->find("type"));
        if (const json::Value* p = error->find("param"); p && p->is_string()) f.param = p->as_string();
        f.error_object = &error->as_object();
        if (!f.code && !f.message && !f.param) return std::nullopt;
        return f;
    }
    // A "detail" of another kind, null included, ends the reading here: the top-level fields are
    // not tried afterwards.
    if (const json::Value* detail = value.find("detail")) {
        if (detail->is_string()) {
            ProviderErrorFields f;
            f.message = std::string_view(detail->as_string());
            return f;
        }
        if (detail->is_array()) {
            if (detail->as_array().empty()) return std::nullopt;
            // A list of validation errors is represented by its first entry; later entries are not
            // read. An entry that is not an object gives nothing.
            const json::Value& d = detail->as_array().front();
            if (!d.is_object()) return std::nullopt;
            ProviderErrorFields f;
            if (const json::Value* m = d.find("msg"); m && m->is_string()) f.message = std::string_view(m->as_string());
            f.code = json_value_text(d.find("type"));
            f.param = location_path(d.find("loc"));
            if (!f.code && !f.message && !f.param) return std::nullopt;
            return f;
        }
        return std::nullopt;
    }
    // For these keys a null is the same as a missing key, so a body that merely carries "code":
    // null is not mistaken for an error.
    const auto non_null = [&](std::string_view key) {
        const json::Value* v = value.find(key);
        return v != nullptr && !v->is_null();
    };
    const json::Value* object = value.find("object");
    // A lone "message" is not enough to make a top-level error, since ordinary answers may have
    // one too. It takes "object": "error" or one of the four non-null marker fields.
    const bool flat = (object != nullptr && object->is_string() && object->as_string() == "error") ||
                      non_null("reason") || non_null("code") || non_null("type") || non_null("statusCode");
    if (!flat) return std::nullopt;
    ProviderErrorFields f;
    if (const json::Value* m = value.find("message"); m && m->is_string()) f.message = std::string_view(m->as_string());
    // A non-empty text "reason" wins over the code. A reason of another type still marks the body
    // as an error above, but the code is then taken from "code", "type" or "statusCode", in that
    // order.
    if (const json::Value* r = value.find("reason"); r && r->is_string() && !r->as_string().empty()) {
        f.code = r->as_string();
    } else {
        f.code = json_value_text(value.find("code"));
        if (!f.code) f.code = json_value_text(value.find("type"));
        if (!f.code) f.code = json_value_text(value.find("statusCode"));
    }
    if (const json::Value* p = value.find("param"); p && p->is_string()) f.param = p->as_string();
    if (!f.code && !f.message && !f.param) return std::nullopt;
    return f;
}

// ---------------------------------------------------------------------------------------------
// Words and categories

namespace {

// These tables are compared for equality with trimmed, lower-cased text, so each entry must be
// written in lower case. A short word such as "bio" matches as the whole code and not inside a
// longer one.
constexpr std::array<std::string_view, 3> kCyberWords = {"cyber_policy", "cyber_safety", "cybersecurity_policy"};
constexpr std::array<std::string_view, 6> kCbrnWords = {"bio",         "cbrn",        "bio_policy",
                                                        "cbrn_policy", "biosecurity", "biosecurity_policy"};
constexpr std::array<std::string_view, 9> kContentWords = {"safety",
                                                           "blocklist",
                                                           "image_safety",
                                                           "content_filter",
                                                           "content_filtered",
                                                           "prohibited_content",
                                                           "moderation_blocked",
                                                           "guardrail_intervened",
                                                           "content_policy_violation"};
constexpr std::array<std::string_view, 1> kRecitationWords = {"recitation"};
constexpr std::array<std::string_view, 2> kDataWords = {"spii", "data_inspection_failed"};

// Expects `c` already trimmed and lower-cased by the caller; it does neither itself. Nothing means
// that the word is not one of the known policy words, which is_policy_category relies on.
std::optional<RefusalReason> exact_category(std::string_view c) {
    if (equals_any(c, kCyberWords)) return RefusalReason::cyber_policy;
    if (equals_any(c, kCbrnWords)) return RefusalReason::cbrn;
    if (equals_any(c, kContentWords)) return RefusalReason::content_policy;
    if (equals_any(c, kRecitationWords)) return RefusalReason::recitation;
    if (equals_any(c, kDataWords)) return RefusalReason::data_inspection;
    return std::nullopt;
}

// True when lower-cased text touches on security abuse. The subject alone does not make a refusal:
// classify_policy_category also requires a word of prohibition such as "blocked" or "policy".
bool has_cyber_topic(std::string_view t) {
    if (contains_any(t, std::array<std::string_view, 5>{"cyber", "malware", "ransomware", "phishing", "hacking"})) {
        return true;
    }
    // "exploit" counts as a whole noun, singular or plural, so each occurrence is checked for what
    // follows its seven letters. "exploit." and "exploits" match, while "exploited" and
    // "exploitation" do not. The search goes on past a failed occurrence, because a later one may
    // still match.
    for (std::size_t at = t.find("exploit"); at != std::string_view::npos; at = t.find("exploit", at + 1)) {
        const std::size_t after = at + 7;
        if (after >= t.size() || !is_ascii_letter(t[after])) return true;
        if (t[after] == 's' && (after + 1 >= t.size() || !is_ascii_letter(t[after + 1]))) return true;
    }
    return false;
}

constexpr std::array<std::string_view, 11> kContentPhrases = {"content filter",
                                                              "content filtering",
                                                              "content policy",
                                                              "content management policy",
                                                              "inappropriate content",
                                                              "safety system",
                                                              "flagged as",
                                                              "blocked by",
                                                              "moderation",
                                                              "usage polic",
                                                              "safety"};

}  // namespace

// An exact category word decides at once. Otherwise category and message are searched together as
// one text, from the narrow subjects to the general phrases. The order matters: "blocked by
// policy: malware" holds a content phrase as well, but the cyber test comes first and gives
// cyber_policy. Absent arguments are treated as empty and end in unspecified.
RefusalReason classify_policy_category(std::optional<std::string_view> category,
                                       std::optional<std::string_view> message) {
    const std::string c = ascii_lower(trim_unicode(category.value_or("")));
    if (auto exact = exact_category(c)) return *exact;
    const std::string t = c + " " + ascii_lower(message.value_or(""));
    if (contains_any(t, std::array<std::string_view, 12>{"cbrn", "biosecurity", "bioweapon", "bio-weapon", "biothreat",
                                                         "biological weapon", "chemical weapon", "nuclear weapon",
                                                         "radiological", "biological or chemical",
                                                         "biological, chemical", "weapons of mass destruction"})) {
        return RefusalReason::cbrn;
    }
    // Both halves are needed. A message that mentions "malware" with no word of refusal falls
    // through to the later tests.
    if (has_cyber_topic(t) && contains_any(t, std::array<std::string_view, 11>{
                                                  "policy", "policies", "safety", "blocked", "flagged", "prohibited",
                                                  "not allowed", "violat", "refus", "declin", "harmful"})) {
        return RefusalReason::cyber_policy;
    }
    if (contains_any(t, std::array<std::string_view, 3>{"recitation", "recited", "copyright"})) {
        return RefusalReason::recitation;
    }
    if (contains_any(t,
                     std::array<std::string_view, 3>{"data inspection", "spii", "sensitive personally identifiable"})) {
        return RefusalReason::data_inspection;
    }
    if (contains_any(t, kContentPhrases)) return RefusalReason::content_policy;
    return RefusalReason::unspecified;
}

// "refusal" is accepted here although no reason belongs to it. classify_policy_category then has
// to find the reason in the message, and answers unspecified when there is none to find.
bool is_policy_category(std::optional<std::string_view> text) {
    if (!text) return false;
    const std::string c = ascii_lower(trim_unicode(*text));
    if (c.empty()) return false;
    return c == "refusal" || exact_category(c).has_value();
}

// Numeric codes reach this test as text by way of json_value_text, which is why a number can stand
// among the words. The whole code must match; case and surrounding space do not count.
bool is_quota_code_word(std::optional<std::string_view> text) {
    if (!text) return false;
    const std::string c = ascii_lower(trim_unicode(*text));
    return equals_any(c, std::array<std::string_view, 7>{"1113", "insufficient_quota", "billing_not_active",
                                                         "not_enough_balance", "insufficient_balance",
                                                         "insufficient_credits", "billing_hard_limit_reached"});
}

// Accepts the bare type or the type followed by a dot and a subtype: "value_error" and
// "value_error.missing" match, "value_errors" does not. The comparison is case-sensitive, so
// callers pass lower-cased text.
bool is_validation_error_type(std::string_view text) {
    for (std::string_view w :
         {std::string_view("value_error"), std::string_view("type_error"), std::string_view("validation_error")}) {
        if (text == w) return true;
        if (text.size() > w.size() && text.starts_with(w) && text[w.size()] == '.') return true;
    }
    return false;
}

// Searches anywhere in the text, so it serves for an extracted message as well as for a whole
// response body that was never parsed.
bool is_policy_blocked_account_error(std::string_view text) {
    return contains(ascii_lower(text), "has been blocked for a previous policy violation");
}

// The message must match to the letter, case included, and come with code 403. Without this test,
// code 403 alone would be classified as failed authentication.
std::optional<RefusalReason> is_gemini_prohibited_content(std::optional<std::string_view> code,
                                                          std::optional<std::string_view> raw_message) {
    if (code && raw_message && trim_unicode(*code) == "403" &&
        *raw_message == "Gemini blocked the request: PROHIBITED_CONTENT") {
        return RefusalReason::content_policy;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Classification

namespace {

constexpr std::string_view kRejectedMessage =
    "provider rejected the request; verify the request fields against the model alias capabilities";
constexpr std::string_view kThrottledMessage =
    "provider throttled the request; retry after the delay in the Retry-After header";
constexpr std::string_view kQuotaMessage =
    "provider account quota or billing is exhausted; ask the gateway operator to fund or enable the provider account";
constexpr std::string_view kAuthMessage =
    "provider authentication failed; ask the gateway operator to verify the provider connection credential";
constexpr std::string_view kNotFoundMessage =
    "provider deployment was not found; ask the gateway operator to verify the deployment model ID in the catalog";
constexpr std::string_view kRoutedLaneMessage =
    "provider does not route this model for the gateway's account; ask the gateway operator to change or disable the "
    "lane";
constexpr std::string_view kProviderItemMessage =
    "the request references a provider-side item, response, or conversation the provider does not hold; resend that "
    "content inline";

// The two flags sit side by side and are easy to swap: first whether the same deployment may be
// tried again, then whether another deployment may take over. They are set after build_failure, so
// they replace whatever that function chose.
Failure make(FailureClass c, std::string_view message, bool retryable, bool failover) {
    Failure f = build_failure(c, std::string(message));
    f.retryable_same_deployment = retryable;
    f.failover_eligible = failover;
    return f;
}

// Accepts one leading '+' and at most five digits. The length check keeps the sum at 99999 or
// below, so it cannot overflow before it is compared with 65535. "+429" gives 429, "70000" gives
// nothing, and neither does a lone "+".
std::optional<std::uint16_t> parse_u16(std::string_view c) {
    if (c.starts_with('+')) c.remove_prefix(1);
    if (c.empty() || c.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char ch : c) {
        if (!is_ascii_digit(ch)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

// Sets class, message and both retry flags from the status alone. It is also used for numeric
// codes found inside an error, so any 16-bit number may arrive here, not just real HTTP statuses.
Failure build_status_failure(std::uint16_t status) {
    switch (status) {
        case 401:
        case 403: return make(FailureClass::provider_authentication, kAuthMessage, false, true);
        case 402: return make(FailureClass::provider_quota, kQuotaMessage, false, true);
        case 404: return make(FailureClass::provider_not_found, kNotFoundMessage, false, true);
        case 408: return make(FailureClass::timeout, "provider request timed out; retry the request", true, true);
        // A throttled deployment is not tried again at once, but another may take the request.
        case 429: return make(FailureClass::throttled, kThrottledMessage, false, true);
        case 409:
        case 425:
            return make(FailureClass::provider_internal, "provider reported a transient conflict; retry the request",
                        true, true);
        default: break;
    }
    // The switch has already taken its own statuses, so what is left is judged by range. Something
    // below 400 was never meant as an error: it is not repeated on the same deployment, yet
    // another one may be tried.
    if (status < 400) {
        return make(FailureClass::provider_internal, "provider returned an unexpected status; retry the request", false,
                    true);
    }
    // The rest of the 4xx range, such as 400 or 422, blames the request itself, so neither flag is
    // set. From 500 on both are set.
    if (status < 500) return make(FailureClass::invalid_request, kRejectedMessage, false, false);
    return make(FailureClass::provider_internal, "provider service failed; retry after a short delay", true, true);
}

// Sorts an error by its code first and by its message when the code does not settle it. Known
// words come before the numeric reading, and the numeric reading before most phrases. Moving a
// step changes the class of errors that satisfy more than one test.
ProviderRejectionKind classify_provider_error_code(std::optional<std::string_view> code,
                                                   std::optional<std::string_view> message,
                                                   std::optional<std::string_view> raw_message) {
    using Tag = ProviderRejectionKind::Tag;
    const std::string c = ascii_lower(trim_unicode(code.value_or("")));
    const std::string m = ascii_lower(message.value_or(""));
    // Must run before the policy test. The phrase speaks of a policy violation, but it is the
    // provider account that is blocked, so it counts as an authentication failure that another
    // deployment can get around and not as a refusal of this request.
    if (message && is_policy_blocked_account_error(*message)) return {Tag::authentication_failed};
    if (raw_message && is_policy_blocked_account_error(*raw_message)) return {Tag::authentication_failed};
    if (is_policy_category(c)) return {Tag::refusal, classify_policy_category(code, message)};
    if (equals_any(c, std::array<std::string_view, 7>{"rate_limit_exceeded", "slow_down", "rate_limit_error",
                                                      "overloaded_error", "server_overloaded", "resource_exhausted",
                                                      "token_limit_exceeded"})) {
        return {Tag::throttled};
    }
    // Has to precede parse_u16. "1113" is a valid 16-bit number too, and build_status_failure
    // would class it with the 5xx range, losing the quota meaning.
    if (is_quota_code_word(c)) return {Tag::quota_exhausted};
    if (equals_any(c, std::array<std::string_view, 10>{"account_deactivated", "access_deny", "access_denied",
                                                       "failed_to_auth", "invalid_api_key", "unauthenticated",
                                                       "permission_error", "permission_denied", "authentication_error",
                                                       "invalid_authentication"})) {
        return {Tag::authentication_failed};
    }
    if (equals_any(c, std::array<std::string_view, 3>{"not_found", "model_not_found", "not_found_error"})) {
        return {Tag::deployment_not_found};
    }
    if (is_gemini_prohibited_content(code, raw_message)) return {Tag::refusal, RefusalReason::content_policy};
    // Remembered instead of returned, since the message may still show that a filter was at work.
    // Code "400" with "blocked by content policy" becomes a refusal; the same code with a message
    // that names no filter becomes rejected.
    bool numeric_invalid_request = false;
    if (auto number = parse_u16(c)) {
        const Failure row = build_status_failure(*number);
        switch (row.failure_class) {
            case FailureClass::throttled: return {Tag::throttled};
            case FailureClass::provider_authentication: return {Tag::authentication_failed};
            case FailureClass::provider_not_found: return {Tag::deployment_not_found};
            case FailureClass::provider_quota: return {Tag::quota_exhausted};
            case FailureClass::invalid_request: numeric_invalid_request = true; break;
            // Numbers such as 408 or 500 decide nothing here, so the message gets its say: code
            // "500" with "model is overloaded" ends as throttled.
            default: break;
        }
    }
    // Narrower than kContentPhrases: a bare "safety" or "moderation" does not turn an error into a
    // refusal, it merely helps to name the reason once a refusal is established. Each phrase here
    // is in that longer list as well, so the reason found is never unspecified.
    if (contains_any(m, std::array<std::string_view, 8>{"content filter", "content filtering", "content policy",
                                                        "content management policy", "inappropriate content",
                                                        "safety system", "flagged as", "blocked by"})) {
        return {Tag::refusal, classify_policy_category(code, message)};
    }
    // A code that names an invalid request ends the matter before the phrases below are tried.
    // Code "400" with "invalid api key" is therefore rejected, not an authentication failure.
    if (numeric_invalid_request || is_validation_error_type(c) ||
        equals_any(c, std::array<std::string_view, 14>{
                          "invalid_request", "invalid_request_error", "invalid_request_body", "invalid_prompt",
                          "invalid_value", "invalid_params", "invalid_parameter", "invalid_argument",
                          "context_length_exceeded", "string_above_max_length", "unsupported_parameter",
                          "unsupported_value", "failed_precondition", "out_of_range"})) {
        return {Tag::rejected};
    }
    // From here on the code was absent or unknown and the message alone decides. Authentication is
    // tried before quota, quota before throttling, and the phrases for a bad request last, so
    // "billing" beside "rate limit" means an exhausted quota.
    if (contains_any(m, std::array<std::string_view, 5>{"invalid api key", "incorrect api key", "invalid x-api-key",
                                                        "authentication", "unauthorized"})) {
        return {Tag::authentication_failed};
    }
    if (contains_any(
            m, std::array<std::string_view, 6>{"insufficient quota", "insufficient credits", "insufficient balance",
                                               "insufficient funds", "exceeded your current quota", "billing"})) {
        return {Tag::quota_exhausted};
    }
    if (contains_any(m, std::array<std::string_view, 7>{"rate limit", "rate-limit", "ratelimit", "overloaded",
                                                        "too many requests", "at capacity",
                                                        "temporarily unavailable due to load"})) {
        return {Tag::throttled};
    }
    if (contains_any(m, std::array<std::string_view, 15>{"exceeds the context window", "context length",
                                                         "context window", "too long", "too many tokens",
                                                         "invalid params", "invalid parameter", "invalid request",
                                                         "invalid tool schema", "invalid schema", "does not support",
                                                         "not supported", "unsupported", "max_tokens", "max tokens"})) {
        return {Tag::rejected};
    }
    // The answer when nothing was recognized. build_provider_failure makes it retryable and open
    // to failover, unlike rejected, so an unknown error does not end the request by itself.
    return {Tag::stream_failed};
}

// Turns the sorted kind into a failure with the same messages and flags that build_status_failure
// uses for the matching statuses. The detail is stored as given, so the caller must have sanitized
// it; passing none leaves the failure without one.
Failure build_provider_failure(ProviderRejectionKind kind, std::optional<std::string> detail) {
    using Tag = ProviderRejectionKind::Tag;
    Failure f;
    switch (kind.tag) {
        case Tag::rejected: f = make(FailureClass::invalid_request, kRejectedMessage, false, false); break;
        case Tag::throttled: f = make(FailureClass::throttled, kThrottledMessage, false, true); break;
        case Tag::quota_exhausted: f = make(FailureClass::provider_quota, kQuotaMessage, false, true); break;
        case Tag::authentication_failed:
            f = make(FailureClass::provider_authentication, kAuthMessage, false, true);
            break;
        case Tag::deployment_not_found:
            f = make(FailureClass::provider_not_found, kNotFoundMessage, false, true);
            break;
        case Tag::stream_failed: f = make(FailureClass::provider_internal, "provider stream failed", true, true); break;
        case Tag::refusal: f = build_refusal_failure(kind.reason); break;
    }
    f.provider_detail = std::move(detail);
    return f;
}

// ---------------------------------------------------------------------------------------------
// Retry-After

namespace {

// Days from 1970-01-01 in the Gregorian calendar. The year is taken to start in March, which puts
// the leap day last. For 1970-01-01 the year becomes 1969: era 4, year of era 369, day of year
// 306, day of era 135080; 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // For months after February the -3 is converted to unsigned and the sum wraps, which still
    // gives the right month: March becomes 0 and December 9. January and February become 10 and
    // 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<unsigned> month_of(std::string_view s) {
    constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (unsigned i = 0; i < 12; ++i)
        if (s == kMonths[i]) return i + 1;
    return std::nullopt;
}

// Checks that the word is a weekday, with exact capitals. Nobody compares it with the date, so a
// date under the wrong weekday is still accepted.
bool is_day_name(std::string_view s, bool long_form) {
    constexpr std::array<std::string_view, 7> kShort = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    constexpr std::array<std::string_view, 7> kLong = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
    return long_form ? equals_any(s, kLong) : equals_any(s, kShort);
}

// Demands exactly `n` digits, with no sign or space. Callers ask for four at most, so the sum
// cannot overflow.
std::optional<unsigned> digits(std::string_view s, std::size_t n) {
    if (s.size() != n) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (!is_ascii_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// "HH:MM:SS"
std::optional<std::int64_t> time_of_day(std::string_view s) {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
    auto h = digits(s.substr(0, 2), 2), m = digits(s.substr(3, 2), 2), sec = digits(s.substr(6, 2), 2);
    // Second 60 is let through for leap seconds. It is simply added, so 23:59:60 gives 86400, the
    // first second of the next day.
    if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
    return std::int64_t{*h} * 3600 + std::int64_t{*m} * 60 + std::int64_t{*sec};
}

// The month is checked before it indexes the table of days. Day 29 of February passes in leap
// years alone. With day 9075 for 1994-11-06 and 31777 seconds for 08:49:37 the result is
// 784111777.
std::optional<std::int64_t> civil_seconds(std::int64_t year, unsigned month, unsigned day, std::int64_t tod) {
    constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    const unsigned max_day = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (day > max_day) return std::nullopt;
    return days_from_civil(year, month, day) * 86400 + tod;
}

// Runs of spaces leave no empty parts. That is what makes the padded day in "Nov  6" a part of its
// own and keeps the count of parts fixed for each date form. The parts are views into `s`.
std::vector<std::string_view> split_spaces(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    // The three forms have six, four and five parts, so the count picks the form before any field
    // is read. Names and "GMT" are case-sensitive, and any field that fails leaves the date
    // unread.
    const auto parts = split_spaces(text);
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (parts.size() == 6 && parts[0].size() == 4 && parts[0].back() == ',' &&
        is_day_name(parts[0].substr(0, 3), false) && parts[5] == "GMT") {
        auto day = digits(parts[1], 2);
        auto month = month_of(parts[2]);
        auto year = digits(parts[3], 4);
        auto tod = time_of_day(parts[4]);
        if (day && month && year && tod) return civil_seconds(*year, *month, *day, *tod);
        return std::nullopt;
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (parts.size() == 4 && parts[0].size() > 1 && parts[0].back() == ',' &&
        is_day_name(parts[0].substr(0, parts[0].size() - 1), true) && parts[3] == "GMT") {
        // The date part is cut by position: "06-Nov-94" has nine characters with hyphens at 2 and
        // 6.
        const std::string_view d = parts[1];
        if (d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
        auto day = digits(d.substr(0, 2), 2);
        auto month = month_of(d.substr(3, 3));
        auto yy = digits(d.substr(7, 2), 2);
        auto tod = time_of_day(parts[2]);
        if (!day || !month || !yy || !tod) return std::nullopt;
        // Two-digit years: the nearer century (never more than 50 years ahead).
        const std::int64_t year = *yy < 50 ? 2000 + *yy : 1900 + *yy;
        return civil_seconds(year, *month, *day, *tod);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (parts.size() == 5 && is_day_name(parts[0], false)) {
        auto month = month_of(parts[1]);
        // Splitting has removed the padding, so a day below ten arrives as a single digit here,
        // while the other two forms insist on two.
        std::optional<unsigned> day = parts[2].size() == 1 ? digits(parts[2], 1) : digits(parts[2], 2);
        auto tod = time_of_day(parts[3]);
        auto year = digits(parts[4], 4);
        if (month && day && tod && year) return civil_seconds(*year, *month, *day, *tod);
    }
    return std::nullopt;
}

// Gives the delay in whole seconds, from either a number or an HTTP date measured against `now`.
// Nothing is returned for an absent or unreadable header, for a delay of zero, for a date that has
// passed, and for a delay beyond 32 bits.
std::optional<std::uint32_t> parse_retry_after(const server::Headers& headers,
                                               std::chrono::system_clock::time_point now) {
    auto raw = headers.find("retry-after");
    if (!raw) return std::nullopt;
    for (unsigned char c : *raw) {
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
    }
    std::string_view v = trim_unicode(*raw);
    std::string_view number = v;
    if (number.starts_with('+')) number.remove_prefix(1);
    // Once the value is all digits it is treated as a number for good: one that is too large gives
    // nothing and is not tried as a date.
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t n = 0;
        for (char c : number) {
            n = n * 10 + static_cast<unsigned>(c - '0');
            // Tested after each digit, so the sum is cut off long before 64 bits could overflow,
            // however many digits the header holds.
            if (n > 0xFFFFFFFFull) return std::nullopt;
        }
        if (n == 0) return std::nullopt;
        return static_cast<std::uint32_t>(n);
    }
    auto date = parse_http_date(v);
    if (!date) return std::nullopt;
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Dates beyond what nanoseconds since 1970 can hold are certainly too far away.
    if (*date > 9'000'000'000LL) return std::nullopt;
    const std::int64_t diff = *date * 1'000'000'000LL - now_ns;
    if (diff <= 0) return std::nullopt;
    // Rounds up, so that the client never comes back before the moment the provider named: half a
    // second left becomes 1, and 1.5 seconds become 2.
    const std::int64_t seconds = (diff + 999'999'999) / 1'000'000'000;
    if (seconds > 0xFFFFFFFFLL) return std::nullopt;
    return static_cast<std::uint32_t>(seconds);
}

// ---------------------------------------------------------------------------------------------
// Word checks of the upstream failure

std::optional<std::string> format_http_provider_detail(std::optional<std::string> detail, std::uint16_t status) {
    // Without a detail the result is nothing, not the bare status. Callers that want "http 400" by
    // itself have to add it.
    if (!detail) return std::nullopt;
    return status_detail(status) + ": " + *detail;
}

namespace {

// Works on JSON bodies alone. The phrase checks built on it therefore answer false for plain text,
// even when the phrase is in it.
std::optional<std::string> body_message_lower(std::string_view body, ProviderDialect dialect) {
    auto value = parse_error_body_json(body);
    if (!value) return std::nullopt;
    auto message = rejection_shapes::extract_error_message(dialect, *value);
    if (!message) return std::nullopt;
    return ascii_lower(*message);
}

}  // namespace

bool is_quota_exhaustion_error(std::string_view body, ProviderDialect dialect) {
    auto m = body_message_lower(body, dialect);
    return m && contains_any(*m, std::array<std::string_view, 6>{"insufficient quota", "insufficient balance",
                                                                 "insufficient credits", "insufficient funds",
                                                                 "not enough balance", "exceeded your current quota"});
}

// When this holds, classify_upstream_failure keeps the class invalid_request but allows failover,
// since the rule on where a system message may stand differs between providers.
bool is_system_message_position_error(std::string_view body, ProviderDialect dialect) {
    auto m = body_message_lower(body, dialect);
    return m && !m->empty() &&
           contains_any(*m, std::array<std::string_view, 3>{"system message must be at the beginning",
                                                            "system message should be at the beginning",
                                                            "only the first message can be a system message"});
}

bool is_unverifiable_content_error(std::string_view body, ProviderDialect dialect) {
    if (dialect != ProviderDialect::openai_responses) return false;
    auto value = parse_error_body_json(body);
    return value && rejection_shapes::mentions_unverifiable_content(*value);
}

// Tells whether classify_upstream_failure would look at a body for this status, so it must mirror
// that function's early returns. It is true for 400, 403, 404, 422 and 429, false for 401, 402 and
// 500. If it said false where the classifier reads the body, quota, refusal and item errors would
// be reported by status alone.
bool upstream_failure_reads_body(std::uint16_t status, ProviderDialect dialect) {
    if (dialect == ProviderDialect::typesafe_halvorn) return false;
    if (status == 403 || status == 404 || status == 429) return true;
    return build_status_failure(status).failure_class == FailureClass::invalid_request;
}

// The status gives a base failure and the body may replace it with a more exact one. The body is
// optional and each use of it is guarded. Branches for 429, 404 and 403 each return, so the long
// tail handles just the statuses whose base class is invalid_request.
Failure classify_upstream_failure(std::uint16_t status, const server::Headers& headers,
                                  std::optional<std::string_view> body, const json::Value& json_body,
                                  ProviderDialect dialect, std::chrono::system_clock::time_point now) {
    const std::optional<json::Object> rate_limit = collect_rate_limit_headers(headers);
    const std::optional<std::uint32_t> retry = parse_retry_after(headers, now);
    // Every failure built below starts without the provider's rate-limit data, so each return has
    // to pass through this. `base` gets it once, at the start, and is then returned as it is.
    const auto attach = [&](Failure f) { return attach_rate_limit_info(std::move(f), rate_limit, retry); };

    Failure base = attach(build_status_failure(status));
    const std::string sd = status_detail(status);
    // For an invalid request the detail stays unset, because it is to come from the body. For the
    // other classes the bare status is a useful default that later branches may improve.
    if (base.failure_class != FailureClass::invalid_request) base.provider_detail = sd;
    if (dialect == ProviderDialect::typesafe_halvorn) return base;
    if (base.failure_class != FailureClass::invalid_request && status != 403 && status != 404 && status != 429) {
        return base;
    }

    // The model's name must survive redaction. A name like "model-4b" mixes letters and digits,
    // and redact_detail_word would otherwise take it for a key.
    std::vector<std::string> kept;
    if (const json::Value* model = json_body.find("model"); model && model->is_string())
        kept.push_back(model->as_string());

    // Looks at the raw bytes before any branch on the status, so it applies to a 400 as much as to
    // a 429, and to bodies that are not JSON. The detail is a fixed word and carries nothing from
    // the body.
    if (body && is_policy_blocked_account_error(*body)) {
        Failure f = make(FailureClass::provider_authentication, kAuthMessage, false, true);
        f.provider_detail = sd + ": account_policy_block";
        return attach(std::move(f));
    }

    if (status == 429) {
        // A 429 may mean "slow down" or "out of credit", and just the error code tells them apart
        // here; the message is not searched. With a generic code or none, the base failure and its
        // "http 429" stand.
        std::optional<std::string> code =
            body ? rejection_shapes::read_provider_error_code(dialect, *body) : std::nullopt;
        std::optional<std::string> detail;
        if (code && !rejection_shapes::is_generic_error_code(*code)) detail = sd + ": " + *code;
        if (is_quota_code_word(code)) {
            Failure f = make(FailureClass::provider_quota, kQuotaMessage, false, true);
            f.provider_detail = std::move(detail);
            return attach(std::move(f));
        }
        if (detail) base.provider_detail = std::move(detail);
        return base;
    }

    if (status == 404) {
        const bool openai =
            dialect == ProviderDialect::openai_responses || dialect == ProviderDialect::openai_compatible;
        if (!body || !openai) return base;
        auto value = parse_error_body_json(*body);
        if (!value) return base;
        const json::Value* error = value->find("error");
        // A type found here proves that `error` is an object, which the lookups on it further down
        // depend on.
        const json::Value* type_value = error != nullptr && error->is_object() ? error->find("type") : nullptr;
        const std::string* type = type_value != nullptr ? type_value->if_string() : nullptr;
        // A 404 normally means that the deployment is missing, and another may serve the request.
        // This branch picks out the case where the deployment exists but an item the request
        // refers to does not. It becomes an invalid request without failover, since the caller has
        // to resend that content.
        if (type != nullptr && *type == "invalid_request_error" &&
            !rejection_shapes::is_model_not_found_code(dialect, *body)) {
            const json::Value* param = error->find("param");
            const json::Value* message = error->find("message");
            bool item = param != nullptr && param->is_string() && param->as_string() == "input";
            if (!item && message != nullptr && message->is_string()) {
                const std::string& m = message->as_string();
                // These openings are matched with their capitals at the very start of the message.
                // They are needed when "param" does not name "input".
                item = m.starts_with("Item with id ") || m.starts_with("Conversation with id ") ||
                       m.starts_with("Previous response with id ") || m.starts_with("Response with id ");
            }
            if (item) {
                Failure f = make(FailureClass::invalid_request, kProviderItemMessage, false, false);
                f.rejected_parameter = rejection_shapes::read_rejected_argument(dialect, *body);
                f.provider_detail = build_body_provider_detail(dialect, *body, kept);
                return attach(std::move(f));
            }
        }
        return base;
    }

    if (status == 403) {
        std::optional<json::Value> value = body ? parse_error_body_json(*body) : std::nullopt;
        if (dialect == ProviderDialect::openai_compatible && value && value->is_object()) {
            const json::Value* error = value->find("error");
            const json::Value* metadata = error != nullptr ? error->find("metadata") : nullptr;
            if (metadata != nullptr && metadata->is_object()) {
                const json::Value* funnel = metadata->find("routing_funnel");
                const json::Value* step = metadata->find("failed_routing_step");
                // Both fields must be present and filled. Together they say that no route for the
                // model was left, so the failure is about the lane and not about the credential,
                // which is what a 403 would otherwise mean.
                if (funnel != nullptr && funnel->is_array() && !funnel->as_array().empty() && step != nullptr &&
                    step->is_string() && !trim_unicode(step->as_string()).empty()) {
                    return attach(make(FailureClass::provider_not_found, kRoutedLaneMessage, false, true));
                }
            }
        }
        std::optional<std::string> code =
            body ? rejection_shapes::read_provider_error_code(dialect, *body) : std::nullopt;
        if (is_quota_code_word(code)) {
            Failure f = make(FailureClass::provider_quota, kQuotaMessage, false, true);
            f.provider_detail = sd + ": " + *code;
            return attach(std::move(f));
        }
        if ((dialect == ProviderDialect::openai_responses || dialect == ProviderDialect::openai_compatible) && value) {
            auto fields = read_provider_error_fields(*value);
            constexpr std::string_view kGemini = "Gemini blocked the request: PROHIBITED_CONTENT";
            // Holds a 403 to the exact filter message. The result is a refusal instead of the
            // authentication failure in `base`, so nobody is sent to check a working credential.
            if (fields && fields->code && trim_unicode(*fields->code) == "403" && fields->message &&
                *fields->message == kGemini) {
                Failure f = build_refusal_failure(RefusalReason::content_policy);
                f.provider_detail = sanitize_provider_detail(kGemini, {});
                return attach(std::move(f));
            }
        }
        return base;
    }

    // Every other status: the base class is invalid_request.
    if (body && rejection_shapes::is_model_not_found_code(dialect, *body)) {
        // Some providers report an unknown model with a status such as 400. Left as an invalid
        // request it would block failover, although another deployment may well have the model.
        Failure f = make(FailureClass::provider_not_found, kNotFoundMessage, false, true);
        f.provider_detail = sd + ": model_not_found";
        return attach(std::move(f));
    }
    std::optional<std::string> rejected =
        body ? rejection_shapes::read_rejected_argument(dialect, *body) : std::nullopt;
    std::optional<std::string> code;
    std::optional<std::string> detail;
    if (body) {
        if (dialect == ProviderDialect::openai_compatible) {
            std::optional<rejection_shapes::ContentFilterRejection> filter;
            if (auto value = parse_error_body_json(*body)) {
                filter = rejection_shapes::read_content_filter_rejection(*value);
            } else {
                // The body may be an event stream instead of one JSON value. Each line starting
                // with "data:" is then parsed by itself until one holds a filter rejection. Lines
                // that do not parse are passed over.
                std::string_view rest = *body;
                while (!filter) {
                    const auto nl = rest.find('\n');
                    std::string_view line = rest.substr(0, nl);
                    // Lines may end in CR LF; the split at the newline leaves the CR behind.
                    if (line.ends_with('\r')) line.remove_suffix(1);
                    if (line.starts_with("data:")) {
                        auto parsed = json::parse_json_value(trim_unicode(line.substr(5)));
                        if (parsed) filter = rejection_shapes::read_content_filter_rejection(*parsed);
                    }
                    // Checked after the line was read, so a last line without a newline is still
                    // examined.
                    if (nl == std::string_view::npos) break;
                    rest.remove_prefix(nl + 1);
                }
            }
            if (filter) {
                const RefusalReason reason = classify_policy_category(filter->category, filter->message);
                std::optional<std::string> d;
                // The message is preferred as detail. When there is none, or sanitizing refuses
                // it, the category is used.
                if (filter->message) d = sanitize_provider_detail(*filter->message, kept);
                if (!d) d = filter->category;
                Failure f = build_refusal_failure(reason);
                f.provider_detail = std::move(d);
                return attach(std::move(f));
            }
        }
        code = rejection_shapes::read_provider_error_code(dialect, *body);
        detail = build_body_provider_detail(dialect, *body, kept);
        // With no usable message the code is better than nothing, unless it is a generic one that
        // would tell the reader nothing.
        if (!detail && code && !rejection_shapes::is_generic_error_code(*code)) detail = code;
        if (auto value = parse_error_body_json(*body)) {
            if (auto message = rejection_shapes::extract_error_message(dialect, *value)) {
                // The message may itself contain another provider's error response. That inner
                // error is the real cause, so it is classified by its own code and message.
                if (auto wrapped = rejection_shapes::decode_wrapped_error_response(*message)) {
                    const std::optional<std::string_view> wc =
                        wrapped->code ? std::optional<std::string_view>(*wrapped->code) : std::nullopt;
                    const ProviderRejectionKind kind =
                        classify_provider_error_code(wc, wrapped->message, wrapped->message);
                    std::optional<std::string> d = sanitize_provider_detail(wrapped->message, kept);
                    // A clear inner class is returned with the outer status in the detail. The two
                    // kinds left out add nothing: rejected agrees with the base class, and
                    // stream_failed means unrecognized and would make a 4xx retryable.
                    if (kind.tag != ProviderRejectionKind::Tag::rejected &&
                        kind.tag != ProviderRejectionKind::Tag::stream_failed) {
                        return attach(build_provider_failure(kind, format_http_provider_detail(std::move(d), status)));
                    }
                    // From here the inner error replaces the outer one, even where it has no
                    // detail or code, so the outer code no longer takes part in the quota and
                    // policy tests below.
                    detail = std::move(d);
                    code = wrapped->code;
                }
            }
        }
    }
    // Either a known code or a phrase in the body's message is enough. Quota is tested before
    // policy, and the detail falls back to the bare status, for example "http 400".
    if (is_quota_code_word(code) || (body && is_quota_exhaustion_error(*body, dialect))) {
        Failure f = make(FailureClass::provider_quota, kQuotaMessage, false, true);
        f.provider_detail = detail ? sd + ": " + *detail : sd;
        return attach(std::move(f));
    }
    if (is_policy_category(code)) {
        // No message is passed, so the reason comes from the code alone: "cbrn" gives its own
        // reason, while plain "refusal" gives unspecified.
        Failure f = build_refusal_failure(classify_policy_category(code, std::nullopt));
        f.provider_detail = std::move(detail);
        return attach(std::move(f));
    }
    // Nothing more exact was found, so the request is blamed. It is not repeated on the same
    // deployment, and another is allowed just for a misplaced system message, which a different
    // provider may accept.
    base.rejected_parameter = std::move(rejected);
    base.provider_detail = std::move(detail);
    base.retryable_same_deployment = false;
    base.failover_eligible = body && is_system_message_position_error(*body, dialect);
    base.encrypted_content_unverified = body && is_unverifiable_content_error(*body, dialect);
    return base;
}

// ---------------------------------------------------------------------------------------------
// Provider detail

namespace {

// Covers the Unicode white-space characters beyond the ASCII ones too. sanitize_provider_detail
// refuses text that holds any of them other than the plain space and the tab.
bool is_unicode_space(std::uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Letters and numbers. Without Unicode tables: ASCII exactly, and above ASCII everything except
// the punctuation, symbol, space and control blocks a provider message is likely to hold.
bool is_alphanumeric(std::uint32_t cp) noexcept {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    if (cp <= 0xBF) {
        // The letters and numbers between the signs of this range: ordinal marks, superscript
        // digits, the micro sign and the fractions.
        return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA || cp == 0xBC ||
               cp == 0xBD || cp == 0xBE;
    }
    if (cp == 0xD7 || cp == 0xF7) return false;
    if (cp >= 0x2000 && cp <= 0x206F) return false;  // general punctuation
    if (cp >= 0x20A0 && cp <= 0x20CF) return false;  // currency
    if (cp >= 0x2190 && cp <= 0x245F) return false;  // arrows, mathematical and technical symbols
    if (cp >= 0x2500 && cp <= 0x2775) return false;  // box drawing, shapes, dingbats
    // The gap from 0x2776 to 0x2793 is deliberate: it holds circled digits, which are numbers.
    // Enclosed numbers from 0x2460 on stay alphanumeric for the same reason.
    if (cp >= 0x2794 && cp <= 0x2BFF) return false;
    // Leaves out 0x3005 to 0x3007 and 0x3021 to 0x3029, which are letters and numerals among the
    // CJK punctuation.
    if ((cp >= 0x3000 && cp <= 0x3004) || (cp >= 0x3008 && cp <= 0x3020) || cp == 0x3030) return false;
    if (cp >= 0xFE30 && cp <= 0xFE4F) return false;
    if ((cp >= 0xFF01 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF40) ||
        (cp >= 0xFF5B && cp <= 0xFF65)) {
        return false;
    }
    if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;  // emoji and pictographs
    // chars_of puts this value in place of malformed bytes, so broken bytes at the edge of a word
    // count as punctuation and not as part of its core.
    if (cp == 0xFFFD) return false;
    return true;
}

// One decoded character with its byte offset and byte length, so that a position counted in
// characters can be turned back into a cut in the original bytes.
struct Char {
    std::uint32_t cp;
    std::size_t at;
    std::size_t len;
};

std::vector<Char> chars_of(std::string_view s) {
    std::vector<Char> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint32_t cp = 0;
        bool ok = false;
        std::size_t len = json::decode_utf8(s, i, cp, ok);
        if (!ok) cp = 0xFFFD;
        // A length of zero would leave `i` where it is and the loop would never end, so each step
        // moves on by at least one byte.
        if (len == 0) len = 1;
        out.push_back({cp, i, len});
        i += len;
    }
    return out;
}

// Recognizes the shape of an IPv4 address, four runs of digits joined by dots. The size of each
// number is not checked. "1.2.3" has three groups and fails, and so does a trailing dot, because
// the run after it is empty.
bool is_four_digit_groups(std::string_view core) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < core.size() && is_ascii_digit(core[i])) ++i;
        if (i == start) return false;
        ++groups;
        if (i == core.size()) break;
        if (core[i] != '.') return false;
        ++i;
    }
    return groups == 4;
}

}  // namespace

// Counts characters instead of bytes, so the cut never splits a well-formed multi-byte character.
// A malformed byte counts as one. Text shorter than `count` comes back whole, and the result is a
// view into `text`.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        std::uint32_t cp = 0;
        bool ok = false;
        const std::size_t len = json::decode_utf8(text, i, cp, ok);
        i += len == 0 ? 1 : len;
    }
    return text.substr(0, std::min(i, text.size()));
}

// Decides on one word without spaces. The tests run on its core, from the first to the last
// alphanumeric character, so brackets and commas around it do not hide a key. The order sets the
// priorities: addresses and identifiers first, then kept words, then quoted words, then the
// mixed-character rule.
std::string redact_detail_word(std::string_view word, KeptWords kept_words) {
    const auto chars = chars_of(word);
    std::size_t first_alnum = chars.size(), last_alnum = chars.size();
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (is_alphanumeric(chars[i].cp)) {
            if (first_alnum == chars.size()) first_alnum = i;
            last_alnum = i;
        }
    }
    // Punctuation after the core is kept and anything before it is dropped: "(ab12)," becomes
    // "[redacted]),". A word with no alphanumeric character is replaced whole.
    const auto redacted = [&] {
        std::string out = "[redacted]";
        if (last_alnum != chars.size()) out.append(word.substr(chars[last_alnum].at + chars[last_alnum].len));
        return out;
    };
    // Tested on the whole word and ahead of the kept words, so neither a quote nor a kept word can
    // bring a link or a mail address through.
    if (contains(word, "://") || contains(word, "@")) return redacted();
    if (first_alnum == chars.size()) return std::string(word);
    const std::size_t core_begin = chars[first_alnum].at;
    const std::size_t core_end = chars[last_alnum].at + chars[last_alnum].len;
    const std::string_view core = word.substr(core_begin, core_end - core_begin);
    if (core.size() >= 4 && ascii_lower(core.substr(0, 4)) == "arn:") return redacted();
    // The length and hyphen count of a UUID. The digits themselves are not checked, so other text
    // of that shape is redacted too.
    if (core.size() == 36 && std::count(core.begin(), core.end(), '-') == 4) return redacted();
    // The whole core must equal a kept word, ignoring ASCII case; containing one is not enough.
    // The word is returned with its own spelling and punctuation.
    for (const std::string& k : kept_words)
        if (ascii_iequals(core, k)) return std::string(word);
    if (is_four_digit_groups(core)) return redacted();
    // Providers quote field names and values from the request, so a word that opens with a quote
    // is kept even when it mixes letters and digits. The closing quote is not required.
    if (word.starts_with('"') || word.starts_with('\'') || word.starts_with('`')) return std::string(word);
    bool digit = false, letter = false, plain = true;
    for (char c : core) {
        if (is_ascii_digit(c)) {
            digit = true;
        } else if (is_ascii_letter(c)) {
            letter = true;
        } else if (c != '-' && c != '_') {
            plain = false;
        }
    }
    // Letters and digits mixed, with nothing but hyphens and underscores between them, look like a
    // key or an identifier. "ab12-cd" is redacted. "max_tokens" has no digit, "4096" no letter,
    // and "v1.2" has a dot, so all three stay.
    if (plain && digit && letter) return redacted();
    return std::string(word);
}

// Splits at single spaces and puts them back, so the spacing is unchanged. Words are redacted
// before the text is shortened; the other way round, the cut could leave a piece of a key that no
// longer looks like one.
std::string format_provider_detail(std::string_view text, KeptWords kept_words) {
    std::string out;
    std::size_t i = 0;
    while (true) {
        const std::size_t sp = text.find(' ', i);
        const std::string_view word = text.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
        if (i != 0) out += ' ';
        out += redact_detail_word(word, kept_words);
        if (sp == std::string_view::npos) break;
        i = sp + 1;
    }
    const auto chars = chars_of(out);
    if (chars.size() > 240) {
        // Keeps 239 characters and adds an ellipsis as the 240th. The cut uses the byte offset of
        // a character, so the text stays valid UTF-8 there.
        out.resize(chars[239].at);
        out += "\xE2\x80\xA6";
    }
    return out;
}

// Refuses text with control characters or unusual spaces instead of repairing it, so a message
// with a line break inside gives no detail at all. Breaks at the ends do no harm, since they are
// trimmed first. Tabs are allowed and become spaces below.
std::optional<std::string> sanitize_provider_detail(std::string_view text, KeptWords kept_words) {
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    for (const Char& c : chars_of(trimmed)) {
        if (c.cp == '\t') continue;
        if (c.cp <= 0x1F || (c.cp >= 0x7F && c.cp <= 0x9F)) return std::nullopt;
        if (c.cp != ' ' && is_unicode_space(c.cp)) return std::nullopt;
    }
    // format_provider_detail splits at spaces alone. A tab left in place would join two words into
    // one and change what the redaction sees, so each run of spaces and tabs becomes one space.
    std::string collapsed;
    std::size_t i = 0;
    while (i < trimmed.size()) {
        while (i < trimmed.size() && (trimmed[i] == ' ' || trimmed[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < trimmed.size() && trimmed[i] != ' ' && trimmed[i] != '\t') ++i;
        if (i > start) {
            if (!collapsed.empty()) collapsed += ' ';
            collapsed.append(trimmed.substr(start, i - start));
        }
    }
    return format_provider_detail(collapsed, kept_words);
}

std::optional<std::string> build_body_provider_detail(ProviderDialect dialect, std::string_view body,
                                                      KeptWords kept_words) {
    auto value = parse_error_body_json(body);
    if (!value) {
        if (dialect == ProviderDialect::typesafe_halvorn) return std::nullopt;
        const std::string_view t = trim_unicode(body);
        // Plain text is used as a detail when it is at most 512 bytes. A first character of '<'
        // points to markup, and '[' or '{' to JSON that did not parse; neither reads as a message.
        if (t.empty() || t.size() > 512 || t.front() == '<' || t.front() == '[' || t.front() == '{')
            return std::nullopt;
        return sanitize_provider_detail(t, kept_words);
    }
    auto message = rejection_shapes::extract_error_message(dialect, *value);
    if (!message) return std::nullopt;
    if (dialect == ProviderDialect::openai_compatible) {
        auto fields = read_provider_error_fields(*value);
        if (fields && fields->error_object != nullptr) {
            // The metadata can carry a more exact message than the outer one. Once found it is
            // final: if sanitizing refuses it, the outer message is not used instead. The object
            // it is read from lives inside `value`, which stays alive here.
            if (auto meta = rejection_shapes::read_error_metadata(*fields->error_object, *message)) {
                return sanitize_provider_detail(*meta, kept_words);
            }
        }
    }
    return sanitize_provider_detail(*message, kept_words);
}

namespace {

// The order here is the order of the collected object, and these lower-case spellings become its
// keys, however the provider wrote the names.
constexpr std::array<std::string_view, 23> kRateLimitHeaders = {
    "retry-after",
    "x-ratelimit-limit-requests",
    "x-ratelimit-remaining-requests",
    "x-ratelimit-limit-tokens",
    "x-ratelimit-remaining-tokens",
    "anthropic-ratelimit-requests-limit",
    "anthropic-ratelimit-requests-remaining",
    "anthropic-ratelimit-tokens-limit",
    "anthropic-ratelimit-tokens-remaining",
    "x-codex-primary-used-percent",
    "x-codex-primary-reset-after-seconds",
    "x-codex-primary-reset-at",
    "x-codex-primary-window-minutes",
    "x-codex-secondary-used-percent",
    "x-codex-secondary-reset-after-seconds",
    "x-codex-secondary-reset-at",
    "x-codex-secondary-window-minutes",
    "anthropic-ratelimit-unified-5h-utilization",
    "anthropic-ratelimit-unified-5h-reset",
    "anthropic-ratelimit-unified-5h-status",
    "anthropic-ratelimit-unified-7d-utilization",
    "anthropic-ratelimit-unified-7d-reset",
    "anthropic-ratelimit-unified-7d-status",
};

// Derived from the table, so a new entry adjusts the length filter by itself. The bounds are now
// 11 and 42 bytes.
constexpr std::size_t kShortestRateLimitHeader =
    std::ranges::min(kRateLimitHeaders, {}, &std::string_view::size).size();
constexpr std::size_t kLongestRateLimitHeader =
    std::ranges::max(kRateLimitHeaders, {}, &std::string_view::size).size();

}  // namespace

std::optional<json::Object> collect_rate_limit_headers(const server::Headers& headers) {
    // One pass over the answer's headers (a provider sends a dozen or more), each name held
    // against the table's names of its length; the first value of each name, in the table's order.
    std::array<const std::string*, kRateLimitHeaders.size()> first{};
    bool any = false;
    for (const server::Header& h : headers.items()) {
        const std::size_t n = h.name.size();
        if (n < kShortestRateLimitHeader || n > kLongestRateLimitHeader) continue;
        for (std::size_t i = 0; i < kRateLimitHeaders.size(); ++i) {
            if (kRateLimitHeaders[i].size() != n || !server::ascii_iequals(h.name, kRateLimitHeaders[i])) continue;
            // The first header of a name wins, and later duplicates are ignored even if the first
            // value turns out unusable below. The pointers refer to `headers`, which outlives this
            // call.
            if (first[i] == nullptr) first[i] = &h.value;
            any = true;
            break;
        }
    }
    if (!any) return std::nullopt;
    json::Object out;
    for (std::size_t i = 0; i < kRateLimitHeaders.size(); ++i) {
        if (first[i] == nullptr) continue;
        const std::string_view value = *first[i];
        // A value with bytes outside printable ASCII, the tab excepted, is left out whole. That
        // can empty the object although names were found, hence the second check before the
        // return.
        bool ok = true;
        for (unsigned char c : value) ok = ok && ((c >= 0x20 && c <= 0x7E) || c == '\t');
        if (ok) out.insert_new(std::string(kRateLimitHeaders[i]), json::Value(std::string(value)));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// For a credential that the customer supplied, the message has to address the customer instead of
// the gateway operator. Just authentication and quota failures change; other classes come back as
// they were. The retry flags and the provider detail are not touched.
Failure rewrite_failure_for_connected_credential(Failure failure, std::string_view provider) {
    const std::string p(provider);
    if (failure.failure_class == FailureClass::provider_authentication) {
        failure.safe_message = "your connected " + p +
                               " credential was rejected by the provider; update the key on this organization's " + p +
                               " provider connection and resend";
        failure.customer_owned = true;
    } else if (failure.failure_class == FailureClass::provider_quota) {
        failure.safe_message =
            "your connected " + p +
            " account has exhausted its quota or has billing disabled; fund or enable the account at " + p +
            " and resend";
        failure.customer_owned = true;
    }
    return failure;
}

// ---------------------------------------------------------------------------------------------
// Failover rules

std::string failover_name(FailureClass failure_class, std::optional<RefusalReason> reason) {
    if (failure_class != FailureClass::refusal) return std::string(records::name_of(failure_class));
    return "refusal:" + std::string(records::name_of(reason.value_or(RefusalReason::unspecified)));
}

FailoverRuleVerdict failure_matches_failover_rule(const records::DeploymentWire& rung, FailureClass failure_class,
                                                  std::optional<RefusalReason> reason) {
    // No list and an empty list differ: without a list the caller applies its own default, while
    // an empty one matches nothing and refuses every failure.
    if (!rung.failover_only_on) return FailoverRuleVerdict::no_rules;
    static constexpr std::array<std::string_view, 17> kEligible = {"timeout",
                                                                   "throttled",
                                                                   "transport",
                                                                   "guardrail",
                                                                   "unavailable",
                                                                   "provider_quota",
                                                                   "empty_completion",
                                                                   "provider_internal",
                                                                   "provider_not_found",
                                                                   "malformed_response",
                                                                   "provider_authentication",
                                                                   "refusal:cyber_policy",
                                                                   "refusal:cbrn",
                                                                   "refusal:content_policy",
                                                                   "refusal:recitation",
                                                                   "refusal:data_inspection",
                                                                   "refusal:unspecified"};
    const std::string name = failover_name(failure_class, reason);
    bool listed = false;
    for (const std::string& entry : *rung.failover_only_on) {
        // A bare "refusal" entry covers all refusal reasons, while a longer entry covers its own
        // reason.
        if (entry == name || (failure_class == FailureClass::refusal && entry == "refusal")) {
            listed = true;
            break;
        }
    }
    // Being listed is not enough. The name must also be in the table of classes that failover may
    // act on, so a rule that lists any other class is refused.
    return listed && equals_any(name, kEligible) ? FailoverRuleVerdict::matches : FailoverRuleVerdict::refuses;
}

// Tells whether the request still has somewhere to go: a later rung that takes this failure, or
// another try on the present one. The limit on total attempts and the deadline come first and rule
// out both.
bool any_later_rung_accepts_failure(std::uint32_t maximum_total_attempts,
                                    std::uint32_t maximum_same_deployment_attempts, const records::Route& route,
                                    std::chrono::steady_clock::time_point deadline, std::uint32_t attempts_made,
                                    std::uint32_t attempts_on_rung, std::optional<std::size_t> current_index,
                                    const Failure& failure, bool widen) {
    if (attempts_made >= maximum_total_attempts) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // For example, with one attempt made on this rung and a maximum of two, a retryable failure
    // still has one try left. This answer is used after the loop, when no later rung accepts.
    const bool same = failure.retryable_same_deployment && attempts_on_rung < maximum_same_deployment_attempts;
    // Rungs up to the current one are not considered again. Without a current index the whole
    // route is open.
    const std::size_t first = current_index ? *current_index + 1 : 0;
    for (std::size_t i = first; i < route.size(); ++i) {
        const auto verdict = failure_matches_failover_rule(route[i], failure.failure_class, failure.refusal_reason);
        // An eligible or widened failure is taken by each rung that does not refuse it, including
        // one without rules. Otherwise a rung has to name the failure in its rules, so a rung with
        // no rules does not accept it.
        if (failure.failover_eligible || widen) {
            if (verdict != FailoverRuleVerdict::refuses) return true;
        } else if (verdict == FailoverRuleVerdict::matches) {
            return true;
        }
    }
    return same;
}

}  // namespace cvn::stream_errors
