// The steps the model routes share. See model_route.hpp.
#include "model_route.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "admission.hpp"
#include "waterfall/deployment_memo.hpp"
#include "control_plane.hpp"
#include "control_requests.hpp"
#include "guardrails/plan.hpp"
#include "json/reader.hpp"
#include "records/replay_key.hpp"
#include "relay.hpp"
#include "server/helpers.hpp"
#include "stream_delivery.hpp"

namespace cvn::model_route {

namespace asio = boost::asio;

// Takes a model request from its raw HTTP form through authentication, an optional idempotency
// claim and admission, then prepares its dispatch and helps build the answer. A keyed route must
// authenticate first, because that reads the idempotency header; it then reserves the key, and
// only then calls admission, which reports the reservation. The admission reply feeds the
// settlement guard, the waterfall request and the guardrail decisions. Failures come back as
// std::expected errors, and the keyed path also uses the error side to hand back a finished,
// replayed response.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point start,
                                                          std::chrono::nanoseconds timeout) {
    using TP = std::chrono::steady_clock::time_point;
    // Time left until the clock's last representable instant. Comparing the timeout with it first
    // keeps the addition below from overflowing.
    const auto room = TP::max() - start;
    // A negative timeout gives a deadline that has already been reached.
    if (timeout.count() < 0) return start;
    // A timeout that reaches or passes the end is pinned there: nanoseconds::max() with a start
    // one second after the clock's epoch gives TP::max().
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= timeout) return TP::max();
    return start + std::chrono::duration_cast<TP::duration>(timeout);
}

std::chrono::nanoseconds rung_timeout(const records::Admission& admission, std::size_t route_depth) {
    // The depth is checked before indexing. With a route of two deployments, depths 0 and 1 use
    // their own timeouts and depth 2 gets the 60 seconds below.
    if (route_depth < admission.route.size()) return records::attempt_timeout(admission.route[route_depth]);
    return std::chrono::seconds(60);
}

// The order of the checks decides which error a client sees when several apply: reading the body,
// then finding the key, then the control plane's verdict on it, then the encoding.
asio::awaitable<std::expected<AuthenticatedBody, PublicError>> authenticate_request(const server::GatewayState& state,
                                                                                    server::Request& request,
                                                                                    KeyReader read_key) {
    auto body = co_await delivery::read_request_body(*request.body);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto key = read_key(request.headers);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto authenticated = co_await control_plane_or_unavailable(state.control_plane)
                             .call(control_requests::kAuthenticateMethod, control_requests::write_authenticate(*key));
    if (!authenticated) co_return std::unexpected(std::move(authenticated.error()));
    // Comes after the key was accepted, so a request with a bad key and bad bytes gets the key's
    // error. Only the encoding is checked here; text that is valid UTF-8 but broken JSON passes on
    // to the caller.
    if (!json::is_valid_utf8(*body)) {
        co_return std::unexpected(build_public_error(
            400, "invalid_json", "Request body must contain valid JSON. Re-encode the payload and resend.",
            "invalid_request_error"));
    }
    co_return AuthenticatedBody{std::move(*key), std::move(*body)};
}

// start_ and state_ must be declared before deadline_ in the class, since members are initialised
// in declaration order and the deadline is computed from both. It reads state_, not the parameter,
// which has been moved from by then.
RouteRequest::RouteRequest(server::GatewayState state, server::Request& request)
    : state_(std::move(state)), request_(request), start_(std::chrono::steady_clock::now()),
      deadline_(saturating_deadline(start_, state_.request_timeout)) {
    // Counted before authentication, so a request refused later still counts as activity. Without
    // a counter nothing is recorded.
    if (state_.activity) state_.activity->fetch_add(1, std::memory_order_relaxed);
}

// The key and body are stored only on success; after an error both members keep what they held.
asio::awaitable<std::expected<void, PublicError>> RouteRequest::authenticate_with(KeyReader read_key) {
    auto authenticated = co_await authenticate_request(state_, request_, read_key);
    if (!authenticated) co_return std::unexpected(std::move(authenticated.error()));
    key_ = std::move(authenticated->key);
    body_text_ = std::move(authenticated->body_text);
    co_return std::expected<void, PublicError>{};
}

KeyedRouteRequest::KeyedRouteRequest(server::GatewayState state, server::Request& request,
                                     std::optional<std::string_view> surface)
    : RouteRequest(std::move(state), request), surface_(surface) {}

asio::awaitable<std::expected<void, PublicError>> KeyedRouteRequest::authenticate_keyed() {
    auto authenticated = co_await authenticate_with(&server::extract_bearer_key);
    if (!authenticated) co_return std::unexpected(std::move(authenticated.error()));
    // Whether this header is present decides if reserve_keyed_path does anything, so that method
    // has to run after this one.
    idempotency_key_ = server::read_header_text(request_.headers, "idempotency-key");
    client_request_id_ = server::read_header_text(request_.headers, "x-client-request-id");
    co_return std::expected<void, PublicError>{};
}

// Success without a reservation means the request carries no idempotency key. The error side is
// not always a failure: it may hold the stored answer of an earlier request, which the caller
// sends as it stands.
asio::awaitable<std::expected<void, server::Response>> KeyedRouteRequest::reserve_keyed_path() {
    if (!idempotency_key_) co_return std::expected<void, server::Response>{};
    auto reservation = co_await enter_keyed_path(state_, identity());
    if (!reservation) co_return std::unexpected(std::move(reservation.error()));
    reservation_ = std::move(*reservation);
    co_return std::expected<void, server::Response>{};
}

namespace {

asio::awaitable<std::expected<std::string, PublicError>> call_admit_text(const server::GatewayState& state,
                                                                         std::string_view method,
                                                                         std::string argument) {
    // A client that leaves while the control plane admits must not leave the admission behind.
    const auto executor = co_await asio::this_coro::executor;
    // Prepared before the call and handed over with it, so the cleanup does not depend on this
    // coroutine still waiting when the reply comes. It gets its own settlement link, the in-flight
    // counter, the current time and the executor.
    LateReply late = admission::abandon_late_admission(settlement::SettlementLink(state.control_plane),
                                                       state.in_flight, settlement::MonotonicTime::clock::now(),
                                                       executor);
    auto reply = co_await control_plane_or_unavailable(state.control_plane)
                     .call_keeping_late_reply(method, std::move(argument), std::move(late));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(*reply);
}

// The parsed reply, or the error of one that is no JSON or escalates.
std::expected<json::Value, PublicError> parse_admit_reply(std::string_view text) {
    auto value = json::parse_json_value(text);
    // A reply that is no JSON is the gateway's problem and not the client's, so it becomes an
    // internal error.
    if (!value) return std::unexpected(build_internal_public_error());
    if (const json::Object* object = value->if_object()) {
        // The presence of the member is enough, whatever its value; the value only shapes the
        // error. A reply that is valid JSON but no object passes through.
        if (const json::Value* escalate = object->find("escalate")) {
            return std::unexpected(server::build_escalation_error(*escalate));
        }
    }
    return std::move(*value);
}

}  // namespace

asio::awaitable<std::expected<void, PublicError>> KeyedRouteRequest::call_keyed_admit() {
    const auto client_ip = server::read_client_ip(request_.headers, request_.peer);
    const auto session_id = server::read_session_id(request_.headers);
    const auto attribution = server::read_app_attribution(request_.headers);
    control_requests::AdmitRequest admit{identity(), client_ip, session_id};
    // Tells the control plane that the scope is already claimed, and under which guardrail
    // revision. This needs reserve_keyed_path to have run, or a keyed request would be admitted as
    // an unclaimed one.
    if (reservation_) {
        admit.claimed = true;
        admit.claimed_guardrail_revision = reservation_->key().guardrail_revision;
    }
    admit.trailing = attribution;
    auto text = co_await call_admit_text(state_, control_requests::kAdmitMethod, control_requests::write_admit(admit));
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return admit_reply_.assign_text(std::move(*text));
}

std::expected<AdmitReply, PublicError> AdmitReply::from_text(std::string text) {
    AdmitReply reply;
    if (auto assigned = reply.assign_text(std::move(text)); !assigned) {
        return std::unexpected(std::move(assigned.error()));
    }
    return reply;
}

// Tries to read the text straight into an admission record and falls back to general JSON, where
// an escalation is recognised. Afterwards the reply holds either the record with its text, or a
// parsed value, or neither when an error is returned.
std::expected<void, PublicError> AdmitReply::assign_text(std::string text) {
    // Drops what an earlier assignment left, so value() cannot return the JSON of a previous
    // reply.
    value_ = json::Value();
    parsed_ = false;
    admission_ = std::make_unique<records::Admission>();
    if (records::read_admission_text(text, *admission_)) {
        // The text is kept beside the record so that value() can still parse it if somebody asks
        // for the JSON.
        text_ = std::move(text);
        return {};
    }
    // A failed read may have filled some fields, so the record is dropped; read() takes a non-null
    // admission_ as complete.
    admission_.reset();
    text_.clear();
    auto value = parse_admit_reply(text);
    if (!value) return std::unexpected(std::move(value.error()));
    value_ = std::move(*value);
    parsed_ = true;
    return {};
}

// The record is given away by the first call. A later call finds admission_ null and rebuilds the
// result from the JSON value, which costs a full parse.
records::Result<records::Admission> AdmitReply::read() {
    if (admission_) {
        // Built straight in the result (one move); the reply's copy goes with `taken`.
        const std::unique_ptr<records::Admission> taken = std::move(admission_);
        return records::Result<records::Admission>(std::move(*taken));
    }
    (void)value();
    return records::read_admission(value_);
}

const json::Value& AdmitReply::value() {
    if (!parsed_) {
        // The text read cleanly, so it parses.
        if (auto parsed = json::parse_json_value(text_)) value_ = std::move(*parsed);
        // Set whatever the parse gave, so one reply is parsed here at most once.
        parsed_ = true;
    }
    return value_;
}

asio::awaitable<std::expected<AdmitReply, PublicError>> call_admit(const server::GatewayState& state,
                                                                   std::string argument) {
    auto text = co_await call_admit_text(state, control_requests::kAdmitMethod, std::move(argument));
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return AdmitReply::from_text(std::move(*text));
}

// For a caller that names its own control-plane method: the result is plain JSON, with escalations
// already turned into errors, and no admission record is attempted.
asio::awaitable<std::expected<json::Value, PublicError>> call_admit(const server::GatewayState& state,
                                                                    std::string_view method, std::string argument) {
    auto text = co_await call_admit_text(state, method, std::move(argument));
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return parse_admit_reply(*text);
}

settlement::RequestGuard open_admitted_guard(const server::GatewayState& state, const records::Admission& admission,
                                             settlement::MonotonicTime start, asio::any_io_executor executor) {
    auto guard = settlement::open_request_guard(settlement::SettlementLink(state.control_plane), state.in_flight,
                                                admission.request_id, start, std::move(executor));
    // Set once the guard is open; zero when the admission carries no web search.
    guard.web_search_requests = admission.web_search ? admission.web_search->requests : 0;
    return guard;
}

// False without a collector, with logprob capture switched off, or when no compatible deployment
// on the route is unmemoized. Otherwise the collector's own answer decides.
bool mark_capture_for_unmemoized_route(const std::shared_ptr<capture::CollectorCore>& collector,
                                       std::string_view request_id, std::span<const records::DeploymentWire> route) {
    if (!collector || !collector->configuration().capture_logprobs) return false;
    if (!waterfall::any_unmemoized_compatible_deployment(route)) return false;
    return collector->mark_capture_entry(request_id);
}

void note_tool_search_dropped_after_output(std::vector<std::string>& notes) {
    // Both collect_tool_search_outcome and collect_started_turn may note the drop for one
    // admission; the search keeps the marker from appearing twice.
    if (std::find(notes.begin(), notes.end(), kToolSearchDroppedMarker) == notes.end()) {
        notes.emplace_back(kToolSearchDroppedMarker);
    }
}

bool tool_search_dropped_after_output(const relay::RelayState& relay) noexcept {
    return relay.calls_intercepted();
}

// An outcome that is neither collected nor started leaves the admission as it was. The rounds are
// moved out, so the outcome no longer holds them afterwards.
void collect_tool_search_outcome(records::Admission& admission, waterfall::WaterfallOutcome& outcome) {
    if (auto* collected = std::get_if<waterfall::WaterfallCollected>(&outcome)) {
        admission.tool_search_rounds = std::move(collected->response.tool_search_rounds);
    } else if (auto* started = std::get_if<waterfall::WaterfallStarted>(&outcome)) {
        waterfall::StartedAttempt& attempt = *started->attempt;
        admission.tool_search_rounds = std::move(attempt.tool_search_rounds);
        // Covers only what is known when the stream starts. Calls intercepted while the rest is
        // read are noticed by collect_started_turn, which asks the relay again.
        if (attempt.tool_search_pending || tool_search_dropped_after_output(attempt.relay)) {
            note_tool_search_dropped_after_output(admission.ignored_parameters);
        }
    }
}

bool segment_guarded_stream(const records::Admission& admission, std::size_t route_depth) noexcept {
    if (!admission::is_segment_guarded_stream(admission, route_depth)) return false;
    // Exposed reasoning output on the chosen deployment rules segment guarding out. A depth beyond
    // the route has no deployment to ask, so the admission's own answer stands.
    return route_depth >= admission.route.size() || !admission.route[route_depth].reasoning_output_exposed;
}

bool answers_directly(const records::Admission& admission, bool segment_guarded) noexcept {
    if (segment_guarded) return true;
    // Both must be absent: with the mode off but an output plan present the result is false, and
    // the output has to be held for the plan.
    return admission.output_guardrail == records::OutputGuardrailMode::off && !admission.guardrail_output_plan;
}

asio::awaitable<guardrails::GuardedEvents> guard_collected_output(const server::GatewayState& state,
                                                                  const records::Admission& admission,
                                                                  std::vector<events::ProviderEvent> events,
                                                                  waterfall::Instant deadline,
                                                                  waterfall::HostedResultForm form) {
    // The context takes a raw pointer to the detectors, so state must stay alive until the awaited
    // run is done.
    const guardrails::PlanContext context{admission, state.guardrail_detectors.get(),
                                          control_plane_or_unavailable(state.control_plane), deadline, form};
    co_return co_await guardrails::run_output_guardrail_plan(std::move(events), context);
}

waterfall::WaterfallRequest build_dispatch(const server::GatewayState& state, records::Admission& admission,
                                           std::string_view key, std::size_t body_bytes, waterfall::Instant deadline,
                                           bool chat_route) {
    // The route is offered for moving here, so code after this line reads dispatch.route, as the
    // capture check below does, and not admission.route.
    auto dispatch = waterfall::WaterfallRequest::from_admission(admission, std::move(admission.route));
    dispatch.raw_key = std::string(key);
    dispatch.request_deadline = deadline;
    dispatch.time_to_first_byte = state.time_to_first_byte;
    dispatch.time_to_first_token = state.time_to_first_token;
    dispatch.first_byte_deadline =
        server::rebase_deadline(state.request_timeout, state.pre_first_byte_budget, deadline);
    dispatch.seconds_per_million_input_tokens = state.time_to_first_byte_seconds_per_million_input_tokens;
    // Derived from the body's size alone, so no parsed request is needed at this point.
    dispatch.estimated_input_tokens = waterfall::estimate_input_tokens(body_bytes);
    dispatch.chat_route = chat_route;
    dispatch.streamed = admission.stream;
    // A native plan checks held answers also when the admission asks for no output guardrail.
    const bool unguarded =
        admission.output_guardrail == records::OutputGuardrailMode::off && !admission.guardrail_output_plan;
    // With the mode off and a plan present, unguarded is false and the form is blocks, the same as
    // with the mode on.
    dispatch.hosted_result_form = unguarded ? waterfall::HostedResultForm::none : waterfall::HostedResultForm::blocks;
    dispatch.detectors = state.guardrail_detectors;
    // Only an unguarded request may mark a capture entry; for a guarded one the dispatch keeps its
    // default mark.
    if (unguarded) {
        dispatch.capture_logprobs_mark =
            mark_capture_for_unmemoized_route(state.capture, admission.request_id, dispatch.route);
    }
    dispatch.control_plane = state.control_plane;
    dispatch.upstream_client = state.upstream;
    return dispatch;
}

asio::awaitable<CollectedTurn> collect_started_turn(waterfall::StartedAttempt& started,
                                                    records::Admission& admission,
                                                    settlement::RequestGuard& guard, waterfall::Instant deadline) {
    // The relay and the first events are moved out of the attempt, so from here on the stream must
    // be asked about them. The attempt's tool names stay in place, because they are the fallback
    // further down.
    relay::AttemptStream stream{std::move(started.relay), started.usage, std::move(started.first_events),
                                started.tool_names};
    const auto timeout = rung_timeout(admission, started.route_depth);
    auto collected = co_await relay::collect_relay_events(stream, deadline, timeout, guard.started_at);
    // A first-token time the guard already has is kept; the relay's is used only to fill a gap.
    if (!guard.first_token_at) guard.first_token_at = stream.relay.first_output_at;
    // Asked after collecting, because the relay may intercept calls while the events are being
    // read.
    if (tool_search_dropped_after_output(stream.relay)) note_tool_search_dropped_after_output(admission.ignored_parameters);
    auto usage = relay::resolve_stream_usage(stream.relay, stream.settled_usage);
    // Names settled during the stream win; if there are none, those known when the attempt started
    // are used.
    auto tool_names = stream.settled_tool_names.empty() ? started.tool_names : std::move(stream.settled_tool_names);
    co_return CollectedTurn{std::move(collected), std::move(usage), std::move(tool_names)};
}

namespace {

// Takes the pointer by value, so the coroutine's frame owns a share of the text and the bytes stay
// alive across the suspended write.
asio::awaitable<void> write_one_chunk(std::shared_ptr<const std::string> text, server::ResponseWriter& writer) {
    (void)co_await writer.write(*text);
}

// Copying this callable copies the pointer and not the text, so a long answer is held once.
struct OneChunk {
    std::shared_ptr<const std::string> text;
    // A plain function that passes the pointer on, not a coroutine itself, so the write does not
    // depend on this object outliving the call.
    asio::awaitable<void> operator()(server::ResponseWriter& writer) const { return write_one_chunk(text, writer); }
};

}  // namespace

server::Response sse_answer(const server::HeaderPairs& headers, std::string text) {
    return server::build_sse_response(headers, OneChunk{std::make_shared<const std::string>(std::move(text))});
}

std::int64_t wall_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 instead of a negative time.
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

server::HeaderPairs sorted_headers(server::HeaderPairs headers) {
    std::sort(headers.begin(), headers.end());
    return headers;
}

// A stored stream keeps its full header list in sorted order. Otherwise only the request id is
// kept, and the list is empty when there is none.
server::HeaderPairs stream_task_headers(const server::HeaderPairs& headers, bool stored) {
    if (stored) return sorted_headers(headers);
    server::HeaderPairs kept;
    for (const auto& header : headers) {
        // An exact, case-sensitive match, so the name has to be in lower case; the first hit ends
        // the search.
        if (header.first == "x-request-id") {
            kept.push_back(header);
            break;
        }
    }
    return kept;
}

// Claims the scope, turns the reply into a replay key and looks that key up. Only a new
// reservation is returned as a value, and it tells the caller to run the request. A finished
// entry, one still awaited and any error come back as a response ready to send.
asio::awaitable<std::expected<replay::ReplayReservation, server::Response>> enter_keyed_path(
    const server::GatewayState& state, const control_requests::RequestIdentity& identity) {
    using Refusal = std::unexpected<server::Response>;
    auto reply = co_await control_plane_or_unavailable(state.control_plane)
                     .call(control_requests::kClaimScopeMethod, control_requests::write_claim_scope(identity));
    if (!reply) co_return Refusal(server::build_error_response(reply.error()));
    auto value = json::parse_json_value(*reply);
    if (!value) co_return Refusal(server::build_error_response(build_internal_public_error()));
    if (const json::Object* object = value->if_object()) {
        if (const json::Value* escalate = object->find("escalate")) {
            co_return Refusal(server::build_error_response(server::build_escalation_error(*escalate)));
        }
    }
    auto replay_key = records::read_replay_key(*value);
    if (!replay_key) co_return Refusal(server::build_error_response(build_internal_public_error()));
    auto lookup = replay::reserve_replay_entry(state.replay_window, *replay_key);
    if (!lookup) co_return Refusal(server::build_error_response(lookup.error()));
    // The holder now has the key to itself and has to end it, through publish_and_answer or by
    // releasing it as refuse_changed_alias_revision does.
    if (auto* reservation = std::get_if<replay::ReplayReservation>(&*lookup)) co_return std::move(*reservation);
    replay::SharedStoredResponse stored;
    if (auto* finished = std::get_if<replay::SharedStoredResponse>(&*lookup)) {
        stored = std::move(*finished);
    } else {
        // Neither a reservation nor a finished response, so the lookup holds a wait. This request
        // suspends until the result arrives and then answers with it.
        auto awaited = co_await replay::await_replay_result(std::move(std::get<replay::ReplayWait>(*lookup)));
        if (!awaited) co_return Refusal(server::build_error_response(awaited.error()));
        stored = std::move(*awaited);
    }
    // Status, content type, headers and body all come from the stored entry, so the replay repeats
    // the first answer.
    server::BufferedResponse answer{stored->status, stored->content_type, stored->headers, stored->body};
    co_return Refusal(server::build_buffered_response(answer));
}

// Nothing happens without a reservation or when the revisions match. If the key was claimed under
// one alias revision and the admission names another, the stored answer would belong to the wrong
// revision, so the request is given up with a 409.
asio::awaitable<std::optional<PublicError>> refuse_changed_alias_revision(
    std::optional<replay::ReplayReservation>& reservation, const records::Admission& admission,
    settlement::RequestGuard& guard) {
    if (!reservation || admission.alias_revision_id == reservation->key().alias_revision_id) co_return std::nullopt;
    // Released before the settlement call suspends, so the key is not held while the control plane
    // is being waited for.
    replay::release_replay_reservation(std::move(*reservation));
    // Moving out of an optional leaves it engaged; without the reset the caller would still see a
    // reservation.
    reservation.reset();
    (void)co_await settlement::abandon_request(
        guard, build_failure(records::FailureClass::internal, "the alias revision changed during keyed admission"));
    // Built whatever the abandon call returned: the client gets the conflict even if that
    // settlement failed.
    PublicError error = build_public_error(
        409, "idempotency_replay_unavailable",
        "The alias revision changed while the keyed request was admitted. Retry the request.", "api_error");
    error.param = "Idempotency-Key";
    co_return error;
}

// Ends a keyed request: the result is published under its reservation before the client gets it.
// If publishing fails, the client receives that error in place of the finished body.
server::Response publish_and_answer(replay::ReplayReservation reservation, std::string_view content_type,
                                    const server::HeaderPairs& headers, std::string body) {
    // The body is copied here because the live answer takes the original on the next line. Both
    // use the same sorted headers, so a replay lists them in the same order.
    replay::StoredResponse stored{200, std::string(content_type), sorted_headers(headers), body};
    // Has to come before the publish call, which moves stored and its headers away.
    server::BufferedResponse answer{200, content_type, stored.headers, std::move(body)};
    auto published = replay::publish_replay_result(std::move(reservation), std::move(stored));
    if (!published) return server::build_error_response(published.error());
    return server::build_buffered_response(answer);
}

}  // namespace cvn::model_route
