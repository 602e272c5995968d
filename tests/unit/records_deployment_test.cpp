/*
 * Checks how a deployment record is decoded from JSON, both from a parsed value and from buffered
 * content, and how string maps and timeouts behave around it. Many tests start from one small
 * valid record, replace, drop or append members, then compare either the decoded fields or the
 * exact error text. The two input forms are tested separately because they differ over repeated
 * keys and in the wording for too many array elements. Small helpers turn a bad JSON literal into
 * a test failure and reduce a read to one string, so the error cases can sit in tables.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/deployment.hpp"
#include "records/string_map.hpp"

namespace cvn::records {
namespace {

// Every member left out here needs a default, since this text has to read on its own. The closing
// brace is the last character, which lets tests cut it off and append more members.
constexpr std::string_view kMinimal =
    R"({"provider":"p","deployment_id":"d","dialect":"openai_compatible","url":"https://x",)"
    R"("headers":{},"timeout_seconds":30,"idempotency_key":"k"})";

// The 23 elements up to idempotency_key, the last required position.
constexpr std::string_view kShortestArray =
    R"(["p","d","","openai_compatible","https://x",{},"",false,false,false,30,null,null,null,null,)"
    R"(false,false,[],false,false,{},false,"k")";

// A malformed literal is recorded as a failure and a default value goes on to the reader, because
// a function that returns a value cannot use the fatal ASSERT macros.
json::Value parse(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// Produces the form read_buffered_deployment_wire takes, in which repeated object keys are still
// there to be found.
json::Content buffered(std::string_view text) {
    auto c = json::parse_buffered_content(text);
    EXPECT_TRUE(c) << text;
    return c ? std::move(*c) : json::Content();
}

// The minimal object with members replaced (value text) or removed (empty text).
json::Value minimal_with(std::initializer_list<std::pair<std::string_view, std::string_view>> edits) {
    // Parsed afresh on each call, so an edit made for one case cannot leak into the next.
    json::Value v = parse(kMinimal);
    // A key the minimal record lacks is added, so the same edit list can also supply optional or
    // unknown members.
    for (const auto& [key, text] : edits) {
        // Empty text is not valid JSON, so it is free to mean removal. An empty JSON string has to
        // be written with its two quote characters.
        if (text.empty())
            v.as_object().remove(key);
        else
            v.as_object().insert(std::string(key), parse(text));
    }
    return v;
}

// Folds success and failure into one string. A record that reads gives the marker, so a case that
// should have failed shows up as a text mismatch, and error() is called only on a failed result.
std::string value_error(const json::Value& v) {
    auto r = read_deployment_wire(v);
    return r ? std::string("<read>") : r.error().display();
}

// The marker also serves as an expected outcome: the table of repeated keys lists it for a text
// that must read.
std::string buffered_error(std::string_view text) {
    auto r = read_buffered_deployment_wire(buffered(text));
    return r ? std::string("<read>") : r.error().display();
}

TEST(DeploymentWire, MinimalObjectTakesEveryDefault) {
    // Both readers go through the same assertions, so a default changed in one and not in the
    // other fails here.
    for (const bool use_buffered : {false, true}) {
        auto r =
            use_buffered ? read_buffered_deployment_wire(buffered(kMinimal)) : read_deployment_wire(parse(kMinimal));
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(r) << r.error().display();
        const DeploymentWire& w = *r;
        EXPECT_EQ(w.provider, "p");
        EXPECT_EQ(w.deployment_id, "d");
        EXPECT_EQ(w.exact_model_id, "");
        EXPECT_EQ(w.dialect, "openai_compatible");
        EXPECT_EQ(w.url, "https://x");
        EXPECT_TRUE(w.headers.empty());
        EXPECT_EQ(w.model_id, "");
        EXPECT_DOUBLE_EQ(w.timeout_seconds, 30.0);
        EXPECT_TRUE(w.upstream_payload.is_null());
        // These three are tested for presence, not content: a field that came back as an empty
        // string would count as set and fail.
        EXPECT_FALSE(w.upstream_body || w.fireworks_reasoning_route_sha256 || w.hunyuan_reasoning_route_sha256);
        EXPECT_FALSE(w.billing_customer_managed || w.explicit_cache || w.automatic_cache ||
                     w.reasoning_output_exposed || w.reasoning_output_hidden || w.serialize_tool_calls ||
                     w.cache_writes_within_reads || w.image_output || w.zdr_constrained || w.capture_logprobs);
        EXPECT_TRUE(w.stop_sequences.empty());
        EXPECT_TRUE(w.native_tool_translation.empty());
        EXPECT_EQ(w.idempotency_key, "k");
        // Presence again, so a stored 0.0 would fail. The redial budget below differs: its default
        // is a plain 0 with no absent state.
        EXPECT_FALSE(w.time_to_first_byte_base_seconds || w.time_to_first_byte_seconds_per_million_input_tokens ||
                     w.time_to_first_token_base_seconds);
        EXPECT_EQ(w.throttle_redial_budget, 0u);
        EXPECT_FALSE(w.throttle_redial);
        EXPECT_FALSE(w.failover_only_on);
        EXPECT_FALSE(w.explicit_cache_tokens);
    }
}

// Each optional field gets a value other than its default, so one that the reader skipped would
// show.
TEST(DeploymentWire, EveryFieldReadsInObjectAndArrayForm) {
    constexpr std::string_view object =
        R"({"provider":"prov","deployment_id":"dep","exact_model_id":"m1","dialect":"gemini_generate_content",)"
        R"("url":"https://u","headers":{"A":"1","a":"2"},"model_id":"mid","billing_customer_managed":true,)"
        R"("explicit_cache":true,"automatic_cache":true,"timeout_seconds":2.5,"upstream_payload":{"z":1,"a":[2]},)"
        R"("upstream_body":"body","fireworks_reasoning_route_sha256":"f","hunyuan_reasoning_route_sha256":"h",)"
        R"("reasoning_output_exposed":true,"reasoning_output_hidden":true,"stop_sequences":["","END"],)"
        R"("serialize_tool_calls":true,"cache_writes_within_reads":true,)"
        R"("native_tool_translation":{"t":["name","ns",true],"u":["n2",null,false]},"image_output":true,)"
        R"("idempotency_key":"idem","time_to_first_byte_base_seconds":1,)"
        R"("time_to_first_byte_seconds_per_million_input_tokens":0.5,"time_to_first_token_base_seconds":-2,)"
        R"("throttle_redial_budget":4294967295,"throttle_redial":{"max_attempts":3,"base_delay_ms":250,"max_delay_ms":4000},)"
        R"("zdr_constrained":true,"failover_only_on":["throttled","refusal:cbrn"],"capture_logprobs":true})";
    auto r = read_deployment_wire(parse(object));
    ASSERT_TRUE(r) << r.error().display();
    const DeploymentWire& w = *r;
    EXPECT_EQ(w.exact_model_id, "m1");
    // Header names keep their case: A and a stay two entries instead of merging.
    EXPECT_EQ(w.headers, (StringMap{{"A", "1"}, {"a", "2"}}));
    EXPECT_EQ(w.model_id, "mid");
    EXPECT_TRUE(w.billing_customer_managed && w.explicit_cache && w.automatic_cache && w.reasoning_output_exposed &&
                w.reasoning_output_hidden && w.serialize_tool_calls && w.cache_writes_within_reads && w.image_output &&
                w.zdr_constrained && w.capture_logprobs);
    EXPECT_DOUBLE_EQ(w.timeout_seconds, 2.5);
    // Comparing the serialized text also checks member order: z must still come before a.
    EXPECT_EQ(json::serialize_json_value(w.upstream_payload), R"({"z":1,"a":[2]})");
    EXPECT_EQ(w.upstream_body, "body");
    EXPECT_EQ(w.fireworks_reasoning_route_sha256, "f");
    EXPECT_EQ(w.hunyuan_reasoning_route_sha256, "h");
    EXPECT_EQ(w.stop_sequences, (std::vector<std::string>{"", "END"}));
    EXPECT_EQ(w.native_tool_translation.at("t"), (ToolTranslation{"name", "ns", true}));
    // Null in the middle position becomes an absent value. In the last position it is refused, as
    // ValueFormErrors shows.
    EXPECT_EQ(w.native_tool_translation.at("u"), (ToolTranslation{"n2", std::nullopt, false}));
    EXPECT_EQ(w.idempotency_key, "idem");
    // The text holds the integer 1, which a floating-point field accepts. The -2 further down is
    // kept although it is negative.
    EXPECT_EQ(w.time_to_first_byte_base_seconds, 1.0);
    EXPECT_EQ(w.time_to_first_byte_seconds_per_million_input_tokens, 0.5);
    EXPECT_EQ(w.time_to_first_token_base_seconds, -2.0);
    // 4294967295 is 2^32 - 1, the largest value a u32 holds; one more is refused in
    // ValueFormErrors.
    EXPECT_EQ(w.throttle_redial_budget, 4294967295u);
    EXPECT_EQ(w.throttle_redial, (ThrottleRedial{3, 250, 4000}));
    EXPECT_EQ(w.failover_only_on, (std::vector<std::string>{"throttled", "refusal:cbrn"}));

    // The same record as a 31-element array, in declaration order, in both forms.
    constexpr std::string_view array =
        R"(["prov","dep","m1","gemini_generate_content","https://u",{"A":"1","a":"2"},"mid",true,true,true,2.5,)"
        R"({"z":1,"a":[2]},"body","f","h",true,true,["","END"],true,true,)"
        R"({"t":["name","ns",true],"u":["n2",null,false]},true,"idem",1,0.5,-2,4294967295,[3,250,4000],true,)"
        R"(["throttled","refusal:cbrn"],true])";
    // Array elements carry no names, so a field inserted or moved in the declaration shifts the
    // ones after it, and the text above has to change with it. The nested redial is written as an
    // array too: [3,250,4000] must equal max_attempts 3, base_delay_ms 250 and max_delay_ms 4000.
    auto a = read_deployment_wire(parse(array));
    ASSERT_TRUE(a) << a.error().display();
    // w came from the object form, so whole-record equality ties the array reader to the object
    // reader's result.
    EXPECT_EQ(*a, w);
    auto b = read_buffered_deployment_wire(buffered(array));
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(*b, w);
}

TEST(DeploymentWire, ValueFormErrors) {
    struct Case {
        json::Value input;
        std::string_view error;
    };
    // When several fields are missing, the first in declaration order is named: removing url and
    // headers reports url. Keys match by exact case, so Provider does not stand in for provider. A
    // field with a default may be left out, yet an explicit null for it can still be a type error,
    // as exact_model_id and throttle_redial_budget show. A u32 takes integers only, so 1.0 is
    // refused, and 4294967296 is an error rather than wrapping to 0.
    const Case cases[] = {
        {parse("{}"), "missing field `provider`"},
        {minimal_with({{"idempotency_key", ""}}), "missing field `idempotency_key`"},
        {minimal_with({{"url", ""}, {"headers", ""}}), "missing field `url`"},
        {minimal_with({{"provider", ""}, {"Provider", R"("p")"}}), "missing field `provider`"},
        {minimal_with({{"exact_model_id", "null"}}), "invalid type: null, expected a string"},
        {minimal_with({{"model_id", "null"}}), "invalid type: null, expected a string"},
        {minimal_with({{"timeout_seconds", R"("30")"}}), R"(invalid type: string "30", expected f64)"},
        {minimal_with({{"time_to_first_token_base_seconds", "true"}}), "invalid type: boolean `true`, expected f64"},
        {minimal_with({{"throttle_redial_budget", "-1"}}), "invalid value: integer `-1`, expected u32"},
        {minimal_with({{"throttle_redial_budget", "4294967296"}}), "invalid value: integer `4294967296`, expected u32"},
        {minimal_with({{"throttle_redial_budget", "null"}}), "invalid type: null, expected u32"},
        {minimal_with({{"throttle_redial_budget", "1.0"}}), "invalid type: floating point `1.0`, expected u32"},
        {minimal_with({{"billing_customer_managed", "1"}}), "invalid type: integer `1`, expected a boolean"},
        {minimal_with({{"zdr_constrained", "null"}}), "invalid type: null, expected a boolean"},
        {minimal_with({{"stop_sequences", "null"}}), "invalid type: null, expected a sequence"},
        {minimal_with({{"failover_only_on", "[1]"}}), "invalid type: integer `1`, expected a string"},
        {minimal_with({{"headers", R"({"a":"x","b":1})"}}), "invalid type: integer `1`, expected a string"},
        {minimal_with({{"headers", "[]"}}), "invalid type: sequence, expected a map"},
        {minimal_with({{"headers", "null"}}), "invalid type: null, expected a map"},
        {minimal_with({{"native_tool_translation", "null"}}), "invalid type: null, expected a map"},
        {minimal_with({{"native_tool_translation", R"({"a":["x"]})"}}), "invalid length 1, expected a tuple of size 3"},
        {minimal_with({{"native_tool_translation", R"({"a":["x",null,false,1]})"}}),
         "invalid length 4, expected fewer elements in array"},
        {minimal_with({{"native_tool_translation", R"({"a":"x"})"}}),
         R"(invalid type: string "x", expected a tuple of size 3)"},
        {minimal_with({{"native_tool_translation", R"({"a":["x",1,false]})"}}),
         "invalid type: integer `1`, expected a string"},
        {minimal_with({{"native_tool_translation", R"({"a":["x",null,null]})"}}),
         "invalid type: null, expected a boolean"},
        {minimal_with({{"throttle_redial", "{}"}}), "missing field `max_attempts`"},
        {minimal_with({{"throttle_redial", "[3,250]"}}),
         "invalid length 2, expected struct ThrottleRedial with 3 elements"},
        {parse(R"("x")"), R"(invalid type: string "x", expected struct DeploymentWire)"},
        {parse("null"), "invalid type: null, expected struct DeploymentWire"},
    };
    // The messages for wrong types do not name the field, so the failing input is printed with
    // them.
    for (const Case& c : cases) EXPECT_EQ(value_error(c.input), c.error) << json::serialize_json_value(c.input);
}

TEST(DeploymentWire, ValuesReadAsSent) {
    // Zero and negative timeouts are kept; the attempt applies its own floor.
    for (std::string_view t : {"0", "-5"}) {
        auto r = read_deployment_wire(minimal_with({{"timeout_seconds", t}}));
        ASSERT_TRUE(r);
        EXPECT_DOUBLE_EQ(r->timeout_seconds, std::stod(std::string(t)));
        // 0 s and -5 s both come out as 1 ms, so a zero or negative timeout gives a very short
        // attempt, not an unlimited one.
        EXPECT_EQ(attempt_timeout(*r), std::chrono::milliseconds(1));
    }
    // For these five fields null means the same as leaving the member out, unlike the fields in
    // ValueFormErrors that refuse it.
    auto nulls = read_deployment_wire(minimal_with({{"failover_only_on", "null"},
                                                    {"upstream_payload", "null"},
                                                    {"throttle_redial", "null"},
                                                    {"upstream_body", "null"},
                                                    {"time_to_first_byte_base_seconds", "null"}}));
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, *read_deployment_wire(parse(kMinimal)));

    // An empty list is kept as present, which is different from null or a missing member. The
    // presence check has to be fatal, as the line after it looks inside the optional.
    auto empty_list = read_deployment_wire(minimal_with({{"failover_only_on", "[]"}}));
    ASSERT_TRUE(empty_list);
    ASSERT_TRUE(empty_list->failover_only_on);
    EXPECT_TRUE(empty_list->failover_only_on->empty());

    // Unknown keys are skipped whatever they hold; the dialect is not checked.
    auto odd = read_deployment_wire(minimal_with(
        {{"extra", R"({"deep":[1,{"x":null}]})"}, {"more", "[[]]"}, {"dialect", R"("OpenAI_Compatible")"}}));
    ASSERT_TRUE(odd);
    // The odd casing passes through untouched, so code that acts on the dialect cannot assume it
    // holds a known name.
    EXPECT_EQ(odd->dialect, "OpenAI_Compatible");
}

// Fields declared after idempotency_key may be left off the end of an array and take their
// defaults, so an array can stop right after element 23.
TEST(DeploymentWire, ArrayFormLengths) {
    // The constant has no closing bracket, so each variant can add or cut elements before closing
    // it.
    std::string shortest(kShortestArray);
    shortest += "]";
    ASSERT_TRUE(read_deployment_wire(parse(shortest)));
    ASSERT_TRUE(read_buffered_deployment_wire(buffered(shortest)));

    // 22 elements: idempotency_key has no element.
    std::string twenty_two(kShortestArray.substr(0, kShortestArray.rfind(',')));
    twenty_two += "]";

    // Nine more elements make 23 + 9 = 32: eight acceptable values for the trailing fields, then
    // one too many. Length is therefore the only thing wrong with this array.
    std::string thirty_two(kShortestArray);
    thirty_two += R"(,null,null,null,0,null,false,null,false,"surplus"])";

    struct Case {
        std::string text;
        std::string_view value_error;
        std::string_view buffered_error;
    };
    // For an array that is too short, the reported length is the zero-based position of the first
    // required element that is absent, not always the number sent. ["a","b"] reports 3: position
    // 2, exact_model_id, falls back to its default, and position 3, dialect, has none. For an
    // array that is too long the count is the real one, 32, but the two readers word the rest of
    // the message differently.
    const Case cases[] = {
        {"[]", "invalid length 0, expected struct DeploymentWire with 31 elements",
         "invalid length 0, expected struct DeploymentWire with 31 elements"},
        {R"(["a","b"])", "invalid length 3, expected struct DeploymentWire with 31 elements",
         "invalid length 3, expected struct DeploymentWire with 31 elements"},
        {twenty_two, "invalid length 22, expected struct DeploymentWire with 31 elements",
         "invalid length 22, expected struct DeploymentWire with 31 elements"},
        {thirty_two, "invalid length 32, expected fewer elements in array",
         "invalid length 32, expected 31 elements in sequence"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(value_error(parse(c.text)), c.value_error) << c.text;
        EXPECT_EQ(buffered_error(c.text), c.buffered_error) << c.text;
    }
}

TEST(DeploymentWire, BufferedFormSeesRepeatedKeys) {
    // Drops the closing brace so that each case can append members and close the object itself.
    const std::string base(kMinimal.substr(0, kMinimal.size() - 1));
    struct Case {
        std::string text;
        std::string_view error;
    };
    // A declared field may appear once, even if both values agree: capture_logprobs sent as false
    // twice is refused, and the nested throttle_redial object follows the same rule. An unknown
    // key may repeat, since it is skipped. A translation with four elements is told "expected 3
    // elements in sequence" here, where the parsed-value reader says "expected fewer elements in
    // array".
    const Case cases[] = {
        {"{}", "missing field `provider`"},
        {R"({"provider":"p","deployment_id":"d","dialect":"x","timeout_seconds":1,"idempotency_key":"k"})",
         "missing field `url`"},
        {base + R"(,"url":"https://x"})", "duplicate field `url`"},
        {base + R"(,"capture_logprobs":false,"capture_logprobs":false})", "duplicate field `capture_logprobs`"},
        {base + R"(,"native_tool_translation":{"a":["x",null,false,1]}})",
         "invalid length 4, expected 3 elements in sequence"},
        {base + R"(,"throttle_redial":{"max_attempts":1,"max_attempts":1,"base_delay_ms":1,"max_delay_ms":1}})",
         "duplicate field `max_attempts`"},
        {base + R"(,"time_to_first_byte_base_seconds":"1"})", R"(invalid type: string "1", expected f64)"},
        {R"("wire")", R"(invalid type: string "wire", expected struct DeploymentWire)"},
        {base + R"(,"x":1,"x":2})", "<read>"},
    };
    for (const Case& c : cases) EXPECT_EQ(buffered_error(c.text), c.error) << c.text;

    // Inside headers and the translation map a repeated key keeps the later value.
    auto r = read_buffered_deployment_wire(buffered(
        R"({"provider":"p","deployment_id":"d","dialect":"x","url":"u","headers":{"h":"1","h":"2"},)"
        R"("timeout_seconds":1,"idempotency_key":"k","native_tool_translation":{"t":["a",null,false],"t":["b","n",true]}})"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->headers, (StringMap{{"h", "2"}}));
    // The later tuple replaces the earlier one whole; nothing of the first is merged in.
    EXPECT_EQ(r->native_tool_translation, (ToolTranslationMap{{"t", ToolTranslation{"b", "n", true}}}));
}

// Read from text, a body keeps its escaped form for the signing request only while it is small:
// the copy lives as long as the request.
TEST(DeploymentWire, OnlyASmallBodyKeepsItsEscapedText) {
    struct Case {
        std::size_t body_bytes;
        bool kept;
    };
    // Sizes count the unescaped body. Its four quotes each gain a backslash, so 16364 bytes escape
    // to 16368, still under 16 KiB, while 16384 bytes escape to 16388. The cases stay clear of the
    // limit on either side and do not settle whether raw or escaped bytes are counted.
    for (const Case c : {Case{16, true}, Case{16 * 1024 - 20, true}, Case{16 * 1024, false}, Case{100'000, false}}) {
        SCOPED_TRACE(c.body_bytes);
        std::string body = R"({"a":")";
        // The opening is 6 characters and the closing 2, so a size of 16 gives 8 fill characters.
        // A size below 8 would cut into the opening.
        body.resize(c.body_bytes - 2, 'x');
        body += R"("})";
        // The escaped form is used twice: embedded in the record text, and as the exact string
        // expected back when it is kept.
        std::string escaped;
        json::append_json_escaped(body, escaped);
        const std::string text =
            std::string(kMinimal.substr(0, kMinimal.size() - 1)) + R"(,"upstream_body":")" + escaped + "\"}";
        // Reads the raw text through Input rather than from a parsed json::Value, in which the
        // string would already be unescaped.
        auto r = read_text(text, [](Input in) { return read_deployment_wire(in); });
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->upstream_body, body);
        // The body compared above is complete either way; only the extra escaped copy depends on
        // size. This check is fatal because the next line dereferences the optional.
        ASSERT_EQ(r->upstream_body_escaped.text.has_value(), c.kept);
        if (c.kept) EXPECT_EQ(*r->upstream_body_escaped.text, escaped);
    }
}

TEST(DeploymentWire, RouteReadsInOrderOrFailsWhole) {
    // A lone object is not taken as a list of one, and null is not taken as an empty list.
    EXPECT_EQ(read_deployment_wire_list(parse("{}")).error().display(), "invalid type: map, expected a sequence");
    EXPECT_EQ(read_deployment_wire_list(parse("null")).error().display(), "invalid type: null, expected a sequence");
    auto empty = read_deployment_wire_list(parse("[]"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    json::Value first = minimal_with({{"deployment_id", R"("first")"}});
    json::Value second = minimal_with({{"deployment_id", R"("second")"}});
    auto two = read_deployment_wire_list(json::Value(json::Array{first, second}));
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].deployment_id, "first");
    EXPECT_EQ((*two)[1].deployment_id, "second");

    // A good element ahead of the broken one does not yield a partial list. The error is the
    // element's own message, with no index to say which element failed.
    json::Value broken = minimal_with({{"url", ""}});
    EXPECT_EQ(read_deployment_wire_list(json::Value(json::Array{first, broken})).error().display(),
              "missing field `url`");
}

TEST(DeploymentWire, CopiesCarryTheExplicitCacheTokens) {
    auto r = read_deployment_wire(parse(kMinimal));
    ASSERT_TRUE(r);
    DeploymentWire copy = *r;
    // Reading the minimal record leaves this field empty, so the test sets it by hand. The value
    // is set before the second copy is made, which makes that copy carry a filled field, and the
    // record first read must stay empty.
    copy.explicit_cache_tokens = 4096;
    DeploymentWire again = copy;
    EXPECT_EQ(again.explicit_cache_tokens, 4096u);
    EXPECT_FALSE(r->explicit_cache_tokens);
}

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so the bounds have
// to be applied while the value is still a double.
TEST(DeploymentWire, DurationsAreClampedBeforeConversion) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(clamped_seconds(30.0, 0.001), std::chrono::seconds(30));
    EXPECT_EQ(clamped_seconds(-1e308, 0.001), std::chrono::milliseconds(1));
    // The cap in nanoseconds must itself fit in an int64, which rules out a kMaxAllowanceSeconds
    // above about 9.2e9.
    EXPECT_EQ(clamped_seconds(1e300, 0.001), nanoseconds(static_cast<std::int64_t>(kMaxAllowanceSeconds * 1e9)));
    // NaN compares false against both bounds, so a plain clamp could pass it through. It has to
    // come out as the lower bound, 0.001 s.
    EXPECT_EQ(clamped_seconds(std::numeric_limits<double>::quiet_NaN(), 0.001), std::chrono::milliseconds(1));
    DeploymentWire w;
    // About 1.8e19 seconds would be 1.8e28 nanoseconds, far past the int64 maximum of about
    // 9.2e18, so attempt_timeout must cap it as well.
    w.timeout_seconds = 1.8446744073709552e19;
    EXPECT_EQ(attempt_timeout(w), nanoseconds(static_cast<std::int64_t>(kMaxAllowanceSeconds * 1e9)));
}

TEST(StringMapValue, ReadsObjectsOfStringsOnly) {
    auto empty = read_string_map_value(parse("{}"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto cased = read_string_map_value(parse(R"({"X-Key":"1","x-key":"2","not a token":""})"));
    ASSERT_TRUE(cased);
    // Keys are kept exactly as sent: no case folding, no check that they are valid header names,
    // and an empty value is allowed.
    EXPECT_EQ(*cased, (StringMap{{"X-Key", "1"}, {"x-key", "2"}, {"not a token", ""}}));

    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // One value that is not a string refuses the whole map, wherever it stands. A list of pairs is
    // not accepted as a map, and JSON text inside a string is not parsed a second time.
    const Case cases[] = {
        {R"({"a":"1","b":null})", "invalid type: null, expected a string"},
        {R"({"a":2,"b":"1"})", "invalid type: integer `2`, expected a string"},
        {R"({"a":"1","b":{"c":"d"}})", "invalid type: map, expected a string"},
        {R"([["a","b"]])", "invalid type: sequence, expected a map"},
        {R"("{\"a\":\"b\"}")", R"(invalid type: string "{\"a\":\"b\"}", expected a map)"},
        {"null", "invalid type: null, expected a map"},
    };
    for (const Case& c : cases) {
        auto r = read_string_map_value(parse(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace cvn::records
