// Binary event-stream framing (length-prefixed messages with CRC-32 checks), and the one
// decoder type of an upstream body that picks SSE, event-stream or no framing by dialect.
// A decoder belongs to one stream and takes no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events.hpp"
#include "sse.hpp"

namespace cvn::framing {

// Bounds of a message's total length, both inclusive (16 MiB + 4 KiB at most).
inline constexpr std::uint32_t kEventStreamMinLength = 16;
inline constexpr std::uint32_t kEventStreamMaxLength = 16'781'312;

// IEEE 802.3 CRC-32 (reflected 0xEDB88320, initial value and final XOR 0xFFFFFFFF). `crc` is the
// result over the bytes before, so a checksum can be taken in pieces.
[[nodiscard]] std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0) noexcept;

struct NoStreamDecoder;

class EventStreamDecoder {
public:
    // Bytes of an unfinished message.
    [[nodiscard]] std::size_t pending_size() const noexcept { return pending_.size() - start_; }

private:
    friend std::expected<void, std::string> decode_eventstream_bytes(EventStreamDecoder&, std::string_view, FrameList&);
    friend std::expected<std::optional<ProviderFrame>, std::string> finish_eventstream_decoder(EventStreamDecoder&);
    friend std::expected<std::span<const FrameView>, std::string> decode_stream_views(
        std::variant<SseDecoder, EventStreamDecoder, NoStreamDecoder>&, std::string_view);
    std::string pending_;
    std::size_t start_ = 0;  // bytes before it belong to messages already taken
    // The frames of the last decode_stream_views call and their views.
    FrameList frames_;
    std::vector<FrameView> views_;
};

// Appends the chunk and adds the frames of the messages it completes to `out`, in order. On an
// error the frames added by this call are removed again.
[[nodiscard]] std::expected<void, std::string> decode_eventstream_bytes(EventStreamDecoder& decoder,
                                                                        std::string_view chunk, FrameList& out);
// The end of the body: fails when bytes of an unfinished message are pending; never a frame.
[[nodiscard]] std::expected<std::optional<ProviderFrame>, std::string> finish_eventstream_decoder(
    EventStreamDecoder& decoder);

// "provider event-stream header value is not UTF-8".
[[nodiscard]] std::string build_eventstream_header_utf8_error();

// The framing of a dialect that does not stream: every use fails.
struct NoStreamDecoder {};

using StreamDecoder = std::variant<SseDecoder, EventStreamDecoder, NoStreamDecoder>;

// SSE for the four SSE dialects, event-stream for Bedrock, no framing for decision models.
[[nodiscard]] StreamDecoder make_stream_decoder(events::ProviderDialect dialect);

// One body chunk through the decoder: the frames it completes, appended to `out` (nothing added
// on an error), or the error text that ends the stream.
[[nodiscard]] std::expected<void, std::string> decode_stream_bytes(StreamDecoder& decoder, std::string_view chunk,
                                                                   FrameList& out);
[[nodiscard]] std::expected<FrameList, std::string> decode_stream_bytes(StreamDecoder& decoder, std::string_view chunk);
// The same as views valid until the decoder's next call, which may point into `chunk` (see
// decode_sse_views).
[[nodiscard]] std::expected<std::span<const FrameView>, std::string> decode_stream_views(StreamDecoder& decoder,
                                                                                        std::string_view chunk);
// Once the views of the last decode_stream_views call are consumed: their room goes to the
// thread's next decoder rather than staying with this stream.
void release_stream_views(StreamDecoder& decoder) noexcept;
// Once, at the end of the body: nothing, one last frame, or an error text.
[[nodiscard]] std::expected<std::optional<ProviderFrame>, std::string> finish_stream_decoder(StreamDecoder& decoder);

}  // namespace cvn::framing
