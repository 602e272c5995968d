// The audio duration probe. See probe.hpp.
#include "audio/probe.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version_major.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

namespace cvn::audio {

namespace {

// The demuxers the probe may use; anything else (playlists, image sequences, raw streams that
// guess a format from a few bytes) never opens.
constexpr const char* kDemuxers = "flac,mp3,mov,matroska,ogg,wav";
constexpr int kReadBuffer = 65'536;
// The largest block libav may allocate. An upload is at most 25 MiB and nothing a demuxer reads
// from it needs more; a header that claims more (a RIFF INFO tag of 4 GiB in a file of a few
// hundred bytes) would otherwise have that much allocated and zeroed per request.
constexpr std::size_t kMaxLibavBlock = std::size_t{32} << 20;
constexpr unsigned __int128 kNanosPerSecond = 1'000'000'000;

// A read cursor over the caller's bytes, which it only views. The position stays within 0 and the
// size, and read_memory relies on that when it subtracts.
struct MemorySource {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
};

// Called by libav to refill its buffer. A short read is normal near the end: with 100 bytes left
// and 65,536 asked for, it returns 100, and the next call returns AVERROR_EOF, the code by which
// libav recognises the end.
int read_memory(void* opaque, std::uint8_t* buffer, int size) {
    auto* source = static_cast<MemorySource*>(opaque);
    const std::size_t left = source->bytes.size() - source->position;
    if (left == 0) return AVERROR_EOF;
    const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
    std::memcpy(buffer, source->bytes.data() + source->position, n);
    source->position += n;
    return static_cast<int>(n);
}

// Called by libav to move the cursor. AVSEEK_SIZE asks only for the total size and moves nothing,
// and AVSEEK_FORCE is masked off because it does not change the target. A refused seek leaves the
// position as it was.
std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
    auto* source = static_cast<MemorySource*>(opaque);
    const auto size = static_cast<std::int64_t>(source->bytes.size());
    if ((whence & AVSEEK_SIZE) != 0) return size;
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = static_cast<std::int64_t>(source->position); break;
        case SEEK_END: base = size; break;
        default: return AVERROR(EINVAL);
    }
    // Bounding the offset by the size first keeps the addition below from overflowing. With 1,000
    // bytes and the cursor at 900, a relative seek of 200 passes here but is refused as target
    // 1,100. A target equal to the size is allowed, and the next read then reports the end.
    if (offset > size || offset < -size) return AVERROR(EINVAL);
    const std::int64_t target = base + offset;
    if (target < 0 || target > size) return AVERROR(EINVAL);
    source->position = static_cast<std::size_t>(target);
    return target;
}

// Serves both as libav's interrupt callback, where a nonzero result asks it to give up, and as the
// direct check in the packet loop. Without a deadline it stays 0.
int past_deadline(void* opaque) {
    const auto* limits = static_cast<const ProbeLimits*>(opaque);
    return limits->deadline && std::chrono::steady_clock::now() >= *limits->deadline ? 1 : 0;
}

// libavformat and the codec libraries it pulls in map about 19 MiB into the process: they are
// opened at the first probe, so a gateway that never meets an upload never carries them.
struct Libav {
    // Taking decltype of the header's declaration gives each pointer the exact signature without a
    // link-time reference to the function, so the library can be loaded on demand.
    decltype(&::av_log_set_level) log_set_level = nullptr;
    decltype(&::av_max_alloc) max_alloc = nullptr;
    decltype(&::av_malloc) malloc = nullptr;
    decltype(&::av_free) free = nullptr;
    decltype(&::av_freep) freep = nullptr;
    decltype(&::av_strdup) strdup = nullptr;
    decltype(&::avio_alloc_context) io_alloc_context = nullptr;
    decltype(&::avio_context_free) io_context_free = nullptr;
    decltype(&::avformat_alloc_context) format_alloc_context = nullptr;
    decltype(&::avformat_open_input) open_input = nullptr;
    decltype(&::avformat_close_input) close_input = nullptr;
    decltype(&::av_read_frame) read_frame = nullptr;
    decltype(&::av_packet_alloc) packet_alloc = nullptr;
    decltype(&::av_packet_free) packet_free = nullptr;
    decltype(&::av_packet_unref) packet_unref = nullptr;
};

// The library the headers belong to (never closed); none when it cannot be opened, and every
// probe is then unknown.
const Libav* libav() {
    // A function-local static runs its initialiser once, even when several threads make their
    // first probe together. A failed load is remembered too, so later probes do not retry it.
    static const Libav* const loaded = []() -> const Libav* {
        // The major version in the name comes from the headers because the code below reads and
        // writes libav structs directly, and their layout must match the loaded library.
        void* lib = ::dlopen("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return nullptr;
        static Libav table;
        bool complete = true;
        // Looking a name up through the handle also searches the libraries it depends on, which is
        // how the libavutil functions are found here. One missing name clears the flag for good,
        // so a partly filled table is never handed out.
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            complete = complete && fn != nullptr;
        };
        bind(table.log_set_level, "av_log_set_level");
        bind(table.max_alloc, "av_max_alloc");
        bind(table.malloc, "av_malloc");
        bind(table.free, "av_free");
        bind(table.freep, "av_freep");
        bind(table.strdup, "av_strdup");
        bind(table.io_alloc_context, "avio_alloc_context");
        bind(table.io_context_free, "avio_context_free");
        bind(table.format_alloc_context, "avformat_alloc_context");
        bind(table.open_input, "avformat_open_input");
        bind(table.close_input, "avformat_close_input");
        bind(table.read_frame, "av_read_frame");
        bind(table.packet_alloc, "av_packet_alloc");
        bind(table.packet_free, "av_packet_free");
        bind(table.packet_unref, "av_packet_unref");
        if (!complete) return nullptr;
        // Both settings are global to the loaded libavutil, so they are made once, before the
        // table is returned to the first probe.
        table.log_set_level(AV_LOG_QUIET);
        table.max_alloc(kMaxLibavBlock);
        return &table;
    }();
    return loaded;
}

// Owns what one probe allocates. The pointers start null, so an early return at whatever step
// frees just what exists by then; copying is disabled because two owners would free the same
// objects.
struct Demuxer {
    const Libav& av;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVPacket* packet = nullptr;
    explicit Demuxer(const Libav& lib) : av(lib) {}
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;
    ~Demuxer() {
        // Also drops the data of a packet that an early return in the loop left referenced. A null
        // packet is accepted.
        av.packet_free(&packet);
        if (format != nullptr) av.close_input(&format);
        if (io != nullptr) {
            // The context is closed before its I/O, which it does not free because of the custom
            // I/O flag. The buffer is taken from the I/O context, not from the pointer first
            // allocated, since libav may have replaced it, and avio_context_free does not release
            // it.
            av.freep(&io->buffer);
            av.io_context_free(&io);
        }
    }
};

// How a packet's playing time is found: from its duration in time base units, as a fixed amount
// per AAC packet, or from the first bytes of an Opus packet.
enum class Rule : unsigned char { time_base, aac, opus };

bool is_native_container(const char* name) noexcept {
    return std::strcmp(name, "flac") == 0 || std::strcmp(name, "wav") == 0 || std::strcmp(name, "mp3") == 0;
}

// Opus and AAC are accepted in whichever container was opened, while PCM, MP3 and FLAC count only
// inside wav, mp3 or flac. FLAC inside Ogg is therefore unknown, as is an unlisted codec.
std::optional<Rule> rule_for(AVCodecID codec, const char* container) noexcept {
    switch (codec) {
        case AV_CODEC_ID_OPUS: return Rule::opus;
        case AV_CODEC_ID_AAC: return Rule::aac;
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F64LE:
        case AV_CODEC_ID_PCM_ALAW:
        case AV_CODEC_ID_PCM_MULAW:
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_FLAC:
            if (is_native_container(container)) return Rule::time_base;
            return std::nullopt;
        default: return std::nullopt;
    }
}

// Keeps only ASCII letters and digits, lower-cased, so ".M4A" becomes "audio.m4a" and an empty
// hint gives "audio.".
std::string hinted_name(std::string_view hint) {
    std::string name = "audio.";
    for (char c : hint) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name.push_back(c);
        if (c >= 'A' && c <= 'Z') name.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    return name;
}

}  // namespace

// The top five bits of the first byte select the frame length and the low two how frames are
// counted; the stereo bit between them does not affect time. For 0xFC the configuration is 31, so
// a frame is 960 samples, and count code 0 means one frame: 960 samples, or 20 ms.
std::optional<std::uint32_t> opus_packet_samples(std::span<const std::uint8_t> packet) noexcept {
    if (packet.empty()) return std::nullopt;
    const std::uint8_t toc = packet[0];
    const unsigned config = toc >> 3;
    std::uint32_t frame = 0;
    if (config < 12) {
        constexpr std::uint32_t silk[] = {480, 960, 1920, 2880};
        frame = silk[config % 4];
    } else if (config < 16) {
        constexpr std::uint32_t hybrid[] = {480, 960};
        frame = hybrid[config % 2];
    } else {
        constexpr std::uint32_t celt[] = {120, 240, 480, 960};
        frame = celt[config % 4];
    }
    std::uint32_t frames = 0;
    switch (toc & 0x3) {
        case 0: frames = 1; break;
        case 1:
        case 2: frames = 2; break;
        default:
            // Count code 3 puts the number of frames in the low six bits of a second byte. The
            // bytes 0xFF 0x06 give 6 x 960 = 5,760 samples, just within the limit; 0xFF 0x07 gives
            // 6,720 and is refused.
            if (packet.size() < 2) return std::nullopt;
            frames = packet[1] & 0x3F;
            break;
    }
    if (frames == 0) return std::nullopt;
    const std::uint32_t samples = frames * frame;
    if (samples > 5760) return std::nullopt;
    return samples;
}

// Opens the bytes through the memory callbacks, settles on one rule for the sole audio track, then
// adds up nanoseconds packet by packet and rounds the sum down to milliseconds.
std::optional<std::uint64_t> probe_audio_duration(std::span<const std::uint8_t> audio, std::string_view extension_hint,
                                                  const ProbeLimits& limits) {
    if (audio.empty()) return std::nullopt;
    const Libav* lib = libav();
    if (lib == nullptr) return std::nullopt;
    const Libav& av = *lib;

    // Declared before the demuxer so that it is destroyed after it: the I/O context keeps a
    // pointer to this cursor.
    MemorySource source{audio, 0};
    Demuxer d(av);
    auto* buffer = static_cast<unsigned char*>(av.malloc(kReadBuffer));
    if (buffer == nullptr) return std::nullopt;
    d.io = av.io_alloc_context(buffer, kReadBuffer, 0, &source, &read_memory, nullptr, &seek_memory);
    // The buffer has no owner until the I/O context exists, so this one failure must free it by
    // hand; from here on the Demuxer does.
    if (d.io == nullptr) {
        av.free(buffer);
        return std::nullopt;
    }
    d.format = av.format_alloc_context();
    if (d.format == nullptr) return std::nullopt;
    d.format->pb = d.io;
    d.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    d.format->interrupt_callback = AVIOInterruptCB{&past_deadline, const_cast<ProbeLimits*>(&limits)};
    // Must be a copy from libav's allocator because the format context frees it. A null list would
    // lift the restriction on demuxers, so a failed copy ends the probe.
    d.format->format_whitelist = av.strdup(kDemuxers);
    if (d.format->format_whitelist == nullptr) return std::nullopt;

    const std::string name = hinted_name(extension_hint);
    if (av.open_input(&d.format, name.c_str(), nullptr, nullptr) < 0) {
        d.format = nullptr;  // freed by the failed open
        return std::nullopt;
    }
    const char* container = d.format->iformat->name;

    // Exactly one audio track, which is then the default one (av_find_best_stream would skip a
    // track whose parameters only the packets tell, as without avformat_find_stream_info).
    int index = -1;
    unsigned audio_tracks = 0;
    for (unsigned i = 0; i < d.format->nb_streams; ++i) {
        if (d.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            ++audio_tracks;
            index = static_cast<int>(i);
        }
    }
    if (audio_tracks != 1) return std::nullopt;
    const AVStream* stream = d.format->streams[index];
    const AVCodecID codec = stream->codecpar->codec_id;
    const auto rule = rule_for(codec, container);
    if (!rule) return std::nullopt;

    std::uint64_t aac_packet_ns = 0;
    if (*rule == Rule::aac) {
        if (stream->codecpar->sample_rate <= 0) return std::nullopt;
        // Every AAC packet counts as 2,048 sample periods at the track's rate, whatever duration
        // the container states; at 48,000 Hz that is 42,666,666 ns.
        aac_packet_ns = 2048ULL * 1'000'000'000ULL / static_cast<std::uint64_t>(stream->codecpar->sample_rate);
    }
    std::uint64_t tick_scale = 0;  // numerator x 10^9
    std::uint64_t denominator = 0;
    if (*rule == Rule::time_base) {
        // The denominator divides below and both values are cast to unsigned, so zero or negative
        // parts are ruled out first.
        if (stream->time_base.num <= 0 || stream->time_base.den <= 0) return std::nullopt;
        tick_scale = static_cast<std::uint64_t>(stream->time_base.num) * 1'000'000'000ULL;
        denominator = static_cast<std::uint64_t>(stream->time_base.den);
    }

    d.packet = av.packet_alloc();
    if (d.packet == nullptr) return std::nullopt;
    unsigned __int128 total = 0;
    std::uint64_t packets = 0;
    while (true) {
        if (past_deadline(const_cast<ProbeLimits*>(&limits)) != 0) return std::nullopt;
        const int read = av.read_frame(d.format, d.packet);
        // Only a clean end of file lets the sum stand. Other read errors make the result unknown
        // instead of returning the part counted so far.
        if (read == AVERROR_EOF) break;
        if (read < 0) return std::nullopt;
        // Packets of other tracks, such as video, add no time and do not count towards the packet
        // limit.
        if (d.packet->stream_index != index) {
            av.packet_unref(d.packet);
            continue;
        }
        if (++packets > limits.maximum_packets) return std::nullopt;
        unsigned __int128 ns = 0;
        switch (*rule) {
            case Rule::time_base:
                if (d.packet->duration < 0) return std::nullopt;
                // The product needs 128 bits, and each packet is rounded down to whole
                // nanoseconds. With a time base of 1/48000, a duration of 1,024 gives 1,024 x 10^9
                // / 48,000 = 21,333,333 ns.
                ns = static_cast<unsigned __int128>(tick_scale) * static_cast<std::uint64_t>(d.packet->duration) /
                     denominator;
                break;
            case Rule::aac: ns = aac_packet_ns; break;
            case Rule::opus: {
                const auto samples = opus_packet_samples(
                    std::span<const std::uint8_t>(d.packet->data, static_cast<std::size_t>(d.packet->size)));
                if (!samples) return std::nullopt;
                ns = static_cast<unsigned __int128>(*samples) * kNanosPerSecond / 48'000;
                break;
            }
        }
        // Comes after the switch because the Opus rule reads the packet's data, which this
        // releases.
        av.packet_unref(d.packet);
        if (total + ns < total) return std::nullopt;
        total += ns;
    }
    // A parser may learn the codec only from the packets (MPEG layer I or II in the MP3 reader).
    if (stream->codecpar->codec_id != codec) return std::nullopt;
    const unsigned __int128 millis = total / 1'000'000;
    // A sum below one millisecond, such as 999,999 ns, is unknown and not zero, so a returned
    // duration is at least 1.
    if (millis == 0 || millis > UINT64_MAX) return std::nullopt;
    return static_cast<std::uint64_t>(millis);
}

}  // namespace cvn::audio
