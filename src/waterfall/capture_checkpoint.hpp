// The capture checkpoint before a response: with a collector that requires settlement, a started
// stream goes out only once the delivery worker has taken its capture's prompt record.
//
// Owns: nothing past one call; the relay claim it arms while it waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "records/admission.hpp"
#include "settlement.hpp"
#include "waterfall.hpp"

namespace cvn::capture {
class CollectorCore;
}

namespace cvn::waterfall {

inline constexpr std::string_view kCaptureCheckpointFailed = "capture checkpoint failed";
inline constexpr std::string_view kCaptureCheckpointDeadline = "capture checkpoint deadline exceeded";

// The outcome unchanged, or the error to answer after the started attempt was closed and
// settled. The capture's acknowledgement is awaited without blocking, until `deadline`.
[[nodiscard]] boost::asio::awaitable<WaterfallOutcome> await_capture_checkpoint(
    WaterfallOutcome outcome, std::chrono::steady_clock::time_point deadline, const records::Admission& admission,
    settlement::RequestGuard& guard, std::shared_ptr<capture::CollectorCore> collector);

}  // namespace cvn::waterfall
