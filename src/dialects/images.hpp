// Validation of generated images that providers return inside a stream: the data URL is split,
// the Base64 text decoded strictly, a WebP container walked, and the image decoded completely by
// the platform decoders (libpng, libjpeg-turbo, giflib, libwebp) under fixed size and allocation
// limits checked before any pixel buffer exists. Nothing is kept. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "records/failure.hpp"

namespace cvn::dialects {

inline constexpr std::size_t kMaxImageBase64Bytes = 16'777'216;
inline constexpr std::uint32_t kMaxImageSide = 16'384;
inline constexpr std::uint64_t kMaxImageAllocation = 67'108'864;
inline constexpr std::uint64_t kMaxWebpPixels = 16'777'216;

// malformed_response, no flags: "provider returned an invalid generated image".
[[nodiscard]] records::Failure build_invalid_image_failure();
// malformed_response, no flags: "provider generated image exceeds validation limits".
[[nodiscard]] records::Failure build_image_limits_failure();

// One element of a delta's "images" list: its image_url.url data URL, validated.
[[nodiscard]] std::expected<std::string, records::Failure> extract_image_data_url(const json::Value& entry);

// The image's data URL ("data:" + media type + ";base64," + text) once it decoded completely.
[[nodiscard]] std::expected<std::string, records::Failure> validate_generated_image(std::string_view media_type,
                                                                                    std::string_view base64);

// Strict RFC 4648 Base64: standard alphabet, canonical padding, zero trailing bits; none on error.
[[nodiscard]] std::expected<std::string, std::monostate> decode_strict_base64(std::string_view text);

struct WebpCanvas {
    bool set = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// The RIFF chunk walk of a WebP region (bytes after "WEBP", or an animation frame's chunks).
[[nodiscard]] std::expected<void, records::Failure> check_webp_chunks(std::string_view region, WebpCanvas& canvas,
                                                                      bool top_level);

// width × height × bytes per pixel in 64 bits; none on overflow.
[[nodiscard]] std::optional<std::uint64_t> checked_pixel_buffer_bytes(std::uint64_t width, std::uint64_t height,
                                                                      std::uint64_t bytes_per_pixel) noexcept;

}  // namespace cvn::dialects
