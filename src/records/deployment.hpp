// One rung of a route (`DeploymentWire`) as the control plane describes it, its readers in the
// value and buffered forms, and the attempt time limit derived from it. Reading is pure; a
// route is read once with its admission and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/backoff.hpp"
#include "records/reading.hpp"

namespace cvn::records {

// How the relay reports a provider tool call of a given name (wire form: a 3-element array).
struct ToolTranslation {
    std::string name;  // reported instead of the provider's name
    std::optional<std::string> tool_namespace;
    bool custom = false;  // reported as a custom tool call, raw arguments as "input"
    friend bool operator==(const ToolTranslation&, const ToolTranslation&) = default;
};

using ToolTranslationMap = std::unordered_map<std::string, ToolTranslation>;

// Field reader for one map entry (a 3-element array), found by the engine's map rule.
Status read_into(Input in, ToolTranslation& out);

// A text derived from another member and kept beside it, so it takes no part in a record's
// value: any two compare equal.
struct DerivedText {
    std::optional<std::string> text;
    friend bool operator==(const DerivedText&, const DerivedText&) noexcept { return true; }
};

struct DeploymentWire {
    std::string provider;
    std::string deployment_id;
    std::string exact_model_id;
    std::string dialect;  // kept as text; the attempt maps it to a provider dialect
    std::string url;
    StringMap headers;
    std::string model_id;
    bool billing_customer_managed = false;
    bool explicit_cache = false;
    bool automatic_cache = false;
    double timeout_seconds = 0.0;  // as sent; use attempt_timeout()
    json::DeferredValue upstream_payload;
    std::optional<std::string> upstream_body;
    // Read from text: upstream_body as it stood between its quotes there, when that is the
    // writer's own escaping of it, so a request quoting the body copies it instead.
    DerivedText upstream_body_escaped;
    std::optional<std::string> fireworks_reasoning_route_sha256;
    std::optional<std::string> hunyuan_reasoning_route_sha256;
    bool reasoning_output_exposed = false;
    bool reasoning_output_hidden = false;
    std::vector<std::string> stop_sequences;
    bool serialize_tool_calls = false;
    bool cache_writes_within_reads = false;
    ToolTranslationMap native_tool_translation;
    bool image_output = false;
    std::string idempotency_key;
    std::optional<double> time_to_first_byte_base_seconds;
    std::optional<double> time_to_first_byte_seconds_per_million_input_tokens;
    std::optional<double> time_to_first_token_base_seconds;
    std::uint32_t throttle_redial_budget = 0;
    std::optional<ThrottleRedial> throttle_redial;
    bool zdr_constrained = false;
    std::optional<std::vector<std::string>> failover_only_on;
    bool capture_logprobs = false;

    // Never read from JSON: an attempt sets it on its own copy of the rung.
    std::optional<std::uint64_t> explicit_cache_tokens;

    friend bool operator==(const DeploymentWire&, const DeploymentWire&) = default;
};

using Route = std::vector<DeploymentWire>;

// Any form, object or array ("struct DeploymentWire", "... with 31 elements").
[[nodiscard]] Result<DeploymentWire> read_deployment_wire(Input in);
// The same into `out`, which holds the defaults (the engine's field reader for a route).
Status read_into(Input in, DeploymentWire& out);
[[nodiscard]] Result<DeploymentWire> read_deployment_wire(const json::Value& value);
// A JSON array of records ("a sequence"); the first bad element fails the whole route.
[[nodiscard]] Result<Route> read_deployment_wire_list(Input in);
[[nodiscard]] Result<Route> read_deployment_wire_list(const json::Value& value);
// Buffered form (the "wire" of a tool-search reply): a key the text repeats fails.
[[nodiscard]] Result<DeploymentWire> read_buffered_deployment_wire(const json::Content& content);

// The tool translation map: string keys to [name, namespace or null, custom].
[[nodiscard]] Result<ToolTranslationMap> read_tool_translation_map(Input in);
[[nodiscard]] Result<ToolTranslationMap> read_string_triple_map_value(const json::Value& value);
[[nodiscard]] Result<ToolTranslationMap> read_buffered_string_triple_map(const json::Content& content);

// Whether the rung's payload forces log probabilities: "logprobs" is true.
[[nodiscard]] bool forces_logprobs(const DeploymentWire& rung);

// Seconds to a duration for the time allowances of a rung: below floor_seconds gives
// floor_seconds, above kMaxAllowanceSeconds gives that bound, so no value a reply carries can
// overflow the conversion.
inline constexpr double kMaxAllowanceSeconds = 1.0e9;  // about 31 years
[[nodiscard]] std::chrono::nanoseconds clamped_seconds(double seconds, double floor_seconds) noexcept;

// The time limit of one attempt on the rung: timeout_seconds, at least 1 ms.
[[nodiscard]] std::chrono::nanoseconds attempt_timeout(const DeploymentWire& rung) noexcept;

}  // namespace cvn::records
