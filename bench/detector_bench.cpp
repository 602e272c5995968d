// Throughput of the three built-in detector families together over mixed text, in MB/s.
// Usage: detector_bench [MiB of text, default 8] [rounds, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "guardrails/detector.hpp"

namespace {

using namespace cvn::guardrails;

// Prose with the occasional e-mail address, card number, API key and long number; a subject
// stays just under the inspection limit and well under the match limit.
std::string mixed_subject(std::mt19937& rng, std::size_t size) {
    static const char* const words[] = {
        "the",    "gateway",    "relays", "model", "requests",  "and",    "inspects", "their",    "output",
        "résumé", "naïve",      "東京",   "for",   "sensitive", "tokens", "before",   "delivery", "order",
        "12",     "2024-06-01", "v1.2.3", "x=42;", "(see",      "notes)", "users",    "id:",      "0x1F",
    };
    static const char* const secrets[] = {
        "alice.smith+tag@example.com",
        "4111 1111 1111 1111",
        "5555-5555-5555-4444",
        "sk-proj-abcdefghijklmnopqrstuvwx",
        "ghp_0123456789abcdefghijABCDEFGHIJ",
        "AKIAABCDEFGHIJKLMNOP",
        "cvk_live_0123456789abcdefghij",
        "1234567890123456789",
    };
    std::string out;
    out.reserve(size + 64);
    while (out.size() < size) {
        if (rng() % 200 == 0) {
            out += secrets[rng() % std::size(secrets)];
        } else {
            out += words[rng() % std::size(words)];
        }
        out += rng() % 16 == 0 ? '\n' : ' ';
    }
    out.resize(size);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    auto detector = build_regex_detector({{}, {"api_key", "credit_card", "email"}, "[redacted]"});
    if (!detector) {
        std::fprintf(stderr, "detector: %s\n", detector.error().c_str());
        return 1;
    }
    std::mt19937 rng(1);
    std::vector<std::string> subjects;
    std::size_t total = 0;
    for (std::size_t i = 0; i < mebibytes; ++i) {
        subjects.push_back(mixed_subject(rng, kDetectorSubjectLimit - 16));
        total += subjects.back().size();
    }

    for (const char* mode : {"redact", "matches"}) {
        double best = 0;
        std::size_t redacted = 0;
        for (int r = 0; r < rounds; ++r) {
            const auto start = std::chrono::steady_clock::now();
            redacted = 0;
            for (const auto& subject : subjects) {
                if (mode[0] == 'r') {
                    auto result = redact_with_detector(**detector, subject);
                    if (!result) {
                        std::fprintf(stderr, "scan failed: %.*s\n", int(result.error().message().size()),
                                     result.error().message().data());
                        return 1;
                    }
                    redacted += result->has_value();
                } else {
                    auto result = detector_matches(**detector, subject);
                    if (!result) return 1;
                    redacted += *result;
                }
            }
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            best = std::max(best, static_cast<double>(total) / 1e6 / elapsed.count());
        }
        std::printf("%-8s %zu subjects, %.1f MB: best %.1f MB/s (%zu subjects with matches)\n", mode, subjects.size(),
                    static_cast<double>(total) / 1e6, best, redacted);
    }
    return 0;
}
