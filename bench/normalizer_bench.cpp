// Throughput of the SSE framing and the openai_compatible normalizer over a stream of small
// Chat Completions deltas (text, with a tool call and usage near the end), in MB/s on one core.
// The body is fed in 16 KiB chunks through one reused frame and event list, as the relay does.
// Usage: normalizer_bench [MiB of body, default 64] [rounds, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dialects.hpp"
#include "eventstream.hpp"

namespace {

using namespace cvn;

std::string make_body(std::size_t size) {
    static const char* const words[] = {"the ", "gateway ", "relays ", "tokens ", "quickly", ", and ", "r\\u00e9sum\\u00e9 ",
                                        "\\n", "streams ", "deltas "};
    std::string body;
    body.reserve(size + 512);
    std::size_t n = 0;
    while (body.size() < size) {
        body += R"(data: {"id":"chatcmpl-8a1b2c3d","object":"chat.completion.chunk","created":1700000000,)"
                R"("model":"m","choices":[{"index":0,"delta":{"content":")";
        body += words[n++ % std::size(words)];
        body += R"("},"finish_reason":null}]})";
        body += "\n\n";
    }
    body += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
            R"("function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]},"finish_reason":"tool_calls"}]})"
            "\n\n";
    body += R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":345,"total_tokens":357}})"
            "\n\ndata: [DONE]\n\n";
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string body = make_body(mebibytes << 20);
    constexpr std::size_t kChunk = 16 * 1024;

    double best = 0;
    std::size_t event_count = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        dialects::StreamState state = dialects::make_stream_state(events::ProviderDialect::openai_compatible);
        framing::StreamDecoder decoder = framing::make_stream_decoder(events::ProviderDialect::openai_compatible);
        framing::FrameList frames;
        events::EventList events;
        event_count = 0;
        bool terminal = false;
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
            frames.clear();
            if (!framing::decode_stream_bytes(decoder, std::string_view(body).substr(at, kChunk), frames)) {
                std::fprintf(stderr, "framing failed\n");
                return 1;
            }
            for (const events::ProviderFrame& frame : frames) {
                events.clear();
                if (auto ok = dialects::normalize_provider_frame(state, frame, events); !ok) {
                    std::fprintf(stderr, "normalizer failed: %s\n", ok.error().safe_message.c_str());
                    return 1;
                }
                event_count += events.size();
                for (const events::ProviderEvent& e : events) terminal = terminal || e.is_terminal();
            }
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!terminal) {
            std::fprintf(stderr, "stream did not end\n");
            return 1;
        }
        best = std::max(best, static_cast<double>(body.size()) / 1e6 / elapsed.count());
    }
    std::printf("openai_compatible %.1f MB, %zu events: best %.1f MB/s (target 200 MB/s)\n",
                static_cast<double>(body.size()) / 1e6, event_count, best);
    return 0;
}
