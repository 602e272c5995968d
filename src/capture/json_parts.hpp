// The split's JSON reader: one value read from bytes in memory or from a file, every string
// value of at least the part threshold streamed into a "json" part file of its own while it is
// read (never held whole), a marker object in its place. Also the one writer of string parts,
// which the split's walk over a built record uses too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/spill.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace cvn::capture {

inline constexpr std::string_view kPartNotKept = "capture part could not be kept";
inline constexpr std::size_t kSpillReadBuffer = 8192;

// What one split has made so far: its marker key, its parts in index order, where new parts go
// and from which string length on.
struct SplitContext {
    std::string marker_key;
    std::shared_ptr<SpillBudget> budget;
    std::uint64_t threshold = 0;
    std::vector<SplitPart> parts;
    bool failed = false;
};

[[nodiscard]] json::Value make_part_marker(std::string_view key, std::uint64_t index);

// One string written into a new part as its JSON literal, piece by piece. A part is charged to
// `lender`'s headroom first, then to the budget.
class StringPart {
public:
    StringPart(const SplitContext& context, std::shared_ptr<SpillPart> lender);
    // Escapes and writes decoded bytes; false once the part cannot be kept.
    bool append(std::string_view bytes);
    // Closes the literal and appends the part to the context: the marker, or nothing when the
    // part could not be kept (its file goes with this object).
    std::optional<json::Value> finish(SplitContext& context);

private:
    std::shared_ptr<SpillPart> part_;
    PartFileWriter writer_;
    std::string escaped_;
    bool ok_ = true;
};

// Reads one JSON value (the ordinary reader's grammar, duplicates and depth bound included;
// only whitespace may follow it). A part that cannot be kept fails the read with
// "capture part could not be kept"; parts finished before a failure stay in the context.
json::Result<json::Value> read_json_with_parts(std::string_view text, SplitContext& context,
                                               const std::shared_ptr<SpillPart>& lender = nullptr);
// The same from an open file, read through an 8 KiB buffer.
json::Result<json::Value> read_json_with_parts(int fd, SplitContext& context,
                                               const std::shared_ptr<SpillPart>& lender = nullptr);

}  // namespace cvn::capture
