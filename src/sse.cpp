// Server-sent-event decoding.
#include "sse.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "json/reader.hpp"
#include "per_thread.hpp"

namespace cvn::framing {

namespace {

constexpr std::string_view kSizeLimitError = "provider stream event exceeds the size limit";
constexpr std::string_view kInvalidUtf8Error = "provider stream contains invalid UTF-8";
constexpr std::string_view kIncompleteFieldError = "provider stream ended with an incomplete SSE field";

std::string_view field_value(std::string_view rest) {
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return rest;
}

}  // namespace

std::expected<std::string_view, std::string> decode_sse_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!json::is_valid_utf8(line)) return std::unexpected(std::string(kInvalidUtf8Error));
    return line;
}

namespace {

// Frame texts given back by their consumers, kept per thread: a buffered answer's frames are
// all cut from one chunk before the first is consumed, so no decoder's own spare could serve
// them, while the previous answer's frames on the same shard can.
constexpr std::size_t kKeptTexts = 32;
struct KeptTexts {
    std::array<std::string, kKeptTexts> items;
    std::size_t count = 0;
};

// Kept for reuse only up to this capacity: an image frame must not stay allocated for the stream.
constexpr std::size_t kSpareCapacity = 16 * 1024;

// The frame list of a decoder that went, for the thread's next one: a buffered answer's chunk
// holds some twenty frames, and a list per answer grew through every power of two up to them.
constexpr std::size_t kKeptViews = 256;
// A decoder may go after its thread's kept list has (in a static object at exit): PerThread
// then answers nullptr.
struct KeptViews {
    std::vector<FrameView> list;
};

}  // namespace

SseDecoder::~SseDecoder() { lend_views(); }

void SseDecoder::lend_views() noexcept {
    if (views_.capacity() == 0) return;
    auto* kept_views = views_.capacity() <= kKeptViews ? PerThread<KeptViews>::get() : nullptr;
    if (kept_views != nullptr) {
        std::vector<FrameView>& kept = kept_views->list;
        if (kept.capacity() < views_.capacity()) {
            views_.clear();
            kept.swap(views_);
        }
    }
    std::vector<FrameView>().swap(views_);
}

void SseDecoder::add_data_line(std::string_view value, bool in_chunk) {
    if (data_lines_ == 0 && in_chunk) {
        chunk_data_ = value;
        data_in_chunk_ = true;
        data_lines_ = 1;
        return;
    }
    if (data_in_chunk_) {
        data_.assign(chunk_data_);
        data_in_chunk_ = false;
    }
    if (data_lines_ > 0) data_.push_back('\n');
    data_.append(value);
    ++data_lines_;
}

void SseDecoder::own_event_text() {
    if (data_in_chunk_) {
        data_.assign(chunk_data_);
        data_in_chunk_ = false;
    }
    if (chunk_event_) {
        event_name_.emplace(*chunk_event_);
        chunk_event_.reset();
    }
}

void SseDecoder::recycle(std::string text) noexcept {
    if (text.capacity() > kSpareCapacity || text.capacity() <= std::string().capacity()) return;
    KeptTexts* kept = PerThread<KeptTexts>::get();
    if (kept != nullptr && kept->count < kKeptTexts) kept->items[kept->count++] = std::move(text);
}

void SseDecoder::release_kept_texts() noexcept {
    if (KeptTexts* kept = PerThread<KeptTexts>::peek()) {
        while (kept->count > 0) std::string().swap(kept->items[--kept->count]);
    }
    if (KeptViews* views = PerThread<KeptViews>::peek()) std::vector<FrameView>().swap(views->list);
}

ProviderFrame SseDecoder::take_frame() {
    own_event_text();
    ProviderFrame frame{std::move(data_), std::move(event_name_)};
    data_ = std::string();
    data_lines_ = 0;
    event_name_.reset();
    return frame;
}

void SseDecoder::end_event() {
    event_size_ = 0;
    if (data_lines_ == 0) {
        event_name_.reset();
        chunk_event_.reset();
        return;
    }
    if (data_in_chunk_ && !event_name_) {
        views_.emplace_back(chunk_data_, chunk_event_);
        data_in_chunk_ = false;
        chunk_event_.reset();
        data_lines_ = 0;
        return;
    }
    own_event_text();
    if (owned_used_ == owned_.size()) owned_.emplace_back();
    ProviderFrame& slot = owned_[owned_used_++];
    // The slot's earlier text becomes the next event's storage, unless it is large.
    slot.data.swap(data_);
    data_.clear();
    if (data_.capacity() > kSpareCapacity) std::string().swap(data_);
    slot.event = std::move(event_name_);
    event_name_.reset();
    data_lines_ = 0;
    owned_at_.push_back(static_cast<std::uint32_t>(views_.size()));
    views_.emplace_back();
}

void SseDecoder::take_line(std::string_view text, bool in_chunk) {
    if (text.empty()) {
        end_event();
        return;
    }
    if (text.front() == ':') return;  // comment
    // Nearly every line is a data line: its field name ends at the first colon.
    if (text.size() >= 5 && std::memcmp(text.data(), "data:", 5) == 0) {
        add_data_line(field_value(text.substr(5)), in_chunk);
        return;
    }
    const std::size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : field_value(text.substr(colon + 1));
    if (name == "data") {
        add_data_line(value, in_chunk);
    } else if (name == "event") {
        if (in_chunk) {
            chunk_event_ = value;
            event_name_.reset();
        } else {
            event_name_ = std::string(value);
            chunk_event_.reset();
        }
    }
}

std::expected<std::span<const FrameView>, std::string> decode_sse_views(SseDecoder& d, std::string_view chunk) {
    if (d.views_.capacity() == 0) {
        if (KeptViews* kept = PerThread<KeptViews>::get()) d.views_.swap(kept->list);
    }
    d.views_.clear();
    d.owned_at_.clear();
    // A large frame text is not kept for reuse.
    for (std::size_t i = 0; i < d.owned_used_; ++i) {
        if (d.owned_[i].data.capacity() > kSpareCapacity) std::string().swap(d.owned_[i].data);
    }
    d.owned_used_ = 0;
    using Result = std::expected<std::span<const FrameView>, std::string>;
    auto fail = [&](std::string_view text) -> Result {
        d.views_.clear();
        d.owned_at_.clear();
        d.own_event_text();
        return std::unexpected(std::string(text));
    };
    // One whole line without its line feed: counted towards the event, checked, taken.
    // in_chunk: the line lies in the chunk, whose bytes were judged valid UTF-8 already.
    auto take = [&](std::string_view line, bool in_chunk) -> std::optional<Result> {
        d.event_size_ += line.size() + 1;
        if (d.event_size_ > d.size_limit_) return fail(kSizeLimitError);
        // The blank line that ends an event is text as it is.
        if (line.empty() || (line.size() == 1 && line.front() == '\r')) {
            d.take_line({}, in_chunk);
            return std::nullopt;
        }
        if (in_chunk) {
            if (line.back() == '\r') line.remove_suffix(1);
            d.take_line(line, true);
            return std::nullopt;
        }
        auto text = decode_sse_line(line);
        if (!text) return fail(text.error());
        d.take_line(*text, false);
        return std::nullopt;
    };
    auto line_feed = [](std::string_view bytes) {
        return static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    };
    std::string_view rest = chunk;
    if (d.line_start_ < d.pending_.size()) {
        // A line begun in an earlier chunk: it is completed in pending_, each byte moved once and
        // searched once.
        const char* nl = line_feed(rest);
        if (nl == nullptr) {
            d.pending_.append(rest);
            const std::size_t partial = d.pending_.size() - d.line_start_;
            d.scan_position_ = partial;
            if (d.event_size_ + partial > d.size_limit_) return fail(kSizeLimitError);
            return std::span<const FrameView>(d.views_);
        }
        d.pending_.append(rest.data(), static_cast<std::size_t>(nl - rest.data()));
        rest.remove_prefix(static_cast<std::size_t>(nl - rest.data()) + 1);
        const std::string_view line(d.pending_.data() + d.line_start_, d.pending_.size() - d.line_start_);
        if (auto r = take(line, false)) return std::move(*r);
    }
    d.pending_.clear();
    d.line_start_ = 0;
    d.scan_position_ = 0;
    // The lines wholly inside the chunk are read where they are; only a last partial one is kept.
    // Their bytes are judged as UTF-8 in one pass: a line feed is ASCII, so valid bytes make valid
    // lines. Invalid ones are judged line by line (as the pending line is), so that an earlier
    // line's error comes first; such lines are never shown in the chunk.
    const char* last_nl = static_cast<const char*>(memrchr(rest.data(), '\n', rest.size()));
    const bool utf8_checked =
        last_nl != nullptr && json::is_valid_utf8({rest.data(), static_cast<std::size_t>(last_nl - rest.data())});
    for (const char* nl = line_feed(rest); nl != nullptr; nl = line_feed(rest)) {
        const std::string_view line(rest.data(), static_cast<std::size_t>(nl - rest.data()));
        rest.remove_prefix(line.size() + 1);
        if (auto r = take(line, utf8_checked)) return std::move(*r);
    }
    if (!rest.empty()) {
        d.pending_.assign(rest);
        d.scan_position_ = rest.size();
        if (d.event_size_ + rest.size() > d.size_limit_) return fail(kSizeLimitError);
    }
    // The unfinished event outlives the chunk.
    d.own_event_text();
    for (std::size_t i = 0; i < d.owned_at_.size(); ++i) d.views_[d.owned_at_[i]] = FrameView(d.owned_[i]);
    return std::span<const FrameView>(d.views_);
}

std::expected<void, std::string> decode_sse_bytes(SseDecoder& d, std::string_view chunk, FrameList& out) {
    auto views = decode_sse_views(d, chunk);
    if (!views) return std::unexpected(std::move(views.error()));
    for (const FrameView& view : *views) {
        ProviderFrame frame;
        KeptTexts* kept = view.data.size() > frame.data.capacity() ? PerThread<KeptTexts>::get() : nullptr;
        if (kept != nullptr && kept->count > 0) {
            frame.data = std::move(kept->items[--kept->count]);
            frame.data.clear();
        }
        frame.data.append(view.data);
        if (view.event) frame.event.emplace(*view.event);
        out.push_back(std::move(frame));
    }
    return {};
}

std::expected<FrameList, std::string> decode_sse_bytes(SseDecoder& decoder, std::string_view chunk) {
    FrameList frames;
    if (auto r = decode_sse_bytes(decoder, chunk, frames); !r) return std::unexpected(std::move(r.error()));
    return frames;
}

std::expected<std::optional<ProviderFrame>, std::string> finish_sse_decoder(SseDecoder& d) {
    const std::string_view last(d.pending_.data() + d.line_start_, d.pending_.size() - d.line_start_);
    if (!last.empty()) {
        d.event_size_ += last.size();
        if (d.event_size_ > d.size_limit_) return std::unexpected(std::string(kSizeLimitError));
        auto text = decode_sse_line(last);
        if (!text) return std::unexpected(std::move(text.error()));
        const std::string_view line = *text;
        if (line.empty()) {
            // nothing to add
        } else if (line.size() > 4 && line.starts_with("data:")) {
            d.add_data_line(field_value(line.substr(5)), false);
        } else if (line.front() != ':') {
            return std::unexpected(std::string(kIncompleteFieldError));
        }
    }
    d.pending_.clear();
    d.line_start_ = 0;
    d.scan_position_ = 0;
    if (d.data_lines_ == 0) return std::optional<ProviderFrame>{};
    return std::optional<ProviderFrame>(d.take_frame());
}

}  // namespace cvn::framing
