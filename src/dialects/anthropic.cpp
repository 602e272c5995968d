// The anthropic_messages dialect.
#include "dialects/anthropic.hpp"

#include <set>
#include <string_view>
#include <utility>

#include "dialects/fields.hpp"
#include "dialects/messages.hpp"
#include "json/writer.hpp"

namespace cvn::dialects::anthropic {

namespace {

constexpr std::string_view kDialectName = "anthropic_messages";

using Step = std::expected<void, Failure>;

// Returns std::unexpected rather than a finished result, so one return statement serves functions
// with different value types, such as Step and block_index.
std::unexpected<Failure> malformed(std::string message) {
    return std::unexpected(build_malformed_stream_failure(std::move(message)));
}
// For the field readers that report their error as plain text instead of a Failure.
std::unexpected<Failure> from_text(std::string text) {
    return std::unexpected(malformed_failure_from_text(std::move(text)));
}

// A reported count replaces the counter unless the counter already holds more.
void keep_largest(std::optional<std::uint64_t>& counter, std::optional<std::uint64_t> reported) {
    // With the counter at 12, a report of 10 leaves 12 and a report of 15 sets 15. A missing
    // report changes nothing, while a reported 0 turns an unknown counter into a known 0.
    if (reported && (!counter || *reported > *counter)) counter = reported;
}

// After these reasons the last tool call may be cut off, so on_message_stop discards a deferred
// argument failure and ends with Incomplete.
bool is_truncating(std::string_view reason) {
    return reason == "max_tokens" || reason == "model_context_window_exceeded";
}

// For any other reason on_message_stop ends the stream with a failure, unless a refusal was seen.
// A newly supported stop reason has to be added here first.
bool is_recognized_stop(std::string_view reason) {
    return reason == "end_turn" || reason == "tool_use" || reason == "stop_sequence" || reason == "pause_turn" ||
           reason == "max_tokens" || reason == "model_context_window_exceeded" || reason == "refusal";
}

// These are the same four reasons as in is_normal_stop_reason of the end rules. Keep the two lists
// equal, or a call without arguments is treated differently depending on whether message_stop
// arrived.
bool keeps_calls_without_arguments(std::string_view reason) {
    return reason == "end_turn" || reason == "tool_use" || reason == "stop_sequence" || reason == "pause_turn";
}

// Low 32 bits: providers number blocks from 0, and larger values key the same table slot.
std::expected<std::uint32_t, Failure> block_index(const json::Object& frame) {
    auto index = read_block_index(frame, "Anthropic content index");
    if (!index) return from_text(std::move(index.error()));
    return static_cast<std::uint32_t>(*index);
}

// Reads one stream, so an instance must not be shared between streams. Token counts gather in
// counters_ across message_start and message_delta, and tool calls gather in the shared table from
// block start to block stop. The message stop turns both into the closing events, once the stop
// reason has arrived in a message_delta.
class AnthropicNormalizer final : public DialectNormalizer {
public:
    Step normalize_frame(StreamState& state, const FrameView& frame, EventList& events) override {
        auto parsed = parse_frame_json(frame.data);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        const json::Object& object = *parsed;

        // The type inside the JSON wins over the event name of the frame, which is used only when
        // the JSON has no string type. If both are missing, the type stays empty and ends as an
        // unsupported event. The view points into the parsed object or the frame, and both outlive
        // the dispatch below.
        std::string_view type;
        const json::Value* type_value = object.find("type");
        if (type_value != nullptr && type_value->is_string()) {
            type = type_value->as_string();
        } else if (frame.event) {
            type = *frame.event;
        }

        // A keep-alive with nothing to report.
        if (type == "ping") return {};
        if (type == "error") return on_error(state, object, events);
        if (type == "message_start") return on_message_start(state, object, events);
        if (type == "message_delta") return on_message_delta(state, object, events);
        if (type == "message_stop") return on_message_stop(state, events);
        if (type == "content_block_start") return on_block_start(state, object, events);
        if (type == "content_block_delta") return on_block_delta(state, object, events);
        if (type == "content_block_stop") return on_block_stop(state, object, events);
        // Unknown event types fail the stream, while unknown block and delta types inside known
        // events are skipped. The type comes from the provider, so it passes through
        // safe_log_identifier before it enters the message.
        return malformed("Anthropic stream emitted an unsupported event (type " + safe_log_identifier(type) + ")");
    }

    // Lets the end rules keep a call without arguments when the body ends after its block stop but
    // before message_stop.
    [[nodiscard]] bool keeps_call_at_stream_end(std::uint32_t index) const noexcept override {
        return stopped_tool_blocks_.contains(index);
    }

private:
    // Reports the provider's error as a Failed event and returns success, because a returned
    // failure would make the dispatch discard the frame's events. A missing or oddly shaped error
    // object leaves code and message empty and still ends in Failed.
    Step on_error(StreamState& state, const json::Object& object, EventList& events) {
        std::optional<std::string_view> code;
        std::optional<std::string_view> message;
        if (const json::Value* error = object.find("error"); error != nullptr && error->is_object()) {
            if (const json::Value* t = error->find("type"); t != nullptr && t->is_string()) code = t->as_string();
            if (const json::Value* m = error->find("message"); m != nullptr && m->is_string()) message = m->as_string();
        }
        events.emplace_back(events::Failed{
            build_provider_error_failure(state.provider_error_context, kDialectName, code, message, std::nullopt)});
        return {};
    }

    // Builds the usage from all counters so far and overwrites the stored one; the dispatch then
    // folds the earlier value back in. On error the stored usage stays as it was.
    Step store_usage(StreamState& state) {
        auto usage = build_anthropic_usage(counters_);
        if (!usage) return std::unexpected(std::move(usage.error()));
        state.reported_usage = std::move(*usage);
        return {};
    }

    // Sets the starting values of the counters. The order of the reads matters: the cache creation
    // default depends on the input count, and the one-hour part is checked against the cache
    // creation total.
    Step on_message_start(StreamState& state, const json::Object& object, EventList& events) {
        const json::Value* message = object.find("message");
        if (message == nullptr || !message->is_object())
            return malformed("Anthropic message_start.message must be an object");
        const json::Value* usage_value = message->find("usage");
        if (usage_value == nullptr || !usage_value->is_object())
            return malformed("Anthropic message_start.usage must be an object");
        const json::Object& usage = usage_value->as_object();

        auto input = read_optional_count(usage, "input_tokens", "Anthropic usage");
        if (!input) return from_text(std::move(input.error()));
        // Assigned outright, even when absent, because this event sets the baseline. Later reports
        // go through keep_largest.
        counters_.input_tokens = *input;

        auto cache_read = read_anthropic_cache_read(usage);
        if (!cache_read) return from_text(std::move(cache_read.error()));
        counters_.cache_read_tokens = *cache_read;

        auto creation =
            read_optional_count(usage, "cache_creation_input_tokens", "Anthropic cache_creation_input_tokens");
        if (!creation) return from_text(std::move(creation.error()));
        // A missing creation count becomes 0 when the input count is known and stays unknown
        // otherwise. So {"input_tokens": 10} gives 0 created tokens, and an empty usage object
        // gives no value.
        if (*creation) {
            counters_.cache_creation_tokens = *creation;
        } else {
            counters_.cache_creation_tokens =
                counters_.input_tokens ? std::optional<std::uint64_t>(0) : std::optional<std::uint64_t>();
        }

        // An unknown total is passed as 0, so a breakdown with non-zero parts then fails the
        // check.
        auto one_hour = read_anthropic_cache_creation(usage, counters_.cache_creation_tokens.value_or(0));
        if (!one_hour) return std::unexpected(std::move(one_hour.error()));
        counters_.cache_creation_1h_tokens = *one_hour;

        auto output = read_optional_count(usage, "output_tokens", "Anthropic usage");
        if (!output) return from_text(std::move(output.error()));
        keep_largest(counters_.output_tokens, *output);

        if (auto ok = store_usage(state); !ok) return ok;
        // Sends a copy at once, so that clients see input counts before any output. store_usage
        // has just filled reported_usage, so the dereference is valid.
        events.emplace_back(events::Usage{*state.reported_usage});
        return {};
    }

    Step on_message_delta(StreamState& state, const json::Object& object, EventList& events) {
        const json::Value* delta = object.find("delta");
        if (delta == nullptr || !delta->is_object()) return malformed("Anthropic message delta must be an object");
        // Only a string replaces the reason; a null or missing one keeps the reason from an
        // earlier delta.
        if (const json::Value* reason = delta->find("stop_reason"); reason != nullptr && reason->is_string())
            state.stop_reason = reason->as_string();

        // Measured and charged before the value is copied into an event, so an oversized result
        // fails before the copy is made.
        if (const json::Value* safeguard = delta->find("safeguard_results")) {
            JsonSize size = measure_json_size(*safeguard);
            if (!size.within_limit) return malformed("Anthropic safeguard_results is not JSON");
            if (auto ok = charge_output_budget(state, size.bytes); !ok) return ok;
            events.emplace_back(events::SafeguardResults{*safeguard});
        }

        const json::Value* usage_value = object.find("usage");
        if (usage_value == nullptr || !usage_value->is_object())
            return malformed("Anthropic message_delta.usage must be an object");
        const json::Object& usage = usage_value->as_object();

        auto output = read_optional_count(usage, "output_tokens", "Anthropic usage");
        if (!output) return from_text(std::move(output.error()));
        // A lower or missing count leaves the counter as it was. The same holds for the input
        // count below.
        keep_largest(counters_.output_tokens, *output);

        auto input = read_optional_count(usage, "input_tokens", "Anthropic message_delta");
        if (!input) return from_text(std::move(input.error()));
        keep_largest(counters_.input_tokens, *input);

        auto cache_read = read_optional_count(usage, "cache_read_input_tokens", "Anthropic message_delta");
        if (!cache_read) return from_text(std::move(cache_read.error()));
        // Replaces the counter even with a lower number, but only when the field is present. The
        // reader used at message_start would turn a missing field into 0 and wipe the earlier
        // count.
        if (*cache_read) counters_.cache_read_tokens = **cache_read;

        auto creation = read_optional_count(usage, "cache_creation_input_tokens", "Anthropic message_delta");
        if (!creation) return from_text(std::move(creation.error()));
        // Kept because the counter is about to change, and the breakdown step below needs to know
        // whether the total moved.
        const std::optional<std::uint64_t> previous_creation = counters_.cache_creation_tokens;
        if (*creation) {
            counters_.cache_creation_tokens = *creation;
        } else if (!previous_creation && counters_.input_tokens) {
            counters_.cache_creation_tokens = 0;
        }

        // The presence of the key is what counts: a null breakdown also lands here and clears the
        // one-hour part. Without the key, the earlier part stays as long as the total is
        // unchanged.
        if (usage.contains("cache_creation")) {
            auto one_hour = read_anthropic_cache_creation(usage, counters_.cache_creation_tokens.value_or(0));
            if (!one_hour) return std::unexpected(std::move(one_hour.error()));
            counters_.cache_creation_1h_tokens = *one_hour;
        } else if (counters_.cache_creation_tokens && counters_.cache_creation_tokens != previous_creation) {
            // A new total without its breakdown: the old one-hour part no longer describes it.
            counters_.cache_creation_1h_tokens.reset();
        }

        // The usage is only stored here, and no event goes out. on_message_stop sends the final
        // report.
        if (auto ok = store_usage(state); !ok) return ok;

        // Announces a refusal that came only as a stop reason, without any refusal block. The flag
        // prevents a second announcement when one was already seen, and the empty text does not
        // count as begun output.
        if (state.stop_reason == "refusal" && !state.refusal_seen) {
            state.refusal_seen = true;
            events.emplace_back(events::RefusalDelta{});
        }
        return {};
    }

    // Ends the message in a fixed order: check the stop reason, settle the deferred failure, close
    // the tool calls, send usage, and send one terminal event. The terminal must be last, because
    // the dispatch ignores later frames once it has seen one.
    Step on_message_stop(StreamState& state, EventList& events) {
        const std::string_view reason = state.stop_reason ? std::string_view(*state.stop_reason) : std::string_view();
        // A missing or unknown reason ends in a Failed event instead of a returned failure, so
        // that the usage sent just before it is not rolled back. After a refusal the reason does
        // not matter.
        if (!state.refusal_seen && (!state.stop_reason || !is_recognized_stop(reason))) {
            auto usage = build_anthropic_usage(counters_);
            if (!usage) return std::unexpected(std::move(usage.error()));
            events.emplace_back(events::Usage{std::move(*usage)});
            events.emplace_back(events::Failed{
                build_malformed_stream_failure("Anthropic stream ended without a recognized stop reason")});
            return {};
        }
        const bool truncated = state.stop_reason && is_truncating(reason);

        // Taken out and cleared in either case, so a truncated message drops it for good:
        // half-written arguments are expected when the output hit its limit. After any other
        // reason it fails the frame.
        Boxed<Failure> deferred = std::move(state.deferred_failure);
        state.deferred_failure.reset();
        if (deferred && !truncated) return std::unexpected(std::move(*deferred));

        // Settles the calls that complete_tool_call_at_block_stop left open for lack of argument
        // text. With "tool_use", a tool that takes no parameters stays open and is completed
        // below; with "max_tokens" or after a refusal it is marked done, since its arguments may
        // simply not have arrived.
        if (state.refusal_seen || !state.stop_reason || !keeps_calls_without_arguments(reason)) {
            for (auto& [index, call] : state.open_tool_calls) {
                if (!call.custom && call.arguments.empty()) call.done = true;
            }
        }
        // Truncation needs its own closing step, because an unfinished argument text is no error
        // there. In both cases a failure discards the whole frame.
        auto closed = truncated ? events::close_tool_calls_at_incomplete(state.open_tool_calls)
                                : events::complete_all_open_tool_calls(state.open_tool_calls);
        if (!closed) return std::unexpected(std::move(closed.error()));
        for (ProviderEvent& e : *closed) events.push_back(std::move(e));

        auto usage = build_anthropic_usage(counters_);
        if (!usage) return std::unexpected(std::move(usage.error()));
        events.emplace_back(events::Usage{std::move(*usage)});

        // The order sets the priority. A refusal wins over truncation, and a call dropped at its
        // block stop turns an "end_turn" into Incomplete, so the client does not take a response
        // with a lost call for a full one.
        if (state.refusal_seen || reason == "refusal") {
            events.emplace_back(events::Failed{build_provider_refused_failure()});
        } else if (truncated) {
            events.emplace_back(events::Incomplete{});
        } else if (reason == "pause_turn") {
            events.emplace_back(events::PausedTurn{});
        } else if (state.tool_call_ended_incomplete) {
            events.emplace_back(events::Incomplete{});
        } else {
            events.emplace_back(events::Completed{});
        }
        return {};
    }

    // Blocks may carry initial content, so text, thinking and refusals are read here as well as in
    // on_block_delta.
    Step on_block_start(StreamState& state, const json::Object& object, EventList& events) {
        auto index = block_index(object);
        if (!index) return std::unexpected(std::move(index.error()));
        const json::Value* block_value = object.find("content_block");
        if (block_value == nullptr || !block_value->is_object())
            return malformed("Anthropic content block must be an object");
        const json::Object& block = block_value->as_object();
        const json::Value* type_value = block.find("type");
        // A block without a string type is skipped, as is one of an unknown type.
        if (type_value == nullptr || !type_value->is_string()) return {};
        const std::string& type = type_value->as_string();

        if (type == "text") {
            // Sent even when the initial text is empty, so clients learn of the block. The text
            // delta follows only if there is text.
            events.emplace_back(events::TextBlockStarted{*index});
            auto text = read_text_member(block, "text", "Anthropic initial text");
            if (!text) return std::unexpected(std::move(text.error()));
            if (!text->empty()) events.emplace_back(events::TextDelta{std::move(*text)});
        } else if (type == "thinking") {
            auto text = read_text_member(block, "thinking", "Anthropic initial thinking");
            if (!text) return std::unexpected(std::move(text.error()));
            if (!text->empty()) events.emplace_back(events::ThinkingDelta{*index, std::move(*text)});
        } else if (type == "redacted_thinking") {
            auto data = read_text_member(block, "data", "Anthropic redacted thinking");
            if (!data) return std::unexpected(std::move(data.error()));
            // Sent even when the data is empty, because the whole block arrives in this one event
            // and no delta branch handles this type.
            events.emplace_back(events::RedactedThinking{*index, std::move(*data)});
        } else if (type == "refusal") {
            // The flag outlasts the block: at message_stop it turns the ending into a refusal
            // failure whatever the stop reason says.
            state.refusal_seen = true;
            auto text = read_text_member(block, "refusal", "Anthropic refusal");
            if (!text) return std::unexpected(std::move(text.error()));
            events.emplace_back(events::RefusalDelta{std::move(*text)});
        } else if (type == "tool_use") {
            return open_tool_call(state, *index, block, false, events);
        } else if (type == "server_tool_use") {
            return open_tool_call(state, *index, block, true, events);
        } else if (type.size() >= 12 && type.ends_with("_tool_result")) {
            // The whole block is passed on as JSON text, not just its content, and its serialized
            // size is charged before the event is added. A type such as "web_search_tool_result"
            // matches the suffix.
            std::string text = json::serialize_json_value(*block_value);
            if (auto ok = charge_output_budget(state, text.size()); !ok) return ok;
            events.emplace_back(events::ServerToolResult{*index, std::move(text)});
        }
        return {};
    }

    // Registers the call in the shared table and announces it. `server` selects the error wording
    // and the kind of start event, and is stored in the call so that later argument deltas use the
    // matching kind.
    Step open_tool_call(StreamState& state, std::uint32_t index, const json::Object& block, bool server,
                        EventList& events) {
        auto id = read_required_text(block, "id", server ? "Anthropic server tool ID" : "Anthropic tool ID");
        if (!id) return from_text(std::move(id.error()));
        auto name = read_required_text(block, "name", server ? "Anthropic server tool name" : "Anthropic tool name");
        if (!name) return from_text(std::move(name.error()));
        // Stopped calls stay in the table, so this also catches an index that is reused after its
        // block ended. It comes before the limit check, which lets known indexes pass.
        if (state.open_tool_calls.contains(index)) return malformed("Anthropic stream repeated a tool-call start");
        if (auto ok = admit_tool_call_index(state, index); !ok) return ok;

        events::OpenToolCall call;
        // Copied, because the same strings are moved into the start event below.
        call.call_id = *id;
        call.name = *name;
        call.server = server;
        // True because the start event goes out in this same call.
        call.started = true;
        state.open_tool_calls.emplace(index, std::move(call));
        if (server) {
            events.emplace_back(events::ServerToolUseStarted{index, std::move(*id), std::move(*name)});
        } else {
            events.emplace_back(events::ToolCallStarted{index, std::move(*id), std::move(*name), false, {}, {}});
        }
        return {};
    }

    // Handles one piece of a block. Text and thinking are passed straight on, while argument
    // pieces are also collected in the open call, because they can be checked only as a whole.
    Step on_block_delta(StreamState& state, const json::Object& object, EventList& events) {
        auto index = block_index(object);
        if (!index) return std::unexpected(std::move(index.error()));
        const json::Value* delta_value = object.find("delta");
        if (delta_value == nullptr || !delta_value->is_object())
            return malformed("Anthropic content delta must be an object");
        const json::Object& delta = delta_value->as_object();
        const json::Value* type_value = delta.find("type");
        // As in on_block_start, a delta without a usable type is skipped rather than failing the
        // stream.
        if (type_value == nullptr || !type_value->is_string()) return {};
        const std::string& type = type_value->as_string();

        if (type == "text_delta") {
            auto text = read_text_member(delta, "text", "Anthropic text delta");
            if (!text) return std::unexpected(std::move(text.error()));
            if (!text->empty()) events.emplace_back(events::TextDelta{std::move(*text)});
        } else if (type == "thinking_delta") {
            auto text = read_text_member(delta, "thinking", "Anthropic thinking delta");
            if (!text) return std::unexpected(std::move(text.error()));
            if (!text->empty()) events.emplace_back(events::ThinkingDelta{*index, std::move(*text)});
        } else if (type == "signature_delta") {
            auto signature = read_text_member(delta, "signature", "Anthropic signature delta");
            if (!signature) return std::unexpected(std::move(signature.error()));
            if (!signature->empty()) events.emplace_back(events::ThinkingSignature{*index, std::move(*signature)});
        } else if (type == "refusal_delta") {
            // Set before the text is read, and the event goes out even when the text is empty, so
            // the refusal is seen in any case.
            state.refusal_seen = true;
            auto text = read_text_member(delta, "refusal", "Anthropic refusal delta");
            if (!text) return std::unexpected(std::move(text.error()));
            events.emplace_back(events::RefusalDelta{std::move(*text)});
        } else if (type == "citations_delta") {
            const json::Value* citation = delta.find("citation");
            if (citation == nullptr || !citation->is_object())
                return malformed("Anthropic citations_delta.citation must be an object");
            std::string text = json::serialize_json_value(*citation);
            if (auto ok = charge_output_budget(state, text.size()); !ok) return ok;
            events.emplace_back(events::CitationDelta{*index, std::move(text)});
        } else if (type == "input_json_delta") {
            auto piece = read_text_member(delta, "partial_json", "Anthropic argument delta");
            if (!piece) return std::unexpected(std::move(piece.error()));
            // Charged before the call is looked up or changed, so text over the budget is not
            // appended to the arguments.
            if (auto ok = charge_output_budget(state, piece->size()); !ok) return ok;
            auto found = state.open_tool_calls.find(*index);
            if (found == state.open_tool_calls.end())
                return malformed("provider emitted arguments before a tool start");
            events::OpenToolCall& call = found->second;
            // Must come before the piece is moved into an event below. Pieces may split the JSON
            // anywhere: {"a": followed by 1} become {"a":1} only here.
            call.arguments.append(*piece);
            if (call.server) {
                events.emplace_back(events::ServerToolArgumentsDelta{*index, std::move(*piece)});
            } else {
                events.emplace_back(events::ToolArgumentsDelta{*index, std::move(*piece)});
            }
        }
        return {};
    }

    // Only tool calls need work at a block stop. Text and thinking blocks have no entry in the
    // table and return early.
    Step on_block_stop(StreamState& state, const json::Object& object, EventList& events) {
        auto index = block_index(object);
        if (!index) return std::unexpected(std::move(index.error()));
        auto found = state.open_tool_calls.find(*index);
        if (found == state.open_tool_calls.end()) return {};
        // Recorded even when the call then fails or stays open, since keeps_call_at_stream_end
        // asks only whether the block stopped.
        stopped_tool_blocks_.insert(*index);
        // The call stays in the table (done or not) so that a second start under its index fails.
        if (!found->second.done) complete_tool_call_at_block_stop(state, *index, found->second, events);
        return {};
    }

    // Holds the latest raw counts between events. They are kept apart because the reported input
    // count is a sum and could not be updated field by field.
    AnthropicCounters counters_;
    // Grows with the tool calls of the stream and is not trimmed. It can hold no more indexes than
    // the call table, because only indexes found there are inserted.
    std::set<std::uint32_t> stopped_tool_blocks_;
};

}  // namespace

std::unique_ptr<DialectNormalizer> make_anthropic_normalizer() { return std::make_unique<AnthropicNormalizer>(); }

// The reported input count includes the cached tokens: 10 input, 100 cache read and 20 cache
// creation tokens give 130. With an unknown input count the total stays unset, although the cache
// counts are still filled in. A sum that cannot be stored is returned as a failure.
std::expected<TokenUsage, Failure> build_anthropic_usage(const AnthropicCounters& counters) {
    TokenUsage usage;
    if (counters.input_tokens) {
        auto total = sum_persistable_counts(*counters.input_tokens, counters.cache_read_tokens,
                                            counters.cache_creation_tokens.value_or(0), "Anthropic input");
        if (!total) return from_text(std::move(total.error()));
        usage.input_tokens = *total;
    }
    usage.output_tokens = counters.output_tokens;
    usage.cached_input_tokens = counters.cache_read_tokens;
    usage.cache_creation_input_tokens = counters.cache_creation_tokens;
    // Given only when cache tokens were created; with a total of 0 or none there is nothing for it
    // to be part of.
    if (counters.cache_creation_tokens && *counters.cache_creation_tokens != 0)
        usage.cache_creation_1h_input_tokens = counters.cache_creation_1h_tokens;
    return usage;
}

// A missing or null field reads as 0, so the counter it fills needs no unknown state. A negative,
// fractional or textual value, or one above kMaxPersistableCount, is an error.
std::expected<std::uint64_t, std::string> read_anthropic_cache_read(const json::Object& usage) {
    const json::Value* value = usage.find("cache_read_input_tokens");
    if (value == nullptr || value->is_null()) return 0;
    if (const std::uint64_t* n = value->if_u64(); n != nullptr && *n <= kMaxPersistableCount) return *n;
    return std::unexpected(std::string("Anthropic cache_read_input_tokens must be a non-negative integer"));
}

// Returns the one-hour part of `total`, or no value when the breakdown is absent or incomplete.
// With a total of 100, parts of 30 and 70 return 70, parts of 30 and 60 fail because they add up
// to 90, and a lone part of 70 passes the check but returns nothing.
std::expected<std::optional<std::uint64_t>, Failure> read_anthropic_cache_creation(const json::Object& usage,
                                                                                   std::uint64_t total) {
    using Result = std::optional<std::uint64_t>;
    const json::Value* value = usage.find("cache_creation");
    if (value == nullptr || value->is_null()) return Result{};
    if (!value->is_object()) return malformed("Anthropic cache_creation must be an object");
    const json::Object& breakdown = value->as_object();
    auto five = read_optional_count(breakdown, "ephemeral_5m_input_tokens", "Anthropic cache_creation");
    if (!five) return from_text(std::move(five.error()));
    auto one = read_optional_count(breakdown, "ephemeral_1h_input_tokens", "Anthropic cache_creation");
    if (!one) return from_text(std::move(one.error()));
    // Without the five-minute part the split cannot be confirmed, so the one-hour part is checked
    // against the total but not returned.
    if (!*five) {
        if (*one && **one > total) return malformed("Anthropic cache_creation TTL count exceeds total");
        return Result{};
    }
    if (**five > total) return malformed("Anthropic cache_creation TTL count exceeds total");
    // Here only the five-minute part is known. The rest is not assumed to be one-hour tokens.
    if (!*one) return Result{};
    if (**one > total) return malformed("Anthropic cache_creation TTL count exceeds total");
    auto sum = sum_persistable_counts(**five, **one, "Anthropic cache_creation");
    if (!sum) return from_text(std::move(sum.error()));
    // Both parts are known, so they must account for the whole total. Callers pass 0 for an
    // unknown total, and then only a breakdown of zeros gets through.
    if (*sum != total) return malformed("Anthropic cache_creation TTL counts differ from total");
    return *one;
}

}  // namespace cvn::dialects::anthropic
