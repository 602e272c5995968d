// The output guardrail of an answer given in one piece: nothing to do when the admission asks
// for none, the admission's native plan of detector checks run here when it carries one (no
// control-plane call), enforce_output otherwise; the gateway-hosted tool results ride in front
// and must come back unchanged. Every native decision is one guardrail_decision line.
//
// Owns: nothing; the detectors are shared, read-only objects.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane.hpp"
#include "events.hpp"
#include "guardrails/detector.hpp"
#include "guardrails/output.hpp"
#include "records/admission.hpp"
#include "records/output_plan.hpp"
#include "waterfall/request.hpp"

namespace cvn::guardrails {

// The prefixed line of one decision; no check means the whole output.
[[nodiscard]] std::string format_guardrail_decision(const records::OutputPlan& plan, const records::PlanCheck* check,
                                                    std::string_view action, std::chrono::nanoseconds latency);
void log_guardrail_decision(const records::OutputPlan& plan, const records::PlanCheck* check, std::string_view action,
                            std::chrono::nanoseconds latency);

struct PlanContext {
    const records::Admission& admission;
    const DetectorMap* detectors;  // null: none were given
    ControlPlane& control_plane;
    waterfall::Instant deadline;
    // Items on the Responses route: its tool-search rounds as output items.
    waterfall::HostedResultForm form = waterfall::HostedResultForm::blocks;
};

// The plan's checks over `events` (hosted results in front), with `detectors`, by `deadline`: the
// events after its decisions, possibly rewritten, or its failure. No control-plane call.
[[nodiscard]] GuardedEvents run_native_plan(const records::OutputPlan& plan, const DetectorMap* detectors,
                                            waterfall::Instant deadline, std::vector<events::ProviderEvent> events);

// The events to encode, possibly rewritten, or the failure that ends the request.
[[nodiscard]] boost::asio::awaitable<GuardedEvents> run_output_guardrail_plan(std::vector<events::ProviderEvent> events,
                                                                              const PlanContext& context);

}  // namespace cvn::guardrails
