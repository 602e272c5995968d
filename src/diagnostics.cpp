// Owns the standard-error lock of the process; every diagnostic line goes through here.
#include "diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "json/writer.hpp"

namespace cvn::diagnostics {

namespace {

std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

// One write(2) loop under the lock: the bytes go straight to the descriptor, bypassing stdio
// buffers that another library might be filling from another thread.
void write_line(std::string_view line) {
#ifdef CVN_SILENT_DIAGNOSTICS
    // Fuzz builds: millions of inputs would bury the fuzzer's own report under these lines.
    (void)line;
    return;
#endif
    std::lock_guard lock(stderr_lock());
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string format_event_line(std::string_view event, const json::Object& fields) {
    json::Object object;
    object.reserve(fields.size() + 1);
    object.insert_new("event", json::Value(event));
    for (const auto& member : fields) {
        if (member.key == "event") continue;
        object.insert_new(member.key, member.value);
    }
    std::string line(kLinePrefix);
    json::serialize_json_value(json::Value(std::move(object)), line);
    line.push_back('\n');
    return line;
}

void emit_event(std::string_view event, const json::Object& fields) { write_line(format_event_line(event, fields)); }

void emit_sentence(std::string_view sentence) {
    std::string line;
    line.reserve(sentence.size() + 1);
    line.append(sentence);
    line.push_back('\n');
    write_line(line);
}

}  // namespace cvn::diagnostics
