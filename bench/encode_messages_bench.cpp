// Messages stream encoding in deltas per second on one core: a text turn of short deltas, and a
// turn of interleaved tool calls whose second call waits behind the first.
// Usage: encode_messages_bench [deltas per turn, default 200000] [rounds, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encode_messages.hpp"

namespace {

using namespace cvn::events;
using cvn::encode_messages::FrameList;
using cvn::encode_messages::MessagesEncoder;

std::vector<ProviderEvent> text_turn(std::size_t deltas) {
    std::vector<ProviderEvent> events;
    events.reserve(deltas + 2);
    const char* const words[] = {"The ", "gateway ", "relays ", "tokens ", "\"quoted\" ", "naïve ", "東京 ", "\n"};
    for (std::size_t i = 0; i < deltas; ++i) events.emplace_back(TextDelta{words[i % std::size(words)]});
    TokenUsage usage;
    usage.input_tokens = 1000;
    usage.output_tokens = deltas;
    events.emplace_back(Usage{usage});
    events.emplace_back(Completed{});
    return events;
}

std::vector<ProviderEvent> tool_turn(std::size_t deltas) {
    std::vector<ProviderEvent> events;
    std::string first, second;
    events.emplace_back(ToolCallStarted{0, "toolu_a", "first", false, {}, {}});
    events.emplace_back(ToolCallStarted{1, "toolu_b", "second", false, {}, {}});
    for (std::size_t i = 0; i < deltas; ++i) {
        const std::uint32_t index = i % 2;
        const std::string piece = i < 2 ? "{\"k\":\"" : "abc";
        (index == 0 ? first : second) += piece;
        events.emplace_back(ToolArgumentsDelta{index, piece});
    }
    for (std::uint32_t index : {0u, 1u}) {
        std::string& args = index == 0 ? first : second;
        args += "\"}";
        events.emplace_back(ToolArgumentsDelta{index, "\"}"});
        CompletedToolCall call;
        call.call_id = index == 0 ? "toolu_a" : "toolu_b";
        call.name = index == 0 ? "first" : "second";
        call.raw_arguments = args;
        events.emplace_back(ToolCallCompleted{index, call});
    }
    events.emplace_back(Completed{});
    return events;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t deltas = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const struct {
        const char* name;
        std::vector<ProviderEvent> events;
    } turns[] = {{"text", text_turn(deltas)}, {"tools", tool_turn(deltas)}};

    for (const auto& turn : turns) {
        double best = 0;
        std::size_t bytes = 0;
        for (int r = 0; r < rounds; ++r) {
            FrameList frames;
            const auto start = std::chrono::steady_clock::now();
            MessagesEncoder encoder("req_bench", "claude-bench", {});
            bytes = 0;
            if (!encoder.start(frames)) return 1;
            for (const auto& event : turn.events) {
                bytes += frames.text().size();
                frames.clear();  // the caller has sent them; the buffer is reused
                if (auto status = encoder.encode(event, frames); !status) {
                    std::fprintf(stderr, "encode failed: %s\n", status.error().message.c_str());
                    return 1;
                }
            }
            bytes += frames.text().size();
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            best = std::max(best, static_cast<double>(deltas) / elapsed.count());
        }
        std::printf("%-6s %zu deltas, %.1f MB of frames: best %.2f M deltas/s\n", turn.name, deltas,
                    static_cast<double>(bytes) / 1e6, best / 1e6);
    }
    return 0;
}
