// The gemini_generate_content dialect.
#include "dialects/gemini.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "dialects/fields.hpp"
#include "dialects/images.hpp"
#include "dialects/messages.hpp"
#include "json/writer.hpp"
#include "respond.hpp"
#include "stream_errors.hpp"

namespace cvn::dialects::gemini {

namespace {

// Converts Gemini stream chunks, one JSON object per frame, into provider events. normalize_frame
// looks at a provider error, then usage, then a prompt block, then the parts of the single
// candidate and last its finish reason. The finish reason becomes a terminal event held in
// StreamState, after which frames are read for usage alone. read_part and convert_function_call
// charge reasoning, images and tool arguments against the output limits before emitting them,
// while read_usage merges the counts of successive frames and replaces the reported usage.
constexpr std::string_view kDialectName = "gemini_generate_content";
// Cached counts that ran ahead of the prompt count wait here; bounded so a provider cannot grow it.
constexpr std::size_t kMaxPendingCachedCounts = 4096;
// Floor for the charge of a part kept whole, so that many tiny parts still use up the budget: 20
// bytes of JSON cost 64, 500 bytes cost 500.
constexpr std::uint64_t kMinThoughtPartCharge = 64;

using Step = std::expected<void, Failure>;

std::unexpected<Failure> malformed(std::string message) {
    return std::unexpected(build_malformed_stream_failure(std::move(message)));
}
// The same failure as malformed, but marked as not eligible for failover. Image parts without a
// media type or data use it.
std::unexpected<Failure> malformed_without_failover(std::string message) {
    Failure failure = build_malformed_stream_failure(std::move(message));
    failure.failover_eligible = false;
    return std::unexpected(std::move(failure));
}

// JSON null counts as absent, so a frame with "error": null goes on as an ordinary frame.
bool present(const json::Value* value) { return value != nullptr && !value->is_null(); }

// 0 when absent or null; only a persistable non-negative integer otherwise.
std::expected<std::uint64_t, Failure> read_count(const json::Object& usage, std::string_view key,
                                                 std::string_view label) {
    const json::Value* value = usage.find(key);
    if (!present(value)) return 0;
    if (const std::uint64_t* n = value->if_u64(); n != nullptr && *n <= kMaxPersistableCount) return *n;
    return malformed(std::string(label) + " must be a non-negative integer");
}

// The match is exact. A reason missing from this list ends as an internal provider failure in
// terminal_for_finish, not as a refusal.
bool is_policy_finish(std::string_view reason) {
    return reason == "SAFETY" || reason == "RECITATION" || reason == "SPII" || reason == "BLOCKLIST" ||
           reason == "PROHIBITED_CONTENT" || reason == "IMAGE_SAFETY";
}

// Unknown reasons become a failure, so a reason this code does not know is not reported as a
// completed answer.
ProviderEvent terminal_for_finish(std::string_view reason) {
    if (reason == "STOP" || reason == "FINISH_REASON_UNSPECIFIED") return events::Completed{};
    if (reason == "MAX_TOKENS") return events::Incomplete{};
    if (is_policy_finish(reason))
        return events::Failed{build_refusal_failure(stream_errors::classify_policy_category(reason, std::nullopt))};
    return events::Failed{
        build_failure(records::FailureClass::provider_internal, "provider ended the stream unexpectedly")};
}

// Holds the state of one stream. The call counter, the largest counts and the pending cached
// counts are not reset, so a second stream on the same instance would inherit them.
class GeminiNormalizer final : public DialectNormalizer {
public:
    // A provider error or a blocked prompt is a Failed event with an ok return. The error return
    // is for frames that cannot be read or that pass a limit.
    Step normalize_frame(StreamState& state, const FrameView& frame, EventList& events) override {
        auto parsed = parse_frame_json(frame.data);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        const json::Object& response = *parsed;
        const json::Value* usage = response.find("usageMetadata");

        // Once a terminal event is held, candidates, errors and block reasons in later frames are
        // ignored.
        if (state.held_terminal) {
            if (present(usage)) return read_usage(state, *usage);
            return {};
        }

        // Comes before usage, so counts in an error frame are not read. An error that is not an
        // object still fails the stream, just without code or message.
        if (const json::Value* error = response.find("error"); present(error)) {
            std::optional<std::string_view> code;
            std::optional<std::string_view> message;
            if (error->is_object()) {
                if (const json::Value* s = error->find("status"); s != nullptr && s->is_string()) code = s->as_string();
                if (const json::Value* m = error->find("message"); m != nullptr && m->is_string())
                    message = m->as_string();
            }
            events.emplace_back(events::Failed{
                build_provider_error_failure(state.provider_error_context, kDialectName, code, message, std::nullopt)});
            return {};
        }

        // Must run before the block check and the candidate: a blocked prompt sends the usage of
        // its own frame ahead of its failure.
        if (present(usage)) {
            if (auto ok = read_usage(state, *usage); !ok) return ok;
        }

        if (const json::Value* feedback = response.find("promptFeedback"); present(feedback)) {
            if (!feedback->is_object()) return malformed("Gemini promptFeedback must be an object");
            const json::Value* reason = feedback->find("blockReason");
            if (present(reason)) {
                if (!reason->is_string()) return malformed("Gemini promptFeedback.blockReason must be text");
                const std::string& text = reason->as_string();
                // The unspecified value is treated as no block, and the frame's candidate is still
                // read.
                if (text != "BLOCK_REASON_UNSPECIFIED") {
                    // This failure is emitted at once and not held, so the usage has to go out
                    // first. The reset is needed because a moved-from optional still holds a value
                    // and would look like unreported usage.
                    if (state.reported_usage) {
                        events.emplace_back(events::Usage{std::move(*state.reported_usage)});
                        state.reported_usage.reset();
                    }
                    events.emplace_back(events::Failed{
                        build_refusal_failure(stream_errors::classify_policy_category(text, std::nullopt))});
                    return {};
                }
            }
        }

        const json::Value* candidates = response.find("candidates");
        if (!present(candidates)) return {};
        const json::Array* list = candidates->if_array();
        if (list == nullptr) return malformed("Gemini candidates must be an array");
        // A frame without a candidate is valid, for instance one that carries only usage.
        if (list->empty()) return {};
        // The events for text and reasoning carry no candidate number, so the output of two
        // candidates would run together.
        if (list->size() > 1) return malformed("Gemini stream must contain one candidate");
        const json::Object* candidate = list->front().if_object();
        if (candidate == nullptr) return malformed("Gemini candidate must be an object");

        if (const json::Value* content = candidate->find("content"); present(content)) {
            if (!content->is_object()) return malformed("Gemini candidate content must be an object");
            const json::Value* parts = content->find("parts");
            if (parts == nullptr || !parts->is_array()) return malformed("Gemini candidate parts must be an array");
            // Parts are converted in order. When one fails, the events of the parts before it stay
            // in the list.
            for (const json::Value& part : parts->as_array()) {
                if (auto ok = read_part(state, part, events); !ok) return ok;
            }
        }

        const json::Value* finish = candidate->find("finishReason");
        if (!present(finish)) return {};
        if (!finish->is_string()) return malformed("Gemini finishReason must be text");
        // Set after the parts, so the last text of the frame is emitted. Holding the event instead
        // of emitting it lets usage in later frames still be counted.
        state.held_terminal = terminal_for_finish(finish->as_string());
        state.held_at = std::chrono::steady_clock::now();
        return {};
    }

    // Takes effect at the next read_usage call; usage already stored in the state is not
    // recomputed.
    void set_explicit_cache_creation(std::optional<std::uint64_t> tokens) noexcept {
        explicit_cache_creation_ = tokens;
    }

private:
    // Picks one kind per part in a fixed order: thought, function call, inline data, text. A
    // signed part is also emitted whole before its ordinary events.
    Step read_part(StreamState& state, const json::Value& value, EventList& events) {
        const json::Object* part = value.if_object();
        if (part == nullptr) return malformed("Gemini candidate part must be an object");
        const json::Value* thought_value = part->find("thought");
        // Only the boolean true marks a thought; a string or number makes it an ordinary part.
        const bool thought =
            thought_value != nullptr && thought_value->if_bool() != nullptr && *thought_value->if_bool();
        const json::Value* text_value = part->find("text");
        const std::string* text = text_value != nullptr ? text_value->if_string() : nullptr;
        const bool has_text = text != nullptr && !text->empty();

        // A thought without text has nothing to show as a delta, and a signature would be lost in
        // one, so both keep the whole JSON. A function call with a signature therefore gives the
        // whole part and then its three tool events.
        const bool kept_whole = (thought && !has_text) || part->contains("thoughtSignature");
        if (kept_whole) {
            JsonSize size = measure_json_size(value);
            if (!size.within_limit) return malformed(std::string(kOutputLimitMessage));
            // The charge covers the whole JSON, including any thought text, which is why that text
            // is not charged again below.
            if (auto ok = charge_reasoning_output(state, std::max<std::uint64_t>(size.bytes, kMinThoughtPartCharge));
                !ok)
                return ok;
            // The event owns a copy, because value belongs to the parsed frame, which is gone when
            // normalize_frame returns.
            events.emplace_back(events::GeminiThoughtPart{std::make_shared<const json::Value>(value)});
        }

        if (thought) {
            if (has_text) {
                if (!kept_whole) {
                    if (auto ok = charge_reasoning_output(state, text->size()); !ok) return ok;
                }
                events.emplace_back(events::ReasoningTextDelta{*text});
            }
            // A thought ends here, so a function call or image inside it is not converted.
            return {};
        }

        if (const json::Value* call = part->find("functionCall"); present(call))
            return convert_function_call(state, *call, events);

        if (const json::Value* inline_data = part->find("inlineData")) {
            const json::Value* mime = inline_data->find("mimeType");
            if (mime == nullptr || !mime->is_string())
                return malformed_without_failover("Gemini image requires a media type");
            const json::Value* data = inline_data->find("data");
            if (data == nullptr || !data->is_string())
                return malformed_without_failover("Gemini image requires base64 data");
            auto url = validate_generated_image(mime->as_string(), data->as_string());
            if (!url) return std::unexpected(std::move(url.error()));
            if (auto ok = charge_image_output(state, url->size()); !ok) return ok;
            events.emplace_back(events::Image{std::move(*url)});
            return {};
        }

        // A part with none of the known members is skipped without an error. Text of another type
        // is refused, and empty text gives no event.
        if (!present(text_value)) return {};
        if (text == nullptr) return malformed("Gemini text part must be text");
        if (has_text) events.emplace_back(events::TextDelta{*text});
        return {};
    }

    // Gemini delivers a call in one piece, so the started, arguments and completed events are
    // emitted together.
    Step convert_function_call(StreamState& state, const json::Value& value, EventList& events) {
        const json::Object* call = value.if_object();
        if (call == nullptr) return malformed("Gemini functionCall must be an object");
        auto name = read_required_text(*call, "name", "Gemini functionCall name");
        if (!name) return std::unexpected(malformed_failure_from_text(std::move(name.error())));
        const std::uint32_t index = call_counter_++;

        std::string call_id;
        if (const json::Value* id = call->find("id"); id != nullptr && id->is_string() && !id->as_string().empty()) {
            call_id = id->as_string();
        } else {
            // A missing, empty or non-text id is replaced by one built from the counter: the first
            // call of a stream becomes "gemini-call-0".
            call_id = "gemini-call-" + std::to_string(index);
        }

        std::string arguments;
        const json::Value* args = call->find("args");
        // Absent arguments mean an empty object, but an explicit null is refused like every other
        // non-object.
        if (args == nullptr) {
            arguments = "{}";
        } else if (args->is_object()) {
            arguments = json::serialize_json_value(*args);
        } else {
            return malformed("Gemini functionCall args must be an object");
        }
        if (auto ok = charge_output_budget(state, arguments.size()); !ok) return ok;

        // Filled with copies, since the originals are moved into the events below.
        // finish_tool_call runs before the first event is added, so a call it rejects leaves none
        // behind.
        events::OpenToolCall open;
        open.call_id = call_id;
        open.name = *name;
        open.arguments = arguments;
        open.started = true;
        auto completed = events::finish_tool_call(open);
        if (!completed) return malformed(std::move(completed.error()));

        events.emplace_back(events::ToolCallStarted{index, std::move(call_id), std::move(*name), false, {}, {}});
        events.emplace_back(events::ToolArgumentsDelta{index, std::move(arguments)});
        events.emplace_back(events::ToolCallCompleted{index, std::move(*completed)});
        return {};
    }

    // Ok when `count` may join the pending set with `bound` as the release bound.
    Step admit_pending(std::uint64_t count, std::uint64_t bound) const {
        // The set holds distinct values, so a repeated count takes no new place.
        if (pending_cached_.contains(count)) return {};
        // Counts only the entries above bound, as those up to it are about to be released. With
        // 50, 80 and 120 pending and a bound of 80, one is waiting.
        auto waiting =
            static_cast<std::size_t>(std::distance(pending_cached_.upper_bound(bound), pending_cached_.end()));
        if (waiting < kMaxPendingCachedCounts) return {};
        return malformed("Gemini pending cache counts exceed the size limit");
    }

    // Reads and checks everything before it changes a member, so a refused frame leaves the
    // earlier totals as they were.
    Step read_usage(StreamState& state, const json::Value& value) {
        const json::Object* usage = value.if_object();
        if (usage == nullptr) return malformed("Gemini usageMetadata must be an object");
        auto thoughts = read_count(*usage, "thoughtsTokenCount", "Gemini thoughtsTokenCount");
        if (!thoughts) return std::unexpected(std::move(thoughts.error()));
        auto candidates = read_count(*usage, "candidatesTokenCount", "Gemini candidatesTokenCount");
        if (!candidates) return std::unexpected(std::move(candidates.error()));
        auto prompt = read_count(*usage, "promptTokenCount", "Gemini promptTokenCount");
        if (!prompt) return std::unexpected(std::move(prompt.error()));
        auto cached = read_count(*usage, "cachedContentTokenCount", "Gemini cachedContentTokenCount");
        if (!cached) return std::unexpected(std::move(cached.error()));
        // Checks this frame's own sum, because the early return below skips the check on the
        // merged totals.
        if (auto sum = sum_persistable_counts(*candidates, *thoughts, "Gemini output"); !sum)
            return std::unexpected(malformed_failure_from_text(std::move(sum.error())));
        // read_count gives 0 for an absent member too, so presence is asked separately. Without
        // this, a frame lacking a prompt count would look like a prompt of 0.
        const bool prompt_present = present(usage->find("promptTokenCount"));
        const bool candidates_present = present(usage->find("candidatesTokenCount"));

        // A cached count ahead of the prompt count waits until a prompt count covers it.
        if (prompt_present && *prompt < *cached) {
            // A bound of 0 releases nothing. Of such a frame only the cached count is kept: with
            // prompt 100 and cached 300, the 300 waits and the reported usage does not change.
            if (auto ok = admit_pending(*cached, 0); !ok) return ok;
            pending_cached_.insert(*cached);
            return {};
        }

        // Totals only grow: a smaller or missing count in a later frame does not lower what was
        // seen before.
        const std::uint64_t largest_prompt = std::max(largest_prompt_, *prompt);
        const std::uint64_t largest_candidates =
            candidates_present ? std::max(largest_candidates_, *candidates) : largest_candidates_;
        const std::uint64_t largest_thoughts = thoughts_seen_ ? std::max(largest_thoughts_, *thoughts) : *thoughts;
        auto output = sum_persistable_counts(largest_candidates, largest_thoughts, "Gemini output");
        if (!output) return std::unexpected(malformed_failure_from_text(std::move(output.error())));
        // Uses the new prompt maximum as the bound, since the loop below releases entries up to
        // it, and runs before the assignments so that a refusal changes nothing.
        if (auto ok = admit_pending(*cached, largest_prompt); !ok) return ok;

        largest_prompt_ = largest_prompt;
        largest_candidates_ = largest_candidates;
        largest_thoughts_ = largest_thoughts;
        thoughts_seen_ = true;
        // The set is sorted, so the loop can stop at the first entry the prompt does not cover.
        // With 50, 80 and 120 pending and a prompt of 100, 80 is settled and 120 stays.
        while (!pending_cached_.empty() && *pending_cached_.begin() <= largest_prompt_) {
            settled_cached_ = std::max(settled_cached_, *pending_cached_.begin());
            pending_cached_.erase(pending_cached_.begin());
        }
        // Reached only when the frame has no prompt count; otherwise the earlier branch has
        // already caught it.
        if (*cached > largest_prompt_) {
            pending_cached_.insert(*cached);
        } else {
            settled_cached_ = std::max(settled_cached_, *cached);
        }

        // With no prompt count yet, publishing would report zero input tokens beside a cached
        // count known to be waiting.
        if (largest_prompt_ == 0 && !pending_cached_.empty()) return {};
        TokenUsage reported;
        reported.input_tokens = largest_prompt_;
        reported.output_tokens = *output;
        if (explicit_cache_creation_) {
            // The minimum keeps the subtraction below from wrapping. With 300 settled, an explicit
            // 200 gives 200 created and 100 cached, while an explicit 500 gives 300 and 0.
            const std::uint64_t creation = std::min(settled_cached_, *explicit_cache_creation_);
            reported.cache_creation_input_tokens = creation;
            reported.cache_creation_1h_input_tokens = 0;
            reported.cached_input_tokens = settled_cached_ - creation;
            reported.cache_creation_counted_as_cached = true;
        } else {
            reported.cached_input_tokens = settled_cached_;
        }
        // A share of the output, not an addition: 50 candidate and 20 thought tokens give an
        // output of 70 with 20 of reasoning.
        reported.reasoning_tokens = largest_thoughts_;
        state.reported_usage = std::move(reported);
        return {};
    }

    std::uint32_t call_counter_ = 0;
    bool thoughts_seen_ = false;
    std::uint64_t largest_thoughts_ = 0;
    std::uint64_t largest_prompt_ = 0;
    std::uint64_t largest_candidates_ = 0;
    // Largest cached count that a prompt count has covered, so it does not exceed largest_prompt_.
    std::uint64_t settled_cached_ = 0;
    std::set<std::uint64_t> pending_cached_;
    std::optional<std::uint64_t> explicit_cache_creation_;
};

}  // namespace

std::unique_ptr<DialectNormalizer> make_gemini_normalizer() { return std::make_unique<GeminiNormalizer>(); }

void set_explicit_cache_creation(StreamState& state, std::optional<std::uint64_t> tokens) {
    // Does nothing when the state has no normalizer or one of another dialect, since the cast then
    // gives null.
    if (auto* normalizer = dynamic_cast<GeminiNormalizer*>(state.normalizer.get())) {
        normalizer->set_explicit_cache_creation(tokens);
    }
}

// Returns the reason as sent, including the unspecified value that normalize_frame ignores.
// Feedback of the wrong shape gives none instead of a failure.
std::optional<std::string> read_gemini_block_reason(const json::Object& response) {
    const json::Value* feedback = response.find("promptFeedback");
    if (feedback == nullptr || !feedback->is_object()) return std::nullopt;
    const json::Value* reason = feedback->find("blockReason");
    if (reason == nullptr || !reason->is_string()) return std::nullopt;
    return reason->as_string();
}

}  // namespace cvn::dialects::gemini
