/*
 * Checks the functions that map a JSON key to its field's index, and the writers that turn billed
 * units, token logprobs, protocols and identity scopes into JSON. One group of writers returns a
 * json::Value, which the tests serialize and compare as text. The other appends text to a
 * capture::RecordBuffer, whose budget is fixed when it is built, and fails once that budget would
 * be exceeded. Both groups must give the same token entries, so a change to one has to be made in
 * the other.
 */
#include "records/shared_fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "capture/record_buffer.hpp"
#include "json/writer.hpp"

namespace cvn::records {
namespace {

// The span points into the text behind s without copying, so that text has to outlive it; literals
// and constant tables do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(FieldIdentifiers, MapKeysToDeclarationIndexes) {
    struct Case {
        // Since C++17 noexcept is part of the function type, so a lookup that loses it no longer
        // fits in this table.
        std::optional<std::size_t> (*identify)(std::string_view) noexcept;
        std::string_view key;
        std::optional<std::size_t> index;
    };
    // Indexes count from zero and follow the record's array form: tools is 7, the eighth element
    // of a responses envelope. Keys match byte for byte, so a capital letter or a leading space
    // gives nullopt.
    const Case cases[] = {
        {identify_failure_field, "failure_class", 0},
        {identify_failure_field, "rate_limit_headers", 10},
        {identify_failure_field, "trace_id", std::nullopt},
        {identify_failure_field, "Failure_class", std::nullopt},
        {identify_failure_field, " safe_message", std::nullopt},
        {identify_throttle_redial_field, "max_delay_ms", 2},
        {identify_throttle_redial_field, "multiplier", std::nullopt},
        {identify_deployment_wire_field, "provider", 0},
        {identify_deployment_wire_field, "Provider", std::nullopt},
        {identify_deployment_wire_field, "idempotency_key", 22},
        {identify_deployment_wire_field, "time_to_first_byte_seconds_per_million_input_tokens", 24},
        {identify_deployment_wire_field, "capture_logprobs", 30},
        {identify_responses_envelope_field, "tools", 7},
        {identify_responses_envelope_field, "include_encrypted_reasoning", 10},
        {identify_responses_envelope_field, "model", std::nullopt},
        {identify_tool_search_round_reply_field, "exhausted", 2},
        {identify_round_reply_rejected_field, "inspection_failure", 0},
        {identify_round_reply_rejected_field, "wire", std::nullopt},
        {identify_tool_search_round_field, "declared_name", 5},
        // expires_at names a different field in each record.
        {identify_renew_grant_field, "expires_at", 1},
        {identify_ready_preparation_field, "expires_at", 3},
        {identify_renew_grant_field, "renew", std::nullopt},
        {identify_ready_preparation_field, "renew", 4},
        {identify_ready_preparation_field, "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.identify(c.key), c.index) << c.key;
}

TEST(FieldIdentifiers, ByteFormsAgreeWithTextForms) {
    for (std::string_view key : kFailureFields)
        EXPECT_EQ(identify_failure_field_bytes(bytes_of(key)), identify_failure_field(key));
    for (std::string_view key : kDeploymentWireFields)
        EXPECT_EQ(identify_deployment_wire_field_bytes(bytes_of(key)), identify_deployment_wire_field(key));
    EXPECT_EQ(identify_tool_search_round_field_bytes(bytes_of("matched")), 3u);
    EXPECT_EQ(identify_ready_preparation_field_bytes(bytes_of("payload")), 2u);
    // A lone 0xff byte is not valid UTF-8; it counts as an unknown key, not as a failure.
    EXPECT_EQ(identify_failure_field_bytes(bytes_of("\xff")), std::nullopt);
}

TEST(FieldIdentifiers, ExponentialBackoffRefusesOtherKeys) {
    // This lookup returns either an index or an error text that lists the accepted keys, unlike
    // the others, which give nullopt for a key they don't know.
    EXPECT_EQ(identify_exponential_backoff_field("multiplier"), 2u);
    auto refused = identify_exponential_backoff_field("jitter");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown field `jitter`, expected one of `base_delay_ms`, `max_delay_ms`, `multiplier`");
    // The same key is ignored by the throttle redial record.
    EXPECT_EQ(identify_throttle_redial_field("jitter"), std::nullopt);
}

TEST(SharedValueWriters, BilledUnitKeepsOrderAndFullRange) {
    // The largest u64 must come out digit for digit, which a detour through a double would not
    // allow.
    const BilledUnit unit{"image", "hd", std::numeric_limits<std::uint64_t>::max()};
    EXPECT_EQ(json::serialize_json_value(make_billed_unit_value(unit)),
              R"({"kind":"image","variant":"hd","quantity_milli":18446744073709551615})");
}

TEST(SharedValueWriters, TokenEntries) {
    // 72 and 105 are the bytes of "Hi". Absent bytes are written as null and an empty list as [],
    // so the two stay distinct. JSON has no infinity or NaN, so a logprob with such a value
    // becomes null.
    const TokenLogprob hi{"Hi",
                          -0.5,
                          std::vector<std::uint8_t>{72, 105},
                          {TopLogprob{"Hi", -0.5, std::nullopt}, TopLogprob{"Ho", -2.25, std::vector<std::uint8_t>{}}}};
    const TokenLogprob inf{"x", -std::numeric_limits<double>::infinity(), std::nullopt, {}};
    const TokenLogprob nan{"y", std::nan(""), std::vector<std::uint8_t>{}, {}};
    const std::vector<TokenLogprob> tokens{hi, inf, nan};
    EXPECT_EQ(json::serialize_json_value(make_token_logprobs_value(tokens)),
              R"([{"token":"Hi","logprob":-0.5,"bytes":[72,105],"top_logprobs":[)"
              R"({"token":"Hi","logprob":-0.5,"bytes":null},{"token":"Ho","logprob":-2.25,"bytes":[]}]},)"
              R"({"token":"x","logprob":null,"bytes":null,"top_logprobs":[]},)"
              R"({"token":"y","logprob":null,"bytes":[],"top_logprobs":[]}])");
    EXPECT_EQ(json::serialize_json_value(make_token_logprobs_value({})), "[]");
}

TEST(SharedValueWriters, ChatLogprobsAlwaysHasBothMembers) {
    // An absent list is written as null and an empty one as []; neither member is dropped.
    EXPECT_EQ(json::serialize_json_value(make_chat_logprobs_value({std::nullopt, std::vector<TokenLogprob>{}})),
              R"({"content":null,"refusal":[]})");
    const ChatLogprobs both{std::vector<TokenLogprob>{{"a", 0.0, std::nullopt, {}}}, std::nullopt};
    EXPECT_EQ(json::serialize_json_value(make_chat_logprobs_value(both)),
              R"({"content":[{"token":"a","logprob":0.0,"bytes":null,"top_logprobs":[]}],"refusal":null})");
}

TEST(SharedValueWriters, Protocol) {
    EXPECT_EQ(make_protocol_value(Protocol::chat_completions), json::Value("chat_completions"));
    EXPECT_EQ(make_protocol_value(Protocol::responses), json::Value("responses"));
    EXPECT_EQ(make_protocol_value(Protocol::messages), json::Value("messages"));
}

TEST(SharedCaptureWriters, IdentityScopeEscapesAndHasNoSpaces) {
    capture::RecordBuffer out(1024);
    // The quote and the line break in the first value must come out as two-character escapes.
    ASSERT_TRUE(write_identity_scope_object({"org\"\n1", "id", "app"}, out));
    EXPECT_EQ(out.view(), R"({"organization_id":"org\"\n1","identity_id":"id","application_id":"app"})");
}

TEST(SharedCaptureWriters, ProviderLogprobsObject) {
    capture::RecordBuffer out(1024);
    // An empty record still writes its five members, with the token lists as [] and not null.
    ASSERT_TRUE(write_provider_logprobs_object({}, out));
    EXPECT_EQ(out.view(),
              R"({"logprobs_injected":false,"truncated":false,"content":[],"refusal":[],"nul_replaced":false})");

    ProviderLogprobs full;
    full.logprobs_injected = true;
    full.nul_replaced = true;
    full.content = {{"Hi", -0.5, std::vector<std::uint8_t>{72, 105}, {{"Ho", 1e-7, std::nullopt}}},
                    {"!", -std::numeric_limits<double>::infinity(), std::nullopt, {}}};
    full.refusal = {{"no", -1.0, std::vector<std::uint8_t>{}, {}}};
    capture::RecordBuffer out2(1024);
    ASSERT_TRUE(write_provider_logprobs_object(full, out2));
    // The text writer and the value writer give the same token entries.
    const std::string content = json::serialize_json_value(make_token_logprobs_value(full.content));
    const std::string refusal = json::serialize_json_value(make_token_logprobs_value(full.refusal));
    EXPECT_EQ(out2.view(), R"({"logprobs_injected":true,"truncated":false,"content":)" + content + R"(,"refusal":)" +
                               refusal + R"(,"nul_replaced":true})");
    EXPECT_EQ(content, R"([{"token":"Hi","logprob":-0.5,"bytes":[72,105],"top_logprobs":[)"
                       R"({"token":"Ho","logprob":1e-7,"bytes":null}]},)"
                       R"({"token":"!","logprob":null,"bytes":null,"top_logprobs":[]}])");
}

TEST(SharedCaptureWriters, StopsAtTheBudgetWithoutCuttingAPiece) {
    ProviderLogprobs full;
    full.content = {{"token-with-a-long-text", -0.5, std::vector<std::uint8_t>{1, 2, 3}, {}}};
    capture::RecordBuffer whole(4096);
    ASSERT_TRUE(write_provider_logprobs_object(full, whole));
    const std::string expected(whole.view());
    // Every budget short of the whole text fails, and what was written is a prefix made of whole
    // pieces: never a cut string.
    for (std::size_t limit = 0; limit < expected.size(); ++limit) {
        // The budget belongs to the buffer, so each limit needs a new one. Limit 0 is included and
        // must leave the buffer empty.
        capture::RecordBuffer out(limit);
        auto r = write_provider_logprobs_object(full, out);
        ASSERT_FALSE(r) << limit;
        EXPECT_EQ(r.error().message, "capture record exceeds storage budget");
        EXPECT_EQ(expected.substr(0, out.size()), out.view());
        EXPECT_LE(out.size(), limit);
        // No token text here contains a quote, so a whole string adds two quotes, and an odd count
        // would mean that one was cut.
        const std::size_t quotes = static_cast<std::size_t>(std::count(out.view().begin(), out.view().end(), '"'));
        EXPECT_EQ(quotes % 2, 0u) << out.view();
    }
    // The budget is inclusive: a buffer of exactly the needed size succeeds.
    capture::RecordBuffer exact(expected.size());
    EXPECT_TRUE(write_provider_logprobs_object(full, exact));
    EXPECT_EQ(exact.view(), expected);
}

}  // namespace
}  // namespace cvn::records
