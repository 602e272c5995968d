// The encoder fixtures' event reader and argument helpers; see fixture_events.hpp. The reader is
// lenient by design (absent or mistyped members take defaults) except for the few members whose
// errors the fixtures pin.
#include "python/fixture_events.hpp"

#include <optional>
#include <utility>

#include "json/reader.hpp"
#include "python/arguments.hpp"
#include "respond.hpp"

namespace cvn::python {

namespace {

using namespace events;

// Reads simplified JSON events into ProviderEvent values and supplies the list and error helpers
// for the Python side. read_fixture_events parses the text and hands each array element to
// read_fixture_provider_event, which reads the common members first and then picks the event type
// by `kind`. The small member readers turn absent or mistyped values into defaults, while status,
// phase and item kind return an error text instead. Errors travel up as strings, and Python
// exceptions are set only by the helpers at the end, which need the interpreter lock.
std::string text_member(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr) return {};
    if (const auto* s = value->if_string()) return *s;
    return {};
}

// Keeps an absent member apart from an empty one: "" gives an empty string, while a missing or
// non-text member gives nullopt.
std::optional<std::string> optional_text_member(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr) return std::nullopt;
    if (const auto* s = value->if_string()) return *s;
    return std::nullopt;
}

// Low 32 bits of a non-negative integer; anything else is 0.
std::uint32_t index_member(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr) return 0;
    // The cast drops the high bits without an error, so 4294967297 becomes 1.
    if (const auto* u = value->if_u64()) return static_cast<std::uint32_t>(*u);
    return 0;
}

// A missing or mistyped counter stays nullopt instead of becoming 0, so "not reported" differs
// from "zero tokens". The full 64 bits are kept, unlike in index_member.
std::optional<std::uint64_t> counter_member(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr) return std::nullopt;
    if (const auto* u = value->if_u64()) return *u;
    return std::nullopt;
}

// Only a JSON boolean counts; 1 or "true" reads as false.
bool bool_member(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr) return false;
    if (const auto* b = value->if_bool()) return *b;
    return false;
}

// The object is copied whole and its members are not checked; any other type, null included,
// counts as absent.
std::optional<json::Value> caller_member(const json::Object& object) {
    const json::Value* value = object.find("caller");
    if (value == nullptr || !value->is_object()) return std::nullopt;
    return *value;
}

// Absent and null both mean no status, but a wrong type or unknown word is an error: "done" gives
// "unknown provider output item status: done". The outer layer of the result carries the error,
// the inner optional the absence.
std::expected<std::optional<ProviderItemStatus>, std::string> read_status(const json::Object& object) {
    const json::Value* value = object.find("status");
    if (value == nullptr || value->is_null()) return std::nullopt;
    const auto* s = value->if_string();
    if (s == nullptr) return std::unexpected(std::string("provider output item status must be text"));
    if (*s == "in_progress") return ProviderItemStatus::in_progress;
    if (*s == "completed") return ProviderItemStatus::completed;
    if (*s == "incomplete") return ProviderItemStatus::incomplete;
    return std::unexpected("unknown provider output item status: " + *s);
}

// Follows the same scheme as read_status: null or absent is no phase, and the comparison is exact,
// so "Commentary" is refused.
std::expected<std::optional<MessagePhase>, std::string> read_phase(const json::Object& object) {
    const json::Value* value = object.find("phase");
    if (value == nullptr || value->is_null()) return std::nullopt;
    const auto* s = value->if_string();
    if (s == nullptr) return std::unexpected(std::string("provider message phase must be text"));
    if (*s == "commentary") return MessagePhase::commentary;
    if (*s == "final_answer") return MessagePhase::final_answer;
    return std::unexpected("unknown provider message phase: " + *s);
}

// Builds the started and completed output items, which must both take these five fields in this
// order. The item kind is read here, so a missing or unknown `item_type` fails only for these two
// events.
template <class Item>
std::expected<ProviderEvent, std::string> output_item(const json::Object& object, std::uint32_t output_index,
                                                      std::optional<std::string> item_id,
                                                      std::optional<ProviderItemStatus> status,
                                                      std::optional<MessagePhase> phase) {
    auto kind = read_fixture_item_kind(object);
    if (!kind) return std::unexpected(std::move(kind.error()));
    return ProviderEvent(Item{output_index, *kind, std::move(item_id), status, phase});
}

// Here `item_type` is free text that is passed on as is, without the check read_fixture_item_kind
// makes; a missing one becomes empty.
template <class Item>
ProviderEvent hosted_item(const json::Object& object, std::uint32_t output_index, std::string item_id) {
    return ProviderEvent(
        Item{output_index, std::move(item_id), text_member(object, "item_type"), text_member(object, "item")});
}

}  // namespace

std::expected<ProviderItemKind, std::string> read_fixture_item_kind(const json::Object& event) {
    const json::Value* value = event.find("item_type");
    // A missing member and a non-text one both end as a null pointer and share one error text.
    const std::string* name = value == nullptr ? nullptr : value->if_string();
    if (name == nullptr) return std::unexpected(std::string("provider output item requires item_type"));
    if (*name == "reasoning") return ProviderItemKind::reasoning;
    if (*name == "function_call") return ProviderItemKind::function_call;
    if (*name == "message") return ProviderItemKind::message;
    return std::unexpected("unknown provider output item kind: " + *name);
}

std::expected<ProviderEvent, std::string> read_fixture_provider_event(const json::Value& element) {
    const json::Object* object = element.if_object();
    if (object == nullptr) return std::unexpected(std::string("event must be an object"));
    const json::Value* kind_value = object->find("kind");
    const std::string* kind = kind_value == nullptr ? nullptr : kind_value->if_string();
    if (kind == nullptr) return std::unexpected(std::string("event requires kind"));

    // Read up front because several kinds use it; at most one branch runs, so each may move from
    // it. The same holds for item_id.
    std::string text = text_member(*object, "text");
    // `index` numbers tool calls and `output_index` numbers output items; each defaults to 0 when
    // absent.
    const std::uint32_t index = index_member(*object, "index");
    const std::uint32_t output_index = index_member(*object, "output_index");
    std::optional<std::string> item_id = optional_text_member(*object, "item_id");
    // Checked on every kind, also those that carry neither.
    auto status = read_status(*object);
    // A text_delta carrying "status": "done" is therefore refused. Past this check, `*status` is
    // still an optional and may be empty.
    if (!status) return std::unexpected(std::move(status.error()));
    auto phase = read_phase(*object);
    if (!phase) return std::unexpected(std::move(phase.error()));

    const std::string_view k = *kind;
    if (k == "text_delta") return ProviderEvent(TextDelta{std::move(text)});
    if (k == "refusal_delta") return ProviderEvent(RefusalDelta{std::move(text)});
    if (k == "provider_text_delta") {
        // Other kinds replace a missing id with an empty string or pass on the absence; this one
        // insists on it. A present but empty id is accepted.
        if (!item_id) return std::unexpected(std::string("provider text delta requires item_id"));
        return ProviderEvent(ProviderTextDelta{output_index, std::move(*item_id), std::move(text)});
    }
    if (k == "provider_output_item_started")
        return output_item<ProviderOutputItemStarted>(*object, output_index, std::move(item_id), *status, *phase);
    if (k == "provider_output_item_completed")
        return output_item<ProviderOutputItemCompleted>(*object, output_index, std::move(item_id), *status, *phase);
    if (k == "reasoning_summary_delta")
        return ProviderEvent(ReasoningSummaryDelta{output_index, index_member(*object, "summary_index"),
                                                   item_id.value_or(std::string()), std::move(text)});
    if (k == "encrypted_reasoning")
        return ProviderEvent(EncryptedReasoning{output_index, item_id.value_or(std::string()),
                                                text_member(*object, "encrypted_content")});
    if (k == "reasoning_text_delta") return ProviderEvent(ReasoningTextDelta{std::move(text)});
    if (k == "tool_call_started")
        return ProviderEvent(ToolCallStarted{index, text_member(*object, "call_id"), text_member(*object, "name"),
                                             bool_member(*object, "custom"), optional_text_member(*object, "namespace"),
                                             caller_member(*object)});
    if (k == "tool_arguments_delta") return ProviderEvent(ToolArgumentsDelta{index, std::move(text)});
    if (k == "tool_call_completed") {
        CompletedToolCall call;
        call.call_id = text_member(*object, "call_id");
        call.name = text_member(*object, "name");
        call.raw_arguments = text_member(*object, "raw_arguments");
        call.namespace_ = optional_text_member(*object, "namespace");
        call.caller = caller_member(*object);
        call.item_id = std::move(item_id);
        // The `custom` member is read for tool_call_started only; a completed call is built with
        // false whatever the object says.
        call.custom = false;
        call.status = *status;
        return ProviderEvent(ToolCallCompleted{index, std::move(call)});
    }
    if (k == "hosted_tool_item_started")
        return hosted_item<HostedToolItemStarted>(*object, output_index, item_id.value_or(std::string()));
    if (k == "hosted_tool_item_progress")
        return ProviderEvent(HostedToolItemProgress{output_index, item_id.value_or(std::string()),
                                                    text_member(*object, "event_type"),
                                                    text_member(*object, "payload")});
    if (k == "hosted_tool_item_completed")
        return hosted_item<HostedToolItemCompleted>(*object, output_index, item_id.value_or(std::string()));
    if (k == "provider_text_annotation")
        return ProviderEvent(
            ProviderTextAnnotation{output_index, item_id.value_or(std::string()), text_member(*object, "annotation")});
    if (k == "usage") {
        TokenUsage usage;
        // Each counter is read independently, so a usage event with only input_tokens leaves the
        // other five as nullopt.
        usage.input_tokens = counter_member(*object, "input_tokens");
        usage.output_tokens = counter_member(*object, "output_tokens");
        usage.cached_input_tokens = counter_member(*object, "cached_input_tokens");
        usage.cache_creation_input_tokens = counter_member(*object, "cache_creation_input_tokens");
        usage.cache_creation_1h_input_tokens = counter_member(*object, "cache_creation_1h_input_tokens");
        usage.reasoning_tokens = counter_member(*object, "reasoning_tokens");
        return ProviderEvent(Usage{std::move(usage)});
    }
    if (k == "completed") return ProviderEvent(Completed{});
    if (k == "incomplete") return ProviderEvent(Incomplete{});
    if (k == "failed") {
        // An absent, mistyped or empty `text` gets the stock message; the failure class is fixed.
        return ProviderEvent(
            Failed{build_failure(records::FailureClass::provider_internal,
                                 text.empty() ? std::string("provider stream failed") : std::move(text))});
    }
    // Reached only after the status and phase checks, so an event with both an unknown kind and a
    // bad status reports the status.
    return std::unexpected("unknown event kind: " + *kind);
}

std::expected<std::vector<ProviderEvent>, std::string> read_fixture_events(std::string_view events_json) {
    auto parsed = json::parse_json_value(events_json);
    if (!parsed) return std::unexpected("invalid events: " + parsed.error().display());
    const json::Array* array = parsed->if_array();
    // Valid JSON that is not an array, such as a single event object, is refused with the reader's
    // own type-mismatch wording.
    if (array == nullptr)
        return std::unexpected("invalid events: " +
                               json::invalid_type(json::Found::of(*parsed), "a sequence").display());
    std::vector<ProviderEvent> events;
    events.reserve(array->size());
    for (const auto& element : *array) {
        auto event = read_fixture_provider_event(element);
        // The first bad element ends the read and drops the events gathered so far. Its text goes
        // up without the "invalid events: " prefix or the element's position.
        if (!event) return std::unexpected(std::move(event.error()));
        events.push_back(std::move(*event));
    }
    return events;
}

// ---------------------------------------------------------------------------------------------
// Python helpers

PyResult<std::vector<std::string>> convert_str_sequence(PyObject* value, const char* parameter) noexcept {
    try {
        // A str is itself a sequence in Python and would pass the second test, with "ab" read as
        // the two names "a" and "b", so it is excluded first.
        if (PyUnicode_Check(value) || !PySequence_Check(value)) return raise_wrong_type(value, "Sequence", parameter);
        // The length is taken once. If the sequence shrinks during the loop, PySequence_GetItem
        // fails and the error is reported; items added later are not read.
        const Py_ssize_t size = PySequence_Size(value);
        if (size < 0) return note_parameter(parameter);
        std::vector<std::string> texts;
        texts.reserve(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            // PySequence_GetItem returns a new reference, which `item` holds until the text has
            // been copied into the vector.
            PyRef item = PyRef::steal(PySequence_GetItem(value, i));
            if (!item) return note_parameter(parameter);
            auto text = convert_str(item.get(), parameter);
            if (!text) return error_set();
            texts.emplace_back(*text);
        }
        return texts;
    } catch (const std::bad_alloc&) {
        // The function is noexcept, so an allocation failure from the vector or a string must be
        // turned into MemoryError here or it would end the process.
        PyErr_NoMemory();
        return error_set();
    }
}

PyResult<PyRef> make_str_list(std::span<const std::string> texts) noexcept {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return error_set();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyObject* item = PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()));
        // The early return releases the list with its remaining slots still null, which list
        // deallocation allows.
        if (item == nullptr) return error_set();
        // Because the reference is handed over, `item` must not be released here.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
    }
    return list;
}

std::unexpected<PyErrorSet> raise_value_error(std::string_view message) noexcept {
    return raise(PyExc_ValueError, message);
}

std::unexpected<PyErrorSet> raise_public_error(const PublicError& error) noexcept {
    try {
        // Writing the JSON allocates and may throw, which is why this noexcept function has a try
        // block and raise_value_error has none.
        return raise(PyExc_ValueError, write_public_error_json(error));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return error_set();
    }
}

}  // namespace cvn::python
