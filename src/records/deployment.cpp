// Owns the field table of DeploymentWire and its tool translation map; every reader is pure.
#include "records/deployment.hpp"

#include <cmath>

namespace cvn::records {

// One entry of the tool translation map: [name, namespace or null, custom].
Status read_into(Input in, ToolTranslation& out) {
    // ["search", null, false] gives the name "search", no namespace and custom false. The length
    // passed here and the cases below must change together.
    return read_tuple(in, 3, [&](std::size_t i, Input e) -> Status {
        switch (i) {
            case 0: return read_into(e, out.name);
            case 1: return read_into(e, out.tool_namespace);
            // With a length of 3 the index left for this branch is 2.
            default: return read_into(e, out.custom);
        }
    });
}

namespace {

using D = DeploymentWire;
using P = Presence;

// Measured on the escaped text, not on the decoded body: 16384 bytes are still kept and 16385 are
// not.
constexpr std::size_t kKeptEscapedBodyBytes = 16 * 1024;

// upstream_body, with its escaped text when read from text.
Status read_upstream_body(Input in, void* record) {
    // The table hands custom readers an untyped record pointer. The cast holds because this reader
    // is listed in the DeploymentWire table alone.
    auto& rung = *static_cast<D*>(record);
    json::TextReader* r = in.text_reader();
    // Null, values that are not strings and inputs not read from text take the general reader. It
    // leaves upstream_body_escaped alone, so a body can be present without its escaped text.
    if (!r || r->peek_ws() != '"') return read_into(in, rung.upstream_body);
    r->eat();
    std::optional<std::string_view> escaped;
    // The string is created first so that the parser can decode straight into the record instead
    // of into a temporary.
    if (auto s = r->parse_string_into(rung.upstream_body.emplace(), &escaped); !s) {
        // Without this reset a failed parse would leave a partly filled body that looks present.
        rung.upstream_body.reset();
        return s;
    }
    // A second copy of the body lives as long as the request: worth it only for a small one.
    if (escaped && escaped->size() <= kKeptEscapedBodyBytes) rung.upstream_body_escaped.text.emplace(*escaped);
    return {};
}

// No call refuses unknown keys here, so extra members are ignored, unlike in the capture
// configuration tables. The "upstream_body" entry is written out as a FieldDesc because its reader
// fills two members and needs the whole record, not one member.
constexpr auto kDeploymentWire = record<D>(
    "struct DeploymentWire", field<&D::provider>("provider"), field<&D::deployment_id>("deployment_id"),
    field<&D::exact_model_id>("exact_model_id", P::defaulted), field<&D::dialect>("dialect"), field<&D::url>("url"),
    field<&D::headers>("headers"), field<&D::model_id>("model_id", P::defaulted),
    field<&D::billing_customer_managed>("billing_customer_managed", P::defaulted),
    field<&D::explicit_cache>("explicit_cache", P::defaulted),
    field<&D::automatic_cache>("automatic_cache", P::defaulted), field<&D::timeout_seconds>("timeout_seconds"),
    field<&D::upstream_payload>("upstream_payload", P::defaulted),
    FieldDesc{"upstream_body", P::optional_defaulted_none, read_upstream_body},
    field<&D::fireworks_reasoning_route_sha256>("fireworks_reasoning_route_sha256", P::optional_defaulted_none),
    field<&D::hunyuan_reasoning_route_sha256>("hunyuan_reasoning_route_sha256", P::optional_defaulted_none),
    field<&D::reasoning_output_exposed>("reasoning_output_exposed", P::defaulted),
    field<&D::reasoning_output_hidden>("reasoning_output_hidden", P::defaulted),
    field<&D::stop_sequences>("stop_sequences", P::defaulted),
    field<&D::serialize_tool_calls>("serialize_tool_calls", P::defaulted),
    field<&D::cache_writes_within_reads>("cache_writes_within_reads", P::defaulted),
    field<&D::native_tool_translation>("native_tool_translation", P::defaulted),
    field<&D::image_output>("image_output", P::defaulted), field<&D::idempotency_key>("idempotency_key"),
    field<&D::time_to_first_byte_base_seconds>("time_to_first_byte_base_seconds", P::optional_defaulted_none),
    field<&D::time_to_first_byte_seconds_per_million_input_tokens>(
        "time_to_first_byte_seconds_per_million_input_tokens", P::optional_defaulted_none),
    field<&D::time_to_first_token_base_seconds>("time_to_first_token_base_seconds", P::optional_defaulted_none),
    field<&D::throttle_redial_budget>("throttle_redial_budget", P::defaulted),
    field<&D::throttle_redial>("throttle_redial", P::optional_defaulted_none),
    field<&D::zdr_constrained>("zdr_constrained", P::defaulted),
    field<&D::failover_only_on>("failover_only_on", P::optional_defaulted_none),
    field<&D::capture_logprobs>("capture_logprobs", P::defaulted));

// Stops the build when an entry is added or dropped without updating the count, a prompt to check
// the table against the struct.
static_assert(kDeploymentWire.fields.size() == 31);

}  // namespace

Result<DeploymentWire> read_deployment_wire(Input in) { return read_record(in, kDeploymentWire); }

Status read_into(Input in, DeploymentWire& out) { return read_record_into(in, kDeploymentWire, out); }

Result<DeploymentWire> read_deployment_wire(const json::Value& value) {
    return read_deployment_wire(Input::value(value));
}

Result<Route> read_deployment_wire_list(Input in) {
    Route route;
    // Filled through the read_into overload chosen for the Route type; on failure the partly read
    // list is discarded and the error alone is returned.
    if (auto s = read_into(in, route); !s) return std::unexpected(std::move(s.error()));
    return route;
}

Result<Route> read_deployment_wire_list(const json::Value& value) {
    return read_deployment_wire_list(Input::value(value));
}

Result<DeploymentWire> read_buffered_deployment_wire(const json::Content& content) {
    return read_deployment_wire(Input::buffered(content));
}

Result<ToolTranslationMap> read_tool_translation_map(Input in) {
    ToolTranslationMap out;
    // Each entry of the map is read by the ToolTranslation overload at the top, so one malformed
    // triple fails the whole map.
    if (auto s = read_into(in, out); !s) return std::unexpected(std::move(s.error()));
    return out;
}

Result<ToolTranslationMap> read_string_triple_map_value(const json::Value& value) {
    return read_tool_translation_map(Input::value(value));
}

Result<ToolTranslationMap> read_buffered_string_triple_map(const json::Content& content) {
    return read_tool_translation_map(Input::buffered(content));
}

// True just when the payload holds the boolean true under "logprobs"; a missing key, null, 1 or
// the string "true" all give false.
bool forces_logprobs(const DeploymentWire& rung) {
    static constexpr std::string_view kKey[] = {"logprobs"};
    std::optional<json::Value> logprobs[1];
    // The key list and the result slots are parallel arrays, so slot 0 answers for "logprobs".
    rung.upstream_payload.members(kKey, logprobs);
    return logprobs[0] && logprobs[0]->if_bool() != nullptr && *logprobs[0]->if_bool();
}

std::chrono::nanoseconds clamped_seconds(double seconds, double floor_seconds) noexcept {
    // Clamp in floating point first: a cast of an out-of-range double is undefined.
    double s = std::isnan(seconds) ? floor_seconds : seconds;
    // The floor is applied before the ceiling, so a floor above the ceiling still ends at the
    // ceiling.
    if (s < floor_seconds) s = floor_seconds;
    if (s > kMaxAllowanceSeconds) s = kMaxAllowanceSeconds;
    // Catches a negative floor, and a floor that is not a number, which passes through both
    // comparisons above unchanged.
    if (!(s >= 0.0)) s = 0.0;
    // 1.5 seconds becomes 1500000000. The cast is defined as long as kMaxAllowanceSeconds times
    // 1e9 stays below 2^63, so that limit must not go past about 9.2e9 seconds.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

std::chrono::nanoseconds attempt_timeout(const DeploymentWire& rung) noexcept {
    // The floor is one millisecond: a timeout of zero, below zero or not a number becomes 1000000
    // nanoseconds instead of expiring at once.
    return clamped_seconds(rung.timeout_seconds, 0.001);
}

}  // namespace cvn::records
