// The output guardrail plan. See plan.hpp.
#include "guardrails/plan.hpp"

#include <algorithm>
#include <utility>

#include "diagnostics.hpp"
#include "guardrails/detector.hpp"
#include "respond.hpp"
#include "settlement.hpp"
#include "waterfall/output_guardrails.hpp"

namespace cvn::guardrails {

using events::EventKind;
using events::ProviderEvent;
using records::Failure;
using records::FailureClass;
using records::OutputPlan;
using records::PlanCheck;

namespace {

// A null check writes check_id and capability as JSON null, so a decision about the whole output
// has the same seven members as one about a single check. The formatted and the emitted line both
// take their fields from here and so cannot drift apart.
json::Object decision_fields(const OutputPlan& plan, const PlanCheck* check, std::string_view action,
                             std::chrono::nanoseconds latency) {
    // Whole seconds and the remainder become milliseconds separately: 1,234,567,890 ns splits into
    // 1 s and 234,567,890 ns, giving 1000.0 + 234.56789 = 1234.56789.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(latency);
    const auto nanos = latency - seconds;
    json::Object fields;
    fields.reserve(7);
    fields.insert_new("policy_id", json::Value(plan.policy_id));
    fields.insert_new("organization_id", json::Value(plan.organization_id));
    fields.insert_new("identity_id", json::Value(plan.identity_id));
    fields.insert_new("check_id", check ? json::Value(check->check_id) : json::Value());
    fields.insert_new("capability", check ? json::Value(check->capability) : json::Value());
    fields.insert_new("action", json::Value(action));
    fields.insert_new("latency_ms", json::Value(static_cast<double>(seconds.count()) * 1000.0 +
                                                static_cast<double>(nanos.count()) / 1'000'000.0));
    return fields;
}

}  // namespace

std::string format_guardrail_decision(const OutputPlan& plan, const PlanCheck* check, std::string_view action,
                                      std::chrono::nanoseconds latency) {
    return diagnostics::format_event_line("guardrail_decision", decision_fields(plan, check, action, latency));
}

void log_guardrail_decision(const OutputPlan& plan, const PlanCheck* check, std::string_view action,
                            std::chrono::nanoseconds latency) {
    diagnostics::emit_event("guardrail_decision", decision_fields(plan, check, action, latency));
}

namespace {

Failure unavailable_failure() {
    return build_failure(FailureClass::unavailable, std::string(settlement::kInspectionUnavailableMessage));
}

// Holds only references and a pointer into run_native_plan's arguments and locals, so it must not
// outlive that call. Being references, text and modified can be written through a const CheckRun.
struct CheckRun {
    const OutputPlan& plan;
    const DetectorMap* detectors;
    waterfall::Instant deadline;
    const OutputContent& content;
    std::string& text;  // T: later checks read what earlier ones redacted
    bool& modified;
};

// One check; a failure ends the evaluation.
std::optional<Failure> run_check(const CheckRun& run, const PlanCheck& check) {
    // The shared exit for a check that gave no usable verdict. A protected plan ends with the
    // unavailable failure; otherwise the check counts as skipped and the next one runs on the text
    // as it stood.
    const auto check_error = [&]() -> std::optional<Failure> {
        log_guardrail_decision(run.plan, &check, "error", std::chrono::nanoseconds(0));
        if (run.plan.protected_) return unavailable_failure();
        return std::nullopt;
    };
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds left =
        run.deadline > now ? std::chrono::nanoseconds(run.deadline - now) : std::chrono::nanoseconds(0);
    // The smaller of the plan's remaining time and the check's own timeout: 500 ms allowed with
    // 200 ms left gives 200 ms. The cap keeps the conversion to nanoseconds from overflowing,
    // since 10^12 ms is 10^18 ns, which fits a signed 64-bit count.
    const std::chrono::nanoseconds budget = std::min<std::chrono::nanoseconds>(
        left, std::chrono::milliseconds(std::min<std::uint64_t>(check.timeout_ms, 1'000'000'000'000ULL)));
    if (budget <= std::chrono::nanoseconds(0)) return check_error();
    // No map, an unknown adapter_id and an empty handle all leave this null and end as a check
    // error.
    const DetectorHandle* detector = nullptr;
    if (run.detectors != nullptr) {
        auto found = run.detectors->find(check.adapter_id);
        if (found != run.detectors->end() && found->second) detector = &found->second;
    }
    if (detector == nullptr) return check_error();

    const auto start = std::chrono::steady_clock::now();
    // The outer result tells whether the detector ran, the inner one whether it found something
    // and so produced a redacted text. That text stays local until the action turns out to be
    // "modify".
    auto redacted = redact_with_detector(**detector, run.text);
    if (!redacted) return check_error();
    bool matched = redacted->has_value();
    bool scan_failed = false;
    // Only sets flags, so scanning goes on after a hit or a failure. A failure outweighs any match
    // because scan_failed is tested first.
    const auto scan = [&](std::string_view subject) {
        auto spans = find_detector_spans((*detector)->rules(), subject);
        if (!spans) {
            scan_failed = true;
        } else if (!spans->empty()) {
            matched = true;
        }
    };
    for (const std::string& entry : run.content.content) scan(entry);
    for (const OutputToolCall& call : run.content.tool_calls) scan(call.arguments);
    // The budget does not interrupt a running detector; it is compared once the work is done. A
    // result that took 51 ms against a budget of 50 ms is discarded, match and redaction included.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (scan_failed || elapsed > budget) return check_error();

    if (!matched) {
        log_guardrail_decision(run.plan, &check, "allow", elapsed);
        return std::nullopt;
    }
    log_guardrail_decision(run.plan, &check, check.action, elapsed);
    // Here "allow" means a match was found and logged, but the output goes on unchanged.
    if (check.action == "allow") return std::nullopt;
    if (check.action == "modify") {
        // Only the answer text can be rewritten, so an output with tool calls is blocked, even
        // when the match was in the text alone.
        if (!run.content.tool_calls.empty()) return build_guardrail_blocked_failure();
        // Set also when only the other content matched. The text is then unchanged, but the later
        // rewrite still runs and drops the inspected-only events that held the match.
        run.modified = true;
        if (*redacted) run.text = std::move(**redacted);
        return std::nullopt;
    }
    if (check.action == "block") return build_guardrail_blocked_failure();
    // An action string not handled above ends the request instead of letting matched output
    // through.
    return build_guardrail_incomplete_failure();
}

}  // namespace

GuardedEvents run_native_plan(const OutputPlan& plan, const DetectorMap* detectors, waterfall::Instant deadline,
                              std::vector<ProviderEvent> combined) {
    const bool image = std::any_of(combined.begin(), combined.end(),
                                   [](const ProviderEvent& e) { return e.kind() == EventKind::image; });
    // One image makes the whole output undecidable once there is a check to run. A plan without
    // checks lets images pass, subject to the size limit below.
    if (!plan.checks.empty() && image) {
        log_guardrail_decision(plan, nullptr, "error", std::chrono::nanoseconds(0));
        return std::unexpected(build_guardrail_incomplete_failure());
    }
    const OutputContent content = collect_output_content(combined);
    // The limit applies to the rendered JSON without a request_id, not to the raw text, and also
    // to a plan without checks. A size equal to the limit passes.
    if (render_output_content(content, std::nullopt).size() > plan.max_response_bytes) {
        log_guardrail_decision(plan, nullptr, "error", std::chrono::nanoseconds(0));
        return std::unexpected(build_guardrail_incomplete_failure());
    }
    // A working copy: redactions build up here from check to check, while content keeps the
    // original entries and tool arguments for every scan.
    std::string text = content.text;
    bool modified = false;
    const CheckRun run{plan, detectors, deadline, content, text, modified};
    // Checks run in plan order and the first failure ends the loop, so later checks neither run
    // nor log a decision.
    for (const PlanCheck& check : plan.checks) {
        std::optional<Failure> failure = run_check(run, check);
        if (failure) return std::unexpected(std::move(*failure));
    }
    if (modified) return apply_replacement_text(combined, text);
    return combined;
}

// The context is held by reference across the co_await, so it and everything it refers to must
// stay alive until the coroutine finishes.
boost::asio::awaitable<GuardedEvents> run_output_guardrail_plan(std::vector<ProviderEvent> events,
                                                                const PlanContext& context) {
    const records::Admission& admission = context.admission;
    // The mode alone does not switch the guardrail off: a native plan runs even when the mode is
    // off.
    if (admission.output_guardrail == records::OutputGuardrailMode::off && !admission.guardrail_output_plan) {
        co_return std::move(events);
    }
    std::vector<ProviderEvent> combined = waterfall::collect_hosted_tool_results(
        admission.web_search, context.form, admission.request_id, admission.tool_search_rounds);
    const std::size_t hosted = combined.size();
    std::optional<std::string> hosted_payload;
    // Must be built before the answer's events are appended, so that it describes exactly the
    // hosted prefix.
    if (hosted > 0) hosted_payload = build_enforce_output_payload(admission.request_id, combined);
    combined.insert(combined.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));

    GuardedEvents decided;
    if (admission.guardrail_output_plan) {
        decided = run_native_plan(*admission.guardrail_output_plan, context.detectors, context.deadline,
                                  std::move(combined));
    } else {
        decided = co_await enforce_buffered_output(std::move(combined), context.control_plane, admission.request_id);
    }
    if (!decided) co_return decided;
    // With 2 hosted and 5 answer events, the first 2 of the decided 7 are rendered again and
    // compared, then erased, leaving 5. The size test comes first because the span would otherwise
    // reach past the end. A count alone would not do: when a hosted event is dropped, later events
    // move into its place.
    if (hosted_payload) {
        // The hosted results are the gateway's own: a decision may not drop or rewrite them.
        if (decided->size() < hosted ||
            build_enforce_output_payload(admission.request_id, std::span(decided->data(), hosted)) != *hosted_payload) {
            co_return std::unexpected(build_guardrail_blocked_failure());
        }
        decided->erase(decided->begin(), decided->begin() + static_cast<std::ptrdiff_t>(hosted));
    }
    co_return decided;
}

}  // namespace cvn::guardrails
