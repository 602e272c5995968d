// One decision reply as the exchange receives it: the rung dialect each wire speaks, and the
// judgement of the reply's bytes (strict JSON, the usage to meter before the answers are
// checked, then the wire's answer checks and public reply). Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "decisions/answers.hpp"
#include "events.hpp"
#include "records/enums.hpp"
#include "records/route_admissions.hpp"

namespace cvn::decisions {

// Nesting budget of the strict parse: 127 nested containers parse, 128 do not.
inline constexpr std::uint8_t kReplyDepthBudget = 128;

// The rung's `dialect` text that a wire requires.
[[nodiscard]] std::string_view required_rung_dialect(records::DecisionsDialect wire) noexcept;
// The dialect the upstream client is given for a wire.
[[nodiscard]] events::ProviderDialect upstream_dialect(records::DecisionsDialect wire) noexcept;

struct JudgedReply {
    // The provider's usage when its reader accepts it, recorded even if the answers fail.
    std::optional<events::TokenUsage> metered;
    DecisionOutcome outcome;
};

[[nodiscard]] JudgedReply judge_decision_reply(std::string_view bytes, const records::DecisionsAdmission& admission);

}  // namespace cvn::decisions
