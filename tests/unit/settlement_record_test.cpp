// The settle and abandon texts byte for byte, the first-token time and the derived outcome.
#include "settlement/record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "respond.hpp"

namespace {

using namespace cvn::settlement;
using cvn::events::ProviderEvent;
using cvn::events::TokenUsage;
using cvn::records::Failure;
using cvn::records::FailureClass;
using cvn::records::RefusalReason;
using std::chrono::system_clock;

// The cast is needed because the system clock's tick may be coarser than a nanosecond. It
// truncates toward zero, so on such a clock -1 ns becomes the epoch itself.
WallTime at_ns(long long ns) {
    return WallTime(std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// Only the ids and the outcome are set. The other members keep their defaults, which the tests
// below rely on: finality is provisional, pointers are null and counts are zero.
SettlementFields minimal_fields() {
    SettlementFields f;
    f.request_id = "req-1";
    f.attempt_id = "att-1";
    f.outcome = SettleOutcome::completed;
    return f;
}

// Absent values are written as null, an absent tool list as [], and flags as false, so the reader
// finds the same members in the same order each time. Only the two search counts are left out.
TEST(SettlementRecord, MinimalSettlementKeepsEveryNullMemberInPlace) {
    EXPECT_EQ(build_settlement_json(minimal_fields()),
              R"({"request_id":"req-1","attempt_id":"att-1","outcome":"completed","usage":null,"tool_names":[],)"
              R"("failure":null,"finalize":false,"opened":false,"decision_provider_rejected":false,)"
              R"("first_token_at":null,"rate_limit_headers":null,"upstream_provider":null})");
}

// Sets nearly every field so that one expected text fixes member order, names and number formats.
// The fields hold plain pointers to the locals above them, so those locals must outlive each build
// call.
TEST(SettlementRecord, FullSettlementThroughAllThreeSteps) {
    TokenUsage usage;
    usage.input_tokens = 12;
    usage.output_tokens = 34;
    usage.cached_input_tokens = 5;
    // The unit is written inside usage. Without one the member is left out altogether, unlike the
    // token counts, which become null.
    usage.billed_units = cvn::records::BilledUnit{"image", "hd", 2500};
    const std::vector<std::string> tools = {"lookup", "web_search_call"};
    // The quotes in the message check that it is escaped on the way out.
    Failure failure = cvn::build_failure(FailureClass::refusal, "refused \"x\"");
    failure.provider_detail = "detail";
    failure.refusal_reason = RefusalReason::cbrn;
    failure.customer_owned = true;
    // Stored on the failure but written as a top-level member of the settlement, not inside the
    // failure object.
    failure.decision_provider_rejected = true;
    failure.retry_after_seconds = 7;
    // This parameter and the retryable flag below are set to show that neither reaches the text.
    failure.rejected_parameter = "not sent";
    failure.retryable_same_deployment = true;
    // One string and one number: values keep their JSON type, so "0" stays quoted and 1.5 does
    // not.
    const cvn::json::Object headers{{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", 1.5}};
    const std::string provider = "openai";

    SettlementFields f = minimal_fields();
    f.outcome = SettleOutcome::failed;
    f.usage = &usage;
    f.tool_names = &tools;
    f.failure = &failure;
    // Written as "finalize":true, and also what allows the two search counts to appear.
    f.finalize = Finality::final;
    f.opened = true;
    f.first_token_at = at_ns(1740819907042000000LL);
    f.rate_limit_headers = &headers;
    f.upstream_provider = &provider;
    f.web_search_requests = 3;
    f.tool_search_requests = 2;

    ServiceTierResolution tier;
    tier.served = "priority";
    tier.resolution = TierResolution::confirmed;
    StreamedOutput output;
    output.text = "hello";
    output.reasoning = "think";
    output.text_overflow_chars = 4;
    output.images = 1;

    // Nested from the inside out: the base text comes first, the tier step adds its member at the
    // end, and the stream step adds the last three. Another nesting would change the member order
    // and fail the byte comparison.
    const std::string text =
        add_settlement_stream_fields(add_settlement_service_tier(build_settlement_json(f), tier), true, true, output);
    EXPECT_EQ(text,
              R"({"request_id":"req-1","attempt_id":"att-1","outcome":"failed",)"
              R"("usage":{"input_tokens":12,"output_tokens":34,"cached_input_tokens":5,)"
              R"("cache_creation_input_tokens":null,"cache_creation_1h_input_tokens":null,"reasoning_tokens":null,)"
              R"("billed_units":{"kind":"image","variant":"hd","quantity_milli":2500}},)"
              R"("tool_names":["lookup","web_search_call"],)"
              R"("failure":{"failure_class":"refusal","safe_message":"refused \"x\"","provider_detail":"detail",)"
              R"("refusal_reason":"cbrn","customer_owned":true,"retry_after_seconds":7},)"
              R"("finalize":true,"opened":true,"decision_provider_rejected":true,)"
              R"("first_token_at":"2025-03-01T09:05:07.042+00:00",)"
              R"("rate_limit_headers":{"x-ratelimit-remaining":"0","x-ratelimit-reset":1.5},)"
              R"("upstream_provider":"openai","web_search_requests":3,"tool_search_requests":2,)"
              R"("service_tier":{"served":"priority","resolution":"confirmed"},)"
              R"("dispatched":true,"usage_incomplete_due_to_disconnect":true,)"
              R"("streamed_output":{"text":"hello","reasoning":"think","text_overflow_chars":4,)"
              R"("reasoning_overflow_chars":0,"images":1}})");

    // The one-object path and the direct writer the guard uses give the same bytes as the three
    // text steps.
    cvn::json::Object o = make_settlement_object(f);
    add_service_tier_member(o, tier);
    // Must follow the tier member, since the object is written in insertion order and compared
    // byte for byte.
    add_stream_members(o, true, true, output);
    // The object is moved into the value here, so it cannot be used afterwards.
    EXPECT_EQ(cvn::json::serialize_json_value(cvn::json::Value(std::move(o))), text);
    EXPECT_EQ(write_settlement_json(f, tier, true, true, output), text);
}

// The direct writer against the text steps where members are absent, null or escaped.
TEST(SettlementRecord, DirectWriterMatchesTheTextSteps) {
    // A usage with no count set. It is passed by pointer, so it is an object full of nulls rather
    // than a null usage.
    TokenUsage bare;
    // A quote and a newline, which JSON must escape differently, to compare the escaping of both
    // writers.
    const std::vector<std::string> tools = {"a\"b", "\n"};
    const Failure failure = cvn::build_failure(FailureClass::cancelled, "gone");
    // Present but empty headers, which differ from a null pointer.
    const cvn::json::Object no_headers;
    StreamedOutput output;
    output.text = "line\nquote\"";
    ServiceTierResolution unconfirmed;
    // The served tier stays unset, so both writers also have to agree on a tier without a name.
    unconfirmed.resolution = TierResolution::missing;

    struct Case {
        const char* name;
        SettlementFields fields;
        bool dispatched;
        bool disconnected;
    };
    SettlementFields with_usage = minimal_fields();
    with_usage.usage = &bare;
    with_usage.tool_names = &tools;
    with_usage.finalize = Finality::final;
    SettlementFields provisional_counts = minimal_fields();
    // Finality is still provisional in this case, so both writers must leave this count out.
    provisional_counts.web_search_requests = 2;
    provisional_counts.failure = &failure;
    provisional_counts.rate_limit_headers = &no_headers;
    SettlementFields empty_ids = minimal_fields();
    empty_ids.request_id = "";
    // A control character that JSON allows only in escaped form.
    empty_ids.attempt_id = "\x01";
    empty_ids.first_token_at = at_ns(-5);
    const Case cases[] = {
        {"minimal, not dispatched", minimal_fields(), false, false},
        {"empty usage and escaped names", with_usage, true, false},
        {"provisional counts dropped, failure, empty headers", provisional_counts, true, true},
        {"empty and control-character ids, time before the epoch", empty_ids, false, false},
    };
    // The expected text comes from the step functions themselves, so this loop proves agreement
    // only. The exact bytes are fixed by the literal texts in the other tests.
    for (const Case& c : cases) {
        const std::string steps = add_settlement_stream_fields(
            add_settlement_service_tier(build_settlement_json(c.fields), unconfirmed), c.dispatched, c.disconnected,
            output);
        EXPECT_EQ(write_settlement_json(c.fields, unconfirmed, c.dispatched, c.disconnected, output), steps)
            << c.name;
    }
}

TEST(SettlementRecord, OptionalMembersFollowTheirRules) {
    struct Case {
        const char* name;
        Finality finalize;
        std::uint32_t web;
        std::uint32_t tool;
        bool web_present;
        bool tool_present;
    };
    // A search count needs two things: final finality and a value above zero. The counts are
    // judged separately, so a zero web count does not hold back a tool count of 4.
    const Case cases[] = {
        {"non-final drops counts", Finality::provisional, 3, 4, false, false},
        {"final writes non-zero counts", Finality::final, 3, 4, true, true},
        {"zero never written", Finality::final, 0, 4, false, true},
        {"zero tool count", Finality::final, 3, 0, true, false},
    };
    for (const auto& c : cases) {
        SettlementFields f = minimal_fields();
        f.finalize = c.finalize;
        f.web_search_requests = c.web;
        f.tool_search_requests = c.tool;
        const std::string text = build_settlement_json(f);
        EXPECT_EQ(text.find("\"web_search_requests\":3") != std::string::npos, c.web_present) << c.name;
        EXPECT_EQ(text.find("\"tool_search_requests\":4") != std::string::npos, c.tool_present) << c.name;
        // When written, the count comes after upstream_provider, the last of the fixed members.
        if (c.web_present) {
            EXPECT_LT(text.find("upstream_provider"), text.find("web_search_requests")) << c.name;
        }
    }

    // One known count is enough for a full usage object: the unknown ones are null, not zero, and
    // the closing brace right after reasoning_tokens shows that billed_units is absent.
    TokenUsage output_only;
    output_only.output_tokens = 9;
    SettlementFields f = minimal_fields();
    f.usage = &output_only;
    // A plain failure still writes its optional members, as null or false.
    const Failure plain = cvn::build_failure(FailureClass::timeout, "slow");
    f.failure = &plain;
    const std::string text = build_settlement_json(f);
    EXPECT_NE(text.find(R"("usage":{"input_tokens":null,"output_tokens":9,"cached_input_tokens":null,)"
                        R"("cache_creation_input_tokens":null,"cache_creation_1h_input_tokens":null,)"
                        R"("reasoning_tokens":null},)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("failure":{"failure_class":"timeout","safe_message":"slow","provider_detail":null,)"
                        R"("refusal_reason":null,"customer_owned":false,"retry_after_seconds":null},)"),
              std::string::npos);

    // streamed_output only with usage_incomplete_due_to_disconnect, whatever was streamed.
    StreamedOutput output;
    output.text = "streamed";
    const std::string without =
        add_settlement_stream_fields(build_settlement_json(minimal_fields()), true, false, output);
    // The text must end right after the false flag, so the streamed text has been left out. The
    // stream step also works here without the tier step before it.
    EXPECT_TRUE(without.ends_with(R"("dispatched":true,"usage_incomplete_due_to_disconnect":false})")) << without;
}

// The outcome name makes a round trip: written into the settlement, parsed back as JSON, then read
// into the enum.
TEST(SettlementRecord, OutcomeNamesReadBackAndAnyOtherNameIsFailed) {
    struct Case {
        SettleOutcome outcome;
        const char* wire;
    };
    const Case cases[] = {
        {SettleOutcome::completed, R"("outcome":"completed")"},
        {SettleOutcome::incomplete, R"("outcome":"incomplete")"},
        {SettleOutcome::failed, R"("outcome":"failed")"},
    };
    for (const auto& c : cases) {
        SettlementFields f = minimal_fields();
        f.outcome = c.outcome;
        const std::string text = build_settlement_json(f);
        EXPECT_NE(text.find(c.wire), std::string::npos) << text;
        const auto parsed = cvn::json::parse_json_value(text);
        // Stops the test if the text does not parse or lacks the member, since the next line
        // dereferences both.
        ASSERT_TRUE(parsed && parsed->find("outcome"));
        EXPECT_EQ(read_settle_outcome(parsed->find("outcome")->as_string()), c.outcome) << c.wire;
    }
    // Matching is exact. A capital letter, a trailing space or an empty name is enough to read as
    // failed, so an unknown name can never pass for a completed request.
    for (const std::string_view other : {"paused", "", "Completed", "completed "}) {
        EXPECT_EQ(read_settle_outcome(other), SettleOutcome::failed) << other;
    }
}

TEST(SettlementRecord, AbandonTextCarriesOnlyClassAndMessage) {
    Failure failure = cvn::build_failure(FailureClass::cancelled, "gateway request was cancelled");
    // Both this and the ownership flag would appear in a settle text. Here they must leave no
    // trace, not even a null member.
    failure.provider_detail = "never sent";
    failure.customer_owned = true;
    EXPECT_EQ(
        build_abandon_json("req-9", failure),
        R"({"request_id":"req-9","failure":{"failure_class":"cancelled","safe_message":"gateway request was cancelled"}})");
}

// Milliseconds are cut, not rounded: 999,900 ns is 0.9999 ms and prints .000, and 42.999999 ms
// prints .042. The February 29 rows cover an ordinary leap year and the century leap year 2000.
// Times before the epoch are held at the epoch, so -1 s does not print a 1969 date.
TEST(SettlementRecord, FirstTokenTimeIsUtcWithTruncatedMilliseconds) {
    struct Case {
        long long ns;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000+00:00"},
        {999'900, "1970-01-01T00:00:00.000+00:00"},  // 0.0009999 s
        {1'740'819'907'042'999'999LL, "2025-03-01T09:05:07.042+00:00"},
        {1'709'251'199'999'000'000LL, "2024-02-29T23:59:59.999+00:00"},
        {951'782'400'000'000'000LL, "2000-02-29T00:00:00.000+00:00"},
        {-1'000'000'000LL, "1970-01-01T00:00:00.000+00:00"},  // before the epoch
        {-1, "1970-01-01T00:00:00.000+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_first_token_at(at_ns(c.ns)), c.text) << c.ns;
}

// Maps the terminal event of a stream, or its absence, to an outcome and an optional failure.
// Completed, stop-sequence and paused-turn events all count as completed, incomplete has its own
// outcome, and none of these carries a failure.
TEST(SettlementRecord, OutcomeFromTerminalEvent) {
    Failure malformed = cvn::build_failure(FailureClass::malformed_response, "bad frame 17");
    // Set so the test can see that this flag survives the rewriting of the failure.
    malformed.retryable_same_deployment = true;
    Failure refusal = cvn::build_failure(FailureClass::refusal, "no");
    struct Case {
        std::optional<ProviderEvent> terminal;
        SettleOutcome outcome;
        std::optional<Failure> failure;
    };
    // What the malformed failure must turn into: the safe message becomes the fixed constant, the
    // original "bad frame 17" moves to provider_detail, and the retry flag is kept. The refusal,
    // by contrast, passes through unchanged.
    Failure sanitized =
        cvn::build_failure(FailureClass::malformed_response, std::string(cvn::kMalformedResponseMessage));
    sanitized.retryable_same_deployment = true;
    sanitized.provider_detail = "bad frame 17";
    const Case cases[] = {
        {std::nullopt, SettleOutcome::failed,
         cvn::build_failure(FailureClass::cancelled, "gateway request was cancelled")},
        {ProviderEvent(cvn::events::Incomplete{}), SettleOutcome::incomplete, std::nullopt},
        {ProviderEvent(cvn::events::Completed{}), SettleOutcome::completed, std::nullopt},
        {ProviderEvent(cvn::events::CompletedAtStopSequence{"END"}), SettleOutcome::completed, std::nullopt},
        {ProviderEvent(cvn::events::PausedTurn{}), SettleOutcome::completed, std::nullopt},
        {ProviderEvent(cvn::events::Failed{malformed}), SettleOutcome::failed, sanitized},
        {ProviderEvent(cvn::events::Failed{refusal}), SettleOutcome::failed, refusal},
    };
    testing::internal::CaptureStderr();  // the sanitizer's boundary line
    for (const auto& c : cases) {
        // A null pointer stands for a stream that ended without a terminal event. It gives outcome
        // failed with a cancelled failure, the same message the guard's abandon sends.
        const SettlementOutcome got = derive_settlement_outcome(c.terminal ? &*c.terminal : nullptr);
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.failure, c.failure) << static_cast<int>(c.outcome);
    }
    (void)testing::internal::GetCapturedStderr();
}

}  // namespace
