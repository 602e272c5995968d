// Gateway-enforced stop sequences on a provider's output text: the matcher a relay keeps for
// one response, and the stage that holds back a possible beginning of a sequence, cuts the
// text where one begins and turns the response's ending into `completed_at_stop_sequence`.
// Owns the matcher's state; the relay owns the matcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include "events/event_queue.hpp"
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"

namespace cvn::relay {

// Whose text is held: nobody yet, plain text, or one provider output item.
struct StopTextOwner {
    enum class Kind : std::uint8_t { none, plain, item };
    Kind kind = Kind::none;
    std::uint32_t output_index = 0;
    std::string item_id;
    friend bool operator==(const StopTextOwner&, const StopTextOwner&) = default;
};

struct StopSequenceMatcher {
    std::vector<std::string> sequences;  // non-empty, in the deployment's order
    std::string held;                    // received, not yet released
    std::optional<std::string> matched;  // once set, the response is over for text
    StopTextOwner owner;
};

struct StopMatch {
    std::size_t position = 0;
    std::string sequence;
};

// A matcher for the deployment's sequences without the empty ones; none when none remain.
[[nodiscard]] std::optional<StopSequenceMatcher> build_stop_matcher(std::span<const std::string> sequences);

// Earliest occurrence in the held text; at one position the longer, then the earlier sequence.
[[nodiscard]] std::optional<StopMatch> find_stop_match(const StopSequenceMatcher& matcher);
// Each appends at most one event (an empty release makes none).
void flush_held_text(StopSequenceMatcher& matcher, std::vector<events::ProviderEvent>& out);
void cut_held_text(StopSequenceMatcher& matcher, std::size_t position, std::string sequence,
                   std::vector<events::ProviderEvent>& out);
void feed_stop_matcher(StopSequenceMatcher& matcher, const StopTextOwner& owner, std::string_view text,
                       std::vector<events::ProviderEvent>& out);

// Appends what `event` becomes (nothing, one or several events) to `ready`.
void run_stop_sequence_stage(std::optional<StopSequenceMatcher>& matcher, events::ProviderEvent event,
                             events::EventQueue& ready);

}  // namespace cvn::relay
