// The JSON arguments of the control-plane calls a route makes for a request: each written
// straight into one string, the client's body included as one JSON string, without building a
// json::Value on the way. Member order is part of the wire contract.
//
// Owns: nothing; the inputs are views the caller keeps alive for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "control_plane.hpp"
#include "encode.hpp"

namespace cvn::control_requests {

inline constexpr std::string_view kAuthenticateMethod = control_plane_method("authenticate");
inline constexpr std::string_view kClaimScopeMethod = control_plane_method("claim_scope");
inline constexpr std::string_view kAdmitMethod = control_plane_method("admit");
inline constexpr std::string_view kCountTokensMethod = control_plane_method("count_tokens");
inline constexpr std::string_view kAdmitImagesMethod = control_plane_method("admit_images");
inline constexpr std::string_view kAdmitEmbeddingsMethod = control_plane_method("admit_embeddings");

// A trailing text member: null when absent.
using TextMember = std::pair<std::string_view, std::optional<std::string>>;

// What the request says about itself, as claim_scope and admit both take it.
struct RequestIdentity {
    std::string_view raw_key;
    std::string_view body;  // the client's body text
    std::optional<std::string_view> idempotency_key;
    std::optional<std::string_view> client_request_id;
    std::optional<std::string_view> surface;  // written after the body when set
};

struct AdmitRequest {
    RequestIdentity identity;
    std::optional<std::string_view> client_ip;
    std::optional<std::string_view> capture_session_id;
    // A request holding a replay reservation names the guardrail revision it claimed (or null).
    bool claimed = false;
    std::optional<std::string_view> claimed_guardrail_revision;
    std::span<const TextMember> trailing;  // the app attribution, in order
};

// A Messages request as admit takes it: no replay scope, its surface and beta flags instead.
struct MessagesAdmitRequest {
    std::string_view raw_key;
    std::string_view body;                           // the client's body text
    std::optional<std::string_view> anthropic_beta;  // the anthropic-beta values, joined
    std::optional<std::string_view> client_ip;
    std::optional<std::string_view> capture_session_id;
    std::span<const TextMember> trailing;  // the app attribution, in order
};

// {"raw_key"}: the bearer key alone (authenticate, and usage with a key)
[[nodiscard]] std::string write_authenticate(std::string_view raw_key);
// {"raw_key","body",["surface",]"idempotency_key","client_request_id"}
[[nodiscard]] std::string write_claim_scope(const RequestIdentity& identity);
// {"raw_key","body",["surface",]"idempotency_key","client_request_id","client_ip","capture_session_id",
//  ["claimed_guardrail_revision",] then the trailing members}
[[nodiscard]] std::string write_admit(const AdmitRequest& request);
// {"raw_key","body","surface":"messages","anthropic_beta","client_ip","capture_session_id",
//  then the trailing members}
[[nodiscard]] std::string write_messages_admit(const MessagesAdmitRequest& request);
// {"raw_key","body","anthropic_beta"}
[[nodiscard]] std::string write_count_tokens(std::string_view raw_key, std::string_view body,
                                             std::optional<std::string_view> anthropic_beta);
// {"request_id","route_depth","route_sha256","content","assistant_content",
//  "tool_calls":[{"call_id","name","raw_arguments"}]}
[[nodiscard]] std::string write_seal_reasoning_content(std::string_view request_id, std::uint64_t route_depth,
                                                       const encode::ReasoningSealRequest& input);

}  // namespace cvn::control_requests
