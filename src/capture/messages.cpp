// Owns the Messages projection: the event grammar of a Messages stream folded into its message.
#include <map>
#include <set>
#include <string>

#include "capture/bounds.hpp"
#include "capture/projection.hpp"
#include "json/reader.hpp"

namespace cvn::capture {

namespace {

// The pointer leads into the value passed in and lives no longer than it. A missing type and one
// that is not a string both give null.
const std::string* type_of(const json::Value& v) {
    const json::Value* t = v.find("type");
    return t ? t->if_string() : nullptr;
}

bool is_index(const json::Value* v) { return v != nullptr && v->is_u64(); }

// Works one level deep: a nested object is taken whole, not merged. That is why message_delta
// merges its usage in a separate step.
void merge_members(json::Object& into, const json::Object& from) {
    for (const json::Member& m : from) into.insert(m.key, m.value);
}

// The state of one stream, fed by apply() one event at a time in arrival order. A broken stream is
// still folded as far as it can be, so its partial content survives while well_formed records the
// break.
struct Fold {
    json::Object response;
    bool well_formed = true;
    bool started = false;
    bool stop_seen = false;
    // Ordered by index, so walking the map gives the content in its final order.
    std::map<std::uint64_t, json::Value> blocks;
    std::set<std::uint64_t> stopped;
    // Pieces of input JSON by block index. A single piece is seldom valid JSON, so they are parsed
    // after the last event.
    std::map<std::uint64_t, std::string> partial;

    void apply(const json::Value& event) {
        const std::string* type = event.is_object() ? type_of(event) : nullptr;
        // Taken before the event changes anything. Every branch sets well_formed to false or to a
        // condition that includes open, so once false it stays false, and any event after
        // message_stop makes it false.
        const bool open = well_formed && !stop_seen;
        if (type == nullptr) {
            well_formed = false;
            return;
        }
        const std::string& t = *type;
        if (t == "ping") {
            // Allowed before message_start as well, since started is not asked for.
            well_formed = open;
        } else if (t == "error") {
            const json::Value* e = event.find("error");
            response.insert("error", e ? *e : json::Value("provider stream error"));
            well_formed = false;
        } else if (t == "message_stop") {
            // A second message_stop finds open already false and so breaks the stream.
            stop_seen = true;
            well_formed = open;
        } else if (t == "message_start") {
            const json::Value* message = event.find("message");
            if (message == nullptr || !message->is_object()) {
                well_formed = false;
                return;
            }
            const std::string* mt = type_of(*message);
            const json::Value* content = message->find("content");
            // The message must start with an empty content array, because its blocks arrive in
            // their own events.
            const bool fresh = mt && *mt == "message" && content && content->is_array() && content->as_array().empty();
            well_formed = open && fresh && !started;
            merge_members(response, message->as_object());
            started = true;
        } else if (t == "message_delta") {
            const json::Value* delta = event.find("delta");
            well_formed = open && started && delta && delta->is_object();
            // A delta of the wrong kind ends the event here, while a missing one breaks the stream
            // but still lets the usage be merged.
            if (delta && !delta->is_object()) return;
            if (delta) merge_members(response, delta->as_object());
            if (const json::Value* usage = event.find("usage")) {
                json::Value* own = response.find("usage");
                if (!usage->is_object() || own == nullptr || !own->is_object()) {
                    well_formed = false;
                    return;
                }
                merge_members(own->as_object(), usage->as_object());
            }
        } else if (t == "content_block_start") {
            const json::Value* index = event.find("index");
            if (!is_index(index)) {
                well_formed = false;
                return;
            }
            const std::uint64_t i = index->as_u64();
            // Indexes must run 0, 1, 2 without gaps: with two blocks held, just 2 fits. A block
            // with a wrong index is still kept below, under the index it gave.
            well_formed = open && started && i == blocks.size() && !blocks.contains(i);
            const json::Value* block = event.find("content_block");
            if (block == nullptr || !block->is_object()) {
                well_formed = false;
                return;
            }
            blocks[i] = *block;
        } else if (t == "content_block_delta") {
            apply_delta(event, open);
        } else if (t == "content_block_stop") {
            const json::Value* index = event.find("index");
            if (!is_index(index) || !blocks.contains(index->as_u64())) {
                well_formed = false;
                return;
            }
            // The insert reports false for an index already stopped, so a repeated stop breaks the
            // stream.
            well_formed = open && stopped.insert(index->as_u64()).second;
        } else {
            well_formed = false;
        }
    }

    void apply_delta(const json::Value& event, bool open) {
        const json::Value* index = event.find("index");
        if (!is_index(index)) {
            well_formed = false;
            return;
        }
        const std::uint64_t i = index->as_u64();
        // Must be worked out before the next line, which creates a missing block and would make
        // contains() true.
        const bool live = open && blocks.contains(i) && !stopped.contains(i);
        // A delta for a block that never started gets an empty object, so its text is kept
        // although the stream no longer counts as well formed.
        json::Value& block = blocks[i];
        if (!block.is_object()) block = json::Value(json::Object{});
        const json::Value* delta = event.find("delta");
        if (delta == nullptr) {
            well_formed = false;
            return;
        }
        auto string_member = [&](std::string_view key) {
            const json::Value* v = delta->find(key);
            return v != nullptr && v->is_string();
        };
        const std::string* dt = type_of(*delta);
        // The delta's type and the member it calls for must both fit: a text_delta without a
        // string "text" is unknown.
        const bool known = dt && ((*dt == "text_delta" && string_member("text")) ||
                                  (*dt == "thinking_delta" && string_member("thinking")) ||
                                  (*dt == "signature_delta" && string_member("signature")) ||
                                  (*dt == "input_json_delta" && string_member("partial_json")) ||
                                  (*dt == "citations_delta" && delta->find("citation") != nullptr));
        well_formed = known ? live : false;
        // Goes by the members present, not by the delta's type, so text in a delta of unknown type
        // is still collected.
        for (std::string_view key : {"text", "thinking", "signature"}) {
            if (const json::Value* v = delta->find(key)) {
                if (!merge_capture_delta_field(block.as_object(), key, *v)) {
                    well_formed = false;
                    return;
                }
            }
        }
        if (const json::Value* p = delta->find("partial_json")) {
            if (!p->is_string()) {
                well_formed = false;
                return;
            }
            // The pieces {"a": and 1} join to {"a":1}.
            partial[i] += p->as_string();
        }
        if (const json::Value* c = delta->find("citation")) {
            // A delta carries one citation, while the block's member is a list, so it is wrapped
            // in an array of one before merging.
            json::Array one;
            one.push_back(*c);
            if (!merge_capture_delta_field(block.as_object(), "citations", json::Value(std::move(one)))) {
                well_formed = false;
            }
        }
    }
};

}  // namespace

// completed is set on any message_stop, even in a broken stream, and is not cleared here, so the
// caller must start it at false. well_terminated is assigned in every case and asks for much more.
json::Value project_messages(const std::vector<json::Value>& events, bool keep_source_json, bool& completed,
                             bool& well_terminated) {
    Fold fold;
    // Gives message_delta a usage object to merge into even when no message brought one.
    fold.response.insert_new("usage", json::Object{});
    for (const json::Value& event : events) {
        if (event.is_object()) {
            const std::string* t = type_of(event);
            if (t && *t == "message_stop") completed = true;
        }
        fold.apply(event);
    }
    for (auto& [i, text] : fold.partial) {
        // Empty pieces leave the input that came with the block's start as it was.
        if (text.empty()) continue;
        // The block exists and is an object, because apply_delta made sure of both before it
        // stored any piece.
        json::Object& block = fold.blocks[i].as_object();
        auto parsed = json::parse_json_value(text);
        if (!parsed) {
            // Text that does not parse, such as a cut-off {"a":, is kept as a plain string under
            // its own key, and the block's input is not replaced.
            block.insert("capture_partial_input", text);
            fold.well_formed = false;
            continue;
        }
        // An input such as [1] is stored all the same, but the stream counts as malformed.
        if (!parsed->is_object()) fold.well_formed = false;
        // Has to come before the parsed value is moved away in the next statement.
        if (keep_source_json && holds_out_of_range_number(*parsed)) block.insert("capture_input_source_json", text);
        block.insert("input", std::move(*parsed));
    }
    json::Array content;
    // Moves the values out but leaves the keys, which the loop over stopped blocks still needs.
    for (auto& [i, block] : fold.blocks) content.push_back(std::move(block));
    fold.response.insert("content", json::Value(std::move(content)));
    // Stays true for a message without blocks, which can therefore be well terminated.
    bool all_stopped = true;
    for (const auto& [i, block] : fold.blocks) all_stopped = all_stopped && fold.stopped.contains(i);
    well_terminated = fold.started && fold.stop_seen && fold.well_formed && all_stopped;
    return json::Value(std::move(fold.response));
}

}  // namespace cvn::capture
