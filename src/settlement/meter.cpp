// Owns nothing global: each StreamMeter owns its own fields and lock.
#include "settlement/meter.hpp"

#include "encode.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace cvn::settlement {

namespace {

using events::ProviderEvent;

// Tests for a UTF-8 continuation byte, 10xxxxxx: the mask keeps the top two bits, so 0xA9 gives
// 0x80 and matches, while the lead byte 0xC3 gives 0xC0 and does not.
bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// Folds aliases onto three tier names by exact, case-sensitive match. The result views a string
// literal, never `value`, so it stays valid after the input is gone.
std::optional<std::string_view> tier_of(std::string_view value) noexcept {
    if (value == "default" || value == "standard") return std::string_view("default");
    if (value == "priority" || value == "fast") return std::string_view("priority");
    if (value == "flex") return std::string_view("flex");
    return std::nullopt;
}

// A start that is not yet in the past gives zero, so callers never see a negative duration.
std::chrono::nanoseconds elapsed_since(MonotonicTime start) {
    const auto now = std::chrono::steady_clock::now();
    return now > start ? std::chrono::nanoseconds(now - start) : std::chrono::nanoseconds::zero();
}

}  // namespace

std::string_view tier_resolution_name(TierResolution resolution) noexcept {
    switch (resolution) {
        case TierResolution::missing: return "missing";
        case TierResolution::confirmed: return "confirmed";
        case TierResolution::unknown: return "unknown";
        case TierResolution::conflicting: return "conflicting";
    }
    return "missing";
}

// Folds one reported tier into the running result. An absent or null value changes nothing, and
// unknown and conflicting are both final. For example, "standard" confirms "default", a following
// "fast" maps to "priority" and turns the result conflicting with `served` empty, and a later
// "default" no longer matters.
void observe_service_tier(ServiceTierResolution& resolution, const json::Value* value) {
    if (value == nullptr || value->is_null()) return;
    const std::string* text = value->if_string();
    const auto tier = text ? tier_of(*text) : std::nullopt;
    if (!tier) {
        // A conflict already found is kept rather than turned into unknown.
        if (resolution.resolution == TierResolution::missing || resolution.resolution == TierResolution::confirmed) {
            resolution.resolution = TierResolution::unknown;
            resolution.served.reset();
        }
        return;
    }
    if (resolution.resolution == TierResolution::unknown || resolution.resolution == TierResolution::conflicting)
        return;
    // Both sides are folded names here, so "standard" followed by "default" agrees.
    if (resolution.served && *resolution.served != *tier) {
        resolution.resolution = TierResolution::conflicting;
        resolution.served.reset();
        return;
    }
    resolution.resolution = TierResolution::confirmed;
    resolution.served = std::string(*tier);
}

// Counts the bytes that start a character, so a two-byte "é" counts once. The input is not
// validated: stray continuation bytes add nothing.
std::uint64_t count_utf8_chars(std::string_view text) noexcept {
    std::uint64_t n = 0;
    for (const char c : text) n += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
    return n;
}

constexpr std::size_t kFirstCopyBlock = 256;

// Appends what fits under `kStreamCopyCap` bytes, adds the rest to `overflow` and returns what
// this call dropped. The cap is in bytes, but the overflow is in characters.
std::uint64_t append_capped_text(std::string& buffer, std::uint64_t& overflow, std::string_view text) {
    // The size test comes first because the unsigned subtraction would wrap for a buffer above the
    // cap.
    const std::size_t room = buffer.size() >= kStreamCopyCap ? 0 : kStreamCopyCap - buffer.size();
    if (text.size() <= room) {
        // One step to a first block instead of doubling through the first few deltas.
        if (buffer.size() + text.size() > buffer.capacity() && buffer.capacity() < kFirstCopyBlock) {
            buffer.reserve(std::min(std::max(kFirstCopyBlock, buffer.size() + text.size()), kStreamCopyCap));
        }
        buffer.append(text);
        return 0;
    }
    // `text` is longer than `room` here, so `text[cut]` is in bounds. Stepping back keeps a
    // character whole: with room 4 and the five bytes of "abcé", byte 4 is a continuation, so the
    // cut moves to 3, "abc" is kept and one character is dropped.
    std::size_t cut = room;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
    buffer.append(text.substr(0, cut));
    const std::uint64_t dropped = count_utf8_chars(text.substr(cut));
    overflow += dropped;
    return dropped;
}

StreamMeter::StreamMeter(MonotonicTime started_at, WallTime started_wall) {
    state_.started_at = started_at;
    state_.started_wall = started_wall;
}

// Clears everything gathered but keeps both start times. Saving, resetting and restoring happen
// under one lock, so no snapshot can show a meter without its start.
void StreamMeter::restart() {
    std::lock_guard lock(mutex_);
    const MonotonicTime started_at = state_.started_at;
    const WallTime started_wall = state_.started_wall;
    state_ = StreamMeterSnapshot{};
    state_.started_at = started_at;
    state_.started_wall = started_wall;
}

// The caller must hold `mutex_`. It overwrites whatever terminal is there, so keeping the first
// one is up to the caller. The elapsed time comes from the steady clock, which wall-clock
// adjustments cannot skew.
void StreamMeter::record_terminal_locked(const ProviderEvent& event) {
    state_.terminal_at = std::chrono::system_clock::now();
    state_.terminal_elapsed = elapsed_since(state_.started_at);
    state_.terminal = event;
}

// The caller must hold `mutex_`. `meter_event` handles usage reports and terminal events itself,
// so neither reaches this point from there.
void StreamMeter::apply_content_locked(const ProviderEvent& event) {
    encode::accumulate_settlement_event(event, state_.usage, state_.tool_names);
    StreamedOutput& out = state_.output;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            // Text, refusals and tool arguments share one buffer in arrival order, and so share
            // one cap and one overflow count.
            if constexpr (std::is_same_v<T, events::TextDelta> || std::is_same_v<T, events::RefusalDelta> ||
                          std::is_same_v<T, events::ProviderTextDelta> ||
                          std::is_same_v<T, events::ProviderRefusalDelta> ||
                          std::is_same_v<T, events::ToolArgumentsDelta> ||
                          std::is_same_v<T, events::ServerToolArgumentsDelta>) {
                append_capped_text(out.text, out.text_overflow_chars, e.text);
            } else if constexpr (std::is_same_v<T, events::ReasoningSummaryDelta> ||
                                 std::is_same_v<T, events::ThinkingDelta> ||
                                 std::is_same_v<T, events::ReasoningTextDelta> ||
                                 std::is_same_v<T, events::ReasoningContentDelta>) {
                append_capped_text(out.reasoning, out.reasoning_overflow_chars, e.text);
            } else if constexpr (std::is_same_v<T, events::GeminiThoughtPart>) {
                // The returns in this branch leave only the visitor; the accumulation before it
                // has already happened.
                if (!e.part) return;
                const json::Object* part = e.part->if_object();
                if (part == nullptr) return;
                const json::Value* thought = part->find("thought");
                if (thought != nullptr && thought->is_bool() && thought->as_bool()) return;
                const json::Value* text = part->find("text");
                if (text != nullptr && text->is_string()) {
                    append_capped_text(out.reasoning, out.reasoning_overflow_chars, text->as_string());
                }
            } else if constexpr (std::is_same_v<T, events::Image>) {
                ++out.images;
            }
        },
        event.data);
}

// Routes an event under a single lock: usage is merged, a terminal is recorded, and the rest goes
// to the content step. Once a terminal is recorded, later usage reports and terminals are ignored,
// so the first terminal and its timing stand.
void StreamMeter::meter_event(const ProviderEvent& event) {
    std::lock_guard lock(mutex_);
    const bool ended = state_.terminal.has_value();
    if (const auto* u = event.get_if<events::Usage>()) {
        // A report with neither input nor output tokens must not create `usage`, which would make
        // the stream look as if it had reported some.
        if (ended || (!u->usage.input_tokens && !u->usage.output_tokens)) return;
        if (state_.usage) {
            events::merge_usage_max(*state_.usage, u->usage);
        } else {
            state_.usage = u->usage;
        }
        return;
    }
    if (event.is_terminal()) {
        if (!ended) record_terminal_locked(event);
        return;
    }
    apply_content_locked(event);
}

// Unlike `meter_event`, this replaces a terminal already recorded, along with its times.
// Non-terminal events are ignored.
void StreamMeter::record_terminal(const ProviderEvent& event) {
    if (!event.is_terminal()) return;
    std::lock_guard lock(mutex_);
    record_terminal_locked(event);
}

// Returns a full copy taken under the lock, so its fields agree with each other and later events
// do not alter it. The copy includes the buffered texts.
StreamMeterSnapshot StreamMeter::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// The first call wins until `restart` clears the value.
void StreamMeter::set_first_output_at(WallTime at) {
    std::lock_guard lock(mutex_);
    if (!state_.first_output_at) state_.first_output_at = at;
}

// Replaces the stored result outright; any folding through `observe_service_tier` has to be done
// on the caller's own value beforehand.
void StreamMeter::set_service_tier(const ServiceTierResolution& resolution) {
    std::lock_guard lock(mutex_);
    state_.service_tier = resolution;
}

// Locked because `restart` rewrites the whole state, start times included.
MonotonicTime StreamMeter::started_at() const {
    std::lock_guard lock(mutex_);
    return state_.started_at;
}

WallTime StreamMeter::started_wall() const {
    std::lock_guard lock(mutex_);
    return state_.started_wall;
}

std::shared_ptr<StreamMeter> create_stream_meter() {
    return std::make_shared<StreamMeter>(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
}

// Takes the start from the caller, so elapsed times can count from a moment before the meter
// existed. Both arguments should describe the same instant, one per clock.
std::shared_ptr<StreamMeter> create_stream_meter(MonotonicTime started_at, WallTime started_wall) {
    return std::make_shared<StreamMeter>(started_at, started_wall);
}

}  // namespace cvn::settlement
