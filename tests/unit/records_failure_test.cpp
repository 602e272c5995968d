/*
 * Pins down how a failure record is read from JSON and written back, by exact error message and
 * exact output text. Most reading cases run twice, from text and from buffered content, against
 * one expectation; messages that depend on the form have their own test. The writer cases compare
 * serialized strings, so member order counts. The last group reads input failures, from text
 * alone. The readers return a Result around an optional, so checks go in two steps: first that
 * reading succeeded, then whether a record is present.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/failure.hpp"
#include "records/input_failure.hpp"

namespace cvn::records {
namespace {

// The failure is read from JSON text at a member's position and from buffered content (inside a
// tool-search rejection); both must agree.
Result<std::optional<Failure>> failure_from_text(std::string_view text) { return read_text(text, read_failure); }

// The text must be well-formed JSON. EXPECT_TRUE records a failure without leaving the function,
// and ASSERT_TRUE is not possible here because it needs a function returning void.
Result<std::optional<Failure>> failure_from_buffered(std::string_view text) {
    auto c = json::parse_buffered_content(text);
    EXPECT_TRUE(c) << text;
    return read_failure(Input::buffered(*c));
}

std::string message_of(const Error& e) { return e.message; }

// The unknown-variant message is compared as a whole, so a class added, renamed or moved in the
// reader's list must change here in the same way.
constexpr std::string_view kClassList =
    "one of `invalid_request`, `unsupported_capability`, `authentication`, `authorization`, `quota_exceeded`, "
    "`throttled`, `transport`, `timeout`, `provider_authentication`, `provider_not_found`, `provider_quota`, "
    "`refusal`, `empty_completion`, `malformed_response`, `provider_internal`, `cancelled`, `guardrail`, "
    "`internal`, `unavailable`";

struct ErrorCase {
    const char* json;
    // A std::string, unlike json, because the unknown-class case builds its message at run time
    // from kClassList.
    std::string error;  // the message in both forms
};

TEST(FailureRecord, RefusedInBothForms) {
    // An array names members by position, so ["timeout"] stops at element 1, the required
    // safe_message. A class written as an object must carry null, hence {"refusal": 0} fails with
    // "expected unit". 4294967296 is one above the largest u32 and is an invalid value, as is -1,
    // while 1.5 is an invalid type. Null is refused for the boolean and for safe_message.
    const ErrorCase cases[] = {
        {R"({})", "missing field `failure_class`"},
        {R"({"safe_message": "x"})", "missing field `failure_class`"},
        {R"({"failure_class": "timeout"})", "missing field `safe_message`"},
        {R"({"failure_class": "timeout", "safe_message": "x", "safe_message": "y"})", "duplicate field `safe_message`"},
        {R"({"failure_class": "timeout", "failure_class": "timeout", "safe_message": "x"})",
         "duplicate field `failure_class`"},
        {R"(["timeout"])", "invalid length 1, expected struct Failure with 11 elements"},
        {R"([])", "invalid length 0, expected struct Failure with 11 elements"},
        {R"("timeout")", "invalid type: string \"timeout\", expected struct Failure"},
        {R"({"failure_class": {"refusal": 0}, "safe_message": "x"})", "invalid type: integer `0`, expected unit"},
        {R"({"failure_class": "Timeout", "safe_message": "x"})",
         "unknown variant `Timeout`, expected " + std::string(kClassList)},
        {R"({"failure_class": "timeout", "safe_message": "x", "retry_after_seconds": 4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"failure_class": "timeout", "safe_message": "x", "retry_after_seconds": -1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"failure_class": "timeout", "safe_message": "x", "retry_after_seconds": 1.5})",
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"failure_class": "timeout", "safe_message": "x", "retryable_same_deployment": null})",
         "invalid type: null, expected a boolean"},
        {R"({"failure_class": "timeout", "safe_message": null})", "invalid type: null, expected a string"},
        {R"({"failure_class": "timeout", "safe_message": "x", "refusal_reason": "policy"})",
         "unknown variant `policy`, expected one of `cyber_policy`, `cbrn`, `content_policy`, `recitation`, "
         "`data_inspection`, `unspecified`"},
        {R"({"failure_class": "timeout", "safe_message": "x", "rate_limit_headers": "x"})",
         "invalid type: string \"x\", expected a map"},
        {R"({"failure_class": "timeout", "safe_message": "x", "rate_limit_headers": []})",
         "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        auto t = failure_from_text(c.json);
        ASSERT_FALSE(t) << c.json;
        EXPECT_EQ(message_of(t.error()), c.error) << c.json;
        auto b = failure_from_buffered(c.json);
        ASSERT_FALSE(b) << c.json;
        EXPECT_EQ(message_of(b.error()), c.error) << c.json;
        // Buffered errors carry no position. Comparing the bare message above, rather than
        // display(), lets one expected string serve both forms.
        EXPECT_FALSE(b.error().position) << c.json;
    }
}

TEST(FailureRecord, ShapeErrorsDifferByForm) {
    struct Case {
        const char* json;
        const char* text;
        const char* buffered;
    };
    // The wording differs because text is consumed as it is read, while buffered content is
    // already complete. With twelve array elements the text reader takes its eleven, then meets a
    // comma where the closing bracket should be and reports trailing characters; the buffered
    // reader can name the full length, 12.
    const Case cases[] = {
        {R"({"failure_class": {}, "safe_message": "x"})", "expected value",
         "invalid value: map, expected map with a single key"},
        {R"({"failure_class": 11, "safe_message": "x"})", "expected value",
         "invalid type: integer `11`, expected string or map"},
        {R"(["timeout", "x", false, false, null, null, null, false, false, null, null, 1])", "trailing characters",
         "invalid length 12, expected 11 elements in sequence"},
    };
    for (const auto& c : cases) {
        auto t = failure_from_text(c.json);
        ASSERT_FALSE(t) << c.json;
        EXPECT_EQ(t.error().message, c.text) << c.json;
        EXPECT_TRUE(t.error().position) << c.json;
        auto b = failure_from_buffered(c.json);
        ASSERT_FALSE(b) << c.json;
        EXPECT_EQ(b.error().message, c.buffered) << c.json;
    }
}

TEST(FailureRecord, TextErrorsCarryThePosition) {
    auto r = failure_from_text("{}");
    ASSERT_FALSE(r);
    // Column 2 is the closing brace: a member is known to be missing only once the object ends.
    EXPECT_EQ(r.error().display(), "missing field `failure_class` at line 1 column 2");
}

// Null is a successful read with an empty optional, not an error, so the Result and the optional
// inside it are checked separately. The blanks around the first null must be skipped by the text
// reader.
TEST(FailureRecord, NullIsNoFailure) {
    auto r = failure_from_text(" null ");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    auto b = failure_from_buffered("null");
    ASSERT_TRUE(b);
    EXPECT_FALSE(*b);
}

// Only the class and the message are required. The array may end after those two, and unknown
// members such as trace are skipped with everything nested in them. The expected record sets just
// these two members, so the rest must equal the defaults of Failure itself.
TEST(FailureRecord, MinimalObjectTakesDefaults) {
    for (const char* json : {R"({"failure_class": "timeout", "safe_message": "x"})", R"(["timeout", "x"])",
                             R"({"failure_class": "timeout", "trace": {"a": [1, {"b": null}]}, "safe_message": "x",
                                 "extra": [1, 2]})"}) {
        for (auto r : {failure_from_text(json), failure_from_buffered(json)}) {
            ASSERT_TRUE(r) << json << ": " << r.error().message;
            ASSERT_TRUE(*r);
            Failure expected;
            expected.failure_class = FailureClass::timeout;
            expected.safe_message = "x";
            EXPECT_EQ(**r, expected) << json;
        }
    }
}

TEST(FailureRecord, EveryFieldReadsInBothShapes) {
    // Members appear in exactly the reverse of the array order below, which shows that names alone
    // decide in the object shape. The class is written here as an object with a null payload and
    // there as a plain string. 4294967295 is the largest u32 and must still be accepted.
    const char* object = R"({"rate_limit_headers": {"x-limit": 10}, "refusal_reason": "cbrn",
        "decision_provider_rejected": true, "customer_owned": true, "retry_after_seconds": 4294967295,
        "provider_detail": "detail", "rejected_parameter": "temperature", "failover_eligible": true,
        "retryable_same_deployment": true, "safe_message": "refused", "failure_class": {"refusal": null}})";
    // The element order is part of the format: moving a member in the reader would change the
    // meaning of arrays already written.
    const char* array = R"(["refusal", "refused", true, true, "temperature", "detail", 4294967295, true, true,
        "cbrn", {"x-limit": 10}])";
    Failure expected;
    expected.failure_class = FailureClass::refusal;
    expected.safe_message = "refused";
    expected.retryable_same_deployment = true;
    expected.failover_eligible = true;
    expected.rejected_parameter = "temperature";
    expected.provider_detail = "detail";
    expected.retry_after_seconds = 4294967295u;
    expected.customer_owned = true;
    expected.decision_provider_rejected = true;
    expected.refusal_reason = RefusalReason::cbrn;
    expected.rate_limit_headers = json::Object{{"x-limit", json::Value(10)}};
    for (const char* json : {object, array}) {
        for (auto r : {failure_from_text(json), failure_from_buffered(json)}) {
            ASSERT_TRUE(r) << json << ": " << r.error().message;
            ASSERT_TRUE(*r);
            EXPECT_EQ(**r, expected) << json;
        }
    }
}

TEST(FailureRecord, OptionalMembersAcceptNull) {
    const char* json = R"({"failure_class": "timeout", "safe_message": "x", "rejected_parameter": null,
        "provider_detail": null, "retry_after_seconds": 0, "refusal_reason": null, "rate_limit_headers": null})";
    for (auto r : {failure_from_text(json), failure_from_buffered(json)}) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_FALSE((*r)->rejected_parameter);
        EXPECT_FALSE((*r)->provider_detail);
        // Zero is a value, not an absence: an empty optional would not compare equal to 0u.
        EXPECT_EQ((*r)->retry_after_seconds, 0u);
        EXPECT_FALSE((*r)->refusal_reason);
        EXPECT_FALSE((*r)->rate_limit_headers);
    }
}

// A repeated header name is folded, whereas a repeated member of the record itself is an error.
// Here "a" is set to "1", "b" to "2", then "a" to "3", and the result is a=3 before b=2.
// Serializing the map makes both the order and the values visible.
TEST(FailureRecord, RepeatedHeaderKeepsFirstPositionLastValue) {
    const char* json =
        R"({"failure_class": "throttled", "safe_message": "x", "rate_limit_headers": {"a": "1", "b": "2", "a": "3"}})";
    for (auto r : {failure_from_text(json), failure_from_buffered(json)}) {
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE((*r)->rate_limit_headers);
        EXPECT_EQ(json::serialize_json_value(json::Value(*(*r)->rate_limit_headers)), R"({"a":"3","b":"2"})");
    }
}

TEST(FailureRecord, ReadsAsAMemberOfAnotherRecord) {
    // The reader stops at the end of the member's value, leaving the rest for the outer reader.
    json::TextReader r(R"({"failure_class": "cancelled", "safe_message": "gone"}, "next")");
    // The test holds the reader itself, which failure_from_text would hide, so that it can look at
    // what is left unread.
    auto f = read_failure(Input::text(r));
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ((*f)->failure_class, FailureClass::cancelled);
    EXPECT_EQ(r.peek_ws(), ',');
}

// ---------------------------------------------------------------------------------------------
// Writers

Failure full_failure() {
    // Every member is set except failover_eligible, which the writers' expected text therefore
    // shows as false. The quotes in safe_message make the serializer escape something.
    Failure f;
    f.failure_class = FailureClass::refusal;
    f.safe_message = "m \"q\"";
    f.retryable_same_deployment = true;
    f.rejected_parameter = "p";
    f.provider_detail = "d";
    f.retry_after_seconds = 7;
    f.customer_owned = true;
    f.decision_provider_rejected = true;
    f.refusal_reason = RefusalReason::content_policy;
    f.rate_limit_headers = json::Object{{"x", json::Value("1")}};
    return f;
}

// Each writer emits its own subset in its own order: customer_owned comes before refusal_reason
// for start_attempt but after it for settle, and abandon keeps only the class and the message.
// None of them emits decision_provider_rejected or rate_limit_headers, though both are set in the
// input.
TEST(FailureWriters, MembersAndOrderPerMethod) {
    const Failure f = full_failure();
    EXPECT_EQ(json::serialize_json_value(make_start_attempt_failure_value(f)),
              R"({"failure_class":"refusal","safe_message":"m \"q\"","retryable_same_deployment":true,)"
              R"("failover_eligible":false,"rejected_parameter":"p","provider_detail":"d","customer_owned":true,)"
              R"("refusal_reason":"content_policy","retry_after_seconds":7})");
    EXPECT_EQ(json::serialize_json_value(make_settle_failure_value(f)),
              R"({"failure_class":"refusal","safe_message":"m \"q\"","provider_detail":"d",)"
              R"("refusal_reason":"content_policy","customer_owned":true,"retry_after_seconds":7})");
    EXPECT_EQ(json::serialize_json_value(make_abandon_failure_value(f)),
              R"({"failure_class":"refusal","safe_message":"m \"q\""})");
}

// An unset optional is written as null instead of being left out, so the set of keys stays the
// same whatever the failure holds. With no failure at all, the whole value is null rather than an
// object.
TEST(FailureWriters, AbsentValuesAreNull) {
    Failure f;
    f.failure_class = FailureClass::unavailable;
    f.safe_message = "x";
    EXPECT_EQ(json::serialize_json_value(make_start_attempt_failure_value(f)),
              R"({"failure_class":"unavailable","safe_message":"x","retryable_same_deployment":false,)"
              R"("failover_eligible":false,"rejected_parameter":null,"provider_detail":null,"customer_owned":false,)"
              R"("refusal_reason":null,"retry_after_seconds":null})");
    EXPECT_EQ(json::serialize_json_value(make_settle_failure_value(f)),
              R"({"failure_class":"unavailable","safe_message":"x","provider_detail":null,"refusal_reason":null,)"
              R"("customer_owned":false,"retry_after_seconds":null})");
    EXPECT_TRUE(make_start_attempt_failure_value(std::optional<Failure>()).is_null());
    EXPECT_TRUE(make_settle_failure_value(std::optional<Failure>()).is_null());
}

// Passing through serialized text also checks that the escaped quotes come back unchanged. The
// expected record is the original with the members this writer drops put back to their defaults;
// if the writer starts to send one, its reset below has to go.
TEST(FailureWriters, StartAttemptFormReadsBack) {
    const Failure f = full_failure();
    auto back = failure_from_text(json::serialize_json_value(make_start_attempt_failure_value(f)));
    ASSERT_TRUE(back) << back.error().message;
    Failure expected = f;
    // Not sent to start_attempt.
    expected.decision_provider_rejected = false;
    expected.rate_limit_headers.reset();
    EXPECT_EQ(**back, expected);
}

// ---------------------------------------------------------------------------------------------
// Input guardrail failure

Result<std::optional<InputFailure>> input_failure(std::string_view text) { return read_text(text, read_input_failure); }

// A code is absent when the details are left out, are empty, or hold null in either shape. It is
// present as a plain string, as an array element, or as an object with a null payload.
TEST(InputFailureRecord, DetailsCode) {
    struct Case {
        const char* details;  // the "safe_details" member, or empty for none
        bool code;
    };
    const Case cases[] = {
        {"", false},
        {R"(, "safe_details": {})", false},
        {R"(, "safe_details": {"code": null})", false},
        {R"(, "safe_details": [null])", false},
        {R"(, "safe_details": {"code": "capture_unavailable"})", true},
        {R"(, "safe_details": ["capture_unavailable"])", true},
        {R"(, "safe_details": {"code": {"capture_unavailable": null}, "other": [1]})", true},
    };
    for (const auto& c : cases) {
        // Each details string starts with its own comma because it is spliced in after
        // safe_message. An empty one leaves just the two required members before the closing
        // brace.
        const std::string json =
            std::string(R"({"failure_class": "unavailable", "safe_message": "m")") + c.details + "}";
        auto r = input_failure(json);
        ASSERT_TRUE(r) << json << ": " << r.error().message;
        ASSERT_TRUE(*r);
        EXPECT_EQ((*r)->failure.failure_class, FailureClass::unavailable);
        EXPECT_EQ((*r)->failure.safe_message, "m");
        EXPECT_EQ((*r)->safe_details.code.has_value(), c.code) << json;
    }
}

TEST(InputFailureRecord, Refused) {
    // Leaving safe_details out is allowed, but null is not, and [] fails where {} passes because
    // the array shape needs its one element. Unlike Failure, the record itself has no array shape.
    const ErrorCase cases[] = {
        {R"({"failure_class": "unavailable", "safe_message": "m", "safe_details": null})",
         "invalid type: null, expected struct InputFailureDetails"},
        {R"({"failure_class": "unavailable", "safe_message": "m", "safe_details": []})",
         "invalid length 0, expected struct InputFailureDetails with 1 element"},
        {R"({"failure_class": "unavailable", "safe_message": "m", "safe_details": ["capture_unavailable", null]})",
         "trailing characters"},
        {R"({"failure_class": "unavailable", "safe_message": "m", "safe_details": {"code": "capture"}})",
         "unknown variant `capture`, expected `capture_unavailable`"},
        {R"({"failure_class": "unavailable", "safe_message": "m", "safe_details": {"code": {"capture_unavailable": 1}}})",
         "invalid type: integer `1`, expected unit"},
        {R"({"failure_class": "unavailable", "safe_message": "m", "safe_details": {}, "safe_details": {}})",
         "duplicate field `safe_details`"},
        {R"({"failure_class": "unavailable", "safe_message": "m", "safe_details": {"code": null, "code": null}})",
         "duplicate field `code`"},
        {R"({"failure_class": "internal", "failure_class": "internal", "safe_message": "m"})",
         "duplicate field `failure_class`"},
        {R"({"safe_details": {}})", "missing field `failure_class`"},
        {R"({"failure_class": "unavailable"})", "missing field `safe_message`"},
        {R"({"failure_class": "unavailable", "safe_message": "m", "customer_owned": null})",
         "invalid type: null, expected a boolean"},
        {R"(["unavailable", "m"])", "invalid type: sequence, expected struct InputFailure"},
        {R"("unavailable")", "invalid type: string \"unavailable\", expected struct InputFailure"},
        // The details are read first, whatever the order of the members.
        {R"({"safe_details": 5})", "invalid type: integer `5`, expected struct InputFailureDetails"},
        {R"({"failure_class": 5, "retryable_same_deployment": 1, "safe_details": []})",
         "invalid length 0, expected struct InputFailureDetails with 1 element"},
    };
    for (const auto& c : cases) {
        auto r = input_failure(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message, c.error) << c.json;
    }
}

// Members of the failure and of the details are picked out of one flat object, while trace is
// skipped. The repeated header "a" folds to its last value, 2, as it does when a Failure is read
// directly.
TEST(InputFailureRecord, FailureMembersAndForeignMembers) {
    auto r = input_failure(R"({"trace": {"x": [1, 2]}, "failure_class": {"unavailable": null},
        "safe_message": "m", "retry_after_seconds": 3, "refusal_reason": "cbrn",
        "rate_limit_headers": {"a": 1, "a": 2}, "safe_details": {"code": "capture_unavailable"}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)->failure.retry_after_seconds, 3u);
    EXPECT_EQ((*r)->failure.refusal_reason, RefusalReason::cbrn);
    ASSERT_TRUE((*r)->failure.rate_limit_headers);
    EXPECT_EQ(json::serialize_json_value(json::Value(*(*r)->failure.rate_limit_headers)), R"({"a":2})");
    EXPECT_EQ((*r)->safe_details.code, InputFailureCode::capture_unavailable);
}

TEST(InputFailureRecord, NullIsNoFailure) {
    auto r = input_failure("null");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

// One star removes the Result and leaves an optional, which compares equal to the code or tests
// false for null.
TEST(InputFailureRecord, CodeReader) {
    EXPECT_EQ(*read_text(R"("capture_unavailable")", read_input_failure_code), InputFailureCode::capture_unavailable);
    EXPECT_EQ(*read_text(R"({"capture_unavailable": null})", read_input_failure_code),
              InputFailureCode::capture_unavailable);
    EXPECT_FALSE(*read_text("null", read_input_failure_code));
    // The object shape must name exactly one variant, so both an empty object and one with a
    // second key are refused.
    for (const char* bad : {"1", "true", "[]", "{}", R"({"capture_unavailable": null, "x": null})"})
        EXPECT_FALSE(read_text(bad, read_input_failure_code)) << bad;
}

}  // namespace
}  // namespace cvn::records
