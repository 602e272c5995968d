// The openai_compatible dialect.
#include "dialects/openai/compatible.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "dialects/fields.hpp"
#include "dialects/images.hpp"
#include "dialects/logprobs.hpp"
#include "dialects/messages.hpp"
#include "json/reader.hpp"
#include "json/scan.hpp"
#include "rejection_shapes.hpp"
#include "respond.hpp"
#include "stream_errors.hpp"

namespace cvn::dialects::compatible {

namespace {

constexpr std::string_view kDialectName = "openai_compatible";

std::atomic<std::uint64_t> g_tool_call_counter{0};

using Step = std::expected<void, Failure>;

std::unexpected<Failure> malformed(std::string message) {
    return std::unexpected(build_malformed_stream_failure(std::move(message)));
}

void append_hex(std::string& out, std::uint64_t n) {
    std::array<char, 17> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n, 16);
    out.append(buf.data(), r.ptr);
}

// absent or null gives none; a string its text; anything else label + " must be text".
std::expected<std::optional<std::string_view>, Failure> read_optional_text_field(const json::Value* value,
                                                                                 std::string_view label) {
    if (value == nullptr || value->is_null()) return std::optional<std::string_view>{};
    if (const std::string* s = value->if_string()) return std::optional<std::string_view>(*s);
    return malformed(std::string(label) + " must be text");
}

bool is_printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The frame's keys for a message: identifiers in byte order, the first eight, then an ellipsis.
std::string describe_frame_keys(const json::Object& frame) {
    if (frame.empty()) return "none";
    std::vector<std::string_view> keys;
    keys.reserve(frame.size());
    for (const json::Member& m : frame) keys.push_back(sanitize_log_identifier(m.key));
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (std::size_t i = 0; i < keys.size() && i < 8; ++i) {
        if (i > 0) out.append(", ");
        out.append(keys[i]);
    }
    if (keys.size() > 8) out.append(", \u2026");
    return out;
}

// The text of delta.<key> for the logprobs capture: a string, or the text parts of an array.
std::string read_delta_text(const json::Object* delta, std::string_view key) {
    if (delta == nullptr) return {};
    const json::Value* v = delta->find(key);
    if (v == nullptr) return {};
    if (const std::string* s = v->if_string()) return *s;
    std::string out;
    if (const json::Array* parts = v->if_array()) {
        for (const json::Value& part : *parts) {
            const json::Value* type = part.find("type");
            const json::Value* text = part.find("text");
            if (type != nullptr && type->if_string() != nullptr && type->as_string() == "text" && text != nullptr &&
                text->is_string())
                out.append(text->as_string());
        }
    }
    return out;
}

Step emit_reasoning_text(StreamState& state, std::string_view text, EventList& events) {
    if (text.empty()) return {};
    if (auto ok = charge_reasoning_output(state, text.size()); !ok) return ok;
    if (state.reasoning_route_digest) {
        events.emplace_back(events::ReasoningContentDelta{*state.reasoning_route_digest, std::string(text)});
    } else {
        events.emplace_back(events::ReasoningTextDelta{std::string(text)});
    }
    return {};
}

Step read_openai_compatible_content_parts(StreamState& state, const json::Array& parts, EventList& events) {
    for (const json::Value& part : parts) {
        const json::Object* object = part.if_object();
        if (object == nullptr) return malformed("OpenAI-compatible content part must be an object");
        const json::Value* type = object->find("type");
        const std::string* type_text = type != nullptr ? type->if_string() : nullptr;
        if (type_text == nullptr) continue;
        if (*type_text == "text") {
            auto text = read_optional_text_field(object->find("text"), "OpenAI-compatible text part");
            if (!text) return std::unexpected(text.error());
            if (*text && !(*text)->empty()) events.emplace_back(events::TextDelta{std::string(**text)});
        } else if (*type_text == "thinking") {
            const json::Value* thinking = object->find("thinking");
            if (thinking == nullptr || thinking->is_null()) continue;
            if (const std::string* s = thinking->if_string()) {
                if (auto ok = emit_reasoning_text(state, *s, events); !ok) return ok;
            } else if (const json::Array* items = thinking->if_array()) {
                for (const json::Value& item : *items) {
                    const json::Object* entry = item.if_object();
                    if (entry == nullptr) return malformed("OpenAI-compatible thinking part must be an object");
                    const json::Value* entry_type = entry->find("type");
                    if (entry_type == nullptr || entry_type->if_string() == nullptr ||
                        entry_type->as_string() != "text")
                        continue;
                    auto text = read_optional_text_field(entry->find("text"), "OpenAI-compatible thinking text");
                    if (!text) return std::unexpected(text.error());
                    if (*text) {
                        if (auto ok = emit_reasoning_text(state, **text, events); !ok) return ok;
                    }
                }
            } else {
                return malformed("OpenAI-compatible thinking part must be text or an array");
            }
        }
    }
    return {};
}

Step read_tool_call(StreamState& state, const json::Value& element, EventList& events) {
    const json::Object* call_object = element.if_object();
    if (call_object == nullptr) return malformed("OpenAI-compatible tool call must be an object");
    auto raw_index = read_block_index(*call_object, "OpenAI-compatible tool index");
    if (!raw_index) return std::unexpected(malformed_failure_from_text(raw_index.error()));
    // Indexes past 32 bits wrap; providers number calls from 0.
    auto index = static_cast<std::uint32_t>(*raw_index);
    const json::Value* function = call_object->find("function");
    if (function == nullptr || !function->is_object())
        return malformed("OpenAI-compatible tool function must be an object");
    auto id = read_optional_text_field(call_object->find("id"), "OpenAI-compatible tool ID");
    if (!id) return std::unexpected(id.error());
    auto name = read_optional_text_field(function->find("name"), "OpenAI-compatible tool name");
    if (!name) return std::unexpected(name.error());
    std::string_view given_id = id->value_or(std::string_view{});
    std::string_view given_name = name->value_or(std::string_view{});

    auto found = state.open_tool_calls.find(index);
    if (found != state.open_tool_calls.end()) {
        events::OpenToolCall& call = found->second;
        if (!given_id.empty() && given_id != call.call_id && !call.call_id_synthesized)
            return malformed("OpenAI-compatible stream changed a tool-call ID");
        if (!given_name.empty()) {
            if (!call.started) {
                call.name = std::string(given_name);
                call.started = true;
                events.emplace_back(events::ToolCallStarted{index, call.call_id, call.name, false, {}, {}});
                if (!call.arguments.empty()) events.emplace_back(events::ToolArgumentsDelta{index, call.arguments});
            } else if (given_name != call.name) {
                return malformed("OpenAI-compatible stream changed a tool-call name");
            }
        }
    } else {
        if (auto ok = admit_tool_call_index(state, index); !ok) return ok;
        events::OpenToolCall call;
        if (!given_id.empty()) {
            call.call_id = std::string(given_id);
        } else {
            call.call_id = make_gateway_tool_call_id(index);
            call.call_id_synthesized = true;
        }
        call.name = std::string(given_name);
        call.started = !given_name.empty();
        if (call.started) events.emplace_back(events::ToolCallStarted{index, call.call_id, call.name, false, {}, {}});
        found = state.open_tool_calls.emplace(index, std::move(call)).first;
    }

    const json::Value* arguments = function->find("arguments");
    if (arguments == nullptr || arguments->is_null()) return {};
    const std::string* piece = arguments->if_string();
    if (piece == nullptr) return malformed("OpenAI-compatible argument delta must be text");
    if (auto ok = charge_output_budget(state, piece->size()); !ok) return ok;
    events::OpenToolCall& call = found->second;
    std::optional<std::string> forward = events::append_tool_arguments(call, *piece);
    if (forward && call.started) events.emplace_back(events::ToolArgumentsDelta{index, std::move(*forward)});
    return {};
}

// The delta is the frame's own tree: its content text moves into the event.
Step read_delta(StreamState& state, json::Object& delta, EventList& events) {
    if (json::Value* content = delta.find("content")) {
        if (content->is_string()) {
            std::string& text = content->as_string();
            if (!text.empty()) events.emplace_back(events::TextDelta{std::move(text)});
        } else if (const json::Array* parts = content->if_array()) {
            if (auto ok = read_openai_compatible_content_parts(state, *parts, events); !ok) return ok;
        }
    }
    if (const json::Value* images = delta.find("images"); images != nullptr && !images->is_null()) {
        const json::Array* list = images->if_array();
        if (list == nullptr)
            return std::unexpected(
                build_failure(records::FailureClass::malformed_response, "Chat images must be an array"));
        for (const json::Value& entry : *list) {
            auto url = extract_image_data_url(entry);
            if (!url) return std::unexpected(url.error());
            if (auto ok = charge_image_output(state, url->size()); !ok) return ok;
            events.emplace_back(events::Image{std::move(*url)});
        }
    }
    if (const json::Value* refusal = delta.find("refusal")) {
        if (const std::string* text = refusal->if_string()) {
            state.refusal_seen = true;
            events.emplace_back(events::RefusalDelta{*text});
        }
    }
    const json::Value* reasoning_content = delta.find("reasoning_content");
    if (reasoning_content != nullptr && reasoning_content->is_null()) reasoning_content = nullptr;
    const json::Value* reasoning = find_reasoning_field(reasoning_content, delta);
    if (!state.reasoning_route_digest) {
        if (reasoning != nullptr && reasoning->is_string()) {
            if (auto ok = emit_reasoning_text(state, reasoning->as_string(), events); !ok) return ok;
        }
    } else if (reasoning != nullptr && !reasoning->is_null()) {
        if (!reasoning->is_string()) return malformed("Fireworks reasoning_content delta must be text");
        if (auto ok = emit_reasoning_text(state, reasoning->as_string(), events); !ok) return ok;
    }
    if (const json::Value* calls = delta.find("tool_calls"); calls != nullptr && !calls->is_null()) {
        const json::Array* list = calls->if_array();
        if (list == nullptr) return malformed("OpenAI-compatible tool_calls must be an array");
        for (const json::Value& element : *list) {
            if (auto ok = read_tool_call(state, element, events); !ok) return ok;
        }
    }
    return {};
}

void observe_finish_reason(StreamState& state, const std::string& reason, EventList& events) {
    state.declared_finish_reason = reason;
    if ((reason == "safety" || reason == "content_filter") && !state.refusal_seen) {
        state.refusal_seen = true;
        events.emplace_back(events::RefusalDelta{});
    }
}

Step read_choice(StreamState& state, json::Value& value, EventList& events) {
    json::Object* choice = value.if_object();
    if (choice == nullptr) return malformed("OpenAI-compatible choice must be an object");
    json::Value* delta_value = choice->find("delta");
    json::Object* delta = delta_value != nullptr ? delta_value->if_object() : nullptr;

    const json::Value* logprobs = choice->find("logprobs");
    switch (state.choice_logprobs_mode()) {
        case ChoiceLogprobsMode::emit: {
            const json::Value* index = choice->find("index");
            if (index != nullptr && !(index->is_u64() && index->as_u64() == 0))
                return malformed("OpenAI-compatible stream choice index must be 0");
            auto read = read_choice_logprobs(logprobs, 0);
            if (!read) return std::unexpected(read.error());
            if (*read) events.emplace_back(std::move(**read));
            break;
        }
        case ChoiceLogprobsMode::capture: {
            const json::Value* index = choice->find("index");
            std::uint32_t choice_index = 0;
            if (index != nullptr && index->is_u64() && index->as_u64() <= UINT32_MAX)
                choice_index = static_cast<std::uint32_t>(index->as_u64());
            retain_choice_logprobs(state, logprobs, choice_index, read_delta_text(delta, "content"),
                                   read_delta_text(delta, "refusal"));
            break;
        }
        case ChoiceLogprobsMode::off: break;
    }

    json::Object empty_delta;
    if (delta == nullptr) {
        const json::Value* results = choice->find("content_filter_results");
        const json::Value* offsets = choice->find("content_filter_offsets");
        bool filter_only = delta_value == nullptr && results != nullptr && results->is_object() && offsets != nullptr &&
                           offsets->is_object();
        if (!filter_only) return malformed("OpenAI-compatible delta must be an object");
        delta = &empty_delta;
    }
    if (auto ok = read_delta(state, *delta, events); !ok) return ok;

    if (const json::Value* finish = choice->find("finish_reason")) {
        if (const std::string* reason = finish->if_string()) observe_finish_reason(state, *reason, events);
    }
    return {};
}

void observe_provider(StreamState& state, const json::Value* provider) {
    if (provider == nullptr || state.reported_provider) return;
    const std::string* text = provider->if_string();
    if (text == nullptr) return;
    std::string_view name = trim_unicode_whitespace(*text);
    if (name.empty() || name.size() > 128 || !is_printable_ascii(name)) return;
    state.reported_provider = std::string(name);
}

// Byte equality without a call: the chunk's keys are compared against a handful of words.
bool is(std::string_view key, std::string_view word) noexcept {
    return key.size() == word.size() && std::memcmp(key.data(), word.data(), word.size()) == 0;
}

bool is_read_member(std::string_view key) noexcept {
    return is(key, "choices") || is(key, "usage") || is(key, "service_tier") || is(key, "provider") ||
           is(key, "error");
}

// The members an ordinary chunk is read for, without building the rest (ids, model names,
// timestamps): the same grammar as the whole-text reader, each other string scanned but not
// kept. Frames come from the SSE framing, which admits only UTF-8. False when the text is not a
// well-formed object; the caller then reads it whole, which reports the fault as the frame's
// failure.
// A chunk's members as read_chunk_members keeps them. A `choices` list of exactly one element (every
// ordinary chunk) leaves that element in `only_choice` and an empty list in its member, so no
// list is built for it.
// A one-choice list whose delta holds at most a role and a content text (the bulk of a text
// stream) is read without a tree, as `plain_choice`, and leaves no `choices` member.
struct PlainChoice {
    std::optional<std::string> content;
    std::optional<std::string> finish_reason;
};

struct ChunkMembers {
    json::Object members;
    std::optional<json::Value> only_choice;
    std::optional<PlainChoice> plain_choice;
};

// Reads and drops one value; a number or null builds no value.
bool drop_value(json::TextReader& r) {
    const int c = r.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) return r.parse_number().has_value();
    if (c == 'n') {
        r.eat();
        return r.parse_ident("ull").has_value();
    }
    return r.parse_value().has_value();
}

// A string or null member value at the reader: the string, or none for null; false otherwise.
bool read_text_or_null(json::TextReader& r, std::optional<std::string>& out) {
    const int c = r.peek_ws();
    if (c == '"') {
        r.eat();
        auto text = r.parse_string();
        if (!text) return false;
        out.emplace(*text);
        return true;
    }
    if (c != 'n') return false;
    r.eat();
    if (!r.parse_ident("ull")) return false;
    out.reset();
    return true;
}

// The delta object at the reader: true when it has only "role" and "content" (each a string or
// null, once each).
bool read_plain_delta(json::TextReader& r, PlainChoice& out) {
    if (r.peek_ws() != '{' || !r.enter()) return false;
    r.eat();
    bool first = true;
    bool seen_role = false;
    bool seen_content = false;
    for (;;) {
        auto key = r.next_member(first);
        if (!key) return false;
        if (!*key) break;
        bool* seen = **key == "content" ? &seen_content : **key == "role" ? &seen_role : nullptr;
        if (seen == nullptr || *seen) return false;
        *seen = true;
        std::optional<std::string> role;
        if (!read_text_or_null(r, seen == &seen_content ? out.content : role)) return false;
    }
    if (!r.end_map()) return false;
    r.leave();
    return true;
}

// The `choices` array at the reader into `out`, or false when it is anything else (the
// caller then reads it as a tree). Other members of the choice are parsed and dropped, as
// read_choice ignores them when log probabilities are off.
bool read_plain_choices(json::TextReader& r, PlainChoice& out) {
    if (r.peek_ws() != '[' || !r.enter()) return false;
    r.eat();
    bool first_element = true;
    auto more = r.next_element(first_element);
    if (!more || !*more || r.peek_ws() != '{' || !r.enter()) return false;
    r.eat();
    bool first = true;
    bool seen_delta = false;
    bool seen_finish = false;
    for (;;) {
        auto key = r.next_member(first);
        if (!key) return false;
        if (!*key) break;
        const bool is_delta = **key == "delta";
        const bool is_finish = **key == "finish_reason";
        // Repeats and the members a missing delta is judged by go to the tree.
        if ((is_delta && seen_delta) || (is_finish && seen_finish) || **key == "content_filter_results" ||
            **key == "content_filter_offsets")
            return false;
        if (is_delta) {
            seen_delta = true;
            if (!read_plain_delta(r, out)) return false;
        } else if (is_finish) {
            seen_finish = true;
            if (r.peek_ws() == '"' || r.peek_ws() == 'n') {
                if (!read_text_or_null(r, out.finish_reason)) return false;
            } else if (!drop_value(r)) {
                return false;
            }
        } else if (!drop_value(r)) {
            return false;
        }
    }
    if (!seen_delta || !r.end_map()) return false;
    r.leave();
    more = r.next_element(first_element);
    if (!more || *more || !r.end_seq()) return false;
    r.leave();
    return true;
}

// What read_choice does for a PlainChoice.
void read_plain_choice(StreamState& state, PlainChoice& choice, EventList& events) {
    if (choice.content && !choice.content->empty()) events.emplace_back(events::TextDelta{std::move(*choice.content)});
    if (choice.finish_reason) observe_finish_reason(state, *choice.finish_reason, events);
}

// The `choices` array at the reader (after the colon): its one element into `only`, or the
// whole list.
std::optional<json::Value> read_choices(json::TextReader& r, std::optional<json::Value>& only) {
    only.reset();
    if (r.peek_ws() != '[') {
        auto value = r.parse_value();
        if (!value) return std::nullopt;
        return std::move(*value);
    }
    if (!r.enter()) return std::nullopt;
    r.eat();
    json::Array list;
    std::optional<json::Value> first_element;
    bool first = true;
    for (;;) {
        auto more = r.next_element(first);
        if (!more) return std::nullopt;
        if (!*more) break;
        auto value = r.parse_value();
        if (!value) return std::nullopt;
        if (!first_element && list.empty()) {
            first_element = std::move(*value);
            continue;
        }
        if (first_element) {
            list.push_back(std::move(*first_element));
            first_element.reset();
        }
        list.push_back(std::move(*value));
    }
    if (!r.end_seq()) return std::nullopt;
    r.leave();
    only = std::move(first_element);
    return json::Value(std::move(list));
}

// The ordinary text chunk read straight from its bytes: keys of plain ASCII, the members it is
// not read for scalars, and a `choices` list of one text choice (see read_plain_choices). Any
// other shape, and anything the scan is unsure of, answers false, and the member reader below
// reads the frame again; so what this accepts it reads exactly as that reader does.
class TextChunkScan {
public:
    explicit TextChunkScan(std::string_view data) noexcept : p_(data.data()), end_(data.data() + data.size()) {}

    // The bytes of the choice's content text when they are the text itself (see read_text_or_null).
    [[nodiscard]] std::string_view content_bytes() const noexcept { return content_bytes_; }
    // A role member that opens the delta right before its content member (`"role":"assistant",`),
    // or empty.
    [[nodiscard]] std::string_view role_bytes() const noexcept { return role_bytes_; }
    // Where the choice's `null` finish reason lies, or nothing.
    [[nodiscard]] const char* finish_null() const noexcept { return finish_null_; }

    // Into `out`, fresh; on false the caller drops it.
    bool read(ChunkMembers& out) {
        if (!take('{')) return false;
        bool seen_choices = false;
        if (take('}')) return at_end();
        for (;;) {
            std::string_view key;
            if (!read_key(key)) return false;
            if (is(key, "choices")) {
                if (seen_choices) return false;
                seen_choices = true;
                if (empty_list()) {
                    // The usage chunk's: the list the member reader keeps for it.
                    out.members.insert(std::string(key), json::Value(json::Array{}));
                } else if (!read_choices(out.plain_choice.emplace())) {
                    return false;
                }
            } else if (is_read_member(key)) {
                // Rare members (usage, the tier, an error) take the whole reader's value.
                json::TextReader sub(rest(), 127);
                auto value = sub.parse_value();
                if (!value) return false;
                p_ += sub.offset();
                out.members.insert(std::string(key), std::move(*value));
            } else if (!skip_scalar()) {
                return false;
            }
            if (take(',')) continue;
            if (take('}')) return at_end();
            return false;
        }
    }

private:
    std::string_view rest() const noexcept { return {p_, static_cast<std::size_t>(end_ - p_)}; }

    void skip_ws() noexcept {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    }

    // Compact text, the usual form, needs no whitespace step.
    bool take(char c) noexcept {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return take_spaced(c);
    }

    [[gnu::noinline]] bool take_spaced(char c) noexcept {
        skip_ws();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    bool at_end() noexcept {
        skip_ws();
        return p_ == end_;
    }

    // `[]` (eaten), or false with nothing eaten.
    bool empty_list() noexcept {
        const char* start = p_;
        if (take('[') && take(']')) return true;
        p_ = start;
        return false;
    }

    // A key and its colon; only ASCII without escapes.
    bool read_key(std::string_view& key) noexcept {
        if (!take('"')) return false;
        const char* start = p_;
        bool high = false;
        p_ = json::skip_plain_run(p_, end_, high);
        if (p_ == end_ || *p_ != '"' || high) return false;
        key = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return take(':');
    }

    // A string without escapes, its closing quote eaten (the opening one before `p_`).
    bool skip_plain_text() noexcept {
        bool high = false;
        p_ = json::skip_plain_run(p_, end_, high);
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        return true;
    }

    // A member's value that is not kept: a string without escapes, an integer, a literal.
    bool skip_scalar() noexcept {
        skip_ws();
        if (p_ == end_) return false;
        const char c = *p_;
        if (c == '"') {
            ++p_;
            return skip_plain_text();
        }
        if (c == 'n') return literal("null");
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == '-') ++p_;
        const char* digits = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        const std::size_t n = static_cast<std::size_t>(p_ - digits);
        if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
        // Fractions and exponents go to the number reader.
        return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
    }

    bool literal(std::string_view word) noexcept {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    // A string or null into `out`: the text as the string reader decodes it. `raw` is set to the
    // text's bytes when they are the text itself (plain ASCII without escapes), else cleared.
    bool read_text_or_null(std::optional<std::string>& out, std::string_view* raw = nullptr) {
        if (raw != nullptr) *raw = {};
        skip_ws();
        if (p_ == end_) return false;
        if (*p_ == 'n') {
            if (!literal("null")) return false;
            out.reset();
            return true;
        }
        if (*p_ != '"') return false;
        const char* start = p_ + 1;
        bool high = false;
        const char* stop = json::skip_plain_run(start, end_, high);
        if (stop < end_ && *stop == '"' && !high) {
            out.emplace(start, static_cast<std::size_t>(stop - start));
            if (raw != nullptr) *raw = std::string_view(start, static_cast<std::size_t>(stop - start));
            p_ = stop + 1;
            return true;
        }
        json::TextReader sub(rest());
        sub.eat();
        auto text = sub.parse_string();
        if (!text) return false;
        out.emplace(*text);
        p_ += sub.offset();
        return true;
    }

    bool read_delta(PlainChoice& out) {
        if (!take('{')) return false;
        if (take('}')) return true;
        bool seen_role = false;
        bool seen_content = false;
        std::optional<std::string> role;
        const char* role_at = nullptr;  // the role member's key, when it is the first member
        for (;;) {
            const char* key_at = p_;
            std::string_view key;
            if (!read_key(key)) return false;
            bool* seen = is(key, "content") ? &seen_content : is(key, "role") ? &seen_role : nullptr;
            if (seen == nullptr || *seen) return false;
            const bool first = !seen_role && !seen_content;
            *seen = true;
            const bool content = seen == &seen_content;
            if (content && role_at != nullptr && *key_at == '"')
                role_bytes_ = std::string_view(role_at, static_cast<std::size_t>(key_at - role_at));
            if (!content && first && *key_at == '"') role_at = key_at;
            if (!read_text_or_null(content ? out.content : role, content ? &content_bytes_ : nullptr)) return false;
            if (take(',')) continue;
            return take('}');
        }
    }

    bool read_choices(PlainChoice& out) {
        if (!take('[') || !take('{')) return false;
        bool seen_delta = false;
        bool seen_finish = false;
        if (!take('}')) {
            for (;;) {
                std::string_view key;
                if (!read_key(key)) return false;
                if (is(key, "delta")) {
                    if (seen_delta || !read_delta(out)) return false;
                    seen_delta = true;
                } else if (is(key, "finish_reason")) {
                    if (seen_finish || !read_text_or_null(out.finish_reason)) return false;
                    seen_finish = true;
                    if (!out.finish_reason) finish_null_ = p_ - 4;
                } else if (is(key, "content_filter_results") || is(key, "content_filter_offsets") || !skip_scalar()) {
                    return false;
                }
                if (take(',')) continue;
                if (take('}')) break;
                return false;
            }
        }
        return seen_delta && take(']');
    }

    const char* p_;
    const char* end_;
    std::string_view content_bytes_;
    std::string_view role_bytes_;
    const char* finish_null_ = nullptr;
};

// The bytes around the content text of the last text chunk whose content was plain, for a stream
// whose chunks differ only in that text (the same id, model, timestamp and member order each
// time). A chunk that has the same bytes on both sides of a text without quotes, backslashes,
// control bytes or bytes past ASCII is read by the scan exactly as that chunk was, with its own
// text in place of the other: so it is read by two comparisons instead.
// Two neighbours of that chunk are kept as well, as the scan reads them the same way: the chunk
// without the role member that opened its delta (the text chunks after a role chunk), and the
// chunk with an empty delta and a plain finish reason in place of its `null` one (the finish
// chunk), when the content was the delta's only member.
class ChunkShape {
public:
    struct Match {
        std::string_view text;  // the content text, or the finish reason
        bool finish = false;
    };

    // What a chunk of a kept shape holds, or nothing. A chunk of the role-less shape makes that
    // shape the kept one, as its scan would have.
    [[nodiscard]] std::optional<Match> match(std::string_view data) {
        if (auto text = plain_between(data, head_, tail_)) return Match{*text, false};
        if (auto text = plain_between(data, bare_head_, tail_)) {
            std::string head = std::move(bare_head_);
            set(std::move(head), 0, 0, finish_at_);
            return Match{*text, false};
        }
        if (auto reason = plain_between(data, finish_head_, finish_tail_)) return Match{*reason, true};
        return std::nullopt;
    }

    // After the scan read `data` whole into `read`: keeps the chunk's shape when reading another
    // of that shape takes nothing but its text (no member with a value, no finish reason).
    void keep(std::string_view data, const TextChunkScan& scan, const ChunkMembers& read) {
        const std::string_view content = scan.content_bytes();
        if (content.data() == nullptr || !read.plain_choice || !read.plain_choice->content ||
            read.plain_choice->finish_reason)
            return;
        for (const json::Member& member : read.members) {
            if (!member.value.is_null()) return;
        }
        const auto head = static_cast<std::size_t>(content.data() - data.data());
        const std::size_t tail = data.size() - head - content.size();
        if (head + tail > kMaxShapeBytes) return;
        tail_.assign(data.data() + head + content.size(), tail);
        std::size_t finish_at = std::string::npos;
        if (const char* null = scan.finish_null(); null != nullptr && null >= content.data() + content.size())
            finish_at = static_cast<std::size_t>(null - (content.data() + content.size()));
        const std::string_view role = scan.role_bytes();
        set(std::string(data.data(), head), role.empty() ? 0 : static_cast<std::size_t>(role.data() - data.data()),
            role.size(), finish_at);
    }

private:
    static constexpr std::size_t kMaxShapeBytes = 1024;
    static constexpr std::string_view kFirstContent = "{\"content\":\"";

    // The plain text between `head` and `tail` in `data`, or nothing (always for an empty head).
    static std::optional<std::string_view> plain_between(std::string_view data, std::string_view head,
                                                         std::string_view tail) noexcept {
        const std::size_t fixed = head.size() + tail.size();
        if (head.empty() || data.size() < fixed) return std::nullopt;
        if (std::memcmp(data.data(), head.data(), head.size()) != 0 ||
            std::memcmp(data.data() + data.size() - tail.size(), tail.data(), tail.size()) != 0)
            return std::nullopt;
        const std::string_view text = data.substr(head.size(), data.size() - fixed);
        bool high = false;
        if (json::skip_plain_run(text.data(), text.data() + text.size(), high) != text.data() + text.size() || high)
            return std::nullopt;
        return text;
    }

    // `head` with the kept `tail_`: the role member is `role_size` bytes at `role_at` in `head`
    // (none when 0), and `finish_at` is where the `null` finish reason starts in `tail_`.
    void set(std::string head, std::size_t role_at, std::size_t role_size, std::size_t finish_at) {
        head_ = std::move(head);
        finish_at_ = finish_at;
        bare_head_.clear();
        if (role_size != 0) bare_head_.assign(head_, 0, role_at).append(head_, role_at + role_size);
        finish_head_.clear();
        finish_tail_.clear();
        // `{"content":"` ends the head only as the delta's first member; `"}` then closes the
        // delta right after the text.
        if (finish_at != std::string::npos && finish_at >= 2 && head_.ends_with(kFirstContent) &&
            tail_.starts_with("\"}") && tail_.compare(finish_at, 4, "null") == 0) {
            finish_head_.assign(head_, 0, head_.size() - kFirstContent.size() + 1)
                .append("}")
                .append(tail_, 2, finish_at - 2)
                .push_back('"');
            finish_tail_.assign("\"").append(tail_, finish_at + 4);
        }
    }

    std::string head_;  // up to the content text (never empty once kept: the chunk's opening brace)
    std::string tail_;  // after it
    std::string bare_head_;    // head_ without the role member, or empty
    std::size_t finish_at_ = std::string::npos;
    std::string finish_head_;  // up to the finish reason's text, or empty
    std::string finish_tail_;  // after it
};

// Into `out`, fresh; false when the text must be read whole.
bool read_chunk_members(std::string_view data, bool plain_choice_allowed, ChunkMembers& out) {
    json::TextReader r(data);
    if (r.peek_ws() != '{') return false;
    if (!r.enter()) return false;
    r.eat();
    json::Object& members = out.members;
    bool first = true;
    for (;;) {
        auto key = r.next_member(first);
        if (!key) return false;
        if (!*key) break;
        const bool keep = is_read_member(**key);
        std::string name = keep ? std::string(**key) : std::string();
        if (!keep && r.peek_ws() == '"') {
            // The framing passed the frame as UTF-8 already; a \u escape is left to the whole
            // reader, which also judges surrogates.
            const std::size_t start = r.offset();
            if (!r.skip_value()) return false;
            const std::string_view text = data.substr(start, r.offset() - start);
            if (text.find('\\') != std::string_view::npos && text.find("\\u") != std::string_view::npos)
                return false;
            continue;
        }
        if (!keep) {
            if (!drop_value(r)) return false;
            continue;
        }
        std::optional<json::Value> value;
        if (name == "choices") {
            out.plain_choice.reset();
            out.only_choice.reset();
            if (plain_choice_allowed) {
                // One level of the budget is spent on the chunk object already.
                json::TextReader plain(r.rest(), 127);
                if (read_plain_choices(plain, out.plain_choice.emplace())) {
                    for (std::size_t n = plain.offset(); n > 0; --n) r.eat();
                    // The member is left out (the chunk reads as having its list); an earlier
                    // `choices` becomes the empty list it replaces.
                    if (json::Value* earlier = members.find("choices")) *earlier = json::Value(json::Array{});
                    continue;
                }
                out.plain_choice.reset();
            }
            value = read_choices(r, out.only_choice);
        } else if (auto parsed = r.parse_value()) {
            value = std::move(*parsed);
        }
        if (!value) return false;
        if (keep) members.insert(std::move(name), std::move(*value));
    }
    if (!r.end_map()) return false;
    r.leave();
    if (!r.finish()) return false;
    return true;
}

class OpenAICompatibleNormalizer final : public DialectNormalizer {
public:
    std::expected<void, Failure> normalize_frame(StreamState& state, const FrameView& frame,
                                                 EventList& events) override {
        if (is(frame.data, "[DONE]")) return finish_openai_compatible_stream(state, events);
        const bool plain_choice_allowed = state.choice_logprobs_mode() == ChoiceLogprobsMode::off;
        if (plain_choice_allowed) {
            if (auto matched = shape_.match(frame.data)) {
                // What read_plain_choice makes of the chunk (its members are all null).
                if (matched->finish) {
                    observe_finish_reason(state, std::string(matched->text), events);
                } else if (!matched->text.empty()) {
                    events.emplace_back(events::TextDelta{std::string(matched->text)});
                }
                return {};
            }
        }
        ChunkMembers read;
        bool members_read = false;
        if (plain_choice_allowed) {
            TextChunkScan scan(frame.data);
            members_read = scan.read(read);
            if (members_read) shape_.keep(frame.data, scan, read);
        }
        if (!members_read) {
            if (plain_choice_allowed) read = ChunkMembers{};
            members_read = read_chunk_members(frame.data, plain_choice_allowed, read);
        }
        if (members_read) {
            const bool kept_none = read.members.empty();
            const json::Value* error = kept_none ? nullptr : read.members.find("error");
            const json::Value* choices = kept_none ? nullptr : read.members.find("choices");
            const bool has_list = read.plain_choice || (choices != nullptr && choices->is_array());
            if ((error == nullptr || error->is_null()) && has_list) {
                json::Value* only = read.only_choice ? &*read.only_choice : nullptr;
                PlainChoice* plain = read.plain_choice ? &*read.plain_choice : nullptr;
                return normalize_chunk(state, read.members, events, only, plain);
            }
        }
        // Errors, chunks without a choices list (their messages list every key) and malformed
        // text are read whole.
        auto parsed = parse_frame_json(frame.data);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        const json::Object& chunk = *parsed;

        const json::Value* error = chunk.find("error");
        const json::Value* choices = chunk.find("choices");
        if ((error != nullptr && !error->is_null()) || choices == nullptr) {
            // The reader takes a value; wrap the chunk only on this rare path.
            json::Value whole(std::move(*parsed));
            if (auto fields = stream_errors::read_provider_error_fields(whole)) {
                std::optional<std::string> second;
                if (fields->error_object != nullptr && fields->message &&
                    fields->error_object->find("metadata") != nullptr)
                    second = rejection_shapes::read_error_metadata(*fields->error_object, *fields->message);
                std::optional<std::string_view> code;
                if (fields->code) code = *fields->code;
                std::optional<std::string_view> second_view;
                if (second) second_view = *second;
                events.emplace_back(events::Failed{build_provider_error_failure(
                    state.provider_error_context, kDialectName, code, fields->message, second_view)});
                return {};
            }
            return normalize_chunk(state, whole.as_object(), events);
        }
        return normalize_chunk(state, *parsed, events);
    }

private:
    ChunkShape shape_;

    // `only_choice`: the one element of a `choices` list read apart from it (see ChunkMembers).
    static Step normalize_chunk(StreamState& state, json::Object& chunk, EventList& events,
                                json::Value* only_choice = nullptr, PlainChoice* plain_choice = nullptr) {
        // A text chunk read from its bytes usually keeps no member at all.
        if (!chunk.empty()) {
            observe_service_tier(state.service_tier, chunk.find("service_tier"));
            observe_provider(state, chunk.find("provider"));
            if (const json::Value* usage = chunk.find("usage"); usage != nullptr && !usage->is_null()) {
                const json::Object* object = usage->if_object();
                if (object == nullptr) return malformed("OpenAI-compatible usage must be an object");
                auto read = read_openai_usage(state.usage_state, *object, true);
                if (!read) return std::unexpected(malformed_failure_from_text(std::move(read.error())));
                state.reported_usage = std::move(*read);
            }
        }
        if (plain_choice != nullptr) {
            read_plain_choice(state, *plain_choice, events);
            return {};
        }
        json::Value* choices = chunk.find("choices");
        if (choices == nullptr || choices->is_null()) {
            if (lacks_chat_content_keys(chunk)) return {};
            return malformed("OpenAI-compatible choices must be an array (frame keys: " + describe_frame_keys(chunk) +
                             ")");
        }
        json::Array* list = choices->if_array();
        if (list == nullptr)
            return malformed("OpenAI-compatible choices must be an array (frame keys: " + describe_frame_keys(chunk) +
                             ")");
        if (only_choice != nullptr) return read_choice(state, *only_choice, events);
        if (list->empty()) return {};
        if (list->size() > 1) return malformed("OpenAI-compatible stream must contain one choice");
        return read_choice(state, list->front(), events);
    }
};

}  // namespace

std::unique_ptr<DialectNormalizer> make_openai_compatible_normalizer() {
    return std::make_unique<OpenAICompatibleNormalizer>();
}

std::string make_gateway_tool_call_id(std::uint32_t index) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::uint64_t counter = g_tool_call_counter.fetch_add(1, std::memory_order_relaxed);
    std::string id = "call_gw" + std::to_string(index) + "_";
    append_hex(id, ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
    id.push_back('_');
    append_hex(id, static_cast<std::uint64_t>(::getpid()));
    id.push_back('_');
    append_hex(id, counter);
    return id;
}

bool lacks_chat_content_keys(const json::Object& object) noexcept {
    static constexpr std::array<std::string_view, 14> kContentKeys = {
        "text",    "delta",      "error",      "output",     "detail",        "message",       "content",
        "refusal", "tool_calls", "completion", "candidates", "function_call", "finish_reason", "reasoning_content"};
    return std::none_of(kContentKeys.begin(), kContentKeys.end(),
                        [&](std::string_view key) { return object.contains(key); });
}

std::expected<void, Failure> finish_openai_compatible_stream(StreamState& state, EventList& events) {
    const std::optional<std::string>& reason = state.declared_finish_reason;
    bool any_cut = false;
    if (reason && *reason == "length") {
        auto closed = events::close_tool_calls_at_incomplete(state.open_tool_calls);
        if (!closed) return std::unexpected(closed.error());
        for (ProviderEvent& e : *closed) events.push_back(std::move(e));
    } else {
        auto closed = events::close_open_tool_calls(state.open_tool_calls, reason ? *reason : "none");
        if (!closed) return std::unexpected(closed.error());
        for (ProviderEvent& e : closed->events) events.push_back(std::move(e));
        any_cut = closed->any_cut;
    }
    if (state.reported_usage) {
        events.emplace_back(events::Usage{std::move(*state.reported_usage)});
        state.reported_usage.reset();
    }
    bool policy_finish = reason && (*reason == "safety" || *reason == "content_filter");
    if (state.refusal_seen) {
        records::RefusalReason why = policy_finish ? stream_errors::classify_policy_category(*reason, std::nullopt)
                                                   : records::RefusalReason::unspecified;
        events.emplace_back(events::Failed{build_refusal_failure(why)});
    } else if (policy_finish) {
        events.emplace_back(
            events::Failed{build_refusal_failure(stream_errors::classify_policy_category(*reason, std::nullopt))});
    } else if ((reason && *reason == "length") || any_cut) {
        events.emplace_back(events::Incomplete{});
    } else {
        events.emplace_back(events::Completed{});
    }
    return {};
}

}  // namespace cvn::dialects::compatible
