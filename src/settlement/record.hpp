// The two texts through which the control plane learns how a request ended: the settlement (the
// argument of `settle`) and the abandonment (the argument of `abandon`), and the outcome derived
// from an attempt's terminal event. Pure functions; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"
#include "settlement/meter.hpp"

namespace cvn::settlement {

// How the settled attempt ended, as the control plane reads it.
enum class SettleOutcome : std::uint8_t { completed, incomplete, failed };
// A final settlement is the request's last word; a provisional one leaves the ladder to go on.
enum class Finality : bool { provisional = false, final = true };

// The outcome named by a settle text's "outcome" member; any other name reads as failed.
[[nodiscard]] SettleOutcome read_settle_outcome(std::string_view name) noexcept;

// The core members of a settlement, in the order they are written.
struct SettlementFields {
    std::string_view request_id;
    std::string_view attempt_id;
    SettleOutcome outcome = SettleOutcome::completed;
    const events::TokenUsage* usage = nullptr;
    const std::vector<std::string>* tool_names = nullptr;  // null writes []
    const records::Failure* failure = nullptr;
    Finality finalize = Finality::provisional;
    bool opened = false;
    std::optional<WallTime> first_token_at;
    const json::Object* rate_limit_headers = nullptr;
    const std::string* upstream_provider = nullptr;
    std::uint32_t web_search_requests = 0;
    std::uint32_t tool_search_requests = 0;
};

// The settlement object up to `upstream_provider` and the two request counters.
[[nodiscard]] json::Object make_settlement_object(const SettlementFields& fields);
// Appends `service_tier` as the last member.
void add_service_tier_member(json::Object& settlement, const ServiceTierResolution& tier);
// Appends `dispatched`, `usage_incomplete_due_to_disconnect` and, only when the latter is true,
// `streamed_output`.
void add_stream_members(json::Object& settlement, bool dispatched, bool usage_incomplete_due_to_disconnect,
                        const StreamedOutput& output);

// The whole settle text the three steps above make, written without building the object.
[[nodiscard]] std::string write_settlement_json(const SettlementFields& fields, const ServiceTierResolution& tier,
                                                bool dispatched, bool usage_incomplete_due_to_disconnect,
                                                const StreamedOutput& output);

// The same three steps on compact JSON text, as the settle argument travels between them.
[[nodiscard]] std::string build_settlement_json(const SettlementFields& fields);
[[nodiscard]] std::string add_settlement_service_tier(std::string settlement_json, const ServiceTierResolution& tier);
[[nodiscard]] std::string add_settlement_stream_fields(std::string settlement_json, bool dispatched,
                                                       bool usage_incomplete_due_to_disconnect,
                                                       const StreamedOutput& output);

// {"request_id":…,"failure":{"failure_class":…,"safe_message":…}}
[[nodiscard]] std::string build_abandon_json(std::string_view request_id, const records::Failure& failure);

// 2025-03-01T09:05:07.042+00:00: UTC, milliseconds truncated, times before 1970 as the epoch.
[[nodiscard]] std::string format_first_token_at(WallTime at);

struct SettlementOutcome {
    SettleOutcome outcome = SettleOutcome::completed;
    std::optional<records::Failure> failure;
};

// No terminal: failed with the cancelled failure; incomplete: incomplete; failed: failed with
// the event's failure sanitized; the completing terminals: completed.
[[nodiscard]] SettlementOutcome derive_settlement_outcome(const events::ProviderEvent* terminal);

inline constexpr std::string_view kRequestCancelledMessage = "gateway request was cancelled";

}  // namespace cvn::settlement
