// One upstream attempt of an audio request: the transcription upload sent as multipart form
// data, or the speech request sent as the deployment's JSON; the whole reply read under the
// response limit and the deadlines, checked, metered and turned into the client's body.
//
// Owns: per call, the request body, the provider's response and the reply being read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/meters.hpp"
#include "audio/upload.hpp"
#include "direct/ladder.hpp"
#include "records/deployment.hpp"
#include "records/route_admissions.hpp"
#include "settlement.hpp"
#include "upstream.hpp"

namespace cvn::audio {

using Instant = std::chrono::steady_clock::time_point;

// "cvn-gateway-" and 32 random hex digits: never derived from anything the client sent.
[[nodiscard]] std::string make_form_boundary();
// The provider's form: one text part per usable member of `upstream_payload` (strings, numbers,
// string elements of arrays), then the file part, then the closing delimiter.
[[nodiscard]] std::string build_transcription_form(std::string_view boundary, const json::Value& upstream_payload,
                                                   const AudioUpload& upload);
[[nodiscard]] std::string strip_form_header_chars(std::string_view text);

// A transcription body (any dialect but ElevenLabs'): checked, metered, answered in the
// admission's response format.
[[nodiscard]] AudioReplyOutcome read_transcription_reply(std::string_view body, std::string_view dialect,
                                                         const records::AudioAdmission& admission,
                                                         std::size_t route_depth);
// A speech body: audio as it came (usage from the admitted characters), or, billed by tokens,
// an event stream of base64 pieces and its usage, answered as plain audio.
[[nodiscard]] AudioReplyOutcome read_speech_reply(std::string body,
                                                  const std::optional<std::string>& provider_content_type,
                                                  const json::Value& upstream_payload,
                                                  const records::AudioAdmission& admission, std::size_t route_depth);

using direct::AttemptFailure;
using ExchangeOutcome = std::expected<AudioReply, AttemptFailure>;

struct Exchange {
    const records::DeploymentWire& rung;
    std::chrono::nanoseconds attempt_budget;
    Instant deadline;
    const records::AudioAdmission& admission;
    std::size_t route_depth = 0;
    std::shared_ptr<upstream::UpstreamClient> client;
    settlement::RequestGuard& guard;
};

[[nodiscard]] boost::asio::awaitable<ExchangeOutcome> run_transcription_exchange(const Exchange& exchange,
                                                                                 const AudioUpload& upload);
[[nodiscard]] boost::asio::awaitable<ExchangeOutcome> run_speech_exchange(const Exchange& exchange);

}  // namespace cvn::audio
