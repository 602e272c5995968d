// Every reading of arbitrary bytes either fails with an error or gives a value that the writer
// turns into text which reads back to the same value, with the size function agreeing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/deferred.hpp"
#include "json/reader.hpp"
#include "json/text_object.hpp"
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

    // A value kept as its text reads as the parse reads it: refused in its words, or with the
    // parse's tree and members.
    {
        TextReader r(in);
        auto deferred = DeferredValue::read(r);
        const bool whole = deferred && r.finish().has_value();
        check(whole == ordinary.has_value());
        if (!deferred && !ordinary) {
            TextReader p(in);
            check(deferred.error().display() == p.parse_value().error().display());
        }
        if (whole) {
            static constexpr std::string_view kKeys[] = {"a", "logprobs", ""};
            std::optional<Value> found[3];
            deferred->members(kKeys, found);
            for (std::size_t i = 0; i < 3; ++i) {
                const Value* member = ordinary->find(kKeys[i]);
                check(found[i].has_value() == (member != nullptr));
                if (member) check(*found[i] == *member);
            }
            check(deferred->get() == *ordinary);
        }
    }

    // A string decoded into a caller's string is parse_string's, and the escaped text it
    // reports is the writer's own.
    if (!in.empty() && in.front() == '"') {
        TextReader general(in);
        general.eat();
        const auto expected = general.parse_string();
        TextReader into(in);
        into.eat();
        std::string out;
        std::optional<std::string_view> escaped;
        const auto got = into.parse_string_into(out, &escaped);
        check(got.has_value() == expected.has_value() && into.offset() == general.offset());
        if (expected) {
            check(out == *expected);
            if (escaped) {
                std::string written;
                append_json_escaped(out, written);
                check(written == *escaped);
            }
        } else {
            check(got.error().display() == expected.error().display());
        }
    }

    // An object kept as its text accepts what the parse accepts, and both it and any value
    // written back from its text are what the tree writes.
    {
        auto kept = TextObject::read(in);
        check(kept.has_value() == (ordinary && ordinary->is_object()));
        if (kept) {
            std::string written;
            kept->write(written);
            check(written == serialize_json_value(*ordinary));
        }
        if (ordinary) {
            std::string compact;
            append_compact_json(in, compact);
            check(compact == serialize_json_value(*ordinary));
        }
    }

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
