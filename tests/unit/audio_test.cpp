// The audio routes' pure parts: meters, reply readers (OpenAI, ElevenLabs, speech), the
// provider's form, the Opus packet rule and the start_attempt argument.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/dispatch.hpp"
#include "audio/exchange.hpp"
#include "audio/meters.hpp"
#include "audio/probe.hpp"
#include "audio/upload.hpp"
#include "dialects/elevenlabs.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "route_audio.hpp"

namespace {

using namespace cvn;
using audio::AudioReplyOutcome;

// The text must parse to a JSON object: the parse result is dereferenced without a check, so a
// typo in a literal breaks the test itself rather than failing an expectation.
json::Object object_of(std::string_view text) { return json::parse_json_value(text)->as_object(); }

// Folds a result into one string so that a table needs a single column for success and failure
// alike. "ok" stands for success, so an expected failure message must never be that word.
std::string message_of(const AudioReplyOutcome& outcome) {
    return outcome ? std::string("ok") : outcome.error().safe_message;
}

// Builds an admission with one billing mode and one route entry. The maximum of 10,000
// milliseconds is what the transcription cases rely on: 2.5 and 3 seconds fit within it and 30
// seconds does not. Token ceilings are not set here; a test that needs them adds its own.
records::AudioAdmission admission(std::string billing, std::optional<std::string> format = std::nullopt) {
    records::AudioAdmission a;
    a.request_id = "req-1";
    a.billing_modes = {std::move(billing)};
    a.route.resize(1);
    a.response_format = std::move(format);
    a.maximum_audio_milli = 10'000;
    return a;
}

TEST(AudioMeters, TokenCountsAndCeilings) {
    struct Case {
        const char* usage;
        bool ok;
    };
    // Both counts must be present and written as non-negative JSON integers, so 10.0 is refused
    // although its value is whole. The upper bound is the largest signed 64-bit value:
    // 9223372036854775807 is accepted and one more is refused.
    const Case cases[] = {{R"({"input_tokens":10,"output_tokens":0})", true},
                          {R"({"input_tokens":10})", false},
                          {R"({"input_tokens":10.0,"output_tokens":2})", false},
                          {R"({"input_tokens":-1,"output_tokens":2})", false},
                          {R"({"input_tokens":9223372036854775807,"output_tokens":2})", true},
                          {R"({"input_tokens":9223372036854775808,"output_tokens":2})", false},
                          {R"({"input_tokens":"1","output_tokens":2})", false}};
    for (const auto& c : cases) {
        auto m = audio::read_audio_token_usage(object_of(c.usage), "speech");
        EXPECT_EQ(m.has_value(), c.ok) << c.usage;
        // Missing, mistyped and out-of-range counts share one message, prefixed with the label the
        // caller passes in.
        if (!m) {
            EXPECT_EQ(m.error().safe_message, "speech usage omitted its token counts");
        }
    }
    const records::TokenCeiling ceiling{100, 50};
    // Usage equal to the ceiling passes; the comparison refuses only what lies above it, as 101
    // input tokens against 100 do below.
    auto usage = *audio::read_audio_token_usage(object_of(R"({"input_tokens":100,"output_tokens":50})"), "x");
    EXPECT_TRUE(audio::check_audio_token_ceiling(usage, ceiling, "transcription"));
    usage.input_tokens = 101;
    auto over = audio::check_audio_token_ceiling(usage, ceiling, "transcription");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().safe_message, "transcription usage exceeds the reserved token ceiling");
    // An overrun may move on to another deployment but must not be retried on the same one.
    EXPECT_TRUE(over.error().failover_eligible);
    EXPECT_FALSE(over.error().retryable_same_deployment);
    // Without a ceiling there is nothing to compare with, so the same 101 tokens pass. A missing
    // maximum duration works the other way and refuses.
    EXPECT_TRUE(audio::check_audio_token_ceiling(usage, std::nullopt, "transcription"));
}

// Seconds become milliseconds rounded up, and the rounded value is compared with the maximum.
TEST(AudioMeters, DurationRoundsUpWithinTheAdmittedMaximum) {
    struct Case {
        double seconds;
        std::optional<std::uint64_t> maximum;
        std::optional<std::uint64_t> milli;  // none: refused
        const char* message;
    };
    // 2.0001 s is 2000.1 ms and bills 2001. Negative zero counts as zero, while -1 is treated as
    // if no duration had been sent. 3.5 s fits a maximum of exactly 3500 but not 3499, and a
    // missing maximum refuses it too. 1e300 s saturates at the largest 64-bit value instead of
    // overflowing, and passes because the maximum is that same value.
    const Case cases[] = {
        {2.0001, 5000, 2001, ""},
        {0.0, 0, 0, ""},
        {-0.0, 0, 0, ""},
        {3.5, 3500, 3500, ""},
        {3.5, 3499, std::nullopt, "transcription meter exceeds the admitted audio duration"},
        {3.5, std::nullopt, std::nullopt, "transcription meter exceeds the admitted audio duration"},
        {-1.0, 5000, std::nullopt, "transcription response omitted its metered duration"},
        {1e300, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), ""},
    };
    for (const auto& c : cases) {
        auto m = audio::meter_transcription_duration(c.seconds, c.maximum);
        ASSERT_EQ(m.has_value(), c.milli.has_value()) << c.seconds;
        if (m) {
            // A duration meter fills the billed unit and leaves the token count empty. The
            // quantity is in thousandths of the unit, hence milliseconds for audio seconds.
            EXPECT_EQ(m->billed_units, (records::BilledUnit{"audio_second", "", *c.milli}));
            EXPECT_FALSE(m->input_tokens);
        } else {
            EXPECT_EQ(m.error().safe_message, c.message);
        }
    }
    // Characters are billed in thousandths as well, so 12 become 12000. An unknown count bills
    // zero, and a count too large to multiply by 1000 stays at the 64-bit maximum instead of
    // wrapping.
    EXPECT_EQ(audio::meter_speech_characters(12).billed_units, (records::BilledUnit{"character", "", 12000}));
    EXPECT_EQ(audio::meter_speech_characters(std::nullopt).billed_units, (records::BilledUnit{"character", "", 0}));
    EXPECT_EQ(audio::meter_speech_characters(std::numeric_limits<std::uint64_t>::max()).billed_units->quantity_milli,
              std::numeric_limits<std::uint64_t>::max());
}

TEST(AudioMeters, MimeForFormat) {
    // An unknown or empty format falls back to audio/mpeg, and "ogg" is among those: only "opus"
    // gives audio/ogg here.
    const std::pair<const char*, const char*> cases[] = {{"aac", "audio/aac"},  {"wav", "audio/wav"},
                                                         {"pcm", "audio/pcm"},  {"opus", "audio/ogg"},
                                                         {"flac", "audio/flac"}, {"MP3", "audio/mpeg"},
                                                         {"ogg", "audio/mpeg"}, {"", "audio/mpeg"}};
    for (const auto& [format, mime] : cases) EXPECT_EQ(audio::audio_mime_for_format(format), mime) << format;
}

TEST(ElevenLabsReply, ShapesByResponseFormat) {
    // The word list mixes kinds on purpose: a complete word, a spacing entry, a word without an
    // end, and a bare number. Only the two entries typed "word" reach the verbose body, where the
    // absent end becomes null.
    const std::string reply =
        R"({"text":"hi","audio_duration_secs":1.25,"language_code":"en","words":[{"text":"hi","start":0.1,"end":0.4,"type":"word"},{"text":" ","type":"spacing"},{"text":"x","start":1,"type":"word"},5]})";
    const auto value = *json::parse_json_value(reply);
    auto verbose = dialects::elevenlabs::read_elevenlabs_transcription(value, "duration", 2000, "verbose_json");
    ASSERT_TRUE(verbose);
    EXPECT_EQ(verbose->body,
              R"({"task":"transcribe","language":"en","duration":1.25,"text":"hi","words":[{"word":"hi","start":0.1,"end":0.4},{"word":"x","start":1,"end":null}]})");
    // 1.25 s is metered as 1250, within the 2000 passed as the maximum.
    EXPECT_EQ(verbose->usage.billed_units, (records::BilledUnit{"audio_second", "", 1250}));
    // With no format requested, the body is the text plus a usage object carrying the metered
    // seconds; language and words are left out.
    auto plain = dialects::elevenlabs::read_elevenlabs_transcription(value, "duration", 2000, std::nullopt);
    EXPECT_EQ(plain->body, R"({"text":"hi","usage":{"type":"duration","seconds":1.25}})");
    EXPECT_EQ(plain->content_type, "application/json");
    auto text = dialects::elevenlabs::read_elevenlabs_transcription(value, "duration", 2000, "text");
    EXPECT_EQ(text->body, "hi");
    EXPECT_EQ(text->content_type, "text/plain; charset=utf-8");
    // Whole seconds are still written with a decimal point, 12 as 12.0. A missing language becomes
    // null, and words that are not an array give an empty list.
    auto whole = dialects::elevenlabs::read_elevenlabs_transcription(
        *json::parse_json_value(R"({"text":"a","audio_duration_secs":12,"words":{}})"), "duration", 20000,
        "verbose_json");
    EXPECT_EQ(whole->body, R"({"task":"transcribe","language":null,"duration":12.0,"text":"a","words":[]})");
}

TEST(ElevenLabsReply, Refusals) {
    struct Case {
        const char* reply;
        const char* billing;
        const char* message;
    };
    // The first two rows send the same non-object body, which shows the order of the checks: token
    // billing is refused before the reply's shape is examined. A duration sent as a string is not
    // converted, and 3 s exceeds the 2000 ms passed below.
    const Case cases[] = {
        {"[1]", "tokens", "ElevenLabs transcription has no token meter"},
        {"[1]", "duration", "transcription response is not an object"},
        {R"({"audio_duration_secs":1})", "duration", "transcription response omitted its text"},
        {R"({"text":"a","audio_duration_secs":"1"})", "duration", "transcription response omitted its metered duration"},
        {R"({"text":"a","audio_duration_secs":-1})", "duration", "transcription response omitted its metered duration"},
        {R"({"text":"a","audio_duration_secs":3})", "duration", "transcription meter exceeds the admitted audio duration"},
    };
    for (const auto& c : cases) {
        auto out = dialects::elevenlabs::read_elevenlabs_transcription(*json::parse_json_value(c.reply), c.billing,
                                                                       2000, std::nullopt);
        EXPECT_EQ(message_of(out), c.message) << c.reply;
    }
}

TEST(TranscriptionReply, ChecksMetersAndShapes) {
    struct Case {
        const char* body;
        const char* billing;
        std::optional<std::string> format;
        const char* outcome;  // "ok" or the failure's message
        std::optional<std::uint64_t> milli;
    };
    // Under duration billing, usage seconds count only when the usage type is "duration": the same
    // 2.5 s typed "tokens" is refused. A top-level duration serves when there is no usage object,
    // and the "srt" row shows that such a format still returns the JSON body.
    const Case cases[] = {
        {"not json", "duration", std::nullopt, "transcription response is not JSON", {}},
        {"[]", "duration", std::nullopt, "transcription response is not an object", {}},
        {R"({"text":1})", "duration", std::nullopt, "transcription response omitted its text", {}},
        {R"({"text":"hi"})", "tokens", std::nullopt, "transcription response omitted its usage", {}},
        {R"({"text":"hi","usage":{"input_tokens":1}})", "tokens", std::nullopt,
         "transcription usage omitted its token counts", {}},
        {R"({"text":"hi","usage":{"type":"duration","seconds":2.5}})", "duration", std::nullopt, "ok", 2500},
        {R"({"text":"hi","usage":{"type":"tokens","seconds":2.5}})", "duration", std::nullopt,
         "transcription response omitted its metered duration", {}},
        {R"({"text":"hi","duration":3})", "duration", "srt", "ok", 3000},
        {R"({"text":"hi","duration":30})", "duration", std::nullopt,
         "transcription meter exceeds the admitted audio duration", {}},
    };
    for (const auto& c : cases) {
        const auto a = admission(c.billing, c.format);
        auto out = audio::read_transcription_reply(c.body, "openai_compatible", a, 0);
        EXPECT_EQ(message_of(out), c.outcome) << c.body;
        if (out && c.milli) {
            EXPECT_EQ(out->usage.billed_units->quantity_milli, *c.milli);
            // The reply body is parsed and written again rather than passed through byte for byte,
            // so the expectation takes the input through the same round trip.
            EXPECT_EQ(out->body, json::serialize_json_value(*json::parse_json_value(c.body)));
            EXPECT_EQ(out->content_type, "application/json");
        }
    }
    // Under token billing the counts come from the usage object and no billed unit is set. The
    // "text" format reduces the body to the bare transcript.
    auto tokens = audio::read_transcription_reply(R"({"text":"hi","usage":{"input_tokens":4,"output_tokens":2}})",
                                                  "openai_compatible", admission("tokens", "text"), 0);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->body, "hi");
    EXPECT_EQ(tokens->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(tokens->usage.input_tokens, 4u);
    EXPECT_EQ(tokens->usage.output_tokens, 2u);
    EXPECT_FALSE(tokens->usage.billed_units);
}

TEST(SpeechReply, AudioBodies) {
    const auto a = admission("characters");
    struct Case {
        std::optional<std::string> content_type;
        const char* payload;
        const char* outcome;
        const char* answered_type;
    };
    // The media type is compared without regard to case or parameters, yet returned exactly as
    // received. application/ogg passes as audio, but "audio" without a subtype does not. When the
    // header is absent, the type follows the payload's response_format, with audio/mpeg as the
    // default.
    const Case cases[] = {
        {"Audio/MPEG; rate=24000", "{}", "ok", "Audio/MPEG; rate=24000"},
        {"application/ogg", "{}", "ok", "application/ogg"},
        {"application/json", "{}", "speech response was not audio", ""},
        {"audio", "{}", "speech response was not audio", ""},
        {std::nullopt, "{}", "ok", "audio/mpeg"},
        {std::nullopt, R"({"response_format":"opus"})", "ok", "audio/ogg"},
    };
    for (const auto& c : cases) {
        auto out = audio::read_speech_reply("ID3", c.content_type, *json::parse_json_value(c.payload), a, 0);
        EXPECT_EQ(message_of(out), c.outcome);
        if (out) {
            EXPECT_EQ(out->content_type, c.answered_type);
        }
    }
    // An empty body is refused even when no content type contradicts it.
    EXPECT_EQ(message_of(audio::read_speech_reply("", std::nullopt, json::Value(), a, 0)),
              "speech response carried no audio");
}

TEST(SpeechReply, EventStreams) {
    auto a = admission("tokens");
    // The ceiling equals the usage in the done event, 5 and 7, so the good stream sits exactly at
    // the limit and the last failure case exceeds it by one input token.
    a.token_ceilings = {records::TokenCeiling{5, 7}};
    const std::string done = "data: {\"type\":\"speech.audio.done\",\"usage\":{\"input_tokens\":5,\"output_tokens\":7}}\n";
    // Mixes CRLF and LF endings with lines that must be skipped: an event name, empty data, a
    // comment, and JSON without a type. [DONE] does not end the reading, since the second delta
    // comes after it and its audio is still expected.
    const std::string ok =
        "event: x\r\ndata: {\"type\":\"speech.audio.delta\",\"audio\":\"AAEC\"}\r\n\r\ndata:\r\ndata: [DONE]\n"
        "data: {}\ndata: null\n: comment\ndata: {\"type\":\"speech.audio.delta\",\"audio\":\"AwQ=\"}\n" +
        done;
    auto out = audio::read_speech_reply(ok, "text/event-stream", json::Value(), a, 0);
    ASSERT_TRUE(out) << out.error().safe_message;
    // The deltas decode to bytes 0, 1, 2 and 3, 4 and are joined in order. The explicit length is
    // needed because the body starts with a zero byte, which would end a C string at once.
    EXPECT_EQ(out->body, std::string("\0\1\2\3\4", 5));
    // The answer carries the type of the decoded audio, here the default for a payload without a
    // format, not the stream's own type.
    EXPECT_EQ(out->content_type, "audio/mpeg");
    EXPECT_EQ(out->usage.input_tokens, 5u);
    EXPECT_EQ(out->usage.output_tokens, 7u);

    struct Case {
        std::string stream;
        const char* message;
    };
    // A usable stream needs both audio and a usage event, so a delta alone and a done event alone
    // each fail with their own message. "AAE" is three characters without padding and is therefore
    // refused as base64.
    const Case cases[] = {
        {"\xff", "speech event stream is not text"},
        {"data: {\n", "speech event is not JSON"},
        {"data: {\"type\":\"speech.audio.delta\"}\n", "speech audio delta carried no audio"},
        {"data: {\"type\":\"speech.audio.delta\",\"audio\":\"AAE\"}\n", "speech audio delta is not base64"},
        {"data: {\"type\":\"speech.audio.done\",\"usage\":1}\n", "speech stream omitted its token usage"},
        {"data: {\"type\":\"speech.audio.done\",\"usage\":{\"input_tokens\":1}}\n", "speech usage omitted its token counts"},
        {"data: {\"type\":\"speech.audio.delta\",\"audio\":\"AAEC\"}\n", "speech stream ended without its usage event"},
        {done, "speech stream carried no audio"},
        {"data: {\"type\":\"speech.audio.delta\",\"audio\":\"AAEC\"}\n"
         "data: {\"type\":\"speech.audio.done\",\"usage\":{\"input_tokens\":6,\"output_tokens\":7}}\n",
         "speech usage exceeds the reserved token ceiling"},
    };
    for (const auto& c : cases) {
        // No content type is given, yet these bodies are read as event streams; in AudioBodies,
        // under characters billing, a missing type yields plain audio.
        EXPECT_EQ(message_of(audio::read_speech_reply(c.stream, std::nullopt, json::Value(), a, 0)), c.message)
            << c.stream;
    }
}

TEST(TranscriptionForm, FieldsThenFileThenClose) {
    audio::AudioUpload upload;
    upload.audio = "RIFF";
    // The quote and line breaks would end the quoted filename or the header line early, so the
    // form drops them and sends ab.wav.
    upload.filename = "a\"b\r\n.wav";
    upload.content_type = "audio/wav";
    // Strings go out as they are and numbers as their JSON text. An array gives one part for each
    // string element, skipping the 5, while false, null and objects give no part. Field names lose
    // quotes and line breaks like the filename, but a value keeps them because it sits in the
    // part's body.
    const auto payload = *json::parse_json_value(
        R"({"model":"m","temperature":0,"include":["word",5,"segment"],"stream":false,"language":null,"n\"a\r\nme":"v\"\r\n","o":{}})");
    const std::string form = audio::build_transcription_form("BND", payload, upload);
    const auto part = [](std::string name, std::string value) {
        return "--BND\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    // Compared as a whole, so the order counts too: fields in payload order, then the file, then
    // the closing boundary.
    EXPECT_EQ(form, part("model", "m") + part("temperature", "0") + part("include", "word") +
                        part("include", "segment") + part("name", "v\"\r\n") +
                        "--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ab.wav\"\r\n"
                        "Content-Type: audio/wav\r\n\r\nRIFF\r\n--BND--\r\n");
    // A payload that is not an object contributes no model field.
    EXPECT_EQ(audio::build_transcription_form("BND", json::Value("x"), upload).find("name=\"model\""),
              std::string::npos);
    const std::string a = audio::make_form_boundary();
    const std::string b = audio::make_form_boundary();
    // A boundary is the fixed prefix plus 32 characters, and two consecutive calls must differ so
    // that boundaries are not reused.
    EXPECT_EQ(a.size(), std::string("cvn-gateway-").size() + 32);
    EXPECT_TRUE(a.starts_with("cvn-gateway-"));
    EXPECT_NE(a, b);
}

TEST(OpusPackets, TableOfContents) {
    struct Case {
        std::vector<std::uint8_t> packet;
        std::optional<std::uint32_t> samples;
    };
    // The top five bits of the first byte choose the configuration and the low two bits the frame
    // count code. Samples are counted at 48 kHz, so 20 ms is 960. For 0x19 that means
    // configuration 3 with code 1: two frames of 2880, or 5760, which is the 120 ms limit. Seven
    // 20 ms frames would be 6720 and are refused, as is a count of zero. 0xC3 masked to six bits
    // is 3, giving 2880.
    const Case cases[] = {
        {{}, std::nullopt},
        {{0x08}, 960},           // config 1 (SILK 20 ms), one frame
        {{0x18}, 2880},          // config 3, SILK 60 ms
        {{0x19}, 5760},          // two 60 ms frames: exactly 120 ms
        {{0x60}, 480},           // config 12, hybrid 10 ms
        {{0x80}, 120},           // config 16, CELT 2.5 ms
        {{0xF8}, 960},           // config 31, CELT 20 ms
        {{0xF9}, 1920},          // two frames
        {{0xFB}, std::nullopt},  // count code 3 without its count byte
        {{0xFB, 0x06}, 5760},    // six 20 ms frames: 120 ms
        {{0xFB, 0x07}, std::nullopt},
        {{0xFB, 0x00}, std::nullopt},
        {{0xFB, 0xC3}, 2880},  // the count is the low six bits
    };
    for (const auto& c : cases) {
        // The failure label uses -1 for the empty packet, which has no first byte to print.
        EXPECT_EQ(audio::opus_packet_samples(c.packet), c.samples) << int(c.packet.empty() ? -1 : c.packet[0]);
    }
}

TEST(AudioRoute, ExtensionHintAndUploadDescription) {
    // The hint is what follows the last dot, with its case kept. A name without a dot is returned
    // whole, and one ending in a dot gives an empty hint.
    const std::pair<const char*, const char*> hints[] = {
        {"talk.final.MP3", "MP3"}, {"noext", "noext"}, {"ends.", ""}, {"", ""}};
    for (const auto& [name, hint] : hints) EXPECT_EQ(route_audio::extension_hint(name), hint) << name;
    // The client's own "file" value is replaced by the description, in the same position, so it
    // cannot pass for the upload's real size or hash. The byte count and digest are computed from
    // the content "abc".
    auto fields = object_of(R"({"model":"m","file":"client's","language":"en"})");
    const auto described = route_audio::describe_upload(std::move(fields), "abc", "a.wav", "audio/wav", 1500);
    EXPECT_EQ(json::serialize_json_value(described),
              R"({"model":"m","file":{"bytes":3,"filename":"a.wav","content_type":"audio/wav","sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","duration_milli":1500},"language":"en"})");
    // Without an existing "file" key the description is added to the object, and an empty upload
    // reports zero bytes.
    const auto appended = route_audio::describe_upload(json::Object(), "", "audio", "application/octet-stream", 1);
    EXPECT_TRUE(json::serialize_json_value(appended).starts_with(R"({"file":{"bytes":0,)"));
}

TEST(AudioUpload, TemperatureField) {
    struct Case {
        const char* text;
        const char* json;
    };
    // Surrounding whitespace is ignored, including the UTF-8 no-break and ideographic spaces, and
    // a finite number becomes a float, so "1" is written 1.0. Other text, infinities and overflow
    // like 1e999 included, stays a string with its original spaces. The second literal is split so
    // that the digit 1 is not read as part of the hex escape.
    const Case cases[] = {{" 0.5 ", "0.5"},         {"\xC2\xA0" "1\xE3\x80\x80", "1.0"}, {"+2", "2.0"},
                          {"abc", "\"abc\""},       {"inf", "\"inf\""},                {"NaN", "\"NaN\""},
                          {"1e999", "\"1e999\""},   {"", "\"\""},                      {"+-1", "\"+-1\""},
                          {" 0.5x", "\" 0.5x\""}};
    for (const auto& c : cases) {
        EXPECT_EQ(json::serialize_json_value(audio::read_temperature_field(c.text)), c.json) << c.text;
    }
}

}  // namespace
