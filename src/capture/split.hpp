// The split of a capture record for a batched sink with a spill directory: the request's messages
// and every long string of the record move to part files, and small marker objects stand where
// they stood, so the main record stays within its byte limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/collector.hpp"
#include "capture/json_parts.hpp"
#include "capture/spill.hpp"
#include "json/value.hpp"

namespace cvn::capture {

inline constexpr std::string_view kPartMarkerPrefix = "$corvane_capture_part_";
inline constexpr std::uint64_t kSecondPassThreshold = 4096;

struct CaptureSplit {
    std::string record;  // the main record, markers in place
    std::string marker_key;
    std::vector<SplitPart> parts;
};

// A key no other split of this process (or, by the clock, of another) shares.
[[nodiscard]] std::string make_marker_key(std::string_view request_id);
// A copy whose "request" object lacks its "messages" member; anything else copied unchanged.
[[nodiscard]] json::Value clone_context_without_messages(const json::Value& context);

// Writes the compact JSON text of `messages` into the part's new file; whether it is complete.
bool write_messages_part(const json::Value& messages, const std::shared_ptr<SpillPart>& part);
// Hands the compact JSON text of `value` to `sink` in pieces of about kPartBufferBytes (a long
// string's escaped form in slices), so a value is never written out whole in memory; stops at
// the first piece the sink refuses.
bool write_json_in_pieces(const json::Value& value, const std::function<bool(std::string_view)>& sink);

// Moves every string of at least `threshold` bytes (depth-first, document order) to a new part
// of the context; a string whose part cannot be written stays and sets the context's `failed`.
void move_long_strings_to_parts(SplitContext& context, json::Value& value, std::uint64_t threshold);

// The split of one capture, or nothing; a failed split's parts go with their last handle. The
// capture's context is only borrowed for the call.
[[nodiscard]] std::optional<CaptureSplit> split_capture_record(PendingCapture& capture, const PartStore& store,
                                                               std::uint64_t record_limit);

}  // namespace cvn::capture
