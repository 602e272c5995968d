// The route side's capture hook on a started relay: the relay's events and retained logprobs
// go to the request's pending capture, and the capture reads the request's stream meter when
// its response is recorded.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "capture/collector.hpp"
#include "events.hpp"
#include "records/admission.hpp"
#include "relay.hpp"
#include "settlement/meter.hpp"

namespace cvn::capture {

// Capture metrics from a meter snapshot: wall clocks as Unix seconds, the elapsed time to the
// terminal in milliseconds, and whether the usage is complete.
[[nodiscard]] records::CaptureMetrics metrics_from_snapshot(const settlement::StreamMeterSnapshot& snapshot);

// Which reasoning of the serving rung (route_depth) joins the capture: hidden reasoning only where
// the collector keeps it and the client does not see it unguarded.
[[nodiscard]] ReasoningSwitches capture_reasoning_switches(const records::Configuration& configuration,
                                                           const records::Admission& admission,
                                                           std::size_t route_depth, bool is_messages) noexcept;

// Without a collector, or without a pending capture for the admitted request id, nothing changes.
// Replays the events the relay delivered before the hook (first_events) and the logprobs it kept.
void attach_capture_relay(const std::shared_ptr<CollectorCore>& collector, const records::Admission& admission,
                          std::size_t route_depth, relay::RelayState& relay,
                          const std::vector<events::ProviderEvent>& first_events, bool is_messages);
// A collected answer's events, applied once.
void observe_collected_events(const std::shared_ptr<CollectorCore>& collector, const records::Admission& admission,
                              std::size_t route_depth, const std::vector<events::ProviderEvent>& events,
                              bool is_messages);

}  // namespace cvn::capture
