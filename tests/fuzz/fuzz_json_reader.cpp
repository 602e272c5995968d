// Every reading of arbitrary bytes either fails with an error or gives a value that the writer
// turns into text which reads back to the same value, with the size function agreeing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    using namespace cvn::json;

    auto ordinary = parse_json_value(in);
    auto strict = parse_strict_json_value(in, 128);
    auto buffered = parse_buffered_content(in);

    // The three share one grammar; strict only refuses more.
    check(ordinary.has_value() == buffered.has_value());
    if (strict) check(ordinary && *strict == *ordinary);
    if (!ordinary) {
        check(!ordinary.error().message.empty() && ordinary.error().position.has_value());
        check(buffered.error().display() == ordinary.error().display());
        check(!strict);
        return 0;
    }
    check(to_value(*buffered) == *ordinary);

    const std::string text = serialize_json_value(*ordinary);
    check(serialized_size(*ordinary) == text.size());
    auto again = parse_json_value(text);
    check(again && *again == *ordinary);
    check(serialize_json_value(*again) == text);

    // Skipping accepts whatever parses.
    TextReader r(in);
    check(r.skip_value().has_value() && r.finish().has_value());
    return 0;
}
