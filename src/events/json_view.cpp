// The events JSON view.
#include "events/json_view.hpp"

#include <type_traits>
#include <utility>

namespace cvn::events {

namespace {

using json::Object;
using json::Value;

// Turns a provider event into a flat JSON object. write_event_json stores the kind name first,
// then std::visit picks the write_fields overload for the alternative held in event.data, and that
// overload adds its own keys through the put helpers. No overload writes "kind", so a new one must
// leave that key alone too. append_failure_events_json runs the same conversion over the events
// that a stream failure resolves to.
void put(Object& o, const char* key, Value v) { o.insert_new(key, std::move(v)); }
void put_u64(Object& o, const char* key, std::uint64_t n) { put(o, key, Value(n)); }
void put_text(Object& o, const char* key, const std::string& text) { put(o, key, Value(text)); }
// Keeps the key even when the count is absent, so a reader can tell a reported 0 (written as 0)
// from a count that was not reported (written as null).
void put_count(Object& o, const char* key, const std::optional<std::uint64_t>& n) {
    put(o, key, n ? Value(*n) : Value(nullptr));
}

// The first four counts are present in every usage view, as a number or null. The two
// cache-creation counts follow the other convention and leave their key out when absent.
void write_usage(Object& o, const TokenUsage& u) {
    put_count(o, "input_tokens", u.input_tokens);
    put_count(o, "output_tokens", u.output_tokens);
    put_count(o, "cached_input_tokens", u.cached_input_tokens);
    put_count(o, "reasoning_tokens", u.reasoning_tokens);
    // Tests presence, not value: an optional holding 0 still writes the key with 0.
    if (u.cache_creation_input_tokens) put_u64(o, "cache_creation_input_tokens", *u.cache_creation_input_tokens);
    if (u.cache_creation_1h_input_tokens)
        put_u64(o, "cache_creation_1h_input_tokens", *u.cache_creation_1h_input_tokens);
}

// A missing part is shown as null rather than by leaving the key out, so this view has the same
// shape either way.
void write_fields(Object& o, const GeminiThoughtPart& e) { put(o, "part", e.part ? *e.part : Value(nullptr)); }
void write_fields(Object& o, const TextDelta& e) { put_text(o, "text", e.text); }
void write_fields(Object& o, const Image& e) { put_text(o, "url", e.url); }
void write_fields(Object& o, const RefusalDelta& e) { put_text(o, "text", e.text); }
void write_fields(Object& o, const ChoiceLogprobsDelta& e) {
    put_u64(o, "choice_index", e.choice_index);
    // Logprobs are rebuilt as a JSON value by the records helper; without them the key stays,
    // holding null.
    put(o, "logprobs", e.logprobs ? records::make_chat_logprobs_value(*e.logprobs) : Value(nullptr));
}
void write_fields(Object& o, const ProviderTextDelta& e) {
    put_u64(o, "output_index", e.output_index);
    put_text(o, "item_id", e.item_id);
    put_text(o, "text", e.text);
}
void write_fields(Object& o, const ProviderResponsesLogprobs& e) {
    put_u64(o, "output_index", e.output_index);
    put_text(o, "item_id", e.item_id);
    put_u64(o, "content_index", e.content_index);
    put_text(o, "phase", e.phase);
    // Already a JSON value, so it goes in as structure and not as quoted text.
    put(o, "records", e.records);
}
void write_fields(Object& o, const ProviderRefusalDelta& e) {
    put_u64(o, "output_index", e.output_index);
    put_text(o, "item_id", e.item_id);
    put_text(o, "text", e.text);
}
// One template serves each kind of output item event. K is not used in the body because
// write_event_json has already written the kind by the time this runs.
template <EventKind K>
void write_fields(Object& o, const OutputItemEvent<K>& e) {
    put_u64(o, "output_index", e.output_index);
    put(o, "item_type", Value(provider_item_kind_name(e.item_type)));
    // Shares the public helper, so item_id, status and phase are left out when absent instead of
    // being shown as null.
    write_item_status_fields(o, e.item_id, e.status, e.phase);
}
void write_fields(Object& o, const ReasoningSummaryDelta& e) {
    put_u64(o, "output_index", e.output_index);
    put_u64(o, "summary_index", e.summary_index);
    put_text(o, "item_id", e.item_id);
    put_text(o, "text", e.text);
}
void write_fields(Object& o, const ThinkingDelta& e) {
    put_u64(o, "index", e.index);
    put_text(o, "text", e.text);
}
void write_fields(Object& o, const ThinkingSignature& e) {
    put_u64(o, "index", e.index);
    put_text(o, "signature", e.signature);
}
void write_fields(Object& o, const RedactedThinking& e) {
    put_u64(o, "index", e.index);
    put_text(o, "data", e.data);
}
void write_fields(Object& o, const EncryptedReasoning& e) {
    put_u64(o, "output_index", e.output_index);
    put_text(o, "item_id", e.item_id);
    put_text(o, "encrypted_content", e.encrypted_content);
}
void write_fields(Object& o, const ReasoningTextDelta& e) { put_text(o, "text", e.text); }
void write_fields(Object& o, const ReasoningContentDelta& e) {
    put_text(o, "route_sha256", e.route_sha256);
    put_text(o, "text", e.text);
}
void write_fields(Object& o, const ToolCallStarted& e) {
    put_u64(o, "index", e.index);
    put_text(o, "call_id", e.call_id);
    put_text(o, "name", e.name);
    // Written only when true; a reader must take a missing "custom" as false.
    if (e.custom) put(o, "custom", Value(true));
    if (e.namespace_) put_text(o, "namespace", *e.namespace_);
    if (e.caller) put(o, "caller", *e.caller);
}
void write_fields(Object& o, const ToolArgumentsDelta& e) {
    put_u64(o, "index", e.index);
    put_text(o, "text", e.text);
}
// The values come from the finished record in e.call; only the index belongs to the event itself.
// The four optional fields at the end are left out when absent.
void write_fields(Object& o, const ToolCallCompleted& e) {
    put_u64(o, "index", e.index);
    put_text(o, "call_id", e.call.call_id);
    put_text(o, "name", e.call.name);
    // Stays a JSON string holding the argument text and is not parsed into a nested object, so its
    // spacing and key order show as they were recorded.
    put_text(o, "raw_arguments", e.call.raw_arguments);
    if (e.call.namespace_) put_text(o, "namespace", *e.call.namespace_);
    if (e.call.caller) put(o, "caller", *e.call.caller);
    if (e.call.item_id) put_text(o, "item_id", *e.call.item_id);
    if (e.call.status) put(o, "status", Value(provider_item_status_name(*e.call.status)));
}
void write_fields(Object& o, const ServerToolUseStarted& e) {
    put_u64(o, "index", e.index);
    put_text(o, "call_id", e.call_id);
    put_text(o, "name", e.name);
}
void write_fields(Object& o, const ServerToolArgumentsDelta& e) {
    put_u64(o, "index", e.index);
    put_text(o, "text", e.text);
}
void write_fields(Object& o, const ServerToolUseCompleted& e) {
    put_u64(o, "index", e.index);
    put_text(o, "call_id", e.call.call_id);
    put_text(o, "name", e.call.name);
    put_text(o, "raw_arguments", e.call.raw_arguments);
}
void write_fields(Object& o, const ServerToolResult& e) {
    put_u64(o, "index", e.index);
    put_text(o, "block", e.block);
}
template <EventKind K>
void write_fields(Object& o, const HostedToolItemEvent<K>& e) {
    put_u64(o, "output_index", e.output_index);
    put_text(o, "item_id", e.item_id);
    put_text(o, "item_type", e.item_type);
    // The item goes in as text, so a JSON item appears as a quoted string inside the view.
    put_text(o, "item", e.item);
}
void write_fields(Object& o, const HostedToolItemProgress& e) {
    put_u64(o, "output_index", e.output_index);
    put_text(o, "item_id", e.item_id);
    put_text(o, "event_type", e.event_type);
    put_text(o, "payload", e.payload);
}
void write_fields(Object& o, const ProviderTextAnnotation& e) {
    put_u64(o, "output_index", e.output_index);
    put_text(o, "item_id", e.item_id);
    put_text(o, "annotation", e.annotation);
}
void write_fields(Object& o, const TextBlockStarted& e) { put_u64(o, "index", e.index); }
void write_fields(Object& o, const CitationDelta& e) {
    put_u64(o, "index", e.index);
    put_text(o, "citation", e.citation);
}
void write_fields(Object& o, const SafeguardResults& e) { put(o, "results", e.results); }
void write_fields(Object& o, const Usage& e) { write_usage(o, e.usage); }
// The four empty overloads are needed because std::visit must be able to call the visitor with
// each alternative of the variant. The views of these events hold the kind and nothing else.
void write_fields(Object&, const Completed&) {}
void write_fields(Object&, const Incomplete&) {}
void write_fields(Object&, const CompletedAtStopSequence&) {}
void write_fields(Object&, const PausedTurn&) {}
// The class and the refusal reason are written by name, not by enum number. The reason is left out
// when the failure has none.
void write_fields(Object& o, const Failed& e) {
    put(o, "failure_class", Value(records::name_of(e.failure.failure_class)));
    put_text(o, "safe_message", e.failure.safe_message);
    if (e.failure.refusal_reason) put(o, "refusal_reason", Value(records::name_of(*e.failure.refusal_reason)));
}

}  // namespace

// Sits outside the unnamed namespace because the header declares it for other callers. That
// declaration also lets the OutputItemEvent writer above call it before this definition.
void write_item_status_fields(json::Object& object, const std::optional<std::string>& item_id,
                              std::optional<ProviderItemStatus> status, std::optional<MessagePhase> phase) {
    if (item_id) put_text(object, "item_id", *item_id);
    if (status) put(object, "status", Value(provider_item_status_name(*status)));
    if (phase) put(object, "phase", Value(message_phase_name(*phase)));
}

json::Object write_event_json(const ProviderEvent& event) {
    Object view;
    // A local copy, so the relabelling below changes the shown name only. The visit still goes by
    // the alternative in event.data, not by this value.
    EventKind kind = event.kind();
    // Both completion kinds read as "completed"; the matched stop sequence is not shown.
    if (kind == EventKind::completed_at_stop_sequence) kind = EventKind::completed;
    // Must come before the visit, so that "kind" is the first key inserted.
    put(view, "kind", Value(event_kind_name(kind)));
    // The overload is chosen at compile time for each alternative, so adding an event type without
    // a usable write_fields overload breaks the build instead of giving a view with missing
    // fields.
    std::visit([&](const auto& fields) { write_fields(view, fields); }, event.data);
    return view;
}

std::optional<records::Failure> append_failure_events_json(dialects::StreamState& state, json::Array& views,
                                                           records::Failure failure) {
    // Takes the failure by move and may update the stream state, so calling this twice for one
    // failure is not the same as calling it once.
    auto resolved = dialects::resolve_stream_failure(state, std::move(failure));
    // Returns before anything is appended, which is what leaves the caller's array as it was when
    // the failure has to be reported.
    if (!resolved) return std::move(resolved.error());
    // Views are added after those already in the array, in the order the events were resolved. An
    // empty result adds nothing and still counts as handled.
    for (const ProviderEvent& event : *resolved) views.emplace_back(write_event_json(event));
    return std::nullopt;
}

}  // namespace cvn::events
