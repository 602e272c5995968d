/*
 * Checks the readers of four admission records: audio, images, decisions and embeddings. They
 * share six head fields, which the helpers below supply in object or array form, so a case spells
 * out just the fields that follow. Most cases are parsed to a json::Value and read from there;
 * errors are compared as exact text through error_of. The last test feeds the same JSON as a
 * parsed value, as raw text and as buffered content, because a repeated known key is an error in
 * the latter two but has vanished from a parsed value.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/route_admissions.hpp"

namespace cvn::records {
namespace {

// One route entry, written as an object even when the record around it is in array form.
constexpr std::string_view kRung =
    R"({"provider":"p","deployment_id":"d","dialect":"openai_responses","url":"https://x",)"
    R"("headers":{},"timeout_seconds":30,"idempotency_key":"k"})";

// A failed parse is recorded but does not stop the test; the reader then gets a
// default-constructed Value.
json::Value parse(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// The six shared head fields as object members (no braces).
std::string head_members() {
    // The route array opened at the end of the literal is closed after kRung, so the result holds
    // one route entry and ends without a comma.
    return std::string(R"("request_id":"r","alias":"a","alias_revision_id":"rev","exact_model_id":"m",)"
                       R"("route_reason":"why","route":[)") +
           std::string(kRung) + "]";
}

// The six head fields as array elements.
std::string head_elements() { return std::string(R"("r","a","rev","m","why",[)") + std::string(kRung) + "]"; }

// A non-empty extra has to begin with a comma, since the head ends without one. In the array twin
// below, ",3,1,2" makes nine elements: six from the head and three more.
std::string object(std::string_view extra) { return std::string("{") + head_members() + std::string(extra) + "}"; }
std::string array(std::string_view extra) { return std::string("[") + head_elements() + std::string(extra) + "]"; }

// Returns the marker "<read>" on success, so an input that was wrongly accepted shows up as a text
// mismatch instead of a call to error() on a good result.
template <class F>
std::string error_of(F read, std::string_view text) {
    // The parsed value is destroyed at the end of this statement, so neither the record nor the
    // error may refer into it.
    auto r = read(parse(text));
    return r ? std::string("<read>") : r.error().display();
}

// The three members an audio admission requires beyond the head, with the leading comma that
// object() needs.
constexpr std::string_view kAudioTail =
    R"(,"billing_modes":["tokens"],"maximum_total_attempts":2,"maximum_same_deployment_attempts":1)";

// Wrapping a reader in a lambda gives error_of a callable that takes a parsed value, whatever
// other input forms the reader accepts.
auto audio = [](const json::Value& v) { return read_audio_admission(v); };
auto images = [](const json::Value& v) { return read_images_admission(v); };
auto decisions = [](const json::Value& v) { return read_decisions_admission(v); };
auto embeddings = [](const json::Value& v) { return read_embeddings_admission(v); };

TEST(AudioAdmission, OptionalMembersAndDefaults) {
    // Leaving these three members out and setting them to null must give the same record.
    // token_ceilings is not in the null list because null is refused for it, though it may be
    // absent.
    for (std::string_view extra :
         {std::string_view(""),
          std::string_view(R"(,"input_characters":null,"response_format":null,"maximum_audio_milli":null)")}) {
        std::string text = object(std::string(kAudioTail) + std::string(extra));
        auto r = read_audio_admission(parse(text));
        ASSERT_TRUE(r) << text << ": " << r.error().display();
        EXPECT_EQ(r->request_id, "r");
        EXPECT_EQ(r->route_reason, "why");
        ASSERT_EQ(r->route.size(), 1u);
        EXPECT_EQ(r->route[0].deployment_id, "d");
        EXPECT_EQ(r->billing_modes, (std::vector<std::string>{"tokens"}));
        EXPECT_FALSE(r->input_characters || r->response_format || r->maximum_audio_milli);
        EXPECT_TRUE(r->token_ceilings.empty());
        EXPECT_EQ(r->maximum_total_attempts, 2u);
        EXPECT_EQ(r->maximum_same_deployment_attempts, 1u);
    }
    auto full = read_audio_admission(parse(object(
        std::string(kAudioTail) +
        R"(,"input_characters":12,"response_format":"text","maximum_audio_milli":60000,"token_ceilings":[null,[100,50]],"x":{})")));
    ASSERT_TRUE(full) << full.error().display();
    EXPECT_EQ(full->input_characters, 12u);
    EXPECT_EQ(full->response_format, "text");
    EXPECT_EQ(full->maximum_audio_milli, 60000u);
    // A null entry stays in the list as nullopt, so the positions of the later ceilings do not
    // shift.
    EXPECT_EQ(full->token_ceilings, (TokenCeilings{std::nullopt, TokenCeiling{100, 50}}));

    // The reader sets no lower bound: zero attempts and an empty list of billing modes are both
    // read.
    auto zero = read_audio_admission(parse(object(
        R"(,"billing_modes":[],"maximum_total_attempts":0,"maximum_same_deployment_attempts":0,"token_ceilings":[])")));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->maximum_total_attempts, 0u);
}

TEST(AudioAdmission, Errors) {
    struct Case {
        std::string text;
        std::string_view error;
    };
    const std::string tail(kAudioTail);
    // An integer out of range is an invalid value, while a fraction or exponent makes the number a
    // floating point and so an invalid type: 1e3 is refused for u64 although it is whole.
    // 4294967296 is 2^32, one above the largest u32.
    const Case cases[] = {
        {object(tail + R"(,"token_ceilings":null)"), "invalid type: null, expected a sequence"},
        {object(tail + R"(,"token_ceilings":[[1]])"), "invalid length 1, expected an array of length 2"},
        {object(tail + R"(,"token_ceilings":[[1,2,3]])"), "invalid length 3, expected fewer elements in array"},
        {object(tail + R"(,"token_ceilings":[[-1,2]])"), "invalid value: integer `-1`, expected u64"},
        {object(tail + R"(,"token_ceilings":[[1.5,2]])"), "invalid type: floating point `1.5`, expected u64"},
        {object(tail + R"(,"token_ceilings":["x"])"), R"(invalid type: string "x", expected an array of length 2)"},
        {object(tail + R"(,"input_characters":-1)"), "invalid value: integer `-1`, expected u64"},
        {object(tail + R"(,"maximum_audio_milli":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
        {object(tail + R"(,"response_format":1)"), "invalid type: integer `1`, expected a string"},
        {object(R"(,"billing_modes":[1],"maximum_total_attempts":1,"maximum_same_deployment_attempts":1)"),
         "invalid type: integer `1`, expected a string"},
        {object(R"(,"billing_modes":[],"maximum_total_attempts":4294967296,"maximum_same_deployment_attempts":1)"),
         "invalid value: integer `4294967296`, expected u32"},
        {object(R"(,"maximum_total_attempts":1,"maximum_same_deployment_attempts":1)"),
         "missing field `billing_modes`"},
        {R"("audio")", R"(invalid type: string "audio", expected struct AudioAdmission)"},
        // Array form: 7 required, 4 defaulted, 2 required.
        {array(""), "invalid length 6, expected struct AudioAdmission with 13 elements"},
        {R"(["r","a","rev","m","why"])", "invalid length 5, expected struct AudioAdmission with 13 elements"},
        {array(R"(,[],null,null,null)"), "invalid length 11, expected struct AudioAdmission with 13 elements"},
        {array(R"(,[],null,null,null,[],1)"), "invalid length 12, expected struct AudioAdmission with 13 elements"},
        {array(R"(,[],null,null,null,[],1,1,0)"), "invalid length 14, expected fewer elements in array"},
        {array(R"(,[],null,null,null,null,1,1)"), "invalid type: null, expected a sequence"},
    };
    // The length reported for a short array is the index of the first required element not found,
    // not always the real count. With ten elements, index 10 (token_ceilings) takes its default
    // and index 11 is required, so the message says 11. With twelve, index 12 is absent and the
    // message says 12.
    for (const Case& c : cases) EXPECT_EQ(error_of(audio, c.text), c.error) << c.text;
    // Exactly thirteen elements: six from the head and seven here.
    EXPECT_EQ(error_of(audio, array(R"(,[],null,null,null,[],1,1)")), "<read>");
}

TEST(ImagesAdmission, ReadsAndRefuses) {
    auto r = read_images_admission(
        parse(object(R"(,"image_count":0,"maximum_total_attempts":1,"maximum_same_deployment_attempts":1)")));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->image_count, 0u);
    // Elements seven to nine are image_count 3, a total of 1 and a per-deployment limit of 2. The
    // limit exceeds the total and is still read, so the reader does not compare the two.
    auto a = read_images_admission(parse(array(",3,1,2")));
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->image_count, 3u);
    EXPECT_EQ(a->maximum_same_deployment_attempts, 2u);

    struct Case {
        std::string text;
        std::string_view error;
    };
    // This record has no defaulted fields, so the length in a short-array message is the real
    // count: six from the head plus two gives 8.
    const Case cases[] = {
        {object(R"(,"image_count":null,"maximum_total_attempts":1,"maximum_same_deployment_attempts":1)"),
         "invalid type: null, expected u64"},
        {object(R"(,"image_count":1,"maximum_total_attempts":1)"), "missing field `maximum_same_deployment_attempts`"},
        {array(",3,1"), "invalid length 8, expected struct ImagesAdmission with 9 elements"},
        {array(",3,1,2,0"), "invalid length 10, expected fewer elements in array"},
        {"true", "invalid type: boolean `true`, expected struct ImagesAdmission"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(images, c.text), c.error) << c.text;
}

// The least a decisions admission needs after the head; questions and openai_questions are left
// out and become empty.
constexpr std::string_view kDecisionsTail =
    R"(,"wire":"openai","maximum_total_attempts":3,"maximum_same_deployment_attempts":1)";

TEST(DecisionsAdmission, QuestionsAndDialect) {
    auto bare = read_decisions_admission(parse(object(kDecisionsTail)));
    ASSERT_TRUE(bare) << bare.error().display();
    EXPECT_TRUE(bare->questions.empty());
    EXPECT_TRUE(bare->openai_questions.empty());
    EXPECT_EQ(bare->wire, DecisionsDialect::openai);

    // wire may be a plain name or an object whose single key is the name and whose value is null.
    // Entries of questions and openai_questions are kept unchecked and in order, so z stays before
    // a, and null and 2 survive in the list. 4294967295 is the largest u32.
    auto full = read_decisions_admission(parse(object(
        R"(,"questions":{"z":{"type":"boolean"},"a":1},"wire":{"halvorn":null},"openai_questions":[{"type":"x"},null,2],)"
        R"("maximum_total_attempts":4294967295,"maximum_same_deployment_attempts":0,"unknown":[1])")));
    ASSERT_TRUE(full) << full.error().display();
    EXPECT_EQ(full->wire, DecisionsDialect::halvorn);
    EXPECT_EQ(json::serialize_json_value(json::Value(full->questions)), R"({"z":{"type":"boolean"},"a":1})");
    EXPECT_EQ(json::serialize_json_value(json::Value(full->openai_questions)), R"([{"type":"x"},null,2])");
    EXPECT_EQ(full->maximum_total_attempts, 4294967295u);

    // Array form: "questions" defaulted, then "wire" required.
    auto arr = read_decisions_admission(parse(array(R"(,{},"openai",[],1,1)")));
    ASSERT_TRUE(arr) << arr.error().display();
    EXPECT_EQ(arr->wire, DecisionsDialect::openai);
}

TEST(DecisionsAdmission, Errors) {
    // Keeps both attempt limits valid, so a case varies the other members alone; an empty argument
    // leaves wire out.
    auto with = [](std::string_view wire_and_more) {
        return object(std::string(wire_and_more) +
                      R"(,"maximum_total_attempts":3,"maximum_same_deployment_attempts":1)");
    };
    struct Case {
        std::string text;
        std::string_view error;
    };
    // The object form of wire fails on its key count when it has none or two, and on the value
    // when its one key holds something other than null. Variant names match by exact case. In the
    // array form questions and openai_questions can be defaulted: six elements are reported as
    // length 7, where wire is missing, and eight as length 9, where the total attempts are
    // missing.
    const Case cases[] = {
        {with(R"(,"wire":"openai","questions":null)"), "invalid type: null, expected a map"},
        {with(R"(,"wire":"openai","questions":[])"), "invalid type: sequence, expected a map"},
        {with(R"(,"wire":"openai","openai_questions":null)"), "invalid type: null, expected a sequence"},
        {with(""), "missing field `wire`"},
        {with(R"(,"wire":{"openai":1})"), "invalid type: integer `1`, expected unit"},
        {with(R"(,"wire":{"openai":null,"halvorn":null})"), "invalid value: map, expected map with a single key"},
        {with(R"(,"wire":{})"), "invalid value: map, expected map with a single key"},
        {with(R"(,"wire":"Openai")"), "unknown variant `Openai`, expected `halvorn` or `openai`"},
        {with(R"(,"wire":5)"), "invalid type: integer `5`, expected string or map"},
        {object(R"(,"wire":"openai","maximum_total_attempts":4294967296,"maximum_same_deployment_attempts":1)"),
         "invalid value: integer `4294967296`, expected u32"},
        {object(R"(,"wire":"openai","maximum_total_attempts":-1,"maximum_same_deployment_attempts":1)"),
         "invalid value: integer `-1`, expected u32"},
        {object(R"(,"wire":"openai","maximum_total_attempts":2.0,"maximum_same_deployment_attempts":1)"),
         "invalid type: floating point `2.0`, expected u32"},
        {array(""), "invalid length 7, expected struct DecisionsAdmission with 11 elements"},
        {array(R"(,{},"openai")"), "invalid length 9, expected struct DecisionsAdmission with 11 elements"},
        {array(R"(,{},"openai",[],1,1,null)"), "invalid length 12, expected fewer elements in array"},
        {R"("decisions")", R"(invalid type: string "decisions", expected struct DecisionsAdmission)"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(decisions, c.text), c.error) << c.text;
}

TEST(EmbeddingsAdmission, ReadsAndRefuses) {
    // 18446744073709551615 is 2^64 - 1, the largest u64. Passing it through a double would round
    // it, so this value shows that the count is read as an integer.
    auto r = read_embeddings_admission(parse(object(
        R"(,"input_count":18446744073709551615,"maximum_total_attempts":1,"maximum_same_deployment_attempts":1)")));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->input_count, 18446744073709551615u);
    auto a = read_embeddings_admission(parse(array(",0,1,1")));
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->input_count, 0u);

    struct Case {
        std::string text;
        std::string_view error;
    };
    // In the last case input_count is missing as well, but the wrong type of route is what gets
    // reported.
    const Case cases[] = {
        {object(R"(,"maximum_total_attempts":1,"maximum_same_deployment_attempts":1)"), "missing field `input_count`"},
        {object(R"(,"input_count":-1,"maximum_total_attempts":1,"maximum_same_deployment_attempts":1)"),
         "invalid value: integer `-1`, expected u64"},
        {object(R"(,"input_count":1.5,"maximum_total_attempts":1,"maximum_same_deployment_attempts":1)"),
         "invalid type: floating point `1.5`, expected u64"},
        {array(",0,1"), "invalid length 8, expected struct EmbeddingsAdmission with 9 elements"},
        {array(",0,1,1,1"), "invalid length 10, expected fewer elements in array"},
        {R"({"request_id":"r","alias":"a","alias_revision_id":"rev","exact_model_id":"m","route_reason":"y","route":{}})",
         "invalid type: map, expected a sequence"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(embeddings, c.text), c.error) << c.text;
}

// A parsed value holds each key once (the last value wins); where the reply is read from text
// or buffered content, a repeated known key fails even with equal values.
TEST(RouteAdmissions, RepeatedKnownKeyFailsWhereTheFormCanSeeIt) {
    // The head already holds "alias":"a", so the appended copy repeats it with an equal value;
    // input_count is likewise given twice as 2.
    const std::string decisions_text = object(std::string(kDecisionsTail) + R"(,"alias":"a")");
    const std::string embeddings_text =
        object(R"(,"input_count":2,"maximum_total_attempts":1,"maximum_same_deployment_attempts":1,"input_count":2)");

    // Parsing has already merged the copies, so the reader sees one alias and succeeds.
    auto dv = read_decisions_admission(parse(decisions_text));
    ASSERT_TRUE(dv);
    auto ev = read_embeddings_admission(parse(embeddings_text));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->input_count, 2u);

    auto dt = read_text(decisions_text, [](Input in) { return read_decisions_admission(in); });
    ASSERT_FALSE(dt);
    EXPECT_EQ(dt.error().message, "duplicate field `alias`");
    auto et = read_text(embeddings_text, [](Input in) { return read_embeddings_admission(in); });
    ASSERT_FALSE(et);
    EXPECT_EQ(et.error().message, "duplicate field `input_count`");

    // Buffered content keeps both copies of the key, so the reader can still refuse the second
    // one.
    auto content = json::parse_buffered_content(decisions_text);
    ASSERT_TRUE(content);
    auto db = read_decisions_admission(Input::buffered(*content));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().display(), "duplicate field `alias`");

    // An unknown key may repeat.
    auto unknown = read_text(object(std::string(kDecisionsTail) + R"(,"x":1,"x":2)"),
                             [](Input in) { return read_decisions_admission(in); });
    EXPECT_TRUE(unknown);
}

}  // namespace
}  // namespace cvn::records
