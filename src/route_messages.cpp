// The Messages routes. See route_messages.hpp.
#include "route_messages.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "admission.hpp"
#include "async/spawn.hpp"
#include "capture/relay_hook.hpp"
#include "capture/tee.hpp"
#include "control_plane.hpp"
#include "control_requests.hpp"
#include "encode.hpp"
#include "encode_messages.hpp"
#include "encode_messages/aggregate.hpp"
#include "encode_messages/terminal.hpp"
#include "expected_try.hpp"
#include "guardrails/input.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "messages_stream.hpp"
#include "model_route.hpp"
#include "records/admission.hpp"
#include "route_chat.hpp"
#include "server/helpers.hpp"
#include "settlement.hpp"
#include "stream_delivery.hpp"
#include "waterfall.hpp"
#include "waterfall/capture_checkpoint.hpp"

namespace cvn::route_messages {

namespace asio = boost::asio;
using events::ProviderEvent;
using records::Failure;
using records::FailureClass;
using server::Response;
using settlement::settle_failed_request;

// Serves the Messages wire: a model turn, and a token count that the control plane works out.
// answer_messages_request drives one MessagesRequest through key, admission, guard and permit,
// with its members carrying state from step to step. After the waterfall the paths part: an error
// is answered as it stands, a collected response is encoded without settling here, and a started
// attempt is either gathered, settled and answered in one piece or handed to a stream task that
// outlives the handler. Errors take the Messages shape, except the permit refusals, which arrive
// already built.
Response build_messages_error_response(const PublicError& error) {
    Response r;
    r.status = server::final_status(error.status_code);
    r.headers.push_back({"Content-Type", "application/json"});
    if (error.retry_after_seconds) r.headers.push_back({"Retry-After", std::to_string(*error.retry_after_seconds)});
    json::serialize_json_value(encode_messages::build_messages_error_object(error), r.body);
    return r;
}

// Finds completed turns that show the client nothing although the provider reports work, or
// reports nothing at all. Content [] with 12 output tokens is empty in this sense, and so is
// content [] with no usage record; content [] with zero output and reasoning tokens is not, and
// passes as an ordinary completed turn.
bool is_empty_messages_turn(std::span<const ProviderEvent> events, const encode::BodyResult& body,
                            const std::optional<events::TokenUsage>& usage) {
    // Searched from the back, so the last terminal event decides. A turn that ended in any way
    // other than completed is left to the failure and incomplete handling.
    auto terminal =
        std::find_if(events.rbegin(), events.rend(), [](const ProviderEvent& e) { return e.is_terminal(); });
    if (terminal == events.rend() || terminal->kind() != events::EventKind::completed) return false;
    const json::Object* message = body.body.if_object();
    const json::Value* content = message != nullptr ? message->find("content") : nullptr;
    // A missing or non-array content is not called empty; only an array that is present and has no
    // blocks qualifies.
    if (content == nullptr || !content->is_array() || !content->as_array().empty()) return false;
    // Usage found while building the body takes precedence over the usage passed in.
    const auto& reported = body.usage ? body.usage : usage;
    if (!reported) return true;
    return reported->output_tokens.value_or(0) > 0 || reported->reasoning_tokens.value_or(0) > 0;
}

// ---------------------------------------------------------------------------------------------
// One-piece answers

namespace {

// The whole stream text exists before a byte is sent, so an encoding error can still be answered
// with a proper status and error body.
Response stream_or_error(const server::HeaderPairs& headers, std::expected<std::string, PublicError> stream) {
    if (!stream) return build_messages_error_response(stream.error());
    return model_route::sse_answer(headers, std::move(*stream));
}

// A finished result of the waterfall: nothing is settled here.
Response respond_finished(const records::Admission& admission, waterfall::CollectedResponse collected) {
    // Bound by reference so that the refusal rewrite changes the very events encoded below. After
    // a rewrite the last event is a plain completion, and the Failed branch no longer applies.
    auto& events = collected.events;
    (void)route_chat::rewrite_refusal_terminal(events);
    auto headers = server::build_gateway_response_headers(
        admission, std::nullopt,
        server::ServingOutcome{collected.route_depth, collected.reasoning_stripped, collected.synthesized_empty});
    // back() needs at least one event; an empty list falls through to the encoders, which report
    // their own error.
    if (!events.empty()) {
        if (const auto* failed = events.back().get_if<events::Failed>()) {
            // A streamed client reads the failure in the stream's error event.
            if (admission.stream) {
                // Both reasoning flags are false: a failed turn's stream is encoded without
                // exposing its reasoning.
                return stream_or_error(headers, encode_messages::encode_buffered_messages_stream(
                                                    admission, events, std::nullopt, false, false));
            }
            return build_messages_error_response(
                encode::map_stream_failure_to_public_error(sanitize_malformed_response_failure(failed->failure)));
        }
    }
    // The view depends on the rung that answered, not just on the admission, hence the route
    // depth.
    const auto view = encode::reasoning_view(admission, collected.route_depth);
    if (admission.stream) {
        return stream_or_error(headers, encode_messages::encode_buffered_messages_stream(
                                            admission, events, std::nullopt, view.exposed, view.visible));
    }
    // No carrier is passed, because nothing is sealed on this path.
    auto body = encode_messages::aggregate_messages_body_with_hosted_tools(admission, events, std::nullopt,
                                                                           view.exposed, view.visible);
    if (!body) return build_messages_error_response(body.error());
    // Two kinds of failure are told apart: no body could be built at all (above), or a body was
    // built but the turn itself carries a failure, which is sanitized before it is mapped.
    if (body->failure) {
        return build_messages_error_response(
            map_failure_to_public_error(sanitize_malformed_response_failure(*body->failure)));
    }
    return server::build_json_response(200, body->body, std::move(headers));
}

// What collection leaves for the finishing step. streamed is set only for an inspected turn whose
// client asked for a stream; a directly relayed stream does not come through here. usage and
// tool_names serve the failures that occur before a body exists, after which the body's own tool
// names are used.
struct FinishInput {
    std::vector<ProviderEvent> events;
    std::optional<events::TokenUsage> usage;
    std::vector<std::string> tool_names;
    std::size_t route_depth = 0;
    bool replay_repaired = false;
    bool streamed = false;
};

// A collected turn: seal, build the body, apply the empty-turn rule, settle, then answer (as one
// event stream when the client asked for a stream).
asio::awaitable<Response> finish_buffered_messages(const records::Admission& admission, settlement::RequestGuard& guard,
                                                   FinishInput input) {
    auto& events = input.events;
    // Refusal text already shown: the body builder answers the refusal; nothing to seal.
    const bool refused_after_text = route_chat::rewrite_refusal_terminal(events).has_value();
    // Stays absent after a refusal rewrite or when there was nothing to seal; the encoders take
    // either case.
    std::optional<std::string> carrier;
    if (!refused_after_text) {
        // Sealing comes before settlement, so a turn whose reasoning could not be sealed is
        // settled as failed and not first recorded as completed.
        auto sealed = co_await route_chat::seal_reasoning_continuation(guard.control_plane(), admission.request_id,
                                                                       events, input.route_depth);
        if (!sealed) {
            // Mapped in its own statement because the failure is moved into the call below, and
            // the order in which arguments are evaluated is not fixed.
            const PublicError error = map_failure_to_public_error(sealed.error());
            co_return co_await settle_failed_request(guard, std::move(sealed.error()), input.usage, input.tool_names,
                                                     error, &build_messages_error_response);
        }
        carrier = std::move(*sealed);
    }

    const auto view = encode::reasoning_view(admission, input.route_depth);
    auto body = encode_messages::aggregate_messages_body_with_hosted_tools(admission, events, carrier, view.exposed,
                                                                           view.visible);
    if (!body) {
        // Settlement records a malformed response, while the client receives the encoder's own
        // error.
        Failure failure =
            build_failure(FailureClass::malformed_response, "provider stream ended without a terminal event");
        co_return co_await settle_failed_request(guard, sanitize_malformed_response_failure(std::move(failure)),
                                                 input.usage, input.tool_names, body.error(),
                                                 &build_messages_error_response);
    }
    // The body's usage wins; the usage gathered during collection fills in when the body has none.
    std::optional<events::TokenUsage> usage = body->usage ? body->usage : input.usage;
    if (body->failure) {
        Failure sanitized = sanitize_malformed_response_failure(*body->failure);
        const PublicError error = map_failure_to_public_error(sanitized);
        co_return co_await settle_failed_request(guard, std::move(sanitized), usage, body->tool_names, error,
                                                 &build_messages_error_response);
    }
    // An empty turn is settled as failed, yet the client still gets a 200 with the empty message.
    // The flag goes into the serving outcome, in the same place where a collected response puts
    // synthesized_empty.
    const bool empty = is_empty_messages_turn(events, *body, input.usage);
    bool accepted = false;
    if (empty) {
        accepted = co_await settlement::settle_request(guard, settlement::SettleOutcome::failed,
                                                       build_empty_completion_failure(), usage, body->tool_names,
                                                       settlement::Finality::final);
    } else {
        // An incomplete turn is still a successful answer: it carries no failure, and only the
        // recorded outcome differs.
        accepted = co_await settlement::settle_request(
            guard, body->incomplete ? settlement::SettleOutcome::incomplete : settlement::SettleOutcome::completed,
            std::nullopt, usage, body->tool_names, settlement::Finality::final);
    }
    // Nothing of the turn is delivered unless its settlement was accepted.
    if (!accepted) co_return build_messages_error_response(build_internal_public_error());
    auto headers = server::build_gateway_response_headers(
        admission, std::nullopt, server::ServingOutcome{input.route_depth, input.replay_repaired, empty});
    if (input.streamed) {
        // The stream is encoded afresh from the events; the body built above served the checks and
        // the settlement. The same carrier and view are passed, so both forms follow the same
        // reasoning rules.
        auto stream =
            encode_messages::encode_buffered_messages_stream(admission, events, carrier, view.exposed, view.visible);
        if (!stream) co_return build_messages_error_response(stream.error());
        co_return model_route::sse_answer(headers, std::move(*stream));
    }
    co_return server::build_json_response(200, body->body, std::move(headers));
}

// ---------------------------------------------------------------------------------------------
// The handler

// One Messages request from its body to its answer. Each step either hands on to the next or
// ends the request with its Response; what the steps leave behind (guard, permit) ends with the
// request, in the reverse order of the members below.
class MessagesRequest : model_route::RouteRequest {
public:
    using Step = std::expected<void, Response>;

    MessagesRequest(server::GatewayState state, server::Request& request) : RouteRequest(std::move(state), request) {}

    asio::awaitable<Step> authenticate();
    asio::awaitable<Step> admit();
    asio::awaitable<Step> check_admission();
    asio::awaitable<Step> acquire_permit();
    asio::awaitable<Response> answer();
    // The answer as the client receives it, copied into the request's capture.
    [[nodiscard]] Response captured(Response response) {
        return capture_claim_.answer(std::move(response));
    }

private:
    // Hides the gateway-wide error shape behind the Messages one. Permit refusals do not pass
    // through here.
    static std::unexpected<Response> refuse(const PublicError& error) {
        return std::unexpected(build_messages_error_response(error));
    }
    // The attempt is only lent here, since collection ends within the call. stream_live takes
    // ownership instead, because its task runs on after the handler has returned.
    asio::awaitable<Response> collect_and_finish(waterfall::StartedAttempt& started, bool inspected);
    Response stream_live(std::unique_ptr<waterfall::StartedAttempt> started, bool segment_guarded,
                         const asio::any_io_executor& executor);

    // Kept after reading, because an admission that cannot be read is abandoned from the raw
    // reply.
    model_route::AdmitReply admit_reply_;
    records::Admission admission_;
    // Stays default-made when capture is off; captured still passes the response through it.
    capture::ResponseClaim capture_claim_;
    // Keep this above permit_: members are destroyed in reverse, so the execution slot is given
    // back before the guard ends.
    settlement::RequestGuard guard_;
    async::Permit permit_;
};

asio::awaitable<MessagesRequest::Step> MessagesRequest::authenticate() {
    auto authenticated = co_await authenticate_with(&server::extract_messages_api_key);
    if (!authenticated) co_return refuse(authenticated.error());
    co_return Step{};
}

asio::awaitable<MessagesRequest::Step> MessagesRequest::admit() {
    // The header may be sent more than once, so its values are joined into one for the control
    // plane.
    const auto beta = server::join_header_values(request_.headers, "anthropic-beta");
    const auto client_ip = server::read_client_ip(request_.headers, request_.peer);
    const auto session_id = server::read_session_id(request_.headers);
    const auto attribution = server::read_app_attribution(request_.headers);
    const control_requests::MessagesAdmitRequest admit{key_, body_text_, beta, client_ip, session_id, attribution};
    auto reply = co_await model_route::call_admit(state_, control_requests::write_messages_admit(admit));
    if (!reply) co_return refuse(reply.error());
    admit_reply_ = std::move(*reply);
    co_return Step{};
}

// Reads the admission (any readable one is served: no route check here), opens the guard that
// owns the duty to settle, and refuses what the native path cannot serve.
asio::awaitable<MessagesRequest::Step> MessagesRequest::check_admission() {
    const auto executor = co_await asio::this_coro::executor;
    auto admission_read = admit_reply_.read();
    if (!admission_read) {
        // No guard is open yet, so the abandoning call gets the link, the in-flight state and the
        // start time directly. The client sees only the general internal error.
        co_await admission::abandon_admission_wire_failure(
            admit_reply_.value(), settlement::SettlementLink(state_.control_plane), state_.in_flight, start_, executor);
        co_return refuse(build_internal_public_error());
    }
    // Moved into the member before the guard is opened, since the guard, the waterfall and the
    // answer all work from this copy.
    admission_ = std::move(*admission_read);
    // The claim is filed under the request id, which is known only once the admission has been
    // read.
    if (state_.capture) capture_claim_ = capture::ResponseClaim(state_.capture, admission_.request_id);
    guard_ = model_route::open_admitted_guard(state_, admission_, start_, executor);
    co_return Step{};
}

// Its refusals keep the gateway's own error shape: the lifecycle builds them.
asio::awaitable<MessagesRequest::Step> MessagesRequest::acquire_permit() {
    auto permit = co_await admission::acquire_execution_permit(deadline_, *state_.admission, guard_);
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    // Held in the member until the request ends or stream_live hands it to the task, so the slot
    // covers the whole turn.
    permit_ = std::move(*permit);
    co_return Step{};
}

// With `inspected`, the whole output passes the output guardrail first, and a streamed client
// receives it as one buffered stream.
asio::awaitable<Response> MessagesRequest::collect_and_finish(waterfall::StartedAttempt& started, bool inspected) {
    // turn carries usage and tool names beside the events, so a turn that breaks off part way is
    // still settled with what had been counted.
    auto turn = co_await model_route::collect_started_turn(started, admission_, guard_, deadline_);
    // A failed collection ends the request before the output guardrail and the sealing; the
    // sanitized failure is both settled and mapped for the client.
    if (!turn.events) {
        Failure sanitized = sanitize_malformed_response_failure(turn.events.error());
        const PublicError error = encode::map_stream_failure_to_public_error(sanitized);
        co_return co_await settle_failed_request(guard_, std::move(sanitized), turn.usage, std::move(turn.tool_names),
                                                 error, &build_messages_error_response);
    }
    if (inspected) {
        // The events are moved through the guardrail and come back in its result. On a refusal
        // none of the output reaches the client, but the usage is settled all the same, because
        // the provider has already done the work.
        auto guarded =
            co_await model_route::guard_collected_output(state_, admission_, std::move(*turn.events), deadline_);
        if (!guarded) {
            const PublicError error = map_failure_to_public_error(guarded.error());
            co_return co_await settle_failed_request(guard_, std::move(guarded.error()), turn.usage,
                                                     std::move(turn.tool_names), error, &build_messages_error_response);
        }
        *turn.events = std::move(*guarded);
    }
    // reasoning_stripped becomes replay_repaired. The last field is true only when both conditions
    // hold: an inspected turn for a client that wanted plain JSON gets a JSON body.
    FinishInput input{std::move(*turn.events),    turn.usage,
                      std::move(turn.tool_names), started.route_depth,
                      started.reasoning_stripped, inspected && admission_.stream};
    co_return co_await finish_buffered_messages(admission_, guard_, std::move(input));
}

// The stream task takes over the request: relay, admission, guard and permit move into it.
Response MessagesRequest::stream_live(std::unique_ptr<waterfall::StartedAttempt> started, bool segment_guarded,
                                      const asio::any_io_executor& executor) {
    // Built before the hand-over, which moves started away. The empty-turn flag is false because
    // headers go out before the turn's content is known.
    auto headers = server::build_gateway_response_headers(
        admission_, std::nullopt, server::ServingOutcome{started->route_depth, started->reasoning_stripped, false});
    // One channel, two ends: the sender goes to the task that writes events, the producer to the
    // response that the connection reads from.
    auto body_channel = delivery::open_sse_body(64);
    stream_task::StreamTask task(guard_.in_flight);
    // From here the task holds the guard and the permit, so nothing below may settle or use them;
    // destroying this object then no longer ends the request's work.
    stream_task::hand_over(task, {std::move(started), admission_, guard_, deadline_, permit_,
                                  std::move(body_channel.sender), segment_guarded});
    // Nobody awaits the task, so a fault that escapes it would go unnoticed without the completion
    // handler given here.
    asio::co_spawn(executor, messages_stream::run_messages_stream(std::move(task)),
                   async::report_fault("messages_stream"));
    return server::build_sse_response(std::move(headers), std::move(body_channel.producer));
}

asio::awaitable<Response> MessagesRequest::answer() {
    auto dispatch = model_route::build_dispatch(state_, admission_, key_, body_text_.size(), deadline_, false);
    auto outcome = co_await guardrails::run_guarded_waterfall(dispatch, guard_, admission_.guardrail_input_pending);
    // The dispatch carries the route during the waterfall. It goes back into the admission before
    // the capture, header and reasoning lookups below, which pair the admission with a route
    // depth.
    admission_.route = std::move(dispatch.route);
    // The checkpoint takes the outcome and returns the one that counts, so the variant is
    // inspected only afterwards.
    outcome = co_await waterfall::await_capture_checkpoint(std::move(outcome), deadline_, admission_, guard_,
                                                         state_.capture);
    model_route::collect_tool_search_outcome(admission_, outcome);
    // Answered as it stands: no settlement is made here for an outcome that is already an error.
    if (auto* failed = std::get_if<waterfall::WaterfallError>(&outcome)) {
        co_return build_messages_error_response(failed->error);
    }
    if (auto* collected = std::get_if<waterfall::WaterfallCollected>(&outcome)) {
        // Shown to the capture first, because respond_finished takes the events and may rewrite
        // the last one.
        capture::observe_collected_events(state_.capture, admission_, collected->response.route_depth,
                                          collected->response.events, true);
        co_return respond_finished(admission_, std::move(collected->response));
    }
    // A reference into outcome, which keeps owning the attempt until stream_live takes it by move;
    // outcome must not be reassigned in between.
    auto& started = std::get<waterfall::WaterfallStarted>(outcome).attempt;
    // Some events were already read while the attempt was starting, so they are passed along with
    // the relay. This has to happen before collection or the stream task reads further, or the
    // capture would miss part of the turn.
    capture::attach_capture_relay(state_.capture, admission_, started->route_depth, started->relay,
                                  started->first_events, true);
    const bool segment_guarded = model_route::segment_guarded_stream(admission_, started->route_depth);
    // When the output may not go out directly, even a streaming client waits for the whole
    // inspected turn. Otherwise a non-streaming client gets a collected turn without inspection,
    // and only a streaming one reaches stream_live.
    if (!model_route::answers_directly(admission_, segment_guarded)) {
        co_return co_await collect_and_finish(*started, true);
    }
    if (!admission_.stream) co_return co_await collect_and_finish(*started, false);
    // On the connection's own executor: the task stays on the connection's shard.
    const auto executor = co_await asio::this_coro::executor;
    co_return stream_live(std::move(started), segment_guarded, executor);
}

// Only an answer made once the waterfall has run goes into the request's capture.
asio::awaitable<Response> answer_messages_request(MessagesRequest& messages) {
    // The order is fixed by what each step needs: admit sends the key and body, check_admission
    // reads admit's reply, and acquire_permit needs the guard opened there. A refusal leaves at
    // once with its own response.
    CVN_CO_TRY(co_await messages.authenticate());
    CVN_CO_TRY(co_await messages.admit());
    CVN_CO_TRY(co_await messages.check_admission());
    CVN_CO_TRY(co_await messages.acquire_permit());
    Response response = co_await messages.answer();
    co_return messages.captured(std::move(response));
}

asio::awaitable<Response> run_messages_request(server::GatewayState state, server::Request& request) {
    // The request object lives in this coroutine's frame, so the reference passed on stays valid
    // through every suspension of the steps.
    MessagesRequest messages(std::move(state), request);
    co_return co_await answer_messages_request(messages);
}

}  // namespace

asio::awaitable<Response> handle_messages(server::GatewayState state, server::Request& request,
                                          server::PathParams /*params*/) {
    co_return co_await run_messages_request(std::move(state), request);
}

// ---------------------------------------------------------------------------------------------
// Token counting: the control plane counts; the gateway authenticates and passes its answer on.

asio::awaitable<Response> handle_count_tokens(server::GatewayState state, server::Request& request,
                                              server::PathParams /*params*/) {
    // Uses the free function rather than a MessagesRequest: a count opens no guard, takes no
    // permit and has nothing to settle.
    auto authenticated = co_await model_route::authenticate_request(state, request, &server::extract_messages_api_key);
    if (!authenticated) co_return build_messages_error_response(authenticated.error());
    const auto beta = server::join_header_values(request.headers, "anthropic-beta");
    auto reply = co_await control_plane_or_unavailable(state.control_plane)
                     .call(control_requests::kCountTokensMethod,
                           control_requests::write_count_tokens(authenticated->key, authenticated->body_text, beta));
    if (!reply) co_return build_messages_error_response(reply.error());
    // The reply is parsed and written again, not copied through, so a reply that is not JSON
    // becomes a 500 and never reaches the client as a 200.
    auto value = json::parse_json_value(*reply);
    if (!value) co_return build_messages_error_response(build_internal_public_error());
    co_return server::build_json_response(200, *value);
}

}  // namespace cvn::route_messages
