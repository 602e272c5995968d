/*
 * Pins how an admission reply becomes an Admission along two ways that must agree. The parsed way
 * runs json::parse_json_value and then read_admission, takes an object or a positional array, and
 * explains a refusal with an exact message; read_admission_text works on the raw text and returns
 * false for a reply it leaves to the parsed way. The AdmissionRecord tests fix what the parsed way
 * does, and the AdmissionText tests then use it as the reference. Inputs come from kRequired
 * through with, which appends members, or through with_route and required_with, which replace a
 * value in place; the choice matters because a required member given twice makes the text read
 * step back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/admission.hpp"

namespace cvn::records {
namespace {

// The text read, as nothing when it leaves the reply to the parsed way.
std::optional<Admission> text_admission(std::string_view text) {
    // The record is filled through a reference, so a false return may leave it half written.
    // Dropping it here keeps such a record out of the comparisons.
    Admission a;
    if (!read_admission_text(text, a)) return std::nullopt;
    return a;
}

// The text must be valid JSON, since the tree is dereferenced right after the check; an error in
// the returned Result is therefore about the record and not about the grammar. The tree is a local
// that read_admission may take parts from, so a test that looks at the tree afterwards has to
// parse for itself.
Result<Admission> admission(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v) << text;
    return read_admission(*v);
}

// The ten required members.
const std::string kRequired = R"("request_id": "r1", "alias": "a", "alias_revision_id": "rev", "stream": true,
    "include_usage": false, "exact_model_id": "m", "route_reason": "why", "route": [],
    "maximum_total_attempts": 3, "maximum_same_deployment_attempts": 2)";

// Members go after the required ones, so naming a required member again yields a repeated key. The
// JSON parse keeps the last value, which makes this an override for the parsed way: with
// "maximum_total_attempts": -1 the text holds 3 and then -1, and read_admission sees -1. An empty
// argument adds no comma, which keeps the object valid.
std::string with(std::string_view members) {
    std::string s = "{" + kRequired;
    if (!members.empty()) s += std::string(", ") + std::string(members);
    return s + "}";
}

// The first eleven fields in declaration order.
const std::string kElevenFields = R"("r1", "a", "rev", true, false, "m", "why", [], [], 3, 2)";

const std::string kRung = R"({"provider": "p", "deployment_id": "d", "dialect": "openai_compatible",
    "url": "https://example.com/v1", "headers": {"x-k": "v"}, "timeout_seconds": 30, "idempotency_key": "k"})";

// ignored_parameters is not among the ten required members, so an object may omit it and get an
// empty list. Absent optionals stay unset, absent flags become false, and output_guardrail becomes
// off.
TEST(AdmissionRecord, RequiredMembersOnlyTakeDefaults) {
    auto r = admission(with(""));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->request_id, "r1");
    EXPECT_EQ(r->alias, "a");
    EXPECT_EQ(r->alias_revision_id, "rev");
    EXPECT_TRUE(r->stream);
    EXPECT_FALSE(r->include_usage);
    EXPECT_EQ(r->exact_model_id, "m");
    EXPECT_EQ(r->route_reason, "why");
    EXPECT_TRUE(r->route.empty());
    EXPECT_TRUE(r->ignored_parameters.empty());
    EXPECT_EQ(r->maximum_total_attempts, 3u);
    EXPECT_EQ(r->maximum_same_deployment_attempts, 2u);
    EXPECT_FALSE(r->physical_route_cap);
    EXPECT_FALSE(r->backoff);
    EXPECT_FALSE(r->refusal_failover);
    EXPECT_FALSE(r->throttle_redial);
    EXPECT_FALSE(r->envelope);
    EXPECT_EQ(r->output_guardrail, OutputGuardrailMode::off);
    EXPECT_FALSE(r->guardrail_input_pending);
    EXPECT_FALSE(r->guardrail_output_plan);
    EXPECT_FALSE(r->input_token_estimate);
    EXPECT_FALSE(r->maximum_output_tokens);
    EXPECT_FALSE(r->caller_scope);
    EXPECT_FALSE(r->web_search);
    EXPECT_FALSE(r->tool_search);
    EXPECT_TRUE(r->tool_search_rounds.empty());
}

// The array is positional and the object lists its members in reverse, so a reader that relied on
// object order would fail. Nested records swap shape as well: backoff is an object inside the
// array and an array inside the object, while output_guardrail appears as "stream" and as
// {"stream": null}. One set of expectations serves both texts.
TEST(AdmissionRecord, EveryFieldInBothShapes) {
    const std::string tail = R"(7, {"type": "exponential", "base_delay_ms": 100, "max_delay_ms": 2000, "multiplier": 2},
        true, [3, 250, 4000], {"temperature": 0.5}, "stream", true,
        {"max_response_bytes": 4096, "checks": []}, 18446744073709551615, 100, "scope",
        {"query": "q"}, {"tool_name": "search"})";
    const std::string array =
        R"(["r1", "a", "rev", true, false, "m", "why", [)" + kRung + R"(], ["seed"], 3, 2, )" + tail + "]";
    const std::string object = R"({"tool_search": {"tool_name": "search"}, "web_search": {"query": "q"},
        "caller_scope": "scope", "maximum_output_tokens": 100, "input_token_estimate": 18446744073709551615,
        "guardrail_output_plan": {"max_response_bytes": 4096, "checks": []}, "guardrail_input_pending": true,
        "output_guardrail": {"stream": null}, "envelope": {"temperature": 0.5}, "throttle_redial": [3, 250, 4000],
        "refusal_failover": true,
        "backoff": ["exponential", 100, 2000, 2], "physical_route_cap": 7,
        "maximum_same_deployment_attempts": 2, "maximum_total_attempts": 3, "ignored_parameters": ["seed"],
        "route": [)" + kRung + R"(], "route_reason": "why", "exact_model_id": "m", "include_usage": false,
        "stream": true, "alias_revision_id": "rev", "alias": "a", "request_id": "r1"})";
    for (const std::string& json : {array, object}) {
        auto r = admission(json);
        ASSERT_TRUE(r) << json << ": " << r.error().message;
        ASSERT_EQ(r->route.size(), 1u);
        EXPECT_EQ(r->route[0].provider, "p");
        EXPECT_EQ(r->route[0].headers.at("x-k"), "v");
        EXPECT_EQ(r->ignored_parameters, std::vector<std::string>{"seed"});
        EXPECT_EQ(r->physical_route_cap, 7u);
        // The text gives the multiplier as the integer 2, and it must compare equal to the
        // floating value 2.0.
        EXPECT_EQ(r->backoff, Backoff(ExponentialBackoff{100, 2000, 2.0}));
        EXPECT_TRUE(r->refusal_failover);
        EXPECT_EQ(r->throttle_redial, (ThrottleRedial{3, 250, 4000}));
        ASSERT_TRUE(r->envelope);
        EXPECT_EQ(r->envelope->temperature, json::Value(0.5));
        EXPECT_EQ(r->output_guardrail, OutputGuardrailMode::stream);
        EXPECT_TRUE(r->guardrail_input_pending);
        ASSERT_TRUE(r->guardrail_output_plan);
        EXPECT_EQ(r->guardrail_output_plan->max_response_bytes, 4096u);
        // This is 2^64 - 1, the largest u64. It has to come through the parse as an integer,
        // because a double cannot hold it exactly.
        EXPECT_EQ(r->input_token_estimate, 18446744073709551615u);
        EXPECT_EQ(r->maximum_output_tokens, 100u);
        EXPECT_EQ(r->caller_scope, "scope");
        ASSERT_TRUE(r->web_search);
        EXPECT_EQ(r->web_search->query, "q");
        ASSERT_TRUE(r->tool_search);
        // The text names no max_rounds, so 3 is the default that applies when tool_search carries
        // just its tool_name.
        EXPECT_EQ(r->tool_search->max_rounds, 3u);
        // The 24 array positions end at tool_search, so tool_search_rounds has no position of its
        // own and stays empty even when tool_search is present.
        EXPECT_TRUE(r->tool_search_rounds.empty());
    }
}

TEST(AdmissionRecord, AcceptedValues) {
    struct Case {
        const char* members;
    };
    // Member names are matched by exact case, so "Request_id" counts as foreign and its number is
    // never checked against the string type of request_id. For the optional members listed with
    // null, null is as good as absence; the flags and lists do not share that leniency, as the
    // Refused cases show.
    const Case cases[] = {
        {R"("unknown": {"type": 1}, "backoffs": "x")"},  // foreign members skipped whatever they hold
        {R"("Request_id": 5)"},
        {R"("backoff": null, "envelope": null, "web_search": null, "tool_search": null, "throttle_redial": null,
            "guardrail_output_plan": null, "physical_route_cap": null, "input_token_estimate": null,
            "maximum_output_tokens": null, "caller_scope": null)"},
        {R"("output_guardrail": "buffer")"},
    };
    for (const auto& c : cases) {
        auto r = admission(with(c.members));
        EXPECT_TRUE(r) << c.members << ": " << r.error().message;
    }
    // Required means present, not filled: empty strings and zero attempts are read as they stand.
    // 4294967295 is 2^32 - 1, the upper bound of a u32, and one more is refused.
    auto empty_id = admission(R"({"request_id": "", "alias": "a", "alias_revision_id": "rev", "stream": false,
        "include_usage": false, "exact_model_id": "", "route_reason": "", "route": [],
        "maximum_total_attempts": 0, "maximum_same_deployment_attempts": 4294967295})");
    ASSERT_TRUE(empty_id) << empty_id.error().message;
    EXPECT_EQ(empty_id->request_id, "");
    EXPECT_EQ(empty_id->maximum_total_attempts, 0u);
    EXPECT_EQ(empty_id->maximum_same_deployment_attempts, 4294967295u);
}

// An array may stop after its eleventh element and the rest take their defaults. The minimum is
// eleven rather than ten because ignored_parameters sits at position nine, before the two required
// attempt limits, and a position cannot be skipped.
TEST(AdmissionRecord, ArrayLengths) {
    EXPECT_TRUE(admission("[" + kElevenFields + "]"));
    auto ten = admission(R"(["r1", "a", "rev", true, false, "m", "why", [], [], 3])");
    ASSERT_FALSE(ten);
    EXPECT_EQ(ten.error().message, "invalid length 10, expected struct Admission with 24 elements");
    // Fields 12 to 24 at their defaults or none, written out.
    const std::string all24 =
        "[" + kElevenFields + R"(, null, null, false, null, null, "off", false, null, null, null, null, null, null)";
    EXPECT_TRUE(admission(all24 + "]"));
    // The 24 fields are full, so the extra 1 is element 25. The message counts what was sent, just
    // as the short array above reports its own length of 10.
    auto long_array = admission(all24 + ", 1]");
    ASSERT_FALSE(long_array);
    EXPECT_EQ(long_array.error().message, "invalid length 25, expected fewer elements in array");
    auto bad_flag = admission(R"(["r1", "a", "rev", "true", false, "m", "why", [], [], 3, 2])");
    ASSERT_FALSE(bad_flag);
    EXPECT_EQ(bad_flag.error().message, "invalid type: string \"true\", expected a boolean");
}

// The expected messages are compared in full, so a change in wording, number format or order of
// checks shows up here. A null error in a case means that the refusal matters and its text is left
// open.
TEST(AdmissionRecord, Refused) {
    struct Case {
        std::string json;
        const char* error;
    };
    // The id is there in the wrong case, which makes it a foreign member, so the reply is refused
    // for a missing request_id and not for an unknown name.
    const std::string no_request_id = R"({"Request_id": "r1", "alias": "a", "alias_revision_id": "rev",
        "stream": true, "include_usage": false, "exact_model_id": "m", "route_reason": "why", "route": [],
        "maximum_total_attempts": 3, "maximum_same_deployment_attempts": 2})";
    // Missing members are reported in declaration order, so a text holding just the two attempt
    // limits still names request_id first. Number errors depend on the parsed kind: 4294967296 is
    // an integer beyond u32 and gives an invalid value, while 18446744073709551616 exceeds u64, is
    // parsed as floating point and gives an invalid type. 3.0 and 1e1 are floating point too,
    // though their values are whole. The flags refuse null even where they may be left out.
    const Case cases[] = {
        {"null", "invalid type: null, expected struct Admission"},
        {R"("admit")", "invalid type: string \"admit\", expected struct Admission"},
        {"{}", "missing field `request_id`"},
        {no_request_id, "missing field `request_id`"},
        {R"({"maximum_same_deployment_attempts": 1, "maximum_total_attempts": 1})", "missing field `request_id`"},
        {with(R"("maximum_total_attempts": 4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {with(R"("maximum_total_attempts": -1)"), "invalid value: integer `-1`, expected u32"},
        {with(R"("maximum_total_attempts": 3.0)"), "invalid type: floating point `3.0`, expected u32"},
        {with(R"("maximum_total_attempts": "3")"), "invalid type: string \"3\", expected u32"},
        {with(R"("input_token_estimate": 18446744073709551616)"),
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {with(R"("physical_route_cap": 1e1)"), "invalid type: floating point `10.0`, expected u32"},
        {with(R"("stream": null)"), "invalid type: null, expected a boolean"},
        {with(R"("refusal_failover": null)"), "invalid type: null, expected a boolean"},
        {with(R"("guardrail_input_pending": null)"), "invalid type: null, expected a boolean"},
        {with(R"("ignored_parameters": null)"), "invalid type: null, expected a sequence"},
        {with(R"("ignored_parameters": ["a", 1])"), "invalid type: integer `1`, expected a string"},
        {with(R"("route": null)"), nullptr},
        {with(R"("route": [{"provider": "p"}])"), nullptr},
        {with(R"("caller_scope": 5)"), "invalid type: integer `5`, expected a string"},
        {with(R"("output_guardrail": "Stream")"),
         "unknown variant `Stream`, expected one of `off`, `buffer`, `stream`"},
        {with(R"("output_guardrail": {"stream": 1})"), "invalid type: integer `1`, expected unit"},
        {with(R"("output_guardrail": null)"), "invalid type: null, expected string or map"},
        {with(R"("output_guardrail": {})"), "invalid value: map, expected map with a single key"},
        {with(R"("output_guardrail": {"off": null, "stream": null})"),
         "invalid value: map, expected map with a single key"},
        {with(R"("output_guardrail": 2)"), "invalid type: integer `2`, expected string or map"},
        {with(R"("backoff": {"type": "exponential"})"), "missing field `base_delay_ms`"},
        {with(R"("throttle_redial": {})"), "missing field `max_attempts`"},
        {with(R"("guardrail_output_plan": {"checks": []})"), "missing field `max_response_bytes`"},
        {with(R"("web_search": {"query": null})"), "invalid type: null, expected a string"},
        {with(R"("tool_search": {})"), "missing field `tool_name`"},
        {with(R"("envelope": 5)"), nullptr},
    };
    for (const auto& c : cases) {
        auto r = admission(c.json);
        // The fatal form is needed because the next lines read error(), which exists only when the
        // read was refused.
        ASSERT_FALSE(r) << c.json;
        if (c.error) {
            EXPECT_EQ(r.error().message, c.error) << c.json;
        }
    }
}

// Only the route is taken out of the reply: a refused one still names its request, which the
// routes need to abandon it.
TEST(AdmissionRecord, ReplyKeepsItsRequestIdAfterTheRead) {
    // The first three are refused at different points: a sound route beside a bad caller_scope, a
    // faulty rung, and required members missing altogether. The last one is accepted, so the id is
    // shown to survive a successful read as well.
    const std::string replies[] = {
        with("\"route\": [" + kRung + "], \"caller_scope\": 5"),
        with(R"("route": [{"provider": "p"}])"),
        R"({"route": [], "request_id": "r1"})",
        with("\"route\": [" + kRung + "]"),
    };
    for (const auto& text : replies) {
        auto reply = json::parse_json_value(text);
        ASSERT_TRUE(reply) << text;
        // The tree is passed as a modifiable value and the route may be taken out of it. After
        // this call the route in reply must not be relied on, whatever the result.
        auto r = read_admission(*reply);
        const json::Value* id = reply->find("request_id");
        ASSERT_NE(id, nullptr) << text;
        ASSERT_TRUE(id->is_string()) << text;
        EXPECT_EQ(id->as_string(), "r1") << text;
        // For the accepted reply the rung must have arrived whole, with its url and headers,
        // although it was taken out of the tree.
        if (r) {
            ASSERT_EQ(r->route.size(), 1u);
            EXPECT_EQ(r->route[0].url, "https://example.com/v1");
            EXPECT_EQ(r->route[0].headers.at("x-k"), "v");
        }
    }
}

// The text holds "r1" and then "second", and the parse folds them into one member, so
// read_admission has no duplicate to complain about. The text read declines the same reply, as
// LeavesTheRestToTheParsedWay checks.
TEST(AdmissionRecord, RepeatedMemberReachesTheReaderOnce) {
    // The ordinary JSON reader keeps the last value at the first position.
    auto r = admission(with(R"("request_id": "second")"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->request_id, "second");
}

// Compares the 24 fields a reply can carry one at a time, so a failure names the field and the
// remaining ones are still checked. A field added to the record needs its own line here, or a
// difference between the two ways would go unnoticed. The text is printed because the callers loop
// over many replies.
void expect_same(const Admission& a, const Admission& b, const std::string& text) {
    EXPECT_EQ(a.request_id, b.request_id) << text;
    EXPECT_EQ(a.alias, b.alias) << text;
    EXPECT_EQ(a.alias_revision_id, b.alias_revision_id) << text;
    EXPECT_EQ(a.stream, b.stream) << text;
    EXPECT_EQ(a.include_usage, b.include_usage) << text;
    EXPECT_EQ(a.exact_model_id, b.exact_model_id) << text;
    EXPECT_EQ(a.route_reason, b.route_reason) << text;
    EXPECT_EQ(a.route, b.route) << text;
    EXPECT_EQ(a.ignored_parameters, b.ignored_parameters) << text;
    EXPECT_EQ(a.maximum_total_attempts, b.maximum_total_attempts) << text;
    EXPECT_EQ(a.maximum_same_deployment_attempts, b.maximum_same_deployment_attempts) << text;
    EXPECT_EQ(a.physical_route_cap, b.physical_route_cap) << text;
    EXPECT_EQ(a.backoff, b.backoff) << text;
    EXPECT_EQ(a.refusal_failover, b.refusal_failover) << text;
    EXPECT_EQ(a.throttle_redial, b.throttle_redial) << text;
    EXPECT_EQ(a.envelope, b.envelope) << text;
    EXPECT_EQ(a.output_guardrail, b.output_guardrail) << text;
    EXPECT_EQ(a.guardrail_input_pending, b.guardrail_input_pending) << text;
    EXPECT_EQ(a.guardrail_output_plan, b.guardrail_output_plan) << text;
    EXPECT_EQ(a.input_token_estimate, b.input_token_estimate) << text;
    EXPECT_EQ(a.maximum_output_tokens, b.maximum_output_tokens) << text;
    EXPECT_EQ(a.caller_scope, b.caller_scope) << text;
    EXPECT_EQ(a.web_search, b.web_search) << text;
    EXPECT_EQ(a.tool_search, b.tool_search) << text;
}

// A rung as the control plane writes it: the provider's request as a value and as escaped text,
// and members this reader does not know.
const std::string kFullRung = R"({"provider": "p", "deployment_id": "d", "dialect": "openai_compatible",
    "url": "https://example.com/v1/chat/completions", "headers": {"x-k": "v", "x-k": "w"},
    "timeout_seconds": 60.5, "idempotency_key": "k\u00e9",
    "upstream_payload": {"model": "m", "messages": [{"role": "user", "content": "h\u00e9 \ud83d\ude00"}],
        "stream": true, "stream_options": {"include_usage": true}, "stream": false},
    "upstream_body": "{\"model\": \"m\", \"messages\": [{\"role\": \"user\", \"content\": \"hi\"}]}",
    "stop_sequences": ["\n\n"], "native_tool_translation": {"t": ["u", null, true]},
    "throttle_redial": [2, 10, 100], "failover_only_on": ["rate_limited"], "future": {"a": [1e-400, "\u00e9"]}})";

// The required members with this route.
std::string with_route(const std::string& route) {
    // Replaces the empty route in place so that the reply names route once; appending through with
    // would repeat a required member. The search string must match the spelling in kRequired,
    // space included, and it cannot hit "route_reason" because the closing quote follows route
    // directly.
    std::string s = with("");
    const std::string empty = "\"route\": []";
    return s.replace(s.find(empty), empty.size(), "\"route\": " + route);
}

// A rung whose last member the reader does not know; its value follows.
const std::string rung_with_future = R"({"provider": "p", "deployment_id": "d", "dialect": "x", "url": "u",
    "headers": {}, "timeout_seconds": 1, "idempotency_key": "k", "future": )";

// Replies the text read serves itself: the record must be the one the parsed way reads.
TEST(AdmissionText, ReadsWhatTheParsedWayReads) {
    const std::string every_field = R"({"tool_search": {"tool_name": "search"}, "web_search": {"query": "q"},
        "caller_scope": "scope", "maximum_output_tokens": 100, "input_token_estimate": 18446744073709551615,
        "guardrail_output_plan": {"max_response_bytes": 4096, "checks": []}, "guardrail_input_pending": true,
        "output_guardrail": {"stream": null}, "envelope": {"temperature": 0.5}, "throttle_redial": [3, 250, 4000],
        "refusal_failover": true, "backoff": ["exponential", 100, 2000, 2], "physical_route_cap": 7,
        "maximum_same_deployment_attempts": 2, "maximum_total_attempts": 3, "ignored_parameters": ["seed"],
        "route": [)" + kRung + R"(], "route_reason": "why", "exact_model_id": "m", "include_usage": false,
        "stream": true, "alias_revision_id": "rev", "alias": "a", "request_id": "r1"})";
    // Repeats are allowed where they do not touch the record's own required members: kFullRung
    // gives the header x-k twice, and both ways must settle on the same value. Foreign members may
    // hold nested data, escapes, repeated keys or a number such as 1e-400 that is too small for a
    // double. The last reply has no spaces after its separators and has white space around the
    // object.
    const std::string replies[] = {
        with(""),
        every_field,
        with_route("[" + kFullRung + ", " + kRung + "]"),
        with(R"("unknown": {"type": 1, "type": [2, {"\ud83d\ude00": -0.5e-3}]}, "backoffs": "x\"y")"),
        with(R"("backoff": {"type": "none", "x": 1, "x": 2}, "web_search": null)"),
        with_route("[" + rung_with_future + "1}]"),
        "  {\"request_id\":\"r1\",\"alias\":\"a\",\"alias_revision_id\":\"rev\",\"stream\":false,"
        "\"include_usage\":true,\"exact_model_id\":\"m\",\"route_reason\":\"r\",\"route\":[],"
        "\"maximum_total_attempts\":1,\"maximum_same_deployment_attempts\":1}\n",
    };
    for (const std::string& text : replies) {
        auto parsed = admission(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
        auto direct = text_admission(text);
        // Stepping back would be a legal answer elsewhere, but these replies must be served from
        // the text, so an empty result fails the test.
        ASSERT_TRUE(direct) << text;
        expect_same(*direct, *parsed, text);
    }
}

// The required members with one of them given another value.
std::string required_with(std::string_view key, std::string_view value) {
    std::string text = with("");
    const std::string marker = "\"" + std::string(key) + "\": ";
    const std::size_t at = text.find(marker) + marker.size();
    // A plain value ends at the next comma or brace. A quoted one is searched from its closing
    // quote, so a comma inside the string would not cut it short. For "stream" the range covers
    // true; for the last member, whose value is 2, it stops at the closing brace. This relies on
    // the strings in kRequired having no escaped quotes.
    const std::size_t end = text.find_first_of(",}", text[at] == '"' ? text.find('"', at + 1) : at);
    return text.replace(at, end - at, value);
}

// The scalar members and the name list are read from the text itself: escapes, bounds and the
// wrong kinds of value end as the parsed way ends.
TEST(AdmissionText, PlainMembersReadAsTheParsedWay) {
    // The raw literals carry JSON escapes that the reader must decode, while the alias case is an
    // ordinary literal so that the two UTF-8 bytes of the accented letter reach the text directly.
    // ignored_parameters can be appended because kRequired does not contain it.
    const std::string served[] = {
        required_with("request_id", R"("r\"1\u00e9\n")"),
        required_with("alias", "\"caf\xC3\xA9\""),
        required_with("route_reason", R"("")"),
        required_with("maximum_total_attempts", "4294967295"),
        required_with("maximum_same_deployment_attempts", "0"),
        required_with("stream", "false"),
        with(R"("ignored_parameters": [])"),
        with(R"("ignored_parameters": ["a\"b", "\ud83d\ude00"])"),
    };
    for (const std::string& text : served) {
        auto parsed = admission(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
        auto direct = text_admission(text);
        ASSERT_TRUE(direct) << text;
        expect_same(*direct, *parsed, text);
    }
    // Two kinds of fault are mixed here. A lone \xC3 byte and the escape \x are not valid JSON
    // text, while null, 7 or 2.0 parse well and have the wrong kind for their member.
    const std::string refused[] = {
        required_with("request_id", "null"),
        required_with("request_id", "7"),
        required_with("alias", "\"\xC3\""),
        required_with("exact_model_id", R"("\x")"),
        required_with("stream", "1"),
        required_with("include_usage", "\"true\""),
        required_with("maximum_total_attempts", "4294967296"),
        required_with("maximum_total_attempts", "-1"),
        required_with("maximum_same_deployment_attempts", "2.0"),
        with(R"("ignored_parameters": ["a", 1])"),
        with(R"("ignored_parameters": "seed")"),
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(text_admission(text)) << text;
        auto v = json::parse_json_value(text);
        // A text that fails the parse is already refused there, so the record reader is asked just
        // about those that got through.
        if (v) EXPECT_FALSE(read_admission(*v)) << text;
    }
}

// What the text read cannot judge alone goes to the parsed way: texts the parse refuses, above
// all those whose fault sits in a member the record does not keep, and replies whose reading
// depends on the whole tree. Each is refused as before.
TEST(AdmissionText, LeavesTheRestToTheParsedWay) {
    struct Case {
        std::string text;
        bool parses;  // otherwise the reply is no JSON
    };
    // The first group must fail the parse, so the text read has to examine even skipped members: a
    // surrogate without its partner, broken UTF-8 in a value or a key, a number like 1e400 beyond
    // a double, or leftovers after the object. Several recur inside a rung, where skipping happens
    // one level deeper. In the second group escalate is declined although other foreign names are
    // served, and stepping back is not refusal: the repeated request_id and the eleven-element
    // array are both read by the parsed way.
    const Case cases[] = {
        {with(R"("future": "\udc00")"), false},
        {with(R"("future": "\ud800\u0041")"), false},
        {with("\"future\": \"\xFF\""), false},
        {with("\"fut\xC3\": 1"), false},
        {with(R"("future": [1e400])"), false},
        {with_route("[" + rung_with_future + R"("\ud800"}])"), false},
        {with_route("[" + rung_with_future + "{\"x\": \"\xC3\x28\"}}]"), false},
        {with_route("[" + rung_with_future + "-1e400}]"), false},
        {with("") + " x", false},
        {with("") + ",", false},
        {with(R"("future": 1,)"), false},
        {with(R"("escalate": {"status": 403})"), true},
        {with(R"("request_id": "second")"), true},
        {with(R"("stream": "yes", "stream": false)"), true},
        {"[" + kElevenFields + "]", true},
        {with(R"("caller_scope": 5)"), true},
        {with_route("null"), true},
        {with_route(R"([{"provider": "p"}])"), true},
        {R"({"request_id": "r1"})", true},
        {"null", true},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(text_admission(c.text)) << c.text;
        // Confirms which step of the parsed way has to deal with the text, so a case cannot drift
        // into the other group unnoticed.
        EXPECT_EQ(static_cast<bool>(json::parse_json_value(c.text)), c.parses) << c.text;
    }
}

}  // namespace
}  // namespace cvn::records
