// Reading the admission reply. Written out by hand rather than through a record table so the
// route, the bulky member, is moved out of the reply, not copied.
#include "records/admission.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "records/reading.hpp"

namespace cvn::records {

namespace {

constexpr std::size_t kFieldCount = 24;

constexpr std::array<std::string_view, kFieldCount> kAdmissionKeys = {
    "request_id",
    "alias",
    "alias_revision_id",
    "stream",
    "include_usage",
    "exact_model_id",
    "route_reason",
    "route",
    "ignored_parameters",
    "maximum_total_attempts",
    "maximum_same_deployment_attempts",
    "physical_route_cap",
    "backoff",
    "refusal_failover",
    "throttle_redial",
    "envelope",
    "output_guardrail",
    "guardrail_input_pending",
    "guardrail_output_plan",
    "input_token_estimate",
    "maximum_output_tokens",
    "caller_scope",
    "web_search",
    "tool_search",
};

// Fields 1 to 8, 10 and 11 (counted from 1) are required; every other one has a default.
constexpr bool is_required(std::size_t i) noexcept { return i <= 7 || i == 9 || i == 10; }

constexpr std::string_view kAdmissionText = "struct Admission";
constexpr std::string_view kAdmissionArrayText = "struct Admission with 24 elements";

template <class T, class U>
Status assign(Result<T> r, U& slot) {
    if (!r) return std::unexpected(std::move(r.error()));
    slot = std::move(*r);
    return {};
}

// `owned`: every member may be moved out of v, not only the route.
Status read_field(std::size_t i, json::Value& v, Admission& a, bool owned = false) {
    const Input in = owned ? Input::owned(v) : Input::value(v);
    switch (i) {
        case 0: return assign(read_string(in), a.request_id);
        case 1: return assign(read_string(in), a.alias);
        case 2: return assign(read_string(in), a.alias_revision_id);
        case 3: return assign(read_bool(in), a.stream);
        case 4: return assign(read_bool(in), a.include_usage);
        case 5: return assign(read_string(in), a.exact_model_id);
        case 6: return assign(read_string(in), a.route_reason);
        case 7: return read_into(Input::owned(v), a.route);
        case 8: return read_into(in, a.ignored_parameters);
        case 9: return assign(read_u32(in), a.maximum_total_attempts);
        case 10: return assign(read_u32(in), a.maximum_same_deployment_attempts);
        case 11: return assign(read_optional_u32(in), a.physical_route_cap);
        case 12: return assign(read_backoff(in), a.backoff);
        case 13: return assign(read_bool(in), a.refusal_failover);
        case 14: return assign(read_throttle_redial(in), a.throttle_redial);
        case 15:
            if (v.is_null()) {
                a.envelope.reset();
                return {};
            }
            return assign(read_responses_envelope_value(v), a.envelope);
        case 16: return assign(read_output_guardrail_mode(in), a.output_guardrail);
        case 17: return assign(read_bool(in), a.guardrail_input_pending);
        case 18: return assign(read_output_plan(in), a.guardrail_output_plan);
        case 19: return assign(read_optional(in, read_u64), a.input_token_estimate);
        case 20: return assign(read_optional(in, read_u64), a.maximum_output_tokens);
        case 21: return assign(read_optional_string(in), a.caller_scope);
        case 22: return assign(read_web_search_admission(in), a.web_search);
        case 23: return assign(read_tool_search_admission(in), a.tool_search);
        default: return {};
    }
}

std::size_t find_key(std::string_view key, std::size_t& next) noexcept {
    return find_key_from(kAdmissionKeys, key, next, [](std::string_view k) { return k; });
}

constexpr std::size_t kRouteField = 7;

// The scalar members and the name list straight from the text: whether the read held, or
// nothing for a member read from its parsed value.
std::optional<bool> read_plain_text_field(std::size_t i, json::TextReader& r, Admission& a) {
    const Input in = Input::text(r);
    switch (i) {
        case 0: return assign(read_string(in), a.request_id).has_value();
        case 1: return assign(read_string(in), a.alias).has_value();
        case 2: return assign(read_string(in), a.alias_revision_id).has_value();
        case 3: return assign(read_bool(in), a.stream).has_value();
        case 4: return assign(read_bool(in), a.include_usage).has_value();
        case 5: return assign(read_string(in), a.exact_model_id).has_value();
        case 6: return assign(read_string(in), a.route_reason).has_value();
        case 8: return read_into(in, a.ignored_parameters).has_value();
        case 9: return assign(read_u32(in), a.maximum_total_attempts).has_value();
        case 10: return assign(read_u32(in), a.maximum_same_deployment_attempts).has_value();
        default: return std::nullopt;
    }
}

// The members of the reply's object, straight from the text; false at the first thing the
// parsed way must judge.
bool read_text_members(json::TextReader& r, Admission& a) {
    std::array<bool, kFieldCount> filled{};
    bool first = true;
    std::size_t next = 0;
    for (;;) {
        auto k = r.next_member(first);
        if (!k) return false;
        if (!*k) break;
        const std::size_t i = find_key(**k, next);
        // The parse keeps a repeated key's last value; an escalation is answered from the tree.
        if (i == kFieldCount && **k == "escalate") return false;
        if (i < kFieldCount && filled[i]) return false;
        if (i == kFieldCount) {
            if (!r.skip_value()) return false;
            continue;
        }
        filled[i] = true;
        if (i == kRouteField) {
            // The rungs, the bulk of the reply, read in place; the text form reads what a value
            // read of the parsed route would.
            if (!read_into(Input::text(r), a.route)) return false;
            continue;
        }
        // The plain members read from the text: a text read gives what a value read of the
        // parsed member gives, and refuses what it refuses.
        if (auto plain = read_plain_text_field(i, r, a)) {
            if (!*plain) return false;
            continue;
        }
        // Each other member parsed alone is the subtree the whole parse would give it.
        auto v = r.parse_value();
        if (!v || !read_field(i, *v, a, true)) return false;
    }
    if (!r.end_map()) return false;
    r.leave();
    if (!r.finish()) return false;
    for (std::size_t i = 0; i < kFieldCount; ++i)
        if (is_required(i) && !filled[i]) return false;
    return true;
}

}  // namespace

Result<Admission> read_admission(json::Value& reply) {
    Admission a;
    if (json::Object* o = reply.if_object()) {
        std::array<bool, kFieldCount> filled{};
        std::size_t next = 0;
        for (json::Member& m : *o) {
            const std::size_t i = find_key(m.key, next);
            if (i == kFieldCount) continue;
            // A parsed object holds each key once; kept for replies built by other means.
            if (filled[i]) return std::unexpected(json::duplicate_field(kAdmissionKeys[i]));
            if (auto s = read_field(i, m.value, a); !s) return std::unexpected(std::move(s.error()));
            filled[i] = true;
        }
        for (std::size_t i = 0; i < kFieldCount; ++i)
            if (is_required(i) && !filled[i]) return std::unexpected(json::missing_field(kAdmissionKeys[i]));
        return a;
    }
    json::Array* arr = reply.if_array();
    if (!arr) return std::unexpected(json::invalid_type(json::Found::of(reply), kAdmissionText));
    // Checked first so that a surplus element fails before the route is read.
    if (arr->size() > kFieldCount) return std::unexpected(json::invalid_length(arr->size(), "fewer elements in array"));
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (i >= arr->size()) {
            if (is_required(i)) return std::unexpected(json::invalid_length(i, kAdmissionArrayText));
            continue;
        }
        if (auto s = read_field(i, (*arr)[i], a); !s) return std::unexpected(std::move(s.error()));
    }
    return a;
}

bool read_admission_text(std::string_view text, Admission& out) {
    json::TextReader r(text);
    r.set_checked_skips(true);
    if (r.peek_ws() != '{' || !r.enter()) return false;
    r.eat();
    return read_text_members(r, out);
}

}  // namespace cvn::records
