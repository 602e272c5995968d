// Client tool calls and server tool uses of the block schedule: identity per index, the streamed
// argument bytes, and the completions that let a tool block close. The two kinds keep separate
// maps under the same rules.
#include <stdexcept>

#include "encode.hpp"
#include "encode_messages/schedule.hpp"

namespace cvn::encode_messages {

namespace {

// Both tool kinds run through three shared helpers, and the public methods add the map, the block
// kind and the refusal texts. For one index the order is start, then argument fragments, then
// completion, and a step out of that order is refused. Starting records the identity and schedules
// a block. Appending grows two texts, the entry's copy kept for checking and the block's pending
// text that goes to the client. Completion compares the provider's final identity and bytes with
// what was streamed, then marks the entry as complete.
Status refuse(std::string_view message) { return std::unexpected(encode::invalid_provider_stream(message)); }

}  // namespace

Status BlockSchedule::start_tool(ToolMap& tools, BlockKind kind, std::uint32_t index, std::string_view call_id,
                                 std::string_view name, std::string_view twice, FrameList& out) {
    if (tools.contains(index)) return refuse(twice);
    // Creates the entry in place. The duplicate check above means an existing call's identity
    // cannot be overwritten here.
    ToolEntry& entry = tools[index];
    entry.call_id.assign(call_id);
    entry.name.assign(name);
    // Taken before schedule_block, so it is the position of the next block added at the end. With
    // two blocks present the entry stores 2, and append_arguments later writes to blocks_[2], so
    // scheduled blocks must keep their positions.
    entry.block = blocks_.size();
    schedule_block(kind, index);
    flush(out);
    return {};
}

Status BlockSchedule::append_arguments(ToolMap& tools, std::uint32_t index, std::string_view text,
                                       std::string_view before_start, std::string_view after_completion,
                                       FrameList& out) {
    auto it = tools.find(index);
    if (it == tools.end()) return refuse(before_start);
    ToolEntry& entry = it->second;
    if (entry.completed) return refuse(after_completion);
    // Kept in full until completion, which needs the joined fragments for its comparison.
    entry.arguments += text;
    // The reservation comes before the block's pending text grows, so a refused fragment leaves
    // that text as it was.
    if (auto reserved = reserve_block_bytes(text.size()); !reserved) return reserved;
    blocks_[entry.block].pending += text;
    release(out);
    return {};
}

Status BlockSchedule::complete_tool(ToolMap& tools, std::uint32_t index, std::string_view call_id,
                                    std::string_view name, std::string_view raw_arguments, std::string_view omitted,
                                    std::string_view changed, FrameList& out) {
    auto it = tools.find(index);
    // A second completion of the same index gets the same refusal as an index that was not
    // started.
    if (it == tools.end() || it->second.completed) return refuse(omitted);
    ToolEntry& entry = it->second;
    // The comparison is byte for byte, not by JSON meaning: fragments {"a": and 1} match {"a":1},
    // but the same object written with an extra space is refused.
    if (entry.call_id != call_id || entry.name != name || entry.arguments != raw_arguments) return refuse(changed);
    entry.completed = true;
    // Swapping with a temporary gives up the buffer, which clear() may keep. The entry itself
    // stays in the map so that late fragments and repeated starts are still refused.
    std::string().swap(entry.arguments);
    flush(out);
    return {};
}

Status BlockSchedule::start_tool_call(std::uint32_t index, std::string_view call_id, std::string_view name,
                                      FrameList& out) {
    auto started = start_tool(tools_, BlockKind::tool_use, index, call_id, name,
                              "A Messages tool-call index was started twice.", out);
    // Set after a successful client tool start, so a refused start leaves the flag alone. Server
    // tools do not set it.
    if (started) tool_use_started_ = true;
    return started;
}

Status BlockSchedule::append_tool_arguments(std::uint32_t index, std::string_view text, FrameList& out) {
    return append_arguments(tools_, index, text, "Messages tool arguments arrived before tool-call start.",
                            "Messages tool arguments arrived after completion.", out);
}

Status BlockSchedule::complete_tool_call(std::uint32_t index, std::string_view call_id, std::string_view name,
                                         std::string_view raw_arguments, bool custom, FrameList& out) {
    if (custom) return refuse("Messages cannot represent a custom tool call.");
    return complete_tool(tools_, index, call_id, name, raw_arguments,
                         "Messages tool completion omitted its started tool call.",
                         "Messages tool completion changed streamed identity or bytes.", out);
}

Status BlockSchedule::start_server_tool(std::uint32_t index, std::string_view call_id, std::string_view name,
                                        FrameList& out) {
    return start_tool(server_tools_, BlockKind::server_tool_use, index, call_id, name,
                      "A Messages server tool index was started twice.", out);
}

Status BlockSchedule::append_server_tool_arguments(std::uint32_t index, std::string_view text, FrameList& out) {
    return append_arguments(server_tools_, index, text, "Messages server tool arguments arrived before its start.",
                            "Messages server tool arguments arrived after completion.", out);
}

Status BlockSchedule::complete_server_tool(std::uint32_t index, std::string_view call_id, std::string_view name,
                                           std::string_view raw_arguments, FrameList& out) {
    return complete_tool(server_tools_, index, call_id, name, raw_arguments,
                         "Messages server tool completion omitted its started tool use.",
                         "Messages server tool completion changed streamed identity or bytes.", out);
}

}  // namespace cvn::encode_messages
