// The judgement of one decision reply. See reply.hpp.
#include "decisions/reply.hpp"

#include <utility>

#include "decisions/openai.hpp"
#include "json/reader.hpp"

namespace cvn::decisions {

// Maps a wire to its dialects and turns a reply's raw bytes into a judgement. judge_decision_reply
// parses the bytes, reads the usage with the wire's reader, then gives the document to the wire's
// parser. Bytes that do not parse yield neither usage nor answers.
std::string_view required_rung_dialect(records::DecisionsDialect wire) noexcept {
    return wire == records::DecisionsDialect::openai ? "openai_responses" : "typesafe_halvorn";
}

events::ProviderDialect upstream_dialect(records::DecisionsDialect wire) noexcept {
    return wire == records::DecisionsDialect::openai ? events::ProviderDialect::openai_compatible
                                                     : events::ProviderDialect::typesafe_halvorn;
}

JudgedReply judge_decision_reply(std::string_view bytes, const records::DecisionsAdmission& admission) {
    auto parsed = json::parse_strict_json_value(bytes, kReplyDepthBudget);
    if (!parsed) {
        return {std::nullopt, std::unexpected(build_decision_malformed_failure("decision response is not strict JSON"))};
    }
    const bool openai = admission.wire == records::DecisionsDialect::openai;
    // Must precede the parsers below, which consume the document. A usage error is dropped here,
    // but the parser reads the usage again and reports it if the answers pass.
    auto usage = openai ? read_openai_decision_usage(*parsed) : read_decision_usage(*parsed);
    JudgedReply judged{usage ? std::optional(std::move(*usage)) : std::nullopt, DecisionOutcome()};
    judged.outcome = openai ? parse_openai_decision_answers(std::move(*parsed), admission)
                            : parse_decision_answers(std::move(*parsed), admission);
    return judged;
}

}  // namespace cvn::decisions
