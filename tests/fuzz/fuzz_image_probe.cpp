// Generated images from a provider: arbitrary bytes as each of the four formats, through the
// strict Base64 and the decoders under their limits. Validation may refuse, but never crashes,
// and what it accepts comes back as the data URL of exactly those bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "dialects/images.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr std::string_view types[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};
    const std::string_view type = types[data[0] % 4];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The raw input as Base64 text: whatever decodes must encode back to the same text.
    if (auto decoded = cvn::dialects::decode_strict_base64(bytes)) check(base64(*decoded) == bytes);

    const std::string text = base64(bytes);
    auto decoded = cvn::dialects::decode_strict_base64(text);
    check(decoded && *decoded == bytes);
    if (auto url = cvn::dialects::validate_generated_image(type, text)) {
        check(*url == "data:" + std::string(type) + ";base64," + text);
    }
    return 0;
}
