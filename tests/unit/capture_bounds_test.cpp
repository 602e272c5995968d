/*
 * Exercises the functions that keep a captured request within its size limits: reading and
 * measuring a request, shortening long strings, bounding a whole request, joining streamed delta
 * fields and replacing NUL characters. The cases build JSON either from text or member by member,
 * run one function and compare the value it leaves with exact compact text. A size returned by a
 * function is checked against a fresh measurement of the value, because callers pass that running
 * size back in as the starting point of the next cut. Member order matters in these comparisons,
 * since removing or renaming a member can move others.
 */
#include "capture/bounds.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::capture {
namespace {

// Text that does not parse is reported as a failure but does not stop the test. The caller gets a
// default value instead, because an ASSERT cannot be used in a function that returns one.
json::Value parse(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// The arguments are pasted in as JSON, not as plain strings, so an id or model brings its own
// quotes and a model can be the bare word null. The fixed identity_id contains an escaped quote,
// so every size measured from this text covers an escape in the scope too.
std::string request_text(std::string_view id, std::string_view context, std::string_view model = "null") {
    return std::string(R"({"request_id":)") + std::string(id) +
           R"(,"scope":{"organization_id":"o","identity_id":"i\"d","application_id":"a"},"protocol":"messages","model_id":)" +
           std::string(model) + R"(,"context":)" + std::string(context) + "}";
}

TEST(CaptureBounds, RequestSizeIsTheLengthOfItsCompactText) {
    const std::string cases[][3] = {
        {R"("r1")", R"({"schema_version":1,"request":{}})", "null"},
        {R"("tab\there \u0001")", R"({"schema_version":1,"request":{"x":[1,-2,0.5,"\n"]}})", R"("m\\1")"},
        {R"("\u00e9\u4e2d")", R"({"a":null,"b":true})", R"("model")"},
    };
    for (const auto& [id, context, model] : cases) {
        const std::string text = request_text(id, context, model);
        auto request = read_capture_request(text);
        ASSERT_TRUE(request) << text;
        // The compact form of what was read is the measure.
        const std::string compact = json::serialize_json_value(parse(text));
        EXPECT_EQ(serialized_request_size(*request), compact.size()) << compact;
    }
}

TEST(CaptureBounds, RequestReaderRefusesWhatIsNotARequest) {
    const std::string context = R"({"schema_version":1,"request":{}})";
    // White space around the request is accepted, while any other text after it is refused.
    EXPECT_TRUE(read_capture_request("  " + request_text(R"("r")", context) + "\n"));
    EXPECT_FALSE(read_capture_request(request_text(R"("r")", context) + "x"));
    std::string sixth = request_text(R"("r")", context);
    // Goes in just before the closing brace, so the text stays valid JSON and only the unknown
    // member can cause the refusal.
    sixth.insert(sixth.size() - 1, R"(,"more":1)");
    EXPECT_FALSE(read_capture_request(sixth));
    auto absent = read_capture_request(
        R"({"request_id":"r","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},"protocol":"responses","context":{}})");
    ASSERT_TRUE(absent);
    // A request that leaves model_id out is still valid and reads as having no model.
    EXPECT_FALSE(absent->model_id);
}

// Integers from -9223372036854775808 to 18446744073709551615 are held exactly, so the second case
// needs no source text. One step beyond either end, the context's own text is stored under
// "source_json", with its spacing unchanged as the first case shows. A string already there wins
// over the new text, but a null counts as absent and is overwritten.
TEST(CaptureBounds, OutOfRangeNumbersKeepTheContextSourceText) {
    struct Case {
        std::string context;
        std::optional<std::string> source;  // the "source_json" member afterwards
    };
    const Case cases[] = {
        {R"({ "n" : 18446744073709551616 ,"request":{}})", R"({ "n" : 18446744073709551616 ,"request":{}})"},
        {R"({"n":-9223372036854775808,"m":18446744073709551615})", std::nullopt},
        {R"({"source_json":"kept","n":18446744073709551616})", "kept"},
        {R"({"source_json":null,"n":-9223372036854775809})", R"({"source_json":null,"n":-9223372036854775809})"},
    };
    for (const Case& c : cases) {
        auto request = read_capture_request(request_text(R"("r")", c.context));
        ASSERT_TRUE(request) << c.context;
        const json::Value* source = request->context->find("source_json");
        // No expected source means that the member must be missing altogether, not present as
        // null.
        if (!c.source) {
            EXPECT_EQ(source, nullptr) << c.context;
            continue;
        }
        ASSERT_TRUE(source && source->is_string()) << c.context;
        EXPECT_EQ(source->as_string(), *c.source);
        // A null member is replaced where it stood.
        EXPECT_EQ(request->context->as_object().at_index(0).key == "source_json", c.context.starts_with(R"({"source)"));
    }
    // Numbers that need their source in a context that is not an object, or in the array form.
    EXPECT_FALSE(read_capture_request(request_text(R"("r")", "[18446744073709551616]")));
    // In the array form the context is the last element. It is refused here although it is an
    // object, because its number is out of range.
    EXPECT_FALSE(read_capture_request(
        R"(["r",{"organization_id":"o","identity_id":"i","application_id":"a"},"messages",null,{"n":18446744073709551616}])"));
}

// The cut removes the excess plus 64 bytes, which pays for the marker. Here 10000 bytes over means
// that 10064 go and a 37-byte marker is added, a net saving of 10027. That reaches the target, so
// the 9000-byte string is left alone.
TEST(CaptureBounds, TruncationShortensLongStringsLongestFirst) {
    json::Object o;
    o.insert_new("short", std::string(4096, 's'));
    o.insert_new("long", std::string(20000, 'l'));
    o.insert_new("mid", std::string(9000, 'm'));
    json::Value v{std::move(o)};
    const std::uint64_t before = serialized_json_size(v);
    const Truncation cut = truncate_capture_strings(v, before - 10000, before);
    EXPECT_EQ(cut.shortened, 1u);
    EXPECT_EQ(cut.size, serialized_json_size(v));
    EXPECT_LE(cut.size, before - 10000);
    const std::string& longest = v.find("long")->as_string();
    EXPECT_EQ(longest, std::string(20000 - 10064, 'l') + " [truncated for capture: 10064 bytes]");
    EXPECT_EQ(v.find("mid")->as_string().size(), 9000u);

    // Strings of at most 4096 bytes are never cut, so the target may stay out of reach.
    const Truncation floor = truncate_capture_strings(v, 0, cut.size);
    // With a target of zero, both strings above 4096 bytes are cut. The one shortened before
    // qualifies again, as it still has 9936 bytes of text and its marker.
    EXPECT_EQ(floor.shortened, 2u);
    EXPECT_EQ(v.find("short")->as_string(), std::string(4096, 's'));
    EXPECT_GT(floor.size, 0u);
    // A value already at its target is left untouched.
    EXPECT_EQ(truncate_capture_strings(v, floor.size, floor.size).shortened, 0u);
}

TEST(CaptureBounds, TruncationEndsOnACharacterBoundary) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "\xC3\xA9";  // 6000 bytes of two-byte characters
    json::Value v{text};
    const std::uint64_t size = serialized_json_size(v);
    // One byte over: 65 bytes go, and one more so that no character is split.
    const Truncation cut = truncate_capture_strings(v, size - 1, size);
    EXPECT_EQ(cut.shortened, 1u);
    // One byte over asks for 65 bytes to go, which would leave 5935. That is odd and so falls
    // inside a two-byte character, and the cut moves back to 5934, which makes 66 bytes removed.
    EXPECT_EQ(v.as_string(), text.substr(0, 5934) + " [truncated for capture: 66 bytes]");
    EXPECT_TRUE(json::is_valid_utf8(v.as_string()));
}

// The messages have a cap of 4 MiB of their own, apart from the limit passed in. Each message
// takes 4028 bytes, so 1200 of them with commas and brackets come to 4834801, over 4194304 but
// well under the 8388608 given. No string exceeds 4096 bytes, so shortening gains nothing and the
// whole list is replaced.
TEST(CaptureBounds, FirstPassReplacesManyShortMessagesWithThePlaceholder) {
    json::Array messages;
    for (int i = 0; i < 1200; ++i) {
        json::Object m;
        m.insert_new("role", "user");
        m.insert_new("content", std::string(4000, 'x'));
        messages.emplace_back(std::move(m));
    }
    json::Object body;
    body.insert_new("messages", std::move(messages));
    json::Object context;
    context.insert_new("schema_version", 1);
    context.insert_new("request", std::move(body));
    context.insert_new("source_json", "{}");
    CaptureRequest request{"r",
                           {"o", "i", "a"},
                           records::Protocol::chat_completions,
                           std::nullopt,
                           std::make_shared<json::Value>(std::move(context))};
    // Must be measured before the bounding call, which replaces the messages. Both the placeholder
    // and capture_limits report this original size.
    const std::uint64_t message_bytes = serialized_json_size(*request.context->find("request")->find("messages"));
    const std::uint64_t size = bound_capture_request(request, 8'388'608);
    EXPECT_EQ(size, serialized_request_size(request));
    const json::Value& c = *request.context;
    const json::Value& placeholder = *c.find("request")->find("messages");
    ASSERT_EQ(placeholder.as_array().size(), 1u);
    EXPECT_EQ(json::serialize_json_value(placeholder),
              R"([{"role":"system","truncated":true,"content":"[1200 messages ()" + std::to_string(message_bytes) +
                  R"( bytes) not captured: over the 4 MiB cap even with every string truncated]"}])");
    EXPECT_EQ(json::serialize_json_value(*c.find("capture_limits")),
              R"({"messages_truncated":true,"messages_bytes":)" + std::to_string(message_bytes) +
                  R"(,"messages_truncated_strings":0,"messages_dropped":1200,"source_json_omitted":true})");
    EXPECT_EQ(c.find("source_json"), nullptr);
}

// The 200 tools alone take over 20000 bytes against a limit of 3000, so the members around the
// messages are dropped first. The single message then still makes an array of 3004 bytes (3000 of
// text, two quotes, two brackets) and is too short to be cut, so the placeholder replaces it as
// well.
TEST(CaptureBounds, AnEnvelopeTooLargeForTheLimitIsDropped) {
    json::Object body;
    body.insert_new("messages", json::Array{json::Value(std::string(3000, 'm'))});
    json::Array small;
    for (int i = 0; i < 200; ++i) small.emplace_back(std::string(100, 't'));
    body.insert_new("tools", std::move(small));
    json::Object context;
    context.insert_new("schema_version", 1);
    context.insert_new("a", 1);
    context.insert_new("request", std::move(body));
    CaptureRequest request{"r",
                           {"o", "i", "a"},
                           records::Protocol::chat_completions,
                           std::nullopt,
                           std::make_shared<json::Value>(std::move(context))};
    const auto shared = request.context;  // another holder keeps the old value
    const std::uint64_t size = bound_capture_request(request, 3000);
    EXPECT_EQ(size, serialized_request_size(request));
    // Bounding builds a new context instead of editing the shared one, so other holders of the
    // pointer do not see their value change.
    EXPECT_NE(shared, request.context);
    EXPECT_NE(shared->find("a"), nullptr);
    const json::Object& c = request.context->as_object();
    // Only the schema version, the reduced request and the record of what was cut remain. The
    // member "a" is gone.
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.at_index(0).key, "schema_version");
    EXPECT_EQ(json::serialize_json_value(c.at_index(1).value).substr(0, 13), R"({"messages":[)");
    EXPECT_EQ(c.at_index(2).key, "capture_limits");
    EXPECT_EQ(json::serialize_json_value(c.at_index(2).value),
              R"({"request_envelope_dropped":true,"messages_truncated":true,"messages_bytes":3004,)"
              R"("messages_truncated_strings":0,"messages_dropped":1})");
}

// One tool string of 4200000 bytes passes the 4 MiB cap, which alters the request and makes
// source_json go too. Removal fills the gap with the last member, so "z" moves from the end to
// index 1, and capture_limits is appended afterwards. Code that remembers an index across the
// removal would read the wrong member.
TEST(CaptureBounds, RemovingSourceJsonMovesTheLastMemberIntoItsPlace) {
    json::Object body;
    body.insert_new("tools", json::Array{json::Value(std::string(4'200'000, 't'))});
    json::Object context;
    context.insert_new("schema_version", 1);
    context.insert_new("source_json", "{}");
    context.insert_new("request", std::move(body));
    context.insert_new("z", 1);
    CaptureRequest request{"r",
                           {"o", "i", "a"},
                           records::Protocol::chat_completions,
                           std::nullopt,
                           std::make_shared<json::Value>(std::move(context))};
    bound_capture_request(request, 8'388'608);
    const json::Object& c = request.context->as_object();
    std::vector<std::string> keys;
    for (const json::Member& m : c) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "z", "request", "capture_limits"}));
    EXPECT_EQ(json::serialize_json_value(c.at_index(3).value),
              R"({"tools_schemas_truncated":true,"source_json_omitted":true})");
}

// Strings are concatenated, arrays are appended, and an incoming null changes nothing. Other
// values merge only when they equal what is there, with object members compared in any order but 1
// and 1.0 kept apart. A false result leaves the object exactly as it was. A stored null is not
// treated as a missing field, so a number does not replace it.
TEST(CaptureBounds, DeltaMergeJoinsFragments) {
    struct Case {
        std::string_view existing;  // the object before
        std::string_view value;
        bool merged;
        std::string_view after;
    };
    const Case cases[] = {
        {R"({})", R"("a")", true, R"({"k":"a"})"},
        {R"({"k":"a"})", R"("b")", true, R"({"k":"ab"})"},
        {R"({"k":"a"})", "null", true, R"({"k":"a"})"},
        {R"({"k":"a"})", "[1]", false, R"({"k":"a"})"},
        {R"({"k":[1]})", "[2,3]", true, R"({"k":[1,2,3]})"},
        {R"({"k":[1]})", R"("x")", false, R"({"k":[1]})"},
        {R"({"k":1})", "1", true, R"({"k":1})"},
        {R"({"k":1})", "1.0", false, R"({"k":1})"},
        {R"({"k":{"a":1}})", R"({"a":1})", true, R"({"k":{"a":1}})"},
        {R"({"k":{"a":1,"b":[{"c":2,"d":3}]}})", R"({"b":[{"d":3,"c":2}],"a":1})", true,
         R"({"k":{"a":1,"b":[{"c":2,"d":3}]}})"},
        {R"({"k":{"a":1}})", R"({"a":1,"b":2})", false, R"({"k":{"a":1}})"},
        {R"({"k":null})", "1", false, R"({"k":null})"},
    };
    for (const Case& c : cases) {
        json::Value object = parse(c.existing);
        EXPECT_EQ(merge_capture_delta_field(object.as_object(), "k", parse(c.value)), c.merged) << c.existing;
        EXPECT_EQ(json::serialize_json_value(object), c.after);
    }
}

// The result is the compact text from before the scrub, or nothing when there was no NUL to
// replace. Names are scrubbed as well as string values, at any depth shown here.
TEST(CaptureBounds, NulScrubKeepsTheTextBeforeTheChange) {
    json::Value v = parse(R"({"k\u0000":["a\u0000b"]})");
    auto before = scrub_nul_characters(v);
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, R"({"k\u0000":["a\u0000b"]})");
    EXPECT_EQ(json::serialize_json_value(v),
              "{\"k\xEF\xBF\xBD\":[\"a\xEF\xBF\xBD"
              "b\"]}");
    EXPECT_FALSE(scrub_nul_characters(v));

    // A name that collides once NUL is replaced keeps its member under the first free suffix.
    json::Value colliding = parse("{\"a\\u0000\":1,\"a\xEF\xBF\xBD\":2,\"b\":3}");
    ASSERT_TRUE(scrub_nul_characters(colliding));
    // The first member is taken out, so "b" moves into its place, and it is then added at the end.
    // Its new name is already in use, hence the suffix ~1.
    EXPECT_EQ(json::serialize_json_value(colliding), "{\"b\":3,\"a\xEF\xBF\xBD\":2,\"a\xEF\xBF\xBD~1\":1}");
}

// At least 4096 bytes of a string are kept, unless a character straddles that point. In the third
// case the euro sign fills bytes 4095 to 4097, so only the 4095 bytes before it stay and 103 are
// removed.
TEST(CaptureBounds, TruncationAtItsEdges) {
    struct Case {
        std::string name;
        std::string text;   // the one long string, under the member name "k"
        std::uint64_t over;  // how far the target lies below the value's size
        std::string kept;   // the text before the marker; empty: not cut
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string straddling = std::string(4095, 'x') + euro + std::string(100, 'y');
    const Case cases[] = {
        {"4096 bytes are never cut", std::string(4096, 's'), 1, ""},
        {"4097 bytes keep 4096", std::string(4097, 's'), 1, std::string(4096, 's')},
        {"a character across the cut goes whole", straddling, 1000, std::string(4095, 'x')},
        {"far over keeps the floor", std::string(9000, 's'), 100000, std::string(4096, 's')},
    };
    for (const Case& c : cases) {
        json::Object o;
        o.insert_new("k", c.text);
        json::Value v{std::move(o)};
        const std::uint64_t size = serialized_json_size(v);
        // The clamp keeps the unsigned subtraction from wrapping. The last case asks for 100000
        // bytes less than a value of 9008, which becomes a target of zero.
        const Truncation cut = truncate_capture_strings(v, size - std::min(c.over, size), size);
        const std::string& after = v.find("k")->as_string();
        // The returned size must be the real one, not the target. For 4097 bytes one byte goes and
        // a 33-byte marker arrives, so the string ends up at 4129.
        EXPECT_EQ(cut.size, serialized_json_size(v)) << c.name;
        if (c.kept.empty()) {
            EXPECT_EQ(cut.shortened, 0u) << c.name;
            EXPECT_EQ(after, c.text) << c.name;
            continue;
        }
        EXPECT_EQ(cut.shortened, 1u) << c.name;
        EXPECT_EQ(after, c.kept + " [truncated for capture: " + std::to_string(c.text.size() - c.kept.size()) +
                             " bytes]")
            << c.name;
    }

    // Of two equal strings the earlier is cut first; names with a slash or a tilde are no obstacle.
    json::Object o;
    o.insert_new("a/b", std::string(5000, 'a'));
    o.insert_new("m~n", std::string(5000, 'm'));
    json::Value v{std::move(o)};
    const std::uint64_t size = serialized_json_size(v);
    // Cutting 74 bytes and adding a 34-byte marker saves 40, more than the 10 needed, so the
    // second string is spared.
    EXPECT_EQ(truncate_capture_strings(v, size - 10, size).shortened, 1u);
    EXPECT_LT(v.find("a/b")->as_string().size(), 5000u);
    EXPECT_EQ(v.find("m~n")->as_string().size(), 5000u);
    // The first string now has 4960 bytes including its marker, still above 4096, so it is cut
    // again along with the second.
    EXPECT_EQ(truncate_capture_strings(v, 0, serialized_json_size(v)).shortened, 2u);
    EXPECT_LT(v.find("m~n")->as_string().size(), 5000u);

    // A tab and a NUL: two quotes, two escape bytes, and four more for the six-character form.
    EXPECT_EQ(serialized_json_size(json::Value(std::string("\t\0", 2))), 10u);
}

}  // namespace
}  // namespace cvn::capture
