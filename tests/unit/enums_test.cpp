/*
 * Checks that the record enumerations agree with their name tables, with fixed numbers and with
 * exact error messages. Names go in as plain strings, raw bytes, JSON text, buffered content or
 * parsed values, and come out as an enumerator or as an error whose message is compared. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "records/enums.hpp"

namespace {

using namespace cvn::records;

TEST(Enumerations, NamesRoundTripInDeclarationOrder) {
    // A name's position in the table must equal its enumerator's numeric value, so adding or
    // moving a name on one side only fails here.
    for (std::size_t i = 0; i < kFailureClassNames.size(); ++i) {
        auto v = identify_failure_class(kFailureClassNames[i]);
        ASSERT_TRUE(v);
        EXPECT_EQ(static_cast<std::size_t>(*v), i);
        EXPECT_EQ(name_of(*v), kFailureClassNames[i]);
    }
    for (std::size_t i = 0; i < kRefusalReasonNames.size(); ++i)
        EXPECT_EQ(name_of(*identify_refusal_reason(kRefusalReasonNames[i])), kRefusalReasonNames[i]);
    // Fixed numbers catch a reorder made in both the enum and its table, which the loop above
    // would accept.
    EXPECT_EQ(static_cast<int>(*identify_failure_class("timeout")), 7);
    EXPECT_EQ(static_cast<int>(*identify_failure_class("unavailable")), 18);
    EXPECT_EQ(*identify_output_guardrail_mode("buffer"), OutputGuardrailMode::buffer);
    EXPECT_EQ(static_cast<int>(*identify_preparation_state("ready")), 2);
    EXPECT_EQ(static_cast<int>(*identify_preparation_state("create")), 3);
    EXPECT_EQ(*identify_protocol("messages"), Protocol::messages);
    EXPECT_EQ(name_of(DecisionsDialect::halvorn), "halvorn");
}

TEST(Enumerations, UnknownNamesListTheAccepted) {
    // Matching is exact: a capital, a blank on either side, an empty name and a mere prefix of
    // "timeout" must all fail.
    for (const char* bad : {"Timeout", " timeout", "timeout ", "", "time"}) {
        auto v = identify_failure_class(bad);
        ASSERT_FALSE(v) << bad;
        // rfind from position 0 can match only at the start, so a result of 0 means the message
        // begins with this text. The rest of the long list is left unchecked.
        EXPECT_EQ(v.error().message.rfind(
                      "unknown variant `" + std::string(bad) + "`, expected one of `invalid_request`, ", 0),
                  0u);
    }
    EXPECT_EQ(identify_output_guardrail_mode("BUFFER").error().message,
              "unknown variant `BUFFER`, expected one of `off`, `buffer`, `stream`");
    EXPECT_EQ(identify_preparation_state("x").error().message,
              "unknown variant `x`, expected one of `disabled`, `unavailable`, `ready`, `create`");
    // The literal is split because a hex escape takes in every hex digit that follows, and "a" is
    // one. Byte FF is not valid UTF-8, so the message shows U+FFFD (EF BF BD) in its place and
    // keeps the "a".
    EXPECT_EQ(identify_refusal_reason_bytes("\xff"
                                            "a")
                  .error()
                  .message,
              "unknown variant `\xEF\xBF\xBD"
              "a`, expected one of `cyber_policy`, `cbrn`, `content_policy`, "
              "`recitation`, `data_inspection`, `unspecified`");
    EXPECT_EQ(*identify_failure_class_bytes("refusal"), FailureClass::refusal);
}

TEST(Enumerations, MemberValueOfOneMemberObject) {
    // A default Value is JSON null, which counts the same as passing no member value.
    const cvn::json::Value null;
    const cvn::json::Value one(1);
    EXPECT_EQ(*identify_decisions_dialect("openai", &null), DecisionsDialect::openai);
    EXPECT_EQ(*identify_decisions_dialect("openai"), DecisionsDialect::openai);
    EXPECT_EQ(identify_decisions_dialect("openai", &one).error().message, "invalid type: integer `1`, expected unit");
    // The name is identified first.
    EXPECT_EQ(identify_decisions_dialect("x", &one).error().message,
              "unknown variant `x`, expected `halvorn` or `openai`");
}

TEST(Enumerations, ReadersInEachForm) {
    auto fc = read_text(R"({"refusal":null})", read_failure_class);
    ASSERT_TRUE(fc);
    EXPECT_EQ(*fc, FailureClass::refusal);
    auto none = read_text("null", read_optional_refusal_reason);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto c = cvn::json::parse_buffered_content("\"cbrn\"");
    EXPECT_EQ(**read_buffered_refusal_reason(Input::buffered(*c)), RefusalReason::cbrn);
    auto p = cvn::json::parse_json_value("\"responses\"");
    EXPECT_EQ(*read_protocol(Input::value(*p)), Protocol::responses);
    auto m = cvn::json::parse_json_value("2");
    EXPECT_EQ(read_output_guardrail_mode(Input::value(*m)).error().message,
              "invalid type: integer `2`, expected string or map");
    // Null is refused here, although the optional reader above takes it as an absent value.
    auto n = cvn::json::parse_json_value("null");
    EXPECT_EQ(read_output_guardrail_mode(Input::value(*n)).error().message,
              "invalid type: null, expected string or map");
}

}  // namespace
