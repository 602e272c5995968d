// The Messages streaming encoder: turns the canonical provider events of one request into
// "message_start", "ping", content blocks, "message_delta" and "message_stop" frames, checking
// that the stream is coherent and refusing what the Messages format cannot carry. Owns the
// request's block schedule, tool tracking and reasoning seal tracker; one encoder per request,
// never shared. Also the Messages usage objects that the body aggregator shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode.hpp"
#include "encode_messages/hosted.hpp"
#include "encode_messages/schedule.hpp"
#include "encode_messages/terminal.hpp"
#include "events.hpp"
#include "json/value.hpp"
#include "records/admission.hpp"
#include "respond.hpp"

namespace cvn::encode_messages {

// {"input_tokens","cache_creation_input_tokens","cache_read_input_tokens","output_tokens"}.
[[nodiscard]] json::Value build_messages_usage_object(std::uint64_t input, std::uint64_t cache_creation,
                                                      std::uint64_t cache_read, std::uint64_t output);
// Four zeros unless both input and output are reported; cache reads and writes come out of the
// input count, floored at zero.
[[nodiscard]] json::Value build_messages_usage(const std::optional<events::TokenUsage>& usage);

class MessagesEncoder {
public:
    MessagesEncoder(std::string_view request_id, std::string model, std::vector<std::string> ignored_parameters);

    // ---- caller settings, before the start
    std::optional<std::uint64_t> input_token_estimate;
    // A starting usage; only one that reports input and output counts is kept.
    void set_usage(const events::TokenUsage& usage);
    bool reasoning_output_exposed = false;
    bool reasoning_visible = false;
    std::optional<HostedToolBlocks> hosted_web_search;
    std::optional<HostedToolBlocks> hosted_tool_search;
    // The sealed carrier; set before a complete or stop-sequence terminal.
    std::optional<std::string> reasoning_carrier;

    // ---- the stream. Frames are appended to `out`; a failing call appends none.
    [[nodiscard]] Status start(FrameList& out);
    [[nodiscard]] Status encode(const events::ProviderEvent& event, FrameList& out);

    // ---- read by the callers
    [[nodiscard]] const std::string& id() const noexcept { return id_; }
    [[nodiscard]] const encode::ReasoningSealTracker& seal() const noexcept { return seal_; }
    [[nodiscard]] bool started() const noexcept { return started_; }
    [[nodiscard]] bool terminal() const noexcept { return terminal_; }
    [[nodiscard]] const std::optional<events::TokenUsage>& usage() const noexcept { return usage_; }
    [[nodiscard]] std::size_t block_count() const noexcept { return schedule_.block_count(); }
    // The blocks scheduled when the start ended (the hosted ones); more means provider content.
    [[nodiscard]] std::size_t start_block_count() const noexcept { return start_block_count_; }
    [[nodiscard]] const BlockSchedule& schedule() const noexcept { return schedule_; }

private:
    Status start_frames(FrameList& out);
    Status event_frames(const events::ProviderEvent& event, FrameList& out);
    Status terminal_frames(const events::ProviderEvent& event, FrameList& out);
    Status encode_reasoning_as_thinking(const events::ProviderEvent& event, FrameList& out);
    void add_hosted_tool_usage(json::Value& usage) const;

    std::string id_;
    std::string model_;
    std::vector<std::string> ignored_parameters_;
    bool started_ = false;
    bool terminal_ = false;
    bool refused_ = false;
    std::optional<events::TokenUsage> usage_;
    encode::ReasoningSealTracker seal_;
    std::optional<json::Value> safeguard_results_;
    encode::ReasoningMergeState reasoning_merge_;
    BlockSchedule schedule_;
    std::size_t start_block_count_ = 0;
    std::string scratch_;
};

[[nodiscard]] MessagesEncoder new_messages_encoder(std::string_view request_id, std::string model,
                                                   std::vector<std::string> ignored_parameters);
[[nodiscard]] inline Status start_messages_stream(MessagesEncoder& encoder, FrameList& out) {
    return encoder.start(out);
}
[[nodiscard]] inline Status encode_messages_event(MessagesEncoder& encoder, const events::ProviderEvent& event,
                                                  FrameList& out) {
    return encoder.encode(event, out);
}

// The gateway's web search (when the admission has one) and recorded tool-search rounds (when
// any) become the encoder's hosted blocks; earlier values are dropped.
void append_hosted_tool_blocks_to_messages(MessagesEncoder& encoder, const records::Admission& admission);

// The whole event stream of a collected turn: an encoder from the admission, its hosted blocks,
// the input-token estimate, the two reasoning switches and the carrier, then every event.
[[nodiscard]] std::expected<std::string, PublicError> encode_buffered_messages_stream(
    const records::Admission& admission, std::span<const events::ProviderEvent> events,
    const std::optional<std::string>& reasoning_carrier, bool reasoning_output_exposed, bool reasoning_visible);

}  // namespace cvn::encode_messages
