// The bedrock_converse_stream dialect.
#include "dialects/bedrock.hpp"

#include <set>
#include <utility>

#include "dialects/fields.hpp"
#include "dialects/messages.hpp"
#include "json/reader.hpp"
#include "respond.hpp"
#include "stream_errors.hpp"

namespace cvn::dialects::bedrock {

namespace {

// Turns Bedrock Converse stream frames into provider events. Tool blocks open a call in
// state.open_tool_calls, argument deltas extend it, and a block stop either completes it or parks
// its index until the stop reason is known. A messageStop frame only stores that reason; a
// metadata frame emits the usage and, if a reason is stored, settles the parked calls and adds the
// terminal event. Provider exceptions become a Failed event in the list, while frames that break
// the expected shape are returned as an error.
constexpr std::string_view kDialectName = "bedrock_converse_stream";

using Step = std::expected<void, Failure>;
using records::FailureClass;

std::unexpected<Failure> malformed(std::string message) {
    return std::unexpected(build_malformed_stream_failure(std::move(message)));
}
// Bridges the helpers that report errors as plain text, such as read_required_text and
// sum_persistable_counts, to the Failure that every handler returns.
std::unexpected<Failure> from_text(std::string text) {
    return std::unexpected(malformed_failure_from_text(std::move(text)));
}

// Folds absent, wrongly typed and too large values into one nullopt, so callers that treat absence
// differently must test for it first, as read_zero_default_count does.
std::optional<std::uint64_t> accepted_count(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    const std::uint64_t* n = value->if_u64();
    if (n == nullptr || *n > kMaxPersistableCount) return std::nullopt;
    return *n;
}

// 0 when absent or null.
std::expected<std::uint64_t, Failure> read_zero_default_count(const json::Object& usage, std::string_view key,
                                                              std::string_view label) {
    const json::Value* value = usage.find(key);
    if (value == nullptr || value->is_null()) return 0;
    // A count that is present but unusable is an error rather than 0, so a bad value can't pass as
    // "no cache tokens".
    if (auto n = accepted_count(value)) return *n;
    return malformed(std::string(label) + " must be a non-negative integer");
}

// The index is mandatory on every block frame: a missing key reaches accepted_count as a null
// pointer and fails like a negative or textual one.
std::expected<std::uint32_t, Failure> block_index(const json::Object& payload) {
    auto n = accepted_count(payload.find("contentBlockIndex"));
    if (!n) return malformed("Bedrock contentBlockIndex must be a non-negative integer");
    return static_cast<std::uint32_t>(*n);
}

// Names the offending key in error messages. An empty object has no first entry to dereference,
// hence the separate branch.
std::string first_key(const json::Object& object) {
    return object.empty() ? safe_log_identifier("") : safe_log_identifier(object.begin()->key);
}

// Maps an exception event name to the failure it produces. Where carries_detail is false, the
// payload is neither parsed nor logged, and the failure keeps only the fixed message.
struct ExceptionKind {
    std::string_view name;
    FailureClass failure_class;
    std::string_view message;
    bool carries_detail;
};
constexpr ExceptionKind kExceptions[] = {
    {"throttlingException", FailureClass::throttled, "provider throttled the request", true},
    {"modelTimeoutException", FailureClass::timeout, "provider request timed out", true},
    {"internalServerException", FailureClass::provider_internal, "provider stream failed", true},
    {"modelStreamErrorException", FailureClass::provider_internal, "provider stream failed", true},
    {"serviceUnavailableException", FailureClass::provider_internal, "provider stream failed", true},
    {"validationException", FailureClass::invalid_request, "provider rejected the request", false},
};

// Reasons under which calls parked without argument text may still be completed. This set and the
// one in is_truncating don't overlap; a reason in neither ends the stream as Failed.
bool completes_calls(std::string_view reason) {
    return reason == "end_turn" || reason == "tool_use" || reason == "stop_sequence";
}
bool is_truncating(std::string_view reason) {
    return reason == "max_tokens" || reason == "model_context_window_exceeded";
}

// Picks the terminal event once no call is left open. For example, "end_turn" gives Completed, but
// Incomplete if a tool call ended incomplete earlier; "max_tokens" gives Incomplete, and an
// unknown reason gives a provider_internal failure.
ProviderEvent terminal_for_stop(const StreamState& state, std::string_view reason) {
    if (completes_calls(reason)) {
        if (state.tool_call_ended_incomplete) return events::Incomplete{};
        return events::Completed{};
    }
    if (is_truncating(reason)) return events::Incomplete{};
    if (reason == "content_filtered" || reason == "guardrail_intervened")
        return events::Failed{build_refusal_failure(stream_errors::classify_policy_category(reason, std::nullopt))};
    return events::Failed{build_failure(FailureClass::provider_internal, "provider ended the stream unexpectedly")};
}

class BedrockNormalizer final : public DialectNormalizer {
public:
    Step normalize_frame(StreamState& state, const FrameView& frame, EventList& events) override {
        const std::string_view name = frame.event ? std::string_view(*frame.event) : std::string_view();
        // Accepted by name alone; its payload is not parsed.
        if (frame.event && name == "messageStart") return {};
        if (frame.event) {
            // Exceptions are matched before the JSON parse below, so one with an unreadable body
            // still yields its own failure class instead of a malformed-stream error. The failure
            // is an event here and the frame itself counts as handled.
            for (const ExceptionKind& kind : kExceptions) {
                if (name != kind.name) continue;
                Failure failure = build_failure(kind.failure_class, std::string(kind.message));
                if (kind.carries_detail) failure.provider_detail = read_bedrock_exception_detail(frame.data);
                events.emplace_back(events::Failed{std::move(failure)});
                return {};
            }
        }
        const bool known = frame.event && (name == "contentBlockStart" || name == "contentBlockDelta" ||
                                           name == "contentBlockStop" || name == "messageStop" || name == "metadata");
        // A frame without an event name also ends up here, with an empty name.
        if (!known)
            return malformed("Bedrock stream emitted an unsupported event (type " + safe_log_identifier(name) + ")");

        auto parsed = parse_frame_json(frame.data);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        const json::Object& payload = *parsed;
        if (name == "contentBlockStart") return on_block_start(state, payload, events);
        if (name == "contentBlockDelta") return on_block_delta(state, payload, events);
        if (name == "contentBlockStop") return on_block_stop(state, payload, events);
        if (name == "messageStop") {
            auto reason = read_required_text(payload, "stopReason", "Bedrock stopReason");
            if (!reason) return from_text(std::move(reason.error()));
            // No terminal event yet: on_metadata needs the reason to settle parked calls, and the
            // usage has to precede the terminal event.
            state.stop_reason = std::move(*reason);
            return {};
        }
        return on_metadata(state, payload, events);
    }

    // True for a call whose block has stopped but whose completion still waits for the stop
    // reason, which sets it apart from a call whose block was never closed.
    [[nodiscard]] bool keeps_call_at_stream_end(std::uint32_t index) const noexcept override {
        return pending_tool_completions_.contains(index);
    }

private:
    Step on_block_start(StreamState& state, const json::Object& payload, EventList& events) {
        auto index = block_index(payload);
        if (!index) return std::unexpected(std::move(index.error()));
        // Stands in for a missing "start", so that case takes the same path as an empty object. It
        // is static because only a pointer to it is kept.
        static const json::Object kEmpty;
        const json::Object* start = &kEmpty;
        if (const json::Value* value = payload.find("start")) {
            start = value->if_object();
            if (start == nullptr) return malformed("Bedrock contentBlockStart.start must be an object");
        }
        const json::Value* tool = start->find("toolUse");
        if (tool == nullptr || tool->is_null()) {
            // Blocks other than tools open nothing in the table. An empty start or a reasoning
            // start is fine; any other key is rejected by name.
            if (start->empty() || start->contains("reasoningContent")) return {};
            return malformed("Bedrock content block start is unsupported (key " + first_key(*start) + ")");
        }
        if (!tool->is_object()) return malformed("Bedrock toolUse start must be an object");
        // Parked calls are still in the table, so their index counts as repeated too.
        if (state.open_tool_calls.contains(*index)) return malformed("Bedrock stream repeated a tool-call start");
        auto id = read_required_text(tool->as_object(), "toolUseId", "Bedrock toolUseId");
        if (!id) return from_text(std::move(id.error()));
        auto tool_name = read_required_text(tool->as_object(), "name", "Bedrock tool name");
        if (!tool_name) return from_text(std::move(tool_name.error()));
        // Runs after both names are read and before anything is stored, so a refused start leaves
        // no call and no event behind.
        if (auto ok = admit_tool_call_index(state, *index); !ok) return ok;

        events::OpenToolCall call;
        // Copied, not moved: the ToolCallStarted event below takes the original strings.
        call.call_id = *id;
        call.name = *tool_name;
        call.started = true;
        state.open_tool_calls.emplace(*index, std::move(call));
        events.emplace_back(events::ToolCallStarted{*index, std::move(*id), std::move(*tool_name), false, {}, {}});
        return {};
    }

    Step on_block_delta(StreamState& state, const json::Object& payload, EventList& events) {
        auto index = block_index(payload);
        if (!index) return std::unexpected(std::move(index.error()));
        const json::Value* delta_value = payload.find("delta");
        if (delta_value == nullptr || !delta_value->is_object())
            return malformed("Bedrock contentBlockDelta.delta must be an object");
        const json::Object& delta = delta_value->as_object();

        // A "text" that isn't a string falls through to the other kinds and, if none matches, is
        // reported as unsupported.
        if (const json::Value* text = delta.find("text"); text != nullptr && text->is_string()) {
            if (!text->as_string().empty()) events.emplace_back(events::TextDelta{text->as_string()});
            return {};
        }
        if (const json::Value* tool = delta.find("toolUse"); tool != nullptr && !tool->is_null()) {
            // Arguments need an open call at the same index; text and reasoning deltas don't.
            auto found = state.open_tool_calls.find(*index);
            if (found == state.open_tool_calls.end()) return malformed("Bedrock emitted arguments before a tool start");
            if (!tool->is_object()) return malformed("Bedrock toolUse delta must be an object");
            const json::Value* input = tool->find("input");
            if (input == nullptr || !input->is_string()) return malformed("Bedrock tool input delta must be text");
            const std::string& piece = input->as_string();
            if (piece.empty()) return {};
            // Charged before the append, so a piece over the budget is neither stored nor
            // announced.
            if (auto ok = charge_output_budget(state, piece.size()); !ok) return ok;
            found->second.arguments.append(piece);
            events.emplace_back(events::ToolArgumentsDelta{*index, piece});
            return {};
        }
        // A reasoning delta without usable text is accepted and yields no event.
        if (const json::Value* reasoning = delta.find("reasoningContent")) {
            const json::Value* text = reasoning->find("text");
            if (text != nullptr && text->is_string() && !text->as_string().empty()) {
                if (auto ok = charge_reasoning_output(state, text->as_string().size()); !ok) return ok;
                events.emplace_back(events::ReasoningTextDelta{text->as_string()});
            }
            return {};
        }
        return malformed("Bedrock content block delta is unsupported (key " + first_key(delta) + ")");
    }

    Step on_block_stop(StreamState& state, const json::Object& payload, EventList& events) {
        auto index = block_index(payload);
        if (!index) return std::unexpected(std::move(index.error()));
        auto found = state.open_tool_calls.find(*index);
        // Only tool blocks enter the table, so the stop of a text or reasoning block finds nothing
        // and is no error.
        if (found == state.open_tool_calls.end()) return {};
        // The call is taken out of the table before completion is tried and goes back below only
        // if it is not done. The iterator is dead after the erase.
        events::OpenToolCall call = std::move(found->second);
        state.open_tool_calls.erase(found);
        complete_tool_call_at_block_stop(state, *index, call, events);
        if (call.done) return {};
        // A call without argument text waits for the stop reason at "metadata".
        pending_tool_completions_.insert(*index);
        state.open_tool_calls.emplace(*index, std::move(call));
        return {};
    }

    Step on_metadata(StreamState& state, const json::Object& payload, EventList& events) {
        const json::Value* usage_value = payload.find("usage");
        if (usage_value == nullptr || !usage_value->is_object())
            return malformed("Bedrock metadata.usage must be an object");
        const json::Object& usage = usage_value->as_object();

        auto input = read_optional_count(usage, "inputTokens", "Bedrock usage");
        if (!input) return from_text(std::move(input.error()));
        auto cache_read = read_zero_default_count(usage, "cacheReadInputTokens", "Bedrock cacheReadInputTokens");
        if (!cache_read) return std::unexpected(std::move(cache_read.error()));
        auto cache_write = read_zero_default_count(usage, "cacheWriteInputTokens", "Bedrock cacheWriteInputTokens");
        if (!cache_write) return std::unexpected(std::move(cache_write.error()));
        // Stays unset when inputTokens is absent, even if cache counts are present. Otherwise the
        // cache counts are added: 100 input, 20 read and 30 written give 150.
        std::optional<std::uint64_t> input_total;
        if (*input) {
            auto total = sum_persistable_counts(**input, *cache_read, *cache_write, "Bedrock input");
            if (!total) return from_text(std::move(total.error()));
            input_total = *total;
        }
        auto output = read_optional_count(usage, "outputTokens", "Bedrock usage");
        if (!output) return from_text(std::move(output.error()));
        // Read a second time as an optional: cache_write turns absence into 0 for the sums, while
        // the reported usage can leave the field unset.
        auto creation = read_optional_count(usage, "cacheWriteInputTokens", "Bedrock usage");
        if (!creation) return from_text(std::move(creation.error()));
        auto one_hour = read_bedrock_cache_details(usage, *cache_write);
        if (!one_hour) return from_text(std::move(one_hour.error()));

        TokenUsage reported;
        reported.input_tokens = input_total;
        reported.output_tokens = *output;
        reported.cached_input_tokens = *cache_read;
        reported.cache_creation_input_tokens = *creation;
        reported.cache_creation_1h_input_tokens = *one_hour;
        // Position of the usage event, taken before the append; fail_after_usage cuts the list
        // back to just behind it. If the list was empty and two calls were completed before a
        // third failed, the result is the usage and one Failed.
        const std::size_t usage_at = events.size();
        events.emplace_back(events::Usage{std::move(reported)});

        // Without a stored reason the frame reports usage only. The reset below means a later
        // metadata frame can't produce a second terminal event from the same reason.
        if (!state.stop_reason) return {};
        const std::string reason = std::move(*state.stop_reason);
        state.stop_reason.reset();
        const bool truncated = is_truncating(reason);

        // A failed completion ends the frame with the usage and that failure alone.
        auto fail_after_usage = [&](Failure failure) {
            events.resize(usage_at + 1);
            events.emplace_back(events::Failed{std::move(failure)});
        };

        if (!truncated) {
            std::set<std::uint32_t> pending = std::move(pending_tool_completions_);
            pending_tool_completions_.clear();
            // The set is ordered, so calls complete by ascending index whatever order their blocks
            // stopped in: stops for 3 and then 1 complete 1 first.
            for (std::uint32_t index : pending) {
                auto found = state.open_tool_calls.find(index);
                if (found == state.open_tool_calls.end()) continue;
                events::OpenToolCall call = std::move(found->second);
                state.open_tool_calls.erase(found);
                // Under a reason such as "guardrail_intervened" the parked call is dropped without
                // an event. It has already left the table, so the leftover check below doesn't
                // count it.
                if (!completes_calls(reason)) continue;
                if (auto ok = events::complete_tool_call(index, call, events); !ok) {
                    fail_after_usage(std::move(ok.error()));
                    return {};
                }
            }
        } else {
            // On truncation the whole table is closed together, parked calls and unfinished ones
            // alike, and the resulting events go out ahead of the terminal one.
            auto closed = events::close_tool_calls_at_incomplete(state.open_tool_calls);
            if (!closed) {
                fail_after_usage(std::move(closed.error()));
                return {};
            }
            for (ProviderEvent& e : *closed) events.push_back(std::move(e));
            state.open_tool_calls.clear();
        }

        Boxed<Failure> deferred = std::move(state.deferred_failure);
        state.deferred_failure.reset();
        // A deferred failure replaces the terminal event. After truncation it is discarded and the
        // stream ends as Incomplete.
        if (deferred && !truncated) {
            state.open_tool_calls.clear();
            events.emplace_back(events::Failed{std::move(*deferred)});
            return {};
        }
        // Anything still open here never had its block stopped, since parked calls were removed
        // above. That outranks the stop reason, even "end_turn".
        if (!state.open_tool_calls.empty()) {
            state.open_tool_calls.clear();
            events.emplace_back(events::Failed{
                build_failure(FailureClass::malformed_response, "provider stream ended with an incomplete tool call")});
            return {};
        }
        events.push_back(terminal_for_stop(state, reason));
        return {};
    }

    // Indexes of stopped calls that were not done. The calls themselves stay in
    // state.open_tool_calls, and on_metadata looks each one up again.
    std::set<std::uint32_t> pending_tool_completions_;
};

}  // namespace

std::unique_ptr<DialectNormalizer> make_bedrock_normalizer() { return std::make_unique<BedrockNormalizer>(); }

// Yields the one-hour share only when the breakdown accounts for the whole write. With cache_write
// 300, entries of 200 for "5m" and 100 for "1h" give 100; 200 and 50 give nullopt; 200 and 150 are
// an error.
std::expected<std::optional<std::uint64_t>, std::string> read_bedrock_cache_details(const json::Object& usage,
                                                                                    std::uint64_t cache_write) {
    using Result = std::optional<std::uint64_t>;
    const json::Value* details = usage.find("cacheDetails");
    if (details == nullptr || details->is_null()) return Result{};
    const json::Array* entries = details->if_array();
    if (entries == nullptr) return std::unexpected(std::string("Bedrock cacheDetails must be an array"));
    // Nothing was written, so the entries are not even validated.
    if (cache_write == 0) return Result{};

    std::uint64_t five_minutes = 0;
    std::uint64_t one_hour = 0;
    bool incomplete = false;
    for (const json::Value& entry : *entries) {
        if (!entry.is_object()) return std::unexpected(std::string("Bedrock cacheDetails entry must be an object"));
        auto tokens = accepted_count(entry.find("inputTokens"));
        if (!tokens)
            return std::unexpected(std::string("Bedrock cacheDetails inputTokens must be a non-negative integer"));
        const json::Value* ttl = entry.find("ttl");
        const std::string* ttl_text = ttl != nullptr ? ttl->if_string() : nullptr;
        std::uint64_t* sum = nullptr;
        if (ttl_text != nullptr && *ttl_text == "5m") sum = &five_minutes;
        if (ttl_text != nullptr && *ttl_text == "1h") sum = &one_hour;
        if (sum == nullptr) {
            // An entry with an unknown or missing ttl still needs a valid count. It makes the
            // split unknown, but the known sums are still checked against the total below.
            incomplete = true;
            continue;
        }
        auto added = sum_persistable_counts(*sum, *tokens, "Bedrock cacheDetails");
        if (!added) return std::unexpected(std::move(added.error()));
        *sum = *added;
    }
    auto total = sum_persistable_counts(five_minutes, one_hour, "Bedrock cacheDetails");
    if (!total) return std::unexpected(std::move(total.error()));
    if (*total > cache_write)
        return std::unexpected(std::string("Bedrock cacheDetails TTL counts exceed cacheWriteInputTokens"));
    if (incomplete || *total != cache_write) return Result{};
    // A 0 here is a known value: every written token was reported under "5m".
    return one_hour;
}

// Best effort: an unparsable payload or a missing message gives nullopt, never an error, so the
// exception's own failure still goes out. A detail that is built is also logged here.
std::optional<std::string> read_bedrock_exception_detail(std::string_view payload) {
    auto parsed = json::parse_json_value(payload);
    if (!parsed) return std::nullopt;
    const json::Value* message = parsed->find("message");
    if (message == nullptr || !message->is_string()) return std::nullopt;
    std::optional<std::string> detail = build_provider_detail(std::nullopt, message->as_string(), {});
    if (detail) log_provider_declared_failure(kDialectName, *detail);
    return detail;
}

}  // namespace cvn::dialects::bedrock
