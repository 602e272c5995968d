// The duration probe over WAV files written here: the sum of the packets, and the unknown
// result for what it cannot trust.
#include "audio/probe.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using cvn::audio::probe_audio_duration;

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A mono 16-bit PCM WAV of `frames` frames at `rate`.
std::vector<std::uint8_t> wav(std::uint32_t rate, std::uint32_t frames) {
    std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F'};
    put32(out, 36 + frames * 2);
    for (char c : std::string("WAVEfmt ")) out.push_back(static_cast<std::uint8_t>(c));
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, rate);
    put32(out, rate * 2);
    put16(out, 2);
    put16(out, 16);
    for (char c : std::string("data")) out.push_back(static_cast<std::uint8_t>(c));
    put32(out, frames * 2);
    out.resize(out.size() + frames * 2, 0);
    return out;
}

TEST(AudioProbe, SumsThePacketsOfAWav) {
    EXPECT_EQ(probe_audio_duration(wav(16000, 16000 * 3 / 2), "wav"), 1500u);
    // The hint only helps the choice: a wrong or empty one still finds the RIFF header.
    EXPECT_EQ(probe_audio_duration(wav(8000, 8000), "MP3"), 1000u);
    EXPECT_EQ(probe_audio_duration(wav(8000, 8000), ""), 1000u);
}

TEST(AudioProbe, UnknownResults) {
    const auto half_ms = wav(8000, 3);  // 0.375 ms: under one millisecond
    auto truncated = wav(8000, 8000);
    truncated.resize(30);
    std::vector<std::uint8_t> garbage(5000, 0x5A);
    const std::vector<std::vector<std::uint8_t>> cases = {{}, half_ms, truncated, garbage};
    for (const auto& bytes : cases) EXPECT_EQ(probe_audio_duration(bytes, "wav"), std::nullopt) << bytes.size();
}

// A few hundred bytes whose RIFF INFO list claims 4 GiB and one of its tags 1 GiB: the probe
// must not allocate (and zero) what the header claims.
TEST(AudioProbe, AHeaderClaimingGigabytesAllocatesNone) {
    auto bytes = wav(8000, 100);
    std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T'};
    put32(list, 0xFFFFFFE2u);
    for (char c : std::string("INFOISFT")) list.push_back(static_cast<std::uint8_t>(c));
    put32(list, 0x40000000u);
    list.resize(list.size() + 64, 'x');
    bytes.insert(bytes.begin() + 36, list.begin(), list.end());  // before the data chunk
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    (void)probe_audio_duration(bytes, "wav");
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128 * 1024) << "KiB of peak RSS";
}

TEST(AudioProbe, StopsAtTheDeadline) {
    cvn::audio::ProbeLimits limits;
    limits.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_EQ(probe_audio_duration(wav(8000, 8000), "wav", limits), std::nullopt);
    cvn::audio::ProbeLimits capped;
    capped.maximum_packets = 1;
    EXPECT_EQ(probe_audio_duration(wav(8000, 80000), "wav", capped), std::nullopt);
}

}  // namespace
