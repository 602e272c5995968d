// The waterfall loop. The control plane chooses every rung; the loop only checks what it is
// told, keeps the per-request counters and decides whether to ask again. Every way out of the
// loop yields exactly one outcome, and the request guard (owned by the caller) covers every way
// out that is not an outcome, so a dropped loop is still settled or abandoned once.
#include "waterfall.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "encode.hpp"
#include "json/writer.hpp"
#include "metrics.hpp"
#include "records/attempt_reply.hpp"
#include "stream_errors.hpp"
#include "waterfall/helpers.hpp"

namespace cvn::waterfall {
namespace asio = boost::asio;
using records::DeploymentWire;
using records::Failure;
using records::FailureClass;

Failure or_exact_models_unavailable_failure(std::optional<Failure> failure) {
    if (failure) return std::move(*failure);
    return build_failure(FailureClass::provider_internal, std::string(records::kAllDeploymentsUnavailable));
}

bool retry_policy_in_range(const WaterfallRequest& request) noexcept {
    if (request.maximum_total_attempts < 1 || request.maximum_total_attempts > 8) return false;
    if (request.maximum_same_deployment_attempts < 1 || request.maximum_same_deployment_attempts > 4) return false;
    if (request.physical_route_cap && (*request.physical_route_cap < 1 || *request.physical_route_cap > 4)) return false;
    if (request.backoff) {
        if (const auto* rule = std::get_if<records::ExponentialBackoff>(&*request.backoff)) {
            if (rule->base_delay_ms < 1 || rule->base_delay_ms > 10'000) return false;
            if (!std::isfinite(rule->multiplier) || rule->multiplier < 1.0 || rule->multiplier > 4.0) return false;
            if (rule->max_delay_ms < rule->base_delay_ms || rule->max_delay_ms > 60'000) return false;
        }
    }
    return true;
}

std::string build_start_attempt_request(const StartAttemptFields& fields) {
    json::Object object;
    object.reserve(8);
    object.insert_new("request_id", json::Value(fields.request_id));
    object.insert_new("raw_key", json::Value(fields.raw_key));
    object.insert_new("attempt_ordinal", json::Value(fields.attempt_ordinal));
    object.insert_new("current_depth", fields.current_depth ? json::Value(*fields.current_depth) : json::Value());
    object.insert_new("throttle_backoff", json::Value(fields.throttle_backoff));
    object.insert_new("tool_search_round", json::Value(fields.tool_search_round));
    object.insert_new("reasoning_repair", json::Value(fields.reasoning_repair));
    object.insert_new("failure",
                      fields.failure ? records::make_start_attempt_failure_value(*fields.failure) : json::Value());
    return json::serialize_json_value(json::Value(std::move(object)));
}

namespace {

// ---------------------------------------------------------------------------------------------
// Seams for the stages that are built elsewhere.

struct ToolSearchReply {
    bool exhausted = false;
    DeploymentWire wire;
};

// The gateway tool-search round: not available yet, so the request ends with the internal error
// and the guard settles it.
asio::awaitable<std::expected<ToolSearchReply, PublicError>> run_tool_search_round(
    const WaterfallRequest&, settlement::RequestGuard&, AttemptToolSearchRound&, std::size_t, std::uint32_t,
    std::vector<records::ToolSearchRound>&) {
    co_return std::unexpected(build_internal_public_error());
}

// The output guardrail stage over events held by a failed attempt: passes everything yet.
asio::awaitable<std::optional<Failure>> enforce_waterfall_output_guardrails(const WaterfallRequest&,
                                                                            const std::vector<records::ToolSearchRound>&,
                                                                            const std::vector<events::ProviderEvent>&) {
    co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

struct LoopState {
    explicit LoopState(std::size_t rungs)
        : same_deployment_attempts(rungs, 0),
          reserved_attempts(rungs, 0),
          throttle_redials(rungs, 0),
          repaired_body(rungs),
          rung_override(rungs) {}

    std::uint32_t attempt_ordinal = 0;
    std::vector<std::uint32_t> same_deployment_attempts;
    std::vector<std::uint32_t> reserved_attempts;
    std::vector<std::uint32_t> throttle_redials;
    std::vector<std::optional<json::Value>> repaired_body;
    std::vector<std::optional<DeploymentWire>> rung_override;
    std::optional<std::uint64_t> current_depth;
    std::optional<Failure> last_failure;
    bool pending_throttle_backoff = false;
    bool pending_tool_search_round = false;
    bool pending_reasoning_repair = false;
    std::vector<records::ToolSearchRound> tool_search_rounds;
    std::uint32_t rounds_used = 0;
    std::uint32_t max_rounds = 0;
    std::optional<std::uint32_t> largest_throttle_retry_after;

    RetryCounters counters(std::size_t d) const {
        return {attempt_ordinal, same_deployment_attempts[d], reserved_attempts[d], throttle_redials[d]};
    }
    void raise_retry_after(const Failure& failure) {
        if (failure.failure_class == FailureClass::throttled && failure.retry_after_seconds) {
            largest_throttle_retry_after = std::max(largest_throttle_retry_after.value_or(0), *failure.retry_after_seconds);
        }
    }
    void apply_largest_retry_after(Failure& failure) const {
        if (failure.failure_class == FailureClass::throttled && largest_throttle_retry_after) {
            failure.retry_after_seconds =
                std::max(failure.retry_after_seconds.value_or(0), *largest_throttle_retry_after);
        }
    }
};

WaterfallOutcome internal_error() { return WaterfallError{build_internal_public_error()}; }

PublicError map_settled(Failure failure) {
    return encode::map_stream_failure_to_public_error(sanitize_malformed_response_failure(std::move(failure)));
}

asio::awaitable<bool> settle_failed(settlement::RequestGuard& guard, Failure failure,
                                    std::optional<events::TokenUsage> usage, std::vector<std::string> tools,
                                    bool final_settlement) {
    co_return co_await settlement::settle_request(guard, "failed", std::move(failure), std::move(usage),
                                                  std::move(tools), final_settlement);
}

// A settle that the input verdict made final ends the ladder: the control plane has heard the
// request's last word, so no attempt may follow and the verdict's failure is the answer.
struct VerdictLink {
    std::shared_ptr<settlement::InputGuardrailStatus> status;
    std::shared_ptr<ControlPlane> control_plane;
};

asio::awaitable<WaterfallOutcome> ended_by_verdict(VerdictLink link) {
    if (!link.status) co_return internal_error();
    const settlement::InputGuardrailVerdict verdict = co_await link.status->await_final(std::move(link.control_plane));
    if (const auto* refused = std::get_if<Failure>(&verdict)) co_return WaterfallError{map_settled(*refused)};
    co_return WaterfallError{
        map_settled(build_failure(FailureClass::unavailable, std::string(settlement::kInspectionUnavailableMessage)))};
}

}  // namespace

asio::awaitable<WaterfallOutcome> run_waterfall(const WaterfallRequest& request, settlement::RequestGuard& guard) {
    if (!retry_policy_in_range(request)) {
        (void)co_await settlement::abandon_request(guard, records::internal_failure(kRetryPolicyContractFailed));
        co_return internal_error();
    }

    LoopState loop(request.route.size());
    WaterfallClock& clock = request.waterfall_clock();

    for (;;) {
        const bool tool_search_flag = loop.pending_tool_search_round;
        const bool repair_flag = loop.pending_reasoning_repair;
        loop.pending_tool_search_round = false;
        loop.pending_reasoning_repair = false;
        StartAttemptFields fields;
        fields.request_id = request.request_id;
        fields.raw_key = request.raw_key;
        fields.attempt_ordinal = loop.attempt_ordinal;
        fields.current_depth = loop.current_depth;
        fields.throttle_backoff = loop.pending_throttle_backoff;
        fields.tool_search_round = tool_search_flag;
        fields.reasoning_repair = repair_flag;
        fields.failure = loop.last_failure ? &*loop.last_failure : nullptr;
        loop.pending_throttle_backoff = false;
        std::string text = build_start_attempt_request(fields);

        ControlPlaneReply reply = co_await request.control_plane_caller().call(kStartAttemptMethod, std::move(text));
        if (!reply) {
            co_await stop_if_dropped();
            settlement::disarm_request_guard(guard);
            co_return WaterfallError{std::move(reply.error())};
        }

        records::AttemptDecision decision =
            records::decide_attempt(records::read_start_response(*reply), request.route.size(), loop.last_failure);
        if (auto* exhausted = std::get_if<records::AttemptExhausted>(&decision)) {
            settlement::disarm_request_guard(guard);
            Failure failure = std::move(exhausted->failure);
            loop.apply_largest_retry_after(failure);
            PublicError error = map_settled(std::move(failure));
            error.known_unbilled = exhausted->known_unbilled;
            co_return WaterfallError{std::move(error)};
        }
        if (auto* broken = std::get_if<records::AttemptBrokenContract>(&decision)) {
            (void)co_await settlement::abandon_request(guard, std::move(broken->failure));
            co_return internal_error();
        }
        if (auto* past = std::get_if<records::AttemptPastRoute>(&decision)) {
            settlement::start_guard_attempt(guard, std::move(past->attempt_id));
            (void)co_await settle_failed(guard, std::move(past->failure), std::nullopt, {}, true);
            co_return internal_error();
        }
        auto& reserved = std::get<records::AttemptReserved>(decision);
        const std::size_t d = reserved.route_depth;
        const DeploymentWire& admitted_rung = request.route[d];

        if (admitted_rung.failover_only_on) {
            const bool same_rung = loop.current_depth && *loop.current_depth == d;
            const bool rules_take_failure =
                loop.last_failure &&
                stream_errors::failure_matches_failover_rule(admitted_rung, loop.last_failure->failure_class,
                                                             loop.last_failure->refusal_reason) ==
                    stream_errors::FailoverRuleVerdict::matches;
            if (!loop.current_depth || !(same_rung || rules_take_failure)) {
                settlement::start_guard_attempt(guard, std::move(reserved.attempt_id));
                (void)co_await settle_failed(guard, records::internal_failure(kFailoverOnlyContractFailed),
                                             std::nullopt, {}, true);
                co_return internal_error();
            }
        }
        if (loop.current_depth && *loop.current_depth == d && !tool_search_flag) {
            metrics::record_open_retry(guard.bridge.registry());
        }
        settlement::start_guard_attempt(guard, std::move(reserved.attempt_id));
        if (!attempt_budget_holds(request, loop.counters(d))) {
            (void)co_await settle_failed(guard, records::internal_failure(kReservedBeyondBudget), std::nullopt, {}, true);
            co_return internal_error();
        }
        loop.attempt_ordinal += 1;
        loop.reserved_attempts[d] += 1;
        if (!tool_search_flag && !repair_flag) loop.same_deployment_attempts[d] += 1;

        const DeploymentWire& rung = loop.rung_override[d] ? *loop.rung_override[d] : admitted_rung;
        AttemptOutcome outcome =
            co_await run_attempt(request, guard, rung, loop.repaired_body[d], d, repair_flag, loop.tool_search_rounds);
        co_await stop_if_dropped();

        if (auto* started = std::get_if<std::unique_ptr<StartedAttempt>>(&outcome)) {
            guard.upstream_provider = relay::clone_reported_provider((*started)->relay);
            (*started)->tool_search_rounds = std::move(loop.tool_search_rounds);
            co_return WaterfallStarted{std::move(*started)};
        }
        if (auto* collected = std::get_if<EmptyOutputCollected>(&outcome)) {
            collected->response.tool_search_rounds = std::move(loop.tool_search_rounds);
            co_return WaterfallCollected{std::move(collected->response)};
        }
        if (auto* error = std::get_if<EmptyOutputError>(&outcome)) co_return WaterfallError{std::move(error->error)};
        if (std::holds_alternative<EmptyOutputInternal>(outcome)) co_return internal_error();

        if (auto* round = std::get_if<AttemptToolSearchRound>(&outcome)) {
            loop.max_rounds = request.tool_search ? request.tool_search->max_rounds : 0;
            const bool budget = attempt_budget_holds(request, loop.counters(d));
            const bool time_left = request.request_deadline > clock.now();
            if (loop.rounds_used < loop.max_rounds && budget && time_left) {
                loop.rounds_used += 1;
                auto accepted =
                    co_await run_tool_search_round(request, guard, *round, d, loop.rounds_used, loop.tool_search_rounds);
                if (!accepted) co_return WaterfallError{std::move(accepted.error())};
                if (accepted->exhausted) loop.rounds_used = loop.max_rounds;
                loop.repaired_body[d].reset();
                loop.rung_override[d] = std::move(accepted->wire);
                loop.current_depth = d;
                loop.last_failure.reset();
                loop.pending_tool_search_round = true;
                continue;
            }
            Failure failure = budget ? build_tool_search_budget_failure()
                                     : build_failure(FailureClass::invalid_request, std::string(kAttemptLimitsMessage));
            (void)co_await settle_failed(guard, failure, std::move(round->usage), std::move(round->tool_names), true);
            if (failure.failure_class == FailureClass::internal) co_return internal_error();
            co_return WaterfallError{map_settled(std::move(failure))};
        }

        // A failed or repeated attempt: the settlement's gate sees the failure in the meter.
        const Failure& outcome_failure = std::holds_alternative<AttemptRepeat>(outcome)
                                             ? std::get<AttemptRepeat>(outcome).failure
                                             : std::get<AttemptFailed>(outcome).failure;
        if (guard.input_guardrail_status && guard.meter) {
            settlement::meter_stream_event(*guard.meter, events::ProviderEvent(events::Failed{outcome_failure}));
        }

        const VerdictLink verdict{guard.input_guardrail_status, guard.bridge.control_plane};
        if (auto* repeat = std::get_if<AttemptRepeat>(&outcome)) {
            const bool allowed =
                attempt_budget_holds(request, loop.counters(d)) && request.effective_deadline() > clock.now();
            const bool settled = co_await settle_failed(guard, repeat->failure, std::move(repeat->usage),
                                                        std::move(repeat->tool_names), !allowed);
            if (!settled) co_return internal_error();
            if (allowed && !guard.armed) co_return co_await ended_by_verdict(verdict);
            if (allowed) {
                loop.current_depth = d;
                loop.last_failure.reset();
                loop.pending_reasoning_repair = true;
                continue;
            }
            co_return WaterfallError{map_settled(std::move(repeat->failure))};
        }

        auto& failed = std::get<AttemptFailed>(outcome);
        if (failed.stream_phase) {
            guard.opened = true;
            guard.dispatched = true;
        }
        loop.raise_retry_after(failed.failure);
        Failure settled_failure = sanitize_malformed_response_failure(failed.failure);
        Failure carried = std::move(failed.failure);
        const RetryDecision retry =
            decide_retry(request, d, carried, failed.refusal_failover_requested, loop.counters(d), clock.now());
        const bool go_on = retry.continue_waterfall;

        if (!go_on && (!failed.held_events.empty() || carried.failure_class == FailureClass::empty_completion)) {
            std::optional<Failure> blocked =
                co_await enforce_waterfall_output_guardrails(request, loop.tool_search_rounds, failed.held_events);
            if (blocked) {
                const bool settled =
                    co_await settle_failed(guard, *blocked, failed.usage, failed.tool_names, true);
                if (!settled) co_return internal_error();
                co_return WaterfallError{map_settled(std::move(*blocked))};
            }
        }
        const bool settled = co_await settle_failed(guard, settled_failure, failed.usage, failed.tool_names, !go_on);
        if (!settled) co_return internal_error();
        if (go_on && !guard.armed) co_return co_await ended_by_verdict(verdict);

        if (retry.redial_delay) {
            co_await clock.sleep_for(*retry.redial_delay);
            loop.throttle_redials[d] += 1;
            loop.pending_throttle_backoff = true;
        } else if (go_on && retry.same_deployment == SameDeployment::delay) {
            co_await clock.sleep_for(retry.same_deployment_delay);
        }
        if (go_on) {
            loop.current_depth = d;
            loop.last_failure = std::move(carried);
            continue;
        }

        if (!failed.held_events.empty()) {
            CollectedResponse response;
            response.events = std::move(failed.held_events);
            response.route_depth = d;
            response.reasoning_stripped = failed.reasoning_stripped;
            co_return WaterfallCollected{std::move(response)};
        }
        if (settled_failure.failure_class == FailureClass::empty_completion) {
            CollectedResponse response;
            if (failed.usage) response.events.emplace_back(events::Usage{*failed.usage});
            response.events.emplace_back(events::Completed{});
            response.tool_search_rounds = std::move(loop.tool_search_rounds);
            response.route_depth = d;
            response.reasoning_stripped = failed.reasoning_stripped;
            response.synthesized_empty = true;
            co_return WaterfallCollected{std::move(response)};
        }
        loop.apply_largest_retry_after(settled_failure);
        co_return WaterfallError{encode::map_stream_failure_to_public_error(settled_failure)};
    }
}

}  // namespace cvn::waterfall
