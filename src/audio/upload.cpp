// The transcription upload reader. See upload.hpp.
#include "audio/upload.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "dialects/images.hpp"
#include "json/reader.hpp"
#include "multipart.hpp"
#include "multipart_body.hpp"
#include "stream_delivery.hpp"

namespace cvn::audio {

namespace asio = boost::asio;
using multipart::Event;

namespace {

using Refusal = std::unexpected<PublicError>;

// Builds the 400 answer shared by the form checks; the optional param names the field at fault.
Refusal refuse(std::string_view message, std::optional<std::string> param = std::nullopt) {
    PublicError error = build_public_error(400, "invalid_request", message, "invalid_request_error");
    error.param = std::move(param);
    return Refusal(std::move(error));
}

Refusal refuse_too_large() { return Refusal(build_request_too_large_error()); }

// A part (or the form) that did not arrive: past the limit, past the deadline, or malformed.
Refusal refuse_unread(const Event& event, std::string_view malformed) {
    if (event.kind == Event::Kind::error && event.error == multipart::ErrorKind::too_large) return refuse_too_large();
    if (event.kind == Event::Kind::error && event.error == multipart::ErrorKind::timed_out) {
        return Refusal(upload_deadline_error());
    }
    // Catches the remaining error kinds and also events that are no error but do not belong at
    // this point, using the caller's own wording.
    return refuse(malformed);
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once. It does not validate the text.
std::size_t count_characters(std::string_view utf8) noexcept {
    std::size_t n = 0;
    for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// Removes every trailing "[]", so "include[][]" becomes "include". The result only names the field
// in an error; store_text_field removes a single suffix for its key.
std::string strip_array_suffixes(std::string name) {
    while (name.size() >= 2 && name.ends_with("[]")) name.resize(name.size() - 2);
    return name;
}

// The first Content-Type, lower-cased, when it is visible ASCII text.
bool selects_multipart(const server::Headers& headers) {
    const auto value = headers.find("content-type");
    if (!value) return false;
    std::string lowered;
    for (const char c : *value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
        lowered.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    // A prefix match, because parameters such as the boundary follow the 19 characters of the
    // type. Whatever fails here is read as JSON by read_audio_upload.
    return lowered.size() >= 19 && lowered.starts_with("multipart/form-data");
}

// Unicode white space at the ends of UTF-8 text (the code points Rust's trim() removes).
bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `i` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) noexcept {
    // The lead byte gives the length, and the shifted mask keeps only its payload bits. For E3 80
    // 80 the length is 3 and the mask 0x0F, which leaves 3; two shifts by six bits then give
    // U+3000. The loop's size check stops a cut sequence from being read past the end.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t c = b0 & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, len};
}

std::string_view trim_unicode(std::string_view s) noexcept {
    std::size_t start = 0;
    while (start < s.size()) {
        const auto [c, len] = decode_at(s, start);
        if (!is_unicode_space(c)) break;
        start += len;
    }
    std::size_t end = s.size();
    // Works backwards by stepping from the last byte over continuation bytes to the lead byte. For
    // 31 C2 A0 it lands on C2, decodes U+00A0 and leaves just "1". Text made only of white space
    // is already used up by the first loop and comes out empty.
    while (end > start) {
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
        const auto [c, len] = decode_at(s, back);
        if (!is_unicode_space(c)) break;
        end = back;
    }
    return s.substr(start, end - start);
}

// What the parts read so far have produced. The file's presence also marks that a file part was
// completed, and the fields are moved into it once the form ends.
struct FormState {
    std::optional<AudioUpload> file;
    json::Object fields;
};

asio::awaitable<std::expected<void, PublicError>> read_file_part(multipart::BodyReader& reader, FormState& form,
                                                                 const multipart::PartHeaders& headers) {
    // A second file part is refused before its data is read.
    if (form.file) co_return refuse("The upload must carry exactly one file part.", "file");
    AudioUpload file;
    file.filename = headers.filename.value_or("audio");
    const std::string raw_type = headers.content_type.value_or("application/octet-stream");
    // Both limits count characters, not bytes, so a filename in a non-Latin script gets the same
    // allowance. The type is measured as it was sent, before a malformed one is replaced below.
    if (count_characters(file.filename) > kMaxFilenameCharacters ||
        count_characters(raw_type) > kMaxContentTypeCharacters) {
        co_return refuse("The file part's filename must be at most 256 characters and its content type at most 128.",
                         "file");
    }
    // Only a well-formed media type travels on to the provider's form.
    file.content_type = multipart::is_valid_media_type(raw_type) ? raw_type : "application/octet-stream";
    for (;;) {
        const Event event = co_await reader.next();
        if (event.kind == Event::Kind::data) {
            // Grows without a check of its own: the reader was given the body limit, and
            // read_audio_upload applies the audio limit afterwards.
            file.audio.append(event.data);
            continue;
        }
        if (event.kind == Event::Kind::part_end) break;
        co_return refuse_unread(event, "The multipart file part is malformed or truncated.");
    }
    // Stored only after the part's end has been seen, so a truncated file never reaches the form.
    form.file = std::move(file);
    co_return std::expected<void, PublicError>{};
}

// A name ending in "[]" collects values into an array under the bare name, and other names hold
// one value each. Sending "include[]" as "a" and then "b" gives ["a","b"]; a repeated "a" or a
// third value is refused.
std::expected<void, PublicError> store_text_field(FormState& form, const std::string& name, std::string value) {
    json::Object& fields = form.fields;
    if (name.size() >= 2 && name.ends_with("[]")) {
        const std::string key = name.substr(0, name.size() - 2);
        json::Value* present = fields.find(key);
        if (present == nullptr) {
            // Checked only when a new key is needed, so a second value for an existing array
            // passes even when the form is full.
            if (fields.size() >= kMaxFormFields) return refuse("The upload carries too many form fields.");
            present = &fields.insert_new(key, json::Value(json::Array{}));
        }
        json::Array* values = present->if_array();
        if (values == nullptr) return {};  // an earlier plain field of that name wins
        if (values->empty() || (values->size() == 1 && !(values->front().is_string() &&
                                                           values->front().as_string() == value))) {
            values->emplace_back(std::move(value));
            return {};
        }
        return refuse(key + " takes at most 2 distinct values.", key);
    }
    // Checked before the duplicate test, so repeating a field in a full form reports too many
    // fields.
    if (fields.size() >= kMaxFormFields) return refuse("The upload carries too many form fields.");
    json::Value stored = name == "temperature" ? read_temperature_field(value) : json::Value(std::move(value));
    // Also refuses a plain field whose name is already held by an array, while the reverse order
    // keeps the plain value and drops the array item without an error.
    if (fields.contains(name)) return refuse("The " + name + " field appears more than once.", name);
    fields.insert_new(name, std::move(stored));
    return {};
}

asio::awaitable<std::expected<void, PublicError>> read_text_part(multipart::BodyReader& reader, FormState& form,
                                                                 const std::string& name) {
    std::string value;
    for (;;) {
        const Event event = co_await reader.next();
        if (event.kind == Event::Kind::part_end) break;
        if (event.kind != Event::Kind::data) co_return refuse_unread(event, "A multipart text field is malformed.");
        // Tested before appending, so the collected value never grows past the limit however the
        // data is divided into events.
        if (value.size() + event.data.size() > kMaxTextFieldBytes) {
            co_return refuse("The " + name + " field is longer than 16384 bytes.", strip_array_suffixes(name));
        }
        value.append(event.data);
    }
    // Checked on the whole value because a multi-byte character may be split between two data
    // events.
    if (!json::is_valid_utf8(value)) co_return refuse("A multipart text field is not UTF-8.");
    co_return store_text_field(form, name, std::move(value));
}

// Runs the form as a loop over parts. Each part reader consumes events up to its own part_end, so
// the next event seen here should begin another part or end the form; the first failure stops the
// reading.
asio::awaitable<std::expected<AudioUpload, PublicError>> read_multipart_form(server::Request& request) {
    const auto content_type = request.headers.find("content-type");
    auto boundary = multipart::boundary_from_content_type(content_type.value_or(""));
    if (!boundary) co_return refuse("The multipart upload is malformed.");
    multipart::BodyReader reader(*request.body, std::move(*boundary), kUploadBodyLimit);
    FormState form;
    for (;;) {
        const Event event = co_await reader.next();
        if (event.kind == Event::Kind::end) break;
        if (event.kind != Event::Kind::part_begin) co_return refuse_unread(event, "The multipart upload is malformed or truncated.");
        // A part without a name is read as a text field with an empty name.
        const std::string name = event.headers.name.value_or("");
        std::expected<void, PublicError> read;
        if (name == "file") {
            read = co_await read_file_part(reader, form, event.headers);
        } else {
            read = co_await read_text_part(reader, form, name);
        }
        if (!read) co_return std::unexpected(std::move(read.error()));
    }
    if (!form.file) co_return refuse("The upload must carry a multipart part named file.");
    form.file->fields = std::move(form.fields);
    co_return std::move(*form.file);
}

struct AudioFormat {
    std::string_view name;
    std::string_view content_type;
};
// The accepted input_audio formats. The name is matched after lower-casing and doubles as the file
// extension, so "opus" gives audio.opus with type audio/ogg. The refusal message in read_json_form
// spells out the same nine names and must be kept in step.
constexpr std::array<AudioFormat, 9> kFormats = {{{"flac", "audio/flac"},
                                                  {"m4a", "audio/mp4"},
                                                  {"mp3", "audio/mpeg"},
                                                  {"mp4", "audio/mp4"},
                                                  {"mpeg", "audio/mpeg"},
                                                  {"ogg", "audio/ogg"},
                                                  {"opus", "audio/ogg"},
                                                  {"wav", "audio/wav"},
                                                  {"webm", "audio/webm"}}};

// Builds the same AudioUpload from a JSON body: input_audio supplies the audio, and the object's
// remaining members become the form fields.
asio::awaitable<std::expected<AudioUpload, PublicError>> read_json_form(server::Request& request) {
    auto body = co_await delivery::read_request_bytes(*request.body, kUploadBodyLimit);
    // Must come first, because the next check answers whatever other body error there is as too
    // large.
    if (!body && body.error() == server::BodyError::timed_out) co_return Refusal(upload_deadline_error());
    if (!body) co_return refuse_too_large();
    auto parsed = json::parse_json_value(*body);
    if (!parsed || !parsed->is_object()) {
        co_return Refusal(build_public_error(
            400, "invalid_json", "Request body must contain valid JSON. Re-encode the payload and resend.",
            "invalid_request_error"));
    }
    json::Object& object = parsed->as_object();
    if (object.contains("source_url")) {
        co_return Refusal(build_public_error(
            400, "unsupported_parameter",
            "source_url is not supported. Upload the audio as a multipart file or as input_audio base64.",
            "invalid_request_error"));
    }
    std::optional<json::Value> input_audio;
    if (json::Value* found = object.find("input_audio")) {
        // The value is moved out before the member is removed, since the pointer refers into the
        // object. Removing it keeps the base64 text out of the fields passed on below.
        input_audio = std::move(*found);
        object.remove("input_audio");
    }
    if (!input_audio || !input_audio->is_object()) {
        co_return refuse("The upload must carry a multipart file part or an input_audio object.");
    }
    const json::Object& audio = input_audio->as_object();
    for (const auto& member : audio) {
        if (member.key != "data" && member.key != "format") {
            co_return refuse("input_audio." + member.key + " is not supported; input_audio takes data and format.",
                             "input_audio." + member.key);
        }
    }
    const json::Value* data = audio.find("data");
    if (data == nullptr || !data->is_string()) co_return refuse("input_audio.data must be base64 audio.");
    auto decoded = dialects::decode_strict_base64(data->as_string());
    if (!decoded) co_return refuse("input_audio.data is not valid base64.");
    // Applies only when format is absent. A format that is not a string leaves the name empty,
    // which matches no entry and is refused.
    std::string format = "wav";
    if (const json::Value* named = audio.find("format")) {
        format.clear();
        if (named->is_string()) {
            for (const char c : named->as_string()) {
                format.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
            }
        }
    }
    const AudioFormat* known = nullptr;
    for (const auto& f : kFormats) {
        if (f.name == format) known = &f;
    }
    if (known == nullptr) {
        co_return refuse("input_audio.format must be one of flac, m4a, mp3, mp4, mpeg, ogg, opus, wav, or webm.",
                         "input_audio.format");
    }
    AudioUpload upload;
    upload.audio = std::move(*decoded);
    upload.filename = "audio." + std::string(known->name);
    upload.content_type = std::string(known->content_type);
    upload.fields = std::move(object);
    co_return upload;
}

}  // namespace

// Gives a number only when the whole trimmed text is one finite number; otherwise the original
// text is returned as a string, untrimmed. So " +0.7 " becomes 0.7, while "0.7x" stays text.
json::Value read_temperature_field(const std::string& text) {
    std::string_view number = trim_unicode(text);
    // std::from_chars takes no leading plus, so one is removed here. The second sign check is
    // needed because "+-1" would otherwise parse as -1.
    if (number.starts_with('+')) {
        number.remove_prefix(1);
        if (number.starts_with('-') || number.starts_with('+')) return json::Value(text);
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The end check rejects trailing characters. "1e999" fails as out of range, and "inf" or
    // "nan", which from_chars does parse, fail the finite test.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
        return json::Value(text);
    }
    return json::Value(value);
}

PublicError upload_deadline_error() {
    return build_public_error(408, "request_timeout", "The audio upload did not arrive before the request deadline.",
                              "invalid_request_error");
}

asio::awaitable<std::expected<AudioUpload, PublicError>> read_audio_upload(server::Request& request) {
    std::expected<AudioUpload, PublicError> upload;
    if (selects_multipart(request.headers)) {
        upload = co_await read_multipart_form(request);
    } else {
        upload = co_await read_json_form(request);
    }
    // Applied to the result of both readers, so it measures the audio itself after base64 decoding
    // or multipart framing, which the limit on the body cannot do.
    if (upload && upload->audio.size() > kMaxAudioBytes) co_return refuse_too_large();
    co_return upload;
}

}  // namespace cvn::audio
