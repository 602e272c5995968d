/*
 * Checks the two steps that turn the text of a start reply into what to do next.
 * read_start_response yields a StartResponse or an error with its position, and decide_attempt
 * takes that result unopened, together with the route length and the previous failure. An
 * unreadable reply therefore needs no separate branch in the caller: it comes out as a broken
 * contract, beside the exhausted, reserved and past-route decisions.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "records/attempt_reply.hpp"

namespace cvn::records {
namespace {

// The marker stands for a successful read, so a text accepted by mistake shows up as a mismatch
// and error() is not touched on a good result.
std::string error_of(std::string_view text) {
    auto r = read_start_response(text);
    return r ? std::string("<read>") : r.error().display();
}

// Sets two members and leaves the others at their defaults, so comparing with it also expects the
// code under test to leave those alone.
Failure failure(FailureClass c, std::string_view message) {
    Failure f;
    f.failure_class = c;
    f.safe_message = std::string(message);
    return f;
}

TEST(StartResponse, ReadsEveryShapeItAccepts) {
    struct Case {
        std::string_view text;
        StartResponse expected;
    };
    // Expected by both the object and the array case. The array has to write null for attempt_id
    // and route_depth to reach the later positions, and those nulls must leave the fields unset.
    StartResponse with_failure;
    with_failure.exhausted = true;
    with_failure.failure = failure(FailureClass::timeout, "x");
    with_failure.known_unbilled = true;

    // Nothing is required at this level: an empty object or array gives a default StartResponse,
    // and a short array leaves the rest at their defaults. The nested failure may take either
    // shape as well. Whether the fields make sense together is left to decide_attempt.
    const Case cases[] = {
        {"{}", {}},
        {" [ ] \n", {}},
        {R"({"attempt_id":null,"route_depth":null,"failure":null})", {}},
        {R"(["a",0])", {"a", 0u, false, std::nullopt, false}},
        {R"({"route_depth":18446744073709551615,"attempt_id":"x"})",
         {"x", 18446744073709551615u, false, std::nullopt, false}},
        {R"({"exhausted":true,"failure":{"failure_class":"timeout","safe_message":"x"},"known_unbilled":true})",
         with_failure},
        {R"([null,null,true,["timeout","x"],true])", with_failure},
        {R"({"skip":[{"a":[1,{"b":null}]},[]],"attempt_id":"a","route_depth":2})",
         {"a", 2u, false, std::nullopt, false}},
    };
    for (const Case& c : cases) {
        auto r = read_start_response(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

TEST(StartResponse, RefusesWhatItMustWithPositions) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Columns count from 1 and point at the last character consumed. In {"exhausted":null} the
    // null fills columns 14 to 17, hence 17. A repeated attempt_id is reported at column 30, the
    // closing quote of the second name, before its value is read, so equal values do not help. A
    // missing failure_class is known once the inner object closes, at column 31. Null is refused
    // for the booleans, though attempt_id, route_depth and failure accept it.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"("x")", R"(invalid type: string "x", expected struct StartResponse at line 1 column 3)"},
        {"null", "invalid type: null, expected struct StartResponse at line 1 column 4"},
        {"{} x", "trailing characters at line 1 column 4"},
        {R"(["a",0,false,null,false,1])", "trailing characters at line 1 column 25"},
        {R"(["a",0,false,null,false,])", "trailing comma at line 1 column 25"},
        {R"({"exhausted":null})", "invalid type: null, expected a boolean at line 1 column 17"},
        {R"({"known_unbilled":null})", "invalid type: null, expected a boolean at line 1 column 22"},
        {R"({"exhausted":1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
        {R"({"route_depth":-1})", "invalid value: integer `-1`, expected usize at line 1 column 17"},
        {R"({"route_depth":1.0})", "invalid type: floating point `1.0`, expected usize at line 1 column 18"},
        {R"({"attempt_id":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
        {R"({"attempt_id":"a","attempt_id":"a"})", "duplicate field `attempt_id` at line 1 column 30"},
        {R"({"failure":{"safe_message":"x"}})", "missing field `failure_class` at line 1 column 31"},
        {R"({"failure":"timeout"})", R"(invalid type: string "timeout", expected struct Failure at line 1 column 20)"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(AttemptDecision, BrokenContractWhenUnreadableOrIncomplete) {
    // A reply that is not exhausted must carry both attempt_id and route_depth; either one alone,
    // or a null in place of one, counts as incomplete. The outcome is the same internal failure as
    // for text that is no JSON, so the reader's own error does not surface in it.
    for (std::string_view text : {"not json", "{}", "[]", R"({"attempt_id":"a"})", R"({"route_depth":0})",
                                  R"({"exhausted":false,"attempt_id":"a","route_depth":null})"}) {
        auto d = decide_attempt(read_start_response(text), 3, std::nullopt);
        ASSERT_TRUE(std::holds_alternative<AttemptBrokenContract>(d)) << text;
        EXPECT_EQ(std::get<AttemptBrokenContract>(d).failure, failure(FailureClass::internal, kAttemptContractFailed));
    }
    // The decisions loop names its own contract.
    auto d = decide_attempt(read_start_response("{"), 1, std::nullopt, kDecisionContractFailed);
    ASSERT_TRUE(std::holds_alternative<AttemptBrokenContract>(d));
    // The literal pins the wording itself, which a comparison with the constant could not do.
    // Without the fourth argument the message is kAttemptContractFailed, as in the loop above.
    EXPECT_EQ(std::get<AttemptBrokenContract>(d).failure.safe_message, "gateway decision wire contract failed");
}

TEST(AttemptDecision, ExhaustedPrefersReplyThenPreviousThenDefault) {
    const Failure previous = failure(FailureClass::throttled, "slow down");
    struct Case {
        std::string_view text;
        std::optional<Failure> previous;
        Failure expected;
        bool known_unbilled;
    };
    // The failure in the reply wins, then the previous one, then the fixed provider_internal
    // failure. known_unbilled comes from the reply alone: falling back to the previous failure
    // leaves it false.
    const Case cases[] = {
        {R"({"exhausted":true})", std::nullopt,
         failure(FailureClass::provider_internal, "all exact-model deployments are unavailable"), false},
        {R"({"exhausted":true})", previous, previous, false},
        {R"({"exhausted":true,"known_unbilled":true,"failure":{"failure_class":"quota_exceeded","safe_message":"q"}})",
         previous, failure(FailureClass::quota_exceeded, "q"), true},
        // The attempt fields of an exhausted reply are not looked at.
        {R"({"exhausted":true,"attempt_id":"a","route_depth":0})", std::nullopt,
         failure(FailureClass::provider_internal, "all exact-model deployments are unavailable"), false},
    };
    for (const Case& c : cases) {
        auto d = decide_attempt(read_start_response(c.text), 1, c.previous);
        ASSERT_TRUE(std::holds_alternative<AttemptExhausted>(d)) << c.text;
        EXPECT_EQ(std::get<AttemptExhausted>(d).failure, c.expected) << c.text;
        EXPECT_EQ(std::get<AttemptExhausted>(d).known_unbilled, c.known_unbilled) << c.text;
    }
}

TEST(AttemptDecision, RouteDepthPicksRungOrSettlesPastTheEnd) {
    // With three rungs the valid depths are 0, 1 and 2, so 2 is the last one that can be reserved.
    auto last = decide_attempt(read_start_response(R"({"attempt_id":"a1","route_depth":2})"), 3, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<AttemptReserved>(last));
    EXPECT_EQ(std::get<AttemptReserved>(last).attempt_id, "a1");
    EXPECT_EQ(std::get<AttemptReserved>(last).route_depth, 2u);

    // Depth 3 is the first past the end. The largest 64-bit value guards the comparison: a check
    // written as depth + 1 <= length would wrap to 0 and take it for a valid rung.
    for (std::string_view text :
         {R"({"attempt_id":"a2","route_depth":3})", R"({"attempt_id":"a2","route_depth":18446744073709551615})"}) {
        auto d = decide_attempt(read_start_response(text), 3, std::nullopt);
        ASSERT_TRUE(std::holds_alternative<AttemptPastRoute>(d)) << text;
        // The attempt keeps its id even though no rung matches, which sets this outcome apart from
        // a broken contract: there is a named attempt left to settle.
        EXPECT_EQ(std::get<AttemptPastRoute>(d).attempt_id, "a2");
        EXPECT_EQ(std::get<AttemptPastRoute>(d).failure, failure(FailureClass::internal, kAttemptContractFailed));
    }
    // An empty route has no rung at all.
    EXPECT_TRUE(
        std::holds_alternative<AttemptPastRoute>(decide_attempt(read_start_response(R"(["a",0])"), 0, std::nullopt)));
}

}  // namespace
}  // namespace cvn::records
