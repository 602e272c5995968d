// The multipart reader fed arbitrary bytes in arbitrary pieces: it may refuse the body, but it
// never crashes, never hands out more content than it was fed, and always reaches an end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view boundary = (data[1] & 1) != 0 ? "B0" : "--weird boundary--";
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    (void)cvn::multipart::boundary_from_content_type(body);
    (void)cvn::multipart::is_valid_media_type(body);

    cvn::multipart::Parser parser{std::string(boundary)};
    std::size_t fed = 0;
    std::size_t handed_out = 0;
    for (std::size_t steps = 0;; ++steps) {
        if (steps > 4 * size + 64) std::abort();  // no progress: a loop
        const auto event = parser.next();
        using Kind = cvn::multipart::Event::Kind;
        if (event.kind == Kind::end || event.kind == Kind::error) break;
        if (event.kind == Kind::data) {
            if (event.data.empty()) std::abort();
            handed_out += event.data.size();
            if (handed_out > fed) std::abort();
        }
        if (event.kind == Kind::need_more) {
            if (fed == body.size()) {
                parser.finish();
            } else {
                const std::size_t n = piece < body.size() - fed ? piece : body.size() - fed;
                parser.feed(body.substr(fed, n));
                fed += n;
            }
        }
    }
    return 0;
}
