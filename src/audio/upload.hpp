// The transcription upload reader: a multipart/form-data upload with one part named "file", or a
// JSON object whose `input_audio` carries base64 audio and a format name, read into one
// AudioUpload within the gateway's limits. Every refusal is the client's PublicError.
//
// Owns: per call, what has been read so far; the result belongs to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <string>

#include "json/value.hpp"
#include "respond.hpp"
#include "server.hpp"

namespace cvn::audio {

// (26,214,400 / 3) x 4 + 1 MiB: room for the largest audio in base64 plus the form around it.
inline constexpr std::size_t kUploadBodyLimit = 36'001'108;
inline constexpr std::size_t kMaxAudioBytes = 26'214'400;
inline constexpr std::size_t kMaxFilenameCharacters = 256;
inline constexpr std::size_t kMaxContentTypeCharacters = 128;
inline constexpr std::size_t kMaxTextFieldBytes = 16'384;
inline constexpr std::size_t kMaxFormFields = 32;

struct AudioUpload {
    std::string audio;
    std::string filename;
    // Passed on to the provider: a valid media type, else application/octet-stream.
    std::string content_type;
    json::Object fields;
};

// The answer to an upload that did not arrive before the request deadline.
[[nodiscard]] PublicError upload_deadline_error();

// Reads the body of `request` (consumed). Any Content-Type naming multipart/form-data selects the
// multipart form; everything else is read as JSON, and a JSON body the transport timed out is
// upload_deadline_error().
[[nodiscard]] boost::asio::awaitable<std::expected<AudioUpload, PublicError>> read_audio_upload(
    server::Request& request);

// "temperature"'s value: a finite number after trimming Unicode white space, else the text.
[[nodiscard]] json::Value read_temperature_field(const std::string& text);

}  // namespace cvn::audio
