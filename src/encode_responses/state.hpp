// The state of one Responses encoder: the item records of every output item, the order in which
// the items were registered (their "output_index"), the frame batch the encoder writes into,
// and the one frame writer. Owned by one stream; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "events.hpp"
#include "json/value.hpp"
#include "records/hosted_tools.hpp"
#include "records/responses_options.hpp"
#include "respond.hpp"

namespace cvn::encode_responses {

using OutputItemKind = events::ProviderItemKind;
using ItemStatus = events::ProviderItemStatus;
using MessagePhase = events::MessagePhase;
using records::ResponsesEnvelope;

// ---------------------------------------------------------------------------------------------
// Frames

// The frames of one encoder call, end to end in one buffer that the encoder reuses from call to
// call. A batch is valid until the next call on the same encoder.
class FrameBatch {
public:
    [[nodiscard]] std::size_t size() const noexcept { return ends_.size(); }
    [[nodiscard]] bool empty() const noexcept { return ends_.empty(); }
    [[nodiscard]] std::string_view operator[](std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }
    // Every frame of the batch, in order, as one text.
    [[nodiscard]] std::string_view bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::vector<std::string> to_strings() const;

    void clear() noexcept {
        bytes_.clear();
        ends_.clear();
    }
    // Frame writing: the caller appends one frame's bytes to buffer() and then closes it.
    [[nodiscard]] std::string& buffer() noexcept { return bytes_; }
    void close_frame() { ends_.push_back(bytes_.size()); }

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

// ---------------------------------------------------------------------------------------------
// Item records

enum class OrderKind : std::uint8_t {
    gateway_message,
    provider_message,
    tool_call,
    reasoning_item,
    hosted_tool_item,
    route_reasoning_item,
};

struct OutputOrderEntry {
    OrderKind kind{};
    std::uint32_t index = 0;
    friend bool operator==(const OutputOrderEntry&, const OutputOrderEntry&) = default;
};

inline constexpr std::uint32_t kGatewayWebSearchIndex = 0xFFFFFFFFu;

// The gateway's own message, or a provider message under the provider's output index.
struct MessageKey {
    bool gateway = false;
    std::uint32_t index = 0;
    [[nodiscard]] static MessageKey gateway_message() noexcept { return {true, 0}; }
    [[nodiscard]] static MessageKey provider(std::uint32_t index) noexcept { return {false, index}; }
    friend bool operator==(const MessageKey&, const MessageKey&) = default;
};

struct MessageKeyHash {
    std::size_t operator()(const MessageKey& key) const noexcept {
        return key.gateway ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(key.index);
    }
};

// An output item the provider announced (or that probability records implied).
struct ProviderOutputItem {
    OutputItemKind item_type{};
    std::optional<std::string> item_id;
    std::uint64_t position = 0;
    bool inferred = false;
    std::optional<ItemStatus> status;
    std::optional<MessagePhase> phase;
};

struct MessageItemState {
    std::string item_id;
    std::string text;
    std::string refusal;
    std::vector<json::Value> annotations;
    std::uint64_t position = 0;
    // Content index to record key ("delta", "text_done", …) to the provider's records.
    std::map<std::uint32_t, std::map<std::string, json::Value, std::less<>>> probabilities;
    std::uint64_t probability_bytes = 0;
    bool text_part_open = false;
    bool refusal_part_open = false;
    bool completed = false;
    std::optional<MessagePhase> phase;
    std::optional<ItemStatus> status;
};

struct ToolCallItemState {
    std::string call_id;
    std::string name;
    std::string arguments;
    std::optional<std::string> item_id;
    std::optional<std::string> namespace_;
    std::optional<json::Value> caller;
    std::uint64_t position = 0;
    bool completed = false;
    bool custom = false;
    std::optional<ItemStatus> status;
};

// Also the shape of the route reasoning item.
struct ReasoningItemState {
    std::string item_id;
    std::optional<std::string> encrypted_content;
    std::uint64_t position = 0;
    std::map<std::uint32_t, std::string> summary_parts;  // ascending summary index
    bool completed = false;
    std::optional<ItemStatus> status;
};

struct HostedToolItem {
    std::string item_id;
    json::Value item;  // the started object, replaced by the completed one
    std::uint64_t position = 0;
    bool completed = false;
};

// The gateway's tool-search output items as canonical events, and the number of searches.
struct ToolSearchItems {
    std::vector<events::ProviderEvent> events;
    std::uint32_t requests = 0;
};

// ---------------------------------------------------------------------------------------------
// The encoder

struct ResponsesEncoder {
    std::optional<events::TokenUsage> usage;
    std::string response_id;
    std::string message_id;
    std::string model;
    ResponsesEnvelope envelope;
    std::vector<OutputOrderEntry> output_order;
    std::optional<ReasoningItemState> route_reasoning;
    std::optional<std::string> reasoning_route_digest;
    std::optional<std::string> reasoning_carrier;
    // Set by the caller before the start.
    std::optional<records::WebSearchAdmission> web_search;
    std::optional<ToolSearchItems> tool_search_events;
    std::optional<std::uint32_t> last_reasoning_text_index;
    std::unordered_map<std::uint32_t, ToolCallItemState> tool_calls;
    std::unordered_map<std::uint32_t, ReasoningItemState> reasoning_items;
    std::unordered_map<std::uint32_t, HostedToolItem> hosted_tool_items;
    std::unordered_map<MessageKey, MessageItemState, MessageKeyHash> message_items;
    std::unordered_map<std::uint32_t, ProviderOutputItem> provider_items;
    std::int64_t created_at = 0;
    std::uint64_t sequence_number = 0;
    bool started = false;
    bool terminated = false;

    // The frames of the current call.
    FrameBatch frames;
};

template <class T>
using Result = std::expected<T, PublicError>;
using Status = std::expected<void, PublicError>;

// 502 "invalid_provider_stream" / "api_error" with the broken rule's message.
[[nodiscard]] PublicError invalid_stream(std::string_view message);

[[nodiscard]] std::string_view item_status_name(ItemStatus status) noexcept;

// ---------------------------------------------------------------------------------------------
// Frame writing

// Writes one frame: "type" (the event name) and "sequence_number" first, then the members in
// the order they are added. Consumes a sequence number when it begins.
class FrameWriter {
public:
    FrameWriter(ResponsesEncoder& encoder, std::string_view event_name);
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    FrameWriter& string(std::string_view key, std::string_view value);
    FrameWriter& u64(std::string_view key, std::uint64_t value);
    FrameWriter& value(std::string_view key, const json::Value& value);
    // A member whose value is already JSON text (fixed literals such as "[]").
    FrameWriter& raw(std::string_view key, std::string_view json_text);
    // Closes the frame and adds it to the encoder's batch.
    void finish();

private:
    void key(std::string_view key);
    FrameBatch& batch_;
};

// The generic frame writer: "type" = event name and "sequence_number" first; members of
// `fields` (when it is an object) follow in order, a "type" or "sequence_number" member
// replacing the value in place.
void write_responses_sse_event(ResponsesEncoder& encoder, std::string_view event_name, const json::Value& fields);

}  // namespace cvn::encode_responses
