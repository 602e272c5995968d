// Owns the capture checkpoint of a started response: the checkpoint request, the wait for its
// acknowledgement, and the failed ending (provider closed, request settled, error answered).
#include "waterfall/capture_checkpoint.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/collector.hpp"
#include "relay.hpp"
#include "respond.hpp"

namespace cvn::waterfall {

namespace asio = boost::asio;
using records::FailureClass;

namespace {

// Armed while the response waits: a request that gives up (or is dropped) finishes its capture
// as abandoned, so the capture does not wait for a response that never comes.
class RelayClaim {
public:
    RelayClaim(std::shared_ptr<capture::CollectorCore> collector, std::string request_id)
        : collector_(std::move(collector)), request_id_(std::move(request_id)) {}
    RelayClaim(const RelayClaim&) = delete;
    RelayClaim& operator=(const RelayClaim&) = delete;
    ~RelayClaim() { release(); }
    void disarm() noexcept { collector_.reset(); }
    void release() noexcept {
        if (auto collector = std::exchange(collector_, nullptr)) collector->abandon_relay_claim(request_id_);
    }

private:
    std::shared_ptr<capture::CollectorCore> collector_;
    std::string request_id_;
};

bool customer_billed(const records::Admission& admission, std::size_t depth) noexcept {
    return depth < admission.route.size() && admission.route[depth].billing_customer_managed;
}

}  // namespace

asio::awaitable<WaterfallOutcome> await_capture_checkpoint(WaterfallOutcome outcome,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           const records::Admission& admission,
                                                           settlement::RequestGuard& guard,
                                                           std::shared_ptr<capture::CollectorCore> collector) {
    auto* started = std::get_if<WaterfallStarted>(&outcome);
    if (!collector || started == nullptr || !started->attempt ||
        customer_billed(admission, started->attempt->route_depth) ||
        !collector->configuration().settlement_required) {
        co_return outcome;
    }
    auto sent = collector->checkpoint(admission.request_id);
    if (!sent && sent.error() == capture::CollectorCore::CheckpointRefusal::nothing_pending) co_return outcome;

    std::optional<records::Failure> failure;
    std::optional<RelayClaim> claim;
    if (!sent) {
        failure = build_failure(FailureClass::internal, std::string(kCaptureCheckpointFailed));
    } else {
        claim.emplace(collector, admission.request_id);
        auto answer = co_await sent->receive(deadline);
        if (answer && *answer) {
            claim->disarm();
            co_return outcome;
        }
        const bool late = !answer && answer.error() == async::WaitError::timed_out;
        failure = late ? build_failure(FailureClass::timeout, std::string(kCaptureCheckpointDeadline))
                       : build_failure(FailureClass::internal, std::string(kCaptureCheckpointFailed));
    }

    // The response never starts: the provider connection closes and the capture is finished as
    // abandoned before the request is settled.
    StartedAttempt& attempt = *started->attempt;
    relay::close_provider_stream(attempt.relay);
    std::optional<events::TokenUsage> usage = attempt.usage;
    std::vector<std::string> tool_names = attempt.tool_names;
    started->attempt.reset();
    claim.reset();
    if (failure->failure_class == FailureClass::timeout) {
        (void)co_await settlement::settle_cancelled_request(guard, std::move(tool_names), std::move(usage));
        co_return WaterfallError{map_failure_to_public_error(*failure)};
    }
    (void)co_await settlement::settle_request(guard, settlement::SettleOutcome::failed, std::move(failure),
                                              std::move(usage), std::move(tool_names), settlement::Finality::final);
    co_return WaterfallError{build_internal_public_error()};
}

}  // namespace cvn::waterfall
