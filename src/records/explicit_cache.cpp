// Owns the field tables and tag readers of the explicit-cache replies.
#include "records/explicit_cache.hpp"

namespace cvn::records {

namespace {

// Reads a completion reply and a renewal grant from JSON through field tables. For a completion,
// the engine first resolves the state tag and keeps the remaining members, and the ready table is
// then applied to what was kept. The two state readers share one lookup that works directly on a
// TextReader, and next_buffered_u64 walks a kept array. Progress is held in the caller's reader or
// index, not here.
constexpr auto kRenewGrant =
    record<RenewGrant>("struct RenewGrant", field<&RenewGrant::operation_id>("operation_id"),
                       field<&RenewGrant::expires_at>("expires_at"), field<&RenewGrant::expire_time>("expire_time"));

constexpr auto kCompletionReady =
    record<CompletionReady>("struct variant Completion::Ready", field<&CompletionReady::payload>("payload"),
                            field<&CompletionReady::expires_at>("expires_at"));

// The engine reports the index of the matched name, which read_completion casts to
// CompletionState, so the names must keep the enum's order.
constexpr TaggedDesc kCompletionTag{"internally tagged enum Completion", "state", kCompletionStateNames};

template <class Names>
Result<std::size_t> read_state_index(json::TextReader& r, const Names& names) {
    const int c = r.peek_ws();
    if (c < 0) return std::unexpected(r.peek_error(json::Syntax::eof_while_parsing_value));
    // Only a string is accepted here; the one-member object form {name: null} is refused.
    if (c != '"') return std::unexpected(r.invalid_type_here("variant identifier"));
    // The quote was only peeked at so far and has to be consumed before the string's content is
    // parsed.
    r.eat();
    auto name = r.parse_string();
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *name) return i;
    return std::unexpected(r.fixed(json::unknown_variant(*name, names)));
}

}  // namespace

Result<CompletionState> read_completion_state(json::TextReader& reader) {
    auto i = read_state_index(reader, kCompletionStateNames);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<CompletionState>(*i);
}

Result<PreparationState> read_preparation_state(json::TextReader& reader) {
    auto i = read_state_index(reader, kPreparationStateNames);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<PreparationState>(*i);
}

Result<std::optional<std::uint64_t>> next_buffered_u64(const json::ContentArray& elements, std::size_t& next) {
    // Running out of elements is not an error: with 6 elements and next at 6 the result is none
    // and next stays 6.
    if (next >= elements.size()) return std::optional<std::uint64_t>();
    auto v = read_u64(Input::buffered(elements[next]));
    if (!v) return std::unexpected(std::move(v.error()));
    // Advanced only after a good read, so on failure next still points at the offending element.
    ++next;
    return std::optional<std::uint64_t>(*v);
}

Result<RenewGrant> read_buffered_renew_grant(Input in) { return read_record(in, kRenewGrant); }

Result<Completion> read_completion(std::string_view text) {
    return read_text(text, [](Input in) -> Result<Completion> {
        json::TextReader& reader = *in.text_reader();
        auto tagged = read_tagged(in, kCompletionTag);
        if (!tagged) return std::unexpected(std::move(tagged.error()));
        // ["unavailable"] is accepted, ["unavailable", 1] fails with length 1, and {"state":
        // "unavailable", "x": 1} is accepted.
        if (static_cast<CompletionState>(tagged->variant) == CompletionState::unavailable) {
            // A state without fields takes no further array elements; kept members are ignored.
            if (const auto* rest = tagged->kept.if_array(); rest && !rest->empty())
                return std::unexpected(reader.fixed(json::invalid_length(rest->size(), "0 elements in sequence")));
            return CompletionUnavailable{};
        }
        auto ready = read_record(tagged->input(), kCompletionReady);
        // The record is read from kept content rather than from the text, so its error is passed
        // through the reader to become a text error.
        if (!ready) return std::unexpected(reader.fixed(std::move(ready.error())));
        return std::move(*ready);
    });
}

}  // namespace cvn::records
