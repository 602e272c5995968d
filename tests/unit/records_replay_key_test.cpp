/*
 * Checks how a replay key is read from JSON, compared, hashed and tested for conflicts. Most JSON
 * cases are parsed into a json::Value before read_replay_key sees them; one goes through
 * read_text, where a repeated key is still visible. The other tests build keys in memory. They pin
 * the role of the guardrail revision: it counts in equality and hashing, but not in deciding
 * whether two keys name the same operation or conflict.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "json/reader.hpp"
#include "records/replay_key.hpp"

namespace cvn::records {
namespace {

// The six required members without braces, so a case can append more after a comma before closing
// the object.
constexpr std::string_view kSix =
    R"("organization_id":"o","identity_id":"i","alias_revision_id":"rev","surface":"responses",)"
    R"("caller_operation_sha256":"op","canonical_request_sha256":"req")";

// EXPECT_TRUE records a parse failure without returning, so the caller then goes on with a
// default-constructed Value.
json::Value parse(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

ReplayKey key(std::optional<std::string> revision = std::nullopt) {
    return ReplayKey{"o", "i", "rev", "responses", "op", "req", std::move(revision)};
}

TEST(ReplayKey, ReadsObjectAndArrayForms) {
    struct Case {
        std::string text;
        ReplayKey expected;
    };
    // The object form may omit guardrail_revision or set it to null, with the same result. Empty
    // strings are accepted in the required fields, and an unknown member is skipped with its
    // nested content.
    const Case cases[] = {
        {"{" + std::string(kSix) + "}", key()},
        {"{" + std::string(kSix) + R"(,"guardrail_revision":null})", key()},
        {"{" + std::string(kSix) + R"(,"guardrail_revision":"g7","extra":{"any":[1]}})", key("g7")},
        {R"(["o","i","rev","responses","op","req",null])", key()},
        {R"(["o","i","rev","responses","op","req",""])", key("")},
        {R"({"organization_id":"","identity_id":"","alias_revision_id":"","surface":"","caller_operation_sha256":"",)"
         R"("canonical_request_sha256":""})",
         ReplayKey{}},
        // The ordinary reader keeps the later of a repeated key.
        {"{" + std::string(kSix) + R"(,"surface":"chat"})",
         ReplayKey{"o", "i", "rev", "chat", "op", "req", std::nullopt}},
    };
    for (const Case& c : cases) {
        auto r = read_replay_key(parse(c.text));
        ASSERT_TRUE(r) << c.text << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

TEST(ReplayKey, Errors) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // A wrong type is reported ahead of missing fields: {"guardrail_revision":1} lacks six
    // required members yet fails on the integer. The array form needs its seventh element even
    // when that is null, so six elements are refused.
    const Case cases[] = {
        {R"({"organization_id":"o","alias_revision_id":"r","caller_operation_sha256":"c","canonical_request_sha256":"q"})",
         "missing field `identity_id`"},
        {R"({"organization_id":"o","identity_id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"organization_id":"o","identity_id":null})", "invalid type: null, expected a string"},
        {R"({"guardrail_revision":1})", "invalid type: integer `1`, expected a string"},
        {R"(["o","i","rev","responses","op","req"])", "invalid length 6, expected struct ReplayKey with 7 elements"},
        {R"(["o","i","rev","responses","op","req",null,null])", "invalid length 8, expected fewer elements in array"},
        {R"(["o","i","rev","responses","op",1,null])", "invalid type: integer `1`, expected a string"},
        {R"("key")", R"(invalid type: string "key", expected struct ReplayKey)"},
        {"null", "invalid type: null, expected struct ReplayKey"},
    };
    for (const Case& c : cases) {
        auto r = read_replay_key(parse(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
    // A form that sees the reply text refuses a repeated field.
    auto dup = read_text(R"({"surface":"a","surface":"a"})", [](Input in) { return read_replay_key(in); });
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `surface`");
}

TEST(ReplayKey, EqualityAndHashCoverEveryField) {
    const ReplayKeyHash hash(0x1234);
    const ReplayKey base = key("g");
    EXPECT_EQ(base, key("g"));
    EXPECT_EQ(hash(base), hash(key("g")));

    // Each variant differs from base in one field; none is equal, and (for this seed) none hashes alike.
    std::vector<ReplayKey> variants;
    // The pointers aim into the fresh copy k, so the array is rebuilt in each pass. Pass 3, for
    // example, turns surface into "responsesx". A string field added to ReplayKey needs an entry
    // here and a higher bound.
    for (int field = 0; field < 6; ++field) {
        ReplayKey k = base;
        std::string* fields[] = {&k.organization_id,         &k.identity_id,
                                 &k.alias_revision_id,       &k.surface,
                                 &k.caller_operation_sha256, &k.canonical_request_sha256};
        *fields[field] += "x";
        variants.push_back(k);
    }
    variants.push_back(key());    // no revision
    variants.push_back(key(""));  // empty revision: present, so not the same as none
    variants.push_back(key("g2"));
    // Bytes moved across a field boundary.
    variants.push_back(ReplayKey{"oi", "", "rev", "responses", "op", "req", "g"});
    // The last variant joins to the same text as base, "oi" plus "" against "o" plus "i", so a
    // hash over the bare joined bytes would fail here.
    for (const ReplayKey& v : variants) {
        EXPECT_NE(v, base);
        EXPECT_NE(hash(v), hash(base));
    }
    EXPECT_NE(key(), key(""));
    EXPECT_NE(hash(key()), hash(key("")));

    // The seed changes the hash, not the equality.
    EXPECT_NE(ReplayKeyHash(1)(base), ReplayKeyHash(2)(base));

    // The map default-constructs its hasher, so ReplayKeyHash must work without a given seed. An
    // absent and an empty revision must take separate entries.
    std::unordered_map<ReplayKey, int, ReplayKeyHash> window;
    window.emplace(key(), 1);
    window.emplace(key(""), 2);
    EXPECT_EQ(window.size(), 2u);
    EXPECT_EQ(window.at(key()), 1);
}

TEST(ReplayKey, ConflictIgnoresTheGuardrailRevision) {
    ReplayKey other_request = key();
    other_request.canonical_request_sha256 = "other";
    EXPECT_TRUE(is_replay_conflict(key(), other_request));
    EXPECT_TRUE(is_replay_conflict(key("a"), ReplayKey{"o", "i", "rev", "responses", "op", "other", "b"}));

    // Differing only in the guardrail revision: not equal and no conflict either.
    EXPECT_TRUE(same_keyed_operation(key("a"), key()));
    EXPECT_FALSE(is_replay_conflict(key("a"), key()));
    EXPECT_NE(key("a"), key());

    // Another operation is never a conflict.
    ReplayKey other_operation = other_request;
    // other_request already has a different request hash, so the changed operation hash is what
    // rules the conflict out; the alias case below works the same way.
    other_operation.caller_operation_sha256 = "op2";
    EXPECT_FALSE(same_keyed_operation(key(), other_operation));
    EXPECT_FALSE(is_replay_conflict(key(), other_operation));
    ReplayKey other_alias = other_request;
    other_alias.alias_revision_id = "rev2";
    EXPECT_FALSE(is_replay_conflict(key(), other_alias));
}

}  // namespace
}  // namespace cvn::records
