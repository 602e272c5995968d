// Reading and writing the failure record. The table below is the one description of the record;
// the engine applies it in every input form.
#include "records/failure.hpp"

#include <utility>

namespace cvn::records {

// Converts the failure record from and to JSON. One field table serves both read_into and
// read_failure, while the three writers build their objects by hand, each with its own subset of
// members. A new field therefore needs a table entry, a new count here and in the header's extern
// declaration, and a separate decision for each writer.
const Record<Failure, 11> kFailureRecord = record<Failure>(
    "struct Failure", field<&Failure::failure_class>("failure_class"), field<&Failure::safe_message>("safe_message"),
    field<&Failure::retryable_same_deployment>("retryable_same_deployment", Presence::defaulted),
    field<&Failure::failover_eligible>("failover_eligible", Presence::defaulted),
    field<&Failure::rejected_parameter>("rejected_parameter", Presence::optional_defaulted_none),
    field<&Failure::provider_detail>("provider_detail", Presence::optional_defaulted_none),
    field<&Failure::retry_after_seconds>("retry_after_seconds", Presence::optional_defaulted_none),
    field<&Failure::customer_owned>("customer_owned", Presence::defaulted),
    field<&Failure::decision_provider_rejected>("decision_provider_rejected", Presence::defaulted),
    field<&Failure::refusal_reason>("refusal_reason", Presence::optional_defaulted_none),
    field<&Failure::rate_limit_headers, read_optional_object>("rate_limit_headers", Presence::optional_defaulted_none));

// Named as the reader of rate_limit_headers in the table above.
Result<std::optional<json::Object>> read_optional_object(Input in) { return read_buffered_optional_object(in); }

// encrypted_content_unverified has no table entry, so no JSON member can set it.
Status read_into(Input in, Failure& out) { return read_record_into(in, kFailureRecord, out); }

// Null is settled before the table is applied, so the lambda sees only a value that should be a
// record.
Result<std::optional<Failure>> read_failure(Input in) {
    return read_optional(in, [](Input i) { return read_record(i, kFailureRecord); });
}

namespace {

// Absence is written as null and the key stays. An empty string counts as present and is written
// as "".
json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value reason_or_null(const std::optional<RefusalReason>& r) {
    return r ? json::Value(name_of(*r)) : json::Value();
}

// Tests presence, not the number, so a delay of 0 seconds is written as 0 and not as null.
json::Value seconds_or_null(const std::optional<std::uint32_t>& s) { return s ? json::Value(*s) : json::Value(); }

}  // namespace

// Writes nine of the table's eleven members, leaving out decision_provider_rejected and
// rate_limit_headers. The reserve matches the nine inserts below.
json::Value make_start_attempt_failure_value(const Failure& f) {
    json::Object o;
    o.reserve(9);
    o.insert_new("failure_class", json::Value(name_of(f.failure_class)));
    o.insert_new("safe_message", json::Value(f.safe_message));
    o.insert_new("retryable_same_deployment", json::Value(f.retryable_same_deployment));
    o.insert_new("failover_eligible", json::Value(f.failover_eligible));
    o.insert_new("rejected_parameter", text_or_null(f.rejected_parameter));
    o.insert_new("provider_detail", text_or_null(f.provider_detail));
    o.insert_new("customer_owned", json::Value(f.customer_owned));
    o.insert_new("refusal_reason", reason_or_null(f.refusal_reason));
    o.insert_new("retry_after_seconds", seconds_or_null(f.retry_after_seconds));
    return json::Value(std::move(o));
}

// Drops retryable_same_deployment, failover_eligible and rejected_parameter from the start_attempt
// shape, which takes nine members to six. The insertion order also differs: refusal_reason comes
// before customer_owned here.
json::Value make_settle_failure_value(const Failure& f) {
    json::Object o;
    o.reserve(6);
    o.insert_new("failure_class", json::Value(name_of(f.failure_class)));
    o.insert_new("safe_message", json::Value(f.safe_message));
    o.insert_new("provider_detail", text_or_null(f.provider_detail));
    o.insert_new("refusal_reason", reason_or_null(f.refusal_reason));
    o.insert_new("customer_owned", json::Value(f.customer_owned));
    o.insert_new("retry_after_seconds", seconds_or_null(f.retry_after_seconds));
    return json::Value(std::move(o));
}

// Both members are plain fields, so this shape holds no nulls. It has no overload for an optional
// failure, so the caller must have one.
json::Value make_abandon_failure_value(const Failure& f) {
    json::Object o;
    o.reserve(2);
    o.insert_new("failure_class", json::Value(name_of(f.failure_class)));
    o.insert_new("safe_message", json::Value(f.safe_message));
    return json::Value(std::move(o));
}

json::Value make_start_attempt_failure_value(const std::optional<Failure>& f) {
    // Dereferencing selects the overload for a plain Failure, so this does not call itself.
    return f ? make_start_attempt_failure_value(*f) : json::Value();
}

json::Value make_settle_failure_value(const std::optional<Failure>& f) {
    return f ? make_settle_failure_value(*f) : json::Value();
}

}  // namespace cvn::records
