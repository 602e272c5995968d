// Owns the growth rule of the capture record buffer and the text form of its member writers.
#include "capture/record_buffer.hpp"

#include <algorithm>
#include <charconv>

#include "json/writer.hpp"

namespace cvn::capture {

// Appends JSON fragments to a string that grows by doubling but is never asked to reserve more
// than limit_. The basic writers work out a fragment's size first and pass it to append_exact with
// a callback that appends the bytes; the key and field writers chain these and return the first
// failure. A field takes several separate appends, so a failure partway can leave a key without
// its value. No writer tracks its place in an object: the caller says through first whether a
// comma is due.
void RecordBuffer::reserve_for(std::size_t n) {
    // The total must already lie within limit_, because the target below is clipped to it and
    // would otherwise be too small for n more bytes.
    const std::size_t needed = bytes_.size() + n;
    const std::size_t cap = bytes_.capacity();
    if (needed <= cap) return;
    // Comparing with half the limit keeps the doubled size from passing it. With a limit of 1000,
    // a capacity of 300 gives 600 and a capacity of 600 gives 1000.
    const std::size_t doubled = cap > limit_ / 2 ? limit_ : cap * 2;
    // A large append can need more than the double: capacity 100, needed 350 and limit 1000 give a
    // target of 350.
    const std::size_t target = std::min(limit_, std::max(doubled, needed));
    // True only when the limit cut the doubling short. Capacity 600 under a limit of 1000 has
    // target 1000, below 1200, and takes this path.
    if (target < cap * 2) {
        // std::string rounds a reservation below twice the old capacity up to the double, which
        // would pass the limit; a fresh string takes the exact size.
        std::string grown;
        // Reserving before the append means the old bytes are copied once, straight into storage
        // of the final size. Old and new storage exist together until the function returns.
        grown.reserve(target);
        grown.append(bytes_);
        bytes_.swap(grown);
        return;
    }
    bytes_.reserve(target);
}

// Copies the bytes as they are, without escaping, so it suits punctuation and ready-made literals;
// other text belongs in write_capture_json_string.
WriteResult write_capture_bytes(RecordBuffer& out, std::string_view bytes) {
    return out.append_exact(bytes.size(), [&](std::string& s) { s.append(bytes); });
}

WriteResult write_capture_json_string(RecordBuffer& out, std::string_view text) {
    // The size is computed from the same text the callback writes, and the two must agree to the
    // byte.
    return out.append_exact(json::json_string_size(text), [&](std::string& s) { json::write_json_string(text, s); });
}

WriteResult write_capture_u64(RecordBuffer& out, std::uint64_t n) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion always fits
    // and its error code needs no check. to_chars adds no terminator, hence the length taken from
    // the end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return write_capture_bytes(out, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

WriteResult write_capture_f64(RecordBuffer& out, double d) {
    return out.append_exact(json::json_f64_size(d), [&](std::string& s) { json::write_json_f64(d, s); });
}

WriteResult write_capture_bool(RecordBuffer& out, bool b) {
    return write_capture_bytes(out, b ? std::string_view("true") : std::string_view("false"));
}

WriteResult write_capture_json_value(RecordBuffer& out, const json::Value& value) {
    // The capped size stops counting past the budget, so a huge value costs no more than the room.
    const std::size_t n = json::serialized_size_capped(value, out.remaining());
    return out.append_exact(n, [&](std::string& s) { json::serialize_json_value(value, s); });
}

// With first false, the key scope is written as a comma, the quoted key and a colon. Those are up
// to three appends, and the value is left to the caller.
WriteResult write_capture_key(RecordBuffer& out, bool first, std::string_view key) {
    if (!first) {
        if (auto r = write_capture_bytes(out, ","); !r) return r;
    }
    if (auto r = write_capture_json_string(out, key); !r) return r;
    return write_capture_bytes(out, ":");
}

WriteResult write_capture_status_field(RecordBuffer& out, bool first, std::uint16_t status) {
    if (auto r = write_capture_key(out, first, "status"); !r) return r;
    return write_capture_u64(out, status);
}

WriteResult write_capture_bool_field(RecordBuffer& out, bool first, std::string_view key, bool value) {
    if (auto r = write_capture_key(out, first, key); !r) return r;
    return write_capture_bool(out, value);
}

// An absent value and an empty one stay distinct: the first is written as null, the second as an
// empty pair of quotes.
WriteResult write_capture_opt_string_field(RecordBuffer& out, bool first, std::string_view key,
                                           const std::optional<std::string>& value) {
    if (auto r = write_capture_key(out, first, key); !r) return r;
    if (!value) return write_capture_bytes(out, "null");
    return write_capture_json_string(out, *value);
}

WriteResult write_capture_opt_f64_field(RecordBuffer& out, bool first, std::string_view key,
                                        std::optional<double> value) {
    if (auto r = write_capture_key(out, first, key); !r) return r;
    if (!value) return write_capture_bytes(out, "null");
    return write_capture_f64(out, *value);
}

WriteResult write_capture_f64_field(RecordBuffer& out, bool first, std::string_view key, double value) {
    if (auto r = write_capture_key(out, first, key); !r) return r;
    return write_capture_f64(out, value);
}

namespace {

// Zero and unknown differ here as well: a count of 0 is written as 0, an absent one as null.
WriteResult write_opt_u64_member(RecordBuffer& out, bool first, std::string_view key,
                                 const std::optional<std::uint64_t>& value) {
    if (auto r = write_capture_key(out, first, key); !r) return r;
    if (!value) return write_capture_bytes(out, "null");
    return write_capture_u64(out, *value);
}

WriteResult write_billed_unit_object(RecordBuffer& out, const records::BilledUnit& unit) {
    if (auto r = write_capture_bytes(out, "{"); !r) return r;
    if (auto r = write_capture_key(out, true, "kind"); !r) return r;
    if (auto r = write_capture_json_string(out, unit.kind); !r) return r;
    if (auto r = write_capture_key(out, false, "variant"); !r) return r;
    if (auto r = write_capture_json_string(out, unit.variant); !r) return r;
    if (auto r = write_capture_key(out, false, "quantity_milli"); !r) return r;
    if (auto r = write_capture_u64(out, unit.quantity_milli); !r) return r;
    return write_capture_bytes(out, "}");
}

}  // namespace

// Keep the members and their order in step with usage_value in record.cpp, which builds the same
// object as a value.
WriteResult write_capture_usage_field(RecordBuffer& out, bool first, const std::optional<TokenUsage>& usage) {
    if (auto r = write_capture_key(out, first, "usage"); !r) return r;
    if (!usage) return write_capture_bytes(out, "null");
    const TokenUsage& u = *usage;
    if (auto r = write_capture_bytes(out, "{"); !r) return r;
    // Passes true whatever first was, since the brace just written starts a new object with its
    // own comma count.
    if (auto r = write_opt_u64_member(out, true, "input_tokens", u.input_tokens); !r) return r;
    if (auto r = write_opt_u64_member(out, false, "output_tokens", u.output_tokens); !r) return r;
    if (auto r = write_opt_u64_member(out, false, "cached_input_tokens", u.cached_input_tokens); !r) return r;
    // Left out when absent instead of written as null, as are the one-hour count and billed_units
    // below.
    if (u.cache_creation_input_tokens) {
        if (auto r = write_opt_u64_member(out, false, "cache_creation_input_tokens", u.cache_creation_input_tokens); !r)
            return r;
    }
    if (u.cache_creation_1h_input_tokens) {
        if (auto r =
                write_opt_u64_member(out, false, "cache_creation_1h_input_tokens", u.cache_creation_1h_input_tokens);
            !r)
            return r;
    }
    if (auto r = write_opt_u64_member(out, false, "reasoning_tokens", u.reasoning_tokens); !r) return r;
    if (u.billed_units) {
        if (auto r = write_capture_key(out, false, "billed_units"); !r) return r;
        if (auto r = write_billed_unit_object(out, *u.billed_units); !r) return r;
    }
    return write_capture_bytes(out, "}");
}

}  // namespace cvn::capture
