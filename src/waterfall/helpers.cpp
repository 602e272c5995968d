// Jitter keys live per thread so that draws never contend; the fixed failures are built here so
// their texts have one home.
#include "waterfall/helpers.hpp"

#include <sys/random.h>

#include <array>
#include <cstring>
#include <random>

#include "respond.hpp"

namespace cvn::waterfall {
namespace {

// Two 64-bit key halves filled on construction from 16 random bytes. draw_backoff_jitter holds one
// instance per thread, so the kernel is asked once per thread and not on each draw.
struct JitterKeys {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    JitterKeys() {
        std::array<unsigned char, 16> bytes{};
        std::size_t got = 0;
        // getrandom may return fewer bytes than asked, so the loop continues from the count
        // already received. An error or a zero return ends it and leads to the fallback below.
        while (got < bytes.size()) {
            const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got < bytes.size()) {
            // No kernel source: the keys only spread retries apart, so a weaker seed is enough.
            std::random_device device;
            // Refills the whole array, including bytes the kernel did deliver, keeping the low 8
            // bits of each draw.
            for (auto& b : bytes) b = static_cast<unsigned char>(device());
        }
        std::memcpy(&k0, bytes.data(), 8);
        std::memcpy(&k1, bytes.data() + 8, 8);
    }
};

// b must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m, int c) noexcept {
        v3 ^= m;
        for (int i = 0; i < c; ++i) round();
        v0 ^= m;
    }
};

// Reads n bytes, at most 8, least significant first whatever the host's byte order. With n of 0 it
// returns 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return out;
}

}  // namespace

// Keyed SipHash with c rounds per 8-byte block and d final rounds.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, int c, int d) noexcept {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t len = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) s.compress(load_le(p + i, 8), c);
    // The 0 to 7 leftover bytes leave the top byte free for the length modulo 256. For 13 bytes,
    // one full block is followed by a block of 5 bytes with 13 in its top byte.
    std::uint64_t last = load_le(p + i, len - i) | (static_cast<std::uint64_t>(len & 0xFF) << 56);
    s.compress(last, c);
    s.v2 ^= 0xFF;
    for (int r = 0; r < d; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Returns a value from 0 up to but excluding 1.
double draw_backoff_jitter(std::string_view text, std::uint32_t number) {
    thread_local JitterKeys keys;
    const std::uint64_t k0 = keys.k0;
    const std::uint64_t k1 = keys.k1;
    // Advancing the key makes repeated draws for the same text and number hash differently.
    keys.k0 += 1;
    std::string message(text);
    // 0xFF never occurs in valid UTF-8, so it marks where such text ends and the four number bytes
    // begin.
    message.push_back(static_cast<char>(0xFF));
    for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<char>((number >> shift) & 0xFF));
    const std::uint64_t hash = siphash(k0, k1, message, 1, 3);
    // Dropping 11 bits leaves 53, which a double holds exactly, so the largest result is 1 -
    // 2^-53.
    return static_cast<double>(hash >> 11) * 0x1.0p-53;
}

// Order is the held event, the queued ones, usage, then the current event. Both held and queued
// are left empty, so a later call cannot emit them again.
std::vector<events::ProviderEvent> collect_started_attempt_events(std::optional<events::ProviderEvent>& held,
                                                                  std::vector<events::ProviderEvent>& queued,
                                                                  events::ProviderEvent current,
                                                                  const std::optional<events::TokenUsage>& usage) {
    std::vector<events::ProviderEvent> out;
    out.reserve(queued.size() + 3);
    if (held) {
        out.push_back(std::move(*held));
        // Moving from the value leaves the optional engaged, hence the explicit reset.
        held.reset();
    }
    for (auto& event : queued) out.push_back(std::move(event));
    queued.clear();
    // Usage goes ahead of a terminal event, so that event stays last.
    if (usage && current.is_terminal()) out.emplace_back(events::Usage{*usage});
    out.push_back(std::move(current));
    return out;
}

// The list starts empty; only room for two events is reserved.
std::vector<events::ProviderEvent> new_event_pair_list() {
    std::vector<events::ProviderEvent> list;
    list.reserve(2);
    return list;
}

records::Failure build_tool_search_budget_failure() {
    return build_failure(records::FailureClass::internal, std::string(kToolSearchBudgetMessage));
}

records::Failure build_tool_search_bound_failure() {
    return build_failure(records::FailureClass::internal, std::string(kToolSearchBoundMessage));
}

// no_retry rules out both another try on the same deployment and failover to another.
records::Failure build_empty_turn_failure(bool no_retry) {
    records::Failure failure = build_failure(records::FailureClass::empty_completion, std::string(kEmptyTurnMessage));
    failure.retryable_same_deployment = !no_retry;
    failure.failover_eligible = !no_retry;
    return failure;
}

}  // namespace cvn::waterfall
