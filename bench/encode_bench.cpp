// Chat chunk encoder throughput on small deltas, in events per second on one core, and the
// heap allocations per delta once the encoder and its frame buffer have warmed up (counted by
// replacing the global operator new).
// Usage: encode_bench [million deltas, default 4]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "encode/chat.hpp"

#include "counting_new.hpp"

namespace {

using namespace cvn;

struct Result {
    double events_per_second = 0;
    double allocations_per_event = 0;
};

// Feeds `count` events cycling through `samples`, sending (here: dropping) each event's frames
// and clearing the list as a stream task does.
Result run(const std::vector<events::ProviderEvent>& samples, std::size_t count, bool visible_reasoning) {
    encode::ChatEncoder encoder = encode::new_chat_encoder("req-bench", "gpt-bench", 1700000000, true, {"seed"});
    encoder.reasoning_visible = visible_reasoning;
    encode::FrameList frames;
    if (!encode::start_chat_stream(encoder, frames)) std::abort();
    std::size_t bytes = 0;
    // Warm-up: the frame buffer and the tracker's text reach their working sizes.
    const std::size_t warm = count / 10;
    for (std::size_t i = 0; i < warm; ++i) {
        frames.clear();
        if (!encode::encode_chat_event(encoder, samples[i % samples.size()], frames)) std::abort();
    }
    const std::size_t allocations_before = g_allocations;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        frames.clear();
        if (!encode::encode_chat_event(encoder, samples[i % samples.size()], frames)) std::abort();
        bytes += frames.text().size();
    }
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t allocations = g_allocations - allocations_before;
    if (bytes == 0) std::abort();
    return {static_cast<double>(count) / elapsed, static_cast<double>(allocations) / static_cast<double>(count)};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t millions = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
    const std::size_t count = millions * 1'000'000;

    std::vector<events::ProviderEvent> text;
    std::vector<events::ProviderEvent> reasoning;
    const char* const words[] = {"Hello",   " world",  ",",  " the", " gateway",
                                 " relays", " tokens", " é", "\n",   " \"q\""};
    for (const char* w : words) {
        text.emplace_back(events::TextDelta{w});
        reasoning.emplace_back(events::ReasoningSummaryDelta{0, 0, "rs_1", w});
    }

    const Result t = run(text, count, false);
    const Result r = run(reasoning, count, true);
    std::printf("text deltas:      %.2f M events/s, %.6f allocations per event\n", t.events_per_second / 1e6,
                t.allocations_per_event);
    std::printf("reasoning deltas: %.2f M events/s, %.6f allocations per event\n", r.events_per_second / 1e6,
                r.allocations_per_event);
    return 0;
}
