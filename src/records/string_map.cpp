// Owns nothing: the value-form string map reader.
#include "records/string_map.hpp"

namespace cvn::records {

Result<StringMap> read_string_map_value(const json::Value& value) {
    // The map rule is the same in every form; only the input differs.
    return read_buffered_string_map(Input::value(value));
}

}  // namespace cvn::records
