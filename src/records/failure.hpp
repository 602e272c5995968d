// The failure record that travels between the parts of the data plane and the control plane:
// the type, its readers (JSON text at the reader's position, and buffered content) and the three
// shapes in which the data plane writes it for start_attempt, settle and abandon. Owns no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/enums.hpp"
#include "records/reading.hpp"

namespace cvn::records {

struct Failure {
    FailureClass failure_class{};
    std::string safe_message;
    bool retryable_same_deployment = false;
    bool failover_eligible = false;
    std::optional<std::string> rejected_parameter;
    std::optional<std::string> provider_detail;
    std::optional<std::uint32_t> retry_after_seconds;
    bool customer_owned = false;
    bool decision_provider_rejected = false;
    std::optional<RefusalReason> refusal_reason;
    // Header name to value, in the provider's order.
    std::optional<json::Object> rate_limit_headers;
    // In memory only, never read or written: the provider could not verify replayed encrypted
    // reasoning content. Every copy carries it over.
    bool encrypted_content_unverified = false;

    friend bool operator==(const Failure&, const Failure&) = default;
};

// ---------------------------------------------------------------------------------------------
// Readers, in any input form (the Parts read it from JSON text at the reader's position, and from
// buffered content inside a tool_search_round reply). The class and refusal reason readers
// (read_failure_class, read_optional_refusal_reason and their buffered twins) are in enums.hpp.

// null reads as none; otherwise the record in object or array form ("struct Failure").
[[nodiscard]] Result<std::optional<Failure>> read_failure(Input in);
// null, or an object whose member values are any JSON (a repeated name keeps its first position
// and its last value); anything else fails expecting "a map".
[[nodiscard]] Result<std::optional<json::Object>> read_optional_object(Input in);
// Field reader for records that hold a failure (null refused; optional<Failure> reads it as none).
Status read_into(Input in, Failure& out);

// The record's table, for records that embed the failure's members (flattened).
extern const Record<Failure, 11> kFailureRecord;

// ---------------------------------------------------------------------------------------------
// Writers. An absent optional value is null; names are the wire names.

// The "failure" member of the start_attempt argument.
[[nodiscard]] json::Value make_start_attempt_failure_value(const Failure& failure);
// The "failure" member of the settle argument (the settlement carries decision_provider_rejected
// and rate_limit_headers at its own top level).
[[nodiscard]] json::Value make_settle_failure_value(const Failure& failure);
// The "failure" member of the abandon argument.
[[nodiscard]] json::Value make_abandon_failure_value(const Failure& failure);
// null without a failure.
[[nodiscard]] json::Value make_start_attempt_failure_value(const std::optional<Failure>& failure);
[[nodiscard]] json::Value make_settle_failure_value(const std::optional<Failure>& failure);

}  // namespace cvn::records
