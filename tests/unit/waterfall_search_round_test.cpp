// The tool-search round's wire: the argument it sends and the two forms of the reply.
#include "waterfall/search_round.hpp"

#include <gtest/gtest.h>

namespace {

using namespace cvn;
using namespace cvn::waterfall;

// The deployment id "d2" is what the accepted cases look for, to show that the wire was read and
// not just skipped.
constexpr std::string_view kWire =
    R"({"provider":"p","deployment_id":"d2","dialect":"openai_compatible","url":"https://x","headers":{},)"
    R"("timeout_seconds":30,"idempotency_key":"k"})";
constexpr std::string_view kRound = R"({"call_id":"c1","query":"weather","matched":["get_weather"],"matched_tools":[]})";
constexpr std::string_view kFailure = R"({"failure_class":"guardrail","safe_message":"blocked"})";

// The parts are views that are copied into the result before the call ends, so the caller may pass
// temporaries such as literals.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
}

TEST(ToolSearchRoundReply, ReadsBothFormsAndRefusesTheRest) {
    struct Case {
        std::string name;
        std::string text;
        // The values 0 and 1 are the indexes of the reply variant: ToolSearchRefusal first,
        // ToolSearchReply second. Reordering the variant would break this mapping.
        int form;  // -1 unreadable, 0 refusal, 1 accepted
        std::size_t rounds = 0;
        bool exhausted = false;
    };
    // In the array form the position decides: wire, rounds, exhausted. The last two may be left
    // out, but a fourth element or no element is refused. In the object form a failure counts only
    // together with rounds; without them the wire decides, and if that is missing too the text is
    // unreadable. A repeated key or text after the value is refused, while trailing whitespace
    // passes.
    const std::vector<Case> cases = {
        {"wire only", join({R"({"wire":)", kWire, "}"}), 1},
        {"wire, rounds and exhausted", join({R"({"wire":)", kWire, R"(,"rounds":[)", kRound, R"(],"exhausted":true})"}),
         1, 1, true},
        {"array of three", join({"[", kWire, R"(,[],true])"}), 1, 0, true},
        {"array of one", join({"[", kWire, "]"}), 1},
        {"array of four", join({"[", kWire, R"(,[],true,1])"}), -1},
        {"empty array", "[]", -1},
        {"refusal beside a wire",
         join({R"({"inspection_failure":)", kFailure, R"(,"rounds":[)", kRound, R"(],"wire":)", kWire, "}"}), 0, 1},
        {"failure without rounds falls back to the wire", join({R"({"inspection_failure":)", kFailure, R"(,"wire":)",
                                                                 kWire, "}"}),
         1},
        {"failure without rounds or wire", join({R"({"inspection_failure":)", kFailure, "}"}), -1},
        {"rounds given twice", join({R"({"wire":)", kWire, R"(,"rounds":[],"rounds":[]})"}), -1},
        {"wire missing", R"({"rounds":[],"exhausted":false})", -1},
        {"trailing text", join({R"({"wire":)", kWire, "} x"}), -1},
        {"trailing whitespace", join({R"({"wire":)", kWire, "}\r\n\t "}), 1},
        {"exhausted not a bool", join({R"({"wire":)", kWire, R"(,"exhausted":1})"}), -1},
        {"not JSON", "wire", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = read_round_reply(c.text);
        // This must stop the case when it fails: the std::get below throws if the variant holds
        // the other form.
        ASSERT_EQ(reply ? static_cast<int>(reply->index()) : -1, c.form);
        if (!reply) continue;
        if (const auto* refusal = std::get_if<ToolSearchRefusal>(&*reply)) {
            EXPECT_EQ(refusal->inspection_failure.safe_message, "blocked");
            EXPECT_EQ(refusal->rounds.size(), c.rounds);
            continue;
        }
        const auto& accepted = std::get<ToolSearchReply>(*reply);
        EXPECT_EQ(accepted.wire.deployment_id, "d2");
        EXPECT_EQ(accepted.rounds.size(), c.rounds);
        EXPECT_EQ(accepted.exhausted, c.exhausted);
    }
}

TEST(ToolSearchRoundRequest, WritesTheCallsAndEveryUsageCounter) {
    // Arguments travel as a JSON string, not as an object. The blank after the colon therefore
    // survives, and the second call's invalid JSON can be sent on as it is.
    const std::vector<relay::InterceptedToolCall> calls = {{"c1", "tool_search", R"({"query": "a"})"},
                                                           {"c2", "tool_search", "not json"}};
    EXPECT_EQ(build_tool_search_round_request("req-1", 2, 1, calls, std::nullopt),
              R"({"request_id":"req-1","route_depth":2,"round":1,"calls":[)"
              R"({"call_id":"c1","name":"tool_search","arguments":"{\"query\": \"a\"}"},)"
              R"({"call_id":"c2","name":"tool_search","arguments":"not json"}],"usage":null})");
    events::TokenUsage usage;
    usage.input_tokens = 10;
    usage.output_tokens = 3;
    // Billed units are set but must not show up in the text. The usage object has six token
    // counters, with null for those that were not reported.
    usage.billed_units = records::BilledUnit{"k", "v", 1};
    EXPECT_EQ(build_tool_search_round_request("req-1", 0, 3, {}, usage),
              R"({"request_id":"req-1","route_depth":0,"round":3,"calls":[],"usage":{"input_tokens":10,)"
              R"("output_tokens":3,"cached_input_tokens":null,"cache_creation_input_tokens":null,)"
              R"("cache_creation_1h_input_tokens":null,"reasoning_tokens":null}})");
}

}  // namespace
