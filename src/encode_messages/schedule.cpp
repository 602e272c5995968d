// The block schedule: scheduling, the flush that opens and closes blocks, held content and its
// byte bound. The tool-call operations are in tools.cpp.
#include "encode_messages/schedule.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "encode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::encode_messages {

namespace {

// {"type":"<event>","index":n … ; the caller finishes the object and the frame.
std::string& begin_block_event(FrameList& out, std::string_view event, std::uint32_t index) {
    // The event name is written twice, as the SSE event and as the JSON type, and without
    // escaping, so it must be plain text. For "content_block_stop" and index 3 the data begins
    // {"type":"content_block_stop","index":3.
    std::string& s = begin_event_frame(out, event);
    s += "{\"type\":\"";
    s += event;
    s += "\",\"index\":";
    json::write_json_u64(index, s);
    return s;
}

// Only text is escaped; delta_type and field go in as given and must be plain literals. The two
// closing braces end the delta and the event object.
void write_delta(FrameList& out, std::uint32_t index, std::string_view delta_type, std::string_view field,
                 std::string_view text) {
    std::string& s = begin_block_event(out, "content_block_delta", index);
    s += ",\"delta\":{\"type\":\"";
    s += delta_type;
    s += "\",\"";
    s += field;
    s += "\":";
    json::write_json_string(text, s);
    s += "}}";
    end_event_frame(out);
}

// For text that was already parsed when it was accepted, so a failure here is a broken invariant
// and throws instead of becoming a provider error. Callers write the parsed value rather than the
// held text because valid JSON may have newlines between tokens, and a raw newline would end the
// SSE data line.
json::Value parse_validated(std::string_view text, const char* invariant) {
    auto parsed = json::parse_json_value(text);
    if (!parsed) throw std::logic_error(invariant);
    return std::move(*parsed);
}

}  // namespace

// Sends nothing; the caller fills the block and then flushes. Positions are remembered instead of
// pointers because growing blocks_ can move its elements. A second thinking block for the same
// provider index replaces the first as the latest.
void BlockSchedule::schedule_block(BlockKind kind, std::uint32_t provider_index) {
    ScheduledBlock& block = blocks_.emplace_back();
    block.kind = kind;
    block.provider_index = provider_index;
    const std::size_t position = blocks_.size() - 1;
    if (kind == BlockKind::text) last_text_block_ = position;
    if (kind == BlockKind::thinking) latest_thinking_[provider_index] = position;
}

std::optional<std::size_t> BlockSchedule::latest_thinking_block(std::uint32_t index) const noexcept {
    auto it = latest_thinking_.find(index);
    if (it == latest_thinking_.end()) return std::nullopt;
    return it->second;
}

Status BlockSchedule::reserve_block_bytes(std::uint64_t n) {
    // Compares with the room left before adding, so the sum saturates instead of wrapping to a
    // small number that would pass the limit.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - buffered_bytes_;
    buffered_bytes_ = n > room ? std::numeric_limits<std::uint64_t>::max() : buffered_bytes_ + n;
    // Holding exactly 67108864 bytes is allowed. With 60000000 held, 8000000 more makes 68000000
    // and fails. Content for the open block is counted too until its delta is written, so one
    // oversized piece fails even with nothing queued.
    if (buffered_bytes_ > kBufferedBlockLimit) {
        return std::unexpected(
            encode::invalid_provider_stream("Messages stream buffered blocks exceeded the gateway response limit."));
    }
    return {};
}

// Stops at zero, since an unsigned underflow would look like a full buffer and fail the next
// reservation.
void BlockSchedule::release_block_bytes(std::uint64_t n) noexcept {
    buffered_bytes_ = n > buffered_bytes_ ? 0 : buffered_bytes_ - n;
}

// Tool blocks wait for their completion however many blocks are queued behind them, because more
// arguments may still come. An unknown tool counts as not completed.
bool BlockSchedule::may_close(const ScheduledBlock& block, std::size_t position) const {
    if (finishing_) return true;
    switch (block.kind) {
        case BlockKind::tool_use: {
            auto it = tools_.find(block.provider_index);
            return it != tools_.end() && it->second.completed;
        }
        case BlockKind::server_tool_use: {
            auto it = server_tools_.find(block.provider_index);
            return it != server_tools_.end() && it->second.completed;
        }
        // Other kinds close once a later block exists. With three blocks, position 1 may close (2
        // < 3) but position 2 may not (3 < 3), so the last block stays open for more content.
        default: return position + 1 < blocks_.size();
    }
}

// Requires an open block. Citations and the signature are written before content_block_stop, since
// a delta may not follow the stop of its block.
void BlockSchedule::close_open_block(FrameList& out) {
    const std::size_t position = *open_block_;
    emit_block_citations(position, out);
    ScheduledBlock& block = blocks_[position];
    if (block.kind == BlockKind::thinking && !block.signature.empty()) {
        write_delta(out, *block.index, "signature_delta", "signature", block.signature);
        release_block_bytes(block.signature.size());
        // Swapping with an empty string gives the memory back, which clear() need not do; the
        // block itself stays in blocks_ after it closes.
        std::string().swap(block.signature);
    }
    std::string& s = begin_block_event(out, "content_block_stop", *block.index);
    s += '}';
    end_event_frame(out);
    std::string().swap(block.pending);
    open_block_.reset();
}

// Public indexes are given out here and not at scheduling, so they run without gaps in the order
// clients see the blocks start.
void BlockSchedule::open_block(std::size_t position, FrameList& out) {
    open_block_ = position;
    next_block_ = position + 1;
    ScheduledBlock& block = blocks_[position];
    block.index = next_index_++;
    std::string& s = begin_block_event(out, "content_block_start", *block.index);
    s += ",\"content_block\":";
    switch (block.kind) {
        case BlockKind::text: s += "{\"type\":\"text\",\"text\":\"\"}"; break;
        case BlockKind::thinking: s += "{\"type\":\"thinking\",\"thinking\":\"\",\"signature\":\"\"}"; break;
        case BlockKind::tool_use:
        case BlockKind::server_tool_use: {
            const bool client = block.kind == BlockKind::tool_use;
            const ToolMap& tools = client ? tools_ : server_tools_;
            auto it = tools.find(block.provider_index);
            // The tool's entry must be in its map before its block can be flushed, because the
            // start event carries the id and name.
            if (it == tools.end()) {
                throw std::logic_error(client ? "scheduled tool has an identity"
                                              : "scheduled server tool has an identity");
            }
            s += client ? "{\"type\":\"tool_use\",\"id\":" : "{\"type\":\"server_tool_use\",\"id\":";
            json::write_json_string(it->second.call_id, s);
            s += ",\"name\":";
            json::write_json_string(it->second.name, s);
            s += ",\"input\":{}}";
            break;
        }
        case BlockKind::redacted_thinking: {
            // The start event carries the whole content of this kind and of server_result, so the
            // held bytes are released here and no delta follows.
            std::string data = block.redacted_data ? std::move(*block.redacted_data) : std::string();
            block.redacted_data.reset();
            release_block_bytes(data.size());
            s += "{\"type\":\"redacted_thinking\",\"data\":";
            json::write_json_string(data, s);
            s += '}';
            break;
        }
        case BlockKind::server_result: {
            std::string text = block.server_result ? std::move(*block.server_result) : std::string();
            block.server_result.reset();
            release_block_bytes(text.size());
            json::serialize_json_value(parse_validated(text, "scheduled server result was validated as JSON"), s);
            break;
        }
    }
    s += '}';
    end_event_frame(out);
}

// Each pass closes a block, opens the next or returns, and next_block_ only advances, so the loop
// ends. With an open text, a completed tool and a second text queued, it closes the text, opens
// and closes the tool, then opens the second text and leaves it open.
void BlockSchedule::flush(FrameList& out) {
    for (;;) {
        if (open_block_) {
            if (!may_close(blocks_[*open_block_], *open_block_)) return;
            close_open_block(out);
            continue;
        }
        if (next_block_ >= blocks_.size()) return;
        open_block(next_block_, out);
        // Held content must go out before the next pass, which may close this block at once.
        emit_open_block_delta(out);
    }
}

// The block must already have its public index. Other kinds and blocks without citations write
// nothing.
void BlockSchedule::emit_block_citations(std::size_t position, FrameList& out) {
    ScheduledBlock& block = blocks_[position];
    if (block.kind != BlockKind::text || block.citations.empty()) return;
    std::vector<std::string> citations = std::move(block.citations);
    // A moved-from vector has an unspecified value; clearing it ensures no citation is sent twice.
    block.citations.clear();
    for (const std::string& citation : citations) {
        release_block_bytes(citation.size());
        std::string& s = begin_block_event(out, "content_block_delta", *block.index);
        s += ",\"delta\":{\"type\":\"citations_delta\",\"citation\":";
        json::serialize_json_value(parse_validated(citation, "retained citation was validated as JSON"), s);
        s += "}}";
        end_event_frame(out);
    }
}

void BlockSchedule::emit_open_block_delta(FrameList& out) {
    if (!open_block_) return;
    const std::size_t position = *open_block_;
    emit_block_citations(position, out);
    ScheduledBlock& block = blocks_[position];
    if (block.pending.empty()) return;
    switch (block.kind) {
        case BlockKind::text: write_delta(out, *block.index, "text_delta", "text", block.pending); break;
        case BlockKind::tool_use:
        case BlockKind::server_tool_use:
            write_delta(out, *block.index, "input_json_delta", "partial_json", block.pending);
            break;
        case BlockKind::thinking: write_delta(out, *block.index, "thinking_delta", "thinking", block.pending); break;
        case BlockKind::redacted_thinking:
        case BlockKind::server_result: return;
    }
    // Released only once written, and before clear(), which would make the size zero.
    release_block_bytes(block.pending.size());
    block.pending.clear();
}

// Text joins the last block only if that is a text block. For "a", a tool call, then "b", the "b"
// starts a third block and waits until the tool completes.
Status BlockSchedule::append_text(std::string_view text, FrameList& out) {
    if (blocks_.empty() || blocks_.back().kind != BlockKind::text) schedule_block(BlockKind::text, 0);
    if (auto reserved = reserve_block_bytes(text.size()); !reserved) return reserved;
    blocks_.back().pending += text;
    release(out);
    return {};
}

Status BlockSchedule::append_citation(std::string_view citation, FrameList& out) {
    if (auto reserved = reserve_block_bytes(citation.size()); !reserved) return reserved;
    // Checked on arrival so that bad JSON is reported as a provider error; emit_block_citations
    // later relies on this. The size limit comes first, so oversized text is not parsed.
    if (!json::parse_json_value(citation)) {
        return std::unexpected(encode::invalid_provider_stream("Messages citation was not valid JSON."));
    }
    // A citation goes to the latest text block even when other blocks were scheduled after it; an
    // empty text block is made if there is none.
    if (!last_text_block_) schedule_block(BlockKind::text, 0);
    blocks_[*last_text_block_].citations.emplace_back(citation);
    release(out);
    return {};
}

// Returns the position to fill. An ordinary index keeps its latest block. Merged reasoning reuses
// its block while queued or open, but gets a new one after it closed: with the block at 0,
// next_block_ 2 and open_block_ 1, a new block is scheduled.
std::size_t BlockSchedule::find_thinking_block(std::uint32_t index) {
    if (auto found = latest_thinking_block(index)) {
        const std::size_t position = *found;
        const bool opened = position < next_block_;
        if (!opened || index != kMergedReasoningIndex || open_block_ == position) return position;
    }
    schedule_block(BlockKind::thinking, index);
    return blocks_.size() - 1;
}

Status BlockSchedule::append_thinking_text(std::uint32_t index, std::string_view text, FrameList& out) {
    const std::size_t position = find_thinking_block(index);
    if (auto reserved = reserve_block_bytes(text.size()); !reserved) return reserved;
    blocks_[position].pending += text;
    release(out);
    return {};
}

Status BlockSchedule::append_thinking_signature(std::uint32_t index, std::string_view signature, FrameList& out) {
    const std::size_t position = find_thinking_block(index);
    if (auto reserved = reserve_block_bytes(signature.size()); !reserved) return reserved;
    blocks_[position].signature += signature;
    // A plain flush is enough, since the signature is not a live delta but waits for
    // close_open_block.
    flush(out);
    return {};
}

// The bytes stay reserved until open_block writes them, which may be much later if an earlier tool
// is still running. The provider index 0 is a filler; nothing looks this kind up by it.
Status BlockSchedule::push_redacted_thinking_block(std::string_view data, FrameList& out) {
    if (auto reserved = reserve_block_bytes(data.size()); !reserved) return reserved;
    schedule_block(BlockKind::redacted_thinking, 0);
    blocks_.back().redacted_data.emplace(data);
    flush(out);
    return {};
}

Status BlockSchedule::push_server_tool_result_block(std::string_view block, FrameList& out) {
    if (auto reserved = reserve_block_bytes(block.size()); !reserved) return reserved;
    // open_block throws on text that does not parse, so bad JSON has to be refused here.
    if (!json::parse_json_value(block)) {
        return std::unexpected(encode::invalid_provider_stream("Messages server tool result was not valid JSON."));
    }
    schedule_block(BlockKind::server_result, 0);
    blocks_.back().server_result.emplace(block);
    flush(out);
    return {};
}

}  // namespace cvn::encode_messages
