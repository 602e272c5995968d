// The attempt: dispatch and send (signing, deadlines, the provider request), then the first
// events, which are held until one of them proves that output has begun, because only until
// then can the waterfall still move to another rung without the client noticing.
#include "waterfall/attempt.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dialects/gemini.hpp"
#include "dialects/messages.hpp"
#include "encode.hpp"
#include "stop_sequences.hpp"
#include "stream_errors.hpp"
#include "waterfall/deployment_memo.hpp"
#include "waterfall/dispatch.hpp"
#include "waterfall/empty.hpp"
#include "waterfall/google_cache.hpp"
#include "waterfall/helpers.hpp"
#include "waterfall/replay_repair.hpp"

namespace cvn::waterfall {
namespace asio = boost::asio;
using events::EventKind;
using events::ProviderEvent;
using records::DeploymentWire;
using records::Failure;
using records::FailureClass;

namespace {

// The cache step's outcome kept small in the attempt's frame, which waits out the whole send:
// the bound copy of the rung or the failure, each on the heap in the rare case it exists.
struct BoundCache {
    // Set only when the cache step returned a deployment. run_attempt then uses this copy in place
    // of the request's rung for timing, body and relay, so it has to live as long as the attempt.
    std::unique_ptr<DeploymentWire> rung;
    // Ends the attempt only on a rung without automatic_cache. Otherwise run_attempt ignores it
    // and sends the original rung.
    std::unique_ptr<Failure> failure;
};

// The cache step over the request's services, for a rung that asks for an explicit cache and a
// send that does not bypass it (the attempt checks both, so others make no frame here).
asio::awaitable<BoundCache> bind_cache(const WaterfallRequest& request, const DeploymentWire& rung) {
    // Held by value, so the transport stays alive while the cache step is suspended, whichever
    // source it came from.
    std::shared_ptr<CacheTransport> transport =
        request.cache_transport ? request.cache_transport : upstream_cache_transport(request.upstream_client);
    // Keeps a pointer to the rung, not a copy, so the rung must outlive the co_await on the next
    // line.
    const CacheStepInput input{request.request_deadline, request.request_id, &rung, false};
    CacheStepResult cache = co_await run_explicit_cache_step(input, request.control_plane_caller(), *transport);
    BoundCache bound;
    // Any other result leaves both pointers null, which run_attempt reads as "carry on with the
    // rung as given".
    if (auto* failure = std::get_if<Failure>(&cache)) {
        bound.failure = std::make_unique<Failure>(std::move(*failure));
    } else if (auto* copy = std::get_if<DeploymentWire>(&cache)) {
        bound.rung = std::make_unique<DeploymentWire>(std::move(*copy));
    }
    co_return bound;
}

// The log-probability probe of one attempt: capture wants log probabilities, so a deployment
// not known to reject the parameter is asked for them; a rejection is re-sent without it.
struct LogprobsProbe {
    // Decided once per attempt. It also makes run_attempt copy the headers for each send instead
    // of moving them away.
    bool wanted = false;
    bool armed = false;     // the current send carries the probe
    bool rejected = false;  // a rejection was seen and the request re-sent
    bool resend = false;    // the first events ask for the re-send
};

// The slot is the repaired body. A rung that brings its own upstream_body is probed only when the
// slot holds a replacement. The memo lookup comes last and rules out deployments that
// read_first_events has already recorded as rejecting the parameter.
bool probe_wanted(const WaterfallRequest& request, const DeploymentWire& rung, const std::optional<json::Value>& slot) {
    if (!request.capture_logprobs_mark || !rung.capture_logprobs || rung.billing_customer_managed) return false;
    if (rung.dialect != "openai_compatible" || (!slot && rung.upstream_body)) return false;
    return !deployment_memo().contains(build_deployment_memo_key(rung));
}

// A body that asks for neither member gets "logprobs": true; any other is sent as it is.
std::optional<json::Value> probe_body(const json::Value& body) {
    const json::Object* object = body.if_object();
    // Presence counts, not value: {"logprobs": false} is left alone just like {"top_logprobs": 5}.
    // A body that is not a JSON object is not probed either.
    if (!object || object->contains("logprobs") || object->contains("top_logprobs")) return std::nullopt;
    // The member goes into a copy, so the repaired body or the rung's payload is still free of it
    // when a rejected probe has to be sent again.
    json::Value copy = body;
    copy.as_object().insert_new("logprobs", json::Value(true));
    return copy;
}

// A rejection that names no parameter is blamed on the probe, since the re-send costs one request
// and settles the question. One that names another parameter, say "temperature", is not, and the
// caller handles it as an ordinary failure.
bool rejects_probe(const Failure& f) {
    if (f.failure_class != FailureClass::invalid_request && f.failure_class != FailureClass::unsupported_capability)
        return false;
    // Unverified encrypted content has another cause than the probe, so it is left to the replay
    // repair that both callers try next.
    if (f.encrypted_content_unverified) return false;
    return !f.rejected_parameter || *f.rejected_parameter == "logprobs" || *f.rejected_parameter == "top_logprobs";
}

// A failure before the response: no usage, nothing held, not in the stream phase.
AttemptFailed attempt_failed(Failure failure) {
    AttemptFailed out;
    out.failure = std::move(failure);
    return out;
}

// Decides whether held events amount to a refusal, both when the hold limits are hit and when the
// response ends. An empty list gives false.
bool any_refusal_content(const std::vector<ProviderEvent>& held) {
    return std::any_of(held.begin(), held.end(),
                       [](const ProviderEvent& e) { return dialects::detect_refusal_event(e); });
}

// Uses a different test from any_refusal_content: this one asks for refusal text, and it decides
// what a started attempt reports as refusal_seen and whether a failed one hands its held events
// back.
bool any_refusal_text(const std::vector<ProviderEvent>& held) {
    return std::any_of(held.begin(), held.end(), dialects::carries_refusal_text);
}

// What the payload asks of the relay's log probabilities, read in one pass over its members.
struct LogprobsAsked {
    bool forced = false;     // "logprobs": true
    bool requested = false;  // "top_logprobs" set, or "message.output_text.logprobs" included
};

LogprobsAsked logprobs_asked(const json::DeferredValue& payload) {
    static constexpr std::string_view kKeys[] = {"logprobs", "top_logprobs", "include"};
    // Filled by position, so the indexes used below must follow the order of kKeys.
    std::optional<json::Value> found[3];
    payload.members(kKeys, found);
    LogprobsAsked asked;
    // Only a JSON boolean counts: "logprobs": 1 leaves forced off.
    asked.forced = found[0] && found[0]->if_bool() != nullptr && *found[0]->if_bool();
    // An explicit null is the same as leaving the member out, while "top_logprobs": 0 still counts
    // as a request.
    if (found[1] && !found[1]->is_null()) asked.requested = true;
    if (const json::Array* list = found[2] ? found[2]->if_array() : nullptr) {
        for (const json::Value& item : *list) {
            if (const std::string* s = item.if_string(); s && *s == "message.output_text.logprobs") {
                asked.requested = true;
            }
        }
    }
    return asked;
}

// Must run before the first event is polled, because the matchers, name tables and flags set here
// shape how the relay reads the stream. Stage tables are touched only for features the rung or
// request uses, which is why later code checks relay.tables for null.
void configure_relay(relay::RelayState& relay, const WaterfallRequest& request, const DeploymentWire& rung,
                     events::ProviderDialect dialect, std::shared_ptr<settlement::StreamMeter> meter) {
    if (auto* sse = std::get_if<framing::SseDecoder>(&relay.decoder); sse && rung.image_output) {
        sse->set_size_limit(framing::kSseImageOutputSizeLimit);
    }
    // The guard keeps a share of the same meter. That sharing is what run_attempt looks at when it
    // chooses between restarting the meter and replacing it.
    relay.meter = std::move(meter);
    std::vector<std::string> stops;
    // Empty stop strings are skipped, and if none remain no matcher is built at all.
    for (const std::string& s : rung.stop_sequences) {
        if (!s.empty()) stops.push_back(s);
    }
    if (!stops.empty()) relay.stage_tables().stop_matcher = relay::build_stop_matcher(stops);
    // Read from the rung's own payload, not from the body that was sent, so the "logprobs": true
    // added by a probe does not make the relay treat log probabilities as something the client
    // asked for.
    const LogprobsAsked asked = logprobs_asked(rung.upstream_payload);
    if (request.chat_route && asked.forced) relay.stream.emit_choice_logprobs = true;
    if (asked.requested) relay.stream.logprobs_requested = true;
    if (rung.serialize_tool_calls) relay.stage_tables().single_tool_call.state = relay::SingleToolCallMode::State::armed;
    if (dialect == events::ProviderDialect::openai_compatible) {
        relay.stream.usage_state.cache_writes_within_reads = rung.cache_writes_within_reads;
    }
    if (dialect == events::ProviderDialect::gemini_generate_content) {
        dialects::gemini::set_explicit_cache_creation(relay.stream, rung.explicit_cache_tokens);
    }
    for (const auto& [name, translation] : rung.native_tool_translation) {
        relay.stage_tables().native_tool_names.emplace(
            name, relay::NativeToolTranslation{translation.name, translation.tool_namespace, translation.custom});
    }
    // Calls to this tool are collected in the interception table rather than delivered. The
    // terminal branch of read_first_events turns them into a tool-search round.
    if (request.tool_search) relay.stage_tables().interception.intercepted_tool_name = request.tool_search->tool_name;
    if (!rung.model_id.empty()) relay.stream.provider_error_context = {rung.model_id};
    if (rung.billing_customer_managed) relay.connected_credential = rung.provider;
}

// Only a later rung that lists refusals takes the refusal the attempt would end with (it is not
// failover eligible), so a refusal is held back only when the waterfall can really move on.
bool refusal_failover_possible(const WaterfallRequest& request, std::size_t depth) {
    if (request.refusal_failover) return true;
    // Starts behind the current rung. At depth 2 of a three-rung route the loop has nothing to
    // look at and the answer is false, so a refusal there is committed at once instead of being
    // held.
    for (std::size_t i = depth + 1; i < request.route.size(); ++i) {
        if (stream_errors::failure_matches_failover_rule(request.route[i], FailureClass::refusal, std::nullopt) ==
            stream_errors::FailoverRuleVerdict::matches) {
            return true;
        }
    }
    return false;
}

// What has been learned from the stream while nothing has been delivered. Usage and tool names
// grow with each event, whatever is then decided about it, so a failed attempt can still report
// them. The other members are the events that a commit will replay in front of the deciding one.
struct FirstEvents {
    std::optional<events::TokenUsage> usage;
    std::vector<std::string> tool_names;
    std::vector<ProviderEvent> held;
    // Running sum of the estimated sizes in held, checked against kMaxHeldBytes. It saturates
    // instead of wrapping.
    std::uint64_t held_bytes = 0;
    std::optional<ProviderEvent> pending;  // merged leading reasoning deltas
};

// Moves usage and tool names out, so the state is spent afterwards. Held events are not passed on;
// a caller that wants them delivered has to set held_events itself.
AttemptFailed failed_with(Failure failure, FirstEvents& state, bool stream_phase, bool reasoning_stripped) {
    AttemptFailed out;
    out.usage = std::move(state.usage);
    out.failure = std::move(failure);
    out.tool_names = std::move(state.tool_names);
    out.stream_phase = stream_phase;
    out.reasoning_stripped = reasoning_stripped;
    return out;
}

// hold keeps the event and reads on; merged means it was folded into the pending reasoning; drop
// discards it; commit starts delivery and gives up the chance to change rungs. terminal and failed
// end the response before any output was proved and get their own handling in the loop.
enum class Decision : std::uint8_t { hold, commit, drop, merged, terminal, failed };

// Decides from one event and changes nothing but state.pending. Kinds without a case commit, so a
// newly added event kind counts as output until it is listed here.
Decision classify(const ProviderEvent& event, FirstEvents& state, const DeploymentWire& rung, bool refusal_possible) {
    switch (event.kind()) {
        case EventKind::gemini_thought_part: return Decision::hold;
        case EventKind::refusal_delta:
        case EventKind::provider_refusal_delta:
            // Refusal text waits only while a later rung could take over. With nowhere to go,
            // holding it would merely delay the client.
            return refusal_possible && dialects::carries_refusal_text(event) ? Decision::hold : Decision::commit;
        case EventKind::choice_logprobs_delta: {
            const auto& delta = *event.get_if<events::ChoiceLogprobsDelta>();
            if (!delta.logprobs) return Decision::hold;
            const auto& lp = *delta.logprobs;
            if (lp.content && !lp.content->empty()) return Decision::commit;
            // Neither list is present, so the delta proves nothing yet. An empty content list with
            // no refusal list reaches the same result through the last return.
            if (!lp.content && !lp.refusal) return Decision::hold;
            // Log probabilities of refusal tokens follow the rule for refusal text: they commit
            // only when the refusal cannot be handed to another rung.
            if (lp.refusal && !lp.refusal->empty() && !refusal_possible) return Decision::commit;
            return Decision::hold;
        }
        case EventKind::provider_responses_logprobs: {
            // Null and an empty array are held, an array with entries commits, and any other JSON
            // type is dropped.
            const json::Value& records = event.get_if<events::ProviderResponsesLogprobs>()->records;
            if (records.is_null()) return Decision::hold;
            if (const json::Array* list = records.if_array()) return list->empty() ? Decision::hold : Decision::commit;
            return Decision::drop;
        }
        // Plain reasoning text never commits by itself. The first non-empty delta becomes the
        // pending event and later ones are appended, so "ab" followed by "cd" is replayed as one
        // delta "abcd" and takes no room in held.
        case EventKind::reasoning_text_delta: {
            const auto& delta = *event.get_if<events::ReasoningTextDelta>();
            if (delta.text.empty()) return Decision::drop;
            if (!state.pending) {
                state.pending = event;
                return Decision::merged;
            }
            if (auto* pending = state.pending->get_if<events::ReasoningTextDelta>()) {
                pending->text += delta.text;
                return Decision::merged;
            }
            // The pending event is reasoning of the other kind, so this text cannot be appended to
            // it.
            return Decision::drop;
        }
        case EventKind::reasoning_content_delta: {
            const auto& delta = *event.get_if<events::ReasoningContentDelta>();
            if (delta.text.empty()) return Decision::drop;
            // Exposed reasoning is output the client sees, so it commits at once. Unexposed
            // reasoning is merged below and keeps the failover open.
            if (rung.reasoning_output_exposed) return Decision::commit;
            if (!state.pending) {
                state.pending = event;
                return Decision::merged;
            }
            // Merging needs the same kind and the same route digest, because the merged event can
            // carry only one digest. A mismatch commits, which replays the pending part ahead of
            // this event.
            if (auto* pending = state.pending->get_if<events::ReasoningContentDelta>();
                pending && pending->route_sha256 == delta.route_sha256) {
                pending->text += delta.text;
                return Decision::merged;
            }
            return Decision::commit;
        }
        // Dropping a usage event loses no tokens, as the loop adds it to state.usage before
        // classifying.
        case EventKind::safeguard_results:
        case EventKind::usage: return Decision::drop;
        case EventKind::completed:
        case EventKind::incomplete:
        case EventKind::completed_at_stop_sequence:
        case EventKind::paused_turn: return Decision::terminal;
        case EventKind::failed: return Decision::failed;
        default: return Decision::commit;
    }
}

AttemptOutcome commit(relay::RelayState&& relay, FirstEvents& state, ProviderEvent event, std::size_t depth,
                      bool reasoning_stripped, nanoseconds progress_window) {
    // These three values are read first, because the event, the state and the relay are all moved
    // from further down.
    const bool refusal_seen = dialects::carries_refusal_text(event) || any_refusal_text(state.held);
    const bool tool_search_pending = relay.calls_intercepted();
    // Only a terminal event carries usage into the first events. For any other, the stream is
    // still running and its total is not final.
    const std::optional<events::TokenUsage> usage_for_terminal = event.is_terminal() ? state.usage : std::nullopt;
    std::vector<ProviderEvent> first =
        assemble_first_events(state.pending, state.held, std::move(event), usage_for_terminal);
    // From here the first progress event ends the first-token wait; a commit on an opening frame
    // (a block or item start) leaves it armed, so a stall right after it still times out.
    relay.disarm_on_progress = true;
    // Progress made before the commit has already ended the first-token wait, so the timer is
    // cleared here and does not wait for another progress event.
    if (relay.last_progress) relay.first_token_armed = false;
    // Built in place: a relay state is large, and each move of it is a few hundred instructions.
    return std::unique_ptr<StartedAttempt>(new StartedAttempt{std::move(relay), std::move(state.usage),
                                                              std::move(first), std::move(state.tool_names), {},
                                                              depth, refusal_seen, reasoning_stripped,
                                                              tool_search_pending, progress_window});
}

// The first events of a 2xx response, until commit or end. The relay lives in the caller's frame
// (a commit moves it into the started attempt), so it is not moved into this frame and back out.
asio::awaitable<AttemptOutcome> read_first_events(const WaterfallRequest& request, settlement::RequestGuard& guard,
                                                  const DeploymentWire& rung, relay::RelayState& relay,
                                                  std::size_t depth, bool reasoning_stripped,
                                                  const AttemptTiming& timing, ReasoningStripRecord& strip,
                                                  std::span<const records::ToolSearchRound> rounds,
                                                  LogprobsProbe& probe) {
    FirstEvents state;
    const bool refusal_possible = refusal_failover_possible(request, depth);
    bool any_event = false;  // other than `failed`
    // A rejected probe before any output is re-sent without it, as if this send never happened.
    auto probe_rejected = [&](const Failure& failure) {
        // Any earlier event blocks the re-send, even one that was dropped, as do known usage and
        // held events. The first send can be treated as if it never happened only while it has
        // produced nothing.
        if (!probe.armed || any_event || state.usage || !state.held.empty() || !rejects_probe(failure)) return false;
        probe.rejected = true;
        probe.resend = true;
        // Takes back what run_attempt and the event loop recorded on the guard for this response,
        // so that settlement sees only the second send.
        guard.opened = false;
        guard.first_token_at.reset();
        guard.rate_limit_headers.reset();
        return true;
    };

    for (;;) {
        relay::RelayOutcome item =
            co_await relay::poll_relay_event(relay, request.request_deadline, timing.progress_window, guard.started_at);
        if (std::holds_alternative<relay::NotReady>(item)) {
            // Only a cancelled wait answers this: end the attempt as the cancellation asks.
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (auto* failure = std::get_if<Failure>(&item)) {
            // Usage is resolved before the probe check, because a send that reports usage must be
            // accounted for and may not be silently repeated.
            state.usage = relay::resolve_stream_usage(relay, std::move(state.usage));
            // The empty result is a placeholder. probe.resend is set, so run_attempt discards it
            // and sends again.
            if (probe_rejected(*failure)) co_return AttemptFailed{};
            co_return failed_with(std::move(*failure), state, true, reasoning_stripped);
        }
        if (std::holds_alternative<relay::StreamEnd>(item)) {
            state.usage = relay::resolve_stream_usage(relay, std::move(state.usage));
            Failure failure =
                build_failure(FailureClass::malformed_response, std::string(relay::kEndedWithoutTerminalMessage));
            // Nothing has reached the client at this point, so a stream that stops without a
            // terminal event may be retried on the same deployment or moved to another rung.
            failure.retryable_same_deployment = true;
            failure.failover_eligible = true;
            co_return failed_with(std::move(failure), state, true, reasoning_stripped);
        }
        ProviderEvent event = std::move(std::get<ProviderEvent>(item));
        if (event.kind() != EventKind::failed) {
            any_event = true;
            // The deployment is remembered only once the send without the probe yields a real
            // event. Had that send failed too, the probe might not have been the cause. Clearing
            // the flag makes the insert happen once.
            if (probe.rejected) {
                probe.rejected = false;
                deployment_memo().insert(build_deployment_memo_key(rung));
            }
        }

        // Runs before classify, so usage and tool names from dropped and merged events are counted
        // as well.
        encode::accumulate_settlement_event(event, state.usage, state.tool_names);
        // Copied once and then left alone, so the guard keeps the time of the first output.
        if (!guard.first_token_at && relay.first_output_at) guard.first_token_at = relay.first_output_at;

        switch (classify(event, state, rung, refusal_possible)) {
            case Decision::drop: continue;
            // Reasoning shows that the model is producing, so the first-token timer stops although
            // nothing is delivered yet. A dropped event does not stop it.
            case Decision::merged: relay.first_token_armed = false; continue;
            case Decision::commit:
                co_return commit(std::move(relay), state, std::move(event), depth, reasoning_stripped,
                                 timing.progress_window);
            case Decision::hold: {
                const std::uint64_t size = encode::estimate_event_size(event);
                // Saturating add. With held_bytes at 2^64 - 10 and a size of 20, a plain sum would
                // wrap to 10 and slip under the limit; here it becomes the maximum and the event
                // counts as over it.
                const std::uint64_t total = size > std::numeric_limits<std::uint64_t>::max() - state.held_bytes
                                                ? std::numeric_limits<std::uint64_t>::max()
                                                : state.held_bytes + size;
                if (total <= kMaxHeldBytes && state.held.size() < kMaxHeldEvents) {
                    state.held.push_back(std::move(event));
                    state.held_bytes = total;
                    continue;
                }
                // Over the limits, a refusal is still a usable answer, so it is delivered at the
                // price of the failover. Anything else ends the attempt as a malformed response.
                if (any_refusal_content(state.held) || dialects::detect_refusal_event(event)) {
                    co_return commit(std::move(relay), state, std::move(event), depth, reasoning_stripped,
                                     timing.progress_window);
                }
                co_return failed_with(
                    build_failure(FailureClass::malformed_response, std::string(encode::kOutputLimitSafeMessage)),
                    state, true, reasoning_stripped);
            }
            // The response ended before any event committed. The order of the checks matters:
            // unexposed reasoning, then a held refusal, then intercepted tool calls, and only what
            // is left is treated as empty output.
            case Decision::terminal: {
                // Reasoning content alone makes a deliverable answer, unless tool calls were
                // intercepted; then the calls must be answered first and the checks below pick
                // them up.
                if (state.pending && state.pending->kind() == EventKind::reasoning_content_delta &&
                    !relay.calls_intercepted()) {
                    co_return commit(std::move(relay), state, std::move(event), depth, reasoning_stripped,
                                     timing.progress_window);
                }
                if (any_refusal_content(state.held)) {
                    // The refusal becomes a failure, so its events are thrown away and the client
                    // sees no part of it if a later rung answers.
                    state.held.clear();
                    AttemptFailed out = failed_with(build_failure(FailureClass::refusal, std::string(kRefusedMessage)),
                                                    state, true, reasoning_stripped);
                    out.refusal_failover_requested = request.refusal_failover;
                    co_return out;
                }
                // An incomplete or paused turn skips the tool-search and missing-output checks and
                // goes straight to finish_empty_output.
                const bool complete =
                    event.kind() == EventKind::completed || event.kind() == EventKind::completed_at_stop_sequence;
                if (complete) {
                    relay::ToolInterception* interception = relay.tables ? &relay.tables->interception : nullptr;
                    // Checked before the calls are taken, because after an overflow the collected
                    // list cannot be relied on to be whole.
                    if (interception != nullptr && interception->interception_overflow) {
                        co_return failed_with(build_tool_search_bound_failure(), state, true, reasoning_stripped);
                    }
                    if (interception != nullptr && !interception->intercepted_calls.empty()) {
                        AttemptToolSearchRound round;
                        round.usage = std::move(state.usage);
                        round.calls = std::move(interception->intercepted_calls);
                        // A moved-from vector has an unspecified value, so it is emptied
                        // explicitly.
                        interception->intercepted_calls.clear();
                        round.tool_names = std::move(state.tool_names);
                        co_return round;
                    }
                }
                if (event.kind() == EventKind::completed) {
                    if (state.usage) {
                        // Tokens were counted but no output arrived, for example output_tokens 12
                        // with nothing committed, so the turn is a failure. A reported count of
                        // zero passes on as a genuinely empty answer.
                        const bool produced = (state.usage->output_tokens && *state.usage->output_tokens > 0) ||
                                              (state.usage->reasoning_tokens && *state.usage->reasoning_tokens > 0);
                        if (produced) {
                            co_return failed_with(build_empty_turn_failure(rung.image_output), state, true,
                                                  reasoning_stripped);
                        }
                    } else if (!request.maximum_output_tokens) {
                        co_return failed_with(build_empty_turn_failure(rung.image_output), state, true,
                                              reasoning_stripped);
                    } else {
                        // No usage was reported, but the request had an output limit, so the empty
                        // turn is passed on as incomplete rather than as completed.
                        event = ProviderEvent(events::Incomplete{});
                    }
                }
                // Named, not a braced temporary: g++ 12 destroys those twice inside a co_await.
                EmptyOutput empty{std::move(state.usage), std::move(state.held), std::move(state.tool_names),
                                  std::move(event), depth, reasoning_stripped};
                co_return co_await finish_empty_output(request, guard, rounds, std::move(empty));
            }
            case Decision::failed: {
                // Copied, not moved, because the event itself may still be appended to the held
                // events below.
                Failure failure = event.get_if<events::Failed>()->failure;
                state.usage = relay::resolve_stream_usage(relay, std::move(state.usage));
                if (probe_rejected(failure)) co_return AttemptFailed{};
                const bool refusal_held = any_refusal_content(state.held);
                // A held refusal rules out the repair, since repeating the request would discard
                // an answer the model had already begun.
                if (!refusal_held && repair_replayed_input_items(strip, failure, request.waterfall_clock().now())) {
                    co_return AttemptRepeat{std::move(failure), std::move(state.usage), std::move(state.tool_names)};
                }
                std::vector<ProviderEvent> held;
                // When the provider fails for another reason after refusal text, the held events
                // are handed back with the failure event at the end, so the caller still has the
                // text to answer with.
                if (failure.failure_class != FailureClass::refusal && any_refusal_text(state.held)) {
                    held = std::move(state.held);
                    held.push_back(std::move(event));
                }
                // Read before the failure is moved into the result on the next line.
                const bool refusal = failure.failure_class == FailureClass::refusal;
                AttemptFailed out = failed_with(std::move(failure), state, true, reasoning_stripped);
                out.held_events = std::move(held);
                out.refusal_failover_requested = refusal && request.refusal_failover;
                co_return out;
            }
        }
    }
}

// The relay over a response's body and its first events. Its own coroutine, so that the relay's
// state exists only once the head has come rather than in the frame that waits for it.
asio::awaitable<AttemptOutcome> relay_first_events(const WaterfallRequest& request, settlement::RequestGuard& guard,
                                                   const DeploymentWire& rung, std::unique_ptr<relay::BodySource> body,
                                                   events::ProviderDialect dialect, std::size_t depth,
                                                   const AttemptTiming& timing, ReasoningStripRecord& strip,
                                                   std::span<const records::ToolSearchRound> rounds,
                                                   LogprobsProbe& probe) {
    // The first digest wins if both are set. With neither, the relay gets none.
    std::optional<std::string> digest =
        rung.fireworks_reasoning_route_sha256 ? rung.fireworks_reasoning_route_sha256 : rung.hunyuan_reasoning_route_sha256;
    relay::RelayState relay = relay::create_relay_state(std::move(body), dialect, timing.first_token_deadline,
                                                        std::move(digest), request.provider_transport().relay_clock());
    configure_relay(relay, request, rung, dialect, guard.meter);
    if (probe.armed) {
        // The probe's log probabilities are collected for the capture, marked as the gateway's.
        relay.stream.retained_logprobs.emplace();
        relay.logprobs_injected = true;
    }
    // The relay stays in this frame while the reader works on it by reference. Only a commit moves
    // it out.
    co_return co_await read_first_events(request, guard, rung, relay, depth, strip.stripped, timing, strip, rounds,
                                         probe);
}

}  // namespace

// Runs one attempt on one rung. It signs, binds the cache, sends, and then reads until output is
// proved; it ends in a started attempt, a failure, a request to repeat, a tool-search round or the
// outcome of an empty answer. repaired_body is both input and output: the replay repair gets a
// pointer to it, so a change made here is still there when the caller runs the next attempt.
asio::awaitable<AttemptOutcome> run_attempt(const WaterfallRequest& request, settlement::RequestGuard& guard,
                                            const DeploymentWire& rung, std::optional<json::Value>& repaired_body,
                                            std::size_t route_depth, bool reasoning_repair,
                                            const std::vector<records::ToolSearchRound>& tool_search_rounds) {
    // Checked first, so a rung with an unknown dialect fails before anything is signed, cached or
    // sent.
    const auto dialect = events::parse_provider_dialect(rung.dialect);
    if (!dialect) {
        co_return attempt_failed(build_failure(FailureClass::internal, std::string(kUnsupportedDialectMessage)));
    }

    std::vector<server::Header> headers = rung_header_list(rung);
    if (rung.upstream_body) {
        // The headers go in by move and come back in the result, so on failure there is nothing
        // left to send and the attempt ends.
        auto signed_headers = co_await sign_dispatch(request, rung, std::move(headers));
        if (!signed_headers) co_return attempt_failed(std::move(signed_headers.error()));
        headers = std::move(*signed_headers);
    }

    // In these cases the body may differ from the rung's own payload, so the attempt does not bind
    // it to an explicit cache.
    const bool bypass_cache = reasoning_repair || repaired_body.has_value() || request.tool_search.has_value();
    BoundCache cache;
    if (rung.explicit_cache && !bypass_cache) cache = co_await bind_cache(request, rung);
    // With automatic_cache the rung can do without the explicit cache, so the failure is dropped
    // and the attempt goes on with the original rung.
    if (cache.failure && !rung.automatic_cache) co_return attempt_failed(std::move(*cache.failure));
    // Marks a send on a bound copy that also has automatic_cache. If the provider rejects it, the
    // failure below becomes a repeat, not the end of the rung.
    const bool cache_retry = cache.rung && cache.rung->automatic_cache;
    // Refers into `cache` when a copy was bound, so `cache` must not be moved or reset for the
    // rest of the attempt.
    const DeploymentWire& effective = cache.rung ? *cache.rung : rung;

    WaterfallClock& clock = request.waterfall_clock();
    AttemptTiming timing = compute_attempt_timing(request, effective, clock.now());

    // Borrows the effective rung, the body slot and the bridge registry by pointer. All of them
    // outlive the loop below, where the record is used after each rejected send.
    ReasoningStripRecord strip;
    strip.memo_key = request.caller_scope;
    strip.request_id = request.request_id;
    strip.deployment = &effective;
    strip.payload_slot = &repaired_body;
    strip.registry = &guard.bridge.registry();
    // Comes before probe_wanted, which reads the body slot that this call has access to.
    prepare_reasoning_strip(strip, reasoning_repair, clock.now());

    LogprobsProbe probe;
    probe.wanted = probe_wanted(request, effective, repaired_body);
    ProviderTransport& transport = request.provider_transport();

    // Runs at most twice. A second pass needs a rejected probe, and once probe.rejected is set the
    // next send is not armed, so neither path back to the top can be taken again.
    for (;;) {
        // A fresh meter for this send that keeps the attempt's start times.
        if (guard.meter && guard.meter.use_count() == 1) {
            // Restarting in place is allowed only while the guard is the sole owner. If something
            // else, such as an earlier relay, still shares the meter, the next branch makes a new
            // one so that two sends do not count into the same object.
            guard.meter->restart();
        } else if (guard.meter) {
            guard.meter = settlement::create_stream_meter(guard.meter->started_at(), guard.meter->started_wall());
        } else {
            guard.meter = settlement::create_stream_meter();
        }
        // Set before the wait, so a request cancelled in mid-send already counts as dispatched on
        // the guard.
        guard.dispatched = true;
        // Computed anew for each send, because a re-send has less of the request deadline left.
        const nanoseconds header_wait =
            compute_header_wait(request.request_deadline, timing.first_byte_deadline, clock.now());

        std::optional<json::Value> probing;
        // Built on the repaired body when there is one, so the probe does not undo a repair. If
        // the body already mentions log probabilities the result is empty and the send goes out
        // unprobed.
        if (probe.wanted && !probe.rejected) probing = probe_body(repaired_body ? *repaired_body : effective.upstream_payload.get());
        probe.armed = probing.has_value();
        // A probed attempt may send again, so it keeps its headers.
        std::vector<server::Header> send_headers;
        if (probe.wanted) {
            send_headers = headers;
        } else {
            send_headers = std::move(headers);
        }
        upstream::UpstreamRequest upstream_request = build_attempt_request(
            request, effective, probe.armed ? probing : repaired_body, std::move(send_headers), *dialect, header_wait);
        // The probed and the plain send have different bodies and need different keys:
        // "k.logprobs" first, then "k". With a shared key a provider could take the re-send for a
        // duplicate of the rejected one.
        if (probe.armed) upstream_request.idempotency_key = effective.idempotency_key + ".logprobs";
        SendOutcome sent = co_await transport.send(std::move(upstream_request));

        if (!sent) {
            Failure failure = std::move(sent.error());
            // Tried before the replay repair, so a rejection caused by the gateway's own parameter
            // does not lead to changes in the client's input. The guard is not marked opened yet,
            // so nothing has to be reset here.
            if (probe.armed && rejects_probe(failure)) {
                probe.rejected = true;
                // The re-send gets its full first-byte and first-token time again, measured from
                // now.
                timing = compute_attempt_timing(request, effective, clock.now());
                continue;
            }
            if (repair_replayed_input_items(strip, failure, clock.now())) {
                co_return AttemptRepeat{std::move(failure), std::nullopt, {}};
            }
            if (cache_retry && (failure.failure_class == FailureClass::invalid_request ||
                                failure.failure_class == FailureClass::unsupported_capability ||
                                failure.failure_class == FailureClass::provider_not_found)) {
                // Reported as an invalid request, because it was the cached form of the request
                // that was turned down.
                if (failure.failure_class == FailureClass::provider_not_found)
                    failure.failure_class = FailureClass::invalid_request;
                co_return AttemptRepeat{std::move(failure), std::nullopt, {}};
            }
            // Comes last, so the checks above see the failure as the provider gave it.
            if (effective.billing_customer_managed) {
                failure =
                    stream_errors::rewrite_failure_for_connected_credential(std::move(failure), effective.provider);
            }
            co_return attempt_failed(std::move(failure));
        }

        guard.opened = true;
        guard.dispatched = true;
        guard.rate_limit_headers = stream_errors::collect_rate_limit_headers(sent->headers);
        // Tells the strip record that a response arrived before the stream is read, where a repair
        // may still be tried on a failed event.
        strip.responded = true;
        AttemptOutcome outcome = co_await relay_first_events(request, guard, effective, std::move(sent->body),
                                                             *dialect, route_depth, timing, strip,
                                                             tool_search_rounds, probe);
        // When a re-send is asked for, the outcome is only the placeholder and is dropped.
        if (!probe.resend) co_return outcome;
        probe.resend = false;
        timing = compute_attempt_timing(request, effective, clock.now());
    }
}

// ---------------------------------------------------------------------------------------------
// Retry decisions

namespace {

// Both jittered delays pass through this clamp, since converting a double outside the integer's
// range is undefined behaviour in C++.
nanoseconds seconds_duration(double seconds) noexcept { return records::clamped_seconds(seconds, 0.0); }

// A deadline that has passed gives zero, so callers can compare and subtract without meeting
// negative durations.
nanoseconds remaining_until(Instant deadline, Instant now) noexcept {
    return deadline > now ? nanoseconds(deadline - now) : nanoseconds(0);
}

double clamped_jitter(JitterSource jitter, std::string_view request_id, std::uint32_t key) {
    const double j = jitter(request_id, key);
    // Written as a negation so that NaN, which fails every comparison, ends up as 0 together with
    // the negative values.
    if (!(j >= 0.0)) return 0.0;
    return j > 1.0 ? 1.0 : j;
}

// The delay of a backoff rule for retry `n`, or none when Retry-After rules the retry out.
std::optional<nanoseconds> backoff_delay(const records::Backoff& backoff, std::optional<std::uint32_t> retry_after,
                                         std::uint32_t n, double jitter) {
    if (const auto* rule = std::get_if<records::ExponentialBackoff>(&backoff)) {
        // Integer division rounds the cap down to whole seconds: with max_delay_ms 8500 a
        // Retry-After of 8 is accepted and one of 9 rules the retry out.
        if (retry_after && rule->max_delay_ms / 1000 < *retry_after) return std::nullopt;
        const double capped_ms = static_cast<double>(records::exponential_backoff_delay_ms(*rule, n));
        // Jitter covers the upper half of the delay. For 4000 ms, jitter 0 gives 2 s, 0.5 gives 3
        // s and 1 gives 4 s.
        const nanoseconds delay = seconds_duration(capped_ms / 1000.0 * (0.5 + 0.5 * jitter));
        // Retry-After is a lower bound, so jitter cannot bring the retry forward of it.
        return std::max(delay, nanoseconds(std::chrono::seconds(retry_after.value_or(0))));
    }
    // Without an exponential rule the retry is immediate, which a non-zero Retry-After forbids.
    if (retry_after && *retry_after != 0) return std::nullopt;
    return nanoseconds(0);
}

// How long to wait before dialling a throttled rung again, or none if that is not possible. Both
// the rung's budget and the shape's attempt limit apply, and the wait must leave the next attempt
// its first-byte allowance.
std::optional<nanoseconds> throttle_redial_delay(const WaterfallRequest& request, const DeploymentWire& rung,
                                                 const Failure& failure, const RetryCounters& counters,
                                                 nanoseconds allowance, nanoseconds remaining, JitterSource jitter) {
    if (failure.failure_class != FailureClass::throttled) return std::nullopt;
    // A shape on the rung replaces the request's as a whole; the two are not merged.
    const std::optional<records::ThrottleRedial>& shape =
        rung.throttle_redial ? rung.throttle_redial : request.throttle_redial;
    if (!shape || rung.throttle_redial_budget == 0) return std::nullopt;
    const std::uint32_t n = counters.throttle_redials;
    // The counter starts at zero: with a budget of 3 and max_attempts 2, redials 0 and 1 are
    // allowed and the third is refused.
    if (n >= std::min(rung.throttle_redial_budget, shape->max_attempts)) return std::nullopt;
    const std::optional<std::uint32_t> retry_after = failure.retry_after_seconds;

    // Without a backoff policy the shape supplies the delay curve. With one, the policy below sets
    // the delay and the shape only limits the count.
    if (!request.backoff) {
        const nanoseconds capped = records::saturating_milliseconds(records::throttle_redial_delay_ms(*shape, n));
        const nanoseconds half = capped / 2;
        const double j = clamped_jitter(jitter, request.request_id, counters.attempt_ordinal);
        // Half the delay is fixed and the other half is scaled by jitter, so 1000 ms becomes
        // something between 500 and 1000 ms.
        nanoseconds delay = half + seconds_duration(static_cast<double>(half.count()) / 1e9 * j);
        if (retry_after) {
            if (shape->max_delay_ms / 1000 < *retry_after) return std::nullopt;
            delay = std::max(delay, nanoseconds(std::chrono::seconds(*retry_after)));
        }
        // The wait may be no longer than the allowance and must leave room for it afterwards. With
        // an allowance of 10 s and 15 s remaining, a delay of 5 s fits exactly and one of 6 s does
        // not.
        if (delay <= allowance && allowance + delay <= remaining) return delay;
        return std::nullopt;
    }

    // Keeps the subtraction from going negative when not even an immediate attempt would have its
    // allowance.
    if (remaining < allowance) return std::nullopt;
    const nanoseconds budget = remaining - allowance;
    const double j = clamped_jitter(jitter, request.request_id, n);
    const std::optional<nanoseconds> delay = backoff_delay(*request.backoff, retry_after, n, j);
    // Strict, unlike the check in the branch above: with 30 s remaining and an allowance of 10 s,
    // a delay of exactly 20 s is refused.
    if (delay && *delay < budget) return delay;
    return std::nullopt;
}

}  // namespace

bool attempt_budget_holds(const WaterfallRequest& request, const RetryCounters& counters) noexcept {
    // The configured limit can lower the ceiling of 8 but not raise it: a maximum of 20 still
    // stops at ordinal 8, a maximum of 3 at ordinal 3.
    if (counters.attempt_ordinal >= std::min<std::uint32_t>(request.maximum_total_attempts, 8)) return false;
    // A cap above 4 is treated as 4. When no cap is set, reserved attempts are not limited here.
    if (request.physical_route_cap &&
        counters.reserved_attempts >= std::min<std::uint32_t>(*request.physical_route_cap, 4)) {
        return false;
    }
    return true;
}

// Works out whether to redial after throttling, to retry the same deployment, or to move on. It
// may clear retryable_same_deployment on the carried failure, so the caller must go on with the
// changed failure and not with an earlier copy.
RetryDecision decide_retry(const WaterfallRequest& request, std::size_t route_depth, Failure& carried,
                           bool refusal_failover_requested, const RetryCounters& counters, Instant now,
                           JitterSource jitter) {
    RetryDecision decision;
    // A depth past the route or a spent budget rules out both kinds of retry on this rung. The
    // question about later rungs below is still asked.
    if (route_depth < request.route.size() && attempt_budget_holds(request, counters)) {
        const DeploymentWire& rung = request.route[route_depth];
        const nanoseconds allowance = allowance_duration(first_byte_allowance_seconds(request, rung));
        const nanoseconds remaining = remaining_until(request.request_deadline, now);
        decision.redial_delay = throttle_redial_delay(request, rung, carried, counters, allowance, remaining, jitter);

        if (carried.retryable_same_deployment &&
            counters.same_deployment_attempts < request.maximum_same_deployment_attempts && request.backoff) {
            // The counter includes the first try, while the backoff exponent starts at zero:
            // counts 0 and 1 both give 0, and 3 gives 2. The test for zero keeps the unsigned
            // subtraction from wrapping.
            const std::uint32_t m = counters.same_deployment_attempts == 0 ? 0 : counters.same_deployment_attempts - 1;
            const double j = clamped_jitter(jitter, request.request_id, m);
            const std::optional<nanoseconds> delay = backoff_delay(*request.backoff, carried.retry_after_seconds, m, j);
            // The first comparison keeps the subtraction from going negative. With 20 s remaining
            // and an allowance of 15 s, a delay of 4 s passes and one of 5 s does not.
            if (remaining >= allowance && delay && *delay < remaining - allowance) {
                decision.same_deployment = SameDeployment::delay;
                decision.same_deployment_delay = *delay;
            } else {
                decision.same_deployment = SameDeployment::no_retry;
                // Cleared before the failure goes to any_later_rung_accepts_failure, which would
                // otherwise be told that a retry on this deployment is still open.
                carried.retryable_same_deployment = false;
            }
        }
    }

    // A possible redial is reason enough to go on, so the later rungs are not consulted.
    if (decision.redial_delay) {
        decision.continue_waterfall = true;
    } else {
        decision.continue_waterfall = stream_errors::any_later_rung_accepts_failure(
            request.maximum_total_attempts, request.maximum_same_deployment_attempts, request.route,
            request.effective_deadline(), counters.attempt_ordinal, counters.same_deployment_attempts, route_depth,
            carried, refusal_failover_requested);
    }
    return decision;
}

// Uses the standard jitter source. The overload above takes the source as an argument, so delays
// can be made repeatable by passing a fixed one.
RetryDecision decide_retry(const WaterfallRequest& request, std::size_t route_depth, Failure& carried,
                           bool refusal_failover_requested, const RetryCounters& counters, Instant now) {
    return decide_retry(request, route_depth, carried, refusal_failover_requested, counters, now, draw_backoff_jitter);
}

}  // namespace cvn::waterfall
