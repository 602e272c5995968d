// Reading the input guardrail failure: the failure's members flattened beside "safe_details".
#include "records/input_failure.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace cvn::records {

namespace {

// Reads an optional failure object in which "safe_details" is a member of its own and the leftover
// members form the failure itself. The outer table leads to the details table, and that one to the
// optional code, where null means no code.
constexpr std::array<std::string_view, 1> kInputFailureCodeNames = {"capture_unavailable"};

// The index found in the name list is cast straight to the enum, so the names must stand in
// enumerator order: index 0 is capture_unavailable.
Result<InputFailureCode> read_code(Input in) {
    auto i = read_enum_index(in, kInputFailureCodeNames);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<InputFailureCode>(*i);
}

constexpr auto kInputFailureDetails =
    record<InputFailureDetails>("struct InputFailureDetails",
                                field<&InputFailureDetails::code, read_input_failure_code>("code", Presence::optional));

}  // namespace

Result<std::optional<InputFailureCode>> read_input_failure_code(Input in) { return read_optional(in, read_code); }

Status read_into(Input in, InputFailureDetails& out) { return read_record_into(in, kInputFailureDetails, out); }

namespace {

// Flattening rules out the array form. A missing "safe_details" is no error and leaves the details
// without a code.
const auto kInputFailure =
    record<InputFailure>("struct InputFailure", field<&InputFailure::safe_details>("safe_details", Presence::defaulted))
        .flatten<&InputFailure::failure, kFailureRecord>();

}  // namespace

Result<std::optional<InputFailure>> read_input_failure(Input in) {
    return read_optional(in, [](Input i) { return read_record(i, kInputFailure); });
}

}  // namespace cvn::records
