// Shared encoding functions, the reasoning seal tracker and the Chat usage objects. Owns no
// state: everything here is a pure function or works on state the caller hands in.
#include "encode.hpp"

// The SHA256_* calls are deprecated in OpenSSL 3 but stay: without an EVP context and provider
// dispatch a short id's digest costs a third less.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "json/writer.hpp"

namespace cvn::encode {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The test is made against the room left, so the sum itself never wraps: 5 added to three below
// the maximum gives the maximum.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
    // The zero test guards the division. The product is formed only once b is known to fit, so an
    // estimate can stick at the maximum but never wrap round to a small number.
    if (a != 0 && b > kMax / a) return kMax;
    return a * b;
}

// The JSON size of a payload, or the oversized count beyond the limit.
std::uint64_t json_estimate(const json::Value& value) noexcept {
    const std::size_t size = json::serialized_size_capped(value, kJsonEstimateLimit);
    // A size equal to the limit is still reported as it is; anything above it becomes the one
    // oversized marker, which estimate_event_size tests for.
    return size > kJsonEstimateLimit ? kOversizedJsonEstimate : static_cast<std::uint64_t>(size);
}

// Works from lengths alone and serializes nothing. A 3-byte token with 3 listed bytes gives 112 +
// 18 + 12 = 142.
std::uint64_t top_logprob_size(const records::TopLogprob& top) noexcept {
    std::uint64_t n = sat_add(112, sat_mul(6, top.token.size()));
    if (top.bytes) n = sat_add(n, sat_mul(4, top.bytes->size()));
    return n;
}

// Adds the entry's own share and that of each alternative. A 3-byte token with 3 listed bytes and
// one alternative of 142 gives 160 + 18 + 12 + 142 = 332.
std::uint64_t token_logprob_size(const records::TokenLogprob& entry) noexcept {
    std::uint64_t n = sat_add(160, sat_mul(6, entry.token.size()));
    if (entry.bytes) n = sat_add(n, sat_mul(4, entry.bytes->size()));
    for (const auto& top : entry.top_logprobs) n = sat_add(n, top_logprob_size(top));
    return n;
}

using Digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;

// SHA-256 by the digest's own calls: EVP_Digest makes a context and looks the algorithm up on
// every call, and even a reused EVP context pays for its provider dispatch.
unsigned int sha256_digest(std::string_view bytes, Digest& digest) {
    SHA256_CTX ctx;
    if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
        SHA256_Final(digest.data(), &ctx) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
    // SHA-256 fills 32 bytes while Digest has room for the largest EVP digest, so callers must
    // read no further than this length.
    return SHA256_DIGEST_LENGTH;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identifiers and frames

void append_prefixed_id(std::string_view prefix, std::string_view seed, std::string& out) {
    Digest digest{};
    // Only the first 16 digest bytes go into the id, so a shorter digest could not fill it. The
    // seed is consumed here, before out changes.
    if (sha256_digest(seed, digest) < 16) throw std::runtime_error("SHA-256 is unavailable");
    static constexpr char kHex[] = "0123456789abcdef";
    // One underscore and 32 hex digits, with no terminator.
    std::array<char, 33> text{};
    text[0] = '_';
    for (std::size_t i = 0; i < 16; ++i) {
        // Each byte fills two places, the high half first: a first byte of 0xAF puts 'a' at 1 and
        // 'f' at 2, and the last byte ends at 32.
        text[1 + 2 * i] = kHex[digest[i] >> 4];
        text[2 + 2 * i] = kHex[digest[i] & 0x0F];
    }
    // Growing once covers both appends, but it may move out's buffer, so prefix must not be a view
    // into out.
    out.reserve(out.size() + prefix.size() + text.size());
    out += prefix;
    out.append(text.data(), text.size());
}

// Writes the whole digest, 64 lowercase hex digits with no prefix or underscore, unlike the
// shortened form of append_prefixed_id.
std::string sha256_hex(std::string_view bytes) {
    Digest digest{};
    const unsigned int length = sha256_digest(bytes, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

// The same prefix and seed give the same id, so it can be derived again instead of stored: prefix
// "call" yields "call_" and 32 hex digits.
std::string derive_prefixed_id(std::string_view prefix, std::string_view seed) {
    std::string out;
    append_prefixed_id(prefix, seed, out);
    return out;
}

// Appends, so several frames can share one buffer. The blank line at the end is what closes an
// event in the SSE format; without it the client would join this frame to the next.
void append_sse_data(const json::Value& value, std::string& out) {
    out += "data: ";
    json::serialize_json_value(value, out);
    out += "\n\n";
}

std::string format_sse_data(const json::Value& value) {
    std::string out;
    out.reserve(128);
    append_sse_data(value, out);
    return out;
}

std::string_view default_public_error_type() noexcept { return "invalid_request_error"; }

// ---------------------------------------------------------------------------------------------
// Size estimates

std::uint64_t estimate_logprobs_size(const std::optional<records::ChatLogprobs>& logprobs) noexcept {
    // The base is counted even without logprobs, so the estimate is never zero.
    std::uint64_t n = 112;
    if (!logprobs) return n;
    if (logprobs->content)
        for (const auto& entry : *logprobs->content) n = sat_add(n, token_logprob_size(entry));
    if (logprobs->refusal)
        for (const auto& entry : *logprobs->refusal) n = sat_add(n, token_logprob_size(entry));
    return n;
}

// Picks the measure at compile time from the event's type. Text payloads count their stored bytes
// without JSON escaping, JSON values go through the capped estimate, and types with no branch of
// their own get a flat 64, so a new event type with a large payload needs a branch here.
std::uint64_t estimate_event_size(const ProviderEvent& event) noexcept {
    using namespace events;
    return std::visit(
        [](const auto& e) -> std::uint64_t {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, GeminiThoughtPart>) {
                return e.part ? json_estimate(*e.part) : 4;  // a missing part writes as null
            } else if constexpr (std::is_same_v<T, TextDelta> || std::is_same_v<T, RefusalDelta> ||
                                 std::is_same_v<T, ProviderTextDelta> || std::is_same_v<T, ProviderRefusalDelta> ||
                                 std::is_same_v<T, ReasoningSummaryDelta> || std::is_same_v<T, ThinkingDelta> ||
                                 std::is_same_v<T, ReasoningTextDelta> || std::is_same_v<T, ReasoningContentDelta> ||
                                 std::is_same_v<T, ToolArgumentsDelta> || std::is_same_v<T, ServerToolArgumentsDelta>) {
                return e.text.size();
            } else if constexpr (std::is_same_v<T, Image>) {
                return e.url.size();
            } else if constexpr (std::is_same_v<T, ChoiceLogprobsDelta>) {
                return estimate_logprobs_size(e.logprobs);
            } else if constexpr (std::is_same_v<T, ProviderResponsesLogprobs>) {
                const std::uint64_t records = json_estimate(e.records);
                // The marker is passed on unchanged; adding the id and phase lengths would make it
                // unequal to the constant others compare with.
                if (records == kOversizedJsonEstimate) return records;
                return sat_add(sat_add(records, e.item_id.size()), e.phase.size());
            } else if constexpr (std::is_same_v<T, ProviderOutputItemStarted>) {
                // The item type is always known here; its wire name is what the estimate counts.
                return sat_add(64, provider_item_kind_name(e.item_type).size());
            } else if constexpr (std::is_same_v<T, ThinkingSignature>) {
                return e.signature.size();
            } else if constexpr (std::is_same_v<T, RedactedThinking>) {
                return e.data.size();
            } else if constexpr (std::is_same_v<T, EncryptedReasoning>) {
                return e.encrypted_content.size();
            } else if constexpr (std::is_same_v<T, ToolCallCompleted> || std::is_same_v<T, ServerToolUseCompleted>) {
                // Short arguments are raised to a floor of 64: 10 bytes count as 64 and 500 bytes
                // as 500.
                return std::max<std::uint64_t>(64, e.call.raw_arguments.size());
            } else if constexpr (std::is_same_v<T, ServerToolResult>) {
                return e.block.size();
            } else if constexpr (std::is_same_v<T, HostedToolItemStarted> ||
                                 std::is_same_v<T, HostedToolItemCompleted>) {
                return e.item.size();
            } else if constexpr (std::is_same_v<T, HostedToolItemProgress>) {
                return e.payload.size();
            } else if constexpr (std::is_same_v<T, ProviderTextAnnotation>) {
                return e.annotation.size();
            } else if constexpr (std::is_same_v<T, CitationDelta>) {
                return e.citation.size();
            } else if constexpr (std::is_same_v<T, SafeguardResults>) {
                return json_estimate(e.results);
            } else {
                // Item completions, tool and block starts, usage and the terminals.
                return 64;
            }
        },
        event.data);
}

// ---------------------------------------------------------------------------------------------
// Settlement totals

void add_distinct_name(std::vector<std::string>& names, std::string_view name) {
    // Keeps the order in which names first appeared. The search is linear, so the cost grows with
    // the number of distinct names.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

// Meant to be called for each event with the same usage and names, which build up across calls;
// events of other types leave both untouched.
void accumulate_settlement_event(const ProviderEvent& event, std::optional<TokenUsage>& usage,
                                 std::vector<std::string>& tool_names) {
    if (const auto* e = event.get_if<events::ToolCallCompleted>()) {
        add_distinct_name(tool_names, e->call.name);
    } else if (const auto* s = event.get_if<events::ServerToolUseCompleted>()) {
        add_distinct_name(tool_names, s->call.name);
    } else if (const auto* h = event.get_if<events::HostedToolItemCompleted>()) {
        // A hosted item has no call name, so its type stands in for one, and only when it ends in
        // "_call": "web_search_call" is added, "message" is not.
        if (h->item_type.ends_with("_call")) add_distinct_name(tool_names, h->item_type);
    } else if (const auto* u = event.get_if<events::Usage>()) {
        // A later complete report replaces the earlier one instead of being added to it. A report
        // lacking either count is ignored, so it cannot wipe out a complete one.
        if (u->usage.input_tokens && u->usage.output_tokens) usage = u->usage;
    }
}

PublicError map_stream_failure_to_public_error(const records::Failure& failure) {
    // The limit is recognised by its message alone, so this test must come before the general
    // mapping and the failure must arrive with that message intact.
    if (failure.safe_message == kOutputLimitSafeMessage)
        return build_public_error(502, "provider_output_too_large",
                                  "Provider output exceeded the gateway response limit. Request less output, for "
                                  "example with a lower max_tokens value.",
                                  "api_error");
    return map_failure_to_public_error(failure);
}

// ---------------------------------------------------------------------------------------------
// Reasoning segments

std::optional<ReasoningPiece> merge_reasoning_piece(ReasoningMergeState& state, const ProviderEvent& event,
                                                    bool skip_reasoning_content) noexcept {
    // Built as the segment identity of this event and stored in the caller's state only once the
    // event is known to carry text.
    ReasoningMergeState next;
    std::string_view text;
    if (const auto* s = event.get_if<events::ReasoningSummaryDelta>()) {
        // A summary is told apart by both its output and its summary index, so a new summary part
        // within the same output item starts a new segment.
        next = {ReasoningSegmentKind::summary, s->output_index, s->summary_index, 0};
        text = s->text;
    } else if (const auto* t = event.get_if<events::ThinkingDelta>()) {
        next = {ReasoningSegmentKind::thinking, 0, 0, t->index};
        text = t->text;
    } else if (const auto* r = event.get_if<events::ReasoningTextDelta>()) {
        // There is no index in this key, so successive deltas of this kind continue one segment.
        next = {ReasoningSegmentKind::reasoning_text, 0, 0, 0};
        text = r->text;
    } else if (const auto* c = event.get_if<events::ReasoningContentDelta>()) {
        // Leaves before the state changes, so skipped content causes no separator in the text that
        // follows.
        if (skip_reasoning_content) return std::nullopt;
        next = {ReasoningSegmentKind::reasoning_content, 0, 0, 0};
        text = c->text;
    } else {
        return std::nullopt;
    }
    // An empty delta also leaves the state alone; otherwise it could cause a paragraph break with
    // nothing in it.
    if (text.empty()) return std::nullopt;
    // Same kind and key: the text continues the segment; anything else starts a new one.
    const bool separated = state.kind != ReasoningSegmentKind::none && state != next;
    // For thinking deltas with index 0, 0 and 1, separated comes out false, false and true: the
    // first has nothing before it, the second continues and the third opens a new segment.
    state = next;
    // The text is a view into the event, so the event must outlive the piece.
    // merge_reasoning_segment copies it for callers that need to keep it.
    return ReasoningPiece{separated, text};
}

std::optional<std::string> merge_reasoning_segment(ReasoningMergeState& state, const ProviderEvent& event,
                                                   bool skip_reasoning_content) {
    auto piece = merge_reasoning_piece(state, event, skip_reasoning_content);
    if (!piece) return std::nullopt;
    std::string out;
    // The two extra bytes are for the blank-line separator.
    out.reserve(piece->text.size() + 2);
    if (piece->separated) out += "\n\n";
    out += piece->text;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reasoning seal tracker

PublicError invalid_provider_stream(std::string_view message) {
    return build_public_error(502, "invalid_provider_stream", message, "api_error");
}

// Checks one event against what was collected so far and then records it. Every check comes before
// the writes of its branch, so a refused event leaves the tracker as it was.
std::expected<void, PublicError> ReasoningSealTracker::track(const ProviderEvent& event) {
    if (const auto* t = event.get_if<events::TextDelta>()) {
        // build_reasoning_seal_request turns this off when the events hold no reasoning content,
        // as the text would then go unused.
        if (keep_assistant_content_) assistant_content_ += t->text;
    } else if (const auto* r = event.get_if<events::ReasoningContentDelta>()) {
        // The first accepted reasoning delta fixes the route, and each later one must carry the
        // same digest.
        if (route_sha256_ && *route_sha256_ != r->route_sha256)
            return std::unexpected(invalid_provider_stream("Chat reasoning content changed provider route."));
        // Compared with the room left, which cannot go negative because content_ never grows past
        // the bound; filling it exactly is allowed.
        if (r->text.size() > kReasoningCarrierBound - content_.size())
            return std::unexpected(
                invalid_provider_stream("Chat reasoning content exceeded the gateway carrier bound."));
        if (!route_sha256_) route_sha256_ = r->route_sha256;
        content_ += r->text;
    } else if (const auto* s = event.get_if<events::ToolCallStarted>()) {
        // Both the index and the call ID must be new. The map is keyed by index only, so a reused
        // ID has to be searched for.
        const bool repeated = started_.contains(s->index) ||
                              std::any_of(started_.begin(), started_.end(),
                                          [&](const auto& entry) { return entry.second.call_id == s->call_id; });
        if (repeated) return std::unexpected(invalid_provider_stream("A Chat tool-call ID was started twice."));
        started_.emplace(s->index, Started{s->call_id, s->name});
        // Remembers the order of arrival, which finish uses for the sealed calls; completions may
        // come in another order.
        start_order_.push_back(s->index);
    } else if (const auto* c = event.get_if<events::ToolCallCompleted>()) {
        // A completion is accepted once for each started index, and only with the ID and name
        // given at the start.
        const auto found = started_.find(c->index);
        if (found == started_.end() || found->second.call_id != c->call.call_id || found->second.name != c->call.name ||
            completed_.contains(c->index))
            return std::unexpected(invalid_provider_stream("Chat tool completion changed or duplicated its identity."));
        completed_.emplace(c->index, SealedToolCall{c->call.call_id, c->call.name, c->call.raw_arguments});
    }
    return {};
}

// Reads the collected state without changing it and copies what it needs into the request.
std::expected<std::optional<ReasoningSealRequest>, PublicError> ReasoningSealTracker::finish() const {
    // Reasoning without tool calls, or tool calls without reasoning, needs no seal. This is
    // success with an empty result, even if a call is still incomplete.
    if (content_.empty() || started_.empty()) return std::optional<ReasoningSealRequest>{};
    // Comparing the counts is enough, because track admits completions only for started indexes
    // and only once for each.
    if (completed_.size() != started_.size())
        return std::unexpected(invalid_provider_stream("Chat reasoning content requires complete unique tool calls."));
    if (!route_sha256_)
        return std::unexpected(invalid_provider_stream("Chat reasoning content omitted provider route identity."));
    ReasoningSealRequest request;
    request.route_sha256 = *route_sha256_;
    request.content = content_;
    // Left unset when no text was kept, so the request does not carry an empty string.
    if (!assistant_content_.empty()) request.assistant_content = assistant_content_;
    request.tool_calls.reserve(start_order_.size());
    // The equal counts above mean that each started index has a completion, so at() finds them
    // all.
    for (const std::uint32_t index : start_order_) request.tool_calls.push_back(completed_.at(index));
    return std::optional<ReasoningSealRequest>(std::move(request));
}

std::expected<std::optional<ReasoningSealRequest>, PublicError> build_reasoning_seal_request(
    std::span<const ProviderEvent> events) {
    ReasoningSealTracker tracker;
    // Without reasoning content finish has nothing to seal, so collecting the assistant text would
    // be wasted copying. The events still run through the tracker, which keeps its tool-call
    // checks in force.
    if (std::none_of(events.begin(), events.end(),
                     [](const ProviderEvent& e) { return e.get_if<events::ReasoningContentDelta>() != nullptr; })) {
        tracker.skip_assistant_content();
    }
    for (const auto& event : events)
        if (auto step = tracker.track(event); !step) return std::unexpected(std::move(step.error()));
    return tracker.finish();
}

// ---------------------------------------------------------------------------------------------
// Chat usage objects

UnreportedTokenDetails list_unreported_token_details(const TokenUsage& usage) {
    // Tests whether a count was reported, not its value, so a reported zero is not listed. Names
    // fill the array from the front and count marks how many are valid.
    UnreportedTokenDetails out;
    if (!usage.cached_input_tokens) out.names[out.count++] = "cached_tokens";
    if (!usage.cache_creation_input_tokens) out.names[out.count++] = "cache_write_tokens";
    if (!usage.reasoning_tokens) out.names[out.count++] = "reasoning_tokens";
    return out;
}

json::Value build_prompt_tokens_details(const TokenUsage& usage, bool always_cached) {
    json::Object details;
    // Here cache writes are part of the cached figure: 100 cached and 40 written give
    // cached_tokens 140, and cache_write_tokens still shows 40 below. If no cached count was
    // reported, the writes stand alone as 40.
    if (usage.cache_creation_input_tokens && usage.cache_creation_counted_as_cached) {
        details.insert_new("cached_tokens", usage.cached_input_tokens ? sat_add(*usage.cached_input_tokens,
                                                                                *usage.cache_creation_input_tokens)
                                                                      : *usage.cache_creation_input_tokens);
    } else if (always_cached) {
        // The stream usage object asks for this key in any case, so a missing count is written as
        // 0.
        details.insert_new("cached_tokens", usage.cached_input_tokens.value_or(0));
    } else if (usage.cached_input_tokens) {
        details.insert_new("cached_tokens", *usage.cached_input_tokens);
    }
    if (usage.cache_creation_input_tokens) details.insert_new("cache_write_tokens", *usage.cache_creation_input_tokens);
    if (usage.cache_creation_1h_input_tokens)
        details.insert_new("cache_write_1h_tokens", *usage.cache_creation_1h_input_tokens);
    // Reached empty only when always_cached is false and no cache count was reported; the caller
    // then writes null instead of an empty object.
    if (details.empty()) return nullptr;
    return details;
}

json::Value build_chat_usage_object(const std::optional<TokenUsage>& usage) {
    // Both totals must be known, as a partial object would show a wrong sum. The stream variant
    // below writes zeros instead.
    if (!usage || !usage->input_tokens || !usage->output_tokens) return nullptr;
    json::Object object;
    object.reserve(5);
    object.insert_new("prompt_tokens", *usage->input_tokens);
    object.insert_new("completion_tokens", *usage->output_tokens);
    object.insert_new("total_tokens", sat_add(*usage->input_tokens, *usage->output_tokens));
    object.insert_new("prompt_tokens_details", build_prompt_tokens_details(*usage, false));
    if (usage->reasoning_tokens)
        object.insert_new("completion_tokens_details", json::Object{{"reasoning_tokens", *usage->reasoning_tokens}});
    else
        object.insert_new("completion_tokens_details", nullptr);
    return object;
}

json::Value build_chat_stream_usage_object(const TokenUsage& usage,
                                           const std::optional<records::WebSearchAdmission>& web_search,
                                           std::uint32_t tool_search_requests) {
    const std::uint64_t prompt = usage.input_tokens.value_or(0);
    const std::uint64_t completion = usage.output_tokens.value_or(0);
    // Held as a Value because the two insert helpers at the end take one; object refers to the
    // contents of that same value.
    json::Value value = json::Object{};
    json::Object& object = value.as_object();
    object.insert_new("prompt_tokens", prompt);
    object.insert_new("completion_tokens", completion);
    object.insert_new("total_tokens", sat_add(prompt, completion));
    object.insert_new("prompt_tokens_details", build_prompt_tokens_details(usage, true));
    object.insert_new("completion_tokens_details",
                      json::Object{{"reasoning_tokens", usage.reasoning_tokens.value_or(0)}});
    // Missing counts were written as zero above, so this list is what lets a reader tell "not
    // reported" from a real zero. With all three reported the key is left out.
    const auto unreported = list_unreported_token_details(usage);
    if (!unreported.empty()) {
        json::Array names;
        names.reserve(unreported.size());
        for (const auto name : unreported) names.emplace_back(name);
        object.insert_new("unreported_token_details", std::move(names));
    }
    // Web search goes first because it writes a whole server_tool_use_details object, while the
    // tool-search step looks for an existing one and adds its key to it.
    insert_web_search_usage_details(value, web_search);
    insert_tool_search_usage_details(value, tool_search_requests);
    return value;
}

void insert_web_search_usage_details(json::Value& usage, const std::optional<records::WebSearchAdmission>& web_search) {
    auto* object = usage.if_object();
    // Presence decides, not the number: an admission with zero requests still writes the object. A
    // usage that is null or otherwise not an object is left as it is.
    if (!web_search || object == nullptr) return;
    object->insert("server_tool_use_details", json::Object{{"web_search_requests", web_search->requests}});
}

void insert_tool_search_usage_details(json::Value& usage, std::uint32_t count) {
    auto* object = usage.if_object();
    // Unlike web search, a zero count writes nothing.
    if (count == 0 || object == nullptr) return;
    json::Value* details = object->find("server_tool_use_details");
    // Creates the shared details object only if web search has not already put one there, so both
    // counts end up side by side.
    if (details == nullptr) details = &object->insert_new("server_tool_use_details", json::Object{});
    // If the key already holds something other than an object, the count is dropped and that value
    // is kept.
    if (auto* inner = details->if_object()) inner->insert("tool_search_requests", count);
}

}  // namespace cvn::encode
