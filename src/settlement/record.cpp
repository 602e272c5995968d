// Builds the settle and abandon texts; owns no state.
#include "settlement/record.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/shared_fields.hpp"
#include "respond.hpp"

namespace cvn::settlement {

namespace {

// The wire names, in the order of SettleOutcome.
constexpr std::array<std::string_view, 3> kSettleOutcomeNames = {"completed", "incomplete", "failed"};

// The enum value is used directly as an index without a bounds check, so a new SettleOutcome needs
// its name at the same position in the array.
std::string_view settle_outcome_name(SettleOutcome outcome) noexcept {
    return kSettleOutcomeNames[static_cast<std::size_t>(outcome)];
}

// An absent count is written as null, which keeps "not reported" apart from a reported 0.
json::Value counter_or_null(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(); }

// Builds the tree form of the usage member. write_settlement_json writes the same members by hand,
// so a member added, renamed or moved here must change there too.
json::Value make_usage_value(const events::TokenUsage& usage) {
    json::Object o;
    o.reserve(7);
    o.insert_new("input_tokens", counter_or_null(usage.input_tokens));
    o.insert_new("output_tokens", counter_or_null(usage.output_tokens));
    o.insert_new("cached_input_tokens", counter_or_null(usage.cached_input_tokens));
    o.insert_new("cache_creation_input_tokens", counter_or_null(usage.cache_creation_input_tokens));
    o.insert_new("cache_creation_1h_input_tokens", counter_or_null(usage.cache_creation_1h_input_tokens));
    o.insert_new("reasoning_tokens", counter_or_null(usage.reasoning_tokens));
    // Unlike the six counters, which turn into null, absent billed units leave the member out
    // altogether.
    if (usage.billed_units) o.insert_new("billed_units", records::make_billed_unit_value(*usage.billed_units));
    return json::Value(std::move(o));
}

// value in at least width digits at p; past its end.
char* put_padded(char* p, long long value, int width) {
    // A long long needs at most 19 digits and a sign, so the conversion always fits and ec needs
    // no check.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    const auto n = static_cast<int>(end - digits);
    // Pads but never cuts: 42 at width 3 gives "042", while a five-digit year at width 4 keeps all
    // five digits. The zeros go before whatever to_chars wrote, so a negative value would get them
    // ahead of its minus sign; the caller's clamp to 1970 keeps values from being negative.
    for (int i = n; i < width; ++i) *p++ = '0';
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    return p + n;
}

// Room for format_first_token_at's text, whatever the year.
constexpr std::size_t kFirstTokenAtRoom = 64;

// format_first_token_at's text at buf; its length.
std::size_t put_first_token_at(WallTime at, char* buf) {
    using namespace std::chrono;
    // Rounds down, so 7.0429 s gives 7.042 and the written time is never later than the real one.
    auto ms = floor<milliseconds>(at);
    if (ms.time_since_epoch().count() < 0) ms = sys_time<milliseconds>{};
    // Splits the time into a calendar day and the milliseconds since its midnight, which lie
    // between 0 and 24 hours. For 09:05:07.042 the remainder is 32,707,042 ms, which hh_mm_ss
    // divides into 9, 5, 7 and 42. The system clock counts in UTC, so no zone conversion is needed
    // before the fixed offset is appended.
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{ms - day};
    char* p = put_padded(buf, static_cast<int>(date.year()), 4);
    *p++ = '-';
    p = put_padded(p, static_cast<unsigned>(date.month()), 2);
    *p++ = '-';
    p = put_padded(p, static_cast<unsigned>(date.day()), 2);
    *p++ = 'T';
    p = put_padded(p, time.hours().count(), 2);
    *p++ = ':';
    p = put_padded(p, time.minutes().count(), 2);
    *p++ = ':';
    p = put_padded(p, time.seconds().count(), 2);
    *p++ = '.';
    p = put_padded(p, time.subseconds().count(), 3);
    // Copies the six characters without their terminating zero; callers must go by the returned
    // length, which is 29 for a four-digit year.
    std::memcpy(p, "+00:00", 6);
    return static_cast<std::size_t>(p + 6 - buf);
}

// Our own texts always read back; a text that does not (a caller's fault) is passed through.
template <class Change>
std::string rewrite(std::string text, Change&& change) {
    // Text that does not parse, or whose top level is not an object, comes back unchanged, so the
    // member the caller wanted to add is then absent and no error is reported.
    auto parsed = json::parse_json_value(text);
    if (!parsed || !parsed->is_object()) return text;
    change(parsed->as_object());
    // The whole text is written anew from the tree rather than patched at its end.
    return json::serialize_json_value(*parsed);
}

}  // namespace

// Shares put_first_token_at with write_settlement_json, so the tree form and the direct form show
// the same time identically.
std::string format_first_token_at(WallTime at) {
    char text[kFirstTokenAtRoom];
    return std::string(text, put_first_token_at(at, text));
}

// The reverse of settle_outcome_name, by exact match: the position found becomes the enum value,
// so both directions rest on the same array order. An empty or differently cased name falls
// through to failed.
SettleOutcome read_settle_outcome(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kSettleOutcomeNames.size(); ++i) {
        if (kSettleOutcomeNames[i] == name) return static_cast<SettleOutcome>(i);
    }
    return SettleOutcome::failed;
}

// First of the three tree steps; add_service_tier_member and add_stream_members extend the object
// it returns. The order of insertion is the order of the text, and write_settlement_json repeats
// it.
json::Object make_settlement_object(const SettlementFields& f) {
    const bool final_settlement = f.finalize == Finality::final;
    json::Object o;
    // Room for the full settlement: up to 14 members from here, then service_tier and up to three
    // stream members, so the later steps need not grow the object.
    o.reserve(18);
    o.insert_new("request_id", json::Value(f.request_id));
    o.insert_new("attempt_id", json::Value(f.attempt_id));
    o.insert_new("outcome", json::Value(settle_outcome_name(f.outcome)));
    o.insert_new("usage", f.usage ? make_usage_value(*f.usage) : json::Value());
    // A null list and an empty one both give [], so a reader of the text cannot tell them apart.
    json::Array names;
    if (f.tool_names) {
        names.reserve(f.tool_names->size());
        for (const auto& name : *f.tool_names) names.emplace_back(name);
    }
    o.insert_new("tool_names", json::Value(std::move(names)));
    o.insert_new("failure", f.failure ? records::make_settle_failure_value(*f.failure) : json::Value());
    o.insert_new("finalize", json::Value(final_settlement));
    o.insert_new("opened", json::Value(f.opened));
    // Without a failure this is false rather than null; the pointer is tested before it is
    // followed.
    o.insert_new("decision_provider_rejected", json::Value(f.failure && f.failure->decision_provider_rejected));
    o.insert_new("first_token_at",
                 f.first_token_at ? json::Value(format_first_token_at(*f.first_token_at)) : json::Value());
    o.insert_new("rate_limit_headers", f.rate_limit_headers ? json::Value(*f.rate_limit_headers) : json::Value());
    o.insert_new("upstream_provider", f.upstream_provider ? json::Value(*f.upstream_provider) : json::Value());
    // Only a final settlement reports the search counters, and only when they are not zero. A
    // provisional one with 3 searches leaves the member out, so its absence does not prove that no
    // search took place.
    if (final_settlement && f.web_search_requests != 0) {
        o.insert_new("web_search_requests", json::Value(f.web_search_requests));
    }
    if (final_settlement && f.tool_search_requests != 0) {
        o.insert_new("tool_search_requests", json::Value(f.tool_search_requests));
    }
    return o;
}

// A null served value does not say why it is unknown; the resolution beside it tells missing,
// unknown and conflicting apart.
void add_service_tier_member(json::Object& settlement, const ServiceTierResolution& tier) {
    json::Object o;
    o.reserve(2);
    o.insert_new("served", tier.served ? json::Value(*tier.served) : json::Value());
    o.insert_new("resolution", json::Value(tier_resolution_name(tier.resolution)));
    settlement.insert("service_tier", json::Value(std::move(o)));
}

void add_stream_members(json::Object& settlement, bool dispatched, bool usage_incomplete_due_to_disconnect,
                        const StreamedOutput& output) {
    settlement.insert("dispatched", json::Value(dispatched));
    settlement.insert("usage_incomplete_due_to_disconnect", json::Value(usage_incomplete_due_to_disconnect));
    // The streamed copy can be large, so it is added only when the usage is incomplete and the
    // output is what remains to judge it by.
    if (!usage_incomplete_due_to_disconnect) return;
    json::Object o;
    o.reserve(5);
    o.insert_new("text", json::Value(output.text));
    o.insert_new("reasoning", json::Value(output.reasoning));
    // Characters left out of the text above, not its total: the full length is the characters in
    // text plus this number.
    o.insert_new("text_overflow_chars", json::Value(output.text_overflow_chars));
    o.insert_new("reasoning_overflow_chars", json::Value(output.reasoning_overflow_chars));
    o.insert_new("images", json::Value(output.images));
    settlement.insert("streamed_output", json::Value(std::move(o)));
}

// Writes in one pass what the tree steps produce, so names, order, null rules and conditions must
// stay in step with make_usage_value, make_settlement_object, add_service_tier_member and
// add_stream_members. A change to only one side makes the settle text depend on which path built
// it.
std::string write_settlement_json(const SettlementFields& f, const ServiceTierResolution& tier, bool dispatched,
                                  bool usage_incomplete_due_to_disconnect, const StreamedOutput& output) {
    const bool final_settlement = f.finalize == Finality::final;
    std::string out;
    // Every member's name and a usual value (some 600 bytes), so the text is made in one piece.
    out.reserve(768 + f.request_id.size() + f.attempt_id.size() +
                (usage_incomplete_due_to_disconnect ? output.text.size() + output.reasoning.size() : 0));
    json::ObjectWriter o(out);
    o.string("request_id", f.request_id);
    o.string("attempt_id", f.attempt_id);
    o.string("outcome", settle_outcome_name(f.outcome));
    if (f.usage) {
        const events::TokenUsage& usage = *f.usage;
        // The nested writer appends to the string that key returns, so it must be closed before o
        // writes its next member.
        json::ObjectWriter u(o.key("usage"));
        u.u64_or_null("input_tokens", usage.input_tokens);
        u.u64_or_null("output_tokens", usage.output_tokens);
        u.u64_or_null("cached_input_tokens", usage.cached_input_tokens);
        u.u64_or_null("cache_creation_input_tokens", usage.cache_creation_input_tokens);
        u.u64_or_null("cache_creation_1h_input_tokens", usage.cache_creation_1h_input_tokens);
        u.u64_or_null("reasoning_tokens", usage.reasoning_tokens);
        if (usage.billed_units) u.value("billed_units", records::make_billed_unit_value(*usage.billed_units));
        u.close();
    } else {
        o.null("usage");
    }
    // The array is written by hand: a comma goes before every element but the first, so a and b
    // give ["a","b"], and a null or empty list leaves just the brackets. Names go through
    // write_json_string because they may need escaping.
    std::string& names = o.key("tool_names");
    names.push_back('[');
    if (f.tool_names) {
        for (std::size_t i = 0; i < f.tool_names->size(); ++i) {
            if (i != 0) names.push_back(',');
            json::write_json_string((*f.tool_names)[i], names);
        }
    }
    names.push_back(']');
    if (f.failure) {
        o.value("failure", records::make_settle_failure_value(*f.failure));
    } else {
        o.null("failure");
    }
    o.boolean("finalize", final_settlement);
    o.boolean("opened", f.opened);
    o.boolean("decision_provider_rejected", f.failure && f.failure->decision_provider_rejected);
    if (f.first_token_at) {
        // Digits and separators only: nothing to escape.
        char text[kFirstTokenAtRoom];
        const std::size_t size = put_first_token_at(*f.first_token_at, text);
        std::string& at = o.key("first_token_at");
        at.push_back('"');
        at.append(text, size);
        at.push_back('"');
    } else {
        o.null("first_token_at");
    }
    if (f.rate_limit_headers) {
        o.object("rate_limit_headers", *f.rate_limit_headers);
    } else {
        o.null("rate_limit_headers");
    }
    o.string_or_null("upstream_provider", f.upstream_provider);
    if (final_settlement && f.web_search_requests != 0) o.u64("web_search_requests", f.web_search_requests);
    if (final_settlement && f.tool_search_requests != 0) o.u64("tool_search_requests", f.tool_search_requests);
    {
        json::ObjectWriter t(o.key("service_tier"));
        // Turns the optional into the pointer the writer takes, with nullptr written as null.
        t.string_or_null("served", tier.served ? &*tier.served : nullptr);
        t.string("resolution", tier_resolution_name(tier.resolution));
        t.close();
    }
    o.boolean("dispatched", dispatched);
    o.boolean("usage_incomplete_due_to_disconnect", usage_incomplete_due_to_disconnect);
    if (usage_incomplete_due_to_disconnect) {
        json::ObjectWriter s(o.key("streamed_output"));
        s.string("text", output.text);
        s.string("reasoning", output.reasoning);
        s.u64("text_overflow_chars", output.text_overflow_chars);
        s.u64("reasoning_overflow_chars", output.reasoning_overflow_chars);
        s.u64("images", output.images);
        s.close();
    }
    o.close();
    return out;
}

// Start of the text route: its result goes through add_settlement_service_tier and then
// add_settlement_stream_fields, and that order gives the same member order as
// write_settlement_json.
std::string build_settlement_json(const SettlementFields& fields) {
    return json::serialize_json_value(json::Value(make_settlement_object(fields)));
}

// Parses and serializes the whole settlement again, as does the stream step after it;
// write_settlement_json avoids both rounds.
std::string add_settlement_service_tier(std::string settlement_json, const ServiceTierResolution& tier) {
    return rewrite(std::move(settlement_json), [&](json::Object& o) { add_service_tier_member(o, tier); });
}

std::string add_settlement_stream_fields(std::string settlement_json, bool dispatched,
                                         bool usage_incomplete_due_to_disconnect, const StreamedOutput& output) {
    // Capturing by reference is sound because rewrite calls the change before it returns.
    return rewrite(std::move(settlement_json), [&](json::Object& o) {
        add_stream_members(o, dispatched, usage_incomplete_due_to_disconnect, output);
    });
}

// The failure goes through make_abandon_failure_value, not the settle variant used above, so the
// two texts can carry different failure members.
std::string build_abandon_json(std::string_view request_id, const records::Failure& failure) {
    json::Object o;
    o.reserve(2);
    o.insert_new("request_id", json::Value(request_id));
    o.insert_new("failure", records::make_abandon_failure_value(failure));
    return json::serialize_json_value(json::Value(std::move(o)));
}

SettlementOutcome derive_settlement_outcome(const events::ProviderEvent* terminal) {
    if (!terminal) {
        // An attempt that ended without a terminal event counts as cancelled; the failure class,
        // not the outcome, sets it apart from a failure the provider reported.
        return {SettleOutcome::failed,
                build_failure(records::FailureClass::cancelled, std::string(kRequestCancelledMessage))};
    }
    switch (terminal->kind()) {
        case events::EventKind::incomplete: return {SettleOutcome::incomplete, std::nullopt};
        // The result of get_if is followed unchecked, which relies on an event of kind failed
        // holding a Failed.
        case events::EventKind::failed:
            return {SettleOutcome::failed,
                    sanitize_malformed_response_failure(terminal->get_if<events::Failed>()->failure)};
        // Every other kind lands here, including one that does not end a stream, so the caller
        // must pass a terminal event or null.
        default: return {SettleOutcome::completed, std::nullopt};
    }
}

}  // namespace cvn::settlement
