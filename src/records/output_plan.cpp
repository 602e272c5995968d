// Reading the output guardrail plan and its checks.
#include "records/output_plan.hpp"

namespace cvn::records {

namespace {

// Reads an optional output plan and the list of checks inside it through two field tables. The
// plan's table hands its "checks" member to the list reader, which applies the check table to each
// element. Table order is also the element order of the array form, so reordering fields changes
// what such input means.
constexpr auto kPlanCheck = record<PlanCheck>(
    "struct PlanCheck", field<&PlanCheck::action>("action"), field<&PlanCheck::adapter_id>("adapter_id"),
    field<&PlanCheck::check_id>("check_id", Presence::defaulted),
    field<&PlanCheck::capability>("capability", Presence::defaulted), field<&PlanCheck::timeout_ms>("timeout_ms"));

constexpr auto kOutputPlan =
    record<OutputPlan>("struct OutputPlan", field<&OutputPlan::protected_>("protected", Presence::defaulted),
                       field<&OutputPlan::max_response_bytes>("max_response_bytes"),
                       field<&OutputPlan::policy_id>("policy_id", Presence::defaulted),
                       field<&OutputPlan::organization_id>("organization_id", Presence::defaulted),
                       field<&OutputPlan::identity_id>("identity_id", Presence::defaulted),
                       field<&OutputPlan::checks, read_plan_checks>("checks"));

}  // namespace

Status read_into(Input in, PlanCheck& out) { return read_record_into(in, kPlanCheck, out); }
Status read_into(Input in, OutputPlan& out) { return read_record_into(in, kOutputPlan, out); }

// An empty sequence gives an empty list; the first element that fails ends the read.
Result<std::vector<PlanCheck>> read_plan_checks(Input in) {
    return read_list(in, [](Input e) { return read_record(e, kPlanCheck); });
}

// Null gives an empty optional, and other input must be a whole plan.
Result<std::optional<OutputPlan>> read_output_plan(Input in) {
    return read_optional(in, [](Input i) { return read_record(i, kOutputPlan); });
}

}  // namespace cvn::records
