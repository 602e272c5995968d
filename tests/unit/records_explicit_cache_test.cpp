/*
 * Checks the readers for explicit-cache replies: the completion reply, the preparation reply, and
 * the smaller pieces behind them, such as state tags, field lookup, kept integer elements and
 * renew grants. A reply names its variant in a state tag, which is a member anywhere in an object
 * or the first element of an array, and the remaining data is decoded according to that tag. The
 * pieces are tested on their own first and then through whole preparation replies. Completion
 * errors are compared with their line and column, preparation errors by message alone.
 */
#include "records/explicit_cache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "records/preparation.hpp"

namespace cvn::records {
namespace {

// Takes the bare message rather than display(), which can add a line and column. A result that
// reads gives a marker, so an unexpected success shows up as a text mismatch.
template <class T>
std::string message_of(const Result<T>& r) {
    return r ? std::string("<read>") : r.error().message;
}

json::Value cached(std::string_view name) {
    json::Object o;
    o.insert_new("cachedContent", std::string(name));
    return o;
}

TEST(Completion, ReadsBothStates) {
    // Four spellings of one reply must give equal results. In the third, state comes last, so the
    // payload and expiry have to be held until the tag is known. The array form puts the tag
    // first, then payload and expiry. Unknown members and a blank after the reply are ignored.
    const CompletionReady ready{cached("c"), 10.0};
    for (const char* text : {R"({"state": "ready", "payload": {"cachedContent": "c"}, "expires_at": 10})",
                             R"(["ready", {"cachedContent": "c"}, 10])",
                             R"({"payload": {"cachedContent": "c"}, "expires_at": 10, "state": "ready"} )",
                             R"({"state":"ready","payload":{"cachedContent":"c"},"expires_at":10,"other":[{}]})"}) {
        auto c = read_completion(text);
        ASSERT_TRUE(c) << text << ": " << c.error().display();
        EXPECT_EQ(*c, Completion{ready}) << text;
    }
    // Null counts as a payload that was sent. Leaving the member out is an error, listed in
    // RefusedReplies.
    auto null_payload = read_completion(R"({"state": "ready", "payload": null, "expires_at": 1})");
    ASSERT_TRUE(null_payload);
    EXPECT_EQ(*null_payload, Completion{(CompletionReady{nullptr, 1.0})});
    // With unavailable, other object members are skipped whatever they hold, but an array must end
    // right after the tag.
    for (const char* text : {R"({"state": "unavailable", "payload": 1, "x": []})", R"(["unavailable"])"}) {
        auto c = read_completion(text);
        ASSERT_TRUE(c) << text;
        EXPECT_EQ(*c, Completion{CompletionUnavailable{}});
    }
}

TEST(Completion, RefusedReplies) {
    struct Case {
        const char* text;
        const char* error;  // display text
    };
    // Lengths leave out the tag: ["ready", {}] counts as 1 and ["ready", {}, 5, 6] as 3. Columns
    // start at 1 and show how far reading had got. A repeated state is caught at column 26, the
    // end of the second key. A repeated payload is reported only at column 58, the closing brace,
    // because the held members are decoded once the object has ended. The string sent for
    // expires_at is likewise reported at the closing brace, column 47.
    const Case cases[] = {
        {R"(["unavailable", 1])", "invalid length 1, expected 0 elements in sequence at line 1 column 18"},
        {R"({"state": "ready", "expires_at": 1})", "missing field `payload` at line 1 column 35"},
        {R"({"state": "ready", "payload": {}})", "missing field `expires_at` at line 1 column 33"},
        {R"(["ready", {}])",
         "invalid length 1, expected struct variant Completion::Ready with 2 elements at line 1 column 13"},
        {R"(["ready", {}, 5, 6])", "invalid length 3, expected 2 elements in sequence at line 1 column 19"},
        {R"({"state": "Ready"})", "unknown variant `Ready`, expected `ready` or `unavailable` at line 1 column 17"},
        {R"({"state": 1})", "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
        {R"({"payload": {}})", "missing field `state` at line 1 column 15"},
        {R"({"state": "ready", "state": "ready"})", "duplicate field `state` at line 1 column 26"},
        {R"({"state":"ready","payload":{},"payload":{},"expires_at":1})",
         "duplicate field `payload` at line 1 column 58"},
        {R"({"state":"ready","payload":{},"expires_at":"1"})",
         "invalid type: string \"1\", expected f64 at line 1 column 47"},
        {R"({"state": "unavailable"} x)", "trailing characters at line 1 column 26"},
        {R"("ready")", "invalid type: string \"ready\", expected internally tagged enum Completion at line 1 column 7"},
        {"[]", "missing field `state` at line 1 column 2"},
    };
    for (const Case& c : cases) {
        auto r = read_completion(c.text);
        EXPECT_EQ(r ? std::string("<read>") : r.error().display(), c.error) << c.text;
    }
}

TEST(CacheStateTags, ReadTheTagWithPositions) {
    struct Case {
        const char* text;
        std::optional<PreparationState> state;
        const char* error;
    };
    // An unknown tag is reported at the end of its string: "created" with its quotes fills columns
    // 1 to 9. Blanks before the tag are skipped, but input of blanks alone is an end-of-input
    // error, not an unknown state.
    const Case cases[] = {
        {R"( "create")", PreparationState::create, ""},
        {R"("disabled")", PreparationState::disabled, ""},
        {R"("created")", std::nullopt,
         "unknown variant `created`, expected one of `disabled`, `unavailable`, `ready`, `create` at line 1 column 9"},
        {"2", std::nullopt, "invalid type: integer `2`, expected variant identifier at line 1 column 1"},
        {"  ", std::nullopt, "EOF while parsing a value at line 1 column 2"},
    };
    for (const Case& c : cases) {
        json::TextReader reader(c.text);
        auto s = read_preparation_state(reader);
        // A case without a state is one that must fail, and its error column is read only then.
        if (c.state) {
            ASSERT_TRUE(s) << c.text;
            EXPECT_EQ(*s, *c.state);
        } else {
            ASSERT_FALSE(s) << c.text;
            EXPECT_EQ(s.error().display(), c.error);
        }
    }
    json::TextReader unavailable(R"("unavailable")");
    EXPECT_EQ(read_completion_state(unavailable).value(), CompletionState::unavailable);
    // The two tag readers accept different sets: create is valid for a preparation but not for a
    // completion, and the message lists only the names that would have been accepted.
    json::TextReader create(R"("create")");
    EXPECT_EQ(read_completion_state(create).error().message,
              "unknown variant `create`, expected `ready` or `unavailable`");
}

TEST(CreatePreparationKeys, IdentifyPositions) {
    // Positions start at 0 and leave out the tag, in array order: operation_id 0, resource_prefix
    // 1, url 2, payload 3, expires_at 4, measure_tokens 5, minimum_tokens 6.
    EXPECT_EQ(identify_preparation_create_field("operation_id"), 0u);
    EXPECT_EQ(identify_preparation_create_field("minimum_tokens"), 6u);
    // Only the exact name matches. A name one letter short, or a field of the ready variant, has
    // no position among the create fields.
    EXPECT_EQ(identify_preparation_create_field("minimum_token"), std::nullopt);
    EXPECT_EQ(identify_preparation_create_field("resource_name"), std::nullopt);
}

TEST(NextBufferedU64, StepsOverKeptElements) {
    // One element of each number kind: unsigned, negative signed and floating point. Only the
    // first can become a u64, and -1 must be refused rather than wrapped to a huge value.
    const json::ContentArray elements{json::Content(std::uint64_t{7}), json::Content(std::int64_t{-1}),
                                      json::Content(2.5)};
    std::size_t next = 0;
    // The index is both input and output: a successful read moves it one past the element taken.
    EXPECT_EQ(next_buffered_u64(elements, next).value(), std::optional<std::uint64_t>(7));
    EXPECT_EQ(next, 1u);
    EXPECT_EQ(message_of(next_buffered_u64(elements, next)), "invalid value: integer `-1`, expected u64");
    // Set by hand, so the test does not depend on where a failed read leaves the index.
    next = 2;
    EXPECT_EQ(message_of(next_buffered_u64(elements, next)), "invalid type: floating point `2.5`, expected u64");
    next = 3;
    // Reading past the end succeeds with an empty optional, which lets a caller tell a trailing
    // element that was left out from one that is wrong.
    EXPECT_EQ(next_buffered_u64(elements, next).value(), std::optional<std::uint64_t>());
}

TEST(RenewGrant, BufferedForms) {
    struct Case {
        const char* text;
        const char* error;  // empty: reads as {"op", 1.0, "t"}
    };
    // All three fields are required in both forms, and when two are missing the first in
    // declaration order is named. A grant has no tag, so lengths count every element: ["op", 1] is
    // 2.
    const Case cases[] = {
        {R"({"operation_id": "op", "expires_at": 1, "expire_time": "t", "x": 0})", ""},
        {R"(["op", 1, "t"])", ""},
        {R"({"expires_at": 1})", "missing field `operation_id`"},
        {R"({"operation_id": "op", "expire_time": "t"})", "missing field `expires_at`"},
        {R"(["op", 1])", "invalid length 2, expected struct RenewGrant with 3 elements"},
        {R"(["op", 1, "t", 0])", "invalid length 4, expected 3 elements in sequence"},
        {R"({"operation_id":"op","expires_at":1,"expire_time":"t","expire_time":"t"})",
         "duplicate field `expire_time`"},
        {R"("op")", "invalid type: string \"op\", expected struct RenewGrant"},
    };
    for (const Case& c : cases) {
        auto content = json::parse_buffered_content(c.text);
        ASSERT_TRUE(content) << c.text;
        // The content is a named local, so it outlives the Input made from it.
        auto grant = read_buffered_renew_grant(Input::buffered(*content));
        if (*c.error == '\0') {
            ASSERT_TRUE(grant) << c.text << ": " << grant.error().message;
            EXPECT_EQ(*grant, (RenewGrant{"op", 1.0, "t"}));
        } else {
            EXPECT_EQ(message_of(grant), c.error) << c.text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The prepared-cache reply that carries these pieces.

TEST(Preparation, StatesWithoutData) {
    struct Case {
        const char* text;
        PreparationState state;
    };
    // The second text puts a nested unknown member ahead of the tag, so the reader has to step
    // over it whole before it knows the state. A newline after the reply does not count as
    // trailing characters.
    const Case cases[] = {
        {R"({"state": "disabled"})", PreparationState::disabled},
        {R"({"extra": [1, {"a": {"b": []}}], "state": "disabled"})", PreparationState::disabled},
        {R"(["unavailable"])", PreparationState::unavailable},
        {"{\"state\":\"unavailable\"}\n", PreparationState::unavailable},
    };
    for (const Case& c : cases) {
        auto p = read_preparation(c.text);
        ASSERT_TRUE(p) << c.text << ": " << p.error().display();
        EXPECT_EQ(state_of(*p), c.state) << c.text;
    }
}

TEST(Preparation, Create) {
    auto minimal = read_preparation(
        R"({"state":"create","operation_id":"op","resource_prefix":"cachedContents/","url":"https://u",)"
        R"("payload":{"b":1,"a":2},"expires_at":60})");
    ASSERT_TRUE(minimal) << minimal.error().display();
    json::Object payload;
    payload.insert_new("b", 1);
    payload.insert_new("a", 2);
    // The integer 60 reads as 60.0. The two members left out, measure_tokens and minimum_tokens,
    // default to false and 0.
    EXPECT_EQ(*minimal,
              Preparation{(PreparationCreate{"op", "cachedContents/", "https://u", payload, 60.0, false, 0})});

    // The near-miss key minimum_token is skipped like any unknown key and does not clash with
    // minimum_tokens. The unknown x may even repeat.
    auto full = read_preparation(
        R"({"minimum_token":5,"state":"create","operation_id":"op","resource_prefix":"p","url":"u","payload":null,)"
        R"("expires_at":1.5,"measure_tokens":true,"minimum_tokens":18446744073709551615,"x":1,"x":2})");
    ASSERT_TRUE(full) << full.error().display();
    const auto& create = std::get<PreparationCreate>(*full);
    EXPECT_TRUE(create.measure_tokens);
    // 18446744073709551615 is 2^64 - 1. A detour through a double would round it to 2^64, so the
    // integer has to stay exact all the way.
    EXPECT_EQ(create.minimum_tokens, 18446744073709551615u);
    EXPECT_TRUE(create.payload.is_null());

    // Five elements after the tag are enough; the last two take the same defaults as missing
    // object members.
    auto array = read_preparation(R"(["create", "op", "p", "u", {}, 1.5])");
    ASSERT_TRUE(array) << array.error().display();
    EXPECT_EQ(*array, Preparation{(PreparationCreate{"op", "p", "u", json::Object{}, 1.5, false, 0})});
    // Seven data elements follow the tag, so the final 9 lands in minimum_tokens.
    auto array7 = read_preparation(R"(["create", "op", "p", "u", {}, 1.5, true, 9])");
    ASSERT_TRUE(array7);
    EXPECT_EQ(std::get<PreparationCreate>(*array7).minimum_tokens, 9u);
}

TEST(Preparation, Ready) {
    // A renew of null and a missing renew must read alike, in the object form and in the array
    // form.
    const PreparationReady expected{"cachedContents/abc", "cachedContents/", cached("cachedContents/abc"), 10.0,
                                    std::nullopt};
    for (const char* text :
         {R"({"state":"ready","resource_name":"cachedContents/abc","resource_prefix":"cachedContents/",)"
          R"("payload":{"cachedContent":"cachedContents/abc"},"expires_at":10})",
          R"({"payload":{"cachedContent":"cachedContents/abc"},"state":"ready","resource_name":"cachedContents/abc",)"
          R"("resource_prefix":"cachedContents/","expires_at":10,"renew":null})",
          R"(["ready","cachedContents/abc","cachedContents/",{"cachedContent":"cachedContents/abc"},10])",
          R"(["ready","cachedContents/abc","cachedContents/",{"cachedContent":"cachedContents/abc"},10,null])"}) {
        auto p = read_preparation(text);
        ASSERT_TRUE(p) << text << ": " << p.error().display();
        EXPECT_EQ(*p, Preparation{expected}) << text;
    }
    auto renew =
        read_preparation(R"({"state":"ready","resource_name":"n","resource_prefix":"p","payload":{},"expires_at":1,)"
                         R"("renew":{"operation_id":"r","expires_at":100,"expire_time":"2030-01-01T00:00:00Z"}})");
    ASSERT_TRUE(renew) << renew.error().display();
    EXPECT_EQ(std::get<PreparationReady>(*renew).renew, (RenewGrant{"r", 100.0, "2030-01-01T00:00:00Z"}));
    // The nested grant may itself be an array. The value "t" is accepted as expire_time, so that
    // field is kept as text and not parsed as a date.
    auto renew_array = read_preparation(R"(["ready","n","p",{},1,["r",100,"t"]])");
    ASSERT_TRUE(renew_array);
    EXPECT_EQ(std::get<PreparationReady>(*renew_array).renew, (RenewGrant{"r", 100.0, "t"}));
}

TEST(Preparation, RefusedReplies) {
    // These heads have no closing brace, so each case can append members and close the object
    // itself. create_min already holds the required create members, while ready_head still lacks
    // expires_at.
    const std::string create_head = R"({"state":"create","operation_id":"op","resource_prefix":"p","url":"u",)";
    const std::string create_min = create_head + R"("payload":{},"expires_at":1)";
    const std::string ready_head = R"({"state":"ready","resource_name":"n","resource_prefix":"p","payload":{},)";
    struct Case {
        std::string text;
        std::string error;
    };
    // Lengths again leave out the tag: ["create","op","p","u",{}] carries 4 data elements where at
    // least 5 are needed, and the message names the full count, 7. Ready takes up to 5, with renew
    // as the optional last one. minimum_tokens and measure_tokens may be left out but not sent as
    // null, unlike renew. Anything but blanks after the reply is refused, even a single comma.
    const Case cases[] = {
        {"{}", "missing field `state`"},
        {"[]", "missing field `state`"},
        {R"("disabled")", "invalid type: string \"disabled\", expected internally tagged enum Preparation"},
        {R"({"state":"Ready"})",
         "unknown variant `Ready`, expected one of `disabled`, `unavailable`, `ready`, `create`"},
        {R"({"state":7})", "invalid type: integer `7`, expected variant identifier"},
        {R"({"state":"disabled","state":"disabled"})", "duplicate field `state`"},
        {R"(["unavailable",0])", "invalid length 1, expected 0 elements in sequence"},
        {create_min + R"(,"minimum_tokens":-1})", "invalid value: integer `-1`, expected u64"},
        {create_min + R"(,"minimum_tokens":2.0})", "invalid type: floating point `2.0`, expected u64"},
        {create_min + R"(,"minimum_tokens":null})", "invalid type: null, expected u64"},
        {create_min + R"(,"measure_tokens":null})", "invalid type: null, expected a boolean"},
        {create_min + R"(,"measure_tokens":1})", "invalid type: integer `1`, expected a boolean"},
        {create_head + R"("payload":{},"expires_at":"60"})", "invalid type: string \"60\", expected f64"},
        {create_head + R"("payload":{},"payload":{},"expires_at":1})", "duplicate field `payload`"},
        {create_head + R"("payload":{}})", "missing field `expires_at`"},
        {R"({"state":"create","url":"u"})", "missing field `operation_id`"},
        {R"(["create","op","p","u",{}])",
         "invalid length 4, expected struct variant Preparation::Create with 7 elements"},
        {R"(["create","op","p","u",{},1.5,false,0,1])", "invalid length 8, expected 7 elements in sequence"},
        {R"(["create","op","p","u",{},1.5,false,-1])", "invalid value: integer `-1`, expected u64"},
        {R"(["create","op","p","u",{},1.5,false,2.5])", "invalid type: floating point `2.5`, expected u64"},
        {ready_head + "\"renew\":null}", "missing field `expires_at`"},
        {ready_head + R"("expires_at":1,"renew":{"operation_id":"r","expires_at":1}})", "missing field `expire_time`"},
        {ready_head + R"("expires_at":1,"renew":"r"})", "invalid type: string \"r\", expected struct RenewGrant"},
        {R"(["ready","n","p",{}])", "invalid length 3, expected struct variant Preparation::Ready with 5 elements"},
        {R"(["ready","n","p",{},1,null,0])", "invalid length 6, expected 5 elements in sequence"},
        {R"({"state":"disabled"} x)", "trailing characters"},
        {R"({"state":"disabled"},)", "trailing characters"},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(read_preparation(c.text)), c.error) << c.text;
}

TEST(Preparation, NestingLimitIncludesPayload) {
    // Depth must be at least 1, because depth - 1 is cast to an unsigned size and would wrap for
    // 0. A depth of 3 gives the payload [[]] inside the reply object.
    auto nested = [](int depth) {
        // The reply object is one level; the payload adds depth - 1.
        std::string payload(static_cast<std::size_t>(depth - 1), '[');
        payload.append(static_cast<std::size_t>(depth - 1), ']');
        return R"({"state":"create","operation_id":"o","resource_prefix":"p","url":"u","expires_at":1,"payload":)" +
               payload + "}";
    };
    // 127 levels are the reply object plus 126 arrays, the deepest reply this test expects to
    // read.
    EXPECT_TRUE(read_preparation(nested(127)));
    // One more pair of brackets makes 128 levels and is refused. The 127 arrays would be within
    // the limit if counted from zero, so the payload has to be counted together with the object
    // around it.
    EXPECT_EQ(message_of(read_preparation(nested(128))), "recursion limit exceeded");
}

}  // namespace
}  // namespace cvn::records
