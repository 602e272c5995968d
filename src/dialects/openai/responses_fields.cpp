// Member readers of the openai_responses dialect.
#include "dialects/openai/responses_fields.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "dialects/fields.hpp"
#include "dialects/messages.hpp"

namespace cvn::dialects::responses {

namespace {

// Exclusive limit of a 32-bit index: 4294967295 is the last one accepted, so the narrowing cast in
// check_u32_index loses nothing.
constexpr std::uint64_t kIndexRange = 4'294'967'296ULL;
// Counts the elements of a "bytes" array, one integer per byte, not the length of any text.
constexpr std::size_t kMaxRecordBytes = 4096;
constexpr std::size_t kMaxTopRecords = 20;

// Returns the std::unexpected itself, so a reader can return it directly whatever its value type
// is. The message is context followed by suffix with nothing between them, so a suffix brings its
// own leading space; callers whose context is already a whole sentence pass an empty suffix.
std::unexpected<Failure> malformed(std::string_view context, std::string_view suffix) {
    std::string message(context);
    message.append(suffix);
    return std::unexpected(build_malformed_stream_failure(std::move(message)));
}

// An empty list passes. The length is tested before the walk, so an oversized list is refused
// without looking at its elements.
bool is_bytes_list(const json::Value& value) noexcept {
    const json::Array* list = value.if_array();
    if (list == nullptr || list->size() > kMaxRecordBytes) return false;
    // is_u64 comes first, so a negative number, a fraction or a string fails here without being
    // read as unsigned. 255 passes and 256 does not.
    return std::all_of(list->begin(), list->end(),
                       [](const json::Value& b) { return b.is_u64() && b.as_u64() <= 255; });
}

// Unlike read_bounded_text this has no lower bound, so an empty token is valid. The limit counts
// characters, not bytes.
bool is_token_text(const json::Value& value) noexcept {
    const std::string* text = value.if_string();
    return text != nullptr && count_characters(*text) <= kMaxItemTextChars;
}

// Integers need no further test; a floating value must be neither infinite nor NaN.
bool is_finite_number(const json::Value& value) noexcept {
    if (value.is_integer()) return true;
    return value.is_f64() && std::isfinite(value.as_f64());
}

// token and logprob of a record: required, or (lenient) checked only when they hold a value.
bool has_valid_token_and_logprob(const json::Object& record, bool optional) noexcept {
    const json::Value* token = record.find("token");
    const json::Value* logprob = record.find("logprob");
    // Optional lets a member be absent or null, but a value that is there must still have the
    // right type and size: a numeric token is refused in both modes.
    if (optional) {
        if (token != nullptr && !token->is_null() && !is_token_text(*token)) return false;
        if (logprob != nullptr && !logprob->is_null() && !is_finite_number(*logprob)) return false;
        return true;
    }
    // Each pointer is tested before it is dereferenced, so an absent member ends the chain as a
    // plain refusal.
    return token != nullptr && is_token_text(*token) && logprob != nullptr && is_finite_number(*logprob);
}

// An entry of a record's top_logprobs list. It may not carry a top_logprobs member of its own, not
// even a null one, which keeps the nesting to a single level.
bool is_valid_top_record(const json::Value& value, bool lenient) noexcept {
    const json::Object* record = value.if_object();
    if (record == nullptr || record->contains("top_logprobs")) return false;
    if (const json::Value* bytes = record->find("bytes"); bytes != nullptr && !is_bytes_list(*bytes)) return false;
    return has_valid_token_and_logprob(*record, lenient);
}

// A record of the outer list. Its own token and logprob are required in both modes, hence the
// fixed false; lenient relaxes only the top_logprobs member and the entries inside it.
bool is_valid_record(const json::Value& value, bool lenient) noexcept {
    const json::Object* record = value.if_object();
    if (record == nullptr || !has_valid_token_and_logprob(*record, false)) return false;
    if (const json::Value* bytes = record->find("bytes"); bytes != nullptr && !is_bytes_list(*bytes)) return false;
    const json::Value* top = record->find("top_logprobs");
    // An absent list is fine in both modes, a null one only when lenient. An empty array passes
    // further down, since there is no entry to fail.
    if (top == nullptr || (lenient && top->is_null())) return true;
    const json::Array* list = top->if_array();
    if (list == nullptr || list->size() > kMaxTopRecords) return false;
    return std::all_of(list->begin(), list->end(),
                       [lenient](const json::Value& entry) { return is_valid_top_record(entry, lenient); });
}

// In length order, as the provider documents them.
constexpr std::array<std::string_view, 24> kHostedItemTypes = {
    "program",
    "mcp_call",
    "shell_call",
    "compaction",
    "computer_call",
    "mcp_list_tools",
    "program_output",
    "web_search_call",
    "file_search_call",
    "local_shell_call",
    "apply_patch_call",
    "tool_search_call",
    "additional_tools",
    "shell_call_output",
    "tool_search_output",
    "computer_call_output",
    "mcp_approval_request",
    "function_call_output",
    "code_interpreter_call",
    "image_generation_call",
    "mcp_approval_response",
    "local_shell_call_output",
    "apply_patch_call_output",
    "custom_tool_call_output",
};

// Compared as whole strings by is_hosted_progress_type, so a new event type is unknown until it is
// listed here. Keep the array size equal to the number of entries: a larger size still compiles
// and leaves default views that the lookup would compare too.
constexpr std::array<std::string_view, 28> kHostedProgressTypes = {
    "response.web_search_call.in_progress",
    "response.web_search_call.searching",
    "response.web_search_call.completed",
    "response.file_search_call.in_progress",
    "response.file_search_call.searching",
    "response.file_search_call.completed",
    "response.code_interpreter_call.in_progress",
    "response.code_interpreter_call.interpreting",
    "response.code_interpreter_call.completed",
    "response.code_interpreter_call_code.delta",
    "response.code_interpreter_call_code.done",
    "response.image_generation_call.in_progress",
    "response.image_generation_call.generating",
    "response.image_generation_call.completed",
    "response.image_generation_call.partial_image",
    "response.mcp_call.in_progress",
    "response.mcp_call.completed",
    "response.mcp_call.failed",
    "response.mcp_call_arguments.delta",
    "response.mcp_call_arguments.done",
    "response.mcp_list_tools.in_progress",
    "response.mcp_list_tools.completed",
    "response.mcp_list_tools.failed",
    "response.shell_call_command.added",
    "response.shell_call_command.delta",
    "response.shell_call_command.done",
    "response.shell_call_output_content.delta",
    "response.shell_call_output_content.done",
};

}  // namespace

// Two limits apply in order. A value that is absent, not an unsigned integer or above
// kMaxPersistableCount gets the "non-negative integer" message; what is left goes to
// check_u32_index, which has its own message for a value past 32 bits.
std::expected<std::uint32_t, Failure> read_u32_index(const json::Object& object, std::string_view key,
                                                     std::string_view context) {
    const json::Value* v = object.find(key);
    if (v == nullptr || !v->is_u64() || v->as_u64() > kMaxPersistableCount)
        return malformed(context, " must be a non-negative integer");
    return check_u32_index(v->as_u64(), context);
}

// Separate from read_u32_index so that a position counted by the caller, rather than read from an
// event, meets the same limit. 4294967295 is returned unchanged and 4294967296 fails.
std::expected<std::uint32_t, Failure> check_u32_index(std::uint64_t position, std::string_view context) {
    if (position >= kIndexRange) return malformed(context, " exceeds the supported range");
    return static_cast<std::uint32_t>(position);
}

// Absent, null and non-string members all give the "must be text" failure. The result is a copy,
// so it does not depend on the lifetime of the event.
std::expected<std::string, Failure> read_bounded_text(const json::Object& object, std::string_view key,
                                                      std::string_view context) {
    const json::Value* v = object.find(key);
    const std::string* text = v != nullptr ? v->if_string() : nullptr;
    if (text == nullptr) return malformed(context, " must be text");
    std::size_t chars = count_characters(*text);
    // Length is counted in characters, so 256 two-byte characters pass although they take 512
    // bytes. The message spells the limit out and has to change together with kMaxItemTextChars.
    if (chars < 1 || chars > kMaxItemTextChars) return malformed(context, " must contain between 1 and 256 characters");
    return *text;
}

// Only absence and null mean none. An empty string is a value that is there, so it fails the lower
// bound of read_bounded_text instead of turning into none.
std::expected<std::optional<std::string>, Failure> read_optional_bounded_text(const json::Object& object,
                                                                              std::string_view key,
                                                                              std::string_view context) {
    const json::Value* v = object.find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    auto text = read_bounded_text(object, key, context);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

// Three outcomes to keep apart: none when the provider gave no status, a value for a known word,
// and a failure for anything else. The comparison is exact, so "Completed" is refused.
std::expected<std::optional<events::ProviderItemStatus>, Failure> read_item_status(const json::Object& item) {
    using events::ProviderItemStatus;
    const json::Value* v = item.find("status");
    if (v == nullptr || v->is_null()) return std::optional<ProviderItemStatus>{};
    const std::string* text = v->if_string();
    if (text == nullptr) return malformed("OpenAI output item status must be text", "");
    if (*text == "in_progress") return ProviderItemStatus::in_progress;
    if (*text == "completed") return ProviderItemStatus::completed;
    if (*text == "incomplete") return ProviderItemStatus::incomplete;
    // An unknown word is a failure, not none; otherwise the caller could not tell it from a status
    // that was left out.
    return malformed("OpenAI output item status is invalid", "");
}

// Follows the scheme of read_item_status: none for absent or null, a failure for a non-string or
// an unknown word.
std::expected<std::optional<events::MessagePhase>, Failure> read_message_phase(const json::Object& item) {
    using events::MessagePhase;
    const json::Value* v = item.find("phase");
    if (v == nullptr || v->is_null()) return std::optional<MessagePhase>{};
    const std::string* text = v->if_string();
    if (text == nullptr) return malformed("OpenAI assistant message phase must be text", "");
    if (*text == "commentary") return MessagePhase::commentary;
    if (*text == "final_answer") return MessagePhase::final_answer;
    return malformed("OpenAI assistant message phase is invalid", "");
}

// Checks only that the member is an object; its contents are copied without being looked at, so a
// user of the copy must check the members it reads.
std::expected<std::optional<json::Value>, Failure> read_caller(const json::Object& item, std::string_view context) {
    const json::Value* v = item.find("caller");
    if (v == nullptr || v->is_null()) return std::optional<json::Value>{};
    if (!v->is_object()) return malformed(context, " must be an object");
    return std::optional<json::Value>(*v);
}

// Never fails: a value it cannot render gives none. A string comes back as it is, even when empty,
// and no length limit is applied here.
std::optional<std::string> read_code_text(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (const std::string* text = value->if_string()) return *text;
    // An unsigned integer above kMaxPersistableCount falls through this line instead of being
    // rendered.
    if (value->is_u64() && value->as_u64() <= kMaxPersistableCount) return std::to_string(value->as_u64());
    // The minus sign is written unconditionally, so this branch relies on is_i64 holding for
    // negative integers only.
    if (value->is_i64()) {
        // Negate in unsigned arithmetic so that the smallest value has a magnitude.
        std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(value->as_i64());
        // For -5 the cast gives 2^64 - 5, and 0 minus that wraps to 5, so the text is "-5". The
        // smallest value, -9223372036854775808, keeps its magnitude of 9223372036854775808, which
        // a signed negation could not hold.
        return "-" + std::to_string(magnitude);
    }
    return std::nullopt;
}

// The event's own member wins even when it is null, because find then returns a pointer to that
// null and the part is not consulted. The pointer refers into the event and must not outlive it.
const json::Value* find_logprobs_value(const json::Object& event) noexcept {
    if (const json::Value* v = event.find("logprobs")) return v;
    const json::Value* part = event.find("part");
    if (part != nullptr && part->is_object()) return part->as_object().find("logprobs");
    return nullptr;
}

// An empty list is valid, anything but a list is not. One bad record refuses the whole list;
// nothing is filtered out.
bool validate_logprob_records(const json::Value& value, bool lenient) noexcept {
    const json::Array* list = value.if_array();
    if (list == nullptr) return false;
    // The size of the whole value is tested before the records are walked, because the limits per
    // record do not bound how many records there are.
    if (!measure_json_size(value).within_limit) return false;
    return std::all_of(list->begin(), list->end(),
                       [lenient](const json::Value& record) { return is_valid_record(record, lenient); });
}

// Exact, case-sensitive match against the whole type. A linear search is enough for a table this
// short, and it does not depend on the order of the entries.
bool is_hosted_item_type(std::string_view type) noexcept {
    return std::find(kHostedItemTypes.begin(), kHostedItemTypes.end(), type) != kHostedItemTypes.end();
}

bool is_hosted_progress_type(std::string_view type) noexcept {
    return std::find(kHostedProgressTypes.begin(), kHostedProgressTypes.end(), type) != kHostedProgressTypes.end();
}

}  // namespace cvn::dialects::responses
