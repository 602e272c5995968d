// Token log probabilities of Chat-style choices.
#include "dialects/logprobs.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "dialects/messages.hpp"

namespace cvn::dialects {

namespace {

using records::TokenLogprob;
using records::TopLogprob;

// Reads the token log probabilities of a choice from provider JSON into typed records and later
// joins the pieces of a stream. read_choice_logprobs takes a choice's member and reads its two
// channels, each a list of tokens with their alternatives. Any malformed part fails the whole read
// with a stream failure, and the first error is passed up unchanged. collect_choice_logprobs works
// on the resulting events and appends their channels in order. Absent, null and empty input are
// kept distinct where the records can express it.
std::unexpected<records::Failure> fail(const char* message) {
    return std::unexpected(build_malformed_stream_failure(message));
}

// An empty string is accepted; a missing member and null are not.
std::expected<std::string, records::Failure> read_token_text(const json::Object& object) {
    const json::Value* token = object.find("token");
    if (token == nullptr || !token->is_string()) return fail("logprob token must be text");
    return token->as_string();
}

std::expected<double, records::Failure> read_logprob_value(const json::Value* v) {
    if (v == nullptr || !v->is_number()) return fail("logprob must be a number");
    double d = 0;
    // The parser keeps numbers in one of three forms, so an integer such as 0 is accepted as well
    // as 0.0. The last branch relies on the is_number test above, since as_i64 is reached only
    // when the other two forms are ruled out.
    if (const double* f = v->if_f64()) {
        d = *f;
    } else if (const std::uint64_t* u = v->if_u64()) {
        d = static_cast<double>(*u);
    } else {
        d = static_cast<double>(v->as_i64());
    }
    if (!std::isfinite(d)) return fail("logprob must be finite");
    return d;
}

// Absent and null both give no value, while an empty array gives a present but empty list.
std::expected<std::optional<std::vector<std::uint8_t>>, records::Failure> read_logprob_bytes(const json::Value* v) {
    if (v == nullptr || v->is_null()) return std::nullopt;
    const json::Array* array = v->if_array();
    if (array == nullptr) return fail("logprob bytes must be an array");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(array->size());
    for (const json::Value& element : *array) {
        const std::uint64_t* n = element.if_u64();
        if (n == nullptr) return fail("logprob bytes must be integers");
        // Checked before the narrowing cast, which would otherwise turn 256 into 0.
        if (*n > 255) return fail("logprob bytes must be in range 0..255");
        bytes.push_back(static_cast<std::uint8_t>(*n));
    }
    return bytes;
}

// Reads the same three members as a token entry but looks for no nested alternatives, so the
// structure is one level deep.
std::expected<TopLogprob, records::Failure> read_top_logprob(const json::Value& v) {
    const json::Object* object = v.if_object();
    if (object == nullptr) return fail("logprob candidate must be an object");
    TopLogprob top;
    auto token = read_token_text(*object);
    if (!token) return std::unexpected(token.error());
    top.token = std::move(*token);
    auto logprob = read_logprob_value(object->find("logprob"));
    if (!logprob) return std::unexpected(logprob.error());
    top.logprob = *logprob;
    auto bytes = read_logprob_bytes(object->find("bytes"));
    if (!bytes) return std::unexpected(bytes.error());
    top.bytes = std::move(*bytes);
    return top;
}

std::expected<TokenLogprob, records::Failure> read_token_logprob(const json::Value& v) {
    const json::Object* object = v.if_object();
    if (object == nullptr) return fail("token logprob must be an object");
    const json::Value* tops = object->find("top_logprobs");
    // Unlike bytes, this member is required, and null is refused. An empty array is fine. The
    // count is tested before anything is reserved or parsed.
    if (tops == nullptr || !tops->is_array()) return fail("token logprob top_logprobs must be an array");
    if (tops->as_array().size() > kMaxTopLogprobs) return fail("top_logprobs is too large");
    TokenLogprob entry;
    auto token = read_token_text(*object);
    if (!token) return std::unexpected(token.error());
    entry.token = std::move(*token);
    auto logprob = read_logprob_value(object->find("logprob"));
    if (!logprob) return std::unexpected(logprob.error());
    entry.logprob = *logprob;
    auto bytes = read_logprob_bytes(object->find("bytes"));
    if (!bytes) return std::unexpected(bytes.error());
    entry.bytes = std::move(*bytes);
    entry.top_logprobs.reserve(tops->as_array().size());
    for (const json::Value& alt : tops->as_array()) {
        auto top = read_top_logprob(alt);
        if (!top) return std::unexpected(top.error());
        entry.top_logprobs.push_back(std::move(*top));
    }
    return entry;
}

// An absent source leaves the target as it is, so a channel that no delta carried stays absent. An
// empty source still makes the target present. Entries are copied because the events remain the
// caller's.
void append_channel(std::optional<std::vector<TokenLogprob>>& target,
                    const std::optional<std::vector<TokenLogprob>>& source) {
    if (!source) return;
    if (!target) target.emplace();
    target->insert(target->end(), source->begin(), source->end());
}

}  // namespace

// Absent or null gives no value, and an empty array gives an empty list. One bad entry refuses the
// channel; no partial list is returned.
std::expected<std::optional<std::vector<TokenLogprob>>, records::Failure> read_logprob_channel(
    const json::Value* channel) {
    if (channel == nullptr || channel->is_null()) return std::nullopt;
    const json::Array* array = channel->if_array();
    if (array == nullptr) return fail("logprob channel must be an array");
    if (array->size() > kMaxLogprobTokens) return fail("logprob channel is too large");
    std::vector<TokenLogprob> entries;
    entries.reserve(array->size());
    for (const json::Value& element : *array) {
        auto entry = read_token_logprob(element);
        if (!entry) return std::unexpected(entry.error());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::expected<std::optional<events::ChoiceLogprobsDelta>, records::Failure> read_choice_logprobs(
    const json::Value* member, std::uint32_t choice_index) {
    // Three outcomes need telling apart: no member gives no payload, null gives a payload without
    // logprobs, and an object gives a payload with both channels, either of which may be absent.
    if (member == nullptr) return std::nullopt;
    events::ChoiceLogprobsDelta payload{choice_index, std::nullopt};
    if (member->is_null()) return payload;
    const json::Object* object = member->if_object();
    if (object == nullptr) return fail("choice logprobs must be an object");
    auto content = read_logprob_channel(object->find("content"));
    if (!content) return std::unexpected(content.error());
    auto refusal = read_logprob_channel(object->find("refusal"));
    if (!refusal) return std::unexpected(refusal.error());
    // Each channel has passed the limit alone, but two full ones would hold twice as many, so the
    // sum is tested too. It has to be taken before the channels are moved out below.
    std::size_t total = (*content ? (*content)->size() : 0) + (*refusal ? (*refusal)->size() : 0);
    if (total > kMaxLogprobTokens) return fail("choice logprobs has too many token records");
    payload.logprobs = records::ChatLogprobs{std::move(*content), std::move(*refusal)};
    return payload;
}

// Returns no value unless at least one delta carried logprobs. choice_index is not looked at, so
// deltas of different choices in the span would be joined into one result.
std::optional<records::ChatLogprobs> collect_choice_logprobs(std::span<const events::ProviderEvent> events) {
    std::optional<records::ChatLogprobs> result;
    for (const events::ProviderEvent& event : events) {
        const auto* delta = event.get_if<events::ChoiceLogprobsDelta>();
        // Skips other kinds of event and also deltas whose logprobs were null, so a null neither
        // creates a result nor clears an earlier one.
        if (delta == nullptr || !delta->logprobs) continue;
        if (!result) result.emplace();
        append_channel(result->content, delta->logprobs->content);
        append_channel(result->refusal, delta->logprobs->refusal);
    }
    return result;
}

}  // namespace cvn::dialects
