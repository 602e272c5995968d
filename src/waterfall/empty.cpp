// The empty-output stage. See empty.hpp.
#include "waterfall/empty.hpp"

#include <utility>

#include "encode.hpp"
#include "respond.hpp"
#include "waterfall/output_guardrails.hpp"

namespace cvn::waterfall {

using events::EventKind;
using records::Failure;
using records::FailureClass;

// Builds the collected response first, then runs the output guardrail over it, then the remember
// call, then the settlement. The order matters: a blocked answer returns before remember, so it is
// not stored, and the settlement comes last so that it can report how the earlier stages ended.
boost::asio::awaitable<AttemptOutcome> finish_empty_output(const WaterfallRequest& request,
                                                           settlement::RequestGuard& guard,
                                                           std::span<const records::ToolSearchRound> rounds,
                                                           EmptyOutput output) {
    CollectedResponse response;
    response.events = std::move(output.held);
    // The usage is copied into the events because the original is still needed; it moves into
    // whichever settlement call is reached.
    if (output.usage) response.events.emplace_back(events::Usage{*output.usage});
    // The kind is read before the terminal event is moved away on the next line, and it later
    // picks incomplete or completed for the settlement.
    const bool incomplete = output.terminal.kind() == EventKind::incomplete;
    response.events.push_back(std::move(output.terminal));
    response.route_depth = output.route_depth;
    response.reasoning_stripped = output.reasoning_stripped;

    std::optional<Failure> blocked = co_await enforce_waterfall_output_guardrails(request, rounds, response.events);
    if (blocked) {
        // The failure is passed by copy because both returns below still move from it. An
        // undelivered settlement turns the public error into an internal outcome.
        const bool settled = co_await settlement::settle_request(guard, settlement::SettleOutcome::failed, *blocked,
                                                                 std::move(output.usage), std::move(output.tool_names),
                                                                 settlement::Finality::final);
        if (!settled) co_return EmptyOutputInternal{std::move(*blocked)};
        co_return EmptyOutputError{
            encode::map_stream_failure_to_public_error(sanitize_malformed_response_failure(std::move(*blocked)))};
    }

    std::optional<PublicError> remember_error;
    if (request.remember_payload) {
        ControlPlaneReply reply =
            co_await request.control_plane_caller().call(kRememberMethod, *request.remember_payload);
        // A remember error is held back, not returned here, so the request is still settled as
        // completed or incomplete. If that settlement is also lost, the internal outcome wins over
        // this error.
        if (!reply) remember_error = std::move(reply.error());
    }
    const bool settled = co_await settlement::settle_request(
        guard, incomplete ? settlement::SettleOutcome::incomplete : settlement::SettleOutcome::completed, std::nullopt,
        std::move(output.usage), std::move(output.tool_names), settlement::Finality::final);
    if (!settled) co_return EmptyOutputInternal{build_failure(FailureClass::internal, "settlement not delivered")};
    if (remember_error) co_return EmptyOutputError{std::move(*remember_error)};
    co_return EmptyOutputCollected{std::move(response)};
}

}  // namespace cvn::waterfall
