// The split's reader against the ordinary one: the first byte sets a small part threshold, the
// rest is the text. Both accept the same texts; where the ordinary value has a string at or over
// the threshold the split's value has a marker whose part holds exactly that string's literal,
// and everywhere else the two values are equal. Reading from a file gives the same value.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "capture/json_parts.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using namespace cvn;

// Traps instead of using assert, so the checks also hold in builds that define NDEBUG.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// An input may contain this key itself. That does no harm in the comparison, which decides from
// the ordinary value where a marker is due.
constexpr std::string_view kKey = "$fuzz_part";

// Opened on first use and shared by all later runs in the process.
const std::shared_ptr<capture::SpillBudget>& budget() {
    static const std::shared_ptr<capture::SpillBudget> b = [] {
        // mkdtemp replaces the X's in place, so the string must be writable. It is static so that
        // the exit handler, which captures nothing, can still read the final path.
        static std::string pattern = "/tmp/cvn-fuzz-json-parts-XXXXXX";
        check(::mkdtemp(pattern.data()) != nullptr);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(pattern, ignored);
        });
        auto opened = capture::SpillBudget::open(records::SpillConfiguration{pattern, 1ull << 40, 1 << 16, 1 << 20, 4096});
        check(opened.has_value());
        return *opened;
    }();
    return b;
}

// An unreadable file gives an empty string, which never equals a literal because a literal has at
// least its two quotes.
std::string contents(const capture::SplitPart& p) {
    std::ifstream in(p.part->path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Walks both trees together, led by the ordinary one. `used` has one flag per part and is shared
// by the whole walk.
void compare(const json::Value& ours, const json::Value& ordinary, const capture::SplitContext& context,
             std::vector<bool>& used) {
    // The size is that of the decoded string, not its spelling: with a threshold of 2, a string
    // written as the escape \n is one byte and stays inline. A threshold of 0 splits even empty
    // strings.
    if (const std::string* s = ordinary.if_string(); s != nullptr && s->size() >= context.threshold) {
        const json::Object* marker = ours.if_object();
        check(marker != nullptr && marker->size() == 1 && marker->at_index(0).key == kKey);
        const json::Value& index = marker->at_index(0).value;
        // The range test must come before the `used` lookup. The flag stops two markers from
        // naming the same part.
        check(index.is_u64() && index.as_u64() < context.parts.size() && !used[index.as_u64()]);
        used[index.as_u64()] = true;
        std::string literal;
        // The part must match the writer's spelling, whatever escapes the input used.
        json::write_json_string(*s, literal);
        check(contents(context.parts[index.as_u64()]) == literal);
        return;
    }
    // Equal kinds are settled first, since the branches below read `ours` as the kind found in
    // `ordinary`.
    check(ours.kind() == ordinary.kind());
    if (const json::Array* a = ordinary.if_array()) {
        const json::Array& b = ours.as_array();
        check(a->size() == b.size());
        for (std::size_t i = 0; i < a->size(); ++i) compare(b[i], (*a)[i], context, used);
    } else if (const json::Object* o = ordinary.if_object()) {
        const json::Object& b = ours.as_object();
        check(o->size() == b.size());
        // Members are compared by position, so their order must match too. Keys are never split,
        // however long.
        for (std::size_t i = 0; i < o->size(); ++i) {
            check(o->at_index(i).key == b.at_index(i).key);
            compare(b.at_index(i).value, o->at_index(i).value, context, used);
        }
    } else {
        check(ours == ordinary);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Gives 0 to 31, so short inputs reach both sides of the threshold; a first byte of 37 gives
    // 5.
    const std::uint64_t threshold = data[0] % 32;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    capture::SplitContext context{std::string(kKey), budget(), threshold, {}, false};
    auto ours = capture::read_json_with_parts(text, context);
    auto ordinary = json::parse_json_value(text);
    check(ours.has_value() == ordinary.has_value());
    if (!ours) return 0;
    // Sized only now, because the read above fills `context.parts`.
    std::vector<bool> used(context.parts.size(), false);
    compare(*ours, *ordinary, context, used);

    const std::string path = budget()->directory() + "/input";
    {
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the file is opened for reading. Truncation drops what a longer earlier input left
        // at the same path.
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0);
    // A fresh context starts with no parts, so the markers can carry the same indexes as in the
    // first reading and the values can be compared directly.
    capture::SplitContext again{std::string(kKey), budget(), threshold, {}, false};
    auto from_file = capture::read_json_with_parts(fd, again);
    ::close(fd);
    check(from_file && *from_file == *ours && again.parts.size() == context.parts.size());
    return 0;
}
