// The output items of a Responses stream: message items with their text, refusal and
// probability records; tool-call items; reasoning summary items; hosted tool items; and the
// `response` object that renders them all. Each step appends its frames to the encoder's batch
// and reports a broken rule as the encoder's 502 error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "encode_responses/state.hpp"

namespace cvn::encode_responses {

// ---------------------------------------------------------------------------------------------
// Message items

// Opens the message when new (one "response.output_item.added"); a provider message must keep
// its item id. item_id is ignored for the gateway message.
[[nodiscard]] Result<MessageItemState*> ensure_message_item(ResponsesEncoder& encoder, MessageKey key,
                                                            std::string_view item_id);
[[nodiscard]] Status append_message_delta(ResponsesEncoder& encoder, MessageKey key, std::string_view item_id,
                                          bool is_text, std::string_view delta);
[[nodiscard]] Status append_probability_records(ResponsesEncoder& encoder,
                                                const events::ProviderResponsesLogprobs& event);
[[nodiscard]] json::Value build_message_item(const MessageItemState& state, bool with_content,
                                             ItemStatus default_status, std::string_view record_key);

// ---------------------------------------------------------------------------------------------
// Tool-call items

[[nodiscard]] Status start_tool_call_item(ResponsesEncoder& encoder, const events::ToolCallStarted& event);
[[nodiscard]] Status append_tool_call_input(ResponsesEncoder& encoder, std::uint32_t index, std::string_view text);
[[nodiscard]] Status complete_tool_call_item(ResponsesEncoder& encoder, std::uint32_t index,
                                             const events::CompletedToolCall& completion);
// Never fails; nothing for an unknown index.
void finish_tool_call_item(ResponsesEncoder& encoder, std::uint32_t index, ItemStatus status);
[[nodiscard]] json::Value render_tool_call_item(const ToolCallItemState& state, ItemStatus default_status);

// ---------------------------------------------------------------------------------------------
// Reasoning summary items

[[nodiscard]] Result<ReasoningItemState*> ensure_reasoning_item(ResponsesEncoder& encoder, std::uint32_t output_index,
                                                                std::string_view item_id);
[[nodiscard]] Status append_reasoning_summary(ResponsesEncoder& encoder, std::uint32_t output_index,
                                              std::uint32_t summary_index, std::string_view item_id,
                                              std::string_view text);
// Never fails; nothing for an unknown or finished item.
void finish_reasoning_item(ResponsesEncoder& encoder, std::uint32_t output_index, ItemStatus status);
[[nodiscard]] json::Value build_reasoning_item(const ReasoningItemState& state, bool with_summary,
                                               ItemStatus default_status, bool with_encrypted);
// The summary done events of every part, then "response.output_item.done" with `item`.
void write_reasoning_item_done(ResponsesEncoder& encoder, const ReasoningItemState& state, const json::Value& item);

// ---------------------------------------------------------------------------------------------
// Hosted tool items

[[nodiscard]] Status start_hosted_tool_item(ResponsesEncoder& encoder, std::uint32_t output_index,
                                            std::string_view item);
[[nodiscard]] Status relay_hosted_tool_progress(ResponsesEncoder& encoder, std::uint32_t output_index,
                                                std::string_view event_type, std::string_view payload);
[[nodiscard]] Status complete_hosted_tool_item(ResponsesEncoder& encoder, std::uint32_t output_index,
                                               std::string_view item);
// A hosted event name written into the client's stream: letters, digits, '_', '.' and '-',
// 1 to 128 characters.
[[nodiscard]] bool is_hosted_event_type(std::string_view event_type) noexcept;

// ---------------------------------------------------------------------------------------------
// The response object

// status: "in_progress", "completed", "incomplete" or "failed"; failure_message only for failed.
[[nodiscard]] json::Value build_response_object(const ResponsesEncoder& encoder, std::string_view status,
                                                std::optional<std::string_view> failure_message);

}  // namespace cvn::encode_responses
