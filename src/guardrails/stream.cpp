// The streamed output guardrail. See stream.hpp.
#include "guardrails/stream.hpp"

#include <utility>

#include "guardrails/output.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::guardrails {

using events::EventKind;
using events::ProviderEvent;
using records::Failure;

// Turns either reply shape into one decision and checks types only. What the action means is left
// to call_enforce_output_segment, which accepts nothing but "allow".
std::optional<SegmentDecision> read_segment_decision(std::string_view reply) {
    auto parsed = json::parse_strict_json_value(reply, 129);
    if (!parsed) return std::nullopt;
    // Slots in the order action, release, pending, failure, so both shapes share the checks below.
    // They point into parsed, which must outlive them. The array ["allow","abc"] fills two slots
    // and leaves pending and failure absent.
    const json::Value* members[4] = {nullptr, nullptr, nullptr, nullptr};
    if (const json::Object* object = parsed->if_object()) {
        members[0] = object->find("action");
        members[1] = object->find("release");
        members[2] = object->find("pending");
        members[3] = object->find("failure");
    } else if (const json::Array* array = parsed->if_array()) {
        // An empty array has no action, and a fifth element is refused, although unknown object
        // members are ignored.
        if (array->empty() || array->size() > 4) return std::nullopt;
        for (std::size_t i = 0; i < array->size(); ++i) members[i] = &(*array)[i];
    } else {
        return std::nullopt;
    }
    SegmentDecision decision;
    if (members[0] == nullptr || !members[0]->is_string()) return std::nullopt;
    decision.action = members[0]->as_string();
    // Absent texts are empty; null is no text at all.
    for (int i = 1; i <= 2; ++i) {
        // An absent pending therefore means that nothing is held any longer, and the caller counts
        // the text as settled.
        if (members[i] == nullptr) continue;
        if (!members[i]->is_string()) return std::nullopt;
        (i == 1 ? decision.release : decision.pending) = members[i]->as_string();
    }
    // A failure member that cannot be read voids the whole reply, even when the action is "allow".
    if (members[3] != nullptr) {
        auto read = records::read_failure(records::Input::value(*members[3]));
        if (!read) return std::nullopt;
        decision.failure = std::move(*read);
    }
    return decision;
}

namespace {

// What guard_output_stream does with an event: held text joins the open segment, a thought part
// forms a segment of its own, a boundary closes the segment and then goes out, a passed event goes
// out without closing it, and a refused one fails the stream.
enum class GuardClass : std::uint8_t { held, thought_part, boundary, passed, refused };

GuardClass classify(const ProviderEvent& event) noexcept {
    switch (event.kind()) {
        case EventKind::text_delta:
        case EventKind::refusal_delta:
        case EventKind::provider_text_delta:
        case EventKind::provider_refusal_delta:
        case EventKind::reasoning_text_delta:
        case EventKind::reasoning_summary_delta:
        case EventKind::thinking_delta:
        case EventKind::reasoning_content_delta:
        case EventKind::redacted_thinking: return GuardClass::held;
        case EventKind::gemini_thought_part: return GuardClass::thought_part;
        case EventKind::provider_output_item_started:
        case EventKind::provider_output_item_completed:
        case EventKind::text_block_started: return GuardClass::boundary;
        // These carry no text for the check and leave the open segment as it is. Held text gets
        // out ahead of a closing event only because the caller sets terminal, which settles the
        // segment first.
        case EventKind::thinking_signature:
        case EventKind::encrypted_reasoning:
        case EventKind::safeguard_results:
        case EventKind::usage:
        case EventKind::completed:
        case EventKind::incomplete:
        case EventKind::completed_at_stop_sequence:
        case EventKind::paused_turn:
        case EventKind::failed: return GuardClass::passed;
        // A kind not listed above fails the stream, so a new event kind stays blocked until it is
        // given a class here.
        default: return GuardClass::refused;
    }
}

// The owner and the text of a held event.
std::pair<SegmentOwner, std::string> take_held(ProviderEvent& event) {
    // Moves the text and any id out of the event, which must not be forwarded afterwards. The
    // owner keeps what released_event needs to rebuild an event of the same kind in the same
    // place.
    switch (event.kind()) {
        case EventKind::text_delta:
            return {{EventKind::text_delta, 0, {}}, std::move(event.get_if<events::TextDelta>()->text)};
        case EventKind::refusal_delta:
            return {{EventKind::refusal_delta, 0, {}}, std::move(event.get_if<events::RefusalDelta>()->text)};
        case EventKind::reasoning_text_delta:
            return {{EventKind::reasoning_text_delta, 0, {}},
                    std::move(event.get_if<events::ReasoningTextDelta>()->text)};
        case EventKind::provider_text_delta: {
            auto& e = *event.get_if<events::ProviderTextDelta>();
            return {{EventKind::provider_text_delta, e.output_index, std::move(e.item_id)}, std::move(e.text)};
        }
        case EventKind::provider_refusal_delta: {
            auto& e = *event.get_if<events::ProviderRefusalDelta>();
            return {{EventKind::provider_refusal_delta, e.output_index, std::move(e.item_id)}, std::move(e.text)};
        }
        case EventKind::reasoning_summary_delta: {
            auto& e = *event.get_if<events::ReasoningSummaryDelta>();
            // The summary index becomes part_index, so two summary parts of one item count as
            // different owners and are decided separately.
            return {{EventKind::reasoning_summary_delta, e.output_index, std::move(e.item_id), e.summary_index},
                    std::move(e.text)};
        }
        case EventKind::thinking_delta: {
            auto& e = *event.get_if<events::ThinkingDelta>();
            return {{EventKind::thinking_delta, e.index, {}}, std::move(e.text)};
        }
        case EventKind::reasoning_content_delta: {
            auto& e = *event.get_if<events::ReasoningContentDelta>();
            return {{EventKind::reasoning_content_delta, 0, std::move(e.route_sha256)}, std::move(e.text)};
        }
        // Reached only for redacted thinking, as classify sends no other unlisted kind here. A
        // kind newly classed as held needs its own case both here and in released_event.
        default: {
            auto& e = *event.get_if<events::RedactedThinking>();
            return {{EventKind::redacted_thinking, e.index, {}}, std::move(e.data)};
        }
    }
}

// Null when the part is not an object, has no text member, or holds something other than a string
// there. The pointer reaches into the part and is valid only while the part lives.
const std::string* thought_text(const json::Value& part) {
    const json::Object* object = part.if_object();
    const json::Value* text = object != nullptr ? object->find("text") : nullptr;
    return text != nullptr ? text->if_string() : nullptr;
}

// The event of `owner` carrying released text.
ProviderEvent released_event(const StreamGuardState& state, const SegmentOwner& owner, std::string text) {
    // The reverse of take_held: output_index and item_id return to whichever field they were taken
    // from, such as the block index of thinking or the route digest of reasoning content.
    switch (owner.kind) {
        case EventKind::text_delta: return events::TextDelta{std::move(text)};
        case EventKind::refusal_delta: return events::RefusalDelta{std::move(text)};
        case EventKind::reasoning_text_delta: return events::ReasoningTextDelta{std::move(text)};
        case EventKind::provider_text_delta:
            return events::ProviderTextDelta{owner.output_index, owner.item_id, std::move(text)};
        case EventKind::provider_refusal_delta:
            return events::ProviderRefusalDelta{owner.output_index, owner.item_id, std::move(text)};
        case EventKind::redacted_thinking: return events::RedactedThinking{owner.output_index, std::move(text)};
        case EventKind::reasoning_summary_delta:
            // The part index comes before the item id here, the other way round from SegmentOwner.
            return events::ReasoningSummaryDelta{owner.output_index, owner.part_index, owner.item_id, std::move(text)};
        case EventKind::thinking_delta: return events::ThinkingDelta{owner.output_index, std::move(text)};
        case EventKind::reasoning_content_delta: return events::ReasoningContentDelta{owner.item_id, std::move(text)};
        default: {
            // The stored part is shared and const, so a copy is changed. Only its text member is
            // replaced; every other member, the signature among them, goes out as it came.
            json::Value part = state.thought_part ? *state.thought_part : json::Value();
            if (json::Value* member = part.find("text")) *member = json::Value(std::move(text));
            return events::GeminiThoughtPart{std::make_shared<const json::Value>(std::move(part))};
        }
    }
}

using CallOutcome = std::expected<std::optional<std::string>, Failure>;

// Sends all the held text and stores what the reply still holds back. The result is a failure that
// ends the stream, no value when there is nothing to emit, or the text to emit now.
boost::asio::awaitable<CallOutcome> call_enforce_output_segment(StreamGuardState& state, ControlPlane& control_plane,
                                                                bool final) {
    // An interim call with nothing held would decide nothing. A final call is made even then, so
    // the control plane learns that the segment has ended.
    if (state.pending.empty() && !final) co_return std::optional<std::string>{};
    const std::size_t sent = state.pending.size();
    json::Object argument;
    argument.reserve(4);
    argument.insert_new("request_id", json::Value(state.request_id));
    argument.insert_new("pending", json::Value(state.pending));
    argument.insert_new("final", json::Value(final));
    argument.insert_new("settled_bytes", json::Value(state.settled_bytes));
    ControlPlaneReply reply = co_await control_plane.call(kEnforceOutputSegmentMethod,
                                                          json::serialize_json_value(json::Value(std::move(argument))));
    if (!reply) co_return std::unexpected(build_guardrail_incomplete_failure());
    std::optional<SegmentDecision> decision = read_segment_decision(*reply);
    if (!decision) co_return std::unexpected(build_guardrail_incomplete_failure());
    // Any other action ends the stream, with the reply's own failure if it has one. Rewritten text
    // therefore has to arrive as the release of an "allow".
    if (decision->action != "allow") {
        if (decision->failure) co_return std::unexpected(std::move(*decision->failure));
        co_return std::unexpected(build_guardrail_incomplete_failure());
    }
    // Settled bytes are those sent minus those still held, whatever the length of the release: 11
    // bytes sent and 5 still pending add 6, even if the released text was rewritten to 20. The
    // comparison keeps the unsigned subtraction from wrapping when pending did not shrink. The
    // count runs on across segments.
    state.pending = std::move(decision->pending);
    if (sent > state.pending.size()) state.settled_bytes += sent - state.pending.size();
    // An empty release becomes no value, so that no empty delta is sent.
    if (decision->release.empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(decision->release));
}

}  // namespace

boost::asio::awaitable<ReleasedEvents> request_segment_decision(StreamGuardState& state, ControlPlane& control_plane) {
    std::vector<ProviderEvent> out;
    if (!state.owner) co_return out;
    CallOutcome released = co_await call_enforce_output_segment(state, control_plane, true);
    if (!released) co_return std::unexpected(std::move(released.error()));
    // The owner is cleared only after a successful decision, so the next text opens a new segment.
    // It is moved to a local first because the released event is still built from it.
    const SegmentOwner owner = std::move(*state.owner);
    state.owner.reset();
    // A thought part goes out once decided, also when all its text was held back: it carries
    // the signature the provider needs on the next turn.
    if (owner.kind == EventKind::gemini_thought_part) {
        // With nothing released the part goes out with an empty text. The stored part is dropped
        // only afterwards, since released_event copies it.
        out.push_back(released_event(state, owner, released->value_or(std::string())));
        state.thought_part.reset();
    } else if (*released) {
        out.push_back(released_event(state, owner, std::move(**released)));
    }
    co_return out;
}

namespace {

// Ends the open segment, its released text joining `out`.
boost::asio::awaitable<std::optional<Failure>> end_segment(StreamGuardState& state, ControlPlane& control_plane,
                                                           std::vector<ProviderEvent>& out) {
    // Without an open segment this makes no call and adds nothing, so callers need not test for
    // one. No value means success.
    ReleasedEvents ended = co_await request_segment_decision(state, control_plane);
    if (!ended) co_return std::move(ended.error());
    for (ProviderEvent& e : *ended) out.push_back(std::move(e));
    co_return std::nullopt;
}

}  // namespace

// The state is read and changed on both sides of each co_await, so calls for one stream must
// follow one another and the state must outlive them. The result may be empty: the text is then
// still held, which is no error.
boost::asio::awaitable<ReleasedEvents> guard_output_stream(ProviderEvent event, StreamGuardState* state,
                                                           ControlPlane& control_plane, bool terminal) {
    std::vector<ProviderEvent> out;
    if (state == nullptr) {
        out.push_back(std::move(event));
        co_return out;
    }
    std::optional<Failure> failure;
    // Runs before the event itself is looked at, so the last held text goes out ahead of the
    // terminal event. If this decision fails, the terminal event is not sent either.
    if (terminal) failure = co_await end_segment(*state, control_plane, out);
    if (failure) co_return std::unexpected(std::move(*failure));
    switch (classify(event)) {
        case GuardClass::held: {
            auto [owner, text] = take_held(event);
            // One call must not mix texts of two owners. When deltas move from output index 0 to
            // 1, the text of 0 gets its final decision and joins the output before the text of 1
            // is added to pending.
            if (state->owner && *state->owner != owner) failure = co_await end_segment(*state, control_plane, out);
            if (failure) co_return std::unexpected(std::move(*failure));
            // Copied, not moved, because the owner is needed again for the released event. It
            // stays in the state so that a later final decision knows where the remaining text
            // belongs.
            state->owner = owner;
            state->pending += text;
            CallOutcome released = co_await call_enforce_output_segment(*state, control_plane, false);
            if (!released) co_return std::unexpected(std::move(released.error()));
            if (*released) out.push_back(released_event(*state, owner, std::move(**released)));
            break;
        }
        case GuardClass::thought_part: {
            // Settles earlier text first so that it keeps its place ahead of the thought part.
            failure = co_await end_segment(*state, control_plane, out);
            if (failure) co_return std::unexpected(std::move(*failure));
            const auto& part = event.get_if<events::GeminiThoughtPart>()->part;
            const std::string* text = part ? thought_text(*part) : nullptr;
            if (text == nullptr) {
                out.push_back(std::move(event));  // nothing readable: it only keeps its place
                break;
            }
            // One part is one whole value, so its text is decided at once, as a segment of its own.
            state->owner = SegmentOwner{EventKind::gemini_thought_part, 0, {}};
            // Both the owner and the part must be set before end_segment, which picks the event
            // kind from one and copies the other.
            state->thought_part = part;
            state->pending += *text;
            failure = co_await end_segment(*state, control_plane, out);
            if (failure) co_return std::unexpected(std::move(*failure));
            break;
        }
        // The event marks a change of place in the output, so text held from before it has to go
        // out first.
        case GuardClass::boundary:
            failure = co_await end_segment(*state, control_plane, out);
            if (failure) co_return std::unexpected(std::move(*failure));
            out.push_back(std::move(event));
            break;
        case GuardClass::passed: out.push_back(std::move(event)); break;
        // Fails without asking the control plane. Events already gathered in this call are dropped
        // with it.
        case GuardClass::refused: co_return std::unexpected(build_guardrail_incomplete_failure());
    }
    co_return out;
}

}  // namespace cvn::guardrails
