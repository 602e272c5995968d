// Owns the Responses and Chat Completions projections, the error recording and the verdicts.
#include "capture/projection.hpp"

#include <map>

#include "capture/bounds.hpp"

namespace cvn::capture {

namespace {

// Reduces a provider's reply to one final response object plus two separate verdicts, completed
// and succeeded. Streams enter through project_capture_response, which takes the last terminal
// event for Responses, folds the deltas into choices for Chat Completions, or hands the events to
// project_messages. It then writes the first error event over the projected object and only after
// that decides succeeded, so the later check sees the recorded error. A body that was never
// streamed goes through classify_capture_json_response, which keeps it as it is and only judges
// it.
bool has_type(const json::Value& v, std::string_view type) {
    const json::Value* t = v.find("type");
    return t != nullptr && t->is_string() && t->as_string() == type;
}

// An error member that is present but null does not count. Non-object events, such as the "[DONE]"
// string, are never errors.
bool is_error_event(const json::Value& v) {
    if (!v.is_object()) return false;
    const json::Value* e = v.find("error");
    return (e != nullptr && !e->is_null()) || has_type(v, "response.failed") || has_type(v, "error");
}

// An absent member becomes a default value in the projection, so the key is present either way.
json::Value copy_or_null(const json::Value* v) { return v ? *v : json::Value(); }

// Searches from the end, so the last terminal event wins when several arrived. The result points
// into the vector and is good only while the events stay in place.
const json::Value* find_terminal(const std::vector<json::Value>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (has_type(*it, "response.failed") || has_type(*it, "response.completed") ||
            has_type(*it, "response.incomplete")) {
            return &*it;
        }
    }
    return nullptr;
}

bool is_index(const json::Value* v) { return v != nullptr && v->is_u64(); }

// One tool-call delta into the choice's map; false ends the choice element.
bool apply_tool_call(std::map<std::uint64_t, json::Value>& calls, const json::Value& delta) {
    const json::Value* index = delta.find("index");
    // Refusing before try_emplace keeps a delta without a usable index from leaving an empty call
    // in the map.
    if (!delta.is_object() || !is_index(index)) return false;
    auto [it, fresh] = calls.try_emplace(index->as_u64());
    if (fresh) {
        json::Object o;
        // The defaults give later fragments a function object to merge into. A type sent by the
        // provider replaces the default one.
        o.insert_new("type", "function");
        o.insert_new("function", json::Object{});
        it->second = json::Value(std::move(o));
    }
    json::Object& entry = it->second.as_object();
    for (const json::Member& m : delta.as_object()) {
        // The index lives on only as the map key, which decides the call's place in the final
        // list.
        if (m.key == "index") continue;
        if (m.key == "id" || m.key == "type") {
            // These are set whole, so a delta that repeats the id replaces it instead of passing
            // through the field merge.
            entry.insert(m.key, m.value);
        } else if (m.key == "function") {
            json::Value* own = entry.find("function");
            if (!m.value.is_object() || own == nullptr || !own->is_object()) return false;
            for (const json::Member& f : m.value.as_object()) {
                // Fields merged before a refusal stay in the entry. The false result affects the
                // verdict and ends the element, but undoes nothing.
                if (!merge_capture_delta_field(own->as_object(), f.key, f.value)) return false;
            }
        } else if (!merge_capture_delta_field(entry, m.key, m.value)) {
            return false;
        }
    }
    return true;
}

// Folds chunks into one chat.completion object. Choices and tool calls are kept in ordered maps
// keyed by index, so they come out ascending whatever the arrival order: tool calls arriving as 2
// then 0 become list positions 1 and 0. Malformed input clears well_formed but never stops the
// fold, so whatever could be read is still kept.
json::Value project_chat(const std::vector<json::Value>& events, bool& completed, bool& well_terminated) {
    const json::Value* first = events.empty() ? nullptr : &events.front();
    json::Object r;
    r.insert_new("id", copy_or_null(first ? first->find("id") : nullptr));
    r.insert_new("object", "chat.completion");
    r.insert_new("model", copy_or_null(first ? first->find("model") : nullptr));
    // created comes from the first event alone, while id and model are overwritten by later chunks
    // that carry them.
    r.insert_new("created", copy_or_null(first ? first->find("created") : nullptr));
    bool well_formed = true;
    std::map<std::uint64_t, json::Value> choices;
    std::map<std::uint64_t, std::map<std::uint64_t, json::Value>> tools;
    for (const json::Value& event : events) {
        if (event.is_string() && event.as_string() == "[DONE]") {
            // Seeing the marker anywhere sets completed. Its position matters only for
            // well_terminated: a chunk, "[DONE]" and another chunk give completed true and
            // well_terminated false.
            completed = true;
            continue;
        }
        const json::Value* list = event.find("choices");
        // An object without a choices array spoils the verdict, yet its id, model, error and usage
        // are still taken below.
        if (!event.is_object() || list == nullptr || !list->is_array()) well_formed = false;
        if (!event.is_object()) continue;
        for (std::string_view key : {"id", "model", "error"}) {
            if (const json::Value* v = event.find(key)) r.insert(std::string(key), *v);
        }
        // The last non-null usage wins, and a null one in a later chunk does not erase it.
        if (const json::Value* usage = event.find("usage"); usage && !usage->is_null()) r.insert("usage", *usage);
        if (list == nullptr || !list->is_array()) continue;
        for (const json::Value& element : list->as_array()) {
            const json::Value* index = element.find("index");
            if (!element.is_object() || !is_index(index)) {
                well_formed = false;
                continue;
            }
            const std::uint64_t i = index->as_u64();
            auto [it, fresh] = choices.try_emplace(i);
            if (fresh) {
                json::Object c;
                c.insert_new("index", i);
                json::Object message;
                message.insert_new("role", "assistant");
                c.insert_new("message", std::move(message));
                // Stays null unless an element brings a non-null reason, so a choice that was cut
                // off shows no finish reason.
                c.insert_new("finish_reason", nullptr);
                it->second = json::Value(std::move(c));
            }
            json::Object& choice = it->second.as_object();
            // The lookup cannot miss, because each choice gets its message object when it is
            // created.
            json::Object& message = choice.find("message")->as_object();
            bool skip_rest = false;
            if (const json::Value* delta = element.find("delta"); delta && delta->is_object()) {
                for (const json::Member& m : delta->as_object()) {
                    if (m.key == "role") {
                        message.insert("role", m.value);
                    } else if (m.key == "tool_calls") {
                        // The entry is made before the array check, so an empty or malformed
                        // tool_calls still ends up as an empty list in the message.
                        auto& calls = tools[i];
                        if (!m.value.is_array()) {
                            skip_rest = true;
                        } else {
                            for (const json::Value& call : m.value.as_array()) {
                                if (!apply_tool_call(calls, call)) {
                                    skip_rest = true;
                                    break;
                                }
                            }
                        }
                    } else if (!merge_capture_delta_field(message, m.key, m.value)) {
                        skip_rest = true;
                    }
                    if (skip_rest) break;
                }
            }
            // A refused field ends this element only: its remaining delta members and its
            // finish_reason are skipped, and the next element goes on.
            if (skip_rest) {
                well_formed = false;
                continue;
            }
            if (const json::Value* f = element.find("finish_reason"); f && !f->is_null()) {
                choice.insert("finish_reason", *f);
            }
        }
    }
    for (auto& [i, calls] : tools) {
        json::Array list;
        for (auto& [k, call] : calls) list.push_back(std::move(call));
        // choices[i] always exists here, since a tools entry is made only after the choice with
        // the same index.
        choices[i].find("message")->as_object().insert("tool_calls", json::Value(std::move(list)));
    }
    json::Array out;
    for (auto& [i, choice] : choices) out.push_back(std::move(choice));
    r.insert("choices", json::Value(std::move(out)));
    const bool last_done = !events.empty() && events.back().is_string() && events.back().as_string() == "[DONE]";
    well_terminated = !events.empty() && well_formed && last_done;
    return json::Value(std::move(r));
}

// Looks at the projected response itself, because a Responses terminal event can carry an error
// inside its response object while the event around it shows none.
bool errorless_response(const json::Value& response) {
    const json::Value* e = response.find("error");
    return (e == nullptr || e->is_null()) && !has_type(response, "response.failed") && !has_type(response, "error");
}

}  // namespace

ProjectedResponse project_capture_response(records::Protocol protocol, const std::vector<json::Value>& events,
                                           bool keep_source_json) {
    ProjectedResponse out;
    // Stays true for Responses, which has no grammar verdict; the other two protocols overwrite
    // it.
    bool well_terminated = true;
    switch (protocol) {
        case records::Protocol::responses: {
            const json::Value* terminal = find_terminal(events);
            // A later response.failed or response.incomplete hides an earlier response.completed,
            // so completed is then false.
            out.completed = terminal != nullptr && has_type(*terminal, "response.completed");
            const json::Value* response = terminal ? terminal->find("response") : nullptr;
            if (response != nullptr && response->is_object()) {
                out.response = *response;
            } else {
                json::Object o;
                // The placeholder must be an object, since the error step below inserts into it.
                o.insert_new("capture_incomplete", true);
                out.response = json::Value(std::move(o));
            }
            break;
        }
        case records::Protocol::chat_completions:
            out.response = project_chat(events, out.completed, well_terminated);
            break;
        case records::Protocol::messages:
            out.response = project_messages(events, keep_source_json, out.completed, well_terminated);
            break;
    }
    bool any_error = false;
    for (const json::Value& event : events) {
        if (!is_error_event(event)) continue;
        if (!any_error) {
            const json::Value* e = event.find("error");
            // The first error event wins. For chat this replaces the error project_chat copied
            // from the last chunk: errors x then y leave y there and x here. An event known only
            // by its type gets the fixed text.
            out.response.as_object().insert("error", e && !e->is_null() ? *e : json::Value("provider stream error"));
        }
        any_error = true;
    }
    out.succeeded = well_terminated && is_capture_terminal_shape(protocol, out.response) && !any_error &&
                    errorless_response(out.response);
    return out;
}

ProjectedResponse classify_capture_json_response(records::Protocol protocol, const json::Value& body) {
    ProjectedResponse out;
    out.response = body;
    const json::Value* t = body.find("type");
    const bool bad_type = t && t->is_string() && (t->as_string() == "response.failed" || t->as_string() == "error");
    const json::Value* e = body.find("error");
    out.succeeded = is_capture_terminal_shape(protocol, body) && (e == nullptr || e->is_null()) && !bad_type;
    switch (protocol) {
        // Only the shape counts here, so a well-shaped body with an error is completed but not
        // succeeded.
        case records::Protocol::chat_completions: out.completed = is_capture_terminal_shape(protocol, body); break;
        case records::Protocol::responses: {
            const json::Value* s = body.find("status");
            out.completed = s && s->is_string() && s->as_string() == "completed";
            break;
        }
        case records::Protocol::messages: {
            const json::Value* s = body.find("stop_reason");
            // Any non-empty stop reason counts as completed, whichever it is.
            out.completed = s && s->is_string() && !s->as_string().empty();
            break;
        }
    }
    return out;
}

}  // namespace cvn::capture
