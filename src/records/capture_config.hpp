// The capture collector's configuration records and the small records read inside the capture
// collector's JSON arguments: delivery limits, spill settings, the local store's bindings with
// their policies and scopes, the request's identity scope and the relay's header pairs. Every
// record here refuses unknown and repeated keys. Readers check types only; bounds belong to the
// collector and the local store. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/enums.hpp"
#include "records/reading.hpp"
#include "records/shared_fields.hpp"

namespace cvn::records {

// Spill settings of a batched collector (named "Configuration" in reading errors).
struct SpillConfiguration {
    std::string directory;
    std::uint64_t maximum_bytes = 0;
    std::uint64_t maximum_queued_bytes = 0;
    std::uint64_t maximum_inflight_bytes = 0;
    std::uint64_t part_threshold_bytes = 0;
    friend bool operator==(const SpillConfiguration&, const SpillConfiguration&) = default;
};

// Delivery limits of a collector.
struct Limits {
    std::uint64_t maximum_records = 0;
    std::uint64_t maximum_bytes = 0;
    std::uint64_t maximum_record_bytes = 0;
    friend bool operator==(const Limits&, const Limits&) = default;
};

// The local store's row scope.
struct Scope {
    std::string user_id;
    std::string application_id;
    friend bool operator==(const Scope&, const Scope&) = default;
};

struct Policy {
    Scope scope;
    bool enabled = false;
    std::uint64_t maximum_experiences = 0;
    std::uint64_t maximum_storage_bytes = 0;
    std::uint64_t maximum_experience_bytes = 0;
    std::uint64_t retention_seconds = 0;
    friend bool operator==(const Policy&, const Policy&) = default;
};

struct Binding {
    std::string alias;
    Policy policy;
    friend bool operator==(const Binding&, const Binding&) = default;
};

// Header (name, value) pairs in order; repeated names are kept.
using StringPairs = std::vector<std::pair<std::string, std::string>>;

// The capture collector's configuration (config_json).
struct Configuration {
    Limits delivery;
    std::uint64_t maximum_pending_records = 0;
    std::uint64_t maximum_pending_bytes = 0;
    std::uint64_t maximum_request_bytes = 0;
    std::uint64_t maximum_response_bytes = 0;
    std::uint64_t ttl_seconds = 0;
    bool settlement_required = false;
    bool relay_metadata = false;
    bool truncate_request = false;
    bool asynchronous_delivery = false;
    bool capture_hidden_reasoning = false;
    bool capture_logprobs = false;
    std::optional<SpillConfiguration> spill;
    friend bool operator==(const Configuration&, const Configuration&) = default;
};

// Field readers, in any form (the capture entry points read them inside JSON text).
// null reads as none.
[[nodiscard]] Result<std::optional<SpillConfiguration>> read_spill_configuration(Input in);
[[nodiscard]] Result<Limits> read_limits(Input in);
// An array of Binding; null is refused.
[[nodiscard]] Result<std::vector<Binding>> read_bindings(Input in);
[[nodiscard]] Result<Binding> read_binding(Input in);
[[nodiscard]] Result<Policy> read_policy(Input in);
[[nodiscard]] Result<Scope> read_user_scope(Input in);
[[nodiscard]] Result<IdentityScope> read_identity_scope(Input in);
// An array of two-string arrays.
[[nodiscard]] Result<StringPairs> read_string_pairs(Input in);
// The protocol is read by read_protocol (records/enums.hpp).

// The whole config_json text; only whitespace may follow the value.
[[nodiscard]] Result<Configuration> read_capture_configuration(std::string_view config_json);

// Defaults for members of these types in enclosing records.
Status read_into(Input in, Limits& out);
Status read_into(Input in, Binding& out);
Status read_into(Input in, Policy& out);
Status read_into(Input in, Scope& out);
Status read_into(Input in, IdentityScope& out);

}  // namespace cvn::records
