// The Messages body fold and its hosted-tool wrappers. The gateway's synthetic events are put
// in front of the provider's by chaining the lists, not by copying the provider's events.
#include "encode_messages/aggregate.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "dialects/messages.hpp"
#include "encode.hpp"
#include "encode_messages.hpp"
#include "encode_messages/hosted.hpp"
#include "encode_messages/terminal.hpp"
#include "json/reader.hpp"

namespace cvn::encode_messages {

namespace {

using events::EventKind;
using events::ProviderEvent;

// Up to three event lists read as one, in order.
class EventChain {
public:
    // A chain starts as the provider's own list; earlier lists are then added with prepended, so
    // the constructor argument ends up last in reading order.
    explicit EventChain(std::span<const ProviderEvent> last) { push(last); }
    // Returns a new chain and leaves this one as it was, which lets a caller keep the
    // provider-only chain for later checks. There is room for three lists, so a chain may be
    // prepended to at most twice; a third prepend would write past the array.
    EventChain prepended(std::span<const ProviderEvent> first) const {
        EventChain chain = *this;
        // Shifts the spans one place right to free slot 0: [A, B] with count 2 becomes [first, A,
        // B]. The ranges overlap, so the move has to run from the back or A would overwrite B
        // before B was moved.
        std::move_backward(chain.parts_.begin(), chain.parts_.begin() + chain.count_,
                           chain.parts_.begin() + chain.count_ + 1);
        chain.parts_[0] = first;
        ++chain.count_;
        return chain;
    }
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t p = 0; p < count_; ++p) {
            for (const ProviderEvent& event : parts_[p]) f(event);
        }
    }
    // Walks the lists and their events from the back and returns the first match, or null. The
    // pointer refers to the caller's event storage, not to a copy in the chain.
    template <class F>
    const ProviderEvent* find_last(F&& matches) const {
        // The decrement sits in the condition because p is unsigned: with a count of 0 the test
        // fails at once, and the body sees count - 1 down to 0.
        for (std::size_t p = count_; p-- > 0;) {
            for (auto it = parts_[p].rbegin(); it != parts_[p].rend(); ++it) {
                if (matches(*it)) return &*it;
            }
        }
        return nullptr;
    }

private:
    void push(std::span<const ProviderEvent> part) { parts_[count_++] = part; }
    // Spans do not own their events, so each list must outlive every chain built from it.
    std::array<std::span<const ProviderEvent>, 3> parts_{};
    std::size_t count_ = 0;
};

// Usage counts for the body when both totals are present, since build_messages_usage gives four
// zeros otherwise.
bool reports_both(const events::TokenUsage& usage) noexcept {
    return usage.input_tokens.has_value() && usage.output_tokens.has_value();
}

std::unexpected<PublicError> no_terminal_error() {
    return std::unexpected(
        build_public_error(502, "all_routes_failed", "Provider stream ended without a terminal result.", "api_error"));
}

// Carries a JSON failure out of the nested fold helpers. aggregate_chain catches it and turns it
// into an internal public error, so code that may throw it has to run inside that try block.
struct ParseFailed {};

json::Value parse_or_throw(std::string_view text) {
    auto parsed = json::parse_json_value(text);
    if (!parsed) throw ParseFailed{};
    return std::move(*parsed);
}

// False for a reserved slot that is still empty as well as for other block types, so an unfinished
// tool call ends the run of text before it.
bool is_text_block(const std::optional<json::Value>& slot) {
    if (!slot) return false;
    const json::Value* type = slot->find("type");
    return type && type->if_string() && *type->if_string() == "text";
}

// Does nothing when the member is absent or not a string. That is why thinking_block creates both
// of its text members up front, even when they are empty.
void append_to_string_member(json::Value& block, std::string_view key, std::string_view text) {
    json::Value* member = block.find(key);
    if (member && member->is_string()) member->as_string() += text;
}

json::Value thinking_block(std::string thinking) {
    json::Object block;
    block.reserve(3);
    block.insert_new("type", json::Value("thinking"));
    block.insert_new("thinking", json::Value(std::move(thinking)));
    // Starts empty so that later thinking_signature events have a string to append to.
    block.insert_new("signature", json::Value(""));
    return json::Value(std::move(block));
}

json::Value text_block(std::string_view text) {
    json::Object block;
    block.insert_new("type", json::Value("text"));
    block.insert_new("text", json::Value(text));
    return json::Value(std::move(block));
}

json::Value tool_block(std::string_view type, const events::CompletedToolCall& call) {
    json::Object block;
    block.reserve(4);
    block.insert_new("type", json::Value(type));
    block.insert_new("id", json::Value(call.call_id));
    block.insert_new("name", json::Value(call.name));
    // The arguments arrive as raw JSON text and go into the block as a parsed value; text that
    // does not parse throws ParseFailed and fails the whole body.
    block.insert_new("input", parse_or_throw(call.raw_arguments));
    return json::Value(std::move(block));
}

// The content fold of one turn.
class ContentFold {
public:
    ContentFold(bool reasoning_output_exposed, bool reasoning_visible)
        : exposed_(reasoning_output_exposed), visible_(reasoning_visible) {}

    void add(const ProviderEvent& event) {
        switch (event.kind()) {
            case EventKind::text_delta: add_text(event.get_if<events::TextDelta>()->text); break;
            case EventKind::provider_text_delta: add_text(event.get_if<events::ProviderTextDelta>()->text); break;
            // An explicit start opens a new block even directly after another text block, so the
            // text that follows is not merged into the earlier one.
            case EventKind::text_block_started: slots_.emplace_back(text_block("")); break;
            case EventKind::citation_delta: add_citation(event.get_if<events::CitationDelta>()->citation); break;
            case EventKind::thinking_delta: {
                const auto& delta = *event.get_if<events::ThinkingDelta>();
                // An empty delta creates no block. A signature event has no such check, so a
                // signature alone still produces a thinking block with empty text.
                if (!delta.text.empty()) append_to_string_member(thinking_slot(delta.index), "thinking", delta.text);
                break;
            }
            case EventKind::thinking_signature: {
                const auto& signature = *event.get_if<events::ThinkingSignature>();
                append_to_string_member(thinking_slot(signature.index), "signature", signature.signature);
                break;
            }
            case EventKind::redacted_thinking: {
                json::Object block;
                block.insert_new("type", json::Value("redacted_thinking"));
                block.insert_new("data", json::Value(event.get_if<events::RedactedThinking>()->data));
                slots_.emplace_back(json::Value(std::move(block)));
                break;
            }
            case EventKind::tool_call_started:
                reserve_slot(tool_slots_, event.get_if<events::ToolCallStarted>()->index);
                break;
            case EventKind::tool_call_completed: {
                const auto& completed = *event.get_if<events::ToolCallCompleted>();
                // A completion whose index was not started is dropped and does not count as tool
                // use, which matters for the stop reason and for the reasoning carrier.
                if (fill_slot(tool_slots_, completed.index, "tool_use", completed.call)) tool_use_seen_ = true;
                break;
            }
            case EventKind::server_tool_use_started:
                reserve_slot(server_tool_slots_, event.get_if<events::ServerToolUseStarted>()->index);
                break;
            case EventKind::server_tool_use_completed: {
                const auto& completed = *event.get_if<events::ServerToolUseCompleted>();
                // The result is ignored on purpose: server tools do not set tool_use_seen_, which
                // tracks "tool_use" blocks alone.
                fill_slot(server_tool_slots_, completed.index, "server_tool_use", completed.call);
                break;
            }
            case EventKind::server_tool_result:
                slots_.emplace_back(parse_or_throw(event.get_if<events::ServerToolResult>()->block));
                break;
            case EventKind::reasoning_summary_delta:
            case EventKind::reasoning_text_delta:
            case EventKind::reasoning_content_delta: add_reasoning(event); break;
            default: break;
        }
    }

    [[nodiscard]] bool tool_use_seen() const noexcept { return tool_use_seen_; }
    void append_block(json::Value block) { slots_.emplace_back(std::move(block)); }

    // Moves the blocks out, so call it once, after the last event. Slots reserved by calls that
    // did not complete are still empty and are left out.
    json::Array take_content() {
        json::Array content;
        content.reserve(slots_.size());
        for (auto& slot : slots_) {
            if (slot) content.push_back(std::move(*slot));
        }
        return content;
    }

private:
    void add_text(std::string_view text) {
        if (text.empty()) return;
        // Extends the last slot only. Once any other block or reserved slot follows the text, new
        // text opens its own block and stream order is kept.
        if (!slots_.empty() && is_text_block(slots_.back())) {
            json::Value* member = slots_.back()->find("text");
            if (member && member->is_string()) {
                member->as_string() += text;
                return;
            }
        }
        slots_.emplace_back(text_block(text));
    }

    void add_citation(std::string_view text) {
        // Parsed before a target is chosen, so a malformed citation throws without first adding an
        // empty text block.
        json::Value citation = parse_or_throw(text);
        json::Value* target = nullptr;
        // A citation belongs to the nearest text block going back, even when other blocks have
        // followed it. If there is none, an empty text block is created to carry it.
        for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
            if (is_text_block(*it)) {
                target = &**it;
                break;
            }
        }
        if (!target) target = &*slots_.emplace_back(text_block(""));
        json::Value* citations = target->find("citations");
        if (citations && citations->is_array()) {
            citations->push_back(std::move(citation));
        } else {
            json::Array list;
            list.push_back(std::move(citation));
            target->as_object().insert("citations", json::Value(std::move(list)));
        }
    }

    json::Value& thinking_slot(std::uint32_t index) {
        // slots_.size() is read before the append, so it is the position the new block will take.
        // A known index keeps its old position, and its deltas reach the same block even when
        // other blocks have come between them.
        auto [it, added] = thinking_slots_.try_emplace(index, slots_.size());
        if (added) slots_.emplace_back(thinking_block(""));
        // The reference is valid until the next append to slots_, which may reallocate; callers
        // use it at once.
        auto& slot = slots_[it->second];
        // Thinking slots are created with a value and tool completions write to their own
        // positions, so this guards an invariant. The logic_error is not a ParseFailed and would
        // pass through aggregate_chain's handler.
        if (!slot) throw std::logic_error("thinking slot is filled");
        return *slot;
    }

    // A repeated index points the map at the new slot. The earlier slot keeps its block if it was
    // filled, or is skipped by take_content if it was not.
    void reserve_slot(std::unordered_map<std::uint32_t, std::size_t>& map, std::uint32_t index) {
        map[index] = slots_.size();
        slots_.emplace_back();
    }

    bool fill_slot(const std::unordered_map<std::uint32_t, std::size_t>& map, std::uint32_t index,
                   std::string_view type, const events::CompletedToolCall& call) {
        auto it = map.find(index);
        if (it == map.end()) return false;
        slots_[it->second] = tool_block(type, call);
        return true;
    }

    void add_reasoning(const ProviderEvent& event) {
        const bool content = event.kind() == EventKind::reasoning_content_delta;
        // With visible_ set, all three reasoning kinds pass. With exposed_ alone, only
        // reasoning_content_delta does. With neither, no reasoning reaches the content.
        if (!(visible_ || (content && exposed_))) return;
        // True while nothing has been added after the reasoning block: at position 2 with 3 slots
        // it is last, and with 4 slots it is not.
        const bool block_is_last = reasoning_block_ && *reasoning_block_ + 1 == slots_.size();
        // Another block has interrupted the reasoning, so the next piece opens a new thinking
        // block and must not be merged against the text of the old one.
        if (reasoning_block_ && !block_is_last) merge_ = {};
        auto piece = encode::merge_reasoning_segment(merge_, event, false);
        if (!piece) return;
        if (block_is_last) {
            append_to_string_member(*slots_[*reasoning_block_], "thinking", *piece);
        } else {
            reasoning_block_ = slots_.size();
            slots_.emplace_back(thinking_block(std::move(*piece)));
        }
    }

    bool exposed_;
    bool visible_;
    // An empty optional marks a place held for a tool call that has not completed.
    std::vector<std::optional<json::Value>> slots_;
    std::unordered_map<std::uint32_t, std::size_t> tool_slots_;
    std::unordered_map<std::uint32_t, std::size_t> server_tool_slots_;
    std::unordered_map<std::uint32_t, std::size_t> thinking_slots_;
    std::optional<std::size_t> reasoning_block_;
    encode::ReasoningMergeState merge_;
    bool tool_use_seen_ = false;
};

// Folds one chain into a body in several passes. The order of the checks sets which outcome wins:
// no terminal event, then a provider failure, a refusal, a seal error, a parse error, and a
// missing carrier. Tool names and usage are gathered before the first early return, so failure
// results carry them too.
BodyOutcome aggregate_chain(const BodyInputs& inputs, const EventChain& events) {
    const ProviderEvent* terminal = events.find_last([](const ProviderEvent& e) { return e.is_terminal(); });
    if (!terminal) return no_terminal_error();

    BodyResult result;
    // Takes the last report with both counts, not simply the last one: input 10 and output 5
    // followed by a report of output 7 alone leaves 10 and 5.
    if (const ProviderEvent* usage = events.find_last([](const ProviderEvent& e) {
            const auto* u = e.get_if<events::Usage>();
            return u && reports_both(u->usage);
        })) {
        result.usage = usage->get_if<events::Usage>()->usage;
    }
    bool refused = false;
    // Points into the event storage and is copied only when the body is built. If several such
    // events arrive, the last one wins.
    const json::Value* safeguard_results = nullptr;
    events.for_each([&](const ProviderEvent& e) {
        if (const auto* c = e.get_if<events::ToolCallCompleted>())
            encode::add_distinct_name(result.tool_names, c->call.name);
        if (const auto* c = e.get_if<events::ServerToolUseCompleted>()) {
            encode::add_distinct_name(result.tool_names, c->call.name);
        }
        if (e.kind() == EventKind::refusal_delta || e.kind() == EventKind::provider_refusal_delta) refused = true;
        if (const auto* s = e.get_if<events::SafeguardResults>()) safeguard_results = &s->results;
    });

    if (const auto* failed = terminal->get_if<events::Failed>()) {
        result.failure = failed->failure;
        return result;
    }
    result.incomplete = terminal->kind() == EventKind::incomplete;
    // Checked after the incomplete flag is set, so a refused turn still reports whether it ended
    // incomplete. Any refusal delta is enough, whatever text came with it.
    if (refused) {
        result.failure = dialects::build_provider_refused_failure();
        return result;
    }

    encode::ReasoningSealTracker tracker;
    std::optional<PublicError> seal_error;
    events.for_each([&](const ProviderEvent& e) {
        // for_each cannot stop early, so this skips the remaining events once one has failed and
        // keeps the first error.
        if (seal_error) return;
        if (auto tracked = tracker.track(e); !tracked) seal_error = std::move(tracked.error());
    });
    if (seal_error) return std::unexpected(std::move(*seal_error));
    auto seal = tracker.finish();
    if (!seal) return std::unexpected(std::move(seal.error()));

    ContentFold fold(inputs.reasoning_output_exposed, inputs.reasoning_visible);
    try {
        events.for_each([&](const ProviderEvent& e) { fold.add(e); });
    } catch (const ParseFailed&) {
        return std::unexpected(build_internal_public_error());
    }
    const bool completes = terminal->is_completion();
    // A carrier is needed when the turn completed, used a client tool and the tracker reports a
    // seal. In other cases the body is built without one, even if the caller supplied it.
    if (completes && fold.tool_use_seen() && *seal) {
        if (!inputs.reasoning_carrier) {
            return std::unexpected(
                encode::invalid_provider_stream("Messages reasoning content was not sealed by the gateway authority."));
        }
        json::Object block;
        block.insert_new("type", json::Value("redacted_thinking"));
        block.insert_new("data", json::Value(*inputs.reasoning_carrier));
        // Appended after the whole fold, so the carrier is the last content block.
        fold.append_block(json::Value(std::move(block)));
    }

    json::Object body;
    // Eight fixed members plus the optional safeguard results and ignored parameters.
    body.reserve(10);
    body.insert_new("id", json::Value(encode::derive_prefixed_id("msg", inputs.request_id)));
    body.insert_new("type", json::Value("message"));
    body.insert_new("role", json::Value("assistant"));
    body.insert_new("model", json::Value(inputs.model));
    body.insert_new("content", json::Value(fold.take_content()));
    body.insert_new("stop_reason", json::Value(messages_stop_reason(*terminal, fold.tool_use_seen())));
    body.insert_new("stop_sequence", messages_stop_sequence(*terminal));
    body.insert_new("usage", build_messages_usage(result.usage));
    if (safeguard_results) body.insert_new("safeguard_results", *safeguard_results);
    result.body = json::Value(std::move(body));
    add_ignored_parameters_member(result.body, inputs.ignored_parameters);
    return result;
}

// Asks whether the given chain itself completed the named tool; callers pass the chain without the
// synthetic blocks to tell the provider's calls from the gateway's.
bool completes_server_tool_named(const EventChain& events, std::string_view name) {
    return events.find_last([&](const ProviderEvent& e) {
        const auto* c = e.get_if<events::ServerToolUseCompleted>();
        return c && c->call.name == name;
    }) != nullptr;
}

void remove_name(std::vector<std::string>& names, std::string_view name) {
    std::erase_if(names, [&](const std::string& n) { return n == name; });
}

// Null when the body is not an object. Failure results return before a body is built, so callers
// test the pointer before adding counts.
json::Value* usage_member(BodyResult& result) {
    json::Object* body = result.body.if_object();
    return body ? body->find("usage") : nullptr;
}

BodyOutcome with_web_search_chain(const BodyInputs& inputs, const EventChain& events,
                                  const std::optional<records::WebSearchAdmission>& web_search) {
    if (!web_search) return aggregate_chain(inputs, events);
    // Held in a local because the chain stores only a span over it; it has to live until
    // aggregate_chain returns.
    const std::vector<ProviderEvent> blocks = build_web_search_message_blocks(*web_search, inputs.request_id);
    auto result = aggregate_chain(inputs, events.prepended(blocks));
    if (!result) return result;
    // The fold also collects names from the synthetic blocks. The name is kept only if the chain
    // passed in, without those blocks, completed that tool as well.
    if (!completes_server_tool_named(events, "web_search")) remove_name(result->tool_names, "web_search");
    if (json::Value* usage = usage_member(*result)) insert_web_search_server_tool_use(*usage, web_search->requests);
    return result;
}

}  // namespace

BodyOutcome aggregate_messages_body(const BodyInputs& inputs, std::span<const ProviderEvent> events) {
    return aggregate_chain(inputs, EventChain(events));
}

BodyOutcome aggregate_messages_body_with_web_search(const BodyInputs& inputs, std::span<const ProviderEvent> events,
                                                    const std::optional<records::WebSearchAdmission>& web_search) {
    return with_web_search_chain(inputs, EventChain(events), web_search);
}

BodyOutcome aggregate_messages_body_with_hosted_tools(const records::Admission& admission,
                                                      std::span<const ProviderEvent> events,
                                                      const std::optional<std::string>& reasoning_carrier,
                                                      bool reasoning_output_exposed, bool reasoning_visible) {
    const BodyInputs inputs{admission.request_id, admission.alias,          admission.ignored_parameters,
                            reasoning_carrier,    reasoning_output_exposed, reasoning_visible};
    const EventChain provider(events);
    const auto& rounds = admission.tool_search_rounds;
    if (rounds.empty()) return with_web_search_chain(inputs, provider, admission.web_search);

    const std::vector<ProviderEvent> blocks = build_tool_search_message_blocks(rounds, admission.request_id);
    // The web search step prepends its blocks in turn, so the content order is web search, tool
    // search, provider. This is the case that fills all three places in the chain.
    auto result = with_web_search_chain(inputs, provider.prepended(blocks), admission.web_search);
    if (!result) return result;
    for (std::string_view name : {"tool_search_tool_bm25", "tool_search_tool_regex"}) {
        // Checked against the provider's chain alone, since the chain used for the fold also holds
        // the synthetic search calls.
        if (!completes_server_tool_named(provider, name)) remove_name(result->tool_names, name);
    }
    if (json::Value* usage = usage_member(*result)) {
        // Each recorded round counts as one tool-search request in the usage object.
        insert_tool_search_server_tool_use(*usage, static_cast<std::uint32_t>(rounds.size()));
    }
    return result;
}

}  // namespace cvn::encode_messages
