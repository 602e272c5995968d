// The attempt ladder of the audio routes: the direct ladder with the audio exchanges on each
// rung; the serving attempt's audio and usage come back for the route to settle.
//
// Owns: nothing beyond one dispatch; the ladder owns the loop state.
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

// Settles or abandons on every failure path except a failed first start_attempt call and an
// exhausted ladder (the guard is disarmed there); on success the guard stays armed. A
// rejection of a rung billed to the customer's own account is reworded for that account.
[[nodiscard]] boost::asio::awaitable<std::expected<AudioResult, PublicError>> dispatch_audio(AudioDispatch dispatch);

}  // namespace cvn::audio
