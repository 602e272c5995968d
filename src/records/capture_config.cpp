// Owns the field tables of the capture configuration records.
#include "records/capture_config.hpp"

namespace cvn::records {

namespace {

// Describes each capture configuration record as a constant table that ties JSON keys to members,
// and reads all of them through the shared record engine. Nested records are reached by type: a
// binding reads its policy, and the policy its scope, through the read_into overloads further
// down. The functions that return a Result apply the same tables to a standalone value, so a
// record follows one set of rules wherever it appears. The whole configuration enters as text,
// while the smaller records accept any input form.
constexpr auto kSpill =
    record<SpillConfiguration>("struct Configuration", field<&SpillConfiguration::directory>("directory"),
                               field<&SpillConfiguration::maximum_bytes>("maximum_bytes"),
                               field<&SpillConfiguration::maximum_queued_bytes>("maximum_queued_bytes"),
                               field<&SpillConfiguration::maximum_inflight_bytes>("maximum_inflight_bytes"),
                               field<&SpillConfiguration::part_threshold_bytes>("part_threshold_bytes"))
        .refuse_unknown_keys();

// Serves both the standalone limits and the "delivery" member of the configuration, so a change to
// these keys affects both.
constexpr auto kLimits = record<Limits>("struct Limits", field<&Limits::maximum_records>("maximum_records"),
                                        field<&Limits::maximum_bytes>("maximum_bytes"),
                                        field<&Limits::maximum_record_bytes>("maximum_record_bytes"))
                             .refuse_unknown_keys();

constexpr auto kScope =
    record<Scope>("struct Scope", field<&Scope::user_id>("user_id"), field<&Scope::application_id>("application_id"))
        .refuse_unknown_keys();

// Carries the same "struct Scope" label as the table above, so that label in an error does not
// tell which scope was being read. The keys do: this one names an organization and an identity
// where the other names a user.
constexpr auto kIdentityScope =
    record<IdentityScope>("struct Scope", field<&IdentityScope::organization_id>("organization_id"),
                          field<&IdentityScope::identity_id>("identity_id"),
                          field<&IdentityScope::application_id>("application_id"))
        .refuse_unknown_keys();

constexpr auto kPolicy =
    record<Policy>("struct Policy", field<&Policy::scope>("scope"), field<&Policy::enabled>("enabled"),
                   field<&Policy::maximum_experiences>("maximum_experiences"),
                   field<&Policy::maximum_storage_bytes>("maximum_storage_bytes"),
                   field<&Policy::maximum_experience_bytes>("maximum_experience_bytes"),
                   field<&Policy::retention_seconds>("retention_seconds"))
        .refuse_unknown_keys();

constexpr auto kBinding =
    record<Binding>("struct Binding", field<&Binding::alias>("alias"), field<&Binding::policy>("policy"))
        .refuse_unknown_keys();

// The five flags marked defaulted may be left out and then keep the record's initial false.
// "spill" names its reader explicitly because SpillConfiguration has no read_into overload here;
// that reader also turns null into none. The label matches the spill table's, so an error naming
// "struct Configuration" can come from either level.
constexpr auto kConfiguration =
    record<Configuration>(
        "struct Configuration", field<&Configuration::delivery>("delivery"),
        field<&Configuration::maximum_pending_records>("maximum_pending_records"),
        field<&Configuration::maximum_pending_bytes>("maximum_pending_bytes"),
        field<&Configuration::maximum_request_bytes>("maximum_request_bytes"),
        field<&Configuration::maximum_response_bytes>("maximum_response_bytes"),
        field<&Configuration::ttl_seconds>("ttl_seconds"),
        field<&Configuration::settlement_required>("settlement_required"),
        field<&Configuration::relay_metadata>("relay_metadata", Presence::defaulted),
        field<&Configuration::truncate_request>("truncate_request", Presence::defaulted),
        field<&Configuration::asynchronous_delivery>("asynchronous_delivery", Presence::defaulted),
        field<&Configuration::capture_hidden_reasoning>("capture_hidden_reasoning", Presence::defaulted),
        field<&Configuration::capture_logprobs>("capture_logprobs", Presence::defaulted),
        field<&Configuration::spill, &read_spill_configuration>("spill", Presence::optional_defaulted_none))
        .refuse_unknown_keys();

}  // namespace

// These overloads fill a member in place inside an enclosing record; the readers below return a
// fresh record from the same table.
Status read_into(Input in, Limits& out) { return read_record_into(in, kLimits, out); }
Status read_into(Input in, Binding& out) { return read_record_into(in, kBinding, out); }
Status read_into(Input in, Policy& out) { return read_record_into(in, kPolicy, out); }
Status read_into(Input in, Scope& out) { return read_record_into(in, kScope, out); }
Status read_into(Input in, IdentityScope& out) { return read_record_into(in, kIdentityScope, out); }

Result<std::optional<SpillConfiguration>> read_spill_configuration(Input in) {
    // The record reader runs for a value other than null, so a spill object that is present must
    // still satisfy the whole table.
    return read_optional(in, [](Input v) { return read_record(v, kSpill); });
}

Result<Limits> read_limits(Input in) { return read_record(in, kLimits); }
Result<Binding> read_binding(Input in) { return read_record(in, kBinding); }
// Passing read_binding as the element reader holds every element to the binding table, including
// its refusal of unknown keys.
Result<std::vector<Binding>> read_bindings(Input in) { return read_list(in, read_binding); }
Result<Policy> read_policy(Input in) { return read_record(in, kPolicy); }
Result<Scope> read_user_scope(Input in) { return read_record(in, kScope); }
Result<IdentityScope> read_identity_scope(Input in) { return read_record(in, kIdentityScope); }

Result<StringPairs> read_string_pairs(Input in) {
    StringPairs pairs;
    // [["a","1"],["a","2"]] yields two pairs in that order; nothing here merges equal names.
    auto s = read_seq(in, [&](Input element) -> Status {
        // Local to one element, so a pair whose second string fails to read does not reach the
        // list.
        std::pair<std::string, std::string> pair;
        auto t = read_tuple(element, 2, [&](std::size_t i, Input part) -> Status {
            // Index 0 is the name and index 1 the value; the tuple length of 2 leaves no other
            // index.
            return read_into(part, i == 0 ? pair.first : pair.second);
        });
        if (!t) return t;
        pairs.push_back(std::move(pair));
        return {};
    });
    // Pairs collected before the failing element are dropped along with the local list.
    if (!s) return std::unexpected(std::move(s.error()));
    return pairs;
}

Result<Configuration> read_capture_configuration(std::string_view config_json) {
    return read_text(config_json, [](Input in) { return read_record(in, kConfiguration); });
}

}  // namespace cvn::records
