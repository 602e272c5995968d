// Tool-call assembly.
#include "events/tool_arguments.hpp"

#include <utility>

#include "diagnostics.hpp"
#include "dialects/fields.hpp"
#include "dialects/messages.hpp"
#include "json/reader.hpp"

namespace cvn::events {

namespace {

// Gathers streamed tool-call arguments and turns calls into completed events.
// append_tool_arguments feeds each piece into an OpenToolCall and splits the text where the
// top-level JSON value closes: text up to there goes to arguments, later text to tail. The closing
// functions skip calls marked done, then drop a call or hand it to complete_tool_call, which lets
// finish_tool_call validate the text and build the record. The done flag is the shared guard
// against finishing a call twice, so code that calls complete_tool_call directly must check it
// first.
constexpr std::size_t kMaxCallIdChars = 65'536;
// Limits are inclusive and count characters, not bytes: a name of 256 characters passes and one of
// 257 fails. The namespace uses this limit too.
constexpr std::size_t kMaxNameChars = 256;
constexpr std::size_t kMaxArgumentChars = 4'000'000;

// Just the four white-space characters of the JSON grammar; the Unicode trims used on tails are a
// separate, wider test.
bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a length, not a position: for "a  b" with from = 1 the result is 2. Starting at the end
// of the text gives 0.
std::size_t leading_space_run(std::string_view s, std::size_t from = 0) noexcept {
    std::size_t i = from;
    while (i < s.size() && is_json_space(s[i])) ++i;
    return i - from;
}

// A run of empty literals ({} [] ""), each followed by optional white space.
bool is_empty_literal_run(std::string_view s) noexcept {
    // Trace for {} []"": the literal moves i to 2, the space to 3, [] to 5 and "" to 7, the end,
    // so the answer is true. For {}x the lone x at 2 matches no literal and the answer is false.
    std::size_t i = 0;
    if (s.empty()) return false;
    while (i < s.size()) {
        std::string_view two = s.substr(i, 2);
        if (two != "{}" && two != "[]" && two != "\"\"") return false;
        i += 2;
        std::string_view rest = s.substr(i);
        // Trimming only shortens the front, so the difference in size is the number of white-space
        // bytes to step over.
        i += rest.size() - dialects::trim_leading_unicode_whitespace(rest).size();
    }
    return true;
}

void log_tail_dropped(const OpenToolCall& call, std::string_view shape) {
    json::Object fields;
    fields.insert_new("name", json::Value(call.name));
    fields.insert_new("shape", json::Value(shape));
    fields.insert_new("tail_bytes", json::Value(static_cast<std::uint64_t>(call.tail.size())));
    diagnostics::emit_event("tool_arguments_tail_dropped", fields);
}

// Whether the tail may be dropped, and in which shape.
std::optional<std::string_view> droppable_tail_shape(std::string_view arguments, std::string_view tail) {
    std::string_view args = dialects::trim_unicode_whitespace(arguments);
    std::string_view rest = dialects::trim_unicode_whitespace(tail);
    // The guard is needed for the loop to end: each text starts with an empty string, and removing
    // one makes no progress. With arguments {"a":1} and tail {"a":1} {"a":1}, two rounds empty the
    // rest and the shape is duplicate_value.
    if (!args.empty()) {
        while (!rest.empty() && rest.starts_with(args)) {
            rest = dialects::trim_leading_unicode_whitespace(rest.substr(args.size()));
        }
        if (rest.empty()) return "duplicate_value";
    }
    // Sees what is left after whole copies were stripped: arguments {} with tail {}[] lose the
    // copy first, and the remaining [] makes it empty_literals.
    if (args == "{}" && is_empty_literal_run(rest)) return "empty_literals";
    return std::nullopt;
}

bool is_cut_off_error(const json::Error& error) {
    using json::Syntax;
    // These are the errors of input that stops too early. The error is matched by its message
    // text, so the texts here must come from syntax_text and not be written out by hand.
    for (Syntax s : {Syntax::eof_while_parsing_list, Syntax::eof_while_parsing_object, Syntax::eof_while_parsing_string,
                     Syntax::eof_while_parsing_value, Syntax::unexpected_end_of_hex_escape}) {
        if (error.message == json::syntax_text(s)) return true;
    }
    return false;
}

template <class Delta>
void push_delta(EventList& events, std::uint32_t index, std::string text) {
    events.emplace_back(Delta{index, std::move(text)});
}

}  // namespace

std::optional<std::string> append_tool_arguments(OpenToolCall& call, std::string_view piece) {
    // Custom input is not scanned as JSON, so all of it is kept and forwarded and closed is never
    // set here.
    if (call.custom) {
        call.arguments.append(piece);
        return std::string(piece);
    }
    if (call.closed) {
        // Once the tail holds anything, later pieces go there whole, white space included, so the
        // tail keeps the text in its order of arrival.
        if (!call.tail.empty()) {
            call.tail.append(piece);
            return std::nullopt;
        }
        // White space directly after the closed value still belongs to the arguments. A piece of
        // one space and {} forwards the space and puts {} in the tail; a piece of {} alone
        // forwards nothing and returns none.
        std::size_t space = leading_space_run(piece);
        call.tail.append(piece.substr(space));
        if (space == 0) return std::nullopt;
        call.arguments.append(piece.substr(0, space));
        return std::string(piece.substr(0, space));
    }
    // Depth, in_string and escape live in the call, so a value may be split anywhere. After the
    // piece {"a":"} the brace is string content and depth stays 1; the next piece "} ends the
    // string and closes the value.
    for (std::size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (call.in_string) {
            // An escape covers exactly one character, so \" does not end the string, even when the
            // backslash was the last character of the piece before.
            if (call.escape) {
                call.escape = false;
            } else if (c == '\\') {
                call.escape = true;
            } else if (c == '"') {
                call.in_string = false;
            }
            continue;
        }
        if (c == '"') {
            call.in_string = true;
        } else if (c == '{' || c == '[') {
            ++call.depth;
        } else if ((c == '}' || c == ']') && call.depth > 0) {
            // Reached only with depth above 0, so the unsigned counter cannot wrap on a stray
            // closer. Bracket kinds are not matched here; {] also counts as closed and is left to
            // the parser.
            if (--call.depth == 0) {
                call.closed = true;
                // For {"a":1} followed by two spaces and X, i is 6 and the run is 2, so end is 9:
                // nine bytes are kept and forwarded, and X starts the tail.
                std::size_t end = i + 1 + leading_space_run(piece, i + 1);
                call.arguments.append(piece.substr(0, end));
                call.tail.append(piece.substr(end));
                return std::string(piece.substr(0, end));
            }
        }
    }
    call.arguments.append(piece);
    return std::string(piece);
}

std::expected<void, std::string> parse_tool_arguments_object(std::string_view text) {
    auto value = json::parse_json_value(text);
    if (!value) return std::unexpected("streamed tool arguments are not valid JSON: " + value.error().display());
    if (!value->is_object()) return std::unexpected(std::string("streamed tool arguments must decode to an object"));
    return {};
}

// Copies from the call and does not change it, so the caller can still log its name after an
// error.
std::expected<CompletedToolCall, std::string> finish_tool_call(OpenToolCall& call) {
    if (!call.custom) {
        bool checked = false;
        // A tail of white space alone needs no decision and no log entry.
        if (!call.tail.empty() && !dialects::trim_unicode_whitespace(call.tail).empty()) {
            if (auto shape = droppable_tail_shape(call.arguments, call.tail)) {
                log_tail_dropped(call, *shape);
            } else {
                // A tail of no known shape is not ignored: it is joined back on, and the parser
                // judges the whole text.
                std::string joined = call.arguments + call.tail;
                if (auto ok = parse_tool_arguments_object(joined); !ok) return std::unexpected(ok.error());
                checked = true;
            }
        }
        if (!checked) {
            if (auto ok = parse_tool_arguments_object(call.arguments); !ok) return std::unexpected(ok.error());
        }
    }
    // These bounds hold for custom calls too, although their arguments skip the JSON checks above.
    std::size_t id_chars = dialects::count_characters(call.call_id);
    std::size_t name_chars = dialects::count_characters(call.name);
    bool bad = id_chars < 1 || id_chars > kMaxCallIdChars || name_chars < 1 || name_chars > kMaxNameChars ||
               dialects::count_characters(call.arguments) > kMaxArgumentChars;
    // An absent namespace is fine, but one that is present must have 1 to 256 characters.
    if (call.namespace_) {
        std::size_t ns_chars = dialects::count_characters(*call.namespace_);
        bad = bad || ns_chars < 1 || ns_chars > kMaxNameChars;
    }
    if (bad) return std::unexpected(std::string("streamed tool call is incomplete"));
    CompletedToolCall record;
    record.call_id = call.call_id;
    record.name = call.name;
    record.raw_arguments = call.arguments;
    record.namespace_ = call.namespace_;
    record.caller = call.caller;
    record.item_id = call.item_id;
    record.custom = call.custom;
    record.status = call.status;
    return record;
}

std::expected<void, records::Failure> complete_tool_call(std::uint32_t index, OpenToolCall& call, EventList& events) {
    // With no start, no arguments and no completion there is nothing to report, so this counts as
    // success. The done flag stays false here.
    if (!call.done && !call.started && call.arguments.empty()) {
        json::Object fields;
        fields.insert_new("call_id_synthesized", json::Value(call.call_id_synthesized));
        diagnostics::emit_event("tool_call_phantom_dropped", fields);
        return {};
    }
    // Must be read before done is set below, or it would be true for each call.
    bool was_open = call.done || call.started;
    // Counted before the {} is filled in, so the log and the error text give the bytes received: a
    // call without arguments reports 0, not 2.
    std::uint64_t bytes = call.arguments.size() + call.tail.size();
    call.done = true;
    // A call that takes no arguments may send none. The {} is stored and also sent as a delta, so
    // that joined deltas still match raw_arguments in the completed event.
    if (was_open && call.arguments.empty() && !call.custom) {
        call.arguments = "{}";
        if (call.server) {
            push_delta<ServerToolArgumentsDelta>(events, index, "{}");
        } else {
            push_delta<ToolArgumentsDelta>(events, index, "{}");
        }
    }
    auto record = finish_tool_call(call);
    if (!record) {
        json::Object fields;
        fields.insert_new("name", json::Value(dialects::safe_log_identifier(call.name)));
        fields.insert_new("bytes", json::Value(bytes));
        fields.insert_new("reason", json::Value(record.error()));
        diagnostics::emit_event("malformed_tool_arguments", fields);
        return std::unexpected(
            dialects::build_malformed_stream_failure(record.error() + " (" + std::to_string(bytes) + " bytes)"));
    }
    if (call.server) {
        events.emplace_back(ServerToolUseCompleted{index, std::move(*record)});
    } else {
        events.emplace_back(ToolCallCompleted{index, std::move(*record)});
    }
    return {};
}

bool drop_if_cut_mid_fragment(OpenToolCall& call, std::string_view declared) {
    // Empty arguments are not a cut: complete_tool_call either fills in {} or drops the call.
    if (call.done || call.custom || call.arguments.empty()) return false;
    if (!dialects::trim_leading_unicode_whitespace(call.arguments).starts_with('{')) return false;
    auto parsed = json::parse_json_value(call.arguments);
    // Only running out of input counts as a cut. Text such as {"a":1 is dropped here, while a
    // valid object or another syntax error returns false and goes on to complete_tool_call.
    if (parsed || !is_cut_off_error(parsed.error())) return false;
    json::Object fields;
    fields.insert_new("name", json::Value(dialects::safe_log_identifier(call.name)));
    fields.insert_new("bytes", json::Value(static_cast<std::uint64_t>(call.arguments.size())));
    fields.insert_new("declared", json::Value(declared));
    diagnostics::emit_event("tool_arguments_cut_mid_fragment", fields);
    // Makes later closing passes skip the dropped call.
    call.done = true;
    return true;
}

std::expected<ClosedToolCalls, records::Failure> close_open_tool_calls(ToolCallTable& table,
                                                                       std::string_view declared) {
    ClosedToolCalls closed;
    for (auto& [index, call] : table) {
        if (call.done) continue;
        if (drop_if_cut_mid_fragment(call, declared)) {
            closed.any_cut = true;
            continue;
        }
        // One failing call ends the whole close: the error replaces the result, and events
        // gathered from earlier calls are not returned, though those calls remain done.
        if (auto ok = complete_tool_call(index, call, closed.events); !ok) return std::unexpected(ok.error());
    }
    return closed;
}

std::expected<bool, records::Failure> finish_completed_tool_call(std::uint32_t index, OpenToolCall& call,
                                                                 EventList& events) {
    // False means "not cut" and covers both a call already done and one completed just now.
    if (call.done) return false;
    if (drop_if_cut_mid_fragment(call, "completed")) return true;
    if (auto ok = complete_tool_call(index, call, events); !ok) return std::unexpected(ok.error());
    return false;
}

// Has no cut check, unlike close_open_tool_calls, so an argument object that stops midway becomes
// a failure here instead of a silent drop.
std::expected<EventList, records::Failure> complete_all_open_tool_calls(ToolCallTable& table) {
    EventList events;
    for (auto& [index, call] : table) {
        if (call.done) continue;
        if (auto ok = complete_tool_call(index, call, events); !ok) return std::unexpected(ok.error());
    }
    return events;
}

std::expected<void, records::Failure> complete_tool_call_if_valid(std::uint32_t index, OpenToolCall& call,
                                                                  EventList& events) {
    if (call.done) return {};
    // Empty arguments do not parse, so such a call ends without an event here and never gets the
    // {} default. A call that passes can still fail in complete_tool_call, which also looks at the
    // tail and the length bounds.
    if (call.custom || parse_tool_arguments_object(call.arguments)) return complete_tool_call(index, call, events);
    call.done = true;
    return {};
}

std::expected<EventList, records::Failure> close_tool_calls_at_incomplete(ToolCallTable& table) {
    EventList events;
    for (auto& [index, call] : table) {
        if (auto ok = complete_tool_call_if_valid(index, call, events); !ok) return std::unexpected(ok.error());
    }
    return events;
}

}  // namespace cvn::events
