// Generated image validation. The C decoders report errors by longjmp, so each decoder call that
// may jump runs in a small function whose frame holds only plain values; buffers and decoder
// structs live in the caller and are released there.
#include "dialects/images.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "respond.hpp"

namespace cvn::dialects {

namespace {

// Checks an image that a provider sent as Base64 inside a stream by decoding it completely and
// throwing the pixels away. extract_image_data_url splits the data URL and hands over to
// validate_generated_image, which decodes the text, picks one decoder by media type and rebuilds
// the URL from the original text on success. The decoders answer with a Verdict, which is turned
// into one of two failures only at the end. In each decoder the declared size is checked between
// opening and decoding, so an oversized header costs no pixel work. WebP additionally needs its
// chunks walked by check_webp_chunks before the library sees the bytes.
enum class Verdict { ok, invalid, limits };

constexpr std::string_view kInvalidImageMessage = "provider returned an invalid generated image";
constexpr std::string_view kImageLimitsMessage = "provider generated image exceeds validation limits";

// Little-endian reads without a bounds check: the caller must have proved that the bytes exist.
// Each char passes through unsigned char first, because a byte of 0x80 or more could otherwise
// sign-extend and spoil the upper bits. The bytes 2A 01 give 0x012A, which is 298.
std::uint32_t le16(std::string_view s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8;
}
std::uint32_t le24(std::string_view s, std::size_t at) {
    return le16(s, at) | static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16;
}
std::uint32_t le32(std::string_view s, std::size_t at) {
    return le24(s, at) | static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

std::unexpected<records::Failure> invalid() { return std::unexpected(build_invalid_image_failure()); }
std::unexpected<records::Failure> limits() { return std::unexpected(build_image_limits_failure()); }

// The side tests run first and short-circuit, so the product is formed only for sides up to 16384
// and cannot wrap. 4096 × 4096 is exactly 16777216 and passes; 4097 × 4096 does not.
bool side_or_area_over(std::uint64_t w, std::uint64_t h) {
    return w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxWebpPixels;
}

// Compares the size coded in a bitstream with the size its container promised. An unset canvas, as
// in a simple file without VP8X, leaves nothing to compare, so only the limits and the zero test
// apply.
std::expected<void, records::Failure> check_webp_bitstream_size(std::uint32_t w, std::uint32_t h,
                                                                const WebpCanvas& canvas) {
    if (side_or_area_over(w, h)) return limits();
    if (w == 0 || h == 0) return invalid();
    if (canvas.set && (w != canvas.width || h != canvas.height)) return invalid();
    return {};
}

// What a decoder reports once its header is open.
struct ImageInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t bytes_per_pixel = 0;
    // Kept apart from bytes_per_pixel so that check_decoded_size can hold both our estimate and
    // the decoder's figure to the same limit.
    std::uint64_t total_bytes = 0;  // the decoder's own count of its output
};

// The explicit size check between opening and decoding.
Verdict check_decoded_size(const ImageInfo& info) {
    if (info.width > kMaxImageSide || info.height > kMaxImageSide) return Verdict::limits;
    auto bytes = checked_pixel_buffer_bytes(info.width, info.height, info.bytes_per_pixel);
    if (!bytes || *bytes > kMaxImageAllocation) return Verdict::limits;
    if (info.total_bytes > kMaxImageAllocation) return Verdict::limits;
    return Verdict::ok;
}

// ---- allocation accounting for decoders that take an allocator

struct AllocationBudget {
    // Sum of the sizes requested and not yet freed; the headers themselves are not counted.
    std::uint64_t live = 0;
};

// Sits directly in front of each block so that budget_free can learn the size. The alignment makes
// sizeof a multiple of the strictest alignment, so the pointer just past the header suits any
// ordinary type.
struct alignas(std::max_align_t) AllocationHeader {
    std::size_t size;
};

void* budget_malloc(AllocationBudget& budget, std::size_t size) {
    // Testing size alone first keeps the sum from wrapping, since live never exceeds the limit
    // either. A null return is what libpng expects from an allocator that has run out.
    if (size > kMaxImageAllocation || budget.live + size > kMaxImageAllocation) return nullptr;
    auto* header = static_cast<AllocationHeader*>(std::malloc(sizeof(AllocationHeader) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    budget.live += size;
    return header + 1;
}

void budget_free(AllocationBudget& budget, void* p) {
    if (p == nullptr) return;
    // Steps back over the header that budget_malloc placed there, so only pointers from
    // budget_malloc may arrive here.
    auto* header = static_cast<AllocationHeader*>(p) - 1;
    budget.live -= header->size;
    std::free(header);
}

// ---- PNG

struct PngSource {
    const unsigned char* data;
    std::size_t size;
    // Never passes size, which keeps the subtraction in png_read_bytes from wrapping.
    std::size_t pos;
};

// libpng expects exactly n bytes or an error, so a short source jumps out through png_error and
// nothing is copied.
void png_read_bytes(png_structp png, png_bytep out, std::size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (src->size - src->pos < n) png_error(png, "truncated");
    std::memcpy(out, src->data + src->pos, n);
    src->pos += n;
}
// Must not return, because libpng cannot continue after an error. The jump lands in whichever of
// png_open and png_decode_rows called setjmp last and is still running.
void png_on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_on_warning(png_structp, png_const_charp) {}
png_voidp png_budget_malloc(png_structp png, png_alloc_size_t size) {
    return budget_malloc(*static_cast<AllocationBudget*>(png_get_mem_ptr(png)), size);
}
void png_budget_free(png_structp png, png_voidp p) {
    budget_free(*static_cast<AllocationBudget*>(png_get_mem_ptr(png)), p);
}

// Reads the header and fixes the output format, returning false if libpng reports an error. The
// figures in out are meaningful only after true.
bool png_open(png_structp png, png_infop info, ImageInfo* out, int* passes) {
    if (setjmp(png_jmpbuf(png))) return false;
    // These limits act while the header is being read, before check_decoded_size has any figures.
    // A breach is a libpng error, so it ends as invalid.
    png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
    png_set_chunk_malloc_max(png, kMaxImageAllocation);
    png_read_info(png, info);
    // Palette images become RGB, low grey depths become 8 bits and transparency becomes an alpha
    // channel. Both this and the interlace request have to precede png_read_update_info, since the
    // sizes read below describe the transformed output.
    png_set_expand(png);
    *passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    std::uint64_t channels = png_get_channels(png, info);
    std::uint64_t depth = png_get_bit_depth(png, info);
    // Expansion leaves a depth of 8 or 16 bits. A 16-bit RGBA image counts 4 × 2 = 8 bytes per
    // pixel.
    out->bytes_per_pixel = channels * (depth == 16 ? 2 : 1);
    out->total_bytes = static_cast<std::uint64_t>(png_get_rowbytes(png, info)) * out->height;
    return true;
}

bool png_decode_rows(png_structp png, png_infop info, png_bytep row, int passes, std::uint32_t height) {
    if (setjmp(png_jmpbuf(png))) return false;
    // An interlaced image needs several passes, each over the full height, whereas a plain one has
    // a single pass. The same row buffer is overwritten every time because the pixels are not
    // wanted.
    for (int pass = 0; pass < passes; ++pass)
        for (std::uint32_t y = 0; y < height; ++y) png_read_row(png, row, nullptr);
    // Reads on to the end of the file, so damage after the last row also refuses the image.
    png_read_end(png, info);
    return true;
}

Verdict decode_png(std::string_view bytes) {
    // Declared before the decoder because libpng keeps a pointer to it and still calls
    // png_budget_free while being destroyed.
    AllocationBudget budget;
    PngSource source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_on_error, png_on_warning, &budget,
                                               png_budget_malloc, png_budget_free);
    if (png == nullptr) return Verdict::invalid;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return Verdict::invalid;
    }
    png_set_read_fn(png, &source, png_read_bytes);
    ImageInfo image;
    int passes = 1;
    Verdict verdict = Verdict::invalid;
    if (png_open(png, info, &image, &passes)) {
        verdict = check_decoded_size(image);
        if (verdict == Verdict::ok) {
            // The vector lives here and not in png_decode_rows, since a longjmp past its
            // destructor would be undefined behaviour. The row size is known only after png_open
            // has updated the info.
            std::vector<png_byte> row(png_get_rowbytes(png, info) + 1);
            if (!png_decode_rows(png, info, row.data(), passes, image.height)) verdict = Verdict::invalid;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return verdict;
}

// ---- JPEG

struct JpegError {
    // Has to stay the first member: the handlers receive a pointer to this base and cast it back
    // to JpegError to reach jump.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void jpeg_on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
// Warnings (corrupt or truncated data that the library would paper over) refuse the image.
void jpeg_on_message(j_common_ptr cinfo, int level) {
    // libjpeg uses -1 for warnings and zero or more for trace messages, so only warnings jump.
    if (level < 0) std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr) {}

// Creates the decoder and reads the header under its own setjmp. On false the caller keeps its
// initial invalid verdict and still destroys the struct.
bool jpeg_open(jpeg_decompress_struct* cinfo, JpegError* error, std::string_view bytes, ImageInfo* out) {
    if (setjmp(error->jump)) return false;
    jpeg_create_decompress(cinfo);
    cinfo->mem->max_memory_to_use = static_cast<long>(kMaxImageAllocation);
    jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
    if (cinfo->image_width > kMaxImageSide || cinfo->image_height > kMaxImageSide) return false;
    if (cinfo->jpeg_color_space == JCS_GRAYSCALE) {
        cinfo->out_color_space = JCS_GRAYSCALE;
    } else if (cinfo->jpeg_color_space != JCS_CMYK && cinfo->jpeg_color_space != JCS_YCCK) {
        cinfo->out_color_space = JCS_RGB;
    }
    // Must follow the choice of colour space, because output_components and the output size are
    // derived from it.
    jpeg_calc_output_dimensions(cinfo);
    out->width = cinfo->output_width;
    out->height = cinfo->output_height;
    // CMYK is delivered as RGB, so it counts three bytes like any colour image.
    out->bytes_per_pixel = cinfo->out_color_space == JCS_GRAYSCALE ? 1 : 3;
    out->total_bytes = static_cast<std::uint64_t>(cinfo->output_width) * cinfo->output_height *
                       static_cast<std::uint64_t>(cinfo->output_components);
    return true;
}

// Sets the jump target again, as the one from jpeg_open died with that frame. Jumping to it from
// here would be undefined.
bool jpeg_decode_rows(jpeg_decompress_struct* cinfo, JpegError* error, JSAMPLE* row) {
    if (setjmp(error->jump)) return false;
    if (!jpeg_start_decompress(cinfo)) return false;
    JSAMPROW rows[1] = {row};
    // output_scanline is advanced by the library with each line read. The source is wholly in
    // memory, so a call that delivers no line is treated as failure.
    while (cinfo->output_scanline < cinfo->output_height) {
        if (jpeg_read_scanlines(cinfo, rows, 1) != 1) return false;
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

Verdict decode_jpeg(std::string_view bytes) {
    // Zeroed so that jpeg_destroy_decompress finds a null memory manager and does nothing if
    // creation failed early.
    jpeg_decompress_struct cinfo{};
    JpegError error{};
    cinfo.err = jpeg_std_error(&error.base);
    error.base.error_exit = jpeg_on_error;
    error.base.emit_message = jpeg_on_message;
    error.base.output_message = jpeg_quiet;
    ImageInfo image;
    Verdict verdict = Verdict::invalid;
    if (jpeg_open(&cinfo, &error, bytes, &image)) {
        verdict = check_decoded_size(image);
        if (verdict == Verdict::ok) {
            std::vector<JSAMPLE> row(
                static_cast<std::size_t>(image.width) * static_cast<std::size_t>(cinfo.output_components) + 1);
            if (!jpeg_decode_rows(&cinfo, &error, row.data())) verdict = Verdict::invalid;
        }
    }
    jpeg_destroy_decompress(&cinfo);
    return verdict;
}

// ---- GIF

struct GifSource {
    std::string_view bytes;
    std::size_t pos = 0;
};

// Hands out what is left when fewer than n bytes remain. giflib compares the count with its
// request and reports the shortfall as an error, so truncated files fail at the call that needed
// the data.
int gif_read_bytes(GifFileType* gif, GifByteType* out, int n) {
    auto* src = static_cast<GifSource*>(gif->UserData);
    std::size_t want = n < 0 ? 0 : static_cast<std::size_t>(n);
    std::size_t take = std::min(want, src->bytes.size() - src->pos);
    std::memcpy(out, src->bytes.data() + src->pos, take);
    src->pos += take;
    return static_cast<int>(take);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// Every frame is decoded line by line into one reused line buffer; the per-frame records giflib
// keeps are released after each frame so that a file of many frames cannot grow them unbounded.
Verdict decode_gif(std::string_view bytes) {
    GifSource source{bytes};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gif_read_bytes, &error));
    if (!gif) return Verdict::invalid;
    // giflib holds the sizes as int, so they are tested for sign and range before the casts to
    // unsigned below.
    if (gif->SWidth <= 0 || gif->SHeight <= 0 || gif->SWidth > static_cast<int>(kMaxImageSide) ||
        gif->SHeight > static_cast<int>(kMaxImageSide))
        return Verdict::invalid;
    ImageInfo image;
    image.width = static_cast<std::uint32_t>(gif->SWidth);
    image.height = static_cast<std::uint32_t>(gif->SHeight);
    // Counted as if the screen were built in RGBA, which bounds the logical screen although only
    // one line is ever held.
    image.bytes_per_pixel = 4;
    image.total_bytes = static_cast<std::uint64_t>(image.width) * image.height * 4;
    if (Verdict v = check_decoded_size(image); v != Verdict::ok) return v;
    std::vector<GifPixelType> line;
    bool any_frame = false;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return Verdict::invalid;
        if (record == TERMINATE_RECORD_TYPE) break;
        if (record == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return Verdict::invalid;
            int w = gif->Image.Width;
            int h = gif->Image.Height;
            // A frame carries its own size, separate from the screen checked above, and that size
            // decides the length of the line buffer.
            if (w <= 0 || h <= 0 || w > static_cast<int>(kMaxImageSide) || h > static_cast<int>(kMaxImageSide))
                return Verdict::invalid;
            // The pixels are indices, so a frame with neither a local nor a global colour table
            // has no colours to refer to.
            if (gif->Image.ColorMap == nullptr && gif->SColorMap == nullptr) return Verdict::invalid;
            line.resize(static_cast<std::size_t>(w));
            for (int y = 0; y < h; ++y)
                if (DGifGetLine(gif.get(), line.data(), w) == GIF_ERROR) return Verdict::invalid;
            GifFreeSavedImages(gif.get());
            // giflib uses ImageCount as the index of the next saved record. Left at 1 after the
            // array was freed, it would point past the newly allocated single element.
            gif->ImageCount = 0;
            any_frame = true;
        } else if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return Verdict::invalid;
            // An extension is a chain of sub-blocks ended by a null block. It must be read to that
            // end before the next record type can be read.
            while (block != nullptr)
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return Verdict::invalid;
        } else {
            return Verdict::invalid;
        }
    }
    // A file that holds only extensions and a terminator parses without error but shows nothing,
    // so it is refused.
    return any_frame ? Verdict::ok : Verdict::invalid;
}

// ---- WebP (the container was walked before)

Verdict decode_webp(std::string_view bytes) {
    // Expects bytes whose container already passed check_webp_chunks. Still images are decoded
    // into one buffer, animations frame by frame through the demux library.
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return Verdict::invalid;
    if (features.width <= 0 || features.height <= 0 || features.width > static_cast<int>(kMaxImageSide) ||
        features.height > static_cast<int>(kMaxImageSide))
        return Verdict::invalid;
    ImageInfo image;
    image.width = static_cast<std::uint32_t>(features.width);
    image.height = static_cast<std::uint32_t>(features.height);
    image.bytes_per_pixel = features.has_alpha || features.has_animation ? 4 : 3;
    image.total_bytes = static_cast<std::uint64_t>(image.width) * image.height * image.bytes_per_pixel;
    if (Verdict v = check_decoded_size(image); v != Verdict::ok) return v;
    if (!features.has_animation) {
        // The size check above keeps stride × height within 67108864, and a stride is at most
        // 16384 × 4 = 65536, so neither the product nor the int casts can overflow.
        std::size_t stride = static_cast<std::size_t>(image.width) * image.bytes_per_pixel;
        std::vector<std::uint8_t> pixels(stride * image.height);
        std::uint8_t* out =
            image.bytes_per_pixel == 4
                ? WebPDecodeRGBAInto(data, bytes.size(), pixels.data(), pixels.size(), static_cast<int>(stride))
                : WebPDecodeRGBInto(data, bytes.size(), pixels.data(), pixels.size(), static_cast<int>(stride));
        return out != nullptr ? Verdict::ok : Verdict::invalid;
    }
    WebPData whole{data, bytes.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return Verdict::invalid;
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&whole, &options);
    if (decoder == nullptr) return Verdict::invalid;
    // Starts as ok, unlike in the other decoders. Failures from here on only change the verdict,
    // so that control always reaches WebPAnimDecoderDelete.
    Verdict verdict = Verdict::ok;
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder, &info) || info.frame_count == 0) verdict = Verdict::invalid;
    while (verdict == Verdict::ok && WebPAnimDecoderHasMoreFrames(decoder)) {
        // Points into memory owned by the decoder, so it is not freed here.
        std::uint8_t* frame = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder, &frame, &timestamp)) verdict = Verdict::invalid;
    }
    WebPAnimDecoderDelete(decoder);
    return verdict;
}

int base64_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Shares its failure class with the limits failure below; only the message tells the two apart.
records::Failure build_invalid_image_failure() {
    return build_failure(records::FailureClass::malformed_response, std::string(kInvalidImageMessage));
}

records::Failure build_image_limits_failure() {
    return build_failure(records::FailureClass::malformed_response, std::string(kImageLimitsMessage));
}

std::optional<std::uint64_t> checked_pixel_buffer_bytes(std::uint64_t width, std::uint64_t height,
                                                        std::uint64_t bytes_per_pixel) noexcept {
    std::uint64_t area = 0;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(width, height, &area) || __builtin_mul_overflow(area, bytes_per_pixel, &bytes))
        return std::nullopt;
    return bytes;
}

// Works in groups of four characters, each giving three bytes less its padding. Empty text is
// valid and gives an empty string; whitespace and line breaks are refused because they have no
// value in the alphabet.
std::expected<std::string, std::monostate> decode_strict_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(std::monostate{});
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + static_cast<std::size_t>(k)];
            // Padding counts only in the last two places of the final group. Anywhere else '='
            // goes on to base64_value, which gives -1 and refuses the text.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::unexpected(std::monostate{});  // data after padding
            v[k] = base64_value(c);
            if (v[k] < 0) return std::unexpected(std::monostate{});
        }
        std::uint32_t n = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        // The low bits that padding leaves unused must be zero, so that each byte string has a
        // single spelling. "QQ==" has v[1] = 16, whose low four bits are clear, and gives "A";
        // "QR==" has 17 and is refused, though it would decode to the same byte.
        if (pad == 2 && (v[1] & 0x0F) != 0) return std::unexpected(std::monostate{});
        if (pad == 1 && (v[2] & 0x03) != 0) return std::unexpected(std::monostate{});
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

// Walks chunks made of a 4-byte id, a 4-byte size and a payload. At top level canvas is filled by
// VP8X; for an animation frame the caller passes it already set. Chunks with other ids only have
// their size checked. An empty region succeeds.
std::expected<void, records::Failure> check_webp_chunks(std::string_view region, WebpCanvas& canvas, bool top_level) {
    std::size_t pos = 0;
    while (pos < region.size()) {
        std::uint64_t left = region.size() - pos;
        if (left < 8) return invalid();
        std::string_view id = region.substr(pos, 4);
        // Held in 64 bits so that adding the 8 header bytes cannot wrap, even for a size near
        // 2^32.
        std::uint64_t size = le32(region, pos + 4);
        if (size + 8 > left) return invalid();
        std::string_view payload = region.substr(pos + 8, static_cast<std::size_t>(size));
        if (id == "VP8X") {
            // A set canvas refuses a second VP8X. Refusing VP8X and ANMF below the top level also
            // limits the recursion to one step.
            if (!top_level || canvas.set || size < 10) return invalid();
            std::uint64_t w = 1 + static_cast<std::uint64_t>(le24(payload, 4));
            std::uint64_t h = 1 + static_cast<std::uint64_t>(le24(payload, 7));
            if (side_or_area_over(w, h)) return limits();
            canvas = WebpCanvas{true, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
        } else if (id == "ANMF") {
            if (!top_level || size < 16 || !canvas.set) return invalid();
            // Offsets are stored halved and sides less one. Stored x = 5 and width 89 mean 10 and
            // 90, which exactly fill a canvas 100 wide.
            std::uint64_t x = 2 * static_cast<std::uint64_t>(le24(payload, 0));
            std::uint64_t y = 2 * static_cast<std::uint64_t>(le24(payload, 3));
            std::uint64_t w = 1 + static_cast<std::uint64_t>(le24(payload, 6));
            std::uint64_t h = 1 + static_cast<std::uint64_t>(le24(payload, 9));
            if (side_or_area_over(w, h)) return limits();
            if (x + w > canvas.width || y + h > canvas.height) return invalid();
            // The frame's size stands in for the canvas in the nested walk, so the bitstream
            // inside must match its own frame and not the whole picture. The chunks begin after
            // the 16-byte frame header.
            WebpCanvas frame{true, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
            if (auto ok = check_webp_chunks(payload.substr(16), frame, false); !ok) return ok;
        } else if (id == "VP8 ") {
            if (size < 10) return invalid();
            // A clear lowest bit marks a key frame, the only kind that carries the start code and
            // size tested next. The mask below keeps the 14 size bits and drops the two scaling
            // bits.
            if ((static_cast<unsigned char>(payload[0]) & 1) != 0) return invalid();
            if (payload.substr(3, 3) != std::string_view("\x9D\x01\x2A", 3)) return invalid();
            if (auto ok = check_webp_bitstream_size(le16(payload, 6) & 0x3FFF, le16(payload, 8) & 0x3FFF, canvas); !ok)
                return ok;
        } else if (id == "VP8L") {
            if (size < 5) return invalid();
            std::uint32_t bits = le32(payload, 1);
            // The word packs two 14-bit sides less one, an alpha bit and a 3-bit version. The
            // upper bound forces the version to zero. A word of 16386 gives width 2 + 1 = 3 and
            // height 1 + 1 = 2.
            if (bits > 0x1FFFFFFF || static_cast<unsigned char>(payload[0]) != 0x2F) return invalid();
            if (auto ok = check_webp_bitstream_size(1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF), canvas); !ok)
                return ok;
        }
        // Chunks are padded to an even length: a size of 5 advances 5 + 8 + 1 = 14. A missing pad
        // byte is refused even on the last chunk.
        std::uint64_t advance = size + 8 + (size % 2);
        if (advance > left) return invalid();
        pos += static_cast<std::size_t>(advance);
    }
    return {};
}

std::expected<std::string, records::Failure> validate_generated_image(std::string_view media_type,
                                                                      std::string_view base64) {
    enum class Format { png, jpeg, gif, webp };
    Format format{};
    if (media_type == "image/png") {
        format = Format::png;
    } else if (media_type == "image/jpeg") {
        format = Format::jpeg;
    } else if (media_type == "image/gif") {
        format = Format::gif;
    } else if (media_type == "image/webp") {
        format = Format::webp;
    } else {
        return invalid();
    }
    // Tested before decoding, so the decoded copy stays within 12582912 bytes.
    if (base64.size() > kMaxImageBase64Bytes) return limits();
    auto bytes = decode_strict_base64(base64);
    if (!bytes) return invalid();
    std::string_view data = *bytes;
    Verdict verdict = Verdict::invalid;
    switch (format) {
        case Format::png: verdict = decode_png(data); break;
        case Format::jpeg: verdict = decode_jpeg(data); break;
        case Format::gif: verdict = decode_gif(data); break;
        case Format::webp: {
            if (data.size() < 12 || data.substr(0, 4) != "RIFF" || data.substr(8, 4) != "WEBP") return invalid();
            // The RIFF size leaves out the first 8 bytes, so a 100-byte file must declare 92.
            // Missing and trailing bytes are both refused.
            if (static_cast<std::uint64_t>(le32(data, 4)) + 8 != data.size()) return invalid();
            WebpCanvas canvas;
            if (auto ok = check_webp_chunks(data.substr(12), canvas, true); !ok) return std::unexpected(ok.error());
            verdict = decode_webp(data);
            break;
        }
    }
    if (verdict == Verdict::invalid) return invalid();
    if (verdict == Verdict::limits) return limits();
    std::string url;
    // 5 and 8 are the lengths of "data:" and ";base64,".
    url.reserve(5 + media_type.size() + 8 + base64.size());
    url.append("data:").append(media_type).append(";base64,").append(base64);
    return url;
}

std::expected<std::string, records::Failure> extract_image_data_url(const json::Value& entry) {
    const json::Value* image_url = entry.find("image_url");
    const json::Value* url = image_url != nullptr ? image_url->find("url") : nullptr;
    const std::string* text = url != nullptr ? url->if_string() : nullptr;
    if (text == nullptr) return invalid();
    std::string_view s = *text;
    if (s.size() < 5 || !s.starts_with("data:")) return invalid();
    std::string_view rest = s.substr(5);
    // The first marker splits the URL. In "data:image/png;base64,iVBO" it lies at 9 within rest,
    // so the media type is "image/png" and the text starts at 17. Extra parameters would stay in
    // the media type and be refused there.
    std::size_t marker = rest.find(";base64,");
    if (marker == std::string_view::npos) return invalid();
    return validate_generated_image(rest.substr(0, marker), rest.substr(marker + 8));
}

}  // namespace cvn::dialects
