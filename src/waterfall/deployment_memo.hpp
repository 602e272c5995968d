// The deployment memo: the process-wide set of deployments known to reject the log-probability
// probe, so that neither capture marking nor later attempts probe them again.
//
// Owns: the set of memo keys behind one lock, held only for one lookup or insert. Keys hold a
// header digest, never the headers, and are never written to a diagnostic line.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "records/deployment.hpp"

namespace cvn::waterfall {

inline constexpr std::size_t kDeploymentMemoCapacity = 4096;

// deployment_id, url, model_id and the hex SHA-256 of the header pairs sorted by name then value
// (each as name, 0x00, value, 0x00), joined by line feeds.
[[nodiscard]] std::string build_deployment_memo_key(const records::DeploymentWire& deployment);

class DeploymentMemo {
public:
    // True when held, and always once the memo is unusable.
    [[nodiscard]] bool contains(std::string_view key) const;
    // Empties the set first when it holds the capacity or more; nothing once unusable.
    void insert(std::string_view key);
    // What a fault while the lock is held leaves: no deployment is probed again.
    void mark_unusable() noexcept;
    [[nodiscard]] std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::unordered_set<std::string> keys_;
    bool unusable_ = false;
};

// The one memo of the process.
[[nodiscard]] DeploymentMemo& deployment_memo();

// capture_logprobs, not billing_customer_managed, dialect openai_compatible, no upstream_body.
[[nodiscard]] bool is_probe_candidate(const records::DeploymentWire& deployment) noexcept;

// True at the first probe candidate of the route whose key the memo lacks.
[[nodiscard]] bool any_unmemoized_compatible_deployment(std::span<const records::DeploymentWire> route,
                                                        const DeploymentMemo& memo = deployment_memo());

}  // namespace cvn::waterfall
