// The Responses handler and its one-piece answers. See route_responses.hpp.
#include "route_responses.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admission.hpp"
#include "async/spawn.hpp"
#include "capture/relay_hook.hpp"
#include "capture/tee.hpp"
#include "control_requests.hpp"
#include "encode.hpp"
#include "encode_responses.hpp"
#include "encode_responses/aggregate.hpp"
#include "encode_responses/envelope.hpp"
#include "encode_responses/route_reasoning.hpp"
#include "expected_try.hpp"
#include "guardrails/input.hpp"
#include "json/writer.hpp"
#include "model_route.hpp"
#include "records/admission.hpp"
#include "replay.hpp"
#include "respond.hpp"
#include "responses_retention.hpp"
#include "responses_stream.hpp"
#include "route_chat.hpp"
#include "server/helpers.hpp"
#include "settlement.hpp"
#include "stream_delivery.hpp"
#include "waterfall.hpp"
#include "waterfall/capture_checkpoint.hpp"

namespace cvn::route_responses {

namespace asio = boost::asio;
using events::ProviderEvent;
using records::Failure;
using records::FailureClass;
using server::Response;

namespace {

constexpr std::string_view kSurface = "responses";
// These two types go only to `publish`, which takes the content type as an argument along with the
// headers and body; the unkeyed answers are built by helpers that are not passed one.
constexpr std::string_view kSseContentType = "text/event-stream; charset=utf-8";
constexpr std::string_view kJsonContentType = "application/json";

// Gives a held reservation up at once, so that a waiting twin is released before the answer.
void release(std::optional<replay::ReplayReservation>& reservation) {
    // An empty optional or an inactive reservation skips the release call. The reset leaves the
    // optional empty in every case, so a second call does nothing and `Delivery::keyed()` is false
    // from then on.
    if (reservation && reservation->active()) replay::release_replay_reservation(std::move(*reservation));
    reservation.reset();
}

// The whole event stream of a collected event list, as one text.
std::expected<std::string, PublicError> encode_completed_responses(const records::Admission& admission,
                                                                   std::size_t route_depth, std::int64_t created_at,
                                                                   std::span<const ProviderEvent> events,
                                                                   const std::optional<std::string>& carrier) {
    // The encoder carries state from frame to frame, so its web search, tool search and carrier
    // settings are all in place before the stream is started and the first bytes are taken from
    // it.
    auto encoder = encode_responses::new_responses_encoder(
        admission.request_id, admission.alias, created_at, encode_responses::build_responses_envelope(admission, route_depth));
    if (admission.web_search) encoder.web_search = *admission.web_search;
    encoder.tool_search_events = encode_responses::tool_search_items_of(admission.tool_search_rounds, admission.request_id);
    // Only `finish_buffered_responses` can pass a carrier, the one it got from sealing;
    // `respond_collected` passes nullopt and skips this step.
    if (carrier) {
        if (auto assigned = encode_responses::assign_reasoning_carrier(encoder, *carrier); !assigned) {
            return std::unexpected(std::move(assigned.error()));
        }
    }
    std::string text;
    auto started = encode_responses::start_responses_stream(encoder);
    if (!started) return std::unexpected(std::move(started.error()));
    text += (*started)->bytes();
    for (const ProviderEvent& event : events) {
        auto frames = encode_responses::encode_responses_event(encoder, event);
        if (!frames) return std::unexpected(std::move(frames.error()));
        text += (*frames)->bytes();
        // Events behind the one that terminated the encoder are dropped: for the list A, terminal,
        // B the text holds the start frames, those of A and those of the terminal, and nothing of
        // B.
        if (encoder.terminated) break;
    }
    return text;
}

// Builds the response object from the same id, alias, time, envelope, search data and carrier as
// the event text above, so a change to one function's inputs usually belongs in the other too.
// Absent parts go in as an empty optional or a null pointer. The view and pointers reach into the
// caller's carrier, the admission and the local `tool_search`, all of which stay alive until the
// call returns.
encode_responses::Result<encode_responses::ResponsesCompletion> complete_responses(
    const records::Admission& admission, std::size_t route_depth, std::int64_t created_at,
    std::span<const ProviderEvent> events, const std::optional<std::string>& carrier) {
    std::optional<std::string_view> carrier_view;
    if (carrier) carrier_view = *carrier;
    const auto tool_search = encode_responses::tool_search_items_of(admission.tool_search_rounds, admission.request_id);
    return encode_responses::complete_responses_from_events(
        admission.request_id, admission.alias, created_at,
        encode_responses::build_responses_envelope(admission, route_depth), events, carrier_view,
        admission.web_search ? &*admission.web_search : nullptr, tool_search ? &*tool_search : nullptr);
}

// Passed by value, but the first three members are references: every copy works on the same
// reservation, and releasing it through one copy empties it for the request as well. The objects
// behind the references must outlive each coroutine that holds a copy; here they are members of
// the request object.
struct Delivery {
    const records::Admission& admission;
    std::optional<replay::ReplayReservation>& reservation;
    const std::optional<std::string>& client_request_id;
    std::int64_t created_at = 0;

    // False once the reservation has been released or published, so it has to be asked immediately
    // before `publish` and not remembered from earlier.
    [[nodiscard]] bool keyed() const { return reservation && reservation->active(); }
    // A keyed answer is stored first, then answered from the record.
    Response publish(std::string_view content_type, const server::HeaderPairs& headers, std::string body) const {
        // Dereferences without a check, so the caller must have seen `keyed()` return true. The
        // reservation is moved out and the optional emptied before publishing, which makes a later
        // `release` a no-op. The method can be const because it changes the referenced object, not
        // the member.
        auto taken = std::move(*reservation);
        reservation.reset();
        return model_route::publish_and_answer(std::move(taken), content_type, headers, std::move(body));
    }
};

// A finished result of the waterfall: it has settled (and remembered) the request itself.
Response respond_collected(Delivery delivery, waterfall::CollectedResponse collected) {
    // This reference lets the refusal rewrite change the collected list in place, so everything
    // below sees the rewritten events. The failure the rewrite returns is discarded, as it would
    // only serve settlement, which is already done on this path.
    auto& events = collected.events;
    const auto& admission = delivery.admission;
    (void)route_chat::rewrite_refusal_terminal(events);
    // Looks at the last event only, after the refusal rewrite. The empty test comes first because
    // `back()` on an empty vector is undefined.
    const bool failed = !events.empty() && events.back().get_if<events::Failed>() != nullptr;
    // Only a client that did not ask for a stream gets the failure as an error response here; a
    // streamed client receives it as part of the encoded event text below.
    if (failed && !admission.stream) {
        release(delivery.reservation);
        return server::build_error_response(encode::map_stream_failure_to_public_error(
            sanitize_malformed_response_failure(events.back().get_if<events::Failed>()->failure)));
    }
    // The only path that passes on `synthesized_empty`; the buffered and live answers below set
    // that field to false.
    auto headers = server::build_gateway_response_headers(
        admission, delivery.client_request_id,
        server::ServingOutcome{collected.route_depth, collected.reasoning_stripped, collected.synthesized_empty});
    if (admission.stream) {
        auto text =
            encode_completed_responses(admission, collected.route_depth, delivery.created_at, events, std::nullopt);
        if (!text) return server::build_error_response(text.error());
        // A failed stream is not stored for replay.
        if (failed) {
            release(delivery.reservation);
            return model_route::sse_answer(headers, std::move(*text));
        }
        if (!delivery.keyed()) return model_route::sse_answer(headers, std::move(*text));
        return delivery.publish(kSseContentType, headers, std::move(*text));
    }
    auto completion = complete_responses(admission, collected.route_depth, delivery.created_at, events, std::nullopt);
    if (!completion) return server::build_error_response(completion.error());
    // The test above saw just the last event, while the completion can report a failure of its
    // own. It is answered as an error too, and the reservation is released rather than published,
    // so the failure is not stored.
    if (completion->failure) {
        release(delivery.reservation);
        return server::build_error_response(
            map_failure_to_public_error(sanitize_malformed_response_failure(*completion->failure)));
    }
    if (!delivery.keyed()) return server::build_json_response(200, completion->response, std::move(headers));
    return delivery.publish(kJsonContentType, headers, json::serialize_json_value(completion->response));
}

struct FinishInput {
    std::vector<ProviderEvent> events;
    // A fallback: usage found by the completion takes precedence, and this value is settled when
    // the completion has none or could not be built.
    std::optional<events::TokenUsage> usage;
    // Used for settlement only while there is no completion; afterwards the completion's own list
    // of names replaces it.
    std::vector<std::string> tool_names;
    std::size_t route_depth = 0;
    // Filled from the attempt's `reasoning_stripped` flag and passed on in the same place of
    // `ServingOutcome` that the other paths fill with that flag.
    bool replay_repaired = false;
    bool streamed = false;  // the whole event stream as one SSE body instead of the response object
};

// A failed ending after the output was read: settled "failed", the reservation given up, then
// the error answered.
asio::awaitable<Response> fail_buffered(Delivery delivery, settlement::RequestGuard& guard, Failure failure,
                                        const std::optional<events::TokenUsage>& usage,
                                        std::vector<std::string> tool_names, const PublicError& error) {
    (void)co_await settlement::settle_request(guard, settlement::SettleOutcome::failed, std::move(failure), usage,
                                              std::move(tool_names), settlement::Finality::final);
    // Reached whatever the settlement returned, since its result is ignored and the client gets
    // the same error either way.
    release(delivery.reservation);
    co_return server::build_error_response(error);
}

// A collected answer: seal, build the response object, remember, settle, answer (as the object,
// or as the whole event stream for a streamed client).
asio::awaitable<Response> finish_buffered_responses(Delivery delivery, settlement::RequestGuard& guard,
                                                    FinishInput input) {
    const auto& admission = delivery.admission;
    auto& events = input.events;
    // Kept for the settlement further down. When the completion reports no failure, a refused turn
    // is still remembered and delivered as rewritten, yet the request is settled as failed with
    // this failure.
    const std::optional<Failure> refusal_failure = route_chat::rewrite_refusal_terminal(events);

    // Sealing comes first because the carrier it yields is needed by the response object, by the
    // remembered response and by the event text alike.
    auto sealed = co_await route_chat::seal_reasoning_continuation(guard.control_plane(), admission.request_id, events,
                                                                   input.route_depth);
    if (!sealed) {
        // Sanitizing precedes the mapping, so the settled failure and the public error come from
        // the same cleaned value. The public error is made in its own statement because the next
        // call moves the failure away, and the order in which call arguments are evaluated is not
        // fixed.
        Failure sanitized = sanitize_malformed_response_failure(std::move(sealed.error()));
        const PublicError error = map_failure_to_public_error(sanitized);
        co_return co_await fail_buffered(delivery, guard, std::move(sanitized), input.usage, input.tool_names, error);
    }
    const std::optional<std::string> carrier = std::move(*sealed);

    // Built for a streamed client as well: the object itself is then not sent, but its failure,
    // usage, tool names and incomplete flag decide how the request is settled.
    auto completion = complete_responses(admission, input.route_depth, delivery.created_at, events, carrier);
    if (!completion) {
        // The settlement records this fixed failure, whatever the completion's error says; the
        // client is answered with that error itself.
        Failure failure = sanitize_malformed_response_failure(
            build_failure(FailureClass::malformed_response, "provider stream ended without a terminal event"));
        co_return co_await fail_buffered(delivery, guard, std::move(failure), input.usage, input.tool_names,
                                         completion.error());
    }
    // With 120 output tokens in the completion and 100 in the collected turn, the completion's
    // usage is settled; if the completion has none, the turn's usage is. It is never a sum of the
    // two.
    const std::optional<events::TokenUsage> usage = completion->usage ? completion->usage : input.usage;
    // Here a streamed client gets a plain error response too, because nothing has been sent yet.
    // In `respond_collected` the same client would receive the failure inside the event text.
    if (completion->failure) {
        Failure sanitized = sanitize_malformed_response_failure(*completion->failure);
        const PublicError error = map_failure_to_public_error(sanitized);
        co_return co_await fail_buffered(delivery, guard, std::move(sanitized), usage, completion->tool_names, error);
    }

    // Collected from the event list after the refusal rewrite, so what is remembered matches what
    // is delivered.
    responses_retention::RetainedOutput retained;
    for (const ProviderEvent& event : events) responses_retention::observe_retained_event(retained, event);
    auto remembered =
        co_await responses_retention::remember_response(guard.control_plane(), admission.request_id, retained, carrier);

    // Whether remembering worked is not looked at yet: the request is settled by the outcome of
    // its turn in either case, with its usage and tool names.
    bool settled = false;
    if (refusal_failure) {
        settled = co_await settlement::settle_request(guard, settlement::SettleOutcome::failed, refusal_failure, usage,
                                                      completion->tool_names, settlement::Finality::final);
    } else {
        settled = co_await settlement::settle_request(
            guard,
            completion->incomplete ? settlement::SettleOutcome::incomplete : settlement::SettleOutcome::completed,
            std::nullopt, usage, completion->tool_names, settlement::Finality::final);
    }
    // Tested only after settling, so a failure to remember turns the answer into an error without
    // leaving the request unsettled. If both went wrong, this error is the one the client sees.
    if (!remembered) {
        release(delivery.reservation);
        co_return server::build_error_response(remembered.error());
    }
    // A turn that could not be settled is neither delivered nor published: its output is dropped
    // and an internal error is answered.
    if (!settled) {
        release(delivery.reservation);
        co_return server::build_error_response(build_internal_public_error());
    }
    auto headers = server::build_gateway_response_headers(
        admission, delivery.client_request_id, server::ServingOutcome{input.route_depth, input.replay_repaired, false});
    // The text is encoded afresh from the same events, carrier and creation time as the
    // completion, so both forms describe the same turn.
    if (input.streamed) {
        // An encoding error leaves the reservation unpublished; it is dropped with the request.
        auto text = encode_completed_responses(admission, input.route_depth, delivery.created_at, events, carrier);
        if (!text) co_return server::build_error_response(text.error());
        if (!delivery.keyed()) co_return model_route::sse_answer(headers, std::move(*text));
        co_return delivery.publish(kSseContentType, headers, std::move(*text));
    }
    if (!delivery.keyed()) co_return server::build_json_response(200, completion->response, std::move(headers));
    // `publish` takes a text body, so the object is serialized here; the unkeyed answer hands over
    // the object itself.
    co_return delivery.publish(kJsonContentType, headers, json::serialize_json_value(completion->response));
}

// ---------------------------------------------------------------------------------------------
// The handler

// One Responses request from its body to its answer, in the chat handler's steps. What the steps
// leave behind (reservation, guard, permit) ends with the request, in the reverse order of the
// members below.
class ResponsesRequest : model_route::KeyedRouteRequest {
public:
    using Step = std::expected<void, Response>;

    ResponsesRequest(server::GatewayState state, server::Request& request)
        : KeyedRouteRequest(std::move(state), request, kSurface) {}

    // The steps build on each other and must run in this order: `check_admission` fills
    // `admission_` and `guard_`, which `acquire_permit` and `answer` rely on. An empty `Step`
    // means go on; its error side holds a complete response that ends the request.
    asio::awaitable<Step> authenticate();
    asio::awaitable<Step> enter_keyed_path();
    asio::awaitable<Step> admit();
    asio::awaitable<Step> check_admission();
    asio::awaitable<Step> acquire_permit();
    // Returns a plain `Response` instead of a `Step` because nothing follows it: failures from
    // here on are answers like the others.
    asio::awaitable<Response> answer();
    // The answer as the client receives it, copied into the request's capture.
    [[nodiscard]] Response captured(Response response) { return capture_claim_.answer(std::move(response)); }

private:
    // Every early answer of a keyed request gives its reservation up first.
    std::unexpected<Response> refuse(const PublicError& error) {
        // Also correct before the keyed path has been entered, as when authentication fails,
        // because `release` accepts an empty optional.
        release(reservation_);
        return std::unexpected(server::build_error_response(error));
    }
    // The attempt is only borrowed; `answer()` keeps its owner in its own frame while it awaits
    // this coroutine.
    asio::awaitable<Response> collect_and_finish(Delivery delivery, waterfall::StartedAttempt& started,
                                                 bool inspected);
    // Takes ownership of the attempt and is no coroutine: it returns the response while the output
    // is still being produced.
    Response stream_live(std::unique_ptr<waterfall::StartedAttempt> started, bool segment_guarded,
                         std::int64_t created_at, const asio::any_io_executor& executor);

    // Declaration order sets the teardown order: `permit_` goes first, then `guard_`,
    // `capture_claim_` and `admission_`, and last the base class with the reservation. Moving a
    // member changes when its resource is given up.
    records::Admission admission_;
    // Stays default-constructed when capture is off; `captured()` passes the response through it
    // all the same.
    capture::ResponseClaim capture_claim_;
    settlement::RequestGuard guard_;
    async::Permit permit_;
};

asio::awaitable<ResponsesRequest::Step> ResponsesRequest::authenticate() {
    auto authenticated = co_await authenticate_keyed();
    if (!authenticated) co_return refuse(authenticated.error());
    co_return Step{};
}

asio::awaitable<ResponsesRequest::Step> ResponsesRequest::enter_keyed_path() {
    // The base class call yields a result that serves as the `Step` unchanged, so no `refuse` is
    // needed around it as in the neighbouring steps.
    co_return co_await reserve_keyed_path();
}

asio::awaitable<ResponsesRequest::Step> ResponsesRequest::admit() {
    auto admitted = co_await call_keyed_admit();
    if (!admitted) co_return refuse(admitted.error());
    co_return Step{};
}

// Reads the admission, opens the guard, and refuses what the native path cannot serve (the
// gateway's tool search, as on the other model routes).
asio::awaitable<ResponsesRequest::Step> ResponsesRequest::check_admission() {
    const auto executor = co_await asio::this_coro::executor;
    auto admission_read = admit_reply_.read();
    // No guard exists at this point, so the rejection is given the raw reply, the settlement link,
    // the in-flight state and the start time directly.
    if (!admission_read) {
        release(reservation_);
        co_return std::unexpected(co_await admission::reject_admission_wire_failure(
            admit_reply_.value(), settlement::SettlementLink(state_.control_plane), state_.in_flight, start_,
            executor));
    }
    // Must come before the claim and the guard, which are both made from this admission. The
    // endings that follow have an open guard to work with, unlike the wire failure above.
    admission_ = std::move(*admission_read);
    if (state_.capture) capture_claim_ = capture::ResponseClaim(state_.capture, admission_.request_id);
    guard_ = model_route::open_admitted_guard(state_, admission_, start_, executor);
    // Needs the open guard as well as the reservation, hence its place after both. A returned
    // value is the error to refuse with; an empty one lets the request go on.
    if (auto changed = co_await model_route::refuse_changed_alias_revision(reservation_, admission_, guard_)) {
        co_return refuse(*changed);
    }
    co_return Step{};
}

asio::awaitable<ResponsesRequest::Step> ResponsesRequest::acquire_permit() {
    auto permit = co_await admission::acquire_execution_permit(deadline_, *state_.admission, guard_);
    if (!permit) {
        // The failure is already a finished response, whereas `refuse` takes a `PublicError`, so
        // the reservation is released by hand here.
        release(reservation_);
        co_return std::unexpected(std::move(permit.error()));
    }
    // Held as a member and not as a local, so that it lasts beyond this step: until the request
    // object ends, or until a live stream takes it over.
    permit_ = std::move(*permit);
    co_return Step{};
}

// A started stream answered in one piece; with `inspected`, the whole output passes the output
// guardrail first and a streamed client receives it as one buffered stream.
asio::awaitable<Response> ResponsesRequest::collect_and_finish(Delivery delivery, waterfall::StartedAttempt& started,
                                                               bool inspected) {
    auto turn = co_await model_route::collect_started_turn(started, admission_, guard_, deadline_);
    // The turn's usage and tool names sit beside the expected event list, not inside it, so output
    // that broke off part-way is still settled with what was read.
    if (!turn.events) {
        Failure sanitized = sanitize_malformed_response_failure(turn.events.error());
        const PublicError error = encode::map_stream_failure_to_public_error(sanitized);
        co_return co_await fail_buffered(delivery, guard_, std::move(sanitized), turn.usage, std::move(turn.tool_names),
                                         error);
    }
    if (inspected) {
        // The guardrail takes the events and returns the list to deliver, which is put back into
        // the turn; sealing, remembering and encoding then see only the checked version.
        auto checked = co_await model_route::guard_collected_output(state_, admission_, std::move(*turn.events),
                                                                    deadline_, waterfall::HostedResultForm::items);
        if (!checked) {
            // Made before the failure is moved into the settlement call below.
            const PublicError error = map_failure_to_public_error(checked.error());
            co_return co_await fail_buffered(delivery, guard_, std::move(checked.error()), turn.usage,
                                             std::move(turn.tool_names), error);
        }
        *turn.events = std::move(*checked);
    }
    // The last field is true only for an inspected turn of a streamed client. An inspected turn
    // without streaming and an uninspected one both end as the response object; an uninspected
    // streamed turn does not come here but goes out live.
    FinishInput input{std::move(*turn.events),    turn.usage, std::move(turn.tool_names), started.route_depth,
                      started.reasoning_stripped, inspected && admission_.stream};
    co_return co_await finish_buffered_responses(delivery, guard_, std::move(input));
}

// The stream task takes over the request: relay, admission, guard, permit and reservation move
// into it, and the answer's body reads what it sends.
Response ResponsesRequest::stream_live(std::unique_ptr<waterfall::StartedAttempt> started, bool segment_guarded,
                                       std::int64_t created_at, const asio::any_io_executor& executor) {
    // Headers and envelope read the attempt and the admission, so both are built before
    // `hand_over` gives these to the task; after that call `started` is null.
    auto headers = server::build_gateway_response_headers(
        admission_, client_request_id_,
        server::ServingOutcome{started->route_depth, started->reasoning_stripped, false});
    // The channel's two ends part here: the sender goes with the task, the producer becomes the
    // body of the response.
    auto body_channel = delivery::open_sse_body(64);
    responses_stream::ResponsesStreamTask task(guard_.in_flight);
    task.envelope = encode_responses::build_responses_envelope(admission_, started->route_depth);
    stream_task::hand_over(task, {std::move(started), admission_, guard_, deadline_, permit_,
                                  std::move(body_channel.sender), segment_guarded});
    // Asks whether the reservation is active before the next statement moves it away; in the
    // opposite order the answer would no longer describe this request.
    task.response_headers = model_route::stream_task_headers(headers, reservation_ && reservation_->active());
    task.reservation = std::move(reservation_);
    task.created_at = created_at;
    // The task runs on its own after this function returns and may outlast the request object, so
    // it is moved in whole and must not point back to this object. An exception that escapes it
    // reaches the completion handler given here, as there is no caller left to receive it.
    asio::co_spawn(executor, responses_stream::run_responses_stream(std::move(task)),
                   async::report_fault("responses_stream"));
    return server::build_sse_response(std::move(headers), std::move(body_channel.producer));
}

asio::awaitable<Response> ResponsesRequest::answer() {
    // The route is lent rather than copied; nothing reads admission_.route while the waterfall runs.
    auto dispatch = model_route::build_dispatch(state_, admission_, key_, body_text_.size(), deadline_, false);
    // The waterfall's own output check shows the tool-search rounds as this route's output items.
    if (dispatch.hosted_result_form != waterfall::HostedResultForm::none) {
        dispatch.hosted_result_form = waterfall::HostedResultForm::items;
    }
    // Built with empty output and no carrier because nothing has been generated yet at dispatch
    // time. The waterfall needs it for results it finishes and remembers itself; a started attempt
    // is remembered later from its real events.
    dispatch.remember_payload =
        responses_retention::build_remember_payload(admission_.request_id, responses_retention::RetainedOutput{},
                                                    std::nullopt);
    auto outcome = co_await guardrails::run_guarded_waterfall(dispatch, guard_, admission_.guardrail_input_pending);
    // The lent route comes back before anything else is given the admission: the checkpoint, the
    // headers and the envelope all receive it whole.
    admission_.route = std::move(dispatch.route);
    outcome = co_await waterfall::await_capture_checkpoint(std::move(outcome), deadline_, admission_, guard_,
                                                         state_.capture);
    model_route::collect_tool_search_outcome(admission_, outcome);
    // Read once, after the waterfall and its checkpoint have finished, so it is not the arrival
    // time of the request. The object, the buffered text and the live stream all use this one
    // value.
    const std::int64_t created_at = model_route::wall_seconds_now();
    Delivery delivery{admission_, reservation_, client_request_id_, created_at};

    if (auto* failed = std::get_if<waterfall::WaterfallError>(&outcome)) {
        release(reservation_);
        co_return server::build_error_response(failed->error);
    }
    if (auto* collected = std::get_if<waterfall::WaterfallCollected>(&outcome)) {
        // Capture is given the events before `respond_collected` rewrites a refusal ending, so it
        // is shown the list as the waterfall delivered it.
        capture::observe_collected_events(state_.capture, admission_, collected->response.route_depth,
                                          collected->response.events, false);
        co_return respond_collected(delivery, std::move(collected->response));
    }
    // The one alternative left after the error and the finished result; `std::get` would throw if
    // the variant held anything else. The reference points into `outcome`, which therefore has to
    // stay in this frame while the attempt is collected.
    auto& started = std::get<waterfall::WaterfallStarted>(outcome).attempt;
    // Attached ahead of the branches below, so that the buffered and the live path both read
    // through a relay that capture already knows.
    capture::attach_capture_relay(state_.capture, admission_, started->route_depth, started->relay,
                                  started->first_events, false);
    const bool segment_guarded = model_route::segment_guarded_stream(admission_, started->route_depth);
    // Three ways out: a turn that may not be answered directly is collected and inspected,
    // streamed or not; a direct one without streaming is collected without inspection; a direct
    // streamed one goes live.
    if (!model_route::answers_directly(admission_, segment_guarded)) {
        co_return co_await collect_and_finish(delivery, *started, true);
    }
    if (!admission_.stream) co_return co_await collect_and_finish(delivery, *started, false);
    // On the connection's own executor: the task stays on the connection's shard.
    const auto executor = co_await asio::this_coro::executor;
    co_return stream_live(std::move(started), segment_guarded, created_at, executor);
}

// Only an answer made once the waterfall has run goes into the request's capture.
asio::awaitable<Response> answer_responses_request(ResponsesRequest& responses) {
    // A step that fails returns its response from this coroutine at once, so later steps do not
    // run on state that was never filled.
    CVN_CO_TRY(co_await responses.authenticate());
    CVN_CO_TRY(co_await responses.enter_keyed_path());
    CVN_CO_TRY(co_await responses.admit());
    CVN_CO_TRY(co_await responses.check_admission());
    CVN_CO_TRY(co_await responses.acquire_permit());
    Response response = co_await responses.answer();
    co_return responses.captured(std::move(response));
}

asio::awaitable<Response> run_responses_request(server::GatewayState state, server::Request& request) {
    // The request object lives in this coroutine's frame and is lent to the next one, so it is
    // destroyed only after the answer is complete. What a live stream has taken over by then is no
    // longer released with it.
    ResponsesRequest responses(std::move(state), request);
    co_return co_await answer_responses_request(responses);
}

}  // namespace

asio::awaitable<Response> handle_responses(server::GatewayState state, server::Request& request,
                                           server::PathParams /*params*/) {
    // `request` is held by reference through every await below, so the caller must keep it alive
    // until this coroutine finishes; the state is moved along instead.
    co_return co_await run_responses_request(std::move(state), request);
}

}  // namespace cvn::route_responses
