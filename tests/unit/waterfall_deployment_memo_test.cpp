// The deployment memo: its key, its probe candidates, its capacity and its unusable state.
#include "waterfall/deployment_memo.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

namespace cvn::waterfall {
namespace {

// Qualifies as a probe candidate as it stands: compatible dialect, logprobs captured, no signed
// body and no customer billing. The tests change one property at a time, so a different result can
// be traced to that property.
records::DeploymentWire deployment() {
    records::DeploymentWire d;
    d.deployment_id = "dep";
    d.url = "https://p.example/v1/chat/completions";
    d.model_id = "m";
    d.dialect = "openai_compatible";
    d.capture_logprobs = true;
    d.headers = {{"authorization", "Bearer k"}, {"x-a", "1"}};
    return d;
}

// Computes the expected digest separately from the memo's code. Each byte becomes two lowercase
// digits, high half first: 0xAF gives `a` (10), then `f` (15). SHA-256 has 32 bytes, so the result
// is 64 characters long.
std::string hex_sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

TEST(DeploymentMemo, KeyIsIdentityAndSortedHeaderDigest) {
    records::DeploymentWire single = deployment();
    single.headers = {{"a", "b"}};
    // Each header adds its name, a zero byte, its value and a zero byte, so name and value cannot
    // run together. The explicit length 4 is needed because a string built from the bare literal
    // would end at the first zero byte.
    EXPECT_EQ(build_deployment_memo_key(single), "dep\nhttps://p.example/v1/chat/completions\nm\n" +
                                                     hex_sha256(std::string("a\0b\0", 4)));
    single.headers.clear();
    EXPECT_EQ(build_deployment_memo_key(single), "dep\nhttps://p.example/v1/chat/completions\nm\n" + hex_sha256(""));

    // Pairs are sorted by name, then value, bytewise ("x" before "x-a").
    records::DeploymentWire sorted = deployment();
    sorted.headers = {{"x-a", "1"}, {"x", "2"}};
    // The last 64 characters of the key are the digest. The literal is split because `\0` directly
    // followed by `2` or `1` would be read as one octal escape. The pieces hold 2 + 2 + 4 + 2 = 10
    // bytes.
    EXPECT_EQ(build_deployment_memo_key(sorted).substr(build_deployment_memo_key(sorted).size() - 64),
              hex_sha256(std::string("x\0" "2\0x-a\0" "1\0", 10)));

    const std::string base = build_deployment_memo_key(deployment());
    struct Case {
        const char* name;
        void (*change)(records::DeploymentWire&);
    };
    // A change to any one of these must give a new key, so what was remembered for one deployment
    // is not applied to another. Header names are compared as written: `Authorization` and
    // `authorization` give different keys.
    const Case differ[] = {
        {"header value", [](records::DeploymentWire& d) { d.headers["x-a"] = "2"; }},
        {"header name case", [](records::DeploymentWire& d) { d.headers = {{"Authorization", "Bearer k"}, {"x-a", "1"}}; }},
        {"model_id", [](records::DeploymentWire& d) { d.model_id = "m2"; }},
        {"url", [](records::DeploymentWire& d) { d.url += "?v=2"; }},
        {"deployment_id", [](records::DeploymentWire& d) { d.deployment_id = "dep2"; }},
    };
    for (const Case& c : differ) {
        records::DeploymentWire d = deployment();
        c.change(d);
        EXPECT_NE(build_deployment_memo_key(d), base) << c.name;
    }
}

TEST(DeploymentMemo, OnlyUnsignedCompatibleCaptureRungsAreCandidates) {
    DeploymentMemo memo;
    struct Case {
        const char* name;
        void (*change)(records::DeploymentWire&);
    };
    // None of these four fields is part of the key, so these rungs share the key of the plain
    // deployment. They have to be ruled out by `is_probe_candidate`, not by a memo lookup.
    const Case never[] = {
        {"signed raw body", [](records::DeploymentWire& d) { d.upstream_body = "{}"; }},
        {"customer-managed billing", [](records::DeploymentWire& d) { d.billing_customer_managed = true; }},
        {"capture_logprobs off", [](records::DeploymentWire& d) { d.capture_logprobs = false; }},
        {"other dialect", [](records::DeploymentWire& d) { d.dialect = "openai_responses"; }},
    };
    records::Route route;
    for (const Case& c : never) {
        records::DeploymentWire d = deployment();
        c.change(d);
        EXPECT_FALSE(is_probe_candidate(d)) << c.name;
        route.push_back(d);
    }
    // The memo is still empty here, so the answer is false because the route has no candidate.
    EXPECT_FALSE(any_unmemoized_compatible_deployment(route, memo));
    EXPECT_FALSE(any_unmemoized_compatible_deployment({}, memo));

    // The fifth rung is the one candidate. It makes the answer true until its key is stored, and
    // then the route has nothing left to probe.
    route.push_back(deployment());
    EXPECT_TRUE(any_unmemoized_compatible_deployment(route, memo));
    memo.insert(build_deployment_memo_key(deployment()));
    EXPECT_FALSE(any_unmemoized_compatible_deployment(route, memo));
}

TEST(DeploymentMemo, EmptiesAtCapacityAndStopsWhenUnusable) {
    DeploymentMemo memo;
    // Fills the memo exactly. The next insert empties it before adding its key, so `k1` remains
    // alone although it was already present.
    for (std::size_t i = 0; i < kDeploymentMemoCapacity; ++i) memo.insert("k" + std::to_string(i));
    memo.insert("k1");
    EXPECT_EQ(memo.size(), 1u) << "a full set empties even for a key it holds";
    // Starts at `k1`, which is held already and adds nothing, so the size ends one below capacity.
    // Adding `k0` then reaches capacity without emptying; it takes one more insert, `last`, to do
    // that.
    for (std::size_t i = 1; i < kDeploymentMemoCapacity; ++i) memo.insert("k" + std::to_string(i));
    EXPECT_EQ(memo.size(), kDeploymentMemoCapacity - 1) << "a present key stays once";
    memo.insert("k0");
    EXPECT_EQ(memo.size(), kDeploymentMemoCapacity);
    memo.insert("last");
    EXPECT_EQ(memo.size(), 1u);
    EXPECT_TRUE(memo.contains("last"));
    EXPECT_FALSE(memo.contains("k0"));

    memo.mark_unusable();
    // Once unusable, the memo reports any key as present and ignores inserts, so the size stays at
    // 1.
    EXPECT_TRUE(memo.contains("never inserted"));
    memo.insert("after");
    EXPECT_EQ(memo.size(), 1u);
}

// Request tasks on every shard share the memo: lookups and inserts from many threads.
TEST(DeploymentMemo, SharedAcrossThreads) {
    DeploymentMemo memo;
    constexpr int kThreads = 4;
    // The 4 × 500 = 2000 distinct keys must fit within `kDeploymentMemoCapacity`. Otherwise an
    // insert from another thread could empty the memo between a thread's insert and its lookup,
    // and the final size would be wrong.
    constexpr int kKeys = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run; the thread
        // number in the key keeps their keys apart.
        threads.emplace_back([&memo, t] {
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = std::to_string(t) + ":" + std::to_string(i);
                memo.insert(key);
                EXPECT_TRUE(memo.contains(key));
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // Read after the joins, so all inserts are finished; a smaller size would mean that a
    // concurrent insert was lost.
    EXPECT_EQ(memo.size(), static_cast<std::size_t>(kThreads * kKeys));
}

}  // namespace
}  // namespace cvn::waterfall
