// The audio duration probe: how long an uploaded file plays, in whole milliseconds, added up
// from the packets of its one audio track without decoding any audio. The container is read by
// libavformat over the bytes in memory, limited to six demuxers (FLAC, MP3, MP4/M4A, Matroska
// and WebM, Ogg, WAV). Every doubt is the unknown result, never an error.
//
// Owns: nothing between calls; per call, the demuxer and its read buffer. CPU work only: run it
// on a blocking-job thread, never on a runtime shard.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace cvn::audio {

struct ProbeLimits {
    // Reading stops (unknown) once this instant has passed; checked per packet and inside the
    // demuxer's own reads.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // More packets than this are unknown: no real upload of the allowed size comes near it.
    std::uint64_t maximum_packets = 20'000'000;
};

// `extension_hint` is a file extension in any letter case (may be empty); it only helps the
// demuxer choice.
[[nodiscard]] std::optional<std::uint64_t> probe_audio_duration(std::span<const std::uint8_t> audio,
                                                                std::string_view extension_hint,
                                                                const ProbeLimits& limits = {});

// The samples of one Opus packet at 48 kHz by its table-of-contents byte (RFC 6716 3.1); none
// for an empty packet, a count-3 packet of one byte, zero frames or more than 120 ms.
[[nodiscard]] std::optional<std::uint32_t> opus_packet_samples(std::span<const std::uint8_t> packet) noexcept;

}  // namespace cvn::audio
