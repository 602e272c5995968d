// Owns the identification rule shared by every closed vocabulary.
#include "records/enums.hpp"

#include <optional>

namespace cvn::records {

namespace {

// Turns wire names into enumeration values by finding the name in a table and casting its index,
// so the tables must list names in the order the enums declare them. The identify functions take a
// name already extracted and fail with a json error; the read functions take an Input and get the
// index from the engine's read_enum_index. The read_into overloads add a store into an existing
// field. The exported functions only bind an enum to its table, and no state is kept.
template <class E, std::size_t N>
json::Result<E> identify(std::string_view name, const std::array<std::string_view, N>& names) {
    // "timeout" is at index 7 of kFailureClassNames and so becomes FailureClass::timeout. The cast
    // checks nothing: a reordered table would still compile and give wrong values.
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::unexpected(json::unknown_variant(name, names));
}

// Matching is done on the raw bytes; the lossy UTF-8 conversion serves only the error message.
template <class E, std::size_t N>
json::Result<E> identify_bytes(std::string_view bytes, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == bytes) return static_cast<E>(i);
    return std::unexpected(json::unknown_variant(json::lossy_utf8(bytes), names));
}

template <class E, std::size_t N>
json::Result<E> identify_with_member(std::string_view name, const json::Value* member,
                                     const std::array<std::string_view, N>& names) {
    auto v = identify<E>(name, names);
    // The name is judged before the member, so an unknown name with a bad member is reported as an
    // unknown variant.
    if (!v) return v;
    // A null pointer means there was no member value at all, while a JSON null is the one value a
    // member may have: {"off": null} passes and {"off": 1} fails.
    if (member && !member->is_null()) return std::unexpected(json::invalid_type(json::Found::of(*member), "unit"));
    return v;
}

template <class E, std::size_t N>
Result<E> read_enum(Input in, const std::array<std::string_view, N>& names) {
    auto i = read_enum_index(in, names);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
}

// The field is assigned only after a successful read, so a failure leaves it as it was.
template <class E, std::size_t N>
Status read_enum_into(Input in, E& out, const std::array<std::string_view, N>& names) {
    auto v = read_enum<E>(in, names);
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
}

}  // namespace

json::Result<FailureClass> identify_failure_class(std::string_view name) {
    return identify<FailureClass>(name, kFailureClassNames);
}
json::Result<FailureClass> identify_failure_class_bytes(std::string_view bytes) {
    return identify_bytes<FailureClass>(bytes, kFailureClassNames);
}
json::Result<RefusalReason> identify_refusal_reason(std::string_view name) {
    return identify<RefusalReason>(name, kRefusalReasonNames);
}
json::Result<RefusalReason> identify_refusal_reason_bytes(std::string_view bytes) {
    return identify_bytes<RefusalReason>(bytes, kRefusalReasonNames);
}
json::Result<PreparationState> identify_preparation_state(std::string_view name) {
    return identify<PreparationState>(name, kPreparationStateNames);
}
json::Result<Protocol> identify_protocol(std::string_view name) { return identify<Protocol>(name, kProtocolNames); }
json::Result<DecisionsDialect> identify_decisions_dialect(std::string_view name, const json::Value* member) {
    return identify_with_member<DecisionsDialect>(name, member, kDecisionsDialectNames);
}
json::Result<OutputGuardrailMode> identify_output_guardrail_mode(std::string_view name, const json::Value* member) {
    return identify_with_member<OutputGuardrailMode>(name, member, kOutputGuardrailModeNames);
}

Result<FailureClass> read_failure_class(Input in) { return read_enum<FailureClass>(in, kFailureClassNames); }
// Same body as read_failure_class, because the Input itself carries the form being read.
Result<FailureClass> read_buffered_failure_class(Input in) { return read_enum<FailureClass>(in, kFailureClassNames); }
// Null becomes none here, whereas the RefusalReason overload of read_into has no such step.
Result<std::optional<RefusalReason>> read_optional_refusal_reason(Input in) {
    return read_optional(in, [](Input i) { return read_enum<RefusalReason>(i, kRefusalReasonNames); });
}
Result<std::optional<RefusalReason>> read_buffered_refusal_reason(Input in) { return read_optional_refusal_reason(in); }
Result<DecisionsDialect> read_decisions_dialect(Input in) {
    return read_enum<DecisionsDialect>(in, kDecisionsDialectNames);
}
Result<OutputGuardrailMode> read_output_guardrail_mode(Input in) {
    return read_enum<OutputGuardrailMode>(in, kOutputGuardrailModeNames);
}
Result<Protocol> read_protocol(Input in) { return read_enum<Protocol>(in, kProtocolNames); }

Status read_into(Input in, FailureClass& out) { return read_enum_into(in, out, kFailureClassNames); }
Status read_into(Input in, RefusalReason& out) { return read_enum_into(in, out, kRefusalReasonNames); }
Status read_into(Input in, DecisionsDialect& out) { return read_enum_into(in, out, kDecisionsDialectNames); }
Status read_into(Input in, OutputGuardrailMode& out) { return read_enum_into(in, out, kOutputGuardrailModeNames); }
Status read_into(Input in, Protocol& out) { return read_enum_into(in, out, kProtocolNames); }

}  // namespace cvn::records
