// The waterfall's output guardrail stage. See output_guardrails.hpp.
#include "waterfall/output_guardrails.hpp"

#include <utility>

#include "encode_messages/hosted.hpp"
#include "encode_responses.hpp"
#include "guardrails/output.hpp"
#include "guardrails/plan.hpp"

namespace cvn::waterfall {

using events::ProviderEvent;

std::vector<ProviderEvent> collect_hosted_tool_results(const std::optional<records::WebSearchAdmission>& web_search,
                                                       HostedResultForm form, std::string_view request_id,
                                                       std::span<const records::ToolSearchRound> rounds) {
    // The form does not touch the web search; it picks only the encoding of the tool-search
    // rounds, which go after it.
    std::vector<ProviderEvent> out;
    // The search always as Messages blocks: they carry its query and the sources' titles, which the
    // Responses item does not.
    if (web_search) out = encode_messages::build_web_search_message_blocks(*web_search, request_id);
    // Anything but `items` lands on Messages blocks here, `none` included; the guardrail stage has
    // already returned for `none`.
    std::vector<ProviderEvent> tool_search = form == HostedResultForm::items
                                                 ? encode_responses::build_tool_search_response_items(rounds, request_id)
                                                 : encode_messages::build_tool_search_message_blocks(rounds, request_id);
    for (ProviderEvent& event : tool_search) out.push_back(std::move(event));
    return out;
}

boost::asio::awaitable<std::optional<records::Failure>> enforce_waterfall_output_guardrails(
    const WaterfallRequest& request, std::span<const records::ToolSearchRound> rounds,
    std::span<const ProviderEvent> output) {
    // Returns before anything is built, so with this form `output` goes uninspected even when it
    // holds events.
    if (request.hosted_result_form == HostedResultForm::none) co_return std::nullopt;
    std::vector<ProviderEvent> inspected =
        collect_hosted_tool_results(request.web_search, request.hosted_result_form, request.request_id, rounds);
    // Copies, since `output` is a borrowed view: hosted results come first, then the attempt's
    // events in their own order.
    inspected.insert(inspected.end(), output.begin(), output.end());
    if (inspected.empty()) co_return std::nullopt;
    guardrails::GuardedEvents decided;
    // The native plan runs inline without suspending, under the request deadline; the other branch
    // awaits the control plane.
    if (request.output_plan) {
        decided =
            guardrails::run_native_plan(*request.output_plan, request.detectors.get(), request.request_deadline, inspected);
    } else {
        decided = co_await guardrails::enforce_buffered_output(inspected, request.control_plane_caller(),
                                                               request.request_id);
    }
    // A verdict that is itself a failure goes back unchanged; only a changed output gets the
    // blocked failure built below.
    if (!decided) co_return std::move(decided.error());
    // Both lists are compared through the payload serialized from them, so a single masked word
    // makes the two differ and blocks the answer. The replacement itself is dropped, because the
    // caller learns only "none" or a failure.
    if (guardrails::build_enforce_output_payload(request.request_id, *decided) !=
        guardrails::build_enforce_output_payload(request.request_id, inspected)) {
        co_return guardrails::build_guardrail_blocked_failure();
    }
    co_return std::nullopt;
}

}  // namespace cvn::waterfall
