// The admission reply of `admit` for the chat, messages and responses routes: how the data plane
// serves one admitted request. The record owns everything it holds; reading is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boxed.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/backoff.hpp"
#include "records/deployment.hpp"
#include "records/enums.hpp"
#include "records/hosted_tools.hpp"
#include "records/output_plan.hpp"
#include "records/responses_options.hpp"

namespace cvn::records {

struct Admission {
    std::string request_id;
    std::string alias;
    std::string alias_revision_id;
    bool stream = false;
    bool include_usage = false;
    std::string exact_model_id;
    std::string route_reason;
    Route route;
    std::vector<std::string> ignored_parameters;
    std::uint32_t maximum_total_attempts = 0;
    std::uint32_t maximum_same_deployment_attempts = 0;
    std::optional<std::uint32_t> physical_route_cap;
    std::optional<Backoff> backoff;
    bool refusal_failover = false;
    std::optional<ThrottleRedial> throttle_redial;
    Boxed<ResponsesEnvelope> envelope;  // Responses requests only
    OutputGuardrailMode output_guardrail = OutputGuardrailMode::off;
    bool guardrail_input_pending = false;
    Boxed<OutputPlan> guardrail_output_plan;
    std::optional<std::uint64_t> input_token_estimate;
    std::optional<std::uint64_t> maximum_output_tokens;
    std::optional<std::string> caller_scope;
    std::optional<WebSearchAdmission> web_search;
    std::optional<ToolSearchAdmission> tool_search;

    // Not part of the reply: the rounds a hosted tool search adds while the request runs.
    // read_admission leaves it empty.
    std::vector<ToolSearchRound> tool_search_rounds;
};

// Reads the parsed admit reply (object or array of the 24 fields, "struct Admission"). Only
// the route is moved out of it, so the reply still names its request when reading fails. The
// caller has already parsed the text with the ordinary reader and taken the escalation path for
// a reply with "escalate". The error's text is for diagnostics only.
[[nodiscard]] Result<Admission> read_admission(json::Value& reply);

// Reads the admit reply's text straight into `out` (a default record, filled in place), without
// its tree, when the text is an object whose members all read cleanly, none repeated and none
// named "escalate" (foreign ones are checked as a parse checks them). False otherwise, `out`
// then holding a partial read to drop: the caller parses the text and takes read_admission's
// way, which gives every refusal its own text.
[[nodiscard]] bool read_admission_text(std::string_view text, Admission& out);

}  // namespace cvn::records
