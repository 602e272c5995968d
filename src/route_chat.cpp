// The chat completions handler and its one-piece answers. See route_chat.hpp.
#include "route_chat.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "admission.hpp"
#include "async/spawn.hpp"
#include "capture/relay_hook.hpp"
#include "capture/tee.hpp"
#include "chat_stream.hpp"
#include "control_requests.hpp"
#include "dialects/messages.hpp"
#include "encode.hpp"
#include "encode/chat.hpp"
#include "encode/chat_body.hpp"
#include "expected_try.hpp"
#include "guardrails/input.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model_route.hpp"
#include "relay.hpp"
#include "replay.hpp"
#include "respond.hpp"
#include "web_search.hpp"
#include "server/helpers.hpp"
#include "settlement.hpp"
#include "stream_delivery.hpp"
#include "waterfall.hpp"
#include "waterfall/capture_checkpoint.hpp"

namespace cvn::route_chat {

namespace asio = boost::asio;
using events::ProviderEvent;
using records::Failure;
using records::FailureClass;
using server::Response;
using settlement::settle_failed_request;

namespace {

// The two content types go to publish_and_answer together with the body text, so a keyed answer is
// published with the type that matches its form. Answers without a reservation leave the type to
// sse_answer and the response builders.
constexpr std::string_view kSseContentType = "text/event-stream; charset=utf-8";
constexpr std::string_view kJsonContentType = "application/json";

using model_route::publish_and_answer;
using model_route::sse_answer;
using model_route::wall_seconds_now;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reasoning sealing

asio::awaitable<SealOutcome> call_seal_reasoning_content(ControlPlane& control_plane, std::string_view request_id,
                                                         std::uint64_t route_depth,
                                                         const std::optional<encode::ReasoningSealRequest>& input) {
    // No seal request means there is nothing to seal. That is a success with an empty carrier and
    // costs no control-plane call, so callers must tell "no carrier" apart from an error.
    if (!input) co_return std::optional<std::string>{};
    auto reply = co_await control_plane.call(
        kSealMethod, control_requests::write_seal_reasoning_content(request_id, route_depth, *input));
    // A failed call is classed as malformed_response, as if the provider's continuation were at
    // fault, while an unreadable reply further down counts as an internal failure.
    if (!reply) {
        co_return std::unexpected(build_failure(FailureClass::malformed_response,
                                                "provider reasoning continuation could not be authenticated"));
    }
    auto value = json::parse_json_value(*reply);
    if (!value) {
        co_return std::unexpected(
            build_failure(FailureClass::internal, "gateway returned an invalid reasoning carrier response"));
    }
    // A reply that is not a JSON object gives a null object pointer and so a null carrier. The one
    // check below therefore covers a wrong top-level type, a missing "carrier" and a carrier that
    // is not a string.
    const json::Object* object = value->if_object();
    const json::Value* carrier = object != nullptr ? object->find("carrier") : nullptr;
    if (carrier == nullptr || !carrier->is_string()) {
        co_return std::unexpected(
            build_failure(FailureClass::internal, "gateway omitted the authenticated reasoning carrier"));
    }
    co_return std::optional<std::string>(carrier->as_string());
}

// Decides from the turn's last terminal event whether there is reasoning to seal, then leaves the
// control-plane call to call_seal_reasoning_content. It has three results: a carrier, success
// without one, or a Failure that the caller has to settle.
asio::awaitable<SealOutcome> seal_reasoning_continuation(ControlPlane& control_plane, std::string_view request_id,
                                                         std::span<const ProviderEvent> events,
                                                         std::uint64_t route_depth) {
    // The search runs from the back, so with several terminals the last one decides. Events
    // without any terminal are no error here; they give an empty carrier.
    auto terminal =
        std::find_if(events.rbegin(), events.rend(), [](const ProviderEvent& event) { return event.is_terminal(); });
    if (terminal == events.rend()) co_return std::optional<std::string>{};
    // A turn that ended in anything but a completion gets no carrier, and its reasoning is not
    // even examined for malformed data.
    if (!terminal->is_completion()) {
        co_return std::optional<std::string>{};
    }
    // The result has two layers: the outer error means the continuation data could not be read,
    // while an empty inner optional means the turn has nothing to seal, which
    // call_seal_reasoning_content answers without a call.
    auto input = encode::build_reasoning_seal_request(events);
    if (!input) {
        co_return std::unexpected(
            build_failure(FailureClass::malformed_response, "provider returned malformed reasoning continuation data"));
    }
    co_return co_await call_seal_reasoning_content(control_plane, request_id, route_depth, *input);
}

// ---------------------------------------------------------------------------------------------
// Admission checks

bool route_lacks_forced_logprobs(const records::Admission& admission) noexcept {
    // Only rungs that force logprobs are examined, and each of them must have the output guardrail
    // off, the "openai_compatible" dialect and no stop sequences. One rung that misses a condition
    // fails the whole route, even if others pass: a forcing rung with one stop sequence gives
    // false. An empty route, or one where no rung forces logprobs, gives true.
    for (const auto& rung : admission.route) {
        if (!records::forces_logprobs(rung)) continue;
        if (admission.output_guardrail != records::OutputGuardrailMode::off || rung.dialect != "openai_compatible" ||
            !rung.stop_sequences.empty()) {
            return false;
        }
    }
    return true;
}

// Turns a refusal that has text into an ordinary completed turn, so that the encoders show the
// text, and returns the failure it took out so that the caller can still settle the request as
// failed. For example, a refusal delta with text followed by Failed(refusal) becomes the same
// delta followed by Completed, and the Failed's failure is returned. In all other cases the events
// stay as they are and the result is empty.
std::optional<Failure> rewrite_refusal_terminal(std::vector<ProviderEvent>& events) {
    if (events.empty()) return std::nullopt;
    // An empty refusal delta only marks a filtered finish: without refusal text there is nothing
    // to show, and the refusal must reach the client as a failure.
    const bool refusal_text = std::any_of(events.begin(), events.end(), dialects::carries_refusal_text);
    if (!refusal_text) return std::nullopt;
    // Only the last event is looked at, and only the refusal class is rewritten. A turn that shows
    // refusal text but then fails for another reason keeps its failure.
    const auto* failed = events.back().get_if<events::Failed>();
    if (failed == nullptr || failed->failure.failure_class != FailureClass::refusal) return std::nullopt;
    // The failure is copied before the event that holds it is overwritten; the pointer into
    // events.back() must not be used after the assignment.
    Failure failure = failed->failure;
    events.back() = ProviderEvent(events::Completed{});
    return failure;
}

// ---------------------------------------------------------------------------------------------
// One-piece answers

namespace {

// What the answering coroutines need from the request. It is passed by value, but its members are
// references into the ChatRequest, so every copy sees the same reservation and the ChatRequest
// must outlive each coroutine that holds one.
struct Delivery {
    records::Admission& admission;
    // Whoever publishes moves the reservation out and then resets this optional. The reset is
    // needed because a moved-from optional still holds a value.
    std::optional<replay::ReplayReservation>& reservation;
    const std::optional<std::string>& client_request_id;
    // Taken once in answer_outcome, so that the JSON body, the buffered stream and the live stream
    // of a request all carry the same time.
    std::int64_t created = 0;
};

// Whether the answer shows gateway-hosted tools, which the plain body cannot carry.
bool shows_hosted_tools(const records::Admission& admission) noexcept {
    return admission.web_search || !admission.tool_search_rounds.empty();
}

// The web search's annotations and the hosted tools' usage details, on a built body.
void apply_hosted_tools(json::Value& body, const records::Admission& admission) {
    // The round count is capped before it is narrowed to 32 bits. Without the cap a count of
    // 4294967296 would wrap to 0; with it the value becomes 4294967295.
    web_search::apply_hosted_tools_to_chat_body(
        body, admission.web_search,
        static_cast<std::uint32_t>(
            std::min<std::size_t>(admission.tool_search_rounds.size(), std::numeric_limits<std::uint32_t>::max())));
}

// A finished result of the waterfall: nothing is settled here.
asio::awaitable<Response> respond_buffered_chat(Delivery delivery, waterfall::CollectedResponse collected) {
    auto& events = collected.events;
    const auto& admission = delivery.admission;
    (void)rewrite_refusal_terminal(events);
    // Only this path can report a synthesized empty answer; the other places that build a
    // ServingOutcome pass false for it.
    const server::ServingOutcome serving{collected.route_depth, collected.reasoning_stripped,
                                         collected.synthesized_empty};
    if (!events.empty()) {
        // A Failed that is still last after the rewrite is a real failure. A streaming client
        // receives it encoded in the event stream, others as an error response, and neither branch
        // publishes to the replay reservation.
        if (const auto* failed = events.back().get_if<events::Failed>()) {
            const Failure sanitized = sanitize_malformed_response_failure(failed->failure);
            if (admission.stream) {
                auto text = encode::encode_buffered_chat_stream(admission, delivery.created, events);
                if (!text) co_return server::build_error_response(text.error());
                auto headers = server::build_gateway_response_headers(admission, delivery.client_request_id, serving);
                co_return sse_answer(headers, std::move(*text));
            }
            co_return server::build_error_response(encode::map_stream_failure_to_public_error(sanitized));
        }
    }
    auto headers = server::build_gateway_response_headers(admission, delivery.client_request_id, serving);
    if (admission.stream) {
        auto text = encode::encode_buffered_chat_stream(admission, delivery.created, events);
        if (!text) co_return server::build_error_response(text.error());
        // Only an active reservation is published to. Without one, the same text is answered
        // directly below, so keyed and unkeyed clients get the same stream.
        if (delivery.reservation && delivery.reservation->active()) {
            auto reservation = std::move(*delivery.reservation);
            delivery.reservation.reset();
            co_return publish_and_answer(std::move(reservation), kSseContentType, headers, std::move(*text));
        }
        co_return sse_answer(headers, std::move(*text));
    }
    // The short way for turns the plain writer can express. Hosted tools rule it out beforehand,
    // and when the writer returns nothing the full builder below takes over.
    if (auto plain = shows_hosted_tools(admission)
                         ? std::nullopt
                         : encode::write_plain_chat_body(admission.request_id, admission.alias, delivery.created,
                                                         events, admission.ignored_parameters)) {
        if (delivery.reservation && delivery.reservation->active()) {
            auto reservation = std::move(*delivery.reservation);
            delivery.reservation.reset();
            co_return publish_and_answer(std::move(reservation), kJsonContentType, headers, std::move(plain->text));
        }
        co_return server::build_json_text_response(200, std::move(plain->text), std::move(headers));
    }
    // No carrier is passed and both reasoning flags are false, unlike in finish_chat_completion,
    // which seals first and takes the flags from the route's reasoning view.
    auto body = encode::encode_chat_completion_body(admission.request_id, admission.alias, delivery.created, events,
                                                    admission.ignored_parameters, std::nullopt, false, false);
    if (!body) co_return server::build_error_response(body.error());
    // The body can be built and still report that the turn failed. This has to be checked before
    // the hosted tools are applied and before anything is published, or a failure would be stored
    // as a 200 answer.
    if (body->failure) {
        co_return server::build_error_response(
            map_failure_to_public_error(sanitize_malformed_response_failure(*body->failure)));
    }
    // Applied before serialization, so that the published body and the one sent to the client both
    // hold the annotations and usage details.
    apply_hosted_tools(body->body, admission);
    if (delivery.reservation && delivery.reservation->active()) {
        auto reservation = std::move(*delivery.reservation);
        delivery.reservation.reset();
        co_return publish_and_answer(std::move(reservation), kJsonContentType, headers,
                                     json::serialize_json_value(body->body));
    }
    co_return server::build_json_response(200, body->body, std::move(headers));
}

// One collected turn on its way to settlement. collect_and_finish fills it by position, so the
// order of the members matters; two neighbouring bools would swap without a compile error.
struct FinishInput {
    std::vector<ProviderEvent> events;
    // The usage gathered while collecting. It is used only when the built body reports none of its
    // own.
    std::optional<events::TokenUsage> usage;
    std::vector<std::string> tool_names;
    std::size_t route_depth = 0;
    // Filled from the started attempt's reasoning_stripped and passed on to the response headers
    // in ServingOutcome.
    bool replay_repaired = false;
    // True when the client asked for a stream but the turn was collected first; the finished turn
    // is then encoded as event-stream text instead of a JSON body.
    bool streamed = false;
};

// A turn of plain text: settled as its built body would be, then answered with the text.
asio::awaitable<Response> finish_plain_chat_completion(Delivery delivery, settlement::RequestGuard& guard,
                                                       const FinishInput& input, encode::PlainChatBody body) {
    const std::optional<events::TokenUsage> usage = body.usage ? body.usage : input.usage;
    // A turn that reaches this function is plain text, so it is settled with an empty list of tool
    // names.
    std::vector<std::string> no_tool_names;
    const bool accepted = co_await settlement::settle_request(
        guard, body.incomplete ? settlement::SettleOutcome::incomplete : settlement::SettleOutcome::completed,
        std::nullopt, usage, std::move(no_tool_names), settlement::Finality::final);
    // When settlement is not accepted the client gets an internal error in place of the text. The
    // reservation has not been touched yet, so nothing is published for twins.
    if (!accepted) co_return server::build_error_response(build_internal_public_error());
    auto headers = server::build_gateway_response_headers(
        delivery.admission, delivery.client_request_id,
        server::ServingOutcome{input.route_depth, input.replay_repaired, false});
    if (!delivery.reservation || !delivery.reservation->active()) {
        co_return server::build_json_text_response(200, std::move(body.text), std::move(headers));
    }
    auto reservation = std::move(*delivery.reservation);
    delivery.reservation.reset();
    co_return publish_and_answer(std::move(reservation), kJsonContentType, headers, std::move(body.text));
}

// A collected turn: seal, build, settle, then answer (and store for twins).
asio::awaitable<Response> finish_chat_completion(Delivery delivery, settlement::RequestGuard& guard,
                                                 FinishInput input) {
    const auto& admission = delivery.admission;
    auto& events = input.events;
    // This runs before sealing and encoding, which both read the terminal event. From here on
    // refusal_failure is the only sign that the turn was refused, and it steers sealing, the plain
    // shortcut and the settlement outcome.
    const std::optional<Failure> refusal_failure = rewrite_refusal_terminal(events);

    std::optional<std::string> carrier;
    // A refused turn now ends in Completed, so without this check it would be sealed like a normal
    // completion.
    if (!refusal_failure) {
        auto sealed = co_await seal_reasoning_continuation(guard.control_plane(), admission.request_id, events,
                                                           input.route_depth);
        if (!sealed) {
            // The public error is derived first because the next statement moves the failure into
            // the settlement. The same order is kept at each place below that settles a failure it
            // has mapped.
            const PublicError error = map_failure_to_public_error(sealed.error());
            co_return co_await settle_failed_request(guard, std::move(sealed.error()), input.usage, input.tool_names,
                                                     error);
        }
        carrier = std::move(*sealed);
    }

    // The plain shortcut settles only as completed or incomplete and answers only JSON. A refusal,
    // which must be settled as failed, and a streamed answer therefore have to take the long way.
    if (!refusal_failure && !input.streamed && !shows_hosted_tools(admission)) {
        if (auto plain = encode::write_plain_chat_body(admission.request_id, admission.alias, delivery.created, events,
                                               admission.ignored_parameters)) {
            co_return co_await finish_plain_chat_completion(delivery, guard, input, std::move(*plain));
        }
    }

    // The view depends on the rung that served the turn, hence the route depth. The JSON body and
    // the stream encoder below both use this one view, so they agree on what reasoning is shown.
    const encode::ReasoningView view = encode::reasoning_view(admission, input.route_depth);
    auto body = encode::encode_chat_completion_body(admission.request_id, admission.alias, delivery.created, events,
                                                    admission.ignored_parameters, carrier, view.exposed, view.visible);
    if (!body) {
        // The settlement records this fixed failure, while the client receives the error the body
        // builder returned.
        Failure failure =
            build_failure(FailureClass::malformed_response, "provider stream ended without a terminal event");
        co_return co_await settle_failed_request(guard, sanitize_malformed_response_failure(failure), input.usage,
                                                 input.tool_names, body.error());
    }

    // The body's own usage wins over the collected one, and the chosen value goes into whichever
    // settlement follows, failed ones included.
    std::optional<events::TokenUsage> usage = body->usage ? body->usage : input.usage;
    bool accepted = false;
    if (!body->failure) apply_hosted_tools(body->body, admission);
    if (body->failure) {
        Failure sanitized = sanitize_malformed_response_failure(*body->failure);
        const PublicError error = map_failure_to_public_error(sanitized);
        co_return co_await settle_failed_request(guard, std::move(sanitized), usage, body->tool_names, error);
    }
    // The request is settled as failed with the original refusal, yet the client still gets the
    // normal answer with the refusal text, since the body was built from the rewritten events.
    if (refusal_failure) {
        accepted = co_await settlement::settle_request(guard, settlement::SettleOutcome::failed, refusal_failure, usage,
                                                       body->tool_names, settlement::Finality::final);
    } else {
        accepted = co_await settlement::settle_request(
            guard, body->incomplete ? settlement::SettleOutcome::incomplete : settlement::SettleOutcome::completed,
            std::nullopt, usage, body->tool_names, settlement::Finality::final);
    }
    // Settlement comes before any answer or publication. If it is not accepted, neither the client
    // nor a waiting twin receives the finished turn.
    if (!accepted) {
        co_return server::build_error_response(build_internal_public_error());
    }

    auto headers = server::build_gateway_response_headers(
        admission, delivery.client_request_id, server::ServingOutcome{input.route_depth, input.replay_repaired, false});
    // Both answer forms below use this, so it is read once before the reservation is moved out.
    const bool keyed = delivery.reservation && delivery.reservation->active();
    if (!input.streamed) {
        if (!keyed) co_return server::build_json_response(200, body->body, std::move(headers));
        auto reservation = std::move(*delivery.reservation);
        delivery.reservation.reset();
        co_return publish_and_answer(std::move(reservation), kJsonContentType, headers,
                                     json::serialize_json_value(body->body));
    }

    // The client asked for a stream, so the inspected events are replayed through the chat encoder
    // into one text. The JSON body built above served for the failure check, usage and tool names
    // and is not sent.
    auto encoder = encode::make_chat_encoder(admission, delivery.created, view);
    // Set before the stream is started, so that the carrier is in place for every frame.
    encoder.reasoning_carrier = carrier;
    encode::FrameList frames;
    bool encoded = encode::start_chat_stream(encoder, frames).has_value();
    // Encoding stops at the first event that fails. Nothing has been sent by then, so the failure
    // can still become a plain error response instead of a broken stream.
    for (std::size_t i = 0; encoded && i < events.size(); ++i) {
        encoded = encode::encode_chat_event(encoder, events[i], frames).has_value();
    }
    if (!encoded) co_return server::build_error_response(build_internal_public_error());
    std::string text(frames.text());
    if (!keyed) co_return sse_answer(headers, std::move(text));
    auto reservation = std::move(*delivery.reservation);
    delivery.reservation.reset();
    co_return publish_and_answer(std::move(reservation), kSseContentType, headers, std::move(text));
}

// A started stream answered in one piece: collect to the terminal, inspect the whole output
// when `inspected_with` is given (the server's state), then finish.
asio::awaitable<Response> collect_and_finish(Delivery delivery, settlement::RequestGuard& guard,
                                             waterfall::StartedAttempt& started, waterfall::Instant deadline,
                                             bool streamed, const server::GatewayState* inspected_with = nullptr) {
    // The deadline given here is the request's own, and the output inspection below gets the same
    // one, so collecting and inspecting share a single time budget.
    auto turn = co_await model_route::collect_started_turn(started, delivery.admission, guard, deadline);
    if (!turn.events) {
        // Usage and tool names gathered before the failure are still settled, so a turn that broke
        // off midway is recorded with what it had used.
        Failure sanitized = sanitize_malformed_response_failure(turn.events.error());
        const PublicError error = encode::map_stream_failure_to_public_error(sanitized);
        co_return co_await settle_failed_request(guard, std::move(sanitized), turn.usage, std::move(turn.tool_names),
                                                 error);
    }
    if (inspected_with != nullptr) {
        // The events are moved into the inspection and replaced by what it returns, so everything
        // after this point, including sealing and the body, works on inspected output only.
        auto inspected = co_await model_route::guard_collected_output(*inspected_with, delivery.admission,
                                                                      std::move(*turn.events), deadline);
        if (!inspected) {
            const PublicError error = map_failure_to_public_error(inspected.error());
            co_return co_await settle_failed_request(guard, std::move(inspected.error()), turn.usage,
                                                     std::move(turn.tool_names), error);
        }
        *turn.events = std::move(*inspected);
    }
    FinishInput input{std::move(*turn.events),    turn.usage, std::move(turn.tool_names), started.route_depth,
                      started.reasoning_stripped, streamed};
    co_return co_await finish_chat_completion(delivery, guard, std::move(input));
}

// ---------------------------------------------------------------------------------------------
// The handler

// One chat request from its body to its answer. Each step either hands on to the next or ends
// the request with its Response; what the steps leave behind (reservation, guard, permit) ends
// with the request, in the reverse order of the members below.
class ChatRequest : model_route::KeyedRouteRequest {
public:
    using Step = std::expected<void, Response>;

    ChatRequest(server::GatewayState state, server::Request& request)
        : KeyedRouteRequest(std::move(state), request, std::nullopt) {}

    asio::awaitable<Step> authenticate();
    asio::awaitable<Step> enter_keyed_path();
    asio::awaitable<Step> admit();
    asio::awaitable<Step> check_admission();
    asio::awaitable<Step> acquire_permit();
    asio::awaitable<Response> answer();
    asio::awaitable<Response> answer_outcome(waterfall::WaterfallOutcome outcome);
    // The answer as the client receives it, copied into the request's capture.
    [[nodiscard]] Response captured(Response response) {
        return capture_claim_.answer(std::move(response));
    }

private:
    // Wraps an error as the Step that ends the request. Steps that already hold a finished
    // Response return it directly instead.
    static std::unexpected<Response> refuse(const PublicError& error) {
        return std::unexpected(server::build_error_response(error));
    }
    [[nodiscard]] waterfall::WaterfallRequest dispatch();
    Response start_stream(std::unique_ptr<waterfall::StartedAttempt> started, bool segment_guarded,
                          std::int64_t created, const asio::any_io_executor& executor);

    // Members are destroyed from the bottom up: the permit goes first, then the guard, the capture
    // claim and the admission. The reservation belongs to the base class and so goes last.
    // Reordering these members changes that sequence.
    records::Admission admission_;
    capture::ResponseClaim capture_claim_;
    settlement::RequestGuard guard_;
    async::Permit permit_;
};

// The body under its limit, the bearer key and the control plane's word on it.
asio::awaitable<ChatRequest::Step> ChatRequest::authenticate() {
    auto authenticated = co_await authenticate_keyed();
    if (!authenticated) co_return refuse(authenticated.error());
    co_return Step{};
}

// With an idempotency key: claims the scope, then reserves the replay entry, or answers what a
// twin stored (waiting for it while it runs).
asio::awaitable<ChatRequest::Step> ChatRequest::enter_keyed_path() {
    co_return co_await reserve_keyed_path();
}

// The admit call; its reply is read by check_admission.
asio::awaitable<ChatRequest::Step> ChatRequest::admit() {
    auto admitted = co_await call_keyed_admit();
    if (!admitted) co_return refuse(admitted.error());
    co_return Step{};
}

// Reads the admission, opens the guard that owns the duty to settle, and refuses what this
// route cannot serve. The reservation is released before each awaited control-plane call here
// so that waiting twins are not held up by it.
asio::awaitable<ChatRequest::Step> ChatRequest::check_admission() {
    const auto executor = co_await asio::this_coro::executor;
    // An unreadable admission and a route that fails the logprobs check are refused the same way.
    // No guard exists yet, so the rejection gets the raw reply, the settlement link and the
    // in-flight counter itself.
    auto admission_read = admit_reply_.read();
    if (!admission_read || !route_lacks_forced_logprobs(*admission_read)) {
        reservation_.reset();
        co_return std::unexpected(co_await admission::reject_admission_wire_failure(
            admit_reply_.value(), settlement::SettlementLink(state_.control_plane), state_.in_flight, start_,
            executor));
    }
    admission_ = std::move(*admission_read);
    if (state_.capture) capture_claim_ = capture::ResponseClaim(state_.capture, admission_.request_id);

    // Opened only after the admission is stored in its member, and before the next check, which
    // needs the guard to refuse an admitted request.
    guard_ = model_route::open_admitted_guard(state_, admission_, start_, executor);

    // Takes the reservation as well as the guard, since a refusal at this point has to deal with
    // both. An empty result lets the request go on.
    if (auto changed = co_await model_route::refuse_changed_alias_revision(reservation_, admission_, guard_)) {
        co_return refuse(*changed);
    }

    co_return Step{};
}

asio::awaitable<ChatRequest::Step> ChatRequest::acquire_permit() {
    // The wait is bounded by the request's deadline. The error is already a complete Response and
    // is passed on as it is, without refuse.
    auto permit = co_await admission::acquire_execution_permit(deadline_, *state_.admission, guard_);
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    permit_ = std::move(*permit);
    co_return Step{};
}

// Lends the admission's route to the waterfall (answer() takes it back).
waterfall::WaterfallRequest ChatRequest::dispatch() {
    return model_route::build_dispatch(state_, admission_, key_, body_text_.size(), deadline_, true);
}

// Runs the waterfall and answers its outcome: an error, a finished result, a started stream
// collected to one body, or a live stream handed to its own task.
asio::awaitable<Response> ChatRequest::answer() {
    // The route is lent rather than copied, since every rung carries the provider's body; nothing
    // reads admission_.route while the waterfall runs.
    auto dispatched = dispatch();
    // The dispatched request is a local of this coroutine, so it stays alive for the whole wait
    // and still holds the route when the waterfall ends.
    auto outcome = co_await guardrails::run_guarded_waterfall(dispatched, guard_, admission_.guardrail_input_pending);
    // The route must be back before the steps below, because the checkpoint, the headers and the
    // reasoning view are all given the admission.
    admission_.route = std::move(dispatched.route);
    outcome = co_await waterfall::await_capture_checkpoint(std::move(outcome), deadline_, admission_, guard_,
                                                         state_.capture);
    // Runs before answer_outcome, which chooses between the plain and the full body by the
    // admission's tool_search_rounds.
    model_route::collect_tool_search_outcome(admission_, outcome);
    co_return co_await answer_outcome(std::move(outcome));
}

// Its own coroutine, made once the waterfall has ended: answer() waits for it with a small frame.
asio::awaitable<Response> ChatRequest::answer_outcome(waterfall::WaterfallOutcome outcome) {
    Delivery delivery{admission_, reservation_, client_request_id_, wall_seconds_now()};

    if (auto* failed = std::get_if<waterfall::WaterfallError>(&outcome)) {
        // The waterfall's error is answered as it stands; nothing is settled on this path.
        co_return server::build_error_response(failed->error);
    }
    if (auto* collected = std::get_if<waterfall::WaterfallCollected>(&outcome)) {
        // The capture sees the events before respond_buffered_chat moves them and rewrites a
        // refusal's terminal, so it records the turn as the provider ended it.
        capture::observe_collected_events(state_.capture, admission_, collected->response.route_depth,
                                          collected->response.events, false);
        co_return co_await respond_buffered_chat(delivery, std::move(collected->response));
    }
    // Both names refer into outcome, which lives in this frame. The collecting calls below borrow
    // the attempt and are awaited here; only the live stream takes ownership of it.
    auto& started_ptr = std::get<waterfall::WaterfallStarted>(outcome).attempt;
    auto& started = *started_ptr;
    // Attached before anything more is read from the relay, and given the events already received,
    // so the capture covers the turn from its start on both the collected and the live path.
    capture::attach_capture_relay(state_.capture, admission_, started.route_depth, started.relay, started.first_events,
                                  false);
    const bool segment_guarded = model_route::segment_guarded_stream(admission_, started.route_depth);
    // Output that may not go out directly is collected and inspected whole first; passing the
    // state is what switches the inspection on. The client's wish for a stream then decides only
    // the form of the answer.
    if (!model_route::answers_directly(admission_, segment_guarded)) {
        // A streamed client then receives the inspected output as one buffered stream.
        co_return co_await collect_and_finish(delivery, guard_, started, deadline_, admission_.stream, &state_);
    }
    if (!admission_.stream) co_return co_await collect_and_finish(delivery, guard_, started, deadline_, false);
    // On the connection's own executor: the task stays on the connection's shard.
    const auto executor = co_await asio::this_coro::executor;
    co_return start_stream(std::move(started_ptr), segment_guarded, delivery.created, executor);
}

// Not in answer(): what only the handover uses stays off the frame that waits for the waterfall.
Response ChatRequest::start_stream(std::unique_ptr<waterfall::StartedAttempt> started, bool segment_guarded,
                                   std::int64_t created, const asio::any_io_executor& executor) {
    // The headers are built first because they read the attempt's route depth and reasoning flag,
    // and the attempt is moved away in the handover below.
    auto headers = server::build_gateway_response_headers(
        admission_, client_request_id_,
        server::ServingOutcome{started->route_depth, started->reasoning_stripped, false});
    auto body_channel = cvn::delivery::open_sse_body(64);
    chat_stream::ChatStreamTask task(guard_.in_flight);
    // From here the task carries the attempt, the sending end of the channel and what it needs to
    // settle by itself, since this request ends as soon as the response is returned.
    stream_task::hand_over(task, {std::move(started), admission_, guard_, deadline_, permit_,
                                  std::move(body_channel.sender), segment_guarded});
    // Whether the request is keyed must be read before the reservation is moved into the task on
    // the next line.
    task.response_headers = model_route::stream_task_headers(headers, reservation_ && reservation_->active());
    task.reservation = std::move(reservation_);
    task.created = created;
    // The task is detached and owns its state by value, so it may outlive the ChatRequest. A fault
    // in it goes to report_fault, as no caller awaits it.
    asio::co_spawn(executor, chat_stream::run_chat_stream(std::move(task)), async::report_fault("chat_stream"));
    // Returned while the stream is still being produced: the response holds the producer end of
    // the channel, and the task feeds the body through the sender.
    return server::build_sse_response(std::move(headers), std::move(body_channel.producer));
}

// The steps before the waterfall, in a coroutine of their own: each step's result keeps a slot
// in the frame, which would otherwise stay allocated until the answer.
asio::awaitable<ChatRequest::Step> prepare_chat_request(ChatRequest& chat) {
    // The first step that fails keeps its Response in step, and every later step is skipped. The
    // order matters: the key is checked before a replay entry is claimed, the admission exists
    // before it is checked, and the guard is open before the permit is awaited.
    ChatRequest::Step step = co_await chat.authenticate();
    if (step) step = co_await chat.enter_keyed_path();
    if (step) step = co_await chat.admit();
    if (step) step = co_await chat.check_admission();
    if (step) step = co_await chat.acquire_permit();
    co_return step;
}

// Only an answer made once the waterfall has run goes into the request's capture; one given
// before leaves the capture to be handed on without it.
asio::awaitable<Response> answer_chat_request(ChatRequest& chat) {
    CVN_CO_TRY(co_await prepare_chat_request(chat));
    Response response = co_await chat.answer();
    co_return chat.captured(std::move(response));
}

asio::awaitable<Response> run_chat_request(server::GatewayState state, server::Request& request) {
    // The ChatRequest lives in this frame until the answer is complete. That keeps valid the
    // references which Delivery and the step coroutines hold, and the caller's request must live
    // just as long.
    ChatRequest chat(std::move(state), request);
    co_return co_await answer_chat_request(chat);
}

}  // namespace

// A plain forward: the request's state moves into run_chat_request's frame.
asio::awaitable<Response> handle_chat_completions(server::GatewayState state, server::Request& request,
                                                  server::PathParams /*params*/) {
    return run_chat_request(std::move(state), request);
}

}  // namespace cvn::route_chat
