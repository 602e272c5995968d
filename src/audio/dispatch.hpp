// The attempt ladder of the audio routes: start_attempt names each rung, one upstream exchange
// runs on it, a failed attempt is settled and may fail over; the serving attempt's audio and
// usage come back for the route to settle. No backoff between attempts.
//
// Owns: the loop state of one dispatch (attempt counts, the previous depth and failure).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "audio/exchange.hpp"
#include "audio/upload.hpp"
#include "records/route_admissions.hpp"
#include "respond.hpp"
#include "settlement.hpp"
#include "upstream.hpp"

namespace cvn::audio {

inline constexpr std::string_view kStartAttemptMethod = "start_attempt";

struct AudioResult {
    events::TokenUsage usage;
    std::string body;
    std::string content_type;
    std::uint64_t route_depth = 0;
};

struct AudioDispatch {
    Instant deadline;
    std::shared_ptr<upstream::UpstreamClient> client;
    const records::AudioAdmission& admission;
    std::string_view raw_key;
    settlement::RequestGuard& guard;
    const AudioUpload* upload = nullptr;  // transcription; none for speech
};

// {"request_id","raw_key","attempt_ordinal","current_depth","failure"} with the failure's six
// members (or null).
[[nodiscard]] std::string write_audio_start_attempt(std::string_view request_id, std::string_view raw_key,
                                                    std::uint32_t attempt_ordinal,
                                                    std::optional<std::uint64_t> current_depth,
                                                    const std::optional<Failure>& failure);

// The error a client sees for the ladder's last failure (sanitized for the settlement already
// or not): 502 "provider_output_too_large" for the response limit, else the mapped failure.
[[nodiscard]] PublicError audio_failure_error(const Failure& unsanitized);

// Settles or abandons on every failure path except a failed start_attempt call and an
// exhausted ladder (the guard is disarmed there); on success the guard stays armed.
[[nodiscard]] boost::asio::awaitable<std::expected<AudioResult, PublicError>> dispatch_audio(AudioDispatch dispatch);

}  // namespace cvn::audio
