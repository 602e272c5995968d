// The attempt ladder of the audio routes. See dispatch.hpp.
#include "audio/dispatch.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "json/writer.hpp"
#include "metrics.hpp"
#include "records/attempt_reply.hpp"
#include "records/enums.hpp"
#include "stream_errors.hpp"

namespace cvn::audio {

namespace asio = boost::asio;
using settlement::Finality;
using settlement::SettleOutcome;

namespace {

json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value();
}

std::chrono::nanoseconds attempt_budget(const records::DeploymentWire& rung, Instant deadline) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                                     : std::chrono::nanoseconds(0);
    return std::min(records::attempt_timeout(rung), left);
}

std::unexpected<PublicError> contract_error() { return std::unexpected(build_internal_public_error()); }

}  // namespace

std::string write_audio_start_attempt(std::string_view request_id, std::string_view raw_key,
                                      std::uint32_t attempt_ordinal, std::optional<std::uint64_t> current_depth,
                                      const std::optional<Failure>& failure) {
    json::Object object;
    object.insert_new("request_id", json::Value(request_id));
    object.insert_new("raw_key", json::Value(raw_key));
    object.insert_new("attempt_ordinal", json::Value(attempt_ordinal));
    object.insert_new("current_depth", current_depth ? json::Value(*current_depth) : json::Value());
    if (failure) {
        json::Object f;
        f.insert_new("failure_class", json::Value(records::name_of(failure->failure_class)));
        f.insert_new("safe_message", json::Value(failure->safe_message));
        f.insert_new("retryable_same_deployment", json::Value(failure->retryable_same_deployment));
        f.insert_new("failover_eligible", json::Value(failure->failover_eligible));
        f.insert_new("rejected_parameter", text_or_null(failure->rejected_parameter));
        f.insert_new("provider_detail", text_or_null(failure->provider_detail));
        object.insert_new("failure", json::Value(std::move(f)));
    } else {
        object.insert_new("failure", json::Value());
    }
    return json::serialize_json_value(json::Value(std::move(object)));
}

PublicError audio_failure_error(const Failure& unsanitized) {
    // Judged before sanitizing: the sanitized failure no longer carries the limit's message.
    const bool too_large = unsanitized.safe_message == kOutputTooLargeMessage ||
                           (unsanitized.failure_class == records::FailureClass::malformed_response &&
                            unsanitized.provider_detail == kOutputTooLargeMessage);
    if (too_large) {
        return build_public_error(
            502, "provider_output_too_large",
            "Provider output exceeded the gateway response limit. Request less output, for example with a lower "
            "max_tokens value.",
            "api_error");
    }
    return map_failure_to_public_error(sanitize_malformed_response_failure(unsanitized));
}

asio::awaitable<std::expected<AudioResult, PublicError>> dispatch_audio(AudioDispatch dispatch) {
    const records::AudioAdmission& admission = dispatch.admission;
    settlement::RequestGuard& guard = dispatch.guard;
    const std::uint32_t total_limit = std::max<std::uint32_t>(admission.maximum_total_attempts, 1);
    const std::uint32_t same_limit = std::max<std::uint32_t>(admission.maximum_same_deployment_attempts, 1);
    std::uint32_t attempts_made = 0;
    std::vector<std::uint32_t> rung_attempts(admission.route.size(), 0);
    std::optional<std::uint64_t> previous_depth;
    std::optional<Failure> previous_failure;

    for (;;) {
        std::string argument = write_audio_start_attempt(admission.request_id, dispatch.raw_key, attempts_made,
                                                         previous_depth, previous_failure);
        ControlPlaneReply reply = co_await guard.control_plane().call(kStartAttemptMethod, std::move(argument));
        if (!reply) {
            settlement::disarm_request_guard(guard);
            co_return std::unexpected(std::move(reply.error()));
        }
        auto read = records::read_start_response(*reply);
        const bool known_unbilled = read && read->known_unbilled;
        auto decision = records::decide_attempt(std::move(read), admission.route.size(), std::nullopt);

        if (auto* exhausted = std::get_if<records::AttemptExhausted>(&decision)) {
            settlement::disarm_request_guard(guard);
            PublicError error = audio_failure_error(exhausted->failure);
            error.known_unbilled = known_unbilled;
            co_return std::unexpected(std::move(error));
        }
        if (auto* broken = std::get_if<records::AttemptBrokenContract>(&decision)) {
            (void)co_await settlement::abandon_request(guard, std::move(broken->failure));
            co_return contract_error();
        }
        if (auto* past = std::get_if<records::AttemptPastRoute>(&decision)) {
            settlement::start_guard_attempt(guard, std::move(past->attempt_id));
            (void)co_await settlement::settle_request(guard, SettleOutcome::failed, std::move(past->failure),
                                                      std::nullopt, {}, Finality::final);
            co_return contract_error();
        }
        auto& reserved = std::get<records::AttemptReserved>(decision);
        const std::size_t depth = reserved.route_depth;
        if (previous_depth && *previous_depth == depth) metrics::record_open_retry(guard.bridge.registry());
        settlement::start_guard_attempt(guard, std::move(reserved.attempt_id));
        ++attempts_made;
        ++rung_attempts[depth];

        const records::DeploymentWire& rung = admission.route[depth];
        const Exchange exchange{rung,  attempt_budget(rung, dispatch.deadline), dispatch.deadline, admission, depth,
                                dispatch.client, guard};
        ExchangeOutcome outcome;
        if (dispatch.upload != nullptr) {
            outcome = co_await run_transcription_exchange(exchange, *dispatch.upload);
        } else {
            outcome = co_await run_speech_exchange(exchange);
        }
        if (outcome) {
            co_return AudioResult{std::move(outcome->usage), std::move(outcome->body), std::move(outcome->content_type),
                                  depth};
        }

        Failure failure = std::move(outcome.error().failure);
        if (rung.billing_customer_managed) {
            failure = stream_errors::rewrite_failure_for_connected_credential(std::move(failure), rung.provider);
        }
        if (outcome.error().answered) {
            guard.opened = true;
            guard.dispatched = true;
        }
        Failure sanitized = sanitize_malformed_response_failure(failure);
        const bool go_on = stream_errors::any_later_rung_accepts_failure(
            total_limit, same_limit, admission.route, dispatch.deadline, attempts_made, rung_attempts[depth], depth,
            failure, false);
        const bool accepted = co_await settlement::settle_request(guard, SettleOutcome::failed, sanitized,
                                                                  std::nullopt, {},
                                                                  go_on ? Finality::provisional : Finality::final);
        if (!accepted) co_return contract_error();
        if (!go_on) co_return std::unexpected(audio_failure_error(failure));
        previous_depth = depth;
        previous_failure = std::move(failure);
    }
}

}  // namespace cvn::audio
