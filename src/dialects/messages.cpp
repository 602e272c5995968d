// Shared frame reading and failures of the dialect normalizers.
#include "dialects/messages.hpp"

#include <utility>

#include "diagnostics.hpp"
#include "dialects/fields.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rejection_shapes.hpp"
#include "respond.hpp"
#include "stream_errors.hpp"

namespace cvn::dialects {

namespace {

// Plain ASCII ranges keep the answer independent of the locale, and each byte of a multi-byte
// UTF-8 character falls outside them.
bool is_identifier_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool is_identifier(std::string_view text) noexcept {
    // Without this test an empty text would pass, since the loop below would find nothing to
    // reject.
    if (text.empty()) return false;
    for (char c : text)
        if (!is_identifier_char(c)) return false;
    return true;
}

}  // namespace

records::Failure build_malformed_stream_failure(std::string message) {
    records::Failure failure = build_failure(records::FailureClass::malformed_response, std::move(message));
    // Set on top of what build_failure returns for the class, so frame and member errors raised
    // through here let the caller fail over.
    failure.failover_eligible = true;
    return failure;
}

records::Failure malformed_failure_from_text(std::string text) {
    return build_malformed_stream_failure(std::move(text));
}

records::Failure build_provider_refused_failure() {
    return build_failure(records::FailureClass::refusal, "provider refused the request");
}

std::expected<json::Object, records::Failure> parse_frame_json(std::string_view data) {
    auto value = json::parse_json_value(data);
    if (!value) {
        // The reason is copied out because both the diagnostic line and the returned failure use
        // it. Both carry the frame's size in place of its text.
        std::string reason = value.error().display();
        json::Object fields;
        fields.insert_new("bytes", json::Value(static_cast<std::uint64_t>(data.size())));
        fields.insert_new("reason", json::Value(reason));
        diagnostics::emit_event("malformed_stream_frame", fields);
        return std::unexpected(build_malformed_stream_failure("provider stream event is not valid JSON: " + reason +
                                                              " (" + std::to_string(data.size()) + " bytes)"));
    }
    // The object is moved out of the local value, which ends with this call, so a large frame is
    // not copied.
    if (json::Object* object = value->if_object()) return std::move(*object);
    return std::unexpected(build_malformed_stream_failure("provider stream event must be a JSON object"));
}

std::expected<std::string, records::Failure> read_text_member(const json::Object& object, std::string_view key,
                                                              std::string_view label) {
    const json::Value* v = object.find(key);
    // A caller cannot tell an absent or null member from one that holds "", as all three give
    // empty text.
    if (v == nullptr || v->is_null()) return std::string();
    if (const std::string* s = v->if_string()) return *s;
    return std::unexpected(build_malformed_stream_failure(std::string(label) + " must be text"));
}

std::string safe_log_identifier(std::string_view text) {
    // An unfit text is replaced as a whole, not cut: 64 identifier bytes pass unchanged, while 65
    // give "non-identifier".
    if (text.size() > 64 || !is_identifier(text)) return "non-identifier";
    return std::string(text);
}

void log_provider_declared_failure(std::string_view dialect_name, std::string_view detail) {
    json::Object fields;
    fields.insert_new("dialect", json::Value(dialect_name));
    fields.insert_new("detail", json::Value(detail));
    diagnostics::emit_event("provider_declared_failure", fields);
}

namespace {

// The prefix before the first control character (C0, DEL and C1).
std::string_view before_control_character(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return text.substr(0, i);
        // In UTF-8 the C1 controls are the byte 0xC2 followed by 0x80 to 0x9F. Cutting before the
        // 0xC2 leaves no half character, and 0xC2 0xA0, the no-break space, is kept.
        if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return text.substr(0, i);
        }
    }
    return text;
}

// The words of the text joined with single spaces.
std::string join_words(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // The size of the trimmed rest gives the index where the next word starts; an empty rest
        // means that only whitespace was left.
        std::string_view rest = trim_leading_unicode_whitespace(text.substr(i));
        i = text.size() - rest.size();
        if (rest.empty()) break;
        std::size_t end = i;
        while (end < text.size()) {
            std::string_view tail = text.substr(end);
            // A word ends where trimming would remove something, so the same whitespace rule
            // decides both the start and the end of a word.
            if (trim_leading_unicode_whitespace(tail).size() != tail.size()) break;
            std::uint32_t cp = 0;
            bool ok = true;
            // Stepping by whole characters keeps the whitespace test off the middle of a sequence.
            // The cp and ok results are not used, so malformed bytes are copied as they stand.
            end += json::decode_utf8(text, end, cp, ok);
        }
        if (!out.empty()) out.push_back(' ');
        out.append(text.substr(i, end - i));
        i = end;
    }
    return out;
}

}  // namespace

std::optional<std::string> build_provider_detail(std::optional<std::string_view> code,
                                                 std::optional<std::string_view> message,
                                                 std::span<const std::string> error_context) {
    std::optional<std::string> code_part;
    // An empty code counts as no code, but one with unfit characters still shows up, as
    // "non-identifier".
    if (code && !code->empty()) code_part = safe_log_identifier(*code);
    std::optional<std::string> message_part;
    if (message) {
        // The cut must come before the joining. In "bad key\ntrace" the newline would otherwise be
        // taken as a space between words and the text after it kept; this order gives "bad key".
        std::string words = join_words(before_control_character(*message));
        if (!words.empty()) message_part = stream_errors::format_provider_detail(words, error_context);
    }
    std::string detail;
    if (code_part && message_part) {
        detail = *code_part + ": " + *message_part;
    } else if (code_part) {
        detail = std::move(*code_part);
    } else if (message_part) {
        detail = std::move(*message_part);
    } else {
        return std::nullopt;
    }
    // Cutting last makes the limit cover the code and the separator too: a code of 10 characters
    // plus ": " leaves 228 for the message.
    return std::string(stream_errors::first_characters(detail, 240));
}

records::Failure build_provider_error_failure(std::span<const std::string> error_context, std::string_view dialect_name,
                                              std::optional<std::string_view> code,
                                              std::optional<std::string_view> message,
                                              std::optional<std::string_view> second_message) {
    std::optional<std::string> used_code = code ? std::optional<std::string>(std::string(*code)) : std::nullopt;
    std::optional<std::string> used_message;
    // The second message wins over the first whenever it is given, even if it is empty.
    if (second_message) {
        used_message = std::string(*second_message);
    } else if (message) {
        used_message = std::string(*message);
    }
    if (used_message) {
        // The message may itself hold a whole error response. Its message then replaces the outer
        // one, while the outer code stays unless the inner response has its own.
        if (auto wrapped = rejection_shapes::decode_wrapped_error_response(*used_message)) {
            if (wrapped->code) used_code = std::move(wrapped->code);
            used_message = std::move(wrapped->message);
        }
    }
    std::optional<std::string> detail = build_provider_detail(used_code, used_message, error_context);
    if (detail) log_provider_declared_failure(dialect_name, *detail);
    // Classification sees the unwrapped code and message and also the first message as the caller
    // gave it. It works on the full texts, not on the shortened detail.
    auto kind = stream_errors::classify_provider_error_code(used_code, used_message, message);
    records::Failure failure = stream_errors::build_provider_failure(kind, std::move(detail));
    if (dialect_name == "openai_responses") {
        // Either the code or the wording of the message is enough to mark the failure, and the
        // wording is tried only when the code did not match.
        bool unverified = used_code && *used_code == "invalid_encrypted_content";
        if (!unverified && used_message) {
            std::string_view text = trim_leading_unicode_whitespace(*used_message);
            unverified = text.starts_with("The encrypted content ") &&
                         text.find(" could not be verified") != std::string_view::npos;
        }
        // The flag is combined with its earlier value, so one already set by
        // build_provider_failure is not cleared.
        failure.encrypted_content_unverified = failure.encrypted_content_unverified || unverified;
    }
    return failure;
}

bool carries_refusal_text(const events::ProviderEvent& event) noexcept {
    if (const auto* r = event.get_if<events::RefusalDelta>()) return !r->text.empty();
    if (const auto* r = event.get_if<events::ProviderRefusalDelta>()) return !r->text.empty();
    return false;
}

bool detect_refusal_event(const events::ProviderEvent& event) noexcept {
    if (carries_refusal_text(event)) return true;
    // Refusal tokens in the log probabilities count even when no refusal text came with the event.
    // An absent list and an empty one both mean no refusal.
    if (const auto* l = event.get_if<events::ChoiceLogprobsDelta>())
        return l->logprobs && l->logprobs->refusal && !l->logprobs->refusal->empty();
    return false;
}

JsonSize measure_json_size(const json::Value& value) noexcept {
    // The capped count bounds the work for the common small value. Above the limit the value is
    // walked again for its full size; exactly 1,048,576 bytes is still within it.
    std::size_t bytes = json::serialized_size_capped(value, kJsonMeasureLimit);
    if (bytes <= kJsonMeasureLimit) return {bytes, true};
    return {json::serialized_size(value), false};
}

std::string_view sanitize_log_identifier(std::string_view key) noexcept {
    // The whole key is tested before the cut, so a space at position 40 rejects it even though the
    // first 32 characters are fine. The result is a view into the key and must not outlive it.
    if (!is_identifier(key)) return "non-identifier";
    return key.substr(0, 32);
}

const json::Value* find_reasoning_field(const json::Value* given, const json::Object& object) noexcept {
    // The test is on the pointer, so a given JSON null still wins over the object's member. The
    // caller gets a borrowed pointer.
    if (given != nullptr) return given;
    return object.find("reasoning");
}

}  // namespace cvn::dialects
