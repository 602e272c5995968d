/*
 * Checks how an output plan and its list of checks are read from a parsed JSON value. Each case is
 * compared with a complete record or an exact error message, so defaults, array order and wording
 * are all fixed here. Plans and checks can each be written as an object or as an array, also one
 * inside the other.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "json/reader.hpp"
#include "records/output_plan.hpp"

namespace cvn::records {
namespace {

// Callers must pass well-formed JSON, as a parse failure is recorded but does not end the
// function.
Result<std::optional<OutputPlan>> plan(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v) << text;
    return read_output_plan(Input::value(*v));
}

TEST(OutputPlanRecord, Reads) {
    struct Case {
        const char* json;
        OutputPlan expected;
    };
    // The two empty strings are the members that the matching object case leaves out.
    const PlanCheck block{"block", "pii", "", "", 50};
    // Only max_response_bytes and checks are required. A "protected" key nested in an unknown
    // member must not be taken for the plan's own. The object with every member lists them in the
    // reverse of the array order and must give the same record. 18446744073709551615 is the
    // largest u64.
    const Case cases[] = {
        {R"({"max_response_bytes": 4096, "checks": []})", {false, 4096, "", "", "", {}}},
        {R"({"max_response_bytes": 4096, "checks": [], "other": {"protected": 1}})", {false, 4096, "", "", "", {}}},
        {R"([true, 4096, "p", "o", "i", []])", {true, 4096, "p", "o", "i", {}}},
        {R"({"checks": [], "identity_id": "i", "organization_id": "o", "policy_id": "p", "max_response_bytes": 4096,
             "protected": true})",
         {true, 4096, "p", "o", "i", {}}},
        {R"({"max_response_bytes": 0, "checks": [{"action": "block", "adapter_id": "pii", "timeout_ms": 50}]})",
         {false, 0, "", "", "", {block}}},
        {R"({"max_response_bytes": 1, "checks": [["modify", "a", "c", "cap", 18446744073709551615]]})",
         {false, 1, "", "", "", {{"modify", "a", "c", "cap", 18446744073709551615u}}}},
    };
    for (const auto& c : cases) {
        auto r = plan(c.json);
        ASSERT_TRUE(r) << c.json << ": " << r.error().message;
        ASSERT_TRUE(*r);
        EXPECT_EQ(**r, c.expected) << c.json;
    }
    auto none = plan("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(OutputPlanRecord, Refused) {
    struct Case {
        const char* json;
        const char* error;
    };
    // For an array that is too short, the reported length is the index of the first required
    // element not found, not the number given. Optional elements are filled in on the way: []
    // passes protected and stops at 1, and [true, 4096] passes the three ids and stops at 5.
    // Likewise the check ["block", "a"] stops at 4, its timeout. An array that is too long reports
    // its real length. When both required members are absent, max_response_bytes is the one named.
    const Case cases[] = {
        {R"({"protected": null, "max_response_bytes": 1, "checks": []})", "invalid type: null, expected a boolean"},
        {R"({"policy_id": null, "max_response_bytes": 1, "checks": []})", "invalid type: null, expected a string"},
        {R"({"max_response_bytes": -1, "checks": []})", "invalid value: integer `-1`, expected u64"},
        {R"({"max_response_bytes": 1.5, "checks": []})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"checks": []})", "missing field `max_response_bytes`"},
        {R"({"max_response_bytes": 1})", "missing field `checks`"},
        {R"({})", "missing field `max_response_bytes`"},
        {"[true]", "invalid length 1, expected struct OutputPlan with 6 elements"},
        {"[]", "invalid length 1, expected struct OutputPlan with 6 elements"},
        {"[true, 4096]", "invalid length 5, expected struct OutputPlan with 6 elements"},
        {R"([true, 4096, "p", "o", "i", [], 1])", "invalid length 7, expected fewer elements in array"},
        {R"("plan")", "invalid type: string \"plan\", expected struct OutputPlan"},
        {R"({"max_response_bytes": 1, "checks": {}})", "invalid type: map, expected a sequence"},
        {R"({"max_response_bytes": 1, "checks": ["block"]})",
         "invalid type: string \"block\", expected struct PlanCheck"},
        {R"({"max_response_bytes": 1, "checks": [["block", "a"]]})",
         "invalid length 4, expected struct PlanCheck with 5 elements"},
        {R"({"max_response_bytes": 1, "checks": [["block"]]})",
         "invalid length 1, expected struct PlanCheck with 5 elements"},
        {R"({"max_response_bytes": 1, "checks": [[]]})", "invalid length 0, expected struct PlanCheck with 5 elements"},
        {R"({"max_response_bytes": 1, "checks": [["block", "a", "c", "p", 1, 2]]})",
         "invalid length 6, expected fewer elements in array"},
        {R"({"max_response_bytes": 1, "checks": [{"adapter_id": "a", "timeout_ms": 1}]})", "missing field `action`"},
        {R"({"max_response_bytes": 1, "checks": [{"action": "a", "timeout_ms": 1}]})", "missing field `adapter_id`"},
        {R"({"max_response_bytes": 1, "checks": [{"action": "a", "adapter_id": "b"}]})", "missing field `timeout_ms`"},
        {R"({"max_response_bytes": 1, "checks": [{"action": "a", "adapter_id": "b", "timeout_ms": 1, "check_id": 3}]})",
         "invalid type: integer `3`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = plan(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message, c.error) << c.json;
    }
}

}  // namespace
}  // namespace cvn::records
