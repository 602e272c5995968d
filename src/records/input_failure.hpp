// The failure member of the input guardrail status reply: a failure whose members stand at the
// top level of the object beside "safe_details". Owns no state; the readers are pure.
#pragma once

#include <cstdint>
#include <optional>

#include "json/reader.hpp"
#include "records/failure.hpp"
#include "records/reading.hpp"

namespace cvn::records {

enum class InputFailureCode : std::uint8_t { capture_unavailable };

struct InputFailureDetails {
    std::optional<InputFailureCode> code;
    friend bool operator==(const InputFailureDetails&, const InputFailureDetails&) = default;
};

struct InputFailure {
    Failure failure;
    InputFailureDetails safe_details;
    friend bool operator==(const InputFailure&, const InputFailure&) = default;
};

// Any input form; the guardrail step reads it from JSON text at the reader's position.
// null reads as none; otherwise an object ("struct InputFailure", no array form). The details
// are read while the members are walked, the failure afterwards from the other members, so an
// error in "safe_details" is reported before any error of the failure's own members.
[[nodiscard]] Result<std::optional<InputFailure>> read_input_failure(Input in);
// null, "capture_unavailable" or {"capture_unavailable": null}.
[[nodiscard]] Result<std::optional<InputFailureCode>> read_input_failure_code(Input in);
// Field reader ("struct InputFailureDetails", object or one-element array; null refused).
Status read_into(Input in, InputFailureDetails& out);

}  // namespace cvn::records
