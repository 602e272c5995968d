// Owns the written forms of the shared small records (value trees and capture text).
#include "records/shared_fields.hpp"

#include "capture/record_buffer.hpp"

namespace cvn::records {

// Returns the position in kExponentialBackoffFields, so "multiplier" gives 2. The key list in the
// message is spelled out by hand, so a change to the table must be repeated here. The unknown key
// goes into the message as given, without escaping.
std::expected<std::size_t, std::string> identify_exponential_backoff_field(std::string_view key) {
    if (auto index = find_field_key(kExponentialBackoffFields, key)) return *index;
    std::string message = "unknown field `";
    message.append(key);
    message.append("`, expected one of `base_delay_ms`, `max_delay_ms`, `multiplier`");
    return std::unexpected(std::move(message));
}

namespace {

// Absent and empty stay distinct: no bytes gives null, an empty vector gives [], and the bytes
// 0xE2 0x82 give [226, 130].
json::Value bytes_value(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return nullptr;
    json::Array array;
    array.reserve(bytes->size());
    // The cast fixes the number type explicitly instead of leaving an 8-bit integer to overload
    // resolution among the value constructors.
    for (std::uint8_t b : *bytes) array.emplace_back(static_cast<std::uint64_t>(b));
    return array;
}

// Builds one token with its alternatives, which carry the same first three members but no nested
// list of their own. "top_logprobs" is always present and is [] when there are no alternatives.
// write_token_entry produces the same members in the same order as text, so change the two
// together.
json::Value token_entry_value(const TokenLogprob& token) {
    json::Array top;
    top.reserve(token.top_logprobs.size());
    for (const TopLogprob& alt : token.top_logprobs) {
        json::Object entry;
        entry.insert_new("token", alt.token);
        entry.insert_new("logprob", alt.logprob);
        entry.insert_new("bytes", bytes_value(alt.bytes));
        top.emplace_back(std::move(entry));
    }
    json::Object entry;
    entry.insert_new("token", token.token);
    entry.insert_new("logprob", token.logprob);
    entry.insert_new("bytes", bytes_value(token.bytes));
    entry.insert_new("top_logprobs", std::move(top));
    return entry;
}

// Keeps an absent list (null) apart from a present but empty one ([]).
json::Value optional_entries_value(const std::optional<std::vector<TokenLogprob>>& tokens) {
    if (!tokens) return nullptr;
    return make_token_logprobs_value(*tokens);
}

}  // namespace

// The quantity is passed on in thousandths without division: 2500 stands for two and a half units.
json::Value make_billed_unit_value(const BilledUnit& unit) {
    json::Object object;
    object.insert_new("kind", unit.kind);
    object.insert_new("variant", unit.variant);
    object.insert_new("quantity_milli", unit.quantity_milli);
    return object;
}

json::Value make_token_logprobs_value(std::span<const TokenLogprob> tokens) {
    json::Array array;
    array.reserve(tokens.size());
    for (const TokenLogprob& token : tokens) array.push_back(token_entry_value(token));
    return array;
}

// Both keys are written even when their lists are absent, so default log probabilities give
// {"content": null, "refusal": null}.
json::Value make_chat_logprobs_value(const ChatLogprobs& logprobs) {
    json::Object object;
    object.insert_new("content", optional_entries_value(logprobs.content));
    object.insert_new("refusal", optional_entries_value(logprobs.refusal));
    return object;
}

json::Value make_protocol_value(Protocol protocol) { return json::Value(name_of(protocol)); }

// ---------------------------------------------------------------------------------------------
// Capture text.

namespace {

using capture::RecordBuffer;
using capture::WriteResult;

// Pass true for first only on the member that opens an object; later members pass false. If the
// key is refused, the value is not attempted.
WriteResult write_string_member(RecordBuffer& out, bool first, std::string_view key, std::string_view value) {
    if (auto r = capture::write_capture_key(out, first, key); !r) return r;
    return capture::write_capture_json_string(out, value);
}

// Passes false for first, so another member must already have been written in the same object.
// write_bytes_member relies on the same order.
WriteResult write_logprob_member(RecordBuffer& out, double logprob) {
    if (auto r = capture::write_capture_key(out, false, "logprob"); !r) return r;
    return capture::write_capture_f64(out, logprob);
}

// The text counterpart of bytes_value, with the same split between null and []. Numbers are
// written one at a time, so a refusal can leave an array that is not closed.
WriteResult write_bytes_member(RecordBuffer& out, const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (auto r = capture::write_capture_key(out, false, "bytes"); !r) return r;
    if (!bytes) return capture::write_capture_bytes(out, "null");
    if (auto r = capture::write_capture_bytes(out, "["); !r) return r;
    bool first = true;
    for (std::uint8_t b : *bytes) {
        if (!first) {
            if (auto r = capture::write_capture_bytes(out, ","); !r) return r;
        }
        first = false;
        if (auto r = capture::write_capture_u64(out, b); !r) return r;
    }
    return capture::write_capture_bytes(out, "]");
}

// Writes the object piece by piece and returns at the first refusal, with no rollback. After an
// error the buffer may end inside this entry, so the caller must not treat the text as complete
// JSON.
WriteResult write_token_entry(RecordBuffer& out, const TokenLogprob& token) {
    if (auto r = capture::write_capture_bytes(out, "{"); !r) return r;
    if (auto r = write_string_member(out, true, "token", token.token); !r) return r;
    if (auto r = write_logprob_member(out, token.logprob); !r) return r;
    if (auto r = write_bytes_member(out, token.bytes); !r) return r;
    if (auto r = capture::write_capture_key(out, false, "top_logprobs"); !r) return r;
    if (auto r = capture::write_capture_bytes(out, "["); !r) return r;
    bool first = true;
    for (const TopLogprob& alt : token.top_logprobs) {
        // The separating comma travels with the opening brace of each later alternative. This
        // first tracks the array position, while the true passed below marks the first member of
        // each new object.
        if (auto r = capture::write_capture_bytes(out, first ? "{" : ",{"); !r) return r;
        first = false;
        if (auto r = write_string_member(out, true, "token", alt.token); !r) return r;
        if (auto r = write_logprob_member(out, alt.logprob); !r) return r;
        if (auto r = write_bytes_member(out, alt.bytes); !r) return r;
        if (auto r = capture::write_capture_bytes(out, "}"); !r) return r;
    }
    // Closes the alternatives array and then the token object in one piece.
    return capture::write_capture_bytes(out, "]}");
}

}  // namespace

// Brings its own brackets, so a caller writes only the key before it. An empty span gives [].
WriteResult write_token_logprobs_array(std::span<const TokenLogprob> tokens, RecordBuffer& out) {
    if (auto r = capture::write_capture_bytes(out, "["); !r) return r;
    bool first = true;
    for (const TokenLogprob& token : tokens) {
        if (!first) {
            if (auto r = capture::write_capture_bytes(out, ","); !r) return r;
        }
        first = false;
        if (auto r = write_token_entry(out, token); !r) return r;
    }
    return capture::write_capture_bytes(out, "]");
}

// Only the opening member passes true for first. A member placed ahead of "organization_id" has to
// take over that flag.
WriteResult write_identity_scope_object(const IdentityScope& scope, RecordBuffer& out) {
    if (auto r = capture::write_capture_bytes(out, "{"); !r) return r;
    if (auto r = write_string_member(out, true, "organization_id", scope.organization_id); !r) return r;
    if (auto r = write_string_member(out, false, "identity_id", scope.identity_id); !r) return r;
    if (auto r = write_string_member(out, false, "application_id", scope.application_id); !r) return r;
    return capture::write_capture_bytes(out, "}");
}

// The lists here are plain vectors, so an empty one is written as [] and never as null, unlike in
// make_chat_logprobs_value. A default record gives both lists as [] and all three flags as false,
// with "nul_replaced" last, after the lists.
WriteResult write_provider_logprobs_object(const ProviderLogprobs& logprobs, RecordBuffer& out) {
    if (auto r = capture::write_capture_bytes(out, "{"); !r) return r;
    if (auto r = capture::write_capture_bool_field(out, true, "logprobs_injected", logprobs.logprobs_injected); !r)
        return r;
    if (auto r = capture::write_capture_bool_field(out, false, "truncated", logprobs.truncated); !r) return r;
    if (auto r = capture::write_capture_key(out, false, "content"); !r) return r;
    if (auto r = write_token_logprobs_array(logprobs.content, out); !r) return r;
    if (auto r = capture::write_capture_key(out, false, "refusal"); !r) return r;
    if (auto r = write_token_logprobs_array(logprobs.refusal, out); !r) return r;
    if (auto r = capture::write_capture_bool_field(out, false, "nul_replaced", logprobs.nul_replaced); !r) return r;
    return capture::write_capture_bytes(out, "}");
}

}  // namespace cvn::records
