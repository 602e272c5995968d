// The direct attempt ladder. See ladder.hpp.
#include "direct/ladder.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <variant>
#include <vector>

#include "json/writer.hpp"
#include "metrics.hpp"
#include "records/enums.hpp"
#include "stream_errors.hpp"

namespace cvn::direct {

namespace asio = boost::asio;
using records::Failure;
using records::FailureClass;
using settlement::Finality;
using settlement::SettleOutcome;

namespace {

// An empty optional becomes JSON null, so the key is still written; a present but empty string
// stays a string.
json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value();
}

std::unexpected<PublicError> internal_error() { return std::unexpected(build_internal_public_error()); }

// final_failure_error recognises the limit by comparing this same constant, so the message must
// stay exactly that text to reach the client as the size error. No retry or failover flag is
// raised here, unlike in the read failures of read_response_body.
Failure limit_failure() { return build_failure(FailureClass::malformed_response, std::string(kOutputTooLargeMessage)); }

// Yields a length only when the header is wholly a decimal number that fits 64 bits. Anything else
// counts as not announced, and read_response_body then relies on its own byte count.
std::optional<std::uint64_t> announced_length(const server::Headers& headers) {
    const auto value = headers.find("content-length");
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    // from_chars stops at the first non-digit without an error, so "12abc" is refused only by the
    // end check; an empty value or an overflowing number is refused through ec.
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return n;
}

std::string reply_message(std::string_view head, std::string_view noun, std::string_view tail) {
    std::string out(head);
    out += noun;
    out += tail;
    return out;
}

}  // namespace

std::string write_start_attempt(std::string_view request_id, std::string_view raw_key, std::uint32_t attempt_ordinal,
                                std::optional<std::uint64_t> current_depth, const std::optional<Failure>& failure,
                                bool full) {
    json::Object object;
    object.insert_new("request_id", json::Value(request_id));
    object.insert_new("raw_key", json::Value(raw_key));
    object.insert_new("attempt_ordinal", json::Value(attempt_ordinal));
    // Null on the first call; later it is the route depth of the attempt that failed just before.
    object.insert_new("current_depth", current_depth ? json::Value(*current_depth) : json::Value());
    if (failure) {
        // run_ladder passes the adjusted but unsanitized failure, so this object can differ from
        // the sanitized one it settled for the same attempt.
        json::Object f;
        f.insert_new("failure_class", json::Value(records::name_of(failure->failure_class)));
        f.insert_new("safe_message", json::Value(failure->safe_message));
        f.insert_new("retryable_same_deployment", json::Value(failure->retryable_same_deployment));
        f.insert_new("failover_eligible", json::Value(failure->failover_eligible));
        f.insert_new("rejected_parameter", text_or_null(failure->rejected_parameter));
        f.insert_new("provider_detail", text_or_null(failure->provider_detail));
        if (full) {
            f.insert_new("customer_owned", json::Value(failure->customer_owned));
            f.insert_new("retry_after_seconds",
                         failure->retry_after_seconds ? json::Value(*failure->retry_after_seconds) : json::Value());
        }
        object.insert_new("failure", json::Value(std::move(f)));
    } else {
        object.insert_new("failure", json::Value());
    }
    return json::serialize_json_value(json::Value(std::move(object)));
}

PublicError final_failure_error(const Failure& unsanitized) {
    // Judged before sanitizing: the sanitized failure no longer carries the limit's message.
    const bool too_large = unsanitized.safe_message == kOutputTooLargeMessage ||
                           (unsanitized.failure_class == FailureClass::malformed_response &&
                            unsanitized.provider_detail == kOutputTooLargeMessage);
    if (too_large) {
        return build_public_error(
            502, "provider_output_too_large",
            "Provider output exceeded the gateway response limit. Request less output, for example with a lower "
            "max_tokens value.",
            "api_error");
    }
    // Callers pass the failure as they hold it; sanitizing it is part of this step.
    return map_failure_to_public_error(sanitize_malformed_response_failure(unsanitized));
}

upstream::UpstreamRequest build_rung_request(const records::DeploymentWire& rung, std::chrono::nanoseconds header_wait,
                                             std::shared_ptr<upstream::UpstreamClient> client) {
    upstream::UpstreamRequest request;
    request.header_wait = header_wait;
    request.client = std::move(client);
    // The rung stays const and is copied from, because a later grant may name the same depth and
    // build its request again.
    request.url = rung.url;
    for (const auto& [name, value] : rung.headers) request.headers.push_back({name, value});
    request.idempotency_key = rung.idempotency_key;
    request.json_body = rung.upstream_payload;
    request.dialect = events::ProviderDialect::openai_compatible;
    return request;
}

std::chrono::nanoseconds time_left_within(std::chrono::nanoseconds timeout, Instant deadline) {
    const auto now = std::chrono::steady_clock::now();
    // The comparison comes first because a plain subtraction would go negative after the deadline.
    // With a 30 s timeout and 12 s left the result is 12 s; with the deadline 2 s in the past it
    // is zero.
    const auto left = deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                                     : std::chrono::nanoseconds(0);
    return std::min(timeout, left);
}

asio::awaitable<std::expected<std::string, Failure>> read_response_body(upstream::UpstreamResponse& response,
                                                                        Instant deadline,
                                                                        std::chrono::nanoseconds per_read,
                                                                        std::string_view noun) {
    // An announced excess ends the read before any piece is pulled. Exactly 67,108,864 bytes is
    // still accepted, here and in the count below.
    if (const auto length = announced_length(response.headers); length && *length > kMaxResponseBytes) {
        co_return std::unexpected(limit_failure());
    }
    std::string body;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Capping the wait at a year keeps the sum within the clock's range even when per_read is
        // close to the largest duration.
        const auto idle = now + std::min<std::chrono::nanoseconds>(per_read, std::chrono::hours(24 * 365));
        // Once the deadline has passed no chunk is taken, even one already buffered.
        std::expected<std::string, upstream::BodyError> piece =
            std::unexpected(upstream::BodyError{upstream::BodyError::Kind::timed_out, {}});
        // The piece starts out as a timeout, so skipping this read falls into the timeout branch
        // below. The wait ends at whichever comes first, the idle limit or the overall deadline.
        if (deadline > now) piece = co_await response.body.next(std::min(idle, deadline));
        if (!piece) {
            if (piece.error().kind == upstream::BodyError::Kind::timed_out) {
                Failure failure = build_failure(FailureClass::timeout,
                                                reply_message("provider did not finish the ", noun, " response in time"));
                // A timeout raises failover only, while the transport failure below also raises
                // the retry on the same deployment.
                failure.failover_eligible = true;
                co_return std::unexpected(std::move(failure));
            }
            Failure failure = build_failure(
                FailureClass::transport, reply_message("provider connection failed while sending the ", noun, " response"));
            failure.retryable_same_deployment = true;
            failure.failover_eligible = true;
            co_return std::unexpected(std::move(failure));
        }
        // An empty piece marks the end of the body, so an empty reply returns an empty string
        // rather than an error.
        if (piece->empty()) co_return body;
        // Comparing with the room left avoids a sum that could wrap, and the room cannot go
        // negative because the body never passes the limit. After 60,000,000 bytes, 7,108,864 more
        // still fit and one byte beyond that fails.
        if (piece->size() > kMaxResponseBytes - body.size()) co_return std::unexpected(limit_failure());
        body += *piece;
    }
}

// Each turn asks the control plane for a grant, turns the reply into one of four decisions and,
// for a usable grant, runs the exchange and settles a failure before asking again. The guard must
// hold the current attempt id before any settlement, so start_guard_attempt comes ahead of each
// settle_request.
asio::awaitable<std::expected<std::size_t, PublicError>> run_ladder(const Ladder& ladder, std::string_view raw_key,
                                                                    settlement::RequestGuard& guard, Instant deadline,
                                                                    const LadderRules& rules, Exchange& exchange) {
    const std::uint32_t total_budget = std::max<std::uint32_t>(ladder.maximum_total_attempts, 1);
    const std::uint32_t rung_budget = std::max<std::uint32_t>(ladder.maximum_same_deployment_attempts, 1);
    std::uint32_t attempt_ordinal = 0;
    // Counted by depth for the whole dispatch, so a rung the control plane returns to later keeps
    // its earlier attempts.
    std::vector<std::uint32_t> rung_attempts(ladder.route.size(), 0);
    std::optional<std::uint64_t> current_depth;
    std::optional<Failure> last_failure;

    for (;;) {
        std::string argument = write_start_attempt(ladder.request_id, raw_key, attempt_ordinal, current_depth,
                                                   last_failure, rules.full_failure);
        ControlPlaneReply reply = co_await guard.control_plane().call(kStartAttemptMethod, std::move(argument));
        if (!reply) {
            // Attempts already settled without finalize still owe the control plane an ending.
            if (last_failure) {
                (void)co_await settlement::abandon_request(guard, sanitize_malformed_response_failure(*last_failure));
            } else {
                // No attempt was started in this loop, so there is nothing to abandon.
                settlement::disarm_request_guard(guard);
            }
            co_return std::unexpected(std::move(reply.error()));
        }
        auto read = records::read_start_response(*reply);
        // Taken out now because the next step moves the reply away.
        const bool known_unbilled = read && read->known_unbilled;
        // With a named empty optional both arms of the conditional are lvalues, so one is picked
        // without a copy.
        static const std::optional<Failure> kNone;
        auto decision = records::decide_attempt(std::move(read), ladder.route.size(),
                                                rules.exhausted_takes_previous ? last_failure : kNone,
                                                rules.contract_message);

        // Earlier failed attempts were settled as they happened, so the guard is only disarmed and
        // the decision's failure becomes the client's error.
        if (auto* exhausted = std::get_if<records::AttemptExhausted>(&decision)) {
            settlement::disarm_request_guard(guard);
            PublicError error = final_failure_error(exhausted->failure);
            error.known_unbilled = known_unbilled;
            co_return std::unexpected(std::move(error));
        }
        if (auto* broken = std::get_if<records::AttemptBrokenContract>(&decision)) {
            (void)co_await settlement::abandon_request(guard, std::move(broken->failure));
            co_return internal_error();
        }
        if (auto* past = std::get_if<records::AttemptPastRoute>(&decision)) {
            // The control plane has issued an id for this attempt although no rung matches it, so
            // the guard takes the id and settles it as failed. The settlement's result is ignored,
            // as the client gets the internal error either way.
            settlement::start_guard_attempt(guard, std::move(past->attempt_id));
            (void)co_await settlement::settle_request(guard, SettleOutcome::failed, std::move(past->failure),
                                                      std::nullopt, {}, Finality::final);
            co_return internal_error();
        }
        // The other three decisions have returned by now, and a depth past the route was one of
        // them, so depth indexes the route and the counts without another check.
        auto& granted = std::get<records::AttemptReserved>(decision);
        const std::size_t depth = granted.route_depth;
        // Both counts still exclude this grant. With a total budget of 3, the third grant arrives
        // at ordinal 2 and runs, and a fourth arrives at 3 and is settled as failed without
        // reaching the provider.
        if (rules.budgets_bind_grants && (attempt_ordinal >= total_budget || rung_attempts[depth] >= rung_budget)) {
            settlement::start_guard_attempt(guard, std::move(granted.attempt_id));
            (void)co_await settlement::settle_request(guard, SettleOutcome::failed,
                                                      records::internal_failure(rules.contract_message), std::nullopt,
                                                      {}, Finality::final);
            co_return internal_error();
        }
        // Only a grant on the same depth as the previous failure is counted as a retry; a move to
        // another rung is not.
        if (current_depth && *current_depth == depth) metrics::record_open_retry(guard.bridge.registry());
        settlement::start_guard_attempt(guard, std::move(granted.attempt_id));
        // Counted before the attempt runs, so the exchange sees itself included in rung_attempts
        // and the go-on check below works with up-to-date numbers.
        ++attempt_ordinal;
        ++rung_attempts[depth];

        const records::DeploymentWire& rung = ladder.route[depth];
        const auto timeout = records::attempt_timeout(rung);
        const Attempt attempt{rung,     depth, timeout, time_left_within(timeout, deadline), deadline,
                              rung_attempts[depth], rung_budget, guard};
        AttemptOutcome outcome = co_await exchange.run_attempt(attempt);
        if (outcome) co_return depth;

        // The exchange reports a 2xx answer even when the attempt then failed, for instance while
        // its body was read, and the guard has to know that before the settlement below.
        if (outcome.error().answered) {
            guard.opened = true;
            guard.dispatched = true;
        }
        // Adjusting comes before sanitizing, so the go-on check, the next start_attempt and the
        // client's error all use the adjusted failure, while the settlement gets a sanitized copy.
        Failure failure = exchange.adjust_failure(std::move(outcome.error().failure), attempt);
        Failure sanitized = sanitize_malformed_response_failure(failure);
        const bool go_on = stream_errors::any_later_rung_accepts_failure(
            total_budget, rung_budget, ladder.route, deadline, attempt_ordinal, rung_attempts[depth], depth, failure,
            false);
        // Provisional leaves room for another attempt under the same request; final closes it. The
        // choice must therefore be made before settling.
        const bool delivered = co_await settlement::settle_request(
            guard, SettleOutcome::failed, std::move(sanitized), std::nullopt, {},
            go_on ? Finality::provisional : Finality::final);
        if (!delivered) co_return internal_error();
        if (!go_on) co_return std::unexpected(final_failure_error(failure));
        // The failure is moved only here, after its last use in this turn; the next start_attempt
        // reports it.
        current_depth = depth;
        last_failure = std::move(failure);
    }
}

}  // namespace cvn::direct
