// The Chat Completions encoders: the streaming chunk encoder (one per request, owned by the task
// that encodes), the non-streamed "chat.completion" body and the buffered chat stream. Frames
// go into a caller-owned FrameList whose storage is reused from event to event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boxed.hpp"
#include "encode.hpp"
#include "events.hpp"
#include "json/value.hpp"
#include "records/admission.hpp"
#include "records/failure.hpp"
#include "records/hosted_tools.hpp"
#include "respond.hpp"

namespace cvn::encode {

// Complete SSE frames, back to back in one buffer. clear() keeps the capacity, so a list reused
// across events stops allocating once it has grown to the largest event's frames.
class FrameList {
public:
    void clear() noexcept {
        bytes_.clear();
        ends_.clear();
    }
    [[nodiscard]] std::size_t size() const noexcept { return ends_.size(); }
    [[nodiscard]] bool empty() const noexcept { return ends_.empty(); }
    [[nodiscard]] std::string_view operator[](std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }
    // Every frame in order, as one text.
    [[nodiscard]] std::string_view text() const noexcept { return bytes_; }
    [[nodiscard]] std::vector<std::string> to_strings() const;

    // Writing: append the frame's bytes to buffer(), then close it.
    [[nodiscard]] std::string& buffer() noexcept { return bytes_; }
    void close_frame() { ends_.push_back(bytes_.size()); }
    void append_frame(std::string_view frame) {
        bytes_ += frame;
        close_frame();
    }
    // Drops the frames after the first `count` (undoing a failed operation).
    void truncate(std::size_t count) noexcept;

    // A list reused by a long stream lends its room between events: given back (the list is
    // cleared) to this thread's spares once its frames are out, and taken again, at least
    // `bytes` of it, before the next event is written.
    void give_room_back() noexcept;
    void take_room(std::size_t bytes);
    // Frees this thread's spares (the gateway at idle).
    static void release_spare_room() noexcept;

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

// url-citation annotations for the assistant text; supplied by the hosted web-search module.
using WebSearchAnnotationBuilder = std::optional<json::Array> (*)(std::string_view text,
                                                                  const std::vector<records::WebSearchSource>& results,
                                                                  bool flag);

struct ChatEncoder {
    // Given at construction.
    std::string id;
    std::string model;
    std::int64_t created = 0;
    bool include_usage = false;
    std::vector<std::string> ignored_parameters;

    bool started = false;
    bool terminal = false;
    std::optional<events::TokenUsage> usage;
    ReasoningSealTracker seal;

    // Set by the caller.
    std::optional<std::string> reasoning_carrier;           // before the completing terminal
    std::optional<records::WebSearchAdmission> web_search;  // before the start
    WebSearchAnnotationBuilder web_search_annotations = nullptr;
    std::uint32_t tool_search_requests = 0;
    bool reasoning_output_exposed = false;
    bool reasoning_visible = false;

    std::string content_text;  // grows only while web_search is present
    struct StartedCall {
        std::string call_id;
        std::string name;
    };
    // Made at the first tool call: most answers have none.
    struct ToolCalls {
        std::map<std::uint32_t, StartedCall> started;
        std::map<std::uint32_t, std::string> streamed_arguments;
        std::set<std::uint32_t> custom;
    };
    Boxed<ToolCalls> tool_calls;
    ReasoningMergeState reasoning_merge;

    // Written once at construction: the bytes before the "choices" elements and the ignored
    // parameters member with the closing brace.
    std::string chunk_head;
    std::string chunk_tail;
    json::Object scratch_delta;  // reused by the deltas that need a value
};

[[nodiscard]] ChatEncoder new_chat_encoder(std::string_view request_id, std::string_view model, std::int64_t created,
                                           bool include_usage, std::vector<std::string> ignored_parameters);

// What a turn served by the rung at `route_depth` may show of its reasoning: exposed as the rung
// says; visible only without an output guardrail (it must see reasoning before any client could)
// and when the rung does not hide it. Past the route nothing is shown.
struct ReasoningView {
    bool exposed = false;
    bool visible = false;
};
[[nodiscard]] ReasoningView reasoning_view(const records::Admission& admission, std::size_t route_depth);

// An encoder for the admission's turn: its id, alias, usage and ignored parameters, its hosted
// tool counts and the given reasoning view.
[[nodiscard]] ChatEncoder make_chat_encoder(const records::Admission& admission, std::int64_t created,
                                            ReasoningView view);

// The operations append their frames to `out` and leave it as it was when they fail.
[[nodiscard]] std::expected<void, PublicError> start_chat_stream(ChatEncoder& encoder, FrameList& out);
[[nodiscard]] std::expected<void, PublicError> encode_chat_event(ChatEncoder& encoder,
                                                                 const events::ProviderEvent& event, FrameList& out);
// Zero frames on a terminal encoder, else the error frame and the end frame.
void encode_chat_stream_failure(ChatEncoder& encoder, const records::Failure& failure, FrameList& out);

// The usage chunk of a stream whose encoder holds a usage.
void build_chat_usage_chunk(const ChatEncoder& encoder, FrameList& out);

// ---------------------------------------------------------------------------------------------
// Collected turns

struct BodyResult {
    std::optional<events::TokenUsage> usage;
    std::vector<std::string> tool_names;  // distinct, first-seen order
    std::optional<records::Failure> failure;
    json::Value body;  // null when failure is set
    bool incomplete = false;
};

// {"type": "image_url", "image_url": {"url": url}}
[[nodiscard]] json::Value build_image_url_part(std::string_view url);

// Walks the events for tool_call_completed entries.
struct ChatToolCallCursor {
    std::span<const events::ProviderEvent> events;
    std::size_t position = 0;
};
[[nodiscard]] std::optional<json::Value> next_chat_tool_call_object(ChatToolCallCursor& cursor);

[[nodiscard]] std::expected<BodyResult, PublicError> encode_chat_completion_body(
    std::string_view request_id, std::string_view model, std::int64_t created,
    std::span<const events::ProviderEvent> events, std::span<const std::string> ignored_parameters,
    const std::optional<std::string>& reasoning_carrier, bool reasoning_output_exposed, bool reasoning_visible);

// The whole event-stream text of a collected streamed turn; any encoder error becomes the
// internal error.
[[nodiscard]] std::expected<std::string, PublicError> encode_buffered_chat_stream(
    const records::Admission& admission, std::int64_t created, std::span<const events::ProviderEvent> events);

}  // namespace cvn::encode
