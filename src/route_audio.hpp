// The audio routes: POST /v1/audio/transcriptions (an upload, measured before admission) and
// POST /v1/audio/speech (a small JSON body passed to the control plane unparsed), both through
// one request shell: key, execution permit, body, admission, guard, the audio attempt ladder,
// settlement and one complete answer with the gateway's headers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "server.hpp"
#include "server/gateway.hpp"
#include "server/routes.hpp"

namespace cvn::route_audio {

inline constexpr std::size_t kSpeechBodyLimit = 131'072;
inline constexpr std::uint64_t kMaxDurationMilli = 14'400'000;  // 4 hours

[[nodiscard]] boost::asio::awaitable<server::Response> handle_audio_transcriptions(server::GatewayState state,
                                                                                   server::Request& request,
                                                                                   server::PathParams params);
[[nodiscard]] boost::asio::awaitable<server::Response> handle_audio_speech(server::GatewayState state,
                                                                           server::Request& request,
                                                                           server::PathParams params);

// The probe's extension hint: the text after the filename's last ".", or the whole name.
[[nodiscard]] std::string_view extension_hint(std::string_view filename) noexcept;

// The admission's upload description: the form's fields with "file" set to
// {bytes, filename, content_type, sha256, duration_milli}.
[[nodiscard]] json::Value describe_upload(json::Object fields, const std::string& audio, const std::string& filename,
                                          const std::string& content_type, std::uint64_t duration_milli);

}  // namespace cvn::route_audio
