// Both stream decoders take arbitrary bytes in arbitrary chunks: they never crash, and cutting a
// body differently never changes what it decodes to (the frames, or the error that ends it).
// The first input byte chooses the chunk sizes, the second a small or the default SSE limit.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "eventstream.hpp"
#include "sse.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Outcome {
    cvn::framing::FrameList frames;
    std::optional<std::string> error;
};

// One chunk into `out`: copied frames, or the views the relay reads, taken from a copy of the
// chunk that is overwritten once its frames are read (a view left pointing into it shows as a
// wrong frame).
std::expected<void, std::string> take_chunk(cvn::framing::StreamDecoder& decoder, std::string_view piece, bool views,
                                            cvn::framing::FrameList& out) {
    if (!views) {
        const std::size_t before = out.size();
        auto r = cvn::framing::decode_stream_bytes(decoder, piece, out);
        check(r || out.size() == before);
        return r;
    }
    std::string chunk(piece);
    auto got = cvn::framing::decode_stream_views(decoder, chunk);
    if (!got) return std::unexpected(got.error());
    for (const cvn::events::FrameView& v : *got) {
        cvn::events::ProviderFrame frame{std::string(v.data), std::nullopt};
        if (v.event) frame.event = std::string(*v.event);
        out.push_back(std::move(frame));
    }
    chunk.assign(chunk.size(), '#');
    return {};
}

Outcome decode(cvn::framing::StreamDecoder decoder, std::string_view body, std::uint8_t pattern, bool views) {
    Outcome out;
    std::size_t at = 0;
    std::size_t step = 0;
    while (at < body.size()) {
        // Chunk sizes cycle through 1 to 16 bytes, starting and stepping by the pattern byte.
        const std::size_t len = ((pattern + step * (pattern | 1U)) % 16U) + 1;
        ++step;
        const std::string_view chunk = body.substr(at, len);
        at += chunk.size();
        if (auto r = take_chunk(decoder, chunk, views, out.frames); !r) {
            out.error = r.error();
            return out;
        }
    }
    auto last = cvn::framing::finish_stream_decoder(decoder);
    if (!last) {
        out.error = last.error();
    } else if (*last) {
        out.frames.push_back(std::move(**last));
    }
    return out;
}

cvn::framing::StreamDecoder sse(bool small_limit) {
    cvn::framing::SseDecoder d;
    if (small_limit) d.set_size_limit(64);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t pattern = data[0];
    const bool small_limit = (data[1] & 1U) != 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

    for (int which = 0; which < 2; ++which) {
        auto make = [&]() -> cvn::framing::StreamDecoder {
            if (which == 0) return sse(small_limit);
            return cvn::framing::EventStreamDecoder{};
        };
        const Outcome chunked = decode(make(), body, pattern, false);
        const Outcome viewed = decode(make(), body, pattern, true);
        check(viewed.error == chunked.error);
        check(viewed.frames == chunked.frames);
        auto whole_decoder = make();
        Outcome whole;
        if (auto r = cvn::framing::decode_stream_bytes(whole_decoder, body, whole.frames); !r) {
            check(whole.frames.empty());
            whole.error = r.error();
        } else if (auto last = cvn::framing::finish_stream_decoder(whole_decoder); !last) {
            whole.error = last.error();
        } else if (*last) {
            whole.frames.push_back(std::move(**last));
        }
        check(chunked.error == whole.error);
        // Frames delivered before an error may differ by where the cut fell; without one they agree.
        if (!whole.error) check(chunked.frames == whole.frames);
        for (const auto& f : whole.frames) {
            if (which == 0 && small_limit) check(f.data.size() <= 64);
        }
    }
    return 0;
}
