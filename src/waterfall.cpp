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
#include "waterfall/output_guardrails.hpp"
#include "waterfall/search_round.hpp"

namespace cvn::waterfall {
namespace asio = boost::asio;
using records::DeploymentWire;
using records::Failure;
using records::FailureClass;
using settlement::Finality;

// Tries the deployments of a route one attempt at a time until one answers or the request must
// end. run_waterfall checks the retry policy, then Ladder::run repeats three steps: choose_rung
// asks the control plane for a rung, run_attempt tries it, and the handler for that outcome either
// ends the request or prepares LoopState for the next pass. LoopState carries counters, pending
// flags and the last failure between passes. The caller's guard must be given an attempt before
// that attempt is settled, and a failed attempt is settled before another is asked for.
Failure or_exact_models_unavailable_failure(std::optional<Failure> failure) {
    if (failure) return std::move(*failure);
    return build_failure(FailureClass::provider_internal, std::string(records::kAllDeploymentsUnavailable));
}

// All bounds are inclusive, and an absent route cap or backoff passes. A backoff that is not
// exponential has nothing checked here.
bool retry_policy_in_range(const WaterfallRequest& request) noexcept {
    if (request.maximum_total_attempts < 1 || request.maximum_total_attempts > 8) return false;
    if (request.maximum_same_deployment_attempts < 1 || request.maximum_same_deployment_attempts > 4) return false;
    if (request.physical_route_cap && (*request.physical_route_cap < 1 || *request.physical_route_cap > 4))
        return false;
    if (request.backoff) {
        if (const auto* rule = std::get_if<records::ExponentialBackoff>(&*request.backoff)) {
            if (rule->base_delay_ms < 1 || rule->base_delay_ms > 10'000) return false;
            // The finite test is needed because NaN compares false with both bounds and would
            // otherwise be accepted.
            if (!std::isfinite(rule->multiplier) || rule->multiplier < 1.0 || rule->multiplier > 4.0) return false;
            // The ceiling may equal the base but not undercut it: base 500 with maximum 400 is
            // refused.
            if (rule->max_delay_ms < rule->base_delay_ms || rule->max_delay_ms > 60'000) return false;
        }
    }
    return true;
}

std::string build_start_attempt_request(const StartAttemptFields& fields) {
    std::string out;
    // A size hint only; longer text, such as a large failure, just makes the string grow.
    out.reserve(192 + fields.request_id.size() + fields.raw_key.size());
    json::ObjectWriter object(out);
    object.string("request_id", fields.request_id);
    object.string("raw_key", fields.raw_key);
    object.u64("attempt_ordinal", fields.attempt_ordinal);
    object.u64_or_null("current_depth", fields.current_depth);
    object.boolean("throttle_backoff", fields.throttle_backoff);
    object.boolean("tool_search_round", fields.tool_search_round);
    object.boolean("reasoning_repair", fields.reasoning_repair);
    // The key is written either way, so the first attempt sends an explicit null.
    if (fields.failure) {
        object.value("failure", records::make_start_attempt_failure_value(*fields.failure));
    } else {
        object.null("failure");
    }
    object.close();
    return out;
}

namespace {

// What the next start_attempt reports about the attempt it is asked for.
struct AttemptFlags {
    // A copy of the pending flags taken at the start of a pass, so an attempt's own handler can
    // raise new ones without changing what this pass goes by.
    bool throttle_backoff = false;
    bool tool_search_round = false;
    bool reasoning_repair = false;
};

// What the ladder keeps for one rung, all rungs in one allocation.
struct RungState {
    // Leaves out tool search rounds and reasoning repairs, while reserved_attempts counts every
    // admitted attempt on the rung.
    std::uint32_t same_deployment_attempts = 0;
    std::uint32_t reserved_attempts = 0;
    std::uint32_t throttle_redials = 0;
    std::optional<json::Value> repaired_body;
    // The wire returned by a tool search round; once set, it replaces the route's entry for later
    // attempts on this rung.
    std::optional<DeploymentWire> rung_override;
};

struct LoopState {
    // One entry per route rung, never resized afterwards, so run() can hold a reference into rungs
    // across its awaits.
    explicit LoopState(std::size_t count) : rungs(count) {}

    std::uint32_t attempt_ordinal = 0;
    std::vector<RungState> rungs;
    // The rung of the latest attempt that another follows; empty until the first such attempt.
    std::optional<std::uint64_t> current_depth;
    // Sent with the next start_attempt and used for failover rules. Repairs and tool search rounds
    // clear it, since they are not failures to fail over from.
    std::optional<Failure> last_failure;
    bool pending_throttle_backoff = false;
    bool pending_tool_search_round = false;
    bool pending_reasoning_repair = false;
    std::vector<records::ToolSearchRound> tool_search_rounds;
    std::uint32_t rounds_used = 0;
    std::uint32_t max_rounds = 0;
    std::optional<std::uint32_t> largest_throttle_retry_after;

    // Each pending flag is reported to one start_attempt only.
    AttemptFlags take_flags() {
        const AttemptFlags flags{pending_throttle_backoff, pending_tool_search_round, pending_reasoning_repair};
        pending_throttle_backoff = false;
        pending_tool_search_round = false;
        pending_reasoning_repair = false;
        return flags;
    }
    // Returned by value, so the result shows the counts at the moment of the call. on_reserved
    // relies on this by asking before it counts the new attempt.
    RetryCounters counters(std::size_t d) const {
        const RungState& r = rungs[d];
        return {attempt_ordinal, r.same_deployment_attempts, r.reserved_attempts, r.throttle_redials};
    }
    // Keeps the longest wait that any throttled attempt named: 5 seconds followed by 2 stays 5.
    // Other failure classes and missing hints change nothing.
    void raise_retry_after(const Failure& failure) {
        if (failure.failure_class == FailureClass::throttled && failure.retry_after_seconds) {
            largest_throttle_retry_after =
                std::max(largest_throttle_retry_after.value_or(0), *failure.retry_after_seconds);
        }
    }
    // Can raise the answer's wait but not lower it: a final failure naming 3 seconds after an
    // earlier 10 is answered with 10.
    void apply_largest_retry_after(Failure& failure) const {
        if (failure.failure_class == FailureClass::throttled && largest_throttle_retry_after) {
            failure.retry_after_seconds =
                std::max(failure.retry_after_seconds.value_or(0), *largest_throttle_retry_after);
        }
    }
};

WaterfallOutcome internal_error() { return WaterfallError{build_internal_public_error()}; }

// Sanitises before mapping, so callers may pass a raw failure.
PublicError map_settled(Failure failure) {
    return encode::map_stream_failure_to_public_error(sanitize_malformed_response_failure(std::move(failure)));
}

// The result matters where another attempt may follow: on_repeat and on_failed stop when it is
// false. Handlers already ending in an error ignore it.
asio::awaitable<bool> settle_failed(settlement::RequestGuard& guard, Failure failure,
                                    std::optional<events::TokenUsage> usage, std::vector<std::string> tools,
                                    Finality finality) {
    co_return co_await settlement::settle_request(guard, settlement::SettleOutcome::failed, std::move(failure),
                                                  std::move(usage), std::move(tools), finality);
}

// The settlement of an attempt that another follows is provisional; the last one's is final.
Finality finality_when(bool another_follows) noexcept {
    return another_follows ? Finality::provisional : Finality::final;
}

// A settle that the input verdict made final ends the ladder: the control plane has heard the
// request's last word, so no attempt may follow and the verdict's failure is the answer.
struct VerdictLink {
    // Both pointers share ownership and are taken before the settle, so the verdict can still be
    // awaited after the guard is disarmed.
    std::shared_ptr<settlement::InputGuardrailStatus> status;
    std::shared_ptr<ControlPlane> control_plane;
};

// A refusal verdict becomes the answer. Any other verdict is answered as inspection unavailable,
// because the attempt has been settled as final and the loop cannot go on.
asio::awaitable<WaterfallOutcome> ended_by_verdict(VerdictLink link) {
    if (!link.status) co_return internal_error();
    const settlement::InputGuardrailVerdict verdict = co_await link.status->await_final(std::move(link.control_plane));
    if (const auto* refused = std::get_if<Failure>(&verdict)) co_return WaterfallError{map_settled(*refused)};
    co_return WaterfallError{
        map_settled(build_failure(FailureClass::unavailable, std::string(settlement::kInspectionUnavailableMessage)))};
}

// Each step of the ladder either hands the loop what the next step needs or ends the request.
struct Continue {};
struct Rung {
    std::size_t depth = 0;
};
// A variant rather than an exception, so each handler's type shows whether it feeds the next step
// or ends the request.
template <class Next>
using StepOr = std::variant<Next, WaterfallOutcome>;

// Null means carry on. The pointer is into the step itself, so callers move the outcome out while
// the step is still alive.
template <class Next>
WaterfallOutcome* ending(StepOr<Next>& step) noexcept {
    return std::get_if<WaterfallOutcome>(&step);
}

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

// One run_waterfall call: borrows the request and the guard, owns the loop state.
class Ladder {
public:
    // Request, guard and clock are held by reference and must outlive run().
    Ladder(const WaterfallRequest& request, settlement::RequestGuard& guard)
        : request_(request), guard_(guard), clock_(request.waterfall_clock()), loop_(request.route.size()) {}

    asio::awaitable<WaterfallOutcome> run() {
        for (;;) {
            // Taken before asking, so a flag raised by one attempt is reported with the next and
            // then forgotten.
            const AttemptFlags flags = loop_.take_flags();
            StepOr<Rung> admitted = co_await choose_rung(flags);
            if (auto* end = ending(admitted)) co_return std::move(*end);
            const std::size_t d = std::get<Rung>(admitted).depth;

            // In this frame rather than a rung coroutine's: one frame less under the attempt's.
            RungState& kept = loop_.rungs[d];
            // The reference points into LoopState or the request, not a local copy, so it stays
            // valid while the attempt is suspended.
            const DeploymentWire& rung = kept.rung_override ? *kept.rung_override : request_.route[d];
            AttemptOutcome outcome = co_await run_attempt(request_, guard_, rung, kept.repaired_body, d,
                                                          flags.reasoning_repair, loop_.tool_search_rounds);
            co_await stop_if_dropped();
            // The handlers are coroutines that take references into outcome, so outcome has to
            // stay in this frame until the awaited step is done.
            StepOr<Continue> step = co_await std::visit(
                Overloaded{[&](std::unique_ptr<StartedAttempt>& started) { return on_started(started); },
                           [&](AttemptFailed& failed) { return on_failed(failed, d); },
                           [&](AttemptRepeat& repeat) { return on_repeat(repeat, d); },
                           [&](AttemptToolSearchRound& round) { return on_tool_search_round(round, d); },
                           [&](EmptyOutputCollected& collected) { return on_collected(collected); },
                           [&](EmptyOutputError& error) { return on_empty_output_error(error); },
                           [&](EmptyOutputInternal&) { return on_empty_output_internal(); }},
                outcome);
            if (auto* end = ending(step)) co_return std::move(*end);
        }
    }

private:
    // The control plane's choice of rung, checked. Its own coroutine: the decision's state would
    // otherwise stay in run()'s frame while the attempt waits.
    asio::awaitable<StepOr<Rung>> choose_rung(const AttemptFlags& flags) {
        // The decision stays in this frame because the handlers below borrow the alternative they
        // are given.
        StepOr<records::AttemptDecision> decision = co_await start_attempt(flags);
        if (auto* end = ending(decision)) co_return std::move(*end);
        co_return co_await std::visit(
            Overloaded{[&](records::AttemptExhausted& exhausted) { return on_exhausted(exhausted); },
                       [&](records::AttemptBrokenContract& broken) { return on_broken_contract(broken); },
                       [&](records::AttemptPastRoute& past) { return on_past_route(past); },
                       [&](records::AttemptReserved& reserved) { return on_reserved(reserved, flags); }},
            std::get<records::AttemptDecision>(decision));
    }

    // Asks the control plane which rung to try; a failed call ends the request with its error.
    asio::awaitable<StepOr<records::AttemptDecision>> start_attempt(const AttemptFlags& flags) {
        StartAttemptFields fields;
        fields.request_id = request_.request_id;
        fields.raw_key = request_.raw_key;
        fields.attempt_ordinal = loop_.attempt_ordinal;
        fields.current_depth = loop_.current_depth;
        fields.throttle_backoff = flags.throttle_backoff;
        fields.tool_search_round = flags.tool_search_round;
        fields.reasoning_repair = flags.reasoning_repair;
        // Borrowed from loop_ and read only while the text is built, before the call suspends.
        fields.failure = loop_.last_failure ? &*loop_.last_failure : nullptr;
        std::string text = build_start_attempt_request(fields);

        ControlPlaneReply reply = co_await request_.control_plane_caller().call(kStartAttemptMethod, std::move(text));
        if (!reply) {
            co_await stop_if_dropped();
            // The call gave no attempt to settle, so the guard is disarmed and the control plane's
            // own error is the answer.
            settlement::disarm_request_guard(guard_);
            co_return WaterfallError{std::move(reply.error())};
        }
        // The route size goes in so that a depth beyond the route can be told apart; on_reserved
        // indexes the route with the depth it gets and does not check it again.
        co_return records::decide_attempt(records::read_start_response(*reply), request_.route.size(),
                                          loop_.last_failure);
    }

    // The replies to start_attempt.

    asio::awaitable<StepOr<Rung>> on_exhausted(records::AttemptExhausted& exhausted) {
        settlement::disarm_request_guard(guard_);
        Failure failure = std::move(exhausted.failure);
        // Must precede the mapping, otherwise the public error would carry only the last failure's
        // wait.
        loop_.apply_largest_retry_after(failure);
        PublicError error = map_settled(std::move(failure));
        error.known_unbilled = exhausted.known_unbilled;
        co_return WaterfallError{std::move(error)};
    }

    asio::awaitable<StepOr<Rung>> on_broken_contract(records::AttemptBrokenContract& broken) {
        (void)co_await settlement::abandon_request(guard_, std::move(broken.failure));
        co_return internal_error();
    }

    asio::awaitable<StepOr<Rung>> on_past_route(records::AttemptPastRoute& past) {
        // The reply named an attempt, though for a rung the route lacks. The guard takes it first
        // so that it can be settled as failed rather than left open.
        settlement::start_guard_attempt(guard_, std::move(past.attempt_id));
        (void)co_await settle_failed(guard_, std::move(past.failure), std::nullopt, {}, Finality::final);
        co_return internal_error();
    }

    // Checks the reserved rung against its failover rules and the budget, then counts it.
    asio::awaitable<StepOr<Rung>> on_reserved(records::AttemptReserved& reserved, const AttemptFlags& flags) {
        // Two checks can refuse the reservation, and each settles it as final before returning.
        // The counters move only after both pass.
        const std::size_t d = reserved.route_depth;
        const DeploymentWire& admitted_rung = request_.route[d];
        if (admitted_rung.failover_only_on) {
            const bool same_rung = loop_.current_depth && *loop_.current_depth == d;
            const bool rules_take_failure = loop_.last_failure && stream_errors::failure_matches_failover_rule(
                                                                      admitted_rung, loop_.last_failure->failure_class,
                                                                      loop_.last_failure->refusal_reason) ==
                                                                      stream_errors::FailoverRuleVerdict::matches;
            // A failover-only rung cannot take the first attempt. Later it is allowed as a retry
            // of the same rung or when the last failure matches its rules. After a repair or tool
            // search round there is no last failure, so only the same rung passes.
            if (!loop_.current_depth || !(same_rung || rules_take_failure)) {
                settlement::start_guard_attempt(guard_, std::move(reserved.attempt_id));
                (void)co_await settle_failed(guard_, records::internal_failure(kFailoverOnlyContractFailed),
                                             std::nullopt, {}, Finality::final);
                co_return internal_error();
            }
        }
        // Two attempts in a row on one rung count as an open retry, reasoning repairs included; a
        // tool search round is further work, not a retry.
        if (loop_.current_depth && *loop_.current_depth == d && !flags.tool_search_round) {
            metrics::record_open_retry(guard_.bridge.registry());
        }
        // Before the budget check, because a reservation refused there must still be settled under
        // its own attempt id.
        settlement::start_guard_attempt(guard_, std::move(reserved.attempt_id));
        if (!attempt_budget_holds(request_, loop_.counters(d))) {
            (void)co_await settle_failed(guard_, records::internal_failure(kReservedBeyondBudget), std::nullopt, {},
                                         Finality::final);
            co_return internal_error();
        }
        loop_.attempt_ordinal += 1;
        loop_.rungs[d].reserved_attempts += 1;
        // For a first attempt, then a repair, then a tool search round on one rung, the ordinal
        // and reserved_attempts reach 3 while same_deployment_attempts stays at 1.
        if (!flags.tool_search_round && !flags.reasoning_repair) loop_.rungs[d].same_deployment_attempts += 1;
        co_return Rung{d};
    }

    // The ways an attempt ends.

    asio::awaitable<StepOr<Continue>> on_started(std::unique_ptr<StartedAttempt>& started) {
        // Copied before started is moved into the outcome, while its relay can still be read here.
        guard_.upstream_provider = relay::clone_reported_provider(started->relay);
        started->tool_search_rounds = std::move(loop_.tool_search_rounds);
        co_return WaterfallStarted{std::move(started)};
    }

    asio::awaitable<StepOr<Continue>> on_collected(EmptyOutputCollected& collected) {
        // The rounds move out of the loop state, which is finished with once an outcome is
        // returned.
        collected.response.tool_search_rounds = std::move(loop_.tool_search_rounds);
        co_return WaterfallCollected{std::move(collected.response)};
    }

    asio::awaitable<StepOr<Continue>> on_empty_output_error(EmptyOutputError& error) {
        co_return WaterfallError{std::move(error.error)};
    }

    asio::awaitable<StepOr<Continue>> on_empty_output_internal() { co_return internal_error(); }

    asio::awaitable<StepOr<Continue>> on_tool_search_round(AttemptToolSearchRound& round, std::size_t d) {
        // Without tool search settings the maximum is 0, so the test below refuses the round even
        // when nothing has been used.
        loop_.max_rounds = request_.tool_search ? request_.tool_search->max_rounds : 0;
        // Asked before the round runs, so no searches are made for a follow-up attempt that the
        // limits would refuse.
        const bool budget = attempt_budget_holds(request_, loop_.counters(d));
        const bool time_left = request_.request_deadline > clock_.now();
        if (loop_.rounds_used < loop_.max_rounds && budget && time_left) {
            // Raised before the call, so the first round is numbered 1.
            loop_.rounds_used += 1;
            auto accepted = co_await run_tool_search_round(request_, guard_, std::move(round.calls),
                                                           std::move(round.tool_names), std::move(round.usage), d,
                                                           loop_.rounds_used, loop_.tool_search_rounds);
            if (!accepted) co_return WaterfallError{std::move(accepted.error())};
            // Marking all rounds as used makes the next request for one fail the test above, with
            // no separate flag.
            if (accepted->exhausted) loop_.rounds_used = loop_.max_rounds;
            // A repaired body was made for the wire that is now being replaced.
            loop_.rungs[d].repaired_body.reset();
            loop_.rungs[d].rung_override = std::move(accepted->wire);
            loop_.current_depth = d;
            loop_.last_failure.reset();
            loop_.pending_tool_search_round = true;
            co_return Continue{};
        }
        // With budget left, the rounds or the time ran out; without it, the attempt limits are the
        // reason given.
        Failure failure = budget ? build_tool_search_budget_failure()
                                 : build_failure(FailureClass::invalid_request, std::string(kAttemptLimitsMessage));
        (void)co_await settle_failed(guard_, failure, std::move(round.usage), std::move(round.tool_names),
                                     Finality::final);
        // An internal failure is settled with its detail but answered only with the general
        // internal error.
        if (failure.failure_class == FailureClass::internal) co_return internal_error();
        co_return WaterfallError{map_settled(std::move(failure))};
    }

    // A failed or repeated attempt: the settlement's gate sees the failure in the meter.
    VerdictLink meter_failure(const Failure& failure) {
        // Needs both the verdict status and a meter; otherwise the failure reaches the control
        // plane through the settlement alone.
        if (guard_.input_guardrail_status && guard_.meter) {
            settlement::meter_stream_event(*guard_.meter, events::ProviderEvent(events::Failed{failure}));
        }
        return VerdictLink{guard_.input_guardrail_status, guard_.bridge.control_plane};
    }

    asio::awaitable<StepOr<Continue>> on_repeat(AttemptRepeat& repeat, std::size_t d) {
        const VerdictLink verdict = meter_failure(repeat.failure);
        // Worked out before the settle because it decides whether that settlement is provisional
        // or final.
        const bool allowed =
            attempt_budget_holds(request_, loop_.counters(d)) && request_.effective_deadline() > clock_.now();
        const bool settled = co_await settle_failed(guard_, repeat.failure, std::move(repeat.usage),
                                                    std::move(repeat.tool_names), finality_when(allowed));
        if (!settled) co_return internal_error();
        // A provisional settlement should leave the guard armed. If it is disarmed, the input
        // verdict made the settlement final and the repeat must not start.
        if (allowed && !guard_.armed) co_return co_await ended_by_verdict(verdict);
        if (allowed) {
            loop_.current_depth = d;
            // The repair goes out as a new try of the same rung, so the next start_attempt reports
            // the repair flag and no failure.
            loop_.last_failure.reset();
            loop_.pending_reasoning_repair = true;
            co_return Continue{};
        }
        co_return WaterfallError{map_settled(std::move(repeat.failure))};
    }

    // The order matters: the retry decision comes first because it sets both whether held output
    // is checked and how final the settlement is. The settlement comes before any backoff sleep,
    // so an attempt is not left unsettled while the loop waits.
    asio::awaitable<StepOr<Continue>> on_failed(AttemptFailed& failed, std::size_t d) {
        const VerdictLink verdict = meter_failure(failed.failure);
        // Set before the settle below, so the settlement sees that this attempt had got as far as
        // streaming.
        if (failed.stream_phase) {
            guard_.opened = true;
            guard_.dispatched = true;
        }
        loop_.raise_retry_after(failed.failure);
        // Two versions are kept. The sanitised one is settled and answered; the raw one drives the
        // retry decision and goes to the next start_attempt. The copy must be made before the move
        // on the next line.
        Failure settled_failure = sanitize_malformed_response_failure(failed.failure);
        Failure carried = std::move(failed.failure);
        const RetryDecision retry =
            decide_retry(request_, d, carried, failed.refusal_failover_requested, loop_.counters(d), clock_.now());
        const bool go_on = retry.continue_waterfall;

        // Only output that may become the answer is checked: held events, or the empty completion
        // built in answer_after_failure. When another attempt follows, the held events are dropped
        // unchecked.
        if (!go_on && (!failed.held_events.empty() || carried.failure_class == FailureClass::empty_completion)) {
            std::optional<Failure> blocked =
                co_await enforce_waterfall_output_guardrails(request_, loop_.tool_search_rounds, failed.held_events);
            // A block replaces the provider's failure both in the settlement and in the answer.
            if (blocked) {
                const bool settled =
                    co_await settle_failed(guard_, *blocked, failed.usage, failed.tool_names, Finality::final);
                if (!settled) co_return internal_error();
                co_return WaterfallError{map_settled(std::move(*blocked))};
            }
        }
        // Usage and tool names are passed as copies because answer_after_failure may still report
        // the usage.
        const bool settled =
            co_await settle_failed(guard_, settled_failure, failed.usage, failed.tool_names, finality_when(go_on));
        if (!settled) co_return internal_error();
        if (go_on && !guard_.armed) co_return co_await ended_by_verdict(verdict);

        // A throttle redial goes before the same-deployment delay, so at most one wait happens per
        // pass. The redial is counted on this rung and flagged for the next start_attempt.
        if (retry.redial_delay) {
            co_await clock_.sleep_for(*retry.redial_delay);
            loop_.rungs[d].throttle_redials += 1;
            loop_.pending_throttle_backoff = true;
        } else if (go_on && retry.same_deployment == SameDeployment::delay) {
            co_await clock_.sleep_for(retry.same_deployment_delay);
        }
        if (go_on) {
            // Records where the failure happened, not where to go next; the control plane may
            // choose another rung.
            loop_.current_depth = d;
            loop_.last_failure = std::move(carried);
            co_return Continue{};
        }
        co_return answer_after_failure(failed, std::move(settled_failure), d);
    }

    // The last attempt failed and no other follows: answer with what it held, an empty
    // completion, or its failure.
    WaterfallOutcome answer_after_failure(AttemptFailed& failed, Failure settled_failure, std::size_t d) {
        // Held events win over the failure: the caller gets the collected output even though the
        // attempt was settled as failed.
        if (!failed.held_events.empty()) {
            CollectedResponse response;
            response.events = std::move(failed.held_events);
            response.route_depth = d;
            response.reasoning_stripped = failed.reasoning_stripped;
            return WaterfallCollected{std::move(response)};
        }
        // An empty completion is answered as a success with no content: usage first if known, then
        // the completed event, marked as synthesised so it can be told from a real reply.
        if (settled_failure.failure_class == FailureClass::empty_completion) {
            CollectedResponse response;
            if (failed.usage) response.events.emplace_back(events::Usage{*failed.usage});
            response.events.emplace_back(events::Completed{});
            response.tool_search_rounds = std::move(loop_.tool_search_rounds);
            response.route_depth = d;
            response.reasoning_stripped = failed.reasoning_stripped;
            response.synthesized_empty = true;
            return WaterfallCollected{std::move(response)};
        }
        // The failure was sanitised in on_failed, so it is mapped directly instead of through
        // map_settled.
        loop_.apply_largest_retry_after(settled_failure);
        return WaterfallError{encode::map_stream_failure_to_public_error(settled_failure)};
    }

    const WaterfallRequest& request_;
    settlement::RequestGuard& guard_;
    WaterfallClock& clock_;
    LoopState loop_;
};

}  // namespace

asio::awaitable<WaterfallOutcome> run_waterfall(const WaterfallRequest& request, settlement::RequestGuard& guard) {
    // Checked before any attempt is reserved, so the request is abandoned rather than settled.
    if (!retry_policy_in_range(request)) {
        (void)co_await settlement::abandon_request(guard, records::internal_failure(kRetryPolicyContractFailed));
        co_return internal_error();
    }
    // Lives in this frame, which stays until run() finishes, so the references and loop state
    // inside it hold across every suspension.
    Ladder ladder(request, guard);
    co_return co_await ladder.run();
}

}  // namespace cvn::waterfall
