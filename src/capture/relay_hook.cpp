// Owns the capture handle a relay carries and the metrics read from the request's meter.
#include "capture/relay_hook.hpp"

#include <chrono>
#include <string>

namespace cvn::capture {

namespace {

// Counts in 100-nanosecond ticks, dropping anything finer, then adds whole seconds and the
// fraction as separate doubles. For 1.5 s after the epoch, 15,000,000 ticks give 1 + 5,000,000 *
// 100 / 1e9 = 1.5. A time before the epoch gives 0.
double unix_seconds(settlement::WallTime at) noexcept {
    const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
                           at.time_since_epoch())
                           .count();
    if (ticks < 0) return 0.0;
    return static_cast<double>(ticks / 10'000'000) + static_cast<double>(ticks % 10'000'000) * 100 / 1e9;
}

// The relay's link to one pending capture. It shares ownership of the collector and keeps its own
// copy of the request id, so it can outlive the admission it was made from. The reasoning switches
// stay as they were at attach time.
class CaptureHandle final : public relay::CaptureObserver {
public:
    CaptureHandle(std::shared_ptr<CollectorCore> collector, std::string request_id, ReasoningSwitches switches)
        : collector_(std::move(collector)), request_id_(std::move(request_id)), switches_(switches) {}

    void observe_event(const events::ProviderEvent& event) override {
        collector_->observe_event(request_id_, event, switches_);
    }
    // Consumes the records, moving content and refusal into payloads in the same order. An
    // overflow without records is still passed on.
    void observe_frames(std::vector<dialects::ChoiceLogprobsRecord> records, bool overflow) override {
        std::vector<LogprobsPayload> payloads;
        payloads.reserve(records.size());
        for (auto& r : records) payloads.push_back(LogprobsPayload{std::move(r.content), std::move(r.refusal)});
        collector_->observe_frames(request_id_, std::move(payloads), overflow);
    }

private:
    std::shared_ptr<CollectorCore> collector_;
    std::string request_id_;
    ReasoningSwitches switches_;
};

}  // namespace

records::CaptureMetrics metrics_from_snapshot(const settlement::StreamMeterSnapshot& s) {
    records::CaptureMetrics m;
    m.started_at = unix_seconds(s.started_wall);
    if (s.first_output_at) m.first_token_at = unix_seconds(*s.first_output_at);
    if (s.terminal_at) m.terminal_at = unix_seconds(*s.terminal_at);
    if (s.terminal_elapsed) m.duration_ms = std::chrono::duration<double, std::milli>(*s.terminal_elapsed).count();
    m.usage = s.usage;
    // Without both counters and a terminal event, usage_complete keeps its default. Zero input
    // with zero output counts as complete only when the terminal is a failure: 0/0 after another
    // terminal gives false, 0/0 after failed gives true, and 12/0 gives true either way.
    if (s.usage && s.usage->input_tokens && s.usage->output_tokens && s.terminal) {
        const bool zero = *s.usage->input_tokens == 0 && *s.usage->output_tokens == 0;
        m.usage_complete = !(zero && s.terminal->kind() != events::EventKind::failed);
    }
    return m;
}

ReasoningSwitches capture_reasoning_switches(const records::Configuration& configuration,
                                             const records::Admission& admission, std::size_t route_depth,
                                             bool is_messages) noexcept {
    // A depth past the end of the route leaves no rung: hidden reasoning then depends on the
    // configuration alone, and reasoning_content is false.
    const records::DeploymentWire* rung = route_depth < admission.route.size() ? &admission.route[route_depth] : nullptr;
    const bool guarded =
        admission.output_guardrail != records::OutputGuardrailMode::off || admission.guardrail_output_plan.has_value();
    ReasoningSwitches s;
    s.hidden_reasoning = configuration.capture_hidden_reasoning &&
                         (guarded || rung == nullptr || rung->reasoning_output_hidden);
    s.reasoning_content = rung != nullptr && rung->reasoning_output_exposed;
    s.thinking_excluded = is_messages && !guarded;
    return s;
}

void observe_collected_events(const std::shared_ptr<CollectorCore>& collector, const records::Admission& admission,
                              std::size_t route_depth, const std::vector<events::ProviderEvent>& events,
                              bool is_messages) {
    if (!collector) return;
    const ReasoningSwitches switches =
        capture_reasoning_switches(collector->configuration(), admission, route_depth, is_messages);
    for (const events::ProviderEvent& event : events) collector->observe_event(admission.request_id, event, switches);
}

void attach_capture_relay(const std::shared_ptr<CollectorCore>& collector, const records::Admission& admission,
                          std::size_t route_depth, relay::RelayState& relay,
                          const std::vector<events::ProviderEvent>& first_events, bool is_messages) {
    if (!collector) return;
    const std::string_view request_id = admission.request_id;
    const ReasoningSwitches switches =
        capture_reasoning_switches(collector->configuration(), admission, route_depth, is_messages);
    // A refusal returns before the relay is touched, so its kept logprobs and capture pointer stay
    // as they were.
    if (!collector->attach_relay(request_id, relay.stream.logprobs_requested || relay.logprobs_injected)) return;
    // The callback keeps its own hold on the meter and takes the snapshot when called, so the
    // metrics show the meter at that moment, not at attach time.
    if (auto meter = relay.meter) {
        collector->attach_meter(request_id, [meter]() -> std::optional<records::CaptureMetrics> {
            return metrics_from_snapshot(settlement::snapshot_stream_meter(*meter));
        });
    }
    auto handle = std::make_shared<CaptureHandle>(collector, std::string(request_id), switches);
    // Earlier events and kept logprobs go through the handle before the relay receives it, so they
    // reach the collector ahead of anything the relay reports through it later.
    for (const events::ProviderEvent& event : first_events) handle->observe_event(event);
    if (!relay.kept_logprobs.records.empty() || relay.kept_logprobs.overflow) {
        handle->observe_frames(std::exchange(relay.kept_logprobs.records, {}), relay.kept_logprobs.overflow);
    }
    relay.capture = std::move(handle);
}

}  // namespace cvn::capture
