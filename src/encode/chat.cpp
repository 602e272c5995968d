// The Chat Completions encoders. The chunk encoder writes the fixed parts of every chunk once
// and the hot deltas (content, refusal, reasoning, tool arguments) straight into the frame
// buffer, so a steady stream of deltas allocates nothing; rarer shapes build a JSON value.
#include "encode/chat.hpp"
#include "encode/chat_body.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "dialects/logprobs.hpp"
#include "json/reader.hpp"
#include "json/scan.hpp"
#include "json/writer.hpp"
#include "records/shared_fields.hpp"
#include "spare_buffers.hpp"
#include "web_search.hpp"

namespace cvn::encode {

using namespace events;

// Copies each frame into a string of its own, in frame order, so the result no longer depends on
// the shared byte buffer.
std::vector<std::string> FrameList::to_strings() const {
    std::vector<std::string> frames;
    frames.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) frames.emplace_back((*this)[i]);
    return frames;
}

// Keeps the first count frames. ends_ holds the offset at which each closed frame stops, so with
// ends_ {10, 25, 40} a call with 1 cuts the bytes to 10 and leaves ends_ {10}. A count at or above
// the number of closed frames returns at once, so bytes written after the last closed frame stay
// in the buffer.
void FrameList::truncate(std::size_t count) noexcept {
    if (count >= ends_.size()) return;
    bytes_.resize(count == 0 ? 0 : ends_[count - 1]);
    ends_.resize(count);
}

namespace {
// An ordinary event's frames take a few hundred bytes.
struct FrameRoom : SpareBuffers {
    FrameRoom() noexcept : SpareBuffers(1024, 64) {}
};
}  // namespace

// The ends are cleared together with handing over the bytes, because offsets without their buffer
// would point past its end. Views of earlier frames must not be used after this.
void FrameList::give_room_back() noexcept {
    ends_.clear();
    ThreadSpares<FrameRoom>::give_back(bytes_);
}

// The capacity is checked after the take, so the list has room for the requested bytes whatever
// size the spare buffer turns out to be.
void FrameList::take_room(std::size_t bytes) {
    ThreadSpares<FrameRoom>::take(bytes_, bytes);
    if (bytes_.capacity() < bytes) bytes_.reserve(bytes);
}

void FrameList::release_spare_room() noexcept { ThreadSpares<FrameRoom>::release(); }

namespace {

using Status = std::expected<void, PublicError>;

// The returned std::unexpected converts to any std::expected with a PublicError error, so a step
// can return it directly.
std::unexpected<PublicError> refuse(std::string_view message) {
    return std::unexpected(invalid_provider_stream(message));
}

// ---------------------------------------------------------------------------------------------
// Chunk writing

// The literals go in with their lengths known: every frame writes them.
void open_chunk(const ChatEncoder& encoder, std::string& out) {
    // The head ends inside the open choices array, and the literal after it stops just before the
    // delta's value. The caller must write exactly one JSON value next and then call close_chunk,
    // or the frame is not valid JSON.
    out += encoder.chunk_head;
    out += std::string_view("{\"index\":0,\"delta\":");
}

// finish_reason (null when empty), logprobs (null when absent), the tail.
void close_chunk(const ChatEncoder& encoder, std::string_view finish_reason, const json::Value* logprobs,
                 FrameList& frames) {
    std::string& out = frames.buffer();
    // An ordinary delta has neither a finish reason nor logprobs, so its ending is one literal.
    // The other branch writes the same members in the same order, each either null or its value.
    if (finish_reason.empty() && logprobs == nullptr) {
        out += std::string_view(",\"finish_reason\":null,\"logprobs\":null}]");
    } else {
        out += std::string_view(",\"finish_reason\":");
        if (finish_reason.empty())
            out += std::string_view("null");
        else
            json::write_json_string(finish_reason, out);
        out += std::string_view(",\"logprobs\":");
        if (logprobs == nullptr)
            out += std::string_view("null");
        else
            json::serialize_json_value(*logprobs, out);
        out += std::string_view("}]");
    }
    // The tail closes the chunk object and adds the blank line that ends an SSE event, so the
    // frame may be closed only after it.
    out += encoder.chunk_tail;
    frames.close_frame();
}

// A chunk whose delta is {"<member>": text}, the text after "\n\n" when separated.
void text_chunk(const ChatEncoder& encoder, std::string_view member, std::string_view text, bool separated,
                FrameList& frames) {
    std::string& out = frames.buffer();
    // skip_plain_run needs this argument; its result is not read here.
    bool high = false;
    // The run reaches the end of the text only when no byte of it needs an escape. Empty text
    // passes too and gives an empty string member. Only text is checked: member goes in as it
    // stands on both paths, so it must be a name that needs no escaping.
    if (json::skip_plain_run(text.data(), text.data() + text.size(), high) == text.data() + text.size()) {
        // Nothing to escape (the usual delta): the frame's pieces are copied in one step, the same
        // bytes open_chunk, the escape and close_chunk would write.
        constexpr std::string_view open = "{\"index\":0,\"delta\":{\"";
        constexpr std::string_view quote = "\":\"";
        // These are four characters, two backslashes and two letters n: the JSON escape of a blank
        // line. Raw newlines here would break both the JSON string and the SSE data line.
        constexpr std::string_view separator = "\\n\\n";
        constexpr std::string_view close = "\"},\"finish_reason\":null,\"logprobs\":null}]";
        // This sum must name the same pieces as the put calls below, since they write without a
        // bounds check. For member "content" and text "Hi" without a separator it is 21 + 7 + 3 +
        // 2 + 41 = 74 bytes plus head and tail; a separator adds 4.
        const std::size_t n = encoder.chunk_head.size() + open.size() + member.size() + quote.size() +
                              (separated ? separator.size() : 0) + text.size() + close.size() +
                              encoder.chunk_tail.size();
        const std::size_t at = out.size();
        const std::size_t size = at + n;
        // Written in place: a plain resize would zero the bytes first. The size is returned as
        // computed: libstdc++ 12 hands the operation the grown capacity.
        out.resize_and_overwrite(size, [&](char* data, std::size_t) noexcept {
            // The bytes before this offset belong to earlier frames and survive the resize. The
            // buffer may move while it grows, so none of the pieces may be a view into it.
            char* w = data + at;
            const auto put = [&w](std::string_view piece) {
                std::memcpy(w, piece.data(), piece.size());
                w += piece.size();
            };
            put(encoder.chunk_head);
            put(open);
            put(member);
            put(quote);
            if (separated) put(separator);
            put(text);
            put(close);
            put(encoder.chunk_tail);
            return size;
        });
        frames.close_frame();
        return;
    }
    // One growth for the frame, whatever its text needs escaped.
    out.reserve(out.size() + encoder.chunk_head.size() + encoder.chunk_tail.size() + member.size() + text.size() + 96);
    open_chunk(encoder, out);
    out += std::string_view("{\"");
    out += member;
    out += std::string_view("\":\"");
    if (separated) out += std::string_view("\\n\\n");
    // Only the escaped characters are appended here; the surrounding quotes come from the literals
    // before and after.
    json::append_json_escaped(text, out);
    out += std::string_view("\"}");
    close_chunk(encoder, {}, nullptr, frames);
}

// Sends a delta that was built as a JSON value, for images, tool starts and annotations. An empty
// finish_reason and a null logprobs pointer are both written as null.
void value_chunk(const ChatEncoder& encoder, const json::Value& delta, std::string_view finish_reason,
                 const json::Value* logprobs, FrameList& frames) {
    std::string& out = frames.buffer();
    open_chunk(encoder, out);
    json::serialize_json_value(delta, out);
    close_chunk(encoder, finish_reason, logprobs, frames);
}

// Sends a chunk that carries its news outside the delta: a finish reason or logprobs. The delta is
// still present, as an empty object.
void empty_delta_chunk(const ChatEncoder& encoder, std::string_view finish_reason, const json::Value* logprobs,
                       FrameList& frames) {
    std::string& out = frames.buffer();
    open_chunk(encoder, out);
    out += "{}";
    close_chunk(encoder, finish_reason, logprobs, frames);
}

// Ends a stream with an error: one frame with the error body, then the [DONE] frame. No
// finish_reason chunk comes before them.
void error_frames(const PublicError& error, FrameList& frames) {
    append_sse_data(build_error_body(error), frames.buffer());
    frames.close_frame();
    frames.append_frame(kSseDoneFrame);
}

// ---------------------------------------------------------------------------------------------
// Event handling

void reasoning_chunk(ChatEncoder& encoder, const ProviderEvent& event, FrameList& frames) {
    // Leaving before the merge keeps reasoning_merge untouched while reasoning is hidden.
    if (!encoder.reasoning_visible) return;
    // The exposed flag is passed as skip_reasoning_content: when that text already goes out under
    // "reasoning_content", it must not be repeated under "reasoning".
    auto piece = merge_reasoning_piece(encoder.reasoning_merge, event, encoder.reasoning_output_exposed);
    if (piece) text_chunk(encoder, "reasoning", piece->text, piece->separated, frames);
}

// Records the call before announcing it, because three later steps rely on the record:
// tool_arguments looks up the index, tool_completion compares identity and bytes, and
// terminal_sequence picks "tool_calls" when any call has started. The tables are created by the
// first start, so a turn without tools has none.
void tool_start(ChatEncoder& encoder, const ToolCallStarted& start, FrameList& frames) {
    ChatEncoder::ToolCalls& calls = encoder.tool_calls ? *encoder.tool_calls : encoder.tool_calls.emplace();
    calls.started.insert_or_assign(start.index, ChatEncoder::StartedCall{start.call_id, start.name});
    // The empty string is entered at once because tool_arguments takes a missing entry to mean
    // that the call never started. A call without any argument delta then compares equal to empty
    // raw arguments on completion.
    calls.streamed_arguments.insert_or_assign(start.index, std::string());
    if (start.custom) calls.custom.insert(start.index);
    json::Object entry;
    entry.reserve(4);
    entry.insert_new("index", start.index);
    entry.insert_new("id", start.call_id);
    if (start.custom) {
        entry.insert_new("type", "custom");
        entry.insert_new("custom", json::Object{{"name", start.name}, {"input", ""}});
    } else {
        entry.insert_new("type", "function");
        entry.insert_new("function", json::Object{{"name", start.name}, {"arguments", ""}});
    }
    // The array is filled by emplace_back, since a braced list would copy the entry instead of
    // moving it.
    json::Array entries;
    entries.emplace_back(std::move(entry));
    value_chunk(encoder, json::Object{{"tool_calls", std::move(entries)}}, {}, nullptr, frames);
}

// Refuses before it writes anything, so a delta for an unknown index leaves no half-written frame.
// An accepted delta is both sent and appended to the call's gathered arguments.
Status tool_arguments(ChatEncoder& encoder, const ToolArgumentsDelta& delta, FrameList& frames) {
    constexpr std::string_view kEarly = "Chat tool arguments arrived before tool-call start.";
    ChatEncoder::ToolCalls* calls = encoder.tool_calls.get();
    if (calls == nullptr) return refuse(kEarly);
    const auto found = calls->streamed_arguments.find(delta.index);
    if (found == calls->streamed_arguments.end()) return refuse(kEarly);
    found->second += delta.text;
    const bool custom = calls->custom.contains(delta.index);
    std::string& out = frames.buffer();
    open_chunk(encoder, out);
    // Later chunks carry only the index and the new fragment; the client joins them to the id and
    // name sent by tool_start. For index 0 and text 12 the delta is
    // {"tool_calls":[{"index":0,"function":{"arguments":"12"}}]}.
    out += "{\"tool_calls\":[{\"index\":";
    json::write_json_u64(delta.index, out);
    out += custom ? ",\"custom\":{\"input\":" : ",\"function\":{\"arguments\":";
    json::write_json_string(delta.text, out);
    // Closes, in order, the function or custom object, the entry, the array and the delta.
    out += "}}]}";
    close_chunk(encoder, {}, nullptr, frames);
    return {};
}

// Sends nothing: the client already has the whole call from the start and its deltas. It only
// checks that the completed call agrees with what was streamed, since bytes already sent cannot be
// taken back.
Status tool_completion(const ChatEncoder& encoder, const ToolCallCompleted& completion) {
    // Stands in when no call was ever started, so that such a completion runs through the same
    // checks and is refused for its missing start.
    static const ChatEncoder::ToolCalls none;
    const ChatEncoder::ToolCalls& calls = encoder.tool_calls ? *encoder.tool_calls : none;
    if (completion.call.custom != calls.custom.contains(completion.index))
        return refuse("Chat tool completion changed its custom tool kind.");
    const auto start = calls.started.find(completion.index);
    const auto streamed = calls.streamed_arguments.find(completion.index);
    // The comparison is byte for byte, not by JSON meaning. Fragments {"a": and 1} match raw
    // arguments {"a":1}, while the same object with an added space is refused.
    const std::string_view arguments =
        streamed == calls.streamed_arguments.end() ? std::string_view() : std::string_view(streamed->second);
    if (start == calls.started.end() || start->second.call_id != completion.call.call_id ||
        start->second.name != completion.call.name || completion.call.raw_arguments != arguments)
        return refuse("Chat tool completion changed streamed identity or bytes.");
    return {};
}

// Writes the end of a stream in a fixed order: sealed reasoning, annotations, the finish_reason
// chunk, usage, then [DONE]. The first two are deltas of the message and so must come before the
// chunk that finishes it.
Status terminal_sequence(ChatEncoder& encoder, const ProviderEvent& event, FrameList& frames) {
    // Set before the checks below, so a refusal here also closes the encoder to further events.
    encoder.terminal = true;
    const bool incomplete = event.kind() == EventKind::incomplete;
    // An incomplete turn reports "length" even if it started tool calls; "tool_calls" and "stop"
    // are chosen only for the other terminals.
    const std::string_view finish_reason = incomplete                       ? "length"
                                           : encoder.tool_calls && !encoder.tool_calls->started.empty() ? "tool_calls"
                                                                            : "stop";
    if (event.is_completion()) {
        auto request = encoder.seal.finish();
        if (!request) return std::unexpected(std::move(request.error()));
        // A request from the tracker means there is reasoning to carry into a later turn. When it
        // is exposed, its text has already gone out as deltas; otherwise the caller must have set
        // reasoning_carrier before passing in the terminal event, or the turn is refused.
        if (*request && !encoder.reasoning_output_exposed) {
            if (!encoder.reasoning_carrier)
                return refuse("Chat reasoning content was not sealed by the gateway authority.");
            text_chunk(encoder, "reasoning_content", *encoder.reasoning_carrier, false, frames);
        }
    }
    if (encoder.web_search && encoder.web_search_annotations != nullptr) {
        // Annotations are computed over the complete answer text that encode_event gathered, so
        // they can only be sent at the end. An empty list becomes absent and sends no chunk.
        auto annotations = take_nonempty_string(
            encoder.web_search_annotations(encoder.content_text, encoder.web_search->results, false));
        if (annotations)
            value_chunk(encoder, json::Object{{"annotations", std::move(*annotations)}}, {}, nullptr, frames);
    }
    empty_delta_chunk(encoder, finish_reason, nullptr, frames);
    // Sent only when the client asked for usage and a report with both input and output counts
    // arrived. It follows the finish_reason chunk and precedes [DONE].
    if (encoder.include_usage && encoder.usage) build_chat_usage_chunk(encoder, frames);
    frames.append_frame(kSseDoneFrame);
    return {};
}

// Checks the stream's state, lets the seal tracker see the event, and only then writes. An event
// that the tracker rejects therefore produces no bytes, and event kinds that send nothing are
// still tracked.
Status encode_event(ChatEncoder& encoder, const ProviderEvent& event, FrameList& frames) {
    if (!encoder.started) return refuse("Chat stream must be started before provider events.");
    if (encoder.terminal) return refuse("Chat stream received an event after its terminal.");
    if (auto tracked = encoder.seal.track(event); !tracked) return tracked;
    // The full answer text is needed only for the annotations in terminal_sequence, so without web
    // search it is not kept.
    if (encoder.web_search) {
        if (const auto* t = event.get_if<TextDelta>()) encoder.content_text += t->text;
        if (const auto* p = event.get_if<ProviderTextDelta>()) encoder.content_text += p->text;
    }
    // The kind decides which payload the event holds, which is why the get_if results in these
    // cases are dereferenced without a null check.
    switch (event.kind()) {
        case EventKind::text_delta:
            text_chunk(encoder, "content", event.get_if<TextDelta>()->text, false, frames);
            return {};
        case EventKind::provider_text_delta:
            text_chunk(encoder, "content", event.get_if<ProviderTextDelta>()->text, false, frames);
            return {};
        case EventKind::refusal_delta:
            text_chunk(encoder, "refusal", event.get_if<RefusalDelta>()->text, false, frames);
            return {};
        case EventKind::provider_refusal_delta:
            text_chunk(encoder, "refusal", event.get_if<ProviderRefusalDelta>()->text, false, frames);
            return {};
        case EventKind::image:
            value_chunk(encoder,
                        json::Object{{"images", json::Array{build_image_url_part(event.get_if<Image>()->url)}}}, {},
                        nullptr, frames);
            return {};
        case EventKind::choice_logprobs_delta: {
            const auto& delta = *event.get_if<ChoiceLogprobsDelta>();
            // A delta without logprobs still sends a chunk, with an empty delta and null logprobs.
            if (!delta.logprobs) {
                empty_delta_chunk(encoder, {}, nullptr, frames);
            } else {
                const json::Value logprobs = records::make_chat_logprobs_value(*delta.logprobs);
                empty_delta_chunk(encoder, {}, &logprobs, frames);
            }
            return {};
        }
        case EventKind::reasoning_summary_delta:
        case EventKind::thinking_delta:
        case EventKind::reasoning_text_delta: reasoning_chunk(encoder, event, frames); return {};
        case EventKind::reasoning_content_delta: {
            const auto& delta = *event.get_if<ReasoningContentDelta>();
            // Exposed text goes out unchanged under its own member. Hidden text falls to
            // reasoning_chunk and may appear merged under "reasoning"; empty text also goes there,
            // where the merge yields no piece and nothing is sent.
            if (encoder.reasoning_output_exposed && !delta.text.empty())
                text_chunk(encoder, "reasoning_content", delta.text, false, frames);
            else
                reasoning_chunk(encoder, event, frames);
            return {};
        }
        case EventKind::tool_call_started: tool_start(encoder, *event.get_if<ToolCallStarted>(), frames); return {};
        case EventKind::tool_arguments_delta:
            return tool_arguments(encoder, *event.get_if<ToolArgumentsDelta>(), frames);
        case EventKind::tool_call_completed: return tool_completion(encoder, *event.get_if<ToolCallCompleted>());
        case EventKind::usage: {
            const auto& usage = event.get_if<Usage>()->usage;
            // Nothing is sent yet. Each report with both counts replaces the one before, and the
            // last one is written by terminal_sequence; a partial report leaves the stored one as
            // it was.
            if (usage.input_tokens && usage.output_tokens) encoder.usage = usage;
            return {};
        }
        // These kinds are refused instead of dropped, so the client is not handed a turn that
        // silently lacks part of what the provider did.
        case EventKind::server_tool_use_started:
        case EventKind::server_tool_arguments_delta:
        case EventKind::server_tool_use_completed:
        case EventKind::server_tool_result: return refuse("Chat cannot represent a provider server tool.");
        case EventKind::hosted_tool_item_started:
        case EventKind::hosted_tool_item_progress:
        case EventKind::hosted_tool_item_completed:
            return refuse("Chat cannot represent a provider-hosted Responses tool item.");
        case EventKind::provider_responses_logprobs:
            return refuse("Responses probability events require the Responses encoder");
        case EventKind::completed:
        case EventKind::incomplete:
        case EventKind::completed_at_stop_sequence:
        case EventKind::paused_turn: return terminal_sequence(encoder, event, frames);
        case EventKind::failed:
            // The encoder reports success here: the error frames are the proper output for this
            // event, and a refusal would make encode_chat_event cut them off again.
            encoder.terminal = true;
            error_frames(map_failure_to_public_error(event.get_if<Failed>()->failure), frames);
            return {};
        default: return {};
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The chunk encoder

ChatEncoder new_chat_encoder(std::string_view request_id, std::string_view model, std::int64_t created,
                             bool include_usage, std::vector<std::string> ignored_parameters) {
    ChatEncoder encoder;
    // The id depends only on the request id, so a streamed chunk and a collected body for the same
    // request carry the same one.
    encoder.id = derive_prefixed_id("chatcmpl", request_id);
    encoder.model = std::string(model);
    encoder.created = created;
    encoder.include_usage = include_usage;
    encoder.ignored_parameters = std::move(ignored_parameters);

    // The head is built once from id, created and model. Changing those fields on the encoder
    // afterwards does not change the chunks. It stops inside the choices array, so the next bytes
    // are either a choice or the closing bracket.
    std::string& head = encoder.chunk_head;
    head.reserve(96 + encoder.id.size() + encoder.model.size());
    head = "data: {\"id\":";
    json::write_json_string(encoder.id, head);
    head += ",\"object\":\"chat.completion.chunk\",\"created\":";
    json::write_json_i64(created, head);
    head += ",\"model\":";
    json::write_json_string(encoder.model, head);
    head += ",\"choices\":[";

    // Without ignored parameters the tail is just the closing brace and the blank line. With one
    // named "seed" it becomes ,"x-corvane-ignored-parameters":["seed"]} and the blank line, so
    // every chunk ended by close_chunk repeats the list.
    std::string& tail = encoder.chunk_tail;
    if (!encoder.ignored_parameters.empty()) {
        tail = ",\"x-corvane-ignored-parameters\":[";
        for (std::size_t i = 0; i < encoder.ignored_parameters.size(); ++i) {
            if (i != 0) tail += ',';
            json::write_json_string(encoder.ignored_parameters[i], tail);
        }
        tail += ']';
    }
    tail += "}\n\n";
    return encoder;
}

// Must be called once before any event, since encode_event refuses an encoder that has not
// started. Its only frame announces the assistant role; a second call is refused before anything
// is written.
std::expected<void, PublicError> start_chat_stream(ChatEncoder& encoder, FrameList& out) {
    if (encoder.started) return refuse("Chat stream was started more than once.");
    encoder.started = true;
    std::string& bytes = out.buffer();
    open_chunk(encoder, bytes);
    bytes += "{\"role\":\"assistant\"}";
    close_chunk(encoder, {}, nullptr, out);
    return {};
}

// Appends the frames of one event, or none if it is refused. Only the frames are rolled back:
// changes to the encoder, such as the terminal flag or gathered text, remain.
std::expected<void, PublicError> encode_chat_event(ChatEncoder& encoder, const ProviderEvent& event, FrameList& out) {
    const std::size_t before = out.size();
    auto status = encode_event(encoder, event, out);
    // The cut works on closed frames, so a step in encode_event must not refuse while it has an
    // unclosed frame in the buffer.
    if (!status) out.truncate(before);
    return status;
}

// Turns a failure from outside the event stream into a Failed event, so it ends the stream the
// same way as one from the provider. Once the encoder is terminal it adds nothing.
void encode_chat_stream_failure(ChatEncoder& encoder, const records::Failure& failure, FrameList& out) {
    if (encoder.terminal) return;
    if (encode_chat_event(encoder, ProviderEvent(Failed{failure}), out)) return;
    // Never started: the same two frames, and the encoder stays open.
    error_frames(map_failure_to_public_error(failure), out);
}

namespace {

// The bytes serialize_json_value writes for build_chat_stream_usage_object without hosted tool
// details (no web search, no tool search), written straight out: every stream's last chunk.
void write_plain_stream_usage(const TokenUsage& usage, std::string& out) {
    const std::uint64_t prompt = usage.input_tokens.value_or(0);
    const std::uint64_t completion = usage.output_tokens.value_or(0);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    out += "{\"prompt_tokens\":";
    json::write_json_u64(prompt, out);
    out += ",\"completion_tokens\":";
    json::write_json_u64(completion, out);
    out += ",\"total_tokens\":";
    // Compares before adding, so the sum stops at the largest 64-bit value instead of wrapping
    // around. Ordinary counts just add: 5 and 3 give 8.
    json::write_json_u64(prompt > max - completion ? max : prompt + completion, out);
    out += ",\"prompt_tokens_details\":{\"cached_tokens\":";
    std::uint64_t cached = usage.cached_input_tokens.value_or(0);
    // Some usage reports count cache writes as cached input. Then 100 cached and 20 written give
    // cached_tokens 120, while cache_write_tokens below still says 20. If the cached count is
    // absent, the written count stands alone.
    if (usage.cache_creation_input_tokens && usage.cache_creation_counted_as_cached) {
        const std::uint64_t written = *usage.cache_creation_input_tokens;
        cached = !usage.cached_input_tokens ? written : cached > max - written ? max : cached + written;
    }
    json::write_json_u64(cached, out);
    // The cache write members are left out when absent, while cached_tokens and reasoning_tokens
    // are always written, as 0 if need be.
    if (usage.cache_creation_input_tokens) {
        out += ",\"cache_write_tokens\":";
        json::write_json_u64(*usage.cache_creation_input_tokens, out);
    }
    if (usage.cache_creation_1h_input_tokens) {
        out += ",\"cache_write_1h_tokens\":";
        json::write_json_u64(*usage.cache_creation_1h_input_tokens, out);
    }
    out += "},\"completion_tokens_details\":{\"reasoning_tokens\":";
    json::write_json_u64(usage.reasoning_tokens.value_or(0), out);
    out += '}';
    // Lists the details the provider did not report, which lets a client tell a written 0 that
    // stands for "unknown" from a reported 0.
    const auto unreported = list_unreported_token_details(usage);
    if (!unreported.empty()) {
        out += ",\"unreported_token_details\":[";
        // The separator also holds the opening quote of the next name: a bare quote for the first,
        // a comma and quote for the rest. Two names come out as
        // ["cached_tokens","reasoning_tokens"].
        const char* separator = "\"";
        for (const std::string_view name : unreported) {
            out += separator;  // the names need no escaping
            out += name;
            out += '"';
            separator = ",\"";
        }
        out += ']';
    }
    out += '}';
}

}  // namespace

void build_chat_usage_chunk(const ChatEncoder& encoder, FrameList& out) {
    if (!encoder.usage) return;
    std::string& bytes = out.buffer();
    bytes += encoder.chunk_head;
    // Closes the array the head left open, so this chunk has an empty choices list. It writes its
    // own ending instead of chunk_tail and so does not repeat the ignored parameters.
    bytes += "],\"usage\":";
    // The direct writer knows nothing of hosted tools, so it may be used only when neither web
    // search nor tool search has anything to add. A new hosted-tool count must be added to this
    // condition as well.
    if (!encoder.web_search && encoder.tool_search_requests == 0) {
        write_plain_stream_usage(*encoder.usage, bytes);
    } else {
        json::serialize_json_value(
            build_chat_stream_usage_object(*encoder.usage, encoder.web_search, encoder.tool_search_requests), bytes);
    }
    bytes += "}\n\n";
    out.close_frame();
}

// ---------------------------------------------------------------------------------------------
// Collected turns

json::Value build_image_url_part(std::string_view url) {
    // Shared by the stream's image chunk and the collected message, so both show an image in the
    // same shape.
    return json::Object{{"type", "image_url"}, {"image_url", json::Object{{"url", url}}}};
}

// Returns one completed call per step and nullopt at the end. The position moves past an event
// before it is examined, so the next step resumes after it. Unlike the stream's entries, these
// hold the full arguments and no index.
std::optional<json::Value> next_chat_tool_call_object(ChatToolCallCursor& cursor) {
    while (cursor.position < cursor.events.size()) {
        const auto* completion = cursor.events[cursor.position++].get_if<ToolCallCompleted>();
        if (completion == nullptr) continue;
        const CompletedToolCall& call = completion->call;
        json::Object entry;
        entry.reserve(3);
        entry.insert_new("id", call.call_id);
        if (call.custom) {
            entry.insert_new("type", "custom");
            entry.insert_new("custom", json::Object{{"name", call.name}, {"input", call.raw_arguments}});
        } else {
            entry.insert_new("type", "function");
            entry.insert_new("function", json::Object{{"name", call.name}, {"arguments", call.raw_arguments}});
        }
        return json::Value(std::move(entry));
    }
    return std::nullopt;
}

std::expected<BodyResult, PublicError> encode_chat_completion_body(
    std::string_view request_id, std::string_view model, std::int64_t created, std::span<const ProviderEvent> events,
    std::span<const std::string> ignored_parameters, const std::optional<std::string>& reasoning_carrier,
    bool reasoning_output_exposed, bool reasoning_visible) {
    // Searches from the back, so if there are several terminal events the last one decides the
    // outcome. Without one the turn has no result and becomes a 502.
    const auto terminal = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.is_terminal(); });
    if (terminal == events.rend())
        return std::unexpected(build_public_error(502, "all_routes_failed",
                                                  "Provider stream ended without a terminal result.", "api_error"));
    const EventKind terminal_kind = terminal->kind();

    BodyResult result;
    // Usage and tool names are gathered before the failure check, so a failed turn still returns
    // them to the caller. Such a turn is a normal result with failure set and no body, not an
    // error.
    if (const TokenUsage* usage = last_counted_usage(events)) result.usage = *usage;
    for (const auto& e : events)
        if (const auto* c = e.get_if<ToolCallCompleted>()) add_distinct_name(result.tool_names, c->call.name);
    if (terminal_kind == EventKind::failed) {
        result.failure = terminal->get_if<Failed>()->failure;
        return result;
    }

    std::string content, refusal, reasoning_content;
    // A first pass adds up the text sizes so that content is allocated once, however many deltas
    // the answer came in.
    std::size_t content_size = 0;
    for (const auto& e : events) {
        if (const auto* t = e.get_if<TextDelta>())
            content_size += t->text.size();
        else if (const auto* p = e.get_if<ProviderTextDelta>())
            content_size += p->text.size();
    }
    content.reserve(content_size);
    json::Array images;
    for (const auto& e : events) {
        if (const auto* t = e.get_if<TextDelta>())
            content += t->text;
        else if (const auto* p = e.get_if<ProviderTextDelta>())
            content += p->text;
        else if (const auto* r = e.get_if<RefusalDelta>())
            refusal += r->text;
        else if (const auto* pr = e.get_if<ProviderRefusalDelta>())
            refusal += pr->text;
        else if (const auto* rc = e.get_if<ReasoningContentDelta>())
            reasoning_content += rc->text;
        else if (const auto* img = e.get_if<Image>())
            images.push_back(build_image_url_part(img->url));
    }
    json::Array tool_calls;
    ChatToolCallCursor cursor{events, 0};
    while (auto entry = next_chat_tool_call_object(cursor)) tool_calls.push_back(std::move(*entry));
    json::Value logprobs = nullptr;
    if (auto gathered = dialects::collect_choice_logprobs(events))
        logprobs = records::make_chat_logprobs_value(*gathered);

    auto seal = build_reasoning_seal_request(events);
    if (!seal) return std::unexpected(std::move(seal.error()));

    json::Object message;
    message.insert_new("role", "assistant");
    // Empty content or refusal is written as null, not as an empty string.
    message.insert_new("content", content.empty() ? json::Value() : json::Value(std::move(content)));
    message.insert_new("refusal", refusal.empty() ? json::Value() : json::Value(std::move(refusal)));
    if (!images.empty()) message.insert_new("images", std::move(images));
    // Read before the array is moved into the message, because the reasoning step and
    // finish_reason below still need the answer.
    const bool has_tool_calls = !tool_calls.empty();
    if (has_tool_calls) message.insert_new("tool_calls", std::move(tool_calls));

    const bool completes =
        terminal_kind == EventKind::completed || terminal_kind == EventKind::completed_at_stop_sequence;
    // A completed turn with tool calls and something to seal must carry its reasoning: as plain
    // text when exposed, otherwise as the caller's sealed carrier, and without either it is
    // refused. In other cases reasoning_content appears only if it is exposed and not empty.
    if (has_tool_calls && completes && *seal) {
        if (reasoning_output_exposed) {
            if (!reasoning_content.empty()) message.insert_new("reasoning_content", reasoning_content);
        } else if (reasoning_carrier) {
            message.insert_new("reasoning_content", *reasoning_carrier);
        } else {
            return std::unexpected(
                invalid_provider_stream("Chat reasoning content was not sealed by the gateway authority."));
        }
    } else if (reasoning_output_exposed && !reasoning_content.empty()) {
        message.insert_new("reasoning_content", reasoning_content);
    }
    if (reasoning_visible) {
        // Repeats the stream's merge over all events with a fresh state, so "reasoning" equals the
        // joined stream deltas. Here the separator is two real newlines, escaped when the body is
        // serialized: "A" followed by a separated "B" gives A, a blank line, B.
        ReasoningMergeState merge;
        std::string reasoning;
        for (const auto& e : events) {
            if (auto piece = merge_reasoning_piece(merge, e, reasoning_output_exposed)) {
                if (piece->separated) reasoning += "\n\n";
                reasoning += piece->text;
            }
        }
        if (!reasoning.empty()) message.insert_new("reasoning", std::move(reasoning));
    }

    // The same precedence as in terminal_sequence, with "length" first. Here the tool calls are
    // those that completed, while the stream goes by those that started.
    const std::string_view finish_reason = terminal_kind == EventKind::incomplete ? "length"
                                           : has_tool_calls                       ? "tool_calls"
                                                                                  : "stop";
    json::Object choice;
    choice.reserve(4);
    choice.insert_new("index", 0);
    choice.insert_new("message", std::move(message));
    choice.insert_new("finish_reason", finish_reason);
    choice.insert_new("logprobs", std::move(logprobs));

    json::Object body;
    body.reserve(7);
    body.insert_new("id", derive_prefixed_id("chatcmpl", request_id));
    body.insert_new("object", "chat.completion");
    body.insert_new("created", created);
    body.insert_new("model", model);
    // Not a braced list: its elements are copied out of the list, the whole message with them.
    json::Array choices;
    choices.emplace_back(std::move(choice));
    body.insert_new("choices", std::move(choices));
    // Null unless the events reported both input and output counts.
    body.insert_new("usage", build_chat_usage_object(result.usage));
    if (!ignored_parameters.empty()) {
        json::Array names;
        names.reserve(ignored_parameters.size());
        for (const auto& name : ignored_parameters) names.emplace_back(name);
        body.insert_new("x-corvane-ignored-parameters", std::move(names));
    }
    result.body = std::move(body);
    result.incomplete = terminal_kind == EventKind::incomplete;
    return result;
}

ReasoningView reasoning_view(const records::Admission& admission, std::size_t route_depth) {
    // A depth beyond the route's last entry gives the default view instead of reading out of
    // range.
    if (route_depth >= admission.route.size()) return {};
    const auto& rung = admission.route[route_depth];
    // Exposure depends on the route entry alone. Visible reasoning also requires that no output
    // guardrail is active, neither by mode nor by plan, and that the entry does not hide it.
    return ReasoningView{rung.reasoning_output_exposed,
                         admission.output_guardrail == records::OutputGuardrailMode::off &&
                             !admission.guardrail_output_plan && !rung.reasoning_output_hidden};
}

ChatEncoder make_chat_encoder(const records::Admission& admission, std::int64_t created, ReasoningView view) {
    ChatEncoder encoder = new_chat_encoder(admission.request_id, admission.alias, created, admission.include_usage,
                                           admission.ignored_parameters);
    encoder.web_search = admission.web_search;
    // The function captures nothing, so it keeps no reference to the admission; the text and
    // sources are passed in when the turn ends.
    encoder.web_search_annotations = [](std::string_view text, const std::vector<records::WebSearchSource>& sources,
                                        bool flat) -> std::optional<json::Array> {
        return web_search::build_web_search_annotations(text, sources, flat);
    };
    // The number of rounds is capped at the 32-bit maximum before the cast, which would otherwise
    // wrap around.
    encoder.tool_search_requests = static_cast<std::uint32_t>(
        std::min<std::size_t>(admission.tool_search_rounds.size(), std::numeric_limits<std::uint32_t>::max()));
    encoder.reasoning_output_exposed = view.exposed;
    encoder.reasoning_visible = view.visible;
    return encoder;
}

// A collected result shows no reasoning here: it is encoded with the empty view.
std::expected<std::string, PublicError> encode_buffered_chat_stream(const records::Admission& admission,
                                                                    std::int64_t created,
                                                                    std::span<const ProviderEvent> events) {
    ChatEncoder encoder = make_chat_encoder(admission, created, ReasoningView{});
    FrameList frames;
    // Any refusal, here or for an event, is reported as an internal error, and the frames written
    // so far are dropped with the list.
    if (!start_chat_stream(encoder, frames)) return std::unexpected(build_internal_public_error());
    for (const auto& event : events)
        if (!encode_chat_event(encoder, event, frames)) return std::unexpected(build_internal_public_error());
    // The text is copied out because the frame list and its buffer end with this function.
    return std::string(frames.text());
}

}  // namespace cvn::encode
