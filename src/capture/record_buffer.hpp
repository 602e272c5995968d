// The capture record buffer: one growable byte buffer per capture record, bounded by the record's
// storage budget, and the member writers every capture record serializer writes through. Each
// piece is appended whole or not at all, straight into the buffer (no intermediate text), so a
// record never takes more memory than its budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events.hpp"
#include "json/value.hpp"
#include "records/shared_fields.hpp"

namespace cvn::capture {

inline constexpr std::string_view kStorageBudgetExceeded = "capture record exceeds storage budget";

struct WriteError {
    enum class Kind : std::uint8_t {
        storage_budget,  // an I/O error: the piece does not fit under the budget
        unserializable,  // the value has no text form in a capture record
    };
    Kind kind = Kind::storage_budget;
    std::string message;
    friend bool operator==(const WriteError&, const WriteError&) = default;
};

using WriteResult = std::expected<void, WriteError>;

class RecordBuffer {
public:
    // limit: the most bytes the record may take.
    explicit RecordBuffer(std::size_t limit) noexcept : limit_(limit) {}

    [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return bytes_.capacity(); }
    [[nodiscard]] std::size_t remaining() const noexcept { return limit_ - bytes_.size(); }
    [[nodiscard]] std::string_view view() const noexcept { return bytes_; }
    // Hands the record text over and leaves the buffer empty.
    [[nodiscard]] std::string release() noexcept { return std::exchange(bytes_, std::string{}); }

    // Appends exactly n bytes produced by fill(std::string&), which must append exactly n bytes;
    // refuses (appending nothing) when fewer than n bytes are left under the limit.
    template <class Fill>
    WriteResult append_exact(std::size_t n, Fill&& fill) {
        if (n > remaining()) return std::unexpected(budget_error());
        reserve_for(n);
        std::forward<Fill>(fill)(bytes_);
        return {};
    }

    [[nodiscard]] static WriteError budget_error() {
        return {WriteError::Kind::storage_budget, std::string(kStorageBudgetExceeded)};
    }

private:
    // Grows the capacity to the larger of twice the old capacity and the needed size, never past
    // the limit. The caller has checked that size + n fits under the limit.
    void reserve_for(std::size_t n);

    std::string bytes_;
    std::size_t limit_;
};

// Token accounting of a capture, as the usage member writes it: the provider event model's
// usage record. An absent counter was not reported (not zero).
using TokenUsage = events::TokenUsage;

// Appends a run of bytes whole, or nothing with "capture record exceeds storage budget".
WriteResult write_capture_bytes(RecordBuffer& out, std::string_view bytes);

// Value pieces, each appended whole.
WriteResult write_capture_json_string(RecordBuffer& out, std::string_view text);
WriteResult write_capture_u64(RecordBuffer& out, std::uint64_t n);
// Shortest round-trip form; null when not finite.
WriteResult write_capture_f64(RecordBuffer& out, double d);
WriteResult write_capture_bool(RecordBuffer& out, bool b);
// A JSON value written compactly, object members in their stored order.
WriteResult write_capture_json_value(RecordBuffer& out, const json::Value& value);
// A comma unless first, then the key and a colon.
WriteResult write_capture_key(RecordBuffer& out, bool first, std::string_view key);

// Member writers: a comma unless the member is the first of its object, the key, a colon, then
// the value. They fail only as write_capture_bytes fails.
WriteResult write_capture_status_field(RecordBuffer& out, bool first, std::uint16_t status);
WriteResult write_capture_bool_field(RecordBuffer& out, bool first, std::string_view key, bool value);
WriteResult write_capture_opt_string_field(RecordBuffer& out, bool first, std::string_view key,
                                           const std::optional<std::string>& value);
WriteResult write_capture_opt_f64_field(RecordBuffer& out, bool first, std::string_view key,
                                        std::optional<double> value);
WriteResult write_capture_f64_field(RecordBuffer& out, bool first, std::string_view key, double value);
// The member "usage": null without usage, else the usage object.
WriteResult write_capture_usage_field(RecordBuffer& out, bool first, const std::optional<TokenUsage>& usage);

}  // namespace cvn::capture
