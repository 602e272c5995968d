// Throughput of the framing and each dialect's normalizer over a stream of small text deltas
// (with a tool call and usage near the end where the dialect has them), in MB/s on one core.
// The body is fed in 16 KiB chunks through one reused frame and event list, as the relay does.
// Usage: normalizer_bench [MiB of body per dialect, default 64] [rounds, default 3]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dialects.hpp"
#include "eventstream.hpp"

namespace {

using namespace cvn;
using events::ProviderDialect;

const char* const kWords[] = {"the ", "gateway ", "relays ", "tokens ", "quickly", ", and ", "r\\u00e9sum\\u00e9 ",
                              "\\n",  "streams ", "deltas "};

// Appends frames produced by `delta` (called with a word) until the body reaches `size`.
void fill(std::string& body, std::size_t size, const std::function<void(std::string&, const char*)>& delta) {
    // Size is tested before each append, so the body can overshoot by up to one frame, and the
    // callers' closing frames come on top. Size 0 adds no deltas. `delta` must grow the body, or
    // the loop never ends.
    for (std::size_t n = 0; body.size() < size; ++n) delta(body, kWords[n % std::size(kWords)]);
}

// `data` must be a single line: the line break ends the field and the blank line after it ends the
// event.
void sse(std::string& body, std::string_view event, std::string_view data) {
    if (!event.empty()) {
        body += "event: ";
        body += event;
        body += '\n';
    }
    body += "data: ";
    body += data;
    body += "\n\n";
}

// These frames carry no event name. The finish reason comes before the usage chunk, whose
// `choices` is empty, so usage arrives late.
std::string compatible_body(std::size_t size) {
    std::string body;
    fill(body, size, [](std::string& b, const char* word) {
        b += R"(data: {"id":"chatcmpl-8a1b2c3d","object":"chat.completion.chunk","created":1700000000,)"
             R"("model":"m","choices":[{"index":0,"delta":{"content":")";
        b += word;
        b += "\"},\"finish_reason\":null}]}\n\n";
    });
    // The tool arguments are JSON inside a JSON string, so the inner quotes keep their backslashes
    // in the raw literal.
    sse(body, "",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
        R"("function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]},"finish_reason":"tool_calls"}]})");
    sse(body, "", R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":345,"total_tokens":357}})");
    // The end marker is not JSON.
    body += "data: [DONE]\n\n";
    return body;
}

// The event name is sent twice, on the event line and as `type` in the data; keep the two equal
// when editing a frame.
std::string responses_body(std::size_t size) {
    std::string body;
    sse(body, "response.output_item.added",
        R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1"}})");
    fill(body, size, [](std::string& b, const char* word) {
        std::string data = R"({"type":"response.output_text.delta","output_index":0,"item_id":"msg_1","delta":")";
        data += word;
        data += "\"}";
        sse(b, "response.output_text.delta", data);
    });
    sse(body, "response.output_item.done",
        R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_1","status":"completed"}})");
    sse(body, "response.completed",
        R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":12,"output_tokens":345,"total_tokens":357}}})");
    return body;
}

// Usage is split here: the 12 input tokens come in `message_start`, the final 345 output tokens in
// `message_delta`.
std::string anthropic_body(std::size_t size) {
    std::string body;
    sse(body, "message_start",
        R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":12,"output_tokens":1}}})");
    sse(body, "content_block_start",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    fill(body, size, [](std::string& b, const char* word) {
        std::string data = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
        data += word;
        data += "\"}}";
        sse(b, "content_block_delta", data);
    });
    sse(body, "content_block_stop", R"({"type":"content_block_stop","index":0})");
    sse(body, "message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":345}})");
    sse(body, "message_stop", R"({"type":"message_stop"})");
    return body;
}

std::string gemini_body(std::size_t size) {
    std::string body;
    fill(body, size, [](std::string& b, const char* word) {
        std::string data = R"({"candidates":[{"content":{"role":"model","parts":[{"text":")";
        data += word;
        data += "\"}]}}]}";
        sse(b, "", data);
    });
    // There is no separate end marker in this body: the last chunk carries text, finish reason and
    // usage together.
    sse(body, "",
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"."}]},"finishReason":"STOP"}],)"
        R"("usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":345,"totalTokenCount":357}})");
    return body;
}

// Big-endian, high byte first: 258 is written as 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Layout is a one-byte name length, the name, a type byte, a two-byte big-endian value length,
// then the value. Names must therefore fit in 255 bytes and values in 65535, since the casts drop
// higher bits.
void header(std::string& out, std::string_view name, std::string_view value) {
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(7);  // string
    out += static_cast<char>((value.size() >> 8) & 0xFF);
    out += static_cast<char>(value.size() & 0xFF);
    out += value;
}

void bedrock_event(std::string& body, std::string_view name, std::string_view payload) {
    std::string head;
    header(head, ":message-type", "event");
    header(head, ":event-type", name);
    header(head, ":content-type", "application/json");
    // The message is built apart from `body` because both checksums must cover this message alone.
    std::string message;
    // The 16 bytes are the two lengths and two checksums, four bytes each. For `messageStart`, 82
    // bytes of headers and 20 of payload give 118.
    put_u32(message, static_cast<std::uint32_t>(16 + head.size() + payload.size()));
    put_u32(message, static_cast<std::uint32_t>(head.size()));
    // The checksum is computed before the append, so it covers just the eight length bytes.
    put_u32(message, framing::crc32(message));
    message += head;
    message += payload;
    // This one covers everything so far, including the first checksum, so it has to come last.
    put_u32(message, framing::crc32(message));
    body += message;
}

// Usage follows `messageStop` in its own `metadata` event, so the stop reason is seen before the
// token counts.
std::string bedrock_body(std::size_t size) {
    std::string body;
    bedrock_event(body, "messageStart", R"({"role":"assistant"})");
    fill(body, size, [](std::string& b, const char* word) {
        std::string data = R"({"contentBlockIndex":0,"delta":{"text":")";
        data += word;
        data += "\"}}";
        bedrock_event(b, "contentBlockDelta", data);
    });
    bedrock_event(body, "contentBlockStop", R"({"contentBlockIndex":0})");
    bedrock_event(body, "messageStop", R"({"stopReason":"end_turn"})");
    bedrock_event(body, "metadata",
                  R"({"usage":{"inputTokens":12,"outputTokens":345,"totalTokens":357},"metrics":{"latencyMs":10}})");
    return body;
}

// Best MB/s over the rounds, or a negative value when the stream fails or does not end.
double measure(ProviderDialect dialect, const std::string& body, int rounds, std::size_t& event_count) {
    // Chunk edges ignore frame boundaries, so a frame can be split and the decoder has to carry
    // the partial bytes to the next call.
    constexpr std::size_t kChunk = 16 * 1024;
    double best = 0;
    // With zero or fewer rounds the loop is skipped and the result is 0, which `main` does not
    // treat as failure.
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        // Decoder and state hold one stream's progress, so each round starts with new ones;
        // creating them is part of the timed span.
        dialects::StreamState state = dialects::make_stream_state(dialect);
        framing::StreamDecoder decoder = framing::make_stream_decoder(dialect);
        framing::FrameList frames;
        events::EventList events;
        // Reset each round, so the caller gets the count of the last round, not a sum.
        event_count = 0;
        bool terminal = false;
        auto take = [&](const events::ProviderFrame& frame) {
            events.clear();
            if (auto ok = dialects::normalize_provider_frame(state, frame, events); !ok) {
                std::fprintf(stderr, "%s: normalizer failed: %s\n", events::provider_dialect_name(dialect).data(),
                             ok.error().safe_message.c_str());
                return false;
            }
            event_count += events.size();
            // Once set, the flag stays set for the round, whatever events follow.
            for (const events::ProviderEvent& e : events) terminal = terminal || e.is_terminal();
            return true;
        };
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
            frames.clear();
            // `substr` shortens the last chunk to what is left of the body.
            if (!framing::decode_stream_bytes(decoder, std::string_view(body).substr(at, kChunk), frames)) return -1;
            for (const events::ProviderFrame& frame : frames)
                if (!take(frame)) return -1;
        }
        // The outer result reports an error; the inner one is empty unless the decoder still held
        // a final frame, which goes through `take` like the others.
        auto last = framing::finish_stream_decoder(decoder);
        if (!last) return -1;
        if (*last && !take(**last)) return -1;
        if (!terminal) {
            // A dialect that holds its finish for late usage releases it at the end.
            auto end = dialects::finish_provider_stream(state);
            if (!end) return -1;
            for (const events::ProviderEvent& e : *end) terminal = terminal || e.is_terminal();
            event_count += end->size();
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // A stream that ends without a terminal event counts as failed, so a cut-off body can't
        // yield a speed.
        if (!terminal) return -1;
        // MB here means 10^6 bytes, while the size argument is in MiB: 64 MiB is about 67.1 MB,
        // and in 0.25 s that gives about 268 MB/s.
        best = std::max(best, static_cast<double>(body.size()) / 1e6 / elapsed.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses as 0, which leaves just the fixed opening and closing
    // frames in each body.
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::size_t size = mebibytes << 20;
    struct Case {
        ProviderDialect dialect;
        std::string (*body)(std::size_t);
    };
    const Case cases[] = {
        {ProviderDialect::openai_compatible, compatible_body},
        {ProviderDialect::openai_responses, responses_body},
        {ProviderDialect::anthropic_messages, anthropic_body},
        {ProviderDialect::gemini_generate_content, gemini_body},
        {ProviderDialect::bedrock_converse_stream, bedrock_body},
    };
    int status = 0;
    for (const Case& c : cases) {
        // Built before `measure` starts its clock, and released before the next dialect's body is
        // made.
        const std::string body = c.body(size);
        std::size_t event_count = 0;
        const double best = measure(c.dialect, body, rounds, event_count);
        const std::string_view name = events::provider_dialect_name(c.dialect);
        // A failed dialect sets the exit status to 1 but the remaining ones still run.
        if (best < 0) {
            std::printf("%-24.*s failed\n", static_cast<int>(name.size()), name.data());
            status = 1;
            continue;
        }
        // The target is only printed; a slower result does not change the exit status.
        std::printf("%-24.*s %.1f MB, %zu events: best %.1f MB/s (target 200 MB/s)\n", static_cast<int>(name.size()),
                    name.data(), static_cast<double>(body.size()) / 1e6, event_count, best);
    }
    return status;
}
