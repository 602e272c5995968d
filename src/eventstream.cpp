// Event-stream message decoding and the dialect-chosen decoder.
#include "eventstream.hpp"

#include <array>
#include <utility>

#include "json/reader.hpp"

namespace cvn::framing {

namespace {

// Splits a byte stream into length-prefixed binary messages, checks them and turns them into
// frames, and routes calls to whichever decoder a dialect uses. Incoming bytes collect in
// pending_, and start_ marks how many of them are already taken; decode_message then verifies the
// checksums, headers and payload of one whole message. make_stream_decoder fixes the decoder kind,
// and the decode_stream functions dispatch on it. The finish call belongs at the end of the input,
// where leftover bytes mean a message was cut short.
constexpr std::string_view kLengthError = "provider event-stream message length is invalid";
constexpr std::string_view kPreludeCrcError = "provider event-stream prelude checksum failed";
constexpr std::string_view kMessageCrcError = "provider event-stream message checksum failed";
constexpr std::string_view kHeadersOverflowError = "provider event-stream headers overflow the message";
constexpr std::string_view kHeaderTruncatedError = "provider event-stream header is truncated";
constexpr std::string_view kHeaderNameError = "provider event-stream header name is not UTF-8";
constexpr std::string_view kHeaderTypeError = "provider event-stream header type is unsupported";
constexpr std::string_view kHeaderValueError = "provider event-stream header value is not UTF-8";
constexpr std::string_view kPayloadError = "provider event-stream payload is not UTF-8";
constexpr std::string_view kTruncatedAtEndError = "provider stream ended inside an event-stream message";
// The answer of both decoding and finishing when the dialect was given a NoStreamDecoder.
constexpr std::string_view kNoStreamError = "decision models do not stream";

// Builds the lookup table of the reflected CRC-32 at compile time, so crc32 can handle a whole
// byte per step.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Eight shifts, one per bit, with the polynomial mixed in when a 1 falls out. For i = 128
        // the first seven only shift, c becomes 1, and the eighth gives 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

// Big-endian: bytes 00 00 01 2C give 300. The unsigned view keeps bytes from 0x80 up from being
// sign-extended. The caller must make sure four bytes are there.
std::uint32_t read_u32(const char* p) noexcept {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
// Big-endian as well: bytes 01 02 give 258. Needs two readable bytes.
std::uint16_t read_u16(const char* p) noexcept {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// Value widths of the fixed-size header types 0 to 5, 8 and 9; types 6 and 7 carry a length.
constexpr std::array<std::size_t, 10> kFixedValueWidth = {0, 0, 1, 2, 4, 8, 0, 0, 8, 16};

// One whole message (its length and bounds already checked) into a frame.
std::expected<ProviderFrame, std::string_view> decode_message(std::string_view msg) {
    // Layout by offset: total length at 0, headers length at 4, prelude checksum at 8, headers
    // from 12, then the payload, and the message checksum in the last four bytes.
    const std::size_t total = msg.size();
    const std::uint32_t headers_length = read_u32(msg.data() + 4);
    // Covers the two length fields, so headers_length is verified before it is used to cut the
    // message.
    if (crc32(msg.substr(0, 8)) != read_u32(msg.data() + 8)) return std::unexpected(kPreludeCrcError);
    // Covers everything before its own four bytes, the prelude checksum included.
    if (crc32(msg.substr(0, total - 4)) != read_u32(msg.data() + total - 4)) return std::unexpected(kMessageCrcError);
    // The sum is done in 64 bits because a headers_length near the 32-bit limit would wrap. With
    // total 20, a length of 4 just fits (16 against 16) and 5 is refused. The payload length
    // further down relies on this check to stay non-negative.
    if (total - 4 < std::uint64_t{headers_length} + 12) return std::unexpected(kHeadersOverflowError);

    std::optional<std::string_view> event_type;
    std::optional<std::string_view> message_type;
    std::optional<std::string_view> exception_type;
    std::string_view rest = msg.substr(12, headers_length);
    while (!rest.empty()) {
        const std::size_t name_length = static_cast<unsigned char>(rest[0]);
        // The 2 stands for the length byte before the name and the type byte after it.
        if (rest.size() < name_length + 2) return std::unexpected(kHeaderTruncatedError);
        const std::string_view name = rest.substr(1, name_length);
        if (!json::is_valid_utf8(name)) return std::unexpected(kHeaderNameError);
        const auto type = static_cast<unsigned char>(rest[1 + name_length]);
        // Also keeps the index into kFixedValueWidth, which has ten entries, in range.
        if (type > 9) return std::unexpected(kHeaderTypeError);
        rest.remove_prefix(name_length + 2);
        // Values of fixed width are stepped over unread; only their size matters for finding the
        // next header.
        if (type != 6 && type != 7) {
            if (rest.size() < kFixedValueWidth[type]) return std::unexpected(kHeaderTruncatedError);
            rest.remove_prefix(kFixedValueWidth[type]);
            continue;
        }
        if (rest.size() < 2) return std::unexpected(kHeaderTruncatedError);
        const std::size_t value_length = read_u16(rest.data());
        if (rest.size() < 2 + value_length) return std::unexpected(kHeaderTruncatedError);
        const std::string_view value = rest.substr(2, value_length);
        rest.remove_prefix(2 + value_length);
        // Type 6 values are skipped by their length with no UTF-8 check, since only type 7 is used
        // as text.
        if (type != 7) continue;
        if (!json::is_valid_utf8(value)) return std::unexpected(kHeaderValueError);
        // Other names are ignored, and when a header is repeated the last value wins.
        if (name == ":event-type") {
            event_type = value;
        } else if (name == ":message-type") {
            message_type = value;
        } else if (name == ":exception-type") {
            exception_type = value;
        }
    }

    // The 16 is 12 bytes before the headers plus the 4-byte checksum at the end. With total 30 and
    // headers of 10, the payload is 4 bytes from offset 22.
    const std::string_view payload = msg.substr(12 + headers_length, total - 16 - headers_length);
    if (!json::is_valid_utf8(payload)) return std::unexpected(kPayloadError);

    ProviderFrame frame{std::string(payload), std::nullopt};
    std::optional<std::string_view> event;
    // Comparing an absent optional gives false, so a message without a type takes the other
    // branches. An exception uses the exception type even when that is absent; otherwise the event
    // type comes first and the exception type is the fallback.
    if (message_type == "exception") {
        event = exception_type;
    } else if (event_type) {
        event = event_type;
    } else {
        event = exception_type;
    }
    // Copied into the frame because the view points into the decoder's buffer, which is erased
    // later.
    if (event) frame.event = std::string(*event);
    return frame;
}

}  // namespace

// Inverting on entry and exit lets calls be chained: passing the result for one part as crc for
// the next gives the checksum of both parts joined.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) noexcept {
    crc = ~crc;
    for (const char ch : bytes) crc = kCrcTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFFU] ^ (crc >> 8);
    return ~crc;
}

std::string build_eventstream_header_utf8_error() { return std::string(kHeaderValueError); }

std::expected<void, std::string> decode_eventstream_bytes(EventStreamDecoder& d, std::string_view chunk,
                                                          FrameList& out) {
    // Marks where this call's frames begin, since the caller's list may already hold earlier ones.
    const std::size_t first_new = out.size();
    d.pending_.append(chunk);
    std::string_view failure;
    // Four bytes are enough to read the length. The loop takes each whole message in the buffer,
    // so one chunk may give no frame or several.
    while (d.pending_.size() - d.start_ >= 4) {
        const char* head = d.pending_.data() + d.start_;
        const std::uint32_t total = read_u32(head);
        // Refused from its first four bytes, before the rest of the message arrives.
        if (total < kEventStreamMinLength || total > kEventStreamMaxLength) {
            failure = kLengthError;
            break;
        }
        // An incomplete message stays in pending_ and is tried again when the next chunk arrives.
        if (d.pending_.size() - d.start_ < total) break;
        auto frame = decode_message(std::string_view(head, total));
        // Moves on before the result is checked, so a message that fails to decode is taken as
        // well and is not read again.
        d.start_ += total;
        if (!frame) {
            failure = frame.error();
            break;
        }
        out.push_back(std::move(*frame));
    }
    // Drop taken messages once they outweigh what is left: each byte moves O(1) times.
    if (d.start_ > 0 && d.start_ >= d.pending_.size() - d.start_) {
        // Frames own their text, so erasing here cannot affect them. With 100 bytes held and 60
        // taken the front is erased; with 30 taken it waits.
        d.pending_.erase(0, d.start_);
        d.start_ = 0;
    }
    if (!failure.empty()) {
        // All or nothing per chunk: good frames decoded before the bad message are removed too,
        // while those from earlier calls stay.
        out.resize(first_new);
        return std::unexpected(std::string(failure));
    }
    return {};
}

// Each frame is handed out as soon as its message is whole, so there is never a last one to return
// here, only leftover bytes to report.
std::expected<std::optional<ProviderFrame>, std::string> finish_eventstream_decoder(EventStreamDecoder& d) {
    if (d.pending_.size() > d.start_) return std::unexpected(std::string(kTruncatedAtEndError));
    return std::optional<ProviderFrame>{};
}

StreamDecoder make_stream_decoder(events::ProviderDialect dialect) {
    using events::ProviderDialect;
    switch (dialect) {
        case ProviderDialect::openai_responses:
        case ProviderDialect::anthropic_messages:
        case ProviderDialect::openai_compatible:
        case ProviderDialect::gemini_generate_content: return StreamDecoder(std::in_place_type<SseDecoder>);
        case ProviderDialect::bedrock_converse_stream: return StreamDecoder(std::in_place_type<EventStreamDecoder>);
        // Leaves the switch for the NoStreamDecoder below, so building a decoder succeeds and the
        // error comes on first use.
        case ProviderDialect::typesafe_halvorn: break;
    }
    return StreamDecoder(std::in_place_type<NoStreamDecoder>);
}

std::expected<void, std::string> decode_stream_bytes(StreamDecoder& decoder, std::string_view chunk, FrameList& out) {
    if (auto* sse = std::get_if<SseDecoder>(&decoder)) return decode_sse_bytes(*sse, chunk, out);
    if (auto* es = std::get_if<EventStreamDecoder>(&decoder)) return decode_eventstream_bytes(*es, chunk, out);
    return std::unexpected(std::string(kNoStreamError));
}

std::expected<FrameList, std::string> decode_stream_bytes(StreamDecoder& decoder, std::string_view chunk) {
    FrameList frames;
    if (auto r = decode_stream_bytes(decoder, chunk, frames); !r) return std::unexpected(std::move(r.error()));
    return frames;
}

std::expected<std::span<const FrameView>, std::string> decode_stream_views(StreamDecoder& decoder,
                                                                          std::string_view chunk) {
    if (auto* sse = std::get_if<SseDecoder>(&decoder)) return decode_sse_views(*sse, chunk);
    if (auto* es = std::get_if<EventStreamDecoder>(&decoder)) {
        // Frames and views are kept in the decoder so that the returned span outlives this call.
        // The next call clears both, so a caller must be done with the span by then.
        es->frames_.clear();
        es->views_.clear();
        if (auto r = decode_eventstream_bytes(*es, chunk, es->frames_); !r) return std::unexpected(std::move(r.error()));
        // Built only after decoding ends, because frames_ may move its elements while it grows.
        es->views_.assign(es->frames_.begin(), es->frames_.end());
        return std::span<const FrameView>(es->views_);
    }
    return std::unexpected(std::string(kNoStreamError));
}

// Only the SSE decoder has something to do here; event-stream storage is kept until the next
// decode_stream_views call.
void release_stream_views(StreamDecoder& decoder) noexcept {
    if (auto* sse = std::get_if<SseDecoder>(&decoder)) sse->lend_views();
}

std::expected<std::optional<ProviderFrame>, std::string> finish_stream_decoder(StreamDecoder& decoder) {
    if (auto* sse = std::get_if<SseDecoder>(&decoder)) return finish_sse_decoder(*sse);
    if (auto* es = std::get_if<EventStreamDecoder>(&decoder)) return finish_eventstream_decoder(*es);
    return std::unexpected(std::string(kNoStreamError));
}

}  // namespace cvn::framing
