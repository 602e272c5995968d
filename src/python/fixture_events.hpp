// What the three encoder fixtures share: the reader of their `events_json` argument (a JSON
// array of simplified event objects → ProviderEvent values, or one error text), the conversion
// of a sequence-of-str argument, the list-of-str result, and the ValueError that carries an
// encoder's public error. Holds no state.
#pragma once

#include <Python.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "json/value.hpp"
#include "python/errors.hpp"
#include "respond.hpp"

namespace cvn::python {

// The whole array, in order, or the first error text ("invalid events: …", "unknown event kind: x", …).
[[nodiscard]] std::expected<std::vector<events::ProviderEvent>, std::string> read_fixture_events(
    std::string_view events_json);
// One element of the array.
[[nodiscard]] std::expected<events::ProviderEvent, std::string> read_fixture_provider_event(const json::Value& element);
// The output item kind named by the object's `item_type`.
[[nodiscard]] std::expected<events::ProviderItemKind, std::string> read_fixture_item_kind(const json::Object& event);

// A Python sequence (not a str) whose items are all str, copied in order; otherwise the
// wrong-type TypeError with the parameter note.
PyResult<std::vector<std::string>> convert_str_sequence(PyObject* value, const char* parameter) noexcept;
// A new list of str, one per text.
PyResult<PyRef> make_str_list(std::span<const std::string> texts) noexcept;
// ValueError with the text (the reader's error texts reach Python unchanged).
std::unexpected<PyErrorSet> raise_value_error(std::string_view message) noexcept;
// ValueError whose message is the error's public_error_json text.
std::unexpected<PyErrorSet> raise_public_error(const PublicError& error) noexcept;

}  // namespace cvn::python
