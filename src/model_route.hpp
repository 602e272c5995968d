// What the model routes' handlers share between their first byte and their answer: the
// request's deadline, its authenticated body, the admit call, the native-path limits, the
// request guard and the waterfall's dispatch block, and the small answer shapes around them.
// Each route keeps its own payloads and error shapes; these return values, never responses
// (except the one-piece stream answer), so that each route answers in its own dialect.
//
// Owns: per request, what RouteRequest holds (the handler's state, key and body text) for as
// long as the handler lives; every other piece belongs to the calling handler.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "guardrails/output.hpp"
#include "records/failure.hpp"

#include "control_requests.hpp"
#include "json/value.hpp"
#include "records/admission.hpp"
#include "replay.hpp"
#include "respond.hpp"
#include "server.hpp"
#include "server/gateway.hpp"
#include "server/gateway_headers.hpp"
#include "settlement.hpp"
#include "waterfall.hpp"
#include "waterfall/attempt.hpp"
#include "waterfall/request.hpp"

namespace cvn::model_route {

// start + timeout, held at the clock's end when that cannot be represented.
[[nodiscard]] std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point start,
                                                                        std::chrono::nanoseconds timeout);

// The serving rung's timeout; 60 s past the end of the route.
[[nodiscard]] std::chrono::nanoseconds rung_timeout(const records::Admission& admission, std::size_t route_depth);

struct AuthenticatedBody {
    std::string key;
    std::string body_text;
};

using KeyReader = std::expected<std::string, PublicError> (*)(const server::Headers& headers);

// In this order: the body within its limit, the key, the control plane's word on the key, and
// the body as UTF-8 text (its JSON is the control plane's to judge).
[[nodiscard]] boost::asio::awaitable<std::expected<AuthenticatedBody, PublicError>> authenticate_request(
    const server::GatewayState& state, server::Request& request, KeyReader read_key);

// The admit reply of a model route. A reply that reads cleanly goes straight from its text into
// the admission; the parsed tree is made only for one that does not, or when a refusal needs
// the request it names.
class AdmitReply {
public:
    AdmitReply() = default;
    // A reply that is no JSON, or an escalation, is the error to answer.
    [[nodiscard]] static std::expected<AdmitReply, PublicError> from_text(std::string text);
    // The same into this reply, whatever it held: the admission is read where it is kept, never
    // moved (it is large).
    [[nodiscard]] std::expected<void, PublicError> assign_text(std::string text);

    // The admission; taken once.
    [[nodiscard]] records::Result<records::Admission> read();
    // The reply as parsed, for the refusal of an admission that was not served.
    [[nodiscard]] const json::Value& value();

private:
    std::string text_;
    // On the heap: the request that holds the reply keeps its own admission once this is read.
    std::unique_ptr<records::Admission> admission_;
    json::Value value_;
    bool parsed_ = false;
};

// What a model route's handler holds from its first byte: the gateway's state, the request, its
// start and deadline, and once authenticated the key and the body text. First among the
// handler's members, so that it outlives everything the later steps leave behind.
class RouteRequest {
protected:
    // Counts the request as the gateway's activity.
    RouteRequest(server::GatewayState state, server::Request& request);

    // The body, the key by `read_key` and the control plane's word on it, kept for the steps.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, PublicError>> authenticate_with(KeyReader read_key);

    server::GatewayState state_;
    server::Request& request_;
    std::chrono::steady_clock::time_point start_;
    waterfall::Instant deadline_;
    std::string key_;
    std::string body_text_;
};

// The steps the OpenAI-shaped routes (chat, Responses) share: the bearer key with the
// idempotency and client request ids, the keyed path, and the admit call naming a claimed scope.
// Errors come back to the route, which answers (and gives up its reservation) its own way.
class KeyedRouteRequest : protected RouteRequest {
protected:
    KeyedRouteRequest(server::GatewayState state, server::Request& request, std::optional<std::string_view> surface);

    [[nodiscard]] boost::asio::awaitable<std::expected<void, PublicError>> authenticate_keyed();
    // With an idempotency key: claims the scope, then reserves the replay entry, or answers what
    // a twin stored.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, server::Response>> reserve_keyed_path();
    // The admit call; its reply is kept in admit_reply_.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, PublicError>> call_keyed_admit();
    [[nodiscard]] control_requests::RequestIdentity identity() const {
        return {key_, body_text_, idempotency_key_, client_request_id_, surface_};
    }

    std::optional<std::string> idempotency_key_;
    std::optional<std::string> client_request_id_;
    std::optional<replay::ReplayReservation> reservation_;
    AdmitReply admit_reply_;

private:
    std::optional<std::string_view> surface_;  // static text
};

// The admit call with its written `argument`: its reply, or the error to answer (the call's
// own, a reply that is no JSON, an escalation).
[[nodiscard]] boost::asio::awaitable<std::expected<AdmitReply, PublicError>> call_admit(
    const server::GatewayState& state, std::string argument);
// The same as JSON through another admission method (the audio routes' own); `method` must
// refer to static storage.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, PublicError>> call_admit(
    const server::GatewayState& state, std::string_view method, std::string argument);

// The guard of an admitted request, counting the admission's web searches.
[[nodiscard]] settlement::RequestGuard open_admitted_guard(const server::GatewayState& state,
                                                           const records::Admission& admission,
                                                           settlement::MonotonicTime start,
                                                           boost::asio::any_io_executor executor);

// Whether capture wants log probabilities from this request's route: the collector records them
// and some rung could still be probed for them; then the capture entry's buffers are reserved.
[[nodiscard]] bool mark_capture_for_unmemoized_route(const std::shared_ptr<capture::CollectorCore>& collector,
                                                     std::string_view request_id,
                                                     std::span<const records::DeploymentWire> route);

// Moves the rounds of the waterfall's outcome into the admission. Tool-search calls a started
// stream holds can no longer be served by a round; the admission's ignored parameters then
// say so, once.
void collect_tool_search_outcome(records::Admission& admission, waterfall::WaterfallOutcome& outcome);
// Whether the relay holds tool-search calls that came after output had begun.
[[nodiscard]] bool tool_search_dropped_after_output(const relay::RelayState& relay) noexcept;
inline constexpr std::string_view kToolSearchDroppedMarker = "tool_search->dropped(after_output)";
void note_tool_search_dropped_after_output(std::vector<std::string>& notes);

// A live stream whose text the streamed output guardrail holds back segment by segment. Not for
// a rung that exposes its reasoning: such an answer is inspected whole instead.
[[nodiscard]] bool segment_guarded_stream(const records::Admission& admission, std::size_t route_depth) noexcept;

// Whether a started stream is answered as it comes (live, or collected without inspection):
// when the segment guard covers it or no output guardrail applies. Otherwise it is collected
// and inspected whole first.
[[nodiscard]] bool answers_directly(const records::Admission& admission, bool segment_guarded) noexcept;

// The output guardrail of an answer given in one piece, with the server's detectors; the
// Responses route renders the tool-search rounds as its items.
[[nodiscard]] boost::asio::awaitable<guardrails::GuardedEvents> guard_collected_output(
    const server::GatewayState& state, const records::Admission& admission, std::vector<events::ProviderEvent> events,
    waterfall::Instant deadline, waterfall::HostedResultForm form = waterfall::HostedResultForm::blocks);

// The dispatch block of an admitted request; the waterfall's output guardrail stage renders
// hosted results as Messages blocks (the Responses route sets its items for tool search). The
// admission's route is lent to it rather than copied (every rung carries the provider's body):
// the caller moves it back once the waterfall has run, and nothing may read `admission.route`
// meanwhile.
[[nodiscard]] waterfall::WaterfallRequest build_dispatch(const server::GatewayState& state,
                                                         records::Admission& admission, std::string_view key,
                                                         std::size_t body_bytes, waterfall::Instant deadline,
                                                         bool chat_route);

// A started stream read to its terminal for an answer in one piece, with the totals settlement
// needs; the guard learns the first-token time either way.
struct CollectedTurn {
    std::expected<std::vector<events::ProviderEvent>, records::Failure> events;
    std::optional<events::TokenUsage> usage;
    std::vector<std::string> tool_names;
};
// Tool-search calls met while collecting can get no round any more: noted in the admission.
[[nodiscard]] boost::asio::awaitable<CollectedTurn> collect_started_turn(waterfall::StartedAttempt& started,
                                                                         records::Admission& admission,
                                                                         settlement::RequestGuard& guard,
                                                                         waterfall::Instant deadline);

// A whole event stream sent as one chunk.
[[nodiscard]] server::Response sse_answer(const server::HeaderPairs& headers, std::string text);

// Whole seconds of the wall clock since 1970 (0 before it): the created time of an answer.
[[nodiscard]] std::int64_t wall_seconds_now();

// Sorted by name, then value: the order of a replay record's headers.
[[nodiscard]] server::HeaderPairs sorted_headers(server::HeaderPairs headers);
// The answer's headers a stream task keeps: all of them, sorted, when its answer is stored for
// twins; otherwise only `x-request-id`, the one its log lines name.
[[nodiscard]] server::HeaderPairs stream_task_headers(const server::HeaderPairs& headers, bool stored);

// The keyed path of a route with replay: claim_scope, its reply read as a ReplayKey, and the
// replay window's word on it. The new reservation, or the answer that ends the request: an
// error, or what a twin stored (waiting for a twin still in flight).
[[nodiscard]] boost::asio::awaitable<std::expected<replay::ReplayReservation, server::Response>> enter_keyed_path(
    const server::GatewayState& state, const control_requests::RequestIdentity& identity);

// A keyed admission whose alias revision is not the claimed key's (byte for byte), refused:
// the reservation is released, the request abandoned, and the 409 returned. Nothing otherwise.
[[nodiscard]] boost::asio::awaitable<std::optional<PublicError>> refuse_changed_alias_revision(
    std::optional<replay::ReplayReservation>& reservation, const records::Admission& admission,
    settlement::RequestGuard& guard);

// Stores a finished 200 answer for its twins, then answers exactly what was stored (or the
// window's refusal).
[[nodiscard]] server::Response publish_and_answer(replay::ReplayReservation reservation, std::string_view content_type,
                                                  const server::HeaderPairs& headers, std::string body);

}  // namespace cvn::model_route
