// The upload's duration probe: arbitrary bytes under each extension hint through libavformat
// over memory. It answers a duration or unknown, never crashes, and stops at its packet cap.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "audio/probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr std::string_view hints[] = {"", "wav", "mp3", "flac", "ogg", "m4a", "webm", "MP4"};
    const std::string_view hint = hints[data[0] % 8];
    const std::span<const std::uint8_t> audio(data + 1, size - 1);
    // A small packet cap keeps each run short and reaches the cap's own path.
    cvn::audio::ProbeLimits limits;
    limits.maximum_packets = 4096;
    (void)cvn::audio::probe_audio_duration(audio, hint, limits);
    (void)cvn::audio::opus_packet_samples(audio);
    return 0;
}
