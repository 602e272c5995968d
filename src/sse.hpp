// Server-sent-event framing of one upstream body: the decoder state (the unterminated line, the
// unfinished event and its size) and the steps that cut chunks into frames. A decoder belongs to
// one stream and takes no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"

namespace cvn::framing {

using events::FrameView;
using events::ProviderFrame;
using FrameList = std::vector<ProviderFrame>;

// Four million bytes, not 4 MiB; raised to 64 MiB for deployments with image output.
inline constexpr std::uint64_t kSseDefaultSizeLimit = 4'000'000;
inline constexpr std::uint64_t kSseImageOutputSizeLimit = 67'108'864;

class SseDecoder {
public:
    SseDecoder() = default;
    SseDecoder(SseDecoder&&) noexcept = default;
    SseDecoder& operator=(SseDecoder&&) noexcept = default;
    // Gives the room of its frame list to the thread's next decoder.
    ~SseDecoder();
    // The same once the views of the last decode_sse_views call are consumed: a stream between
    // two chunks holds no frame list (the next call takes the thread's again).
    void lend_views() noexcept;
    // The frame list's room this decoder holds (for the memory checks).
    [[nodiscard]] std::size_t views_capacity() const noexcept { return views_.capacity(); }

    [[nodiscard]] std::uint64_t size_limit() const noexcept { return size_limit_; }
    // Set once, before the first chunk.
    void set_size_limit(std::uint64_t limit) noexcept { size_limit_ = limit; }
    // Bytes of the current, not yet terminated line.
    [[nodiscard]] std::size_t pending_size() const noexcept { return pending_.size() - line_start_; }
    // Bytes the current event has taken so far, line terminators included.
    [[nodiscard]] std::uint64_t event_size() const noexcept { return event_size_; }
    // Takes back the text of a frame the caller is done with, so a next frame (of any decoder on
    // this thread) is built in its storage rather than in a new allocation; a large one is let go.
    void recycle(std::string text) noexcept;
    // Frees the texts and the frame list kept for this thread's decoders (the gateway at idle).
    static void release_kept_texts() noexcept;

private:
    friend std::expected<std::span<const FrameView>, std::string> decode_sse_views(SseDecoder&, std::string_view);
    friend std::expected<std::optional<ProviderFrame>, std::string> finish_sse_decoder(SseDecoder&);
    // in_chunk: the line lies in the chunk being decoded (not in pending_), so a frame of that one
    // data line can be shown where it lies.
    void take_line(std::string_view text, bool in_chunk);
    void add_data_line(std::string_view value, bool in_chunk);
    // The event's data and name into the decoder's own storage (its chunk is about to go).
    void own_event_text();
    void end_event();
    ProviderFrame take_frame();

    // Bytes before line_start_ are consumed lines, dropped in bulk so that a long line arriving
    // in many chunks is neither rescanned nor moved once per chunk.
    std::string pending_;
    std::size_t line_start_ = 0;
    std::size_t scan_position_ = 0;  // bytes of the current line already searched for a line feed
    std::string data_;               // the event's data lines, joined with line feeds
    std::size_t data_lines_ = 0;
    std::optional<std::string> event_name_;
    // The event's one data line and its name while they lie in the chunk being decoded (data_
    // and event_name_ are then unused).
    std::string_view chunk_data_;
    bool data_in_chunk_ = false;
    std::optional<std::string_view> chunk_event_;
    std::uint64_t size_limit_ = kSseDefaultSizeLimit;
    std::uint64_t event_size_ = 0;
    // The frames of the last decode_sse_views call; those not shown in the chunk are kept in
    // owned_ (their storage reused by later calls), at the positions listed in owned_at_.
    std::vector<FrameView> views_;
    FrameList owned_;
    std::size_t owned_used_ = 0;
    std::vector<std::uint32_t> owned_at_;
};

// Appends the chunk and gives the frames it completes, in order, as views valid until the next
// call on the decoder: a frame of one data line inside the chunk (the usual one) is shown where it
// lies, so the caller keeps the chunk until then; the others are in the decoder's storage. On an
// error, no frame.
[[nodiscard]] std::expected<std::span<const FrameView>, std::string> decode_sse_views(SseDecoder& decoder,
                                                                                     std::string_view chunk);

// As above, with the frames copied out and added to `out`; on an error nothing is added.
[[nodiscard]] std::expected<void, std::string> decode_sse_bytes(SseDecoder& decoder, std::string_view chunk,
                                                                FrameList& out);
[[nodiscard]] std::expected<FrameList, std::string> decode_sse_bytes(SseDecoder& decoder, std::string_view chunk);

// One line without its line feed, as text: a final carriage return is dropped and the rest must
// be UTF-8. The view points into `line`.
[[nodiscard]] std::expected<std::string_view, std::string> decode_sse_line(std::string_view line);

// The end of the body: the unterminated last line, if any, may still contribute data; returns
// the last frame or nothing. The last call on a decoder.
[[nodiscard]] std::expected<std::optional<ProviderFrame>, std::string> finish_sse_decoder(SseDecoder& decoder);

}  // namespace cvn::framing
