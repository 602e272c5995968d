// The stream meter of one attempt and the service-tier verdict it carries. The relay feeds the
// meter every event it yields; the request guard owns the meter of the current attempt and the
// settlement reads it through a snapshot.
//
// Owns: per meter, its fields behind one mutex (the relay and the route task may touch the
// meter from different runtime threads; no lock is held across an await).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boxed.hpp"
#include "events.hpp"
#include "json/value.hpp"

namespace cvn::settlement {

using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Bytes kept of the streamed text and of the streamed reasoning; the rest is only counted.
inline constexpr std::size_t kStreamCopyCap = 1'048'576;

enum class TierResolution : std::uint8_t { missing, confirmed, unknown, conflicting };

// "missing", "confirmed", "unknown", "conflicting".
[[nodiscard]] std::string_view tier_resolution_name(TierResolution resolution) noexcept;

struct ServiceTierResolution {
    std::optional<std::string> served;  // "default", "priority" or "flex"; only when confirmed
    TierResolution resolution = TierResolution::missing;
    friend bool operator==(const ServiceTierResolution&, const ServiceTierResolution&) = default;
};

// Folds one reported service_tier value into the verdict; `value` null means not reported.
void observe_service_tier(ServiceTierResolution& resolution, const json::Value* value);

// Appends `text` to `buffer` up to kStreamCopyCap bytes, never splitting a UTF-8 character;
// the characters left out are added to `overflow` and returned.
std::uint64_t append_capped_text(std::string& buffer, std::uint64_t& overflow, std::string_view text);

// Characters of UTF-8 text: bytes that are not continuation bytes.
[[nodiscard]] std::uint64_t count_utf8_chars(std::string_view text) noexcept;

// What the meter has seen of the streamed output.
struct StreamedOutput {
    std::string text;
    std::string reasoning;
    std::uint64_t text_overflow_chars = 0;
    std::uint64_t reasoning_overflow_chars = 0;
    std::uint64_t images = 0;
};

// Every field of a meter, by value.
struct StreamMeterSnapshot {
    std::optional<events::TokenUsage> usage;
    std::vector<std::string> tool_names;
    StreamedOutput output;
    MonotonicTime started_at{};
    WallTime started_wall{};
    Boxed<events::ProviderEvent> terminal;
    std::optional<std::chrono::nanoseconds> terminal_elapsed;
    std::optional<WallTime> terminal_at;
    std::optional<WallTime> first_output_at;
    ServiceTierResolution service_tier;
};

class StreamMeter {
public:
    StreamMeter(MonotonicTime started_at, WallTime started_wall);

    // Usage until a terminal event, the first terminal event, and the content of every event.
    void meter_event(const events::ProviderEvent& event);
    // Replaces the terminal with `event` when it is terminal (the last one wins).
    void record_terminal(const events::ProviderEvent& event);
    [[nodiscard]] StreamMeterSnapshot snapshot() const;

    // The relay's two writes: the first output time (kept once set) and its current tier verdict.
    void set_first_output_at(WallTime at);
    void set_service_tier(const ServiceTierResolution& resolution);

    // The creation times, for a meter that replaces this one within the same attempt.
    [[nodiscard]] MonotonicTime started_at() const;
    [[nodiscard]] WallTime started_wall() const;
    // Back to a fresh meter with the same creation times, for the next send of an attempt when
    // nothing else holds this one.
    void restart();

private:
    void record_terminal_locked(const events::ProviderEvent& event);
    void apply_content_locked(const events::ProviderEvent& event);

    mutable std::mutex mutex_;
    StreamMeterSnapshot state_;
};

// A fresh meter whose times start now.
[[nodiscard]] std::shared_ptr<StreamMeter> create_stream_meter();
// A fresh meter that keeps the given creation times (the attempt's meter replaced at dispatch).
[[nodiscard]] std::shared_ptr<StreamMeter> create_stream_meter(MonotonicTime started_at, WallTime started_wall);

inline void meter_stream_event(StreamMeter& meter, const events::ProviderEvent& event) { meter.meter_event(event); }
inline void record_stream_terminal(StreamMeter& meter, const events::ProviderEvent& event) {
    meter.record_terminal(event);
}
[[nodiscard]] inline StreamMeterSnapshot snapshot_stream_meter(const StreamMeter& meter) { return meter.snapshot(); }

}  // namespace cvn::settlement
