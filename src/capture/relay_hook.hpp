// The route side's capture hook on a started relay: the relay's events and retained logprobs
// go to the request's pending capture, and the capture reads the request's stream meter when
// its response is recorded.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "capture/collector.hpp"
#include "events.hpp"
#include "relay.hpp"
#include "settlement/meter.hpp"

namespace cvn::capture {

// Capture metrics from a meter snapshot: wall clocks as Unix seconds, the elapsed time to the
// terminal in milliseconds, and whether the usage is complete.
[[nodiscard]] records::CaptureMetrics metrics_from_snapshot(const settlement::StreamMeterSnapshot& snapshot);

// Without a collector, or without a pending capture for the request id, nothing changes.
// Replays the events the relay delivered before the hook (first_events) and the logprobs it kept.
void attach_capture_relay(const std::shared_ptr<CollectorCore>& collector, std::string_view request_id,
                          relay::RelayState& relay, const std::vector<events::ProviderEvent>& first_events);

}  // namespace cvn::capture
