/*
 * Derives a text key for a deployment and remembers in a set which keys were inserted, so a caller
 * can ask whether a route still holds a probe candidate that is not yet remembered. The route
 * check filters by the deployment's fields first, then builds the key and looks it up. One mutex
 * guards both the set and the unusable flag, and once that flag is set every lookup answers true.
 */
#include "waterfall/deployment_memo.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace cvn::waterfall {

std::string build_deployment_memo_key(const records::DeploymentWire& deployment) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs(deployment.headers.begin(),
                                                                     deployment.headers.end());
    // Sorting makes the digest independent of the order in which the headers are iterated.
    std::sort(pairs.begin(), pairs.end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    // The zero byte after each part keeps boundaries distinct: "ab" with "c" hashes differently
    // from "a" with "bc".
    const unsigned char zero = 0;
    for (const auto& [name, value] : pairs) {
        if (EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 || EVP_DigestUpdate(ctx.get(), &zero, 1) != 1 ||
            EVP_DigestUpdate(ctx.get(), value.data(), value.size()) != 1 ||
            EVP_DigestUpdate(ctx.get(), &zero, 1) != 1) {
            throw std::bad_alloc();
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw std::bad_alloc();

    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    // Three line feeds plus 64 hex digits, two for each of the 32 digest bytes.
    key.reserve(deployment.deployment_id.size() + deployment.url.size() + deployment.model_id.size() + 3 + 64);
    key.append(deployment.deployment_id).push_back('\n');
    key.append(deployment.url).push_back('\n');
    key.append(deployment.model_id).push_back('\n');
    for (unsigned int i = 0; i < length; ++i) {
        key.push_back(kHex[digest[i] >> 4]);
        key.push_back(kHex[digest[i] & 0x0f]);
    }
    return key;
}

bool DeploymentMemo::contains(std::string_view key) const {
    std::lock_guard hold(lock_);
    return unusable_ || keys_.contains(std::string(key));
}

void DeploymentMemo::insert(std::string_view key) {
    std::lock_guard hold(lock_);
    if (unusable_) return;
    try {
        // A full set is dropped whole: the insert after 4096 keys leaves one, and forgotten
        // deployments count as unmemoized again.
        if (keys_.size() >= kDeploymentMemoCapacity) keys_.clear();
        keys_.emplace(key);
    } catch (...) {
        // Set directly, since mark_unusable would lock the mutex already held here.
        unusable_ = true;
    }
}

void DeploymentMemo::mark_unusable() noexcept {
    std::lock_guard hold(lock_);
    unusable_ = true;
}

std::size_t DeploymentMemo::size() const {
    std::lock_guard hold(lock_);
    return keys_.size();
}

DeploymentMemo& deployment_memo() {
    static DeploymentMemo memo;
    return memo;
}

bool is_probe_candidate(const records::DeploymentWire& deployment) noexcept {
    return deployment.capture_logprobs && !deployment.billing_customer_managed &&
           deployment.dialect == "openai_compatible" && !deployment.upstream_body;
}

bool any_unmemoized_compatible_deployment(std::span<const records::DeploymentWire> route, const DeploymentMemo& memo) {
    return std::any_of(route.begin(), route.end(), [&](const records::DeploymentWire& d) {
        // The cheap field test runs first, so other deployments are never hashed.
        return is_probe_candidate(d) && !memo.contains(build_deployment_memo_key(d));
    });
}

}  // namespace cvn::waterfall
