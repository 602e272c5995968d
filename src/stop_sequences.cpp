// Stop-sequence matching on UTF-8 bytes; every cut falls on a character boundary because a
// sequence starts on one and held ends are only kept at a sequence's character boundaries.
#include "stop_sequences.hpp"

#include <algorithm>
#include <utility>

namespace cvn::relay {
namespace {

// True for UTF-8 bytes of the form 10xxxxxx, which sit inside a character. The cast keeps the mask
// independent of whether char is signed.
bool is_continuation_byte(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The owner decides the event's shape, so text held for an output item goes out under that item's
// index and id; any other kind becomes a plain delta.
void release(const StopTextOwner& owner, std::string text, std::vector<events::ProviderEvent>& out) {
    if (text.empty()) return;
    if (owner.kind == StopTextOwner::Kind::item) {
        out.emplace_back(events::ProviderTextDelta{owner.output_index, owner.item_id, std::move(text)});
    } else {
        out.emplace_back(events::TextDelta{std::move(text)});
    }
}

// Releases the held text up to `keep_from` and keeps the rest held.
void release_prefix(StopSequenceMatcher& matcher, std::size_t keep_from, std::vector<events::ProviderEvent>& out) {
    if (keep_from == 0) return;
    std::string released = matcher.held.substr(0, keep_from);
    matcher.held.erase(0, keep_from);
    release(matcher.owner, std::move(released), out);
}

// Length of the longest end of `held` that is a proper beginning of some sequence ending on
// one of that sequence's character boundaries.
std::size_t held_prefix_length(const StopSequenceMatcher& matcher) {
    // Suppose "abST" is held and the sequence is "STOP". Length 3 compares "bST" with "STO" and
    // fails, length 2 finds "ST", so 2 bytes stay held and "ab" can go.
    const std::string_view held = matcher.held;
    std::size_t best = 0;
    for (const std::string& sequence : matcher.sequences) {
        // One byte short of the whole sequence, so sequence[length] below is always in range. The
        // subtraction relies on build_stop_matcher having dropped empty sequences.
        const std::size_t longest = std::min(held.size(), sequence.size() - 1);
        // Counting down makes the first hit this sequence's longest, and stopping at best skips
        // lengths that cannot improve the result.
        for (std::size_t length = longest; length > best; --length) {
            if (is_continuation_byte(sequence[length])) continue;
            if (held.substr(held.size() - length) == std::string_view(sequence).substr(0, length)) {
                best = length;
                break;
            }
        }
    }
    return best;
}

// Tells whether a longer sequence could still complete at the match. With "ab" and "abcd"
// configured and "xab" held, the tail "ab" also begins "abcd", so the decision waits for more
// text.
bool may_grow(const StopSequenceMatcher& matcher, std::size_t position) {
    const std::string_view tail = std::string_view(matcher.held).substr(position);
    return std::ranges::any_of(matcher.sequences, [&](const std::string& sequence) {
        return sequence.size() > tail.size() && std::string_view(sequence).starts_with(tail);
    });
}

// No more text can arrive, so a match that was waiting for a longer sequence is now taken as it
// stands, and a mere beginning is ordinary text.
void release_for_terminal(StopSequenceMatcher& matcher, std::vector<events::ProviderEvent>& out) {
    if (auto match = find_stop_match(matcher)) {
        cut_held_text(matcher, match->position, std::move(match->sequence), out);
    } else {
        flush_held_text(matcher, out);
    }
}

// A failure is left out because it must reach the client as a failure even after a stop sequence
// matched.
bool ends_for_text(events::EventKind kind) noexcept {
    using K = events::EventKind;
    return kind == K::completed || kind == K::incomplete || kind == K::paused_turn;
}

}  // namespace

std::optional<StopSequenceMatcher> build_stop_matcher(std::span<const std::string> sequences) {
    StopSequenceMatcher matcher;
    for (const std::string& sequence : sequences) {
        // An empty sequence would be found at position 0 of any text and would make the size minus
        // one in held_prefix_length wrap around.
        if (!sequence.empty()) matcher.sequences.push_back(sequence);
    }
    if (matcher.sequences.empty()) return std::nullopt;
    return matcher;
}

std::optional<StopMatch> find_stop_match(const StopSequenceMatcher& matcher) {
    std::optional<StopMatch> best;
    std::size_t best_length = 0;
    for (const std::string& sequence : matcher.sequences) {
        const std::size_t position = matcher.held.find(sequence);
        if (position == std::string::npos) continue;
        // With "bc", "ab" and "abc" configured and "xabc" held, the best match moves from "bc" at
        // 2 to "ab" at 1, then to the longer "abc" at 1.
        if (!best || position < best->position || (position == best->position && sequence.size() > best_length)) {
            best = StopMatch{position, sequence};
            best_length = sequence.size();
        }
    }
    return best;
}

void flush_held_text(StopSequenceMatcher& matcher, std::vector<events::ProviderEvent>& out) {
    release(matcher.owner, std::exchange(matcher.held, std::string()), out);
}

// Drops the sequence and everything after it. Setting matched is what makes
// run_stop_sequence_stage discard later text.
void cut_held_text(StopSequenceMatcher& matcher, std::size_t position, std::string sequence,
                   std::vector<events::ProviderEvent>& out) {
    std::string released = matcher.held.substr(0, position);
    matcher.held.clear();
    matcher.matched = std::move(sequence);
    release(matcher.owner, std::move(released), out);
}

void feed_stop_matcher(StopSequenceMatcher& matcher, const StopTextOwner& owner, std::string_view text,
                       std::vector<events::ProviderEvent>& out) {
    if (matcher.owner.kind != StopTextOwner::Kind::none && !(matcher.owner == owner)) {
        // Another source's text cannot continue this one's possible beginning.
        flush_held_text(matcher, out);
    }
    // Assigned only after the flush, since release labels text with the matcher's current owner.
    matcher.owner = owner;
    matcher.held.append(text);
    auto match = find_stop_match(matcher);
    if (!match) {
        release_prefix(matcher, matcher.held.size() - held_prefix_length(matcher), out);
        return;
    }
    if (may_grow(matcher, match->position)) {
        // Text before the match is settled either way; afterwards the match starts at position 0
        // of the held text.
        release_prefix(matcher, match->position, out);
        return;
    }
    cut_held_text(matcher, match->position, std::move(match->sequence), out);
}

void run_stop_sequence_stage(std::optional<StopSequenceMatcher>& matcher, events::ProviderEvent event,
                             events::EventQueue& ready) {
    if (!matcher) {
        ready.push_back(std::move(event));
        return;
    }
    using K = events::EventKind;
    // Read before the event is moved from, as later branches still need it.
    const K kind = event.kind();
    std::vector<events::ProviderEvent> released;
    if (matcher->matched) {
        if (kind == K::text_delta || kind == K::provider_text_delta) return;
        if (ends_for_text(kind)) {
            ready.emplace_back(events::CompletedAtStopSequence{*matcher->matched});
        } else {
            ready.push_back(std::move(event));
        }
        return;
    }
    if (auto* delta = event.get_if<events::TextDelta>()) {
        feed_stop_matcher(*matcher, StopTextOwner{StopTextOwner::Kind::plain, 0, {}}, delta->text, released);
    } else if (auto* item_delta = event.get_if<events::ProviderTextDelta>()) {
        feed_stop_matcher(*matcher,
                          StopTextOwner{StopTextOwner::Kind::item, item_delta->output_index, item_delta->item_id},
                          item_delta->text, released);
    } else if (ends_for_text(kind) || kind == K::failed) {
        // Failures release held text too, so the client gets it ahead of the failure.
        release_for_terminal(*matcher, released);
        for (auto& e : released) ready.push_back(std::move(e));
        // The match may have been set just above by release_for_terminal, so an ending can itself
        // turn into a stop-sequence completion.
        if (matcher->matched && ends_for_text(kind)) {
            ready.emplace_back(events::CompletedAtStopSequence{*matcher->matched});
        } else {
            ready.push_back(std::move(event));
        }
        return;
    } else {
        // Held text stays held, so such events can overtake it.
        ready.push_back(std::move(event));
        return;
    }
    for (auto& e : released) ready.push_back(std::move(e));
}

}  // namespace cvn::relay
