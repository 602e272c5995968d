// The input verdict poll and the guarded waterfall entry. The verdict branch is launched first
// in the race, and it only finishes the race on a refusal: a passing or closed verdict is kept
// aside while the waterfall runs on, because the attempts must not be cut short by a verdict
// that does not stop them.
#include "guardrails/input.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "async/one_shot.hpp"
#include "encode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::guardrails {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using records::Failure;
using records::FailureClass;
using records::InputFailure;
using waterfall::Instant;
using waterfall::WaterfallOutcome;

InputFailure build_inspection_unavailable_failure() {
    return InputFailure{
        build_failure(FailureClass::unavailable, std::string(settlement::kInspectionUnavailableMessage)), {}};
}

std::optional<InputDecision> read_input_decision(std::string_view reply) {
    auto parsed = json::parse_strict_json_value(reply, 129);
    if (!parsed) return std::nullopt;
    const json::Value* action = nullptr;
    const json::Value* failure = nullptr;
    if (const json::Object* object = parsed->if_object()) {
        action = object->find("action");
        failure = object->find("failure");
    } else if (const json::Array* array = parsed->if_array()) {
        if (array->empty() || array->size() > 2) return std::nullopt;
        action = &(*array)[0];
        if (array->size() == 2) failure = &(*array)[1];
    } else {
        return std::nullopt;
    }
    if (!action || !action->if_string()) return std::nullopt;
    InputDecision decision;
    decision.action = *action->if_string();
    if (failure) {
        auto read = records::read_input_failure(records::Input::value(*failure));
        if (!read) return std::nullopt;
        decision.failure = std::move(*read);
    }
    return decision;
}

InputGuardrailState::InputGuardrailState(std::string id, Instant at, std::shared_ptr<ControlPlane> control_plane,
                                         std::shared_ptr<waterfall::WaterfallClock> clock)
    : request_id(std::move(id)), deadline(at), control_plane_(std::move(control_plane)),
      clock_(clock ? std::move(clock) : waterfall::steady_waterfall_clock()) {}

std::optional<InputOutcome> InputGuardrailState::stored_outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
}

asio::awaitable<settlement::InputGuardrailVerdict> InputGuardrailState::await_final(
    std::shared_ptr<ControlPlane> control_plane) {
    std::shared_ptr<ControlPlane> asked = control_plane_ ? control_plane_ : std::move(control_plane);
    const InputOutcome outcome = co_await await_input_guardrail_status(*this, std::move(asked));
    if (const auto* failure = std::get_if<InputFailure>(&outcome)) co_return failure->failure;
    if (std::get<InputVerdict>(outcome) == InputVerdict::allow) co_return settlement::InputGuardrailPassed{};
    co_return settlement::InputGuardrailUnavailable{};
}

namespace {

asio::awaitable<void> wait_until(Instant deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

// The call, or nothing when the deadline passes first.
asio::awaitable<std::optional<ControlPlaneReply>> bounded_call(ControlPlane& control_plane, std::string argument,
                                                               Instant deadline) {
    auto raced = co_await (control_plane.call(kInputStatusMethod, std::move(argument)) || wait_until(deadline));
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<InputOutcome> InputGuardrailState::poll(ControlPlane& control_plane) {
    json::Object argument;
    argument.insert_new("request_id", json::Value(request_id));
    const std::string text = json::serialize_json_value(json::Value(std::move(argument)));
    std::chrono::nanoseconds interval = std::chrono::milliseconds(1);
    for (;;) {
        std::optional<ControlPlaneReply> reply = co_await bounded_call(control_plane, text, deadline);
        if (!reply || !*reply) {
            // A dropped call is no verdict: stored, it would answer every later wait with
            // "unavailable".
            co_await waterfall::stop_if_dropped();
            co_return build_inspection_unavailable_failure();
        }
        std::optional<InputDecision> decision = read_input_decision(**reply);
        if (!decision) co_return build_inspection_unavailable_failure();
        if (decision->action == "pending") {
            const Instant now = clock_->now();
            if (now >= deadline) co_return build_inspection_unavailable_failure();
            co_await clock_->sleep_for(std::min<std::chrono::nanoseconds>(interval, deadline - now));
            interval = std::min<std::chrono::nanoseconds>(interval * 2, std::chrono::milliseconds(10));
            continue;
        }
        if (decision->action == "allow") co_return InputVerdict::allow;
        if (decision->action == "closed") co_return InputVerdict::closed;
        if (decision->action == "error" && decision->failure) co_return std::move(*decision->failure);
        co_return build_inspection_unavailable_failure();
    }
}

asio::awaitable<InputOutcome> await_input_guardrail_status(InputGuardrailState& state,
                                                           std::shared_ptr<ControlPlane> control_plane) {
    if (auto stored = state.stored_outcome()) co_return std::move(*stored);
    auto permit = co_await state.gate_.acquire();
    if (auto stored = state.stored_outcome()) co_return std::move(*stored);
    if (!permit) {
        // Only a cancelled wait (or a closed gate, which never happens) gets here.
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    InputOutcome outcome = co_await state.poll(control_plane_or_unavailable(control_plane));
    {
        std::lock_guard lock(state.mutex_);
        state.outcome_ = outcome;
    }
    co_return outcome;
}

PublicError map_input_failure(const InputFailure& input) {
    Failure failure = sanitize_malformed_response_failure(input.failure);
    if (input.safe_details.code == records::InputFailureCode::capture_unavailable &&
        failure.failure_class == FailureClass::unavailable) {
        return build_public_error(503, "capture_unavailable", failure.safe_message, "invalid_request_error");
    }
    return encode::map_stream_failure_to_public_error(failure);
}

namespace {

// The verdict's poll runs as a task of its own on the request's executor: when the waterfall
// ends first, the race stops waiting for the poll, but the control-plane call under way goes on
// and its answer is the one the entry then waits for. Dropping the handle cancels the task.
class VerdictTask {
public:
    VerdictTask(const asio::any_io_executor& executor, std::shared_ptr<InputGuardrailState> state,
                std::shared_ptr<ControlPlane> control_plane)
        : state_(std::move(state)), signal_(std::make_shared<asio::cancellation_signal>()) {
        auto [sender, receiver] = async::OneShot<InputOutcome>::make();
        receiver_ = std::move(receiver);
        asio::co_spawn(executor, run(state_, std::move(control_plane), std::move(sender)),
                       asio::bind_cancellation_slot(signal_->slot(), [keep = signal_](std::exception_ptr) {}));
    }
    VerdictTask(const VerdictTask&) = delete;
    VerdictTask& operator=(const VerdictTask&) = delete;
    ~VerdictTask() { signal_->emit(asio::cancellation_type::terminal); }

    // The outcome, or the inspection failure when the task ended without one. A branch that lost
    // the race may have taken the value out of the channel; the record still holds it.
    asio::awaitable<InputOutcome> outcome() const {
        auto received = co_await receiver_.receive();
        if (received) co_return std::move(*received);
        if (received.error() == async::WaitError::cancelled) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (auto stored = state_->stored_outcome()) co_return std::move(*stored);
        co_return build_inspection_unavailable_failure();
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<InputGuardrailState> state,
                                     std::shared_ptr<ControlPlane> control_plane,
                                     async::OneShot<InputOutcome>::Sender sender) {
        InputOutcome outcome = co_await await_input_guardrail_status(*state, std::move(control_plane));
        sender.send(std::move(outcome));
    }

    std::shared_ptr<InputGuardrailState> state_;
    std::shared_ptr<asio::cancellation_signal> signal_;
    async::OneShot<InputOutcome>::Receiver receiver_;
};

// Finishes the race only on a refusal; a passing or closed verdict is put in `verdict` and the
// branch then waits until the race cancels it.
asio::awaitable<InputFailure> refusal_branch(const VerdictTask& task, std::optional<InputVerdict>& verdict) {
    InputOutcome outcome = co_await task.outcome();
    if (auto* failure = std::get_if<InputFailure>(&outcome)) co_return std::move(*failure);
    verdict = std::get<InputVerdict>(outcome);
    co_await wait_until(Instant::max());
    co_return build_inspection_unavailable_failure();  // not reached: the wait ends only by cancellation
}

asio::awaitable<WaterfallOutcome> fail_input(settlement::RequestGuard& guard, InputFailure failure) {
    // A guard whose final settlement was sent (or is under way, handed on by a cancelled
    // branch) owes nothing more: abandoning or settling it again would tell the control plane a
    // second ending.
    if (guard.armed && !guard.final_settlement_sent) {
        if (!guard.attempt_id) {
            (void)co_await settlement::abandon_request(guard, failure.failure);
        } else {
            (void)co_await settlement::settle_request(guard, settlement::SettleOutcome::failed, failure.failure,
                                                      std::nullopt, {}, settlement::Finality::final);
        }
    }
    co_return waterfall::WaterfallError{map_input_failure(failure)};
}

asio::awaitable<WaterfallOutcome> race_input_verdict(const waterfall::WaterfallRequest& request,
                                                     settlement::RequestGuard& guard) {
    auto state = std::make_shared<InputGuardrailState>(request.request_id, request.request_deadline,
                                                       request.control_plane, request.clock);
    guard.input_guardrail_status = state;

    const VerdictTask task(co_await asio::this_coro::executor, state, request.control_plane);
    std::optional<InputVerdict> verdict;
    auto raced = co_await (refusal_branch(task, verdict) || waterfall::run_waterfall(request, guard));
    if (raced.index() == 0) co_return co_await fail_input(guard, std::move(std::get<0>(raced)));

    WaterfallOutcome outcome = std::move(std::get<1>(raced));
    if (std::holds_alternative<waterfall::WaterfallError>(outcome)) co_return outcome;
    if (!verdict) {
        InputOutcome awaited = co_await task.outcome();
        if (auto* failure = std::get_if<InputFailure>(&awaited)) {
            co_return co_await fail_input(guard, std::move(*failure));
        }
        verdict = std::get<InputVerdict>(awaited);
    }
    if (*verdict == InputVerdict::closed) co_return co_await fail_input(guard, build_inspection_unavailable_failure());
    co_return outcome;
}

}  // namespace

// Not a coroutine: an unguarded request would otherwise keep the race's frame allocated for its
// whole waterfall.
asio::awaitable<WaterfallOutcome> run_guarded_waterfall(const waterfall::WaterfallRequest& request,
                                                        settlement::RequestGuard& guard, bool guardrail_input_pending) {
    if (!guardrail_input_pending) return waterfall::run_waterfall(request, guard);
    return race_input_verdict(request, guard);
}

}  // namespace cvn::guardrails
