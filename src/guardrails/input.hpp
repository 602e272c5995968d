// The input verdict of a request admitted while the control plane still inspects its input:
// the shared status record and its poll (guardrail_input_status), and the guarded entry of the
// waterfall, which runs the poll beside the attempts so that no output is handed on before the
// input has passed.
//
// Owns: per request, the status record (the outcome cell, its one-permit gate and copies of
// the request id and deadline), shared by the entry and the request guard.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/fifo_semaphore.hpp"
#include "control_plane.hpp"
#include "records/input_failure.hpp"
#include "settlement.hpp"
#include "waterfall.hpp"
#include "waterfall/request.hpp"

namespace cvn::guardrails {

inline constexpr std::string_view kInputStatusMethod = control_plane_method("guardrail_input_status");

enum class InputVerdict : std::uint8_t { allow, closed };
using InputOutcome = std::variant<InputVerdict, records::InputFailure>;

// class unavailable, "Content inspection is unavailable. Retry later.", no details.
[[nodiscard]] records::InputFailure build_inspection_unavailable_failure();

// The reply of guardrail_input_status: an object (any member order, unknown members ignored, a
// repeated member refused) or the array [action, failure]; none when unreadable.
struct InputDecision {
    std::string action;
    std::optional<records::InputFailure> failure;
};
[[nodiscard]] std::optional<InputDecision> read_input_decision(std::string_view reply);

class InputGuardrailState final : public settlement::InputGuardrailStatus {
public:
    // `clock` paces the re-asks after "pending" (the steady clock when null).
    InputGuardrailState(std::string request_id, waterfall::Instant deadline,
                        std::shared_ptr<ControlPlane> control_plane,
                        std::shared_ptr<waterfall::WaterfallClock> clock = nullptr);

    const std::string request_id;
    const waterfall::Instant deadline;

    // The settlement's view: allow passes, closed is unavailable, a failure refuses.
    [[nodiscard]] boost::asio::awaitable<settlement::InputGuardrailVerdict> await_final(
        std::shared_ptr<ControlPlane> control_plane) override;

    [[nodiscard]] std::optional<InputOutcome> stored_outcome() const;

private:
    friend boost::asio::awaitable<InputOutcome> await_input_guardrail_status(
        InputGuardrailState& state, std::shared_ptr<ControlPlane> control_plane);
    [[nodiscard]] boost::asio::awaitable<InputOutcome> poll(ControlPlane& control_plane);

    mutable std::mutex mutex_;
    std::optional<InputOutcome> outcome_;
    async::FifoSemaphore gate_{1};
    std::shared_ptr<ControlPlane> control_plane_;
    std::shared_ptr<waterfall::WaterfallClock> clock_;
};

// The one outcome of the record: the stored one, else computed by at most one caller at a time
// (a caller dropped while computing stores nothing; the next one starts afresh).
[[nodiscard]] boost::asio::awaitable<InputOutcome> await_input_guardrail_status(
    InputGuardrailState& state, std::shared_ptr<ControlPlane> control_plane);

// The public error for a failed input: 503 "capture_unavailable" for an unavailable failure
// with that code, else as a stream failure maps.
[[nodiscard]] PublicError map_input_failure(const records::InputFailure& failure);

// Runs the waterfall; with a pending verdict, beside the verdict's poll (polled first), and a
// refused or uninspectable input ends the request with its error after settling or abandoning.
[[nodiscard]] boost::asio::awaitable<waterfall::WaterfallOutcome> run_guarded_waterfall(
    const waterfall::WaterfallRequest& request, settlement::RequestGuard& guard, bool guardrail_input_pending);

}  // namespace cvn::guardrails
