// The reader of header-like maps (string to string) from a parsed JSON value. The buffered
// form is the engine's read_buffered_string_map. Pure; the maps keep no order.
#pragma once

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/reading.hpp"

namespace cvn::records {

// An object whose every member value is a string. Anything else fails with the invalid-type
// error expecting "a map" (not an object) or "a string" (the first bad member ends the read).
[[nodiscard]] Result<StringMap> read_string_map_value(const json::Value& value);

}  // namespace cvn::records
