// ElevenLabs transcription replies. See elevenlabs.hpp.
#include "dialects/elevenlabs.hpp"

#include <utility>

#include "json/writer.hpp"
#include "respond.hpp"

namespace cvn::dialects::elevenlabs {

// Turns a provider's transcription reply into the body and content type the client asked for,
// metered by audio length. read_elevenlabs_transcription refuses a reply without text or a usable
// duration and meters that duration before it builds any body, so a result carries its usage. The
// format then picks plain text, a verbose object or, for other values, a compact object with the
// seconds. The verbose form alone calls collect_elevenlabs_words, which skips elements it cannot
// use instead of failing the whole transcription.
json::Array collect_elevenlabs_words(const json::Object& reply) {
    json::Array words;
    const json::Value* list = reply.find("words");
    if (list == nullptr || !list->is_array()) return words;
    for (const json::Value& element : list->as_array()) {
        const json::Object* item = element.if_object();
        if (item == nullptr) continue;
        const json::Value* type = item->find("type");
        if (type == nullptr || !type->is_string() || type->as_string() != "word") continue;
        const auto copied = [&](std::string_view key) {
            const json::Value* v = item->find(key);
            return v != nullptr ? *v : json::Value();
        };
        json::Object word;
        word.insert_new("word", copied("text"));
        word.insert_new("start", copied("start"));
        word.insert_new("end", copied("end"));
        words.emplace_back(std::move(word));
    }
    return words;
}

audio::AudioReplyOutcome read_elevenlabs_transcription(const json::Value& reply, std::string_view billing_mode,
                                                       std::optional<std::uint64_t> maximum_audio_milli,
                                                       const std::optional<std::string>& response_format) {
    // Refused before the reply is examined, because the only usage produced below is a duration
    // and token billing would have nothing to count.
    if (billing_mode == audio::kTokensBillingMode) {
        return std::unexpected(build_malformed_response_failure("ElevenLabs transcription has no token meter"));
    }
    const json::Object* object = reply.if_object();
    if (object == nullptr) {
        return std::unexpected(build_malformed_response_failure("transcription response is not an object"));
    }
    const json::Value* text = object->find("text");
    if (text == nullptr || !text->is_string()) {
        return std::unexpected(build_malformed_response_failure("transcription response omitted its text"));
    }
    const json::Value* duration = object->find("audio_duration_secs");
    // An absent member and one that yields no number both leave this empty, so they share the
    // failure below.
    const auto seconds = duration != nullptr ? audio::number_value(*duration) : std::nullopt;
    if (!seconds) {
        return std::unexpected(build_malformed_response_failure("transcription response omitted its metered duration"));
    }
    auto usage = audio::meter_transcription_duration(*seconds, maximum_audio_milli);
    if (!usage) return std::unexpected(std::move(usage.error()));

    // JSON is the default content type, and the plain text branch replaces it.
    audio::AudioReply out{std::move(*usage), {}, "application/json"};
    // An absent format compares unequal to both names, so it ends in the compact shape of the last
    // branch.
    if (response_format == "text") {
        out.body = text->as_string();
        out.content_type = audio::kPlainTextContentType;
        return out;
    }
    json::Object body;
    if (response_format == "verbose_json") {
        const json::Value* language = object->find("language_code");
        body.insert_new("task", json::Value("transcribe"));
        body.insert_new("language", language != nullptr ? *language : json::Value());
        body.insert_new("duration", json::Value(*seconds));
        body.insert_new("text", *text);
        body.insert_new("words", json::Value(collect_elevenlabs_words(*object)));
    } else {
        json::Object metered;
        metered.insert_new("type", json::Value("duration"));
        metered.insert_new("seconds", json::Value(*seconds));
        body.insert_new("text", *text);
        body.insert_new("usage", json::Value(std::move(metered)));
    }
    // Appends to the body that was left empty above, so both JSON shapes are serialized in one
    // place.
    json::serialize_json_value(json::Value(std::move(body)), out.body);
    return out;
}

}  // namespace cvn::dialects::elevenlabs
