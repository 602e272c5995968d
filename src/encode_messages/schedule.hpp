// The content blocks of one Messages stream: the block schedule (one block open at a time, later
// blocks held in memory under a 64 MiB bound and released in scheduling order) and the
// client and server tool-call tracking that decides when a tool block may close. Owned by one
// MessagesEncoder; every operation appends its frames to the caller's list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "encode_messages/terminal.hpp"
#include "respond.hpp"

namespace cvn::encode_messages {

using Status = std::expected<void, PublicError>;

// The provider index of the one thinking block that merged reasoning of other dialects fills.
inline constexpr std::uint32_t kMergedReasoningIndex = 4294967295u;
// What the schedule may hold behind the open block.
inline constexpr std::uint64_t kBufferedBlockLimit = 67'108'864;

enum class BlockKind : std::uint8_t { text, tool_use, thinking, redacted_thinking, server_tool_use, server_result };

struct ScheduledBlock {
    std::string pending;                       // content not yet sent
    std::string signature;                     // thinking only; sent at the close
    std::vector<std::string> citations;        // text only; JSON texts not yet sent
    std::optional<std::string> redacted_data;  // until the start is sent
    std::optional<std::string> server_result;  // JSON text, until the start is sent
    std::optional<std::uint32_t> index;        // public index, once opened
    BlockKind kind = BlockKind::text;
    std::uint32_t provider_index = 0;  // tool, server tool or thinking index
};

class BlockSchedule {
public:
    // ---- block schedule
    // Appends a new empty block.
    void schedule_block(BlockKind kind, std::uint32_t provider_index);
    // Closes what may close and opens what comes next, until nothing changes.
    void flush(FrameList& out);
    [[nodiscard]] Status append_text(std::string_view text, FrameList& out);
    [[nodiscard]] Status append_citation(std::string_view citation, FrameList& out);
    [[nodiscard]] Status append_thinking_text(std::uint32_t index, std::string_view text, FrameList& out);
    [[nodiscard]] Status append_thinking_signature(std::uint32_t index, std::string_view signature, FrameList& out);
    [[nodiscard]] Status push_redacted_thinking_block(std::string_view data, FrameList& out);
    [[nodiscard]] Status push_server_tool_result_block(std::string_view block, FrameList& out);

    // ---- tool calls
    [[nodiscard]] Status start_tool_call(std::uint32_t index, std::string_view call_id, std::string_view name,
                                         FrameList& out);
    [[nodiscard]] Status append_tool_arguments(std::uint32_t index, std::string_view text, FrameList& out);
    [[nodiscard]] Status complete_tool_call(std::uint32_t index, std::string_view call_id, std::string_view name,
                                            std::string_view raw_arguments, bool custom, FrameList& out);
    [[nodiscard]] Status start_server_tool(std::uint32_t index, std::string_view call_id, std::string_view name,
                                           FrameList& out);
    [[nodiscard]] Status append_server_tool_arguments(std::uint32_t index, std::string_view text, FrameList& out);
    [[nodiscard]] Status complete_server_tool(std::uint32_t index, std::string_view call_id, std::string_view name,
                                              std::string_view raw_arguments, FrameList& out);

    // ---- state read by the encoder
    // From now on every block may close (the terminal flush).
    void set_finishing() noexcept { finishing_ = true; }
    [[nodiscard]] bool tool_use_started() const noexcept { return tool_use_started_; }
    [[nodiscard]] std::size_t block_count() const noexcept { return blocks_.size(); }
    [[nodiscard]] const ScheduledBlock& block(std::size_t position) const noexcept { return blocks_[position]; }
    [[nodiscard]] std::uint64_t buffered_bytes() const noexcept { return buffered_bytes_; }
    // The latest thinking block of this provider index, if any.
    [[nodiscard]] std::optional<std::size_t> latest_thinking_block(std::uint32_t index) const noexcept;
    // Opened and no longer open.
    [[nodiscard]] bool is_closed(std::size_t position) const noexcept {
        return position < next_block_ && open_block_ != position;
    }

private:
    struct ToolEntry {
        std::string call_id;
        std::string name;
        std::string arguments;  // streamed so far
        std::size_t block = 0;  // its scheduled block
        bool completed = false;
    };
    using ToolMap = std::unordered_map<std::uint32_t, ToolEntry>;

    [[nodiscard]] Status reserve_block_bytes(std::uint64_t n);
    void release_block_bytes(std::uint64_t n) noexcept;
    void emit_open_block_delta(FrameList& out);
    void emit_block_citations(std::size_t position, FrameList& out);
    void open_block(std::size_t position, FrameList& out);
    void close_open_block(FrameList& out);
    [[nodiscard]] bool may_close(const ScheduledBlock& block, std::size_t position) const;
    [[nodiscard]] std::size_t find_thinking_block(std::uint32_t index);
    // Flush, then the open block's held content.
    void release(FrameList& out) {
        flush(out);
        emit_open_block_delta(out);
    }
    [[nodiscard]] Status start_tool(ToolMap& tools, BlockKind kind, std::uint32_t index, std::string_view call_id,
                                    std::string_view name, std::string_view twice, FrameList& out);
    [[nodiscard]] Status append_arguments(ToolMap& tools, std::uint32_t index, std::string_view text,
                                          std::string_view before_start, std::string_view after_completion,
                                          FrameList& out);
    [[nodiscard]] Status complete_tool(ToolMap& tools, std::uint32_t index, std::string_view call_id,
                                       std::string_view name, std::string_view raw_arguments, std::string_view omitted,
                                       std::string_view changed, FrameList& out);

    std::vector<ScheduledBlock> blocks_;
    std::optional<std::size_t> open_block_;
    std::size_t next_block_ = 0;
    std::uint32_t next_index_ = 0;
    std::uint64_t buffered_bytes_ = 0;
    bool finishing_ = false;
    bool tool_use_started_ = false;
    std::optional<std::size_t> last_text_block_;
    std::unordered_map<std::uint32_t, std::size_t> latest_thinking_;
    ToolMap tools_;
    ToolMap server_tools_;
};

}  // namespace cvn::encode_messages
