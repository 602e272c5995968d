// The deterministic output check plan of an admission, which the data plane runs itself with the
// host's detectors. Readers only; owns no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/enums.hpp"
#include "records/reading.hpp"

namespace cvn::records {

struct PlanCheck {
    std::string action;
    std::string adapter_id;
    std::string check_id;
    std::string capability;
    std::uint64_t timeout_ms = 0;
    friend bool operator==(const PlanCheck&, const PlanCheck&) = default;
};

struct OutputPlan {
    bool protected_ = false;  // the key "protected" (a C++ keyword)
    std::uint64_t max_response_bytes = 0;
    std::string policy_id;
    std::string organization_id;
    std::string identity_id;
    std::vector<PlanCheck> checks;
    friend bool operator==(const OutputPlan&, const OutputPlan&) = default;
};

// Readers take any input form; the admission reads them in the value form. The mode reader,
// read_output_guardrail_mode, is in enums.hpp.

// null reads as no plan ("struct OutputPlan").
[[nodiscard]] Result<std::optional<OutputPlan>> read_output_plan(Input in);
// A sequence of "struct PlanCheck".
[[nodiscard]] Result<std::vector<PlanCheck>> read_plan_checks(Input in);

// Field readers (null refused).
Status read_into(Input in, PlanCheck& out);
Status read_into(Input in, OutputPlan& out);

}  // namespace cvn::records
