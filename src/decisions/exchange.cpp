// The decision attempts. See exchange.hpp.
#include "decisions/exchange.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "decisions/reply.hpp"
#include "events.hpp"
#include "settlement/meter.hpp"
#include "stream_errors.hpp"

namespace cvn::decisions {

namespace asio = boost::asio;
using records::Failure;

namespace {

// Runs a decision request on the shared ladder. dispatch_decisions hands a DecisionExchange to the
// ladder, which calls run_attempt for an attempt and adjust_failure for a failure. An attempt
// checks the rung and the clock, sends the request, marks the guard as answered, then reads,
// judges and meters the body. A passing reply does not travel through the attempt's result, which
// is empty on success, but through the exchange's reply field, where dispatch_decisions picks it
// up.
constexpr std::string_view kTimedOut = "provider did not finish the decision response in time";
// 2^64 seconds: no attempt limit at or past it can be honoured.
constexpr double kLongestTimeoutSeconds = 18446744073709551616.0;

// answered stays false for a failure before a response is open and is passed as true afterwards,
// so the ladder can tell the two apart.
direct::AttemptOutcome failed(Failure failure, bool answered = false) {
    return std::unexpected(direct::AttemptFailure{std::move(failure), answered});
}

class DecisionExchange final : public direct::Exchange {
public:
    DecisionExchange(const records::DecisionsAdmission& admission, std::shared_ptr<upstream::UpstreamClient> client)
        : admission_(admission), client_(std::move(client)) {}

    asio::awaitable<direct::AttemptOutcome> run_attempt(const direct::Attempt& attempt) override;

    Failure adjust_failure(Failure failure, const direct::Attempt& attempt) override {
        return adjust_decision_failure(std::move(failure), attempt.rung, attempt.rung_attempts, attempt.rung_budget);
    }

    // Empty until an attempt passes. It must be set before run_attempt reports success, because
    // dispatch_decisions dereferences it without a check.
    std::optional<DecisionReply> reply;

private:
    // Held by reference, so the admission must outlive the exchange and the suspended coroutine
    // that uses it.
    const records::DecisionsAdmission& admission_;
    std::shared_ptr<upstream::UpstreamClient> client_;
};

asio::awaitable<direct::AttemptOutcome> DecisionExchange::run_attempt(const direct::Attempt& attempt) {
    const records::DeploymentWire& rung = attempt.rung;
    // In this order: a deadline already passed is the timeout even for a limit too large to hold.
    if (rung.dialect != required_rung_dialect(admission_.wire) || !std::isfinite(rung.timeout_seconds)) {
        co_return failed(build_decision_wire_failure());
    }
    if (attempt.deadline <= std::chrono::steady_clock::now()) {
        co_return failed(build_failure(records::FailureClass::timeout, std::string(kTimedOut)));
    }
    if (rung.timeout_seconds >= kLongestTimeoutSeconds) co_return failed(build_decision_wire_failure());

    upstream::UpstreamRequest request =
        direct::build_rung_request(rung, direct::time_left_within(attempt.timeout, attempt.deadline), client_);
    request.dialect = upstream_dialect(admission_.wire);
    request.decision_request = true;
    auto response = co_await upstream::build_upstream_request(std::move(request));
    if (!response) co_return failed(std::move(response.error()));

    // From here the provider has answered: the settlement says so and carries its rate limits,
    // whether the attempt passes or not.
    settlement::RequestGuard& guard = attempt.guard;
    guard.opened = true;
    guard.dispatched = true;
    guard.rate_limit_headers = stream_errors::collect_rate_limit_headers(response->headers);

    auto body = co_await direct::read_response_body(*response, attempt.deadline, attempt.timeout, "decision");
    if (!body) co_return failed(std::move(body.error()), true);
    JudgedReply judged = judge_decision_reply(*body, admission_);
    // Runs before the outcome is looked at, so a reply with readable usage and bad answers is
    // still metered. Unreadable usage or a guard without a meter skips it.
    if (judged.metered && guard.meter) {
        settlement::meter_stream_event(*guard.meter, events::ProviderEvent(events::Usage{std::move(*judged.metered)}));
    }
    if (!judged.outcome) co_return failed(std::move(judged.outcome.error()), true);
    // A reply that passed is metered and billed: the deadline passing during its checks does
    // not take it from the client.
    reply = std::move(*judged.outcome);
    co_return direct::AttemptOutcome{};
}

}  // namespace

Failure adjust_decision_failure(Failure failure, const records::DeploymentWire& rung, std::uint32_t rung_attempts,
                                std::uint32_t rung_budget) {
    if (rung.billing_customer_managed) {
        failure = stream_errors::rewrite_failure_for_connected_credential(std::move(failure), rung.provider);
    }
    // The rewording comes first, so flags it may set are cleared here too. For a rejection with a
    // budget of 2, attempt 1 keeps both flags as they came, while attempt 2 loses the retry on
    // this rung and keeps its failover flag.
    if (!failure.decision_provider_rejected) {
        failure.retryable_same_deployment = false;
        failure.failover_eligible = false;
    } else if (rung_attempts >= rung_budget) {
        failure.retryable_same_deployment = false;
    }
    return failure;
}

asio::awaitable<std::expected<direct::DirectDispatchResult, PublicError>> dispatch_decisions(
    const direct::DirectDispatch& dispatch, const records::DecisionsAdmission& admission) {
    const direct::Ladder ladder{admission.request_id, admission.route, admission.maximum_total_attempts,
                                admission.maximum_same_deployment_attempts};
    direct::LadderRules rules;
    rules.contract_message = records::kDecisionContractFailed;
    rules.full_failure = true;
    rules.budgets_bind_grants = true;
    DecisionExchange exchange(admission, dispatch.client);
    auto depth = co_await direct::run_ladder(ladder, dispatch.raw_key, dispatch.guard, dispatch.deadline, rules, exchange);
    if (!depth) co_return std::unexpected(std::move(depth.error()));
    // A ladder success means run_attempt filled reply, so the dereference holds. Usage and body
    // are moved out, leaving the exchange spent.
    co_return direct::DirectDispatchResult{std::move(exchange.reply->usage), std::move(exchange.reply->body), *depth};
}

}  // namespace cvn::decisions
